// One Write_ command and its EOR against a virtual controller over a
// pseudo-terminal, through the window's SendCommand and HandleReceivedPacket.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>

#include <memory>

#include "app/uFrmMain.h"
#include "device/uSerialPortUtils.h"
#include "sim/uFakeSysfs.h"
#include "sim/uVirtualController.h"

namespace {

// Runs the event loop until the awaited reply has closed; false on time-out.
bool WaitForReply(TfrmMain &W, int TimeoutMs = 5000)
{
    QDeadlineTimer deadline(TimeoutMs);
    while (!W.FLastCommand.isEmpty()) {
        if (deadline.hasExpired())
            return false;
        // Wakes for the receive thread's hand-off (a posted event) or the
        // window's own 250 ms timer, whichever comes first.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void WriteRoundTrip(benchmark::State &State)
{
    TFakeSysfs sysfs;
    QDir(sysfs.Root()).mkpath(QStringLiteral("class/tty"));
    TVirtualController ctrl;
    ctrl.RegisterInSysfs(sysfs, QStringLiteral("ttyACM0"));
    qputenv("SYSFS_PATH", sysfs.Root().toLocal8Bit());
    auto w = std::make_unique<TfrmMain>();
    QDeadlineTimer deadline(10000);
    while (w->FEnumerationInProgress && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    w->btnConnectDisconnect->click();
    if (!w->FSerialPort->Connected() || !WaitForReply(*w)) {
        State.SkipWithError("no connection to the virtual controller");
        return;
    }
    int value = 0;
    for (auto _ : State) {
        w->SendCommand(QStringLiteral("Write_CAN_ID"), {QString::number(value)});
        if (!WaitForReply(*w)) {
            State.SkipWithError("no EOR within 5 s");
            break;
        }
        value = (value + 1) % 64;
    }
    if (!w->FLastError.isEmpty())
        State.SkipWithError("the controller refused the write");
}
BENCHMARK(WriteRoundTrip)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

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
