// list, flash and leave: the window's DFU sequence from the command line.
#include "tools/korvane-dfu/uToolCommands.h"

#include "firmware/STDFU.h"
#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuMessages.h"
#include "firmware/uDfuOperations.h"
#include "firmware/uMemoryMap.h"
#include "firmware/uDfuTransport.h"
#include "sim/uSimulatedBootloader.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;   // as for convert and info: the command line was wrong

int Fail(const std::string &text, int code = ExitFailed)
{
    std::fprintf(stderr, "korvane-dfu: %s\n", text.c_str());
    return code;
}

std::string Hex(std::uint32_t v, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

std::string ErrorText(const DfuOperationContext &ctx)
{
    std::string text = DfuFailureText(ctx);
    if (DfuIsReadProtected(ctx))
        text += " ('korvane-dfu unprotect' removes the protection)";
    return text;
}

// Options shared by the device commands; --simulated plugs in a simulated
// bootloader (and hides real devices) for the life of the command, and
// --simulated=KNOB,... makes it a particular one: protected (flash
// read-protected), denied (no permission to open it), runtime (an
// application's run-time interface, not in DFU mode), request-length (counts
// blocks in request lengths).
struct TDeviceOptions {
    bool Simulated = false;
    TSimBootloaderConfig Config;
    std::shared_ptr<TSimulatedBootloader> Sim;

    ~TDeviceOptions()
    {
        if (Sim)
            Sim->Unplug();
    }

    void Apply()
    {
        if (!Simulated)
            return;
        DfuTransports::SetLibusbEnabled(false);
        Sim = TSimulatedBootloader::Create(Config);
        Sim->Plug();
    }
};

bool FindSingleDevice(std::string &path, std::string &error)
{
    const auto devices = STDFU_ListDevices();
    if (devices.size() != 1) {
        error = devices.empty() ? "no DFU device found - is the controller in DFU mode?"
                                : std::to_string(devices.size()) + " DFU devices found; attach only one";
        return false;
    }
    path = devices[0].Path;
    return true;
}

// The device's memory map; says why when it cannot be read, naming the
// device node when the user may not open it.
bool ReadMap(const std::string &path, MAPPING *&map, std::string &error)
{
    std::uint32_t nbAlternates = 0;
    const TDfuResult r = STDFUPRT_CreateMappingFromDevice(path.c_str(), &map, &nbAlternates);
    if (r == STDFU_ACCESSDENIED) {
        error = DfuAccessDeniedText(path);
        return false;
    }
    if (r != STDFU_NOERROR || nbAlternates == 0) {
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
    const int filled = percent * width / 100;
    std::printf("\r%-10s [%s%s] %3d%%", phase, std::string(filled, '#').c_str(), std::string(width - filled, '.').c_str(),
                percent);
    if (seconds > 0)
        std::printf("  %d s", seconds);
    std::fflush(stdout);
}

// Launches an operation, shows its progress and waits for the end.
bool RunOperation(const char *phase, const std::string &path, std::uint32_t operation, TDfuHandle image,
                  std::string &error)
{
    DfuOperationContext ctx;
    if (!STDFUPRT_InitContext(ctx, operation, image, path)) {
        error = "device path too long";
        return false;
    }
    TDfuHandle code = 0;
    const TDfuResult r = STDFUPRT_LaunchOperation(&ctx, &code);
    if (r != STDFU_NOERROR) {
        ctx.ErrorCode = r;
        error = std::string(phase) + ": " + ErrorText(ctx);
        return false;
    }
    int shown = -1, shownSeconds = 0;
    const auto start = std::chrono::steady_clock::now();
    DfuOperationContext st{};
    for (;;) {
        STDFUPRT_GetOperationStatus(code, &st);
        const int seconds =
            int(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
        if (st.Percent != shown || seconds != shownSeconds) {
            shown = st.Percent;
            shownSeconds = seconds;
            ShowProgress(phase, shown, seconds);
        }
        if (st.Percent == 100 || st.ErrorCode != STDFU_NOERROR)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    STDFUPRT_StopOperation(code, &st);
    std::printf("\n");
    if (st.ErrorCode != STDFU_NOERROR) {
        error = std::string(phase) + " failed: " + ErrorText(st);
        return false;
    }
    return true;
}

// Image of target 0 from a DFU file.
bool ReadTargetImage(const std::string &file, TDfuHandle &image, std::string &error)
{
    TDfuHandle hFile = 0;
    std::uint8_t count = 0;
    TDfuResult r = STDFUFILES_OpenExistingDFUFile(file.c_str(), &hFile, nullptr, nullptr, nullptr, &count);
    if (r != STDFU_NOERROR) {
        error = "cannot open DFU file " + file + ": " + STDFUFILES_GetLastErrorText();
        return false;
    }
    image = 0;
    for (std::uint8_t i = 0; i < count && image == 0; ++i) {
        TDfuHandle candidate = 0;
        if (STDFUFILES_ReadImageFromDFUFile(hFile, i, &candidate) != STDFU_NOERROR)
            continue;
        std::uint8_t alt = 0xFF;
        if (STDFUFILES_GetImageAlternate(candidate, &alt) == STDFU_NOERROR && alt == 0)
            image = candidate;
        else
            STDFUFILES_DestroyImage(&candidate);
    }
    STDFUFILES_CloseDFUFile(hFile);
    if (image == 0) {
        error = "the DFU file holds no image for target 0";
        return false;
    }
    return true;
}

// Releases the handles it holds whatever way the flash ends.
struct TFlashHandles {
    TDfuHandle Source = 0, Buffered = 0, Read = 0, Leave = 0;
    MAPPING *Map = nullptr;
    ~TFlashHandles()
    {
        STDFUFILES_DestroyImage(&Source);
        STDFUFILES_DestroyImage(&Buffered);
        STDFUFILES_DestroyImage(&Read);
        STDFUFILES_DestroyImage(&Leave);
        STDFUPRT_DestroyMapping(&Map);
    }
};

// Takes the options every device command shares; returns the other arguments.
// An unknown knob is left in the returned arguments, so the caller reports it.
QStringList ParseDeviceOptions(const QStringList &args, TDeviceOptions &options)
{
    QStringList rest;
    for (const QString &a : args) {
        if (a == QLatin1String("--simulated")) {
            options.Simulated = true;
            continue;
        }
        if (!a.startsWith(QLatin1String("--simulated="))) {
            rest << a;
            continue;
        }
        bool known = true;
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
        if (known)
            options.Simulated = true;
        else
            rest << a;
    }
    return rest;
}

std::string SizeText(std::uint32_t bytes)
{
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0)
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0)
        return std::to_string(bytes / 1024) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string TypeText(std::uint8_t type)
{
    std::string text;
    for (const auto &[bit, name] : {std::pair{DFU_SECTOR_READABLE, "readable"}, std::pair{DFU_SECTOR_ERASABLE, "erasable"},
                                    std::pair{DFU_SECTOR_WRITABLE, "writable"}})
        if (type & bit)
            text += (text.empty() ? "" : ", ") + std::string(name);
    return text.empty() ? "no access" : text;
}

// One line per run of equal sectors: where it starts, how many of what size.
void PrintSectors(const std::vector<TDfuSector> &sectors)
{
    for (std::size_t i = 0; i < sectors.size();) {
        std::size_t j = i + 1;
        while (j < sectors.size() && sectors[j].Size == sectors[i].Size && sectors[j].Type == sectors[i].Type
               && sectors[j].Address == sectors[j - 1].Address + sectors[j - 1].Size)
            ++j;
        std::printf("      %s  %zu x %s  (%s)\n", Hex(sectors[i].Address, 8).c_str(), j - i,
                    SizeText(sectors[i].Size).c_str(), TypeText(sectors[i].Type).c_str());
        i = j;
    }
}

} // namespace

int CmdList(const QStringList &args)
{
    TDeviceOptions options;
    const QStringList rest = ParseDeviceOptions(args, options);
    if (!rest.isEmpty())
        return Fail("list: unexpected argument '" + rest.first().toStdString() + "'", ExitUsage);
    options.Apply();
    const auto devices = STDFU_ListDevices();
    if (devices.empty()) {
        std::printf("No DFU device found.\n");
        return 0;
    }
    std::string refused;
    for (const auto &d : devices) {
        std::printf("%s\n", d.Path.c_str());
        std::printf("  serial %s%s%s\n", d.Serial.empty() ? "(none)" : d.Serial.c_str(),
                    d.DeviceNode.empty() ? "" : "  node ", d.DeviceNode.c_str());
        TDfuHandle h = 0;
        const TDfuResult r = STDFU_Open(d.Path.c_str(), &h);
        if (r != STDFU_NOERROR) {
            std::printf("  (cannot be opened)\n");
            if (refused.empty())
                refused = r == STDFU_ACCESSDENIED ? DfuAccessDeniedText(d) : "cannot open " + d.Path;
            continue;
        }
        USB_DEVICE_DESCRIPTOR desc{};
        STDFU_GetDeviceDescriptor(h, &desc);
        std::uint16_t xfer = 0;
        std::uint8_t attrs = 0;
        STDFU_GetDfuAttributes(h, &xfer, &attrs);
        std::printf("  vendor %04X  product %04X  version %04X  transfer size %u  attributes 0x%02X\n", desc.idVendor,
                    desc.idProduct, desc.bcdDevice, xfer, attrs);
        std::uint32_t alts = 0;
        STDFU_GetAlternateCount(h, &alts);
        for (std::uint32_t i = 0; i < alts; ++i) {
            std::string text;
            STDFU_GetAlternateString(h, i, &text);
            TDfuMemoryMap map;
            std::string error;
            if (!ParseMemoryMap(text, map, error)) {
                std::printf("  target %02u: \"%s\" (not a memory map: %s)\n", i, text.c_str(), error.c_str());
                continue;
            }
            std::printf("  target %02u: %s\n", i, map.Name.c_str());
            PrintSectors(map.Sectors);
        }
        STDFU_Close(&h);
    }
    if (!refused.empty())
        return Fail(refused);
    return 0;
}

int CmdFlash(const QStringList &args)
{
    TDeviceOptions options;
    const QStringList rest = ParseDeviceOptions(args, options);
    bool verify = false, leave = false, massErase = false;
    QString file;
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

    const std::string filePath = file.toLocal8Bit().toStdString();
    std::string error;
    TFlashHandles h;
    if (!ReadTargetImage(filePath, h.Source, error))
        return Fail(error);
    std::string path;
    if (!FindSingleDevice(path, error))
        return Fail(error);
    if (!ReadMap(path, h.Map, error))
        return Fail(error);

    if (STDFUFILES_DuplicateImage(h.Source, &h.Buffered) != STDFU_NOERROR)
        return Fail("cannot copy the image: " + STDFUFILES_GetLastErrorText());
    if (STDFUFILES_FilterImageForOperation(h.Buffered, &h.Map[0], DfuOperation::Upgrade, false) != STDFU_NOERROR
        || STDFUFILES_FilterImageForOperation(h.Source, &h.Map[0], DfuOperation::Erase, false) != STDFU_NOERROR)
        return Fail("the image does not fit the device's memory: " + STDFUFILES_GetLastErrorText());

    std::printf("Flashing %u bytes to %s\n", STDFUFILES_GetImageSize(h.Buffered), h.Map[0].Name);
    if (massErase ? !RunOperation("Mass erase", path, DfuOperation::MassErase, h.Source, error)
                  : !RunOperation("Erase", path, DfuOperation::Erase, h.Source, error))
        return Fail(error);
    if (!RunOperation("Download", path, DfuOperation::Upgrade, h.Buffered, error))
        return Fail(error);

    if (verify) {
        if (STDFUFILES_DuplicateImage(h.Buffered, &h.Read) != STDFU_NOERROR
            || STDFUFILES_FilterImageForOperation(h.Read, &h.Map[0], DfuOperation::Upload, false) != STDFU_NOERROR)
            return Fail("cannot prepare the read-back image: " + STDFUFILES_GetLastErrorText());
        if (!RunOperation("Verify", path, DfuOperation::Upload, h.Read, error))
            return Fail(error);
        const auto written = DfuImageSnapshot(h.Buffered);
        const auto read = DfuImageSnapshot(h.Read);
        TDfuDifference diff;
        if (!written || !read)
            return Fail("verification failed: images vanished");
        if (!DfuImagesEqual(*written, *read, diff))
            return Fail("verification failed: first difference at address " + Hex(diff.Address, 8) + ": file byte "
                        + Hex(diff.FileByte, 2) + ", read byte " + Hex(diff.ReadByte, 2));
        std::printf("Verify successful\n");
    }

    if (leave) {
        STDFUFILES_CreateImageFromMapping(&h.Leave, &h.Map[0]);
        STDFUFILES_SetImageName(h.Leave, "Internal Flash  ");
        STDFUFILES_FilterImageForOperation(h.Leave, &h.Map[0], DfuOperation::Return, false);
        if (!RunOperation("Leave", path, DfuOperation::Return, h.Leave, error))
            return Fail(error);
        std::printf("Left DFU mode\n");
    }
    std::printf("Done\n");
    return 0;
}

namespace {

// Where a leave may start the application: inside one of the target's sectors.
bool InTarget(const MAPPING &target, std::uint32_t address)
{
    for (std::uint32_t i = 0; i < target.NbSectors; ++i) {
        const MAPPINGSECTOR &s = target.pSectors[i];
        if (address >= s.dwStartAddress && std::uint64_t(address) < std::uint64_t(s.dwStartAddress) + s.dwSectorSize)
            return true;
    }
    return false;
}

// A command that takes only device options and runs one operation on the
// single DFU device present. With a start address the operation gets an
// image whose only element begins there (how the library is told where to
// leave to); without one it gets no image.
int RunImagelessCommand(const QStringList &args, const char *command, const char *label,
                        std::uint32_t operation, const char *done, std::optional<std::uint32_t> address = {})
{
    TDeviceOptions options;
    const QStringList rest = ParseDeviceOptions(args, options);
    if (!rest.isEmpty())
        return Fail(std::string(command) + ": unexpected argument '" + rest.first().toStdString() + "'", ExitUsage);
    options.Apply();
    std::string error;
    std::string path;
    if (!FindSingleDevice(path, error))
        return Fail(error);
    TFlashHandles h;
    if (!ReadMap(path, h.Map, error))
        return Fail(error);
    if (address) {
        if (!InTarget(h.Map[0], *address)) {
            std::string target = h.Map[0].Name;
            target.erase(target.find_last_not_of(' ') + 1);
            return Fail(std::string(command) + ": address " + Hex(*address, 8) + " is not in \"" + target + "\"");
        }
        TDfuImage start;
        start.Name = h.Map[0].Name;
        start.Elements.push_back({*address, {}});
        h.Leave = DfuImageRegister(std::move(start));
    }
    if (!RunOperation(label, path, operation, address ? h.Leave : DFU_NO_HANDLE, error))
        return Fail(error);
    std::printf("%s\n", done);
    return 0;
}

// "--address 8004000", "--address=0x08004000": a 32-bit hexadecimal address.
std::optional<std::uint32_t> ParseAddress(const QString &text)
{
    QString digits = text;
    if (digits.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        digits = digits.mid(2);
    if (digits.isEmpty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t value = 0;
    for (const QChar c : digits) {
        const int digit = QStringLiteral("0123456789abcdef").indexOf(c.toLower());
        if (digit < 0)
            return std::nullopt;
        value = value << 4 | std::uint32_t(digit);
    }
    return value;
}

} // namespace

int CmdLeave(const QStringList &args)
{
    QStringList rest;
    std::optional<std::uint32_t> address;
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
    return RunImagelessCommand(rest, "leave", "Leave", DfuOperation::Return, "Left DFU mode", address);
}

int CmdUnprotect(const QStringList &args)
{
    return RunImagelessCommand(args, "unprotect", "Unprotect", DfuOperation::ReadUnprotect,
                               "Read protection removed: the device erased its flash and is restarting");
}
