/*
 * Simulates USB controllers that can leave for a DFU bootloader and come back with whatever
 * firmware was flashed. Each plugged device is a slot keyed by Id, and its State steps through
 * Normal, Leaving, Away, Dfu, Returning and back to Normal. Each step is a method started by a
 * single-shot timer or a queued call, and it first looks the slot up with SlotIn in the state it
 * expects, so a stale step does nothing once the slot is unplugged or has moved on. The slot's
 * Image carries the flash across modes, and ImageVersion reads the firmware version back out of it
 * after flashing.
 */
#include "sim/uSimulatedControllerBus.h"

#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstring>

#include "sim/uEp0Server.h"
#include "sim/uSimulatedBootloader.h"

namespace {

// The flash of the default simulated bootloader: 4*16 + 64 + 7*128 KiB.
constexpr std::uint32_t FlashSize = 1024 * 1024;
// Plug writes the version marker and text at this offset, but ImageVersion searches the whole
// image, so a flashed image may carry them anywhere.
constexpr std::size_t VersionOffset = 0x400;
// ImageVersion accepts at most 64 characters; a 65th fails the whole read.
constexpr int MaxVersionLength = 64;

// Only "2" maps to small and every other value to quad, which mirrors the plug command's quad "1"
// / small "2".
QString KindName(const QString &HardwareType)
{
    return HardwareType == QLatin1String("2") ? QStringLiteral("small") : QStringLiteral("quad");
}

} // namespace

// One device through all its modes; Controller, Boot and Server are set only in the states that
// need them, and Image holds the flash between bootloader visits.
struct TSimulatedControllerBus::TSlot {
    int Id = 0;
    TState State = TState::Normal;
    QString BusPort;
    QString TtyName;
    QString Serial;
    TVirtualController::TOptions Options;
    QMap<QString, QString> Values; // settings carried through DFU mode
    std::unique_ptr<TVirtualController> Controller;
    std::shared_ptr<TSimulatedBootloader> Boot;
    std::unique_ptr<TEp0Server> Server;
    std::vector<std::uint8_t> Image;
};

TSimulatedControllerBus::TSimulatedControllerBus(const QString &Root, QObject *AOwner) : QObject(AOwner), FBus(Root) { }

// Slots are torn down one by one before the map is cleared, so each server is stopped inside its
// bus unplug.
TSimulatedControllerBus::~TSimulatedControllerBus()
{
    for (auto &entry : FSlots)
        RemoveSlot(*entry.second);
    FSlots.clear();
}

// Clearing OnSwitchToDfu first stops the controller's thread from queuing another BeginDfu. The
// server is stopped in the bus's unplug callback, and it is destroyed before the bootloader it was
// built from.
void TSimulatedControllerBus::RemoveSlot(TSlot &Slot)
{
    if (Slot.Controller)
        Slot.Controller->OnSwitchToDfu = nullptr;
    FBus.Unplug(Slot.BusPort, [&Slot] {
        if (Slot.Server)
            Slot.Server->Stop();
    });
    Slot.Controller.reset();
    Slot.Server.reset();
    Slot.Boot.reset();
}

// Reads from the first marker up to a NUL or the image's end. Example: marker then "1.2\0" gives
// "1.2". A control byte, a byte of 0x7F or above, or a 65th character fails the read and leaves
// Version untouched. A marker followed at once by NUL gives an empty version and true.
bool TSimulatedControllerBus::ImageVersion(const std::vector<std::uint8_t> &Image, QString &Version)
{
    const std::size_t markerLength = std::strlen(VersionMarker);
    const auto at = std::search(Image.begin(), Image.end(), VersionMarker, VersionMarker + markerLength);
    if (at == Image.end())
        return false;
    QString text;
    for (auto it = at + static_cast<std::ptrdiff_t>(markerLength); it != Image.end() && *it != 0; ++it) {
        // Printable text only: the version goes into a reply line.
        if (*it < 0x20 || *it >= 0x7F || text.size() >= MaxVersionLength)
            return false;
        text.append(QChar(*it));
    }
    Version = text;
    return true;
}

// A slot is found by its bus port, tty name or the live controller's port name; the first match in
// map order wins.
TSimulatedControllerBus::TSlot *TSimulatedControllerBus::Find(const QString &Port) const
{
    for (const auto &entry : FSlots) {
        TSlot &s = *entry.second;
        if (Port == s.BusPort || Port == s.TtyName || (s.Controller && Port == s.Controller->PortName()))
            return &s;
    }
    return nullptr;
}

