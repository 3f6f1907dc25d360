// Flashing 512 KiB (erase + download) into the simulated bootloader through
// the public STDFUPRT_ functions.
//  - Realistic: the device reports its busy time through bwPollTimeout; the
//    counters give our total time against the sum of those busy times
//    (target: within 5 %).
//  - Zero latency: the device is never busy, so the rate is our own
//    overhead (target: at least 50 MB/s).
#include "bench/BenchDfu.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuTransport.h"
#include "sim/uSimulatedBootloader.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

constexpr std::size_t kImageBytes = 512 * 1024;

// kImageBytes of a pattern at the start of the flash, registered as an image.
std::uint32_t RegisterPatternImage()
{
    TDfuImage image;
    image.Elements.push_back(TDfuElement{0x08000000, std::vector<std::uint8_t>(kImageBytes)});
    for (std::size_t i = 0; i < kImageBytes; ++i)
        image.Elements[0].Data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return DfuImageRegister(std::move(image));
}

bool RunOperation(const std::string &path, std::uint32_t operation, std::uint32_t image)
{
    return benchsupport::RunDfuOperation(path, operation, image, std::chrono::microseconds(100));
}

void Flash(benchmark::State &state, bool zeroLatency)
{
    DfuTransports::SetLibusbEnabled(false);
    TSimBootloaderConfig config;
    config.ZeroLatency = zeroLatency;
    auto sim = TSimulatedBootloader::Create(config);
    sim->Plug();
    const std::uint32_t h = RegisterPatternImage();
    const std::string path = sim->InterfacePath();

    double busyMs = 0, totalMs = 0;
    for (auto _ : state) {
        sim->ResetStats();
        const auto start = std::chrono::steady_clock::now();
        if (!RunOperation(path, DfuOperation::Erase, h) || !RunOperation(path, DfuOperation::Upgrade, h)) {
            state.SkipWithError("flash failed");
            break;
        }
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        busyMs += static_cast<double>(sim->Stats().BusyMsTotal);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && !zeroLatency) {
        state.counters["device_busy_ms"] = busyMs / n;
        state.counters["total_ms"] = totalMs / n;
        state.counters["overhead_pct"] = busyMs > 0 ? (totalMs - busyMs) * 100.0 / busyMs : 0;
    }
    if (n > 0 && zeroLatency)
        state.counters["MB_per_s"] = kImageBytes * n / (totalMs / 1000.0) / 1e6;
    DfuImageRelease(h);
    sim->Unplug();
}

// 512 KiB onto a part with 2 KiB pages, each flash word written once (the
// L4 family's map, word and nominal timings): erase of 256 pages, then the
// download. device_ratio is our total time over the device's own busy time
// (target: 1.02 at most).
void BM_Flash512KiB_2KiBPages(benchmark::State &state)
{
    DfuTransports::SetLibusbEnabled(false);
    auto sim = TSimulatedBootloader::Create(TSimBootloaderConfig::L4());
    sim->Plug();
    const std::uint32_t h = RegisterPatternImage();
    const std::string path = sim->InterfacePath();

    double busyMs = 0, totalMs = 0;
    for (auto _ : state) {
        sim->ResetStats();
        const auto start = std::chrono::steady_clock::now();
        // Polled every millisecond: a caller polls far less often than the
        // device's busy times, and a tight poll would only take CPU time from
        // the operation's thread.
        const auto poll = std::chrono::milliseconds(1);
        if (!benchsupport::RunDfuOperation(path, DfuOperation::Erase, h, poll)
            || !benchsupport::RunDfuOperation(path, DfuOperation::Upgrade, h, poll)) {
            state.SkipWithError("flash failed");
            break;
        }
        totalMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        busyMs += static_cast<double>(sim->Stats().BusyMsTotal);
        if (sim->Stats().WordsReprogrammed != 0) {
            state.SkipWithError("a flash word was written twice");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
    const double n = static_cast<double>(state.iterations());
    if (n > 0) {
        state.counters["device_busy_ms"] = busyMs / n;
        state.counters["total_ms"] = totalMs / n;
        state.counters["device_ratio"] = busyMs > 0 ? totalMs / busyMs : 0;
    }
    DfuImageRelease(h);
    sim->Unplug();
}

void BM_Flash512KiB_Realistic(benchmark::State &state)
{
    Flash(state, false);
}
void BM_Flash512KiB_ZeroLatency(benchmark::State &state)
{
    Flash(state, true);
}

BENCHMARK(BM_Flash512KiB_Realistic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Flash512KiB_2KiBPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Flash512KiB_ZeroLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
