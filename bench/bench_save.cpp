// Saving all 46 settings: "Restore Factory Defaults" fills the change list,
// then WriteChangeList writes it, one Write_ command and one reply at a time,
// to a virtual controller on a pseudo-terminal (target: at most 300 ms).
// The real main window runs offscreen; message boxes are answered at once.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <memory>

#include "app/uFrmMain.h"
#include "device/uSerialPortUtils.h"
#include "protocol/uSharedData.h"
#include "sim/uFakeSysfs.h"
#include "sim/uVirtualController.h"
#include "tests/support/RecordingMessageBox.h"
#include "tests/support/WaitFor.h"

namespace {

void SaveAll46(benchmark::State &state)
{
    using testsupport::waitFor;
    TFakeSysfs sysfs;
    TVirtualController controller;
    if (!sysfs.IsValid() || !controller.IsValid() || !controller.RegisterInSysfs(sysfs, QStringLiteral("ttyACM0"))) {
        state.SkipWithError("no pseudo-terminal or sysfs folder");
        return;
    }
    qputenv("SYSFS_PATH", sysfs.Root().toLocal8Bit());
    testsupport::TRecordingMessageBox boxes;
    auto window = std::make_unique<TfrmMain>();
    window->show();
    TfrmMain *w = window.get();
    if (!waitFor([w] { return !w->FEnumerationInProgress && w->cmbComPorts->count() == 1; }, 10000)) {
        state.SkipWithError("the controller was not found");
        return;
    }
    w->btnConnectDisconnectClick(w->btnConnectDisconnect);
    TSharedData *record = SharedDataList->GetObject(controller.PortName());
    if (!w->FSerialPort->Connected() || !record || !waitFor([w] { return w->FLastCommand.isEmpty(); })) {
        state.SkipWithError("could not connect");
        return;
    }

    std::int64_t writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        boxes.Clear();
        w->btnRestoreFactoryDefaultsClick(w->btnRestoreFactoryDefaults);
        const int lines = int(record->ChangeList().size());
        state.ResumeTiming();

        w->WriteChangeList(record);

        state.PauseTiming();
        writes += lines;
        const bool ok = lines == 46 && boxes.Count() == 1
            && boxes.Last().Text == QStringLiteral("Your configuration has been saved to the device.")
            && waitFor([w] { return w->FLastCommand.isEmpty(); });
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("the save did not succeed");
            break;
        }
    }
    state.counters["writes"] = benchmark::Counter(double(writes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    window.reset();
}

} // namespace

BENCHMARK(SaveAll46)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