// Returns null unless the slot exists and is in exactly that state; this check is what voids
// timers that fire late.
TSimulatedControllerBus::TSlot *TSimulatedControllerBus::SlotIn(int Id, TState State) const
{
    const auto it = FSlots.find(Id);
    return it != FSlots.end() && it->second->State == State ? it->second.get() : nullptr;
}

// With no Made controller, a new one is built from the slot's Options, which hold the unique ID
// and any version read back. On failure the slot is left as it was and the controller is dropped.
// Saved Values are applied before plugging so the device shows them from its first appearance.
bool TSimulatedControllerBus::PlugController(TSlot &Slot, std::unique_ptr<TVirtualController> Made)
{
    auto controller = Made ? std::move(Made) : std::make_unique<TVirtualController>(Slot.Options);
    if (!controller->IsValid())
        return false;
    for (auto it = Slot.Values.cbegin(); it != Slot.Values.cend(); ++it)
        controller->SetValue(it.key(), it.value());
    const QPointer<TSimulatedControllerBus> self(this);
    const int id = Slot.Id;
    // Runs on the controller's thread: hand over to ours.
    controller->OnSwitchToDfu = [self, id] {
        QMetaObject::invokeMethod(
            self,
            [self, id] {
                if (self)
                    self->BeginDfu(id);
            },
            Qt::QueuedConnection);
    };
    TSimulatedUsbBus::TDevice device;
    device.Serial = Slot.Serial;
    device.ProductName = QStringLiteral("Morak ")
        + (Slot.Options.HardwareType == QLatin1String("2") ? QStringLiteral("Small") : QStringLiteral("Quad"));
    // A negative TtyDelayMs makes the tty exist before the device. Zero plugs it Later but adds
    // the tty at once below, and a positive value adds it after that delay.
    const auto timing
        = TtyDelayMs < 0 ? TSimulatedUsbBus::TTtyTiming::BeforeDevice : TSimulatedUsbBus::TTtyTiming::Later;
    // The port stays locked until AddTty's timer unlocks it TtyUnopenableMs later.
    if (TtyUnopenableMs > 0)
        controller->SetPortLocked(true);
    if (!FBus.PlugSerialDevice(Slot.BusPort, device, Slot.TtyName, controller->DevName(), timing))
        return false;
    Slot.Controller = std::move(controller);
    Slot.State = TState::Normal;
    if (TtyDelayMs <= 0) {
        // The slot may not be listed yet (a new plug): it is used directly.
        AddTty(Slot);
    } else {
        // The controller pointer is captured so that a replacement controller plugged into the
        // same slot in between is not given this tty.
        QTimer::singleShot(TtyDelayMs, this, [this, id, made = Slot.Controller.get()] {
            // Nothing when the controller left (or was replaced) meanwhile.
            TSlot *slot = SlotIn(id, TState::Normal);
            if (slot && slot->Controller.get() == made)
                AddTty(*slot);
        });
    }
    return true;
}

void TSimulatedControllerBus::AddTty(TSlot &Slot)
{
    FBus.AddTty(Slot.BusPort); // nothing to do when made before the folder
    if (TtyUnopenableMs <= 0)
        return;
    // Unlocks the port only if the same controller is still plugged in Normal state.
    QTimer::singleShot(TtyUnopenableMs, this, [this, id = Slot.Id, made = Slot.Controller.get()] {
        TSlot *slot = SlotIn(id, TState::Normal);
        if (slot && slot->Controller.get() == made)
            slot->Controller->SetPortLocked(false);
    });
}

// Returns the controller's port name, or an empty string when plugging fails. Id and tty numbers
// used by a failed plug are not reused.
QString TSimulatedControllerBus::Plug(const TVirtualController::TOptions &Options)
{
    auto slot = std::make_unique<TSlot>();
    slot->Id = FNextId++;
    slot->Options = Options;
    slot->BusPort = FBus.NextBusPort();
    slot->TtyName = QStringLiteral("ttyACM%1").arg(FNextTty++);
    auto controller = std::make_unique<TVirtualController>(Options);
    // The unique ID (generated when not given) is the USB serial too, and
    // stays the same through DFU mode.
    slot->Options.UniqueId = controller->UniqueId();
    slot->Serial = slot->Options.UniqueId;
    // The image starts as erased flash, 0xFF, matching the bootloader's InitialFill. Example:
    // version "1.0" puts the marker plus "1.0" at 0x400, followed by one NUL byte.
    slot->Image.assign(FlashSize, 0xFF);
    const QByteArray version = QByteArray(VersionMarker) + Options.FirmwareVersion.toLatin1();
    std::copy(version.begin(), version.end(), slot->Image.begin() + VersionOffset);
    slot->Image[VersionOffset + static_cast<std::size_t>(version.size())] = 0;
    if (!PlugController(*slot, std::move(controller)))
        return {};
    const QString port = slot->Controller->PortName();
    FSlots.emplace(slot->Id, std::move(slot));
    return port;
}

