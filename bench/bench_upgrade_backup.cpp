// An upgrade of 512 KiB (erase, download, verify) on the simulated
// bootloader's nominal timing, with and without the firmware backup that
// reads the replaced sectors first, side by side in each iteration.
// backup_ratio is the time with the backup over the time without (target:
// 1.3 at most; the settings backup is a small file and not counted).
#include "firmware/STDFUFiles.h"
#include "firmware/uDfuJob.h"
#include "firmware/uDfuOwners.h"
#include "firmware/uDfuSeFile.h"
#include "firmware/uDfuTransport.h"
#include "firmware/uUpgradeBackups.h"
#include "sim/uSimulatedBootloader.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

namespace {

constexpr std::size_t kImageBytes = 512 * 1024;

bool RunPhase(TDfuJob &AJob)
{
    DfuOperationContext context{};
    if (!AJob.Launch(context))
        return false;
    for (;;) {
        TDfuJobStatus status = AJob.Poll();
        if (status.State == TDfuJobStatus::TState::Failed)
            return false;
        if (status.Percent == 100) {
            status = AJob.Finish();
            if (status.State == TDfuJobStatus::TState::Complete)
                return true;
            if (status.State != TDfuJobStatus::TState::Running)
                return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool Upgrade(const std::string &ADevice, const std::string &AFile, MAPPING *AEntry)
{
    TDfuJob job;
    job.SetDevice(ADevice);
    TDfuImageOwner image, again;
    return TDfuJob::FindTargetImage(AFile, 0, image) == STDFU_NOERROR && job.PrepareUpgrade(std::move(image), AEntry)
        && RunPhase(job) && TDfuJob::FindTargetImage(AFile, 0, again) == STDFU_NOERROR
        && job.PrepareVerify(std::move(again), AEntry) && RunPhase(job)
        && job.Comparison().Kind == TDfuVerifyResult::TKind::Equal;
}

void BM_Upgrade512KiB_WithAndWithoutFirmwareBackup(benchmark::State &state)
{
    DfuTransports::SetLibusbEnabled(false);
    auto sim = TSimulatedBootloader::Create(TSimBootloaderConfig{});
    sim->Plug();
    QTemporaryDir folder;
    TDfuSeContent content;
    content.Vid = 0x0483;
    content.Pid = 0xDF11;
    content.Bcd = 0x2200;
    TDfuImage image;
    image.Name = "Internal Flash  ";
    image.Elements.push_back(TDfuElement{0x08000000, std::vector<std::uint8_t>(kImageBytes)});
    for (std::size_t i = 0; i < kImageBytes; ++i)
        image.Elements[0].Data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    content.Images.push_back(image);
    const std::string file = (folder.path() + QStringLiteral("/new.dfu")).toStdString();
    std::string error;
    if (!folder.isValid() || !WriteDfuSeFile(file, content, error)) {
        state.SkipWithError("no DFU file");
        return;
    }
    TDfuMappingOwner map;
    if (map.Load(sim->InterfacePath().c_str()) != STDFU_NOERROR) {
        state.SkipWithError("no memory map");
        return;
    }

    double plainMs = 0, backedUpMs = 0;
    int round = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!Upgrade(sim->InterfacePath(), file, map.Entry(0))) {
            state.SkipWithError("upgrade failed");
            break;
        }
        const auto middle = std::chrono::steady_clock::now();
        const QString backup = folder.path() + QStringLiteral("/backup-%1.dfu").arg(++round);
        const TFirmwareBackupOutcome saved
            = SaveFirmwareBackup(sim->InterfacePath(), map.Entry(0), file, 0, backup, 0x0483, 0xDF11, 0x2200, nullptr);
        if (saved.Kind != TFirmwareBackupOutcome::TKind::Saved || !Upgrade(sim->InterfacePath(), file, map.Entry(0))) {
            state.SkipWithError("upgrade with backup failed");
            break;
        }
        const auto end = std::chrono::steady_clock::now();
        plainMs += std::chrono::duration<double, std::milli>(middle - start).count();
        backedUpMs += std::chrono::duration<double, std::milli>(end - middle).count();
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && plainMs > 0) {
        state.counters["upgrade_ms"] = plainMs / n;
        state.counters["with_backup_ms"] = backedUpMs / n;
        state.counters["backup_ratio"] = backedUpMs / plainMs;
    }
    map.Reset();
    sim->Unplug();
}

} // namespace

BENCHMARK(BM_Upgrade512KiB_WithAndWithoutFirmwareBackup)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
