// Serial link latency against the virtual controller on a pseudo-terminal:
// from the device writing a chunk to the main-thread handler holding it, and
// one Write_ command's round trip.
#include "bench/BenchSupport.h"
#include "device/uSerialPortUtils.h"
#include "sim/uVirtualController.h"

#include <chrono>

namespace {

struct TLink {
    TVirtualController Ctrl;
    TACSerialPort Port;
    QByteArray Data;
    TLink()
    {
        Port.OnReceivePacket = [this](QByteArray &RawData, bool &) { Data += RawData; };
        Port.SetComPort(Ctrl.PortName());
        Port.SetConnected(true);
    }
    bool WaitFor(const QByteArray &Text)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!Data.contains(Text)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents);
        }
        return true;
    }
};

void BM_ChunkToHandler(benchmark::State &State)
{
    TLink link;
    for (auto _ : State) {
        link.Data.clear();
        link.Ctrl.Send("ping\r\n");
        if (!link.WaitFor("ping\r\n")) {
            State.SkipWithError("chunk did not arrive");
            break;
        }
    }
}
BENCHMARK(BM_ChunkToHandler)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_WriteRoundTrip(benchmark::State &State)
{
    TLink link;
    for (auto _ : State) {
        link.Data.clear();
        link.Port.SendData("Write_CURRENT_LIMIT 15\r\n");
        if (!link.WaitFor("EOR=\r\n")) {
            State.SkipWithError("no reply");
            break;
        }
    }
}
BENCHMARK(BM_WriteRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_OpenAndClose(benchmark::State &State)
{
    TVirtualController ctrl;
    TACSerialPort port;
    port.SetComPort(ctrl.PortName());
    for (auto _ : State) {
        port.SetConnected(true); // includes the 500 ms discard
        port.SetConnected(false);
    }
}
BENCHMARK(BM_OpenAndClose)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

KORVANE_BENCHMARK_MAIN(QCoreApplication)
