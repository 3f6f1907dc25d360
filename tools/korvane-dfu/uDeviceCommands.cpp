// list, flash and leave: the window's DFU sequence from the command line.
#include "tools/korvane-dfu/uToolCommands.h"
#include "tools/korvane-dfu/uToolOutput.h"

#include "device/uUsbIds.h"
#include "firmware/STDFU.h"
#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuJob.h"
#include "firmware/uDfuMessages.h"
#include "firmware/uDfuOwners.h"
#include "firmware/uMemoryMap.h"
#include "firmware/uDfuTransport.h"
#if KORVANE_SIMULATION
#include "sim/uSimulatedBootloader.h"
#endif

#include <QJsonArray>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2; // as for convert and info: the command line was wrong

// Writes the one-line message to stderr and passes it to EmitError. The JSON code is jsonCode when
// given; otherwise it is "usage" for exit 2 and "device" for any other code. It returns the code,
// so callers can write return Fail(...).
int Fail(const std::string &text, int code = ExitFailed, const char *jsonCode = nullptr)
{
    std::fprintf(stderr, "korvane-dfu: %s\n", text.c_str());
    EmitError(jsonCode ? jsonCode : code == ExitUsage ? "usage" : "device", text);
    return code;
}

// The * width pads with zeros to at least digits hex digits: Hex(0x8004000, 8) gives "0x08004000".
// The 16-byte buffer holds "0x", up to 8 digits and the terminator.
std::string Hex(std::uint32_t v, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

// A read-protected device gets a hint added that names the unprotect command.
std::string ErrorText(const DfuOperationContext &ctx)
{
    std::string text = DfuFailureText(ctx);
    if (DfuIsReadProtected(ctx))
        text += " ('korvane-dfu unprotect' removes the protection)";
    return text;
}

// Options shared by the device commands. A program built with simulation
// takes --simulated: it plugs in a simulated bootloader (and hides real
// devices) for the life of the command, and --simulated=KNOB,... makes it a
// particular one: protected (flash read-protected), denied (no permission to
// open it), runtime (an application's run-time interface, not in DFU mode),
// request-length (counts blocks in request lengths). Without simulation
// there are none, and --simulated is an unknown option.
struct TDeviceOptions {
    // The device to use: its USB serial (any when empty), and only devices
    // of this vendor and product, so another maker's DFU device is never
    // taken unless --vid/--pid ask for it.
    QString Serial;
    // These defaults restrict matching to one vendor and product; --vid and --pid overwrite them
    // in ParseDeviceOptions.
    std::uint16_t Vendor = StmVendorId;
    std::uint16_t Product = DfuBootloaderProductId;
#if KORVANE_SIMULATION
    bool Simulated = false;
    TSimBootloaderConfig Config;
    std::shared_ptr<TSimulatedBootloader> Sim;

    // Unplugging in the destructor removes the simulated device whichever return path the command
    // takes.
    ~TDeviceOptions()
    {
        if (Sim)
            Sim->Unplug();
    }

    // Called after the command line is fully checked and before any device lookup. With
    // --simulated, the libusb transport is switched off and a bootloader built from Config is
    // plugged in, so MatchingDevices sees only that device.
    void Apply()
    {
        if (!Simulated)
            return;
        DfuTransports::SetLibusbEnabled(false);
        Sim = TSimulatedBootloader::Create(Config);
        Sim->Plug();
    }
#else
    void Apply() { }
#endif
};

// The devices of the chosen vendor and product (and serial, when given).
std::vector<TDfuDeviceListEntry> MatchingDevices(const TDeviceOptions &options)
{
    // Vendor and product must match exactly. The serial is compared case-insensitively, and only
    // when one was given.
    std::vector<TDfuDeviceListEntry> devices;
    for (const TDfuDeviceListEntry &d : STDFU_ListDevices())
        if (d.VendorId == options.Vendor && d.ProductId == options.Product
            && (options.Serial.isEmpty()
                || QString::fromStdString(d.Serial).compare(options.Serial, Qt::CaseInsensitive) == 0))
            devices.push_back(d);
    return devices;
}

// The one device the options choose. Several is wrong usage (exit 2), as in
// korvane-config: the list says which --serial to give.
bool FindSingleDevice(const TDeviceOptions &options, std::string &path, std::string &error, int &code)
{
    // Exactly one match yields its path. Zero matches fail with exit 1, and two or more with exit
    // 2.
    const auto devices = MatchingDevices(options);
    if (devices.size() == 1) {
        path = devices[0].Path;
        return true;
    }
    if (devices.empty()) {
        error = options.Serial.isEmpty() ? "no DFU device found - is the controller in DFU mode?"
                                         : "no DFU device found with serial " + options.Serial.toStdString();
        code = ExitFailed;
        return false;
    }
    // One line, as every failure is.
    error = std::to_string(devices.size()) + " DFU devices found; choose one with --serial:";
    for (std::size_t i = 0; i < devices.size(); ++i)
        error += std::string(i ? ";" : "") + " " + devices[i].Path + " (serial "
            + (devices[i].Serial.empty() ? "(none)" : devices[i].Serial) + ")";
    code = ExitUsage;
    return false;
}

// The device's memory map; says why when it cannot be read, naming the
// device node when the user may not open it.
bool ReadMap(const std::string &path, TDfuMappingOwner &map, std::string &error)
{
    // Access denied is reported separately, so the message can name the device node. Any other
    // error, or a map with no entries, is reported with the library's last error text.
    const TDfuResult r = map.Load(path.c_str());
    if (r == STDFU_ACCESSDENIED) {
        error = DfuAccessDeniedText(path);
        return false;
    }
    if (r != STDFU_NOERROR || map.Count() == 0) {
        error = "cannot read the device's memory map: " + STDFUPRT_GetLastErrorText();
        return false;
    }
    return true;
}

// The bar, and after the first second the time taken: a mass erase is one
// request, so its bar stands still until the device is done.
void ShowProgress(const char *phase, int percent, int seconds)
{
    constexpr int width = 40;
    // 50% fills 20 of the 40 cells, and 100% fills all 40. The leading "\r" redraws the same
    // terminal line on each call.
    const int filled = percent * width / 100;
    Say("\r%-10s [%s%s] %3d%%", phase, std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
        percent);
    // Nothing is shown for the first second, because the elapsed time is counted in whole seconds.
    if (seconds > 0)
        Say("  %d s", seconds);
}

// Idle, and any value the switch does not name, fall back to "DFU".
const char *PhaseLabel(TDfuPhase phase)
{
    switch (phase) {
    case TDfuPhase::Erase: return "Erase";
    case TDfuPhase::MassErase: return "Mass erase";
    case TDfuPhase::Download: return "Download";
    case TDfuPhase::Verify: return "Verify";
    case TDfuPhase::Upload: return "Upload";
    case TDfuPhase::Leave: return "Leave";
    case TDfuPhase::Detach: return "Detach";
    case TDfuPhase::ReadUnprotect: return "Unprotect";
    case TDfuPhase::Idle: break;
    }
    return "DFU";
}

// Launches the job's prepared phase and runs it, and the download an erase
// goes on into, to the end: one progress bar per phase.
bool RunJob(TDfuJob &job, std::string &error)
{
    // The label is taken before launching, so a launch failure names the phase that was prepared.
    const char *phase = PhaseLabel(job.Phase());
    DfuOperationContext launch;
    if (!job.Launch(launch)) {
        error = std::string(phase) + ": " + ErrorText(launch);
        return false;
    }
    // shown starts at -1, so the first poll draws the bar even at 0%.
    int shown = -1, shownSeconds = 0;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        TDfuJobStatus st = job.Poll();
        phase = PhaseLabel(st.Phase);
        if (st.State == TDfuJobStatus::TState::Failed) {
            // The newline ends the half-drawn bar before the error line is written.
            Say("\n");
            error = std::string(phase) + " failed: " + ErrorText(st.Context);
            return false;
        }
        const int seconds
            = int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        // Redraws only when the percentage or the whole-second count changes, not on every 20 ms
        // poll.
        if (st.Percent != shown || seconds != shownSeconds) {
            shown = st.Percent;
            shownSeconds = seconds;
            ShowProgress(phase, shown, seconds);
        }
        // At 100% Finish closes the phase. LaunchFailed means the follow-on phase could not start.
        // Running means an erase has gone on into its download, which gets a fresh bar and clock.
        // Any other state ends the run successfully.
        if (st.Percent == 100) {
            st = job.Finish();
            Say("\n");
            if (st.State == TDfuJobStatus::TState::LaunchFailed) {
                error = std::string(PhaseLabel(st.Phase)) + ": " + ErrorText(st.Context);
                return false;
            }
            if (st.State != TDfuJobStatus::TState::Running)
                return true;
            shown = -1;
            shownSeconds = 0;
            start = std::chrono::steady_clock::now();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Image of target 0 from a DFU file.
bool ReadTargetImage(const std::string &file, TDfuImageOwner &image, std::string &error)
{
    // Only target 0 is read. An unreadable file reports the file library's error; a readable file
    // without a target-0 image leaves image empty.
    if (TDfuJob::FindTargetImage(file, 0, image) != STDFU_NOERROR) {
        error = "cannot open DFU file " + file + ": " + STDFUFILES_GetLastErrorText();
        return false;
    }
    if (!image) {
        error = "the DFU file holds no image for target 0";
        return false;
    }
    return true;
}

std::string ByteText(const std::optional<std::uint8_t> &byte)
{
    // "missing" stands for a side of the comparison that has no byte at that address.
    return byte ? Hex(*byte, 2) : "missing";
}

// Takes the options every device command shares (--serial TEXT, --vid HEX,
// --pid HEX, and --simulated where built); returns the other arguments, or
// false with the reason when one of them lacks its value. An unknown knob
// is left in the returned arguments, so the caller reports it.
bool ParseDeviceOptions(const QStringList &args, TDeviceOptions &options, QStringList &rest, std::string &error)
{
    // First pass: --serial, --vid and --pid each consume the following argument, and every other
    // argument is kept in order.
    QStringList others;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        const bool serial = a == QLatin1String("--serial");
        if (!serial && a != QLatin1String("--vid") && a != QLatin1String("--pid")) {
            others << a;
            continue;
        }
        // A flag given last gets an empty value. That fails below: the serial check rejects it,
        // and ParseHex16 rejects empty text for --vid and --pid.
        const QString value = i + 1 < args.size() ? args[++i] : QString();
        if (serial) {
            options.Serial = value;
            if (value.isEmpty()) {
                error = "--serial needs a serial";
                return false;
            }
        } else if (!ParseHex16(value, a == QLatin1String("--vid") ? options.Vendor : options.Product)) {
            // For example, "--vid 12345" (five digits) and "--vid xyz" both end here.
            error = a.toStdString() + " needs 1 to 4 hexadecimal digits, got '" + value.toStdString() + "'";
            return false;
        }
    }
#if !KORVANE_SIMULATION
    rest = others;
    return true;
#else
    // Second pass, in simulation builds only: plain --simulated turns the simulation on, and
    // --simulated=KNOBS also sets up the bootloader.
    for (const QString &a : others) {
        if (a == QLatin1String("--simulated")) {
            options.Simulated = true;
            continue;
        }
        if (!a.startsWith(QLatin1String("--simulated="))) {
            rest << a;
            continue;
        }
        bool known = true;
        // mid(12) skips the 12 characters of "--simulated=". Knobs combine:
        // "--simulated=protected,denied" sets both ReadProtected and DenyAccess.
        for (const QString &knob : a.mid(12).split(QLatin1Char(','))) {
            if (knob == QLatin1String("protected"))
                options.Config.ReadProtected = true;
            else if (knob == QLatin1String("denied"))
                options.Config.DenyAccess = true;
            else if (knob == QLatin1String("runtime"))
                options.Config.InterfaceProtocol = 0x01;
            else if (knob == QLatin1String("request-length"))
                options.Config.AddressReading = TSimAddressReading::RequestLength;
            else
                known = false;
        }
        // When any knob is unknown, the whole argument is kept in rest so the caller reports it as
        // unexpected.
        if (known)
            options.Simulated = true;
        else
            rest << a;
    }
    return true;
#endif
}

std::string SizeText(std::uint32_t bytes)
{
    // Picks the largest unit that divides evenly. 16384 gives "16 KiB" and 1048576 gives "1 MiB",
    // but 1536 gives "1536 bytes" because 1536 % 1024 is 512.
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// Joins the names of the set bits in the order readable, erasable, writable, e.g. "readable,
// writable". A type with none of them gives "no access".
std::string TypeText(std::uint8_t type)
{
    std::string text;
    for (const auto &[bit, name] :
         {std::pair{DFU_SECTOR_READABLE, "readable"}, std::pair{DFU_SECTOR_ERASABLE, "erasable"},
          std::pair{DFU_SECTOR_WRITABLE, "writable"}})
        if (type & bit)
            text += (text.empty() ? "" : ", ") + std::string(name);
    return text.empty() ? "no access" : text;
}

// One line per run of equal sectors: where it starts, how many of what size.
void PrintSectors(const std::vector<TDfuSector> &sectors)
{
    // A run goes on while size and type repeat and each sector starts where the previous one ends.
    // Four 16 KiB sectors from 0x08000000 followed by one 64 KiB sector print as "4 x 16 KiB" at
    // 0x08000000 and "1 x 64 KiB" at 0x08010000.
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i + 1;
        while (j < sectors.size() && sectors[j].Size == sectors[i].Size && sectors[j].Type == sectors[i].Type
               && sectors[j].Address == sectors[j - 1].Address + sectors[j - 1].Size)
            ++j;
        Say("      %s  %zu x %s  (%s)\n", Hex(sectors[i].Address, 8).c_str(), j - i, SizeText(sectors[i].Size).c_str(),
            TypeText(sectors[i].Type).c_str());
        i = j;
    }
}

} // namespace

// Lists every matching device rather than choosing one, so several devices are not an error here.
int CmdList(const QStringList &args)
{
    TDeviceOptions options;
    QStringList rest;
    std::string error;
    if (!ParseDeviceOptions(args, options, rest, error))
        return Fail("list: " + error, ExitUsage);
    if (!rest.isEmpty())
        return Fail("list: unexpected argument '" + rest.first().toStdString() + "'", ExitUsage);
    options.Apply();
    const auto devices = MatchingDevices(options);
    // Finding no device still succeeds, with a count of 0.
    if (devices.empty()) {
        Say("No DFU device found.\n");
        EmitResult("list", {{QStringLiteral("count"), 0}});
        return 0;
    }
    // Only the first open failure is kept. The remaining devices are still listed, and the command
    // then fails with that message.
    std::string refused;
    for (const auto &d : devices) {
        QJsonObject object{{QStringLiteral("type"), QStringLiteral("device")},
                           {QStringLiteral("path"), QString::fromStdString(d.Path)},
                           {QStringLiteral("serial"), QString::fromStdString(d.Serial)}};
        Say("%s\n", d.Path.c_str());
        Say("  serial %s%s%s\n", d.Serial.empty() ? "(none)" : d.Serial.c_str(), d.DeviceNode.empty() ? "" : "  node ",
            d.DeviceNode.c_str());
        TDfuDeviceOwner device;
        const TDfuResult r = STDFU_Open(d.Path.c_str(), device.Receive());
        if (r != STDFU_NOERROR) {
            Say("  (cannot be opened)\n");
            object.insert(QStringLiteral("error"), QStringLiteral("cannot be opened"));
            EmitJson(object);
            if (refused.empty())
                refused = r == STDFU_ACCESSDENIED ? DfuAccessDeniedText(d) : "cannot open " + d.Path;
            continue;
        }
        const TDfuHandle h = device.Get();
        USB_DEVICE_DESCRIPTOR desc{};
        STDFU_GetDeviceDescriptor(h, &desc);
        std::uint16_t xfer = 0;
        std::uint8_t attrs = 0;
        STDFU_GetDfuAttributes(h, &xfer, &attrs);
        Say("  vendor %04X  product %04X  version %04X  transfer size %u  attributes 0x%02X\n", desc.idVendor,
            desc.idProduct, desc.bcdDevice, xfer, attrs);
        object.insert(QStringLiteral("vendor"), QString::asprintf("%04X", desc.idVendor));
        object.insert(QStringLiteral("product"), QString::asprintf("%04X", desc.idProduct));
        object.insert(QStringLiteral("version"), QString::asprintf("%04X", desc.bcdDevice));
        object.insert(QStringLiteral("transfer_size"), xfer);
        QJsonArray targets;
        std::uint32_t alts = 0;
        STDFU_GetAlternateCount(h, &alts);
        // Each alternate setting is a target, and its string is parsed as a memory map. A string
        // that is not a map is shown with the parse error and left out of the JSON targets.
        for (std::uint32_t i = 0; i < alts; ++i) {
            std::string text;
            STDFU_GetAlternateString(h, i, &text);
            TDfuMemoryMap map;
            std::string error;
            if (!ParseMemoryMap(text, map, error)) {
                Say("  target %02u: \"%s\" (not a memory map: %s)\n", i, text.c_str(), error.c_str());
                continue;
            }
            Say("  target %02u: %s\n", i, map.Name.c_str());
            PrintSectors(map.Sectors);
            targets.append(QString::fromStdString(map.Name));
        }
        object.insert(QStringLiteral("targets"), targets);
        EmitJson(object);
    }
    if (!refused.empty())
        return Fail(refused);
    EmitResult("list", {{QStringLiteral("count"), int(devices.size())}});
    return 0;
}

// Checks the whole command line and reads the file before any device is touched. It then finds the
// one device, reads its map and runs the upgrade, followed by the optional verify and the optional
// leave.
int CmdFlash(const QStringList &args)
{
    TDeviceOptions options;
    QStringList rest;
    std::string error;
    if (!ParseDeviceOptions(args, options, rest, error))
        return Fail("flash: " + error, ExitUsage);
    bool verify = false, leave = false, massErase = false;
    QString file;
    // Whatever the device options leave over: the three flags, any other "--" option (an error),
    // the first other argument as the file, and a second file (an error).
    for (const QString &a : rest) {
        if (a == QLatin1String("--verify"))
            verify = true;
        else if (a == QLatin1String("--mass-erase"))
            massErase = true;
        else if (a == QLatin1String("--leave"))
            leave = true;
        else if (a.startsWith(QLatin1String("--")))
            return Fail("flash: unknown option '" + a.toStdString() + "'", ExitUsage);
        else if (file.isEmpty())
            file = a;
        else
            return Fail("flash: more than one file given", ExitUsage);
    }
    if (file.isEmpty())
        return Fail("flash: no DFU file given", ExitUsage);
    options.Apply();

    // Converted to the local 8-bit encoding for the file functions, which take std::string paths.
    const std::string filePath = file.toLocal8Bit().toStdString();
    TDfuImageOwner source;
    if (!ReadTargetImage(filePath, source, error))
        return Fail(error);
    std::string path;
    int code = ExitFailed;
    if (!FindSingleDevice(options, path, error, code))
        return Fail(error, code, code == ExitUsage ? "several-devices" : "no-device");
    TDfuMappingOwner map;
    if (!ReadMap(path, map, error))
        return Fail(error);

    TDfuJob job;
    job.SetDevice(path);
    // The image is moved into the job. Entry(0) is target 0's map, matching the target-0 image
    // read above, and massErase selects a whole-flash erase over an erase of the touched sectors.
    if (!job.PrepareUpgrade(std::move(source), map.Entry(0), massErase))
        return Fail("the image does not fit the device's memory: " + STDFUFILES_GetLastErrorText());
    Say("Flashing %u bytes to %s\n", job.TransferSize(), map.Entry(0)->Name);
    if (!RunJob(job, error))
        return Fail(error);

    if (verify) {
        // The file's bytes again, over the ranges that were written.
        if (!ReadTargetImage(filePath, source, error))
            return Fail(error);
        if (!job.PrepareVerify(std::move(source), map.Entry(0)))
            return Fail("cannot prepare the read-back image: " + STDFUFILES_GetLastErrorText());
        if (!RunJob(job, error))
            return Fail(error);
        const TDfuVerifyResult &diff = job.Comparison();
        // Different reports the first differing address and both bytes. Any result other than
        // Equal or Different fails as vanished images.
        if (diff.Kind == TDfuVerifyResult::TKind::Different)
            return Fail("verification failed: first difference at address " + Hex(diff.Address, 8) + ": file byte "
                        + ByteText(diff.FileByte) + ", read byte " + ByteText(diff.ReadByte));
        if (diff.Kind != TDfuVerifyResult::TKind::Equal)
            return Fail("verification failed: images vanished");
        Say("Verify successful\n");
    }

    if (leave) {
        // With no address, the job is prepared from the target map alone, i.e. at the first sector
        // as the usage says.
        job.PrepareLeave(map.Entry(0));
        if (!RunJob(job, error))
            return Fail(error);
        Say("Left DFU mode\n");
    }
    Say("Done\n");
    EmitResult("flash",
               {{QStringLiteral("path"), QString::fromStdString(path)},
                {QStringLiteral("file"), file},
                {QStringLiteral("verified"), verify},
                {QStringLiteral("left"), leave}});
    return 0;
}

namespace {

// Where a leave may start the application: inside one of the target's sectors.
bool InTarget(const MAPPING &target, std::uint32_t address)
{
    // Each sector covers the half-open range [start, start + size), summed in 64 bits so a sector
    // ending at the top of the 32-bit space does not wrap to 0. A sector at 0x08000000 of size
    // 0x4000 holds 0x08003FFF but not 0x08004000.
    for (std::uint32_t i = 0; i < target.NbSectors; ++i) {
        const MAPPINGSECTOR &s = target.pSectors[i];
        if (address >= s.dwStartAddress && std::uint64_t(address) < std::uint64_t(s.dwStartAddress) + s.dwSectorSize)
            return true;
    }
    return false;
}

// A command that takes only device options and runs one image-less phase
// (leaving DFU mode, or removing read protection) on the single DFU device
// present. A leave starts the application at the address when one is given.
int RunImagelessCommand(const QStringList &args, const char *command, TDfuPhase phase, const char *done,
                        std::optional<std::uint32_t> address = {})
{
    TDeviceOptions options;
    QStringList rest;
    std::string error;
    if (!ParseDeviceOptions(args, options, rest, error))
        return Fail(std::string(command) + ": " + error, ExitUsage);
    if (!rest.isEmpty())
        return Fail(std::string(command) + ": unexpected argument '" + rest.first().toStdString() + "'", ExitUsage);
    options.Apply();
    std::string path;
    int code = ExitFailed;
    if (!FindSingleDevice(options, path, error, code))
        return Fail(error, code, code == ExitUsage ? "several-devices" : "no-device");
    TDfuMappingOwner map;
    if (!ReadMap(path, map, error))
        return Fail(error);
    // The address is checked against target 0's sectors before any job is prepared or run.
    if (address && !InTarget(*map.Entry(0), *address)) {
        std::string target = map.Entry(0)->Name;
        // Trailing spaces are trimmed from the target name for the message. If the name is all
        // spaces, npos + 1 wraps to 0 and the whole name is erased.
        target.erase(target.find_last_not_of(' ') + 1);
        return Fail(std::string(command) + ": address " + Hex(*address, 8) + " is not in \"" + target + "\"");
    }
    TDfuJob job;
    job.SetDevice(path);
    // A leave takes the target map and the optional address; any other phase is prepared from the
    // phase alone.
    if (phase == TDfuPhase::Leave)
        job.PrepareLeave(map.Entry(0), address);
    else
        job.PrepareCommand(phase);
    if (!RunJob(job, error))
        return Fail(error);
    Say("%s\n", done);
    EmitResult(command, {{QStringLiteral("path"), QString::fromStdString(path)}});
    return 0;
}

// "--address 8004000", "--address=0x08004000": a 32-bit hexadecimal address.
std::optional<std::uint32_t> ParseAddress(const QString &text)
{
    QString digits = text;
    // The "0x" prefix is optional in either case; only the hex digits after it are counted.
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        digits = digits.mid(2);
    // At most 8 digits, so the value always fits in 32 bits. A bare "0x" leaves nothing and fails.
    if (digits.isEmpty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const QChar c : digits) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(c.toLower());
        if (digit < 0)
            return std::nullopt;
        // Each digit shifts in four bits: "8004000" builds up to 0x08004000.
        value = value << 4 | std::uint32_t(digit);
    }
    return value;
}

} // namespace

int CmdLeave(const QStringList &args)
{
    QStringList rest;
    std::optional<std::uint32_t> address;
    // Only --address is taken here, and a later one replaces an earlier one. The rest goes to
    // RunImagelessCommand, which rejects anything but device options.
    for (qsizetype i = 0; i < args.size(); ++i) {
        QString value;
        if (args[i] == QLatin1String("--address")) {
            if (i + 1 >= args.size())
                return Fail("leave: --address needs a hexadecimal address", ExitUsage);
            value = args[++i];
        } else if (args[i].startsWith(QLatin1String("--address="))) {
            value = args[i].mid(10);
        } else {
            rest << args[i];
            continue;
        }
        address = ParseAddress(value);
        if (!address)
            return Fail("leave: '" + value.toStdString() + "' is not a hexadecimal address", ExitUsage);
    }
    return RunImagelessCommand(rest, "leave", TDfuPhase::Leave, "Left DFU mode", address);
}

// Runs with no address and no image. Any argument besides the device options is rejected as
// unexpected.
int CmdUnprotect(const QStringList &args)
{
    return RunImagelessCommand(args, "unprotect", TDfuPhase::ReadUnprotect,
                               "Read protection removed: the device erased its flash and is restarting");
}