bool TSimulatedControllerBus::Unplug(const QString &Port)
{
    TSlot *s = Find(Port);
    if (!s)
        return false;
    // The id is copied because RemoveSlot and erase destroy the slot the pointer refers to.
    const int id = s->Id;
    RemoveSlot(*s);
    FSlots.erase(id);
    return true;
}

bool TSimulatedControllerBus::SwitchToDfu(const QString &Port)
{
    TSlot *s = Find(Port);
    // Only a Normal slot can switch, so a second request while one is under way fails.
    if (!s || s->State != TState::Normal)
        return false;
    BeginDfu(s->Id);
    return true;
}

void TSimulatedControllerBus::BeginDfu(int Id)
{
    TSlot *slot = SlotIn(Id, TState::Normal);
    if (!slot)
        return;
    // Leaving blocks a repeated switch while the leave delay runs.
    slot->State = TState::Leaving;
    QTimer::singleShot(DfuLeaveDelayMs, this, [this, Id] { LeaveForDfu(Id); });
}

void TSimulatedControllerBus::LeaveForDfu(int Id)
{
    TSlot *slot = SlotIn(Id, TState::Leaving);
    if (!slot)
        return;
    TSlot &s = *slot;
    // Every property is saved so the controller that returns after DFU starts with the same
    // settings, apart from FIRMWARE_VERSION, which BootloaderReset may replace.
    s.Values.clear();
    for (const QString &name : TVirtualController::PropertyNames())
        s.Values.insert(name, s.Controller->Value(name));
    s.Controller->OnSwitchToDfu = nullptr;
    FBus.Unplug(s.BusPort);
    s.Controller.reset();
    s.State = TState::Away;
    QTimer::singleShot(BootloaderArriveDelayMs, this, [this, Id] { ArriveAsBootloader(Id); });
}

void TSimulatedControllerBus::ArriveAsBootloader(int Id)
{
    TSlot *slot = SlotIn(Id, TState::Away);
    if (!slot)
        return;
    TSlot &s = *slot;
    // The serial and bus port stay the same as the controller's, so the host can match the
    // bootloader to it.
    TSimBootloaderConfig config;
    config.Serial = s.Serial.toStdString();
    config.PortPath = s.BusPort.toStdString();
    config.InitialFill = 0xFF;
    s.Boot = TSimulatedBootloader::Create(config);
    // The header notes that SetMemory counts as programming, so every word holding non-0xFF bytes
    // must be erased before it can be written again.
    s.Boot->SetMemory(FlashAddress, s.Image);
    s.Server = std::make_unique<TEp0Server>(s.Boot);
    const QPointer<TSimulatedControllerBus> self(this);
    // Runs on the server's thread once the device reset.
    s.Server->OnReset = [self, Id] {
        QMetaObject::invokeMethod(
            self,
            [self, Id] {
                if (self)
                    self->BootloaderReset(Id);
            },
            Qt::QueuedConnection);
    };
    TSimulatedUsbBus::TDevice device;
    device.Vendor = QStringLiteral("0483");
    device.Product = QStringLiteral("df11");
    device.Bcd = QStringLiteral("2200");
    device.Serial = s.Serial;
    device.Manufacturer = QStringLiteral("Simulated Devices");
    device.ProductName = QStringLiteral("Simulated DFU Bootloader");
    s.State = TState::Dfu;
    // If the DFU device cannot be plugged, the slot stays Away, and nothing in this file moves it
    // out of that state.
    if (!FBus.PlugDfuDevice(s.BusPort, device, *s.Server)) {
        s.Server.reset();
        s.Boot.reset();
        s.State = TState::Away;
    }
}

void TSimulatedControllerBus::BootloaderReset(int Id)
{
    TSlot *slot = SlotIn(Id, TState::Dfu);
    if (!slot)
        return;
    TSlot &s = *slot;
    // The whole flash is read back as the new image before the bootloader is destroyed.
    s.Image = s.Boot->Memory(FlashAddress, FlashSize);
    FBus.Unplug(s.BusPort, [&s] { s.Server->Stop(); });
    s.Server.reset();
    s.Boot.reset();
    QString version;
    // If the version cannot be read, the old version and the saved FIRMWARE_VERSION are kept.
    if (ImageVersion(s.Image, version)) {
        s.Options.FirmwareVersion = version;
        s.Values.insert(QStringLiteral("FIRMWARE_VERSION"), version);
    }
    s.State = TState::Returning;
    QTimer::singleShot(ControllerReturnDelayMs, this, [this, Id] { ComeBack(Id); });
}

