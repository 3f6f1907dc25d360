// One Write_ command and its EOR against a virtual controller over a
// pseudo-terminal, through the window's SendCommand and HandleReceivedPacket.
#include "bench/BenchSupport.h"
#include "device/uSerialPortUtils.h"

#include <QApplication>

namespace {

using benchsupport::WaitForReply;

void WriteRoundTrip(benchmark::State &State)
{
    benchsupport::TWindowWithControllers bench;
    if (!bench.Start({TVirtualController::TOptions{}}, 10000)) {
        State.SkipWithError("the controller was not found");
        return;
    }
    TfrmMain *w = bench.Window.get();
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

KORVANE_BENCHMARK_MAIN(QApplication)
