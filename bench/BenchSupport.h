#pragma once
// What the benchmarks share: a main that runs Google Benchmark inside a Qt
// application on the offscreen platform, and the main window set up against
// virtual controllers on pseudo-terminals, with waits that wake on events
// instead of polling (so they add no latency of their own to a measurement).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>

#include <memory>
#include <vector>

#include "app/uFrmMain.h"
#include "sim/uFakeSysfs.h"
#include "simbus/uSimulatedBusBackends.h"
#include "sim/uVirtualController.h"

namespace benchsupport {

// Creates TApp (QApplication or QCoreApplication) on the offscreen platform,
// unless QT_QPA_PLATFORM names another, registers the simulated bus as the
// programs built from the tree do, and runs the selected benchmarks.
template <class TApp>
int RunBenchmarks(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TApp app(argc, argv);
    SimulatedBus::RegisterBackends();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Runs the event loop until Done() holds; false when TimeoutMs passes first.
// Sleeps only while no event is pending: the window's own 250 ms timer keeps
// waking it, so the deadline is checked at least that often.
template <class TPred>
bool WaitUntil(TPred Done, int TimeoutMs)
{
    QDeadlineTimer deadline(TimeoutMs);
    while (!Done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Until the window's enumeration has ended.
inline bool WaitForEnumerationEnd(TfrmMain &W, int TimeoutMs = 20000)
{
    return WaitUntil([&W] { return !W.FEnumerationInProgress; }, TimeoutMs);
}

// Until the awaited reply to the last command has closed.
inline bool WaitForReply(TfrmMain &W, int TimeoutMs = 5000)
{
    return WaitUntil([&W] { return W.FLastCommand.isEmpty(); }, TimeoutMs);
}

// The main window with virtual controllers registered in a fake sysfs tree
// (ttyACM0, ttyACM1, ...) that SYSFS_PATH points at. Members are destroyed
// window first, then the controllers, then the tree.
struct TWindowWithControllers {
    TFakeSysfs Sysfs;
    std::vector<std::unique_ptr<TVirtualController>> Controllers;
    std::unique_ptr<TfrmMain> Window;

    // One controller per options entry, then the window; true once its
    // start-up enumeration has ended within TimeoutMs listing every controller.
    bool Start(const std::vector<TVirtualController::TOptions> &Options, int TimeoutMs = 20000)
    {
        if (!Sysfs.IsValid() || !QDir(Sysfs.Root()).mkpath(QStringLiteral("class/tty")))
            return false;
        for (const TVirtualController::TOptions &o : Options) {
            Controllers.push_back(std::make_unique<TVirtualController>(o));
            TVirtualController &c = *Controllers.back();
            if (!c.IsValid() || !c.RegisterInSysfs(Sysfs, QStringLiteral("ttyACM%1").arg(Controllers.size() - 1)))
                return false;
        }
        qputenv("SYSFS_PATH", Sysfs.Root().toLocal8Bit());
        Window = std::make_unique<TfrmMain>();
        return WaitForEnumerationEnd(*Window, TimeoutMs) && Window->cmbComPorts->count() == int(Options.size());
    }
};

} // namespace benchsupport

// The benchmark executable's main, with a Qt application of class TApp.
#define KORVANE_BENCHMARK_MAIN(TApp)                                                                                   \
    int main(int argc, char **argv)                                                                                    \
    {                                                                                                                  \
        return benchsupport::RunBenchmarks<TApp>(argc, argv);                                                          \
    }