void TSimulatedControllerBus::ComeBack(int Id)
{
    TSlot *slot = SlotIn(Id, TState::Returning);
    // When the controller cannot be plugged again, the slot is left Away, still listed as
    // switching.
    if (slot && !PlugController(*slot))
        slot->State = TState::Away;
}

QStringList TSimulatedControllerBus::List() const
{
    QStringList out;
    for (const auto &entry : FSlots) {
        const TSlot &s = *entry.second;
        // Normal entries read port, kind, CAN_ID and serial. DFU entries read "dfu", bus port and
        // serial. Leaving, Away and Returning read "switching" and the serial.
        if (s.State == TState::Normal && s.Controller)
            out << s.Controller->PortName() + u' ' + KindName(s.Controller->Value(QStringLiteral("HARDWARE_TYPE")))
                    + u' ' + s.Controller->Value(QStringLiteral("CAN_ID")) + u' ' + s.Serial;
        else if (s.State == TState::Dfu)
            out << QStringLiteral("dfu ") + s.BusPort + u' ' + s.Serial;
        else
            out << QStringLiteral("switching ") + s.Serial;
    }
    return out;
}

QString TSimulatedControllerBus::Execute(const QString &CommandLine)
{
    const QStringList words = CommandLine.simplified().split(u' ', Qt::SkipEmptyParts);
    if (words.isEmpty())
        return QStringLiteral("error: empty command");
    const QString &verb = words[0];
    if (verb == QLatin1String("list") && words.size() == 1) {
        const QStringList entries = List();
        return entries.isEmpty() ? QStringLiteral("ok") : QStringLiteral("ok ") + entries.join(QStringLiteral("; "));
    }
    if (verb == QLatin1String("plug")) {
        bool ok = false;
        // Anything other than exactly three words leaves ok false, so words[1] is only read when
        // it exists. Example: "plug small 7" gives HardwareType "2" and CanId 7.
        const int id = words.size() == 3 ? words[2].toInt(&ok) : -1;
        if (!ok || id < 0 || id > 63 || (words[1] != QLatin1String("quad") && words[1] != QLatin1String("small")))
            return QStringLiteral("error: usage: plug quad|small ID (ID 0..63)");
        TVirtualController::TOptions options;
        options.HardwareType = words[1] == QLatin1String("quad") ? QStringLiteral("1") : QStringLiteral("2");
        options.CanId = id;
        const QString port = Plug(options);
        return port.isEmpty() ? QStringLiteral("error: cannot plug a controller") : QStringLiteral("ok ") + port;
    }
    // Both verbs take one port name, which Find matches against bus port, tty or controller port.
    if ((verb == QLatin1String("unplug") || verb == QLatin1String("dfu")) && words.size() == 2) {
        const bool done = verb == QLatin1String("unplug") ? Unplug(words[1]) : SwitchToDfu(words[1]);
        if (done)
            return QStringLiteral("ok");
        return QStringLiteral("error: no controller ")
            + (verb == QLatin1String("dfu") ? QStringLiteral("in normal mode ") : QString()) + QStringLiteral("on ")
            + words[1];
    }
    return QStringLiteral("error: unknown command '") + CommandLine.simplified()
        + QStringLiteral("' (list, plug quad|small ID, unplug PORT, dfu PORT)");
}

// Returns null outside Normal mode, because the controller exists only there.
TVirtualController *TSimulatedControllerBus::Controller(const QString &Port) const
{
    TSlot *s = Find(Port);
    return s ? s->Controller.get() : nullptr;
}

QString TSimulatedControllerBus::BusPortOf(const QString &Port) const
{
    TSlot *s = Find(Port);
    return s ? s->BusPort : QString();
}

// Returns the first slot with that serial; the pointer is null unless that slot is currently in
// DFU mode.
std::shared_ptr<TSimulatedBootloader> TSimulatedControllerBus::Bootloader(const QString &Serial) const
{
    for (const auto &entry : FSlots)
        if (entry.second->Serial == Serial)
            return entry.second->Boot;
    return nullptr;
}

TEp0Server *TSimulatedControllerBus::Server(const QString &Serial) const
{
    for (const auto &entry : FSlots)
        if (entry.second->Serial == Serial)
            return entry.second->Server.get();
    return nullptr;
}

// Returns the flash as last written by Plug or read back after a DFU session.
std::vector<std::uint8_t> TSimulatedControllerBus::Image(const QString &Serial) const
{
    for (const auto &entry : FSlots)
        if (entry.second->Serial == Serial)
            return entry.second->Image;
    return {};
}
