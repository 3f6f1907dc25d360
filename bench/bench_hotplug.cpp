// Hot-plug latency on a simulated USB bus: from a controller's tty entry
// appearing (its device folder is there already, as on a real kernel) to its
// entry in the window's device selector (budget 0.7 s; the serial
// component's 500 ms discard after opening is most of it), and from a
// controller's folder and tty appearing to the notifier's arrival event alone.
#include "bench/BenchSupport.h"
#include "device/uUsbNotifier.h"
#include "sim/uSimulatedControllerBus.h"
#include "sim/uSimulatedUsbBus.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

namespace {

void TtyToSelector(benchmark::State &State)
{
    QTemporaryDir dir;
    qputenv("SYSFS_PATH", dir.path().toLocal8Bit());
    TSimulatedControllerBus bus(dir.path());
    if (!bus.IsValid()) {
        State.SkipWithError("cannot make the simulated bus");
        return;
    }
    // The tty entry is made by hand below, not by the bus's timer.
    bus.TtyDelayMs = 24 * 60 * 60 * 1000;
    auto window = std::make_unique<TfrmMain>();
    if (!benchsupport::WaitForEnumerationEnd(*window)) {
        State.SkipWithError("the start-up enumeration did not end");
        return;
    }
    TVirtualController::TOptions options;
    for (auto _ : State) {
        const QString port = bus.Plug(options); // the device folder only
        if (port.isEmpty()) {
            State.SkipWithError("cannot plug a controller");
            break;
        }
        QElapsedTimer clock;
        clock.start();
        const bool made = bus.Bus().AddTty(bus.BusPortOf(port));
        if (!made || !benchsupport::WaitUntil([&] { return window->cmbComPorts->count() == 1; }, 5000)) {
            State.SkipWithError("the plugged controller did not reach the selector");
            break;
        }
        State.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        bus.Unplug(port);
        if (!benchsupport::WaitUntil(
                [&] { return window->cmbComPorts->count() == 0 && !window->FEnumerationInProgress; }, 5000)) {
            State.SkipWithError("the unplugged controller stayed in the selector");
            break;
        }
    }
    window.reset();
}
BENCHMARK(TtyToSelector)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void PortToArrivalEvent(benchmark::State &State)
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
BENCHMARK(PortToArrivalEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

KORVANE_BENCHMARK_MAIN(QApplication)
