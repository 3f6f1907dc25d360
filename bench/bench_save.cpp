// Saving all 46 settings: "Restore Factory Defaults" fills the change list,
// then WriteChangeList writes it, one Write_ command and one reply at a time,
// to a virtual controller on a pseudo-terminal (target: at most 300 ms).
// The real main window runs offscreen; message boxes are answered at once.
#include "bench/BenchSupport.h"

#include <QApplication>

#include "device/uSerialPortUtils.h"
#include "protocol/uSharedData.h"
#include "tests/support/RecordingMessageBox.h"
#include "tests/support/WaitFor.h"

namespace {

void SaveAll46(benchmark::State &state)
{
    using testsupport::waitFor;
    testsupport::TRecordingMessageBox boxes;
    benchsupport::TWindowWithControllers bench;
    if (!bench.Start({TVirtualController::TOptions{}}, 10000)) {
        state.SkipWithError("the controller was not found");
        return;
    }
    TfrmMain *w = bench.Window.get();
    w->show();
    w->btnConnectDisconnectClick(w->btnConnectDisconnect);
    TSharedData *record = SharedDataList->GetObject(bench.Controllers[0]->PortName());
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
    state.counters["writes"]
        = benchmark::Counter(double(writes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    bench.Window.reset();
}

} // namespace

BENCHMARK(SaveAll46)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

KORVANE_BENCHMARK_MAIN(QApplication)
