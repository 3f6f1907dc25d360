// HEX to DFU of a 1 MiB image, side by side with objcopy converting the same
// HEX file to a raw binary. Budget: 50 ms, and no slower than objcopy.
//
// BM_HexToDfu          the whole conversion (read, parse, write the DFU file)
// BM_ParseHex          parsing alone, from memory
// BM_ParseHexOrder     parsing 100 000 records of 16 bytes written in ascending,
//                      descending and shuffled address order (well under a
//                      second in every order)
// BM_ObjcopyIhexToBin  `objcopy -I ihex -O binary` as a process (wall time)
// BM_ProcessStart      starting /bin/true, the share of the line above that is
//                      only process start-up

#include "firmware/uHexToDfu.h"
#include "firmware/uIntelHex.h"
#include "tests/firmware/HexFixtures.h"

#include <benchmark/benchmark.h>

#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>
#include <numeric>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace {

struct TSample {
    QTemporaryDir Dir;
    QString HexPath;
    std::string Text;
    TSample()
    {
        // 1 MiB of flash, the common 16 bytes per record.
        const std::vector<TDfuElement> elements = {{0x08000000, hexfixtures::RandomBytes(1024 * 1024, 1)}};
        Text = hexfixtures::HexText(elements, 16, "\r\n");
        HexPath = Dir.filePath("image.hex");
        hexfixtures::WriteFile(HexPath, Text);
    }
};

TSample &Sample()
{
    static TSample sample;
    return sample;
}

// Runs a program and waits for it; false if it could not run or failed.
bool RunProcess(const std::vector<std::string> &AArgv)
{
    std::vector<char *> argv;
    for (const std::string &a : AArgv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void TimedProcess(benchmark::State &AState, const std::vector<std::string> &AArgv)
{
    if (AArgv[0].empty()) {
        AState.SkipWithError("program not found");
        return;
    }
    for (auto _ : AState) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = RunProcess(AArgv);
        const auto end = std::chrono::steady_clock::now();
        if (!ok) {
            AState.SkipWithError("process failed");
            return;
        }
        AState.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void BM_HexToDfu(benchmark::State &AState)
{
    TSample &s = Sample();
    for (auto _ : AState) {
        const THexToDfuResult r = ConvertHexToDfu(s.HexPath, 0x0483, 0xDF11, 0x2200);
        if (r.Outcome != THexToDfuOutcome::Created) {
            AState.SkipWithError(r.Detail.toStdString().c_str());
            return;
        }
    }
    AState.SetBytesProcessed(int64_t(AState.iterations()) * 1024 * 1024);
}
BENCHMARK(BM_HexToDfu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseHex(benchmark::State &AState)
{
    TSample &s = Sample();
    for (auto _ : AState) {
        TIntelHexData data;
        std::string error;
        if (!ParseIntelHex(s.Text, data, error)) {
            AState.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(data.Elements.data());
    }
    AState.SetBytesProcessed(int64_t(AState.iterations()) * 1024 * 1024);
}
BENCHMARK(BM_ParseHex)->Unit(benchmark::kMillisecond);

enum TRecordOrder { Ascending, Descending, Shuffled };

// ACount records of 16 bytes from 0x08000000 on, written in AOrder; an
// extended linear address record precedes every record whose upper address
// differs from the last one given.
std::string OrderedRecords(size_t ACount, TRecordOrder AOrder)
{
    std::vector<uint32_t> order(ACount);
    std::iota(order.begin(), order.end(), 0u);
    if (AOrder == Descending)
        std::reverse(order.begin(), order.end());
    if (AOrder == Shuffled)
        std::shuffle(order.begin(), order.end(), std::mt19937(5));
    const std::vector<uint8_t> bytes = hexfixtures::RandomBytes(ACount * 16, 9);
    std::string text;
    text.reserve(ACount * 60);
    int64_t upper = -1;
    for (const uint32_t k : order) {
        const uint32_t address = 0x08000000 + k * 16;
        if (int64_t(address >> 16) != upper) {
            upper = address >> 16;
            text += hexfixtures::Record(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)}) + "\n";
        }
        const std::vector<uint8_t> chunk(bytes.begin() + long(k) * 16, bytes.begin() + long(k + 1) * 16);
        text += hexfixtures::Record(0x00, uint16_t(address), chunk) + "\n";
    }
    return text + hexfixtures::Eof() + "\n";
}

void BM_ParseHexOrder(benchmark::State &AState)
{
    const auto order = TRecordOrder(AState.range(0));
    const size_t count = size_t(AState.range(1));
    const std::string text = OrderedRecords(count, order);
    for (auto _ : AState) {
        TIntelHexData data;
        std::string error;
        if (!ParseIntelHex(text, data, error) || data.Elements.size() != 1) {
            AState.SkipWithError(error.empty() ? "records did not join into one element" : error.c_str());
            return;
        }
        benchmark::DoNotOptimize(data.Elements.data());
    }
    AState.SetLabel(order == Ascending ? "ascending" : order == Descending ? "descending" : "shuffled");
    AState.SetItemsProcessed(int64_t(AState.iterations()) * int64_t(count));
}
BENCHMARK(BM_ParseHexOrder)
    ->ArgNames({"order", "records"})
    ->ArgsProduct({{Ascending, Descending, Shuffled}, {100000}})
    ->Unit(benchmark::kMillisecond);

void BM_ObjcopyIhexToBin(benchmark::State &AState)
{
    TSample &s = Sample();
    const std::string objcopy = QStandardPaths::findExecutable("objcopy").toStdString();
    TimedProcess(
        AState,
        {objcopy, "-I", "ihex", "-O", "binary", s.HexPath.toStdString(), s.Dir.filePath("image.bin").toStdString()});
}
BENCHMARK(BM_ObjcopyIhexToBin)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_ProcessStart(benchmark::State &AState)
{
    TimedProcess(AState, {QStandardPaths::findExecutable("true").toStdString()});
}
BENCHMARK(BM_ProcessStart)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
