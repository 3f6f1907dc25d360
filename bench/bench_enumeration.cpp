// Reading four virtual controllers: from StartEnumeration to the filled
// device selector, reported per controller.
#include "bench/BenchSupport.h"
#include "device/uSerialPortUtils.h"

#include <QApplication>

namespace {

constexpr int ControllerCount = 4;

void EnumeratePerController(benchmark::State &State)
{
    std::vector<TVirtualController::TOptions> options(ControllerCount);
    for (int i = 0; i < ControllerCount; ++i)
        options[i].CanId = 10 + i;
    benchsupport::TWindowWithControllers bench;
    if (!bench.Start(options)) {
        State.SkipWithError("the start-up enumeration did not end");
        return;
    }
    TfrmMain *w = bench.Window.get();
    for (auto _ : State) {
        w->RefreshComPortList();
        w->StartEnumeration();
        if (!benchsupport::WaitForEnumerationEnd(*w) || w->cmbComPorts->count() != ControllerCount) {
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

KORVANE_BENCHMARK_MAIN(QApplication)
