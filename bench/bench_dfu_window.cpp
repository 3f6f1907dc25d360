// Flashing through the main window (its 250 ms monitor drives erase and
// download) against the library driven the way `korvane-dfu flash` drives it
// (20 ms polls), on the same simulated bootloader with its busy times, in one
// run; and the window's resident memory while it flashes and verifies 1 MiB.
//  - Budget: the window takes no longer than the library plus one monitor
//    tick per phase (2 x 250 ms).
//  - Budget: flashing a 1 MiB image adds no more than 10 MB resident.
#include "bench/BenchDfu.h"
#include "bench/BenchSupport.h"
#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuJob.h"
#include "firmware/uDfuTransport.h"
#include "sim/uSimulatedBootloader.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

constexpr int TickMs = 250;
constexpr int Phases = 2; // erase, download

// A DfuSe file holding ASize bytes at the start of the flash for target 0.
bool WriteImageFile(const QString &APath, std::size_t ASize)
{
    TDfuImage image;
    image.Name = "ST...";
    image.Elements.push_back(TDfuElement{0x08000000, std::vector<std::uint8_t>(ASize)});
    for (std::size_t i = 0; i < ASize; ++i)
        image.Elements[0].Data[i] = static_cast<std::uint8_t>(i * 13 + 5);
    TDfuHandle handle = DfuImageRegister(std::move(image));
    TDfuHandle file = DFU_NO_HANDLE;
    bool ok = STDFUFILES_CreateNewDFUFile(QFile::encodeName(APath).constData(), &file, 0x0483, 0xDF11, 0x2200)
        == STDFU_NOERROR;
    ok = ok && STDFUFILES_AppendImageToDFUFile(file, handle) == STDFU_NOERROR;
    ok = STDFUFILES_CloseDFUFile(file) == STDFU_NOERROR && ok;
    STDFUFILES_DestroyImage(&handle);
    return ok;
}

// The command-line tool's flash: the file's image, the map, then the job's
// erase and download, polled every 20 ms.
bool FlashWithLibrary(const std::string &ADevice, const QString &AFile)
{
    TDfuImageOwner source;
    TDfuMappingOwner map;
    if (TDfuJob::FindTargetImage(QFile::encodeName(AFile).toStdString(), 0, source) != STDFU_NOERROR || !source
        || map.Load(ADevice.c_str()) != STDFU_NOERROR || map.Count() == 0)
        return false;
    TDfuJob job;
    job.SetDevice(ADevice);
    DfuOperationContext launch;
    if (!job.PrepareUpgrade(std::move(source), map.Entry(0)) || !job.Launch(launch))
        return false;
    for (;;) {
        TDfuJobStatus status = job.Poll();
        if (status.State == TDfuJobStatus::TState::Failed)
            return false;
        if (status.Percent == 100) {
            status = job.Finish();
            if (status.State != TDfuJobStatus::TState::Running)
                return status.State == TDfuJobStatus::TState::Complete;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The window's debug-page flash without its file dialog: device, map, file,
// target 0, LaunchUpgrade, then the monitor until it is idle.
bool FlashWithWindow(TfrmMain &AWindow, const std::string &ADevice, const QString &AFile, bool AVerify)
{
    AWindow.m_Verify = AVerify;
    AWindow.m_LeaveDFUMode = false;
    AWindow.m_CurrDFUName = QByteArray::fromStdString(ADevice);
    if (!AWindow.LoadTargetMapping())
        return false;
    AWindow.m_DownFileName = QFile::encodeName(AFile);
    AWindow.m_CurrentTarget = 0;
    if (!AWindow.LaunchUpgrade())
        return false;
    const bool done = benchsupport::WaitUntil([&AWindow] { return AWindow.m_OperationCode == 0; }, 60000);
    const QString expected = AVerify ? QStringLiteral("Target 00: Verify successful !")
                                     : QStringLiteral("Target 00: Upgrade successful !");
    return done && AWindow.m_Progress->text() == expected;
}

// Resident set size and its peak (kB) from /proc/self/status.
long StatusKiB(const char *AField)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(AField) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    return -1;
}

// Starts a new peak: the kernel sets VmHWM back to the current RSS.
bool ResetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear);
}

void Flash512KiB_WindowVsLibrary(benchmark::State &AState)
{
    DfuTransports::SetLibusbEnabled(false);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("image.dfu"));
    if (!dir.isValid() || !WriteImageFile(file, 512 * 1024)) {
        AState.SkipWithError("cannot write the DFU file");
        return;
    }
    // The device reports its busy times (erase 1 ms/KiB, programming 4 ms/KiB).
    auto sim = TSimulatedBootloader::Create();
    sim->Plug();
    benchsupport::TWindowWithControllers bench;
    if (!bench.Start({})) {
        AState.SkipWithError("the window did not start");
        return;
    }
    const std::string device = sim->InterfacePath();
    double libraryMs = 0, windowMs = 0, busyMs = 0;
    for (auto _ : AState) {
        sim->ResetStats();
        auto start = std::chrono::steady_clock::now();
        const bool library = FlashWithLibrary(device, file);
        libraryMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        busyMs += double(sim->Stats().BusyMsTotal);

        start = std::chrono::steady_clock::now();
        const bool window = FlashWithWindow(*bench.Window, device, file, false);
        windowMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!library || !window) {
            AState.SkipWithError(library ? "the window's flash failed" : "the library's flash failed");
            break;
        }
    }
    const double n = double(AState.iterations());
    if (n > 0) {
        AState.counters["library_ms"] = libraryMs / n;
        AState.counters["window_ms"] = windowMs / n;
        AState.counters["device_busy_ms"] = busyMs / n;
        AState.counters["window_extra_ms"] = (windowMs - libraryMs) / n;
        AState.counters["allowed_extra_ms"] = Phases * TickMs;
        AState.counters["within_budget"] = (windowMs - libraryMs) / n <= Phases * TickMs ? 1 : 0;
    }
    bench.Window.reset();
    sim->Unplug();
}
BENCHMARK(Flash512KiB_WindowVsLibrary)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void WindowFlash1MiB_ResidentMemory(benchmark::State &AState)
{
    DfuTransports::SetLibusbEnabled(false);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("image.dfu"));
    if (!dir.isValid() || !WriteImageFile(file, 1024 * 1024)) {
        AState.SkipWithError("cannot write the DFU file");
        return;
    }
    TSimBootloaderConfig config;
    config.ZeroLatency = true; // memory, not time, is measured here
    auto sim = TSimulatedBootloader::Create(config);
    sim->Plug();
    benchsupport::TWindowWithControllers bench;
    if (!bench.Start({})) {
        AState.SkipWithError("the window did not start");
        return;
    }
    const std::string device = sim->InterfacePath();
    double addedMB = 0;
    for (auto _ : AState) {
        const long before = StatusKiB("VmRSS");
        if (!ResetPeak()) {
            AState.SkipWithError("cannot reset the peak resident size");
            break;
        }
        // Erase, download and read-back with byte compare: the heaviest path.
        if (!FlashWithWindow(*bench.Window, device, file, true)) {
            AState.SkipWithError("the window's flash failed");
            break;
        }
        const long peak = StatusKiB("VmHWM");
        addedMB = std::max(addedMB, double(peak - before) * 1024.0 / 1e6);
    }
    AState.counters["rss_added_MB"] = addedMB;
    AState.counters["allowed_MB"] = 10;
    bench.Window.reset();
    sim->Unplug();
}
BENCHMARK(WindowFlash1MiB_ResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

KORVANE_BENCHMARK_MAIN(QApplication)
