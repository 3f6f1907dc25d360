// Hot-plug latency on a simulated USB bus: from a controller's device folder
// appearing to its entry in the window's device selector (budget 0.7 s; the
// serial component's 500 ms discard after opening is most of it), and from a
// folder appearing to the notifier's arrival event alone.
#include "bench/BenchSupport.h"
#include "device/uUsbNotifier.h"
#include "sim/uSimulatedControllerBus.h"
#include "sim/uSimulatedUsbBus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

namespace {

void PlugToSelector(benchmark::State &State)
{
    QTemporaryDir dir;
    qputenv("SYSFS_PATH", dir.path().toLocal8Bit());
    TSimulatedControllerBus bus(dir.path());
    if (!bus.IsValid()) {
        State.SkipWithError("cannot make the simulated bus");
        return;
    }
    auto window = std::make_unique<TfrmMain>();
    if (!benchsupport::WaitForEnumerationEnd(*window)) {
        State.SkipWithError("the start-up enumeration did not end");
        return;
    }
    TVirtualController::TOptions options;
    for (auto _ : State) {
        const QString port = bus.Plug(options); // returns once the folder is in place
        if (port.isEmpty() || !benchsupport::WaitUntil([&] { return window->cmbComPorts->count() == 1; }, 5000)) {
            State.SkipWithError("the plugged controller did not reach the selector");
            break;
        }
        State.PauseTiming();
        bus.Unplug(port);
        const bool gone = benchsupport::WaitUntil(
            [&] { return window->cmbComPorts->count() == 0 && !window->FEnumerationInProgress; }, 5000);
        State.ResumeTiming();
        if (!gone) {
            State.SkipWithError("the unplugged controller stayed in the selector");
            break;
        }
    }
    window.reset();
}
BENCHMARK(PlugToSelector)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void FolderToArrivalEvent(benchmark::State &State)
{
    QTemporaryDir dir;
    qputenv("SYSFS_PATH", dir.path().toLocal8Bit());
    TSimulatedUsbBus bus(dir.path());
    TUsbNotifier notifier;
    int arrivals = 0;
    notifier.OnUsbArrival = [&](QObject *, const QString &) { ++arrivals; };
    if (!bus.IsValid() || !notifier.Watching()) {
        State.SkipWithError("cannot watch the simulated bus");
        return;
    }
    TSimulatedUsbBus::TDevice device;
    device.Serial = QStringLiteral("BENCH");
    for (auto _ : State) {
        const int before = arrivals;
        bus.PlugSerialDevice(QStringLiteral("1-1"), device, QStringLiteral("ttyACM0"), QStringLiteral("null"));
        if (!benchsupport::WaitUntil([&] { return arrivals > before; }, 5000)) {
            State.SkipWithError("no arrival event");
            break;
        }
        State.PauseTiming();
        bus.Unplug(QStringLiteral("1-1"));
        State.ResumeTiming();
    }
}
BENCHMARK(FolderToArrivalEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

KORVANE_BENCHMARK_MAIN(QApplication)
