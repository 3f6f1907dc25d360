// Reading four virtual controllers: from StartEnumeration to the filled
// device selector, reported per controller.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>

#include <memory>
#include <vector>

#include "app/uFrmMain.h"
#include "device/uSerialPortUtils.h"
#include "sim/uFakeSysfs.h"
#include "sim/uVirtualController.h"

namespace {

constexpr int ControllerCount = 4;

bool WaitForEnumerationEnd(TfrmMain &W, int TimeoutMs = 20000)
{
    QDeadlineTimer deadline(TimeoutMs);
    while (W.FEnumerationInProgress) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void EnumeratePerController(benchmark::State &State)
{
    TFakeSysfs sysfs;
    QDir(sysfs.Root()).mkpath(QStringLiteral("class/tty"));
    std::vector<std::unique_ptr<TVirtualController>> controllers;
    for (int i = 0; i < ControllerCount; ++i) {
        TVirtualController::TOptions options;
        options.CanId = 10 + i;
        controllers.push_back(std::make_unique<TVirtualController>(options));
        controllers.back()->RegisterInSysfs(sysfs, QStringLiteral("ttyACM%1").arg(i));
    }
    qputenv("SYSFS_PATH", sysfs.Root().toLocal8Bit());
    auto w = std::make_unique<TfrmMain>();
    if (!WaitForEnumerationEnd(*w)) {
        State.SkipWithError("the start-up enumeration did not end");
        return;
    }
    for (auto _ : State) {
        w->RefreshComPortList();
        w->StartEnumeration();
        if (!WaitForEnumerationEnd(*w) || w->cmbComPorts->count() != ControllerCount) {
            State.SkipWithError("the enumeration did not list every controller");
            break;
        }
    }
    // Seconds per controller.
    State.counters["per_controller"] = benchmark::Counter(
        ControllerCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(EnumeratePerController)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
