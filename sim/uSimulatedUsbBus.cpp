/*
 * Builds a fake sysfs tree under a root folder and adds or removes simulated USB devices in it,
 * each under a bus port name such as "1-3". A device folder is assembled in .staging and renamed
 * into bus/usb/devices in one step. A serial device's tty entry is built before the folder, right
 * after it, or later through AddTty, per TTtyTiming. FTtys holds every plugged bus port with its
 * tty names, and FPendingTtys the tty entries still waiting. A recursive lock guards both, which
 * lets a failed plug call Unplug while still holding it.
 */
#include "sim/uSimulatedUsbBus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include "sim/uEp0Server.h"

namespace {

bool WriteFile(const QString &Path, const QByteArray &Bytes)
{
    QFile f(Path);
    // Succeeds only when the file opens truncated and every byte is written; a short write counts
    // as failure.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(Bytes) == Bytes.size();
}

bool WriteText(const QString &Path, const QString &Text)
{
    // Each value file ends with one newline, so a vendor of "0483" is written as "0483\n".
    return WriteFile(Path, Text.toUtf8() + '\n');
}

bool ValidName(const QString &Name)
{
    // Keeps a name to one path component that is not hidden: "1-2" passes, while "", "a/b", "."
    // and ".x" fail, so no name can reach outside its folder or into .staging.
    return !Name.isEmpty() && !Name.contains(u'/') && !Name.startsWith(u'.');
}

} // namespace

TSimulatedUsbBus::TSimulatedUsbBus(const QString &Root) : FRoot(Root)
{
    QDir dir;
    // The bus is usable only when Root already exists and all four folders could be made; mkpath
    // also succeeds on folders that are already there, so an existing tree is reused.
    FValid = QFileInfo(Root).isDir() && dir.mkpath(DevicesFolder())
        && dir.mkpath(Root + QStringLiteral("/bus/usb/drivers/cdc_acm"))
        && dir.mkpath(Root + QStringLiteral("/class/tty")) && dir.mkpath(Root + QStringLiteral("/.staging"));
}

TSimulatedUsbBus::~TSimulatedUsbBus()
{
    // PluggedPorts returns a copy of the keys, so unplugging while looping over it is fine even
    // though Unplug removes each key from FTtys.
    for (const QString &port : PluggedPorts())
        Unplug(port);
}

QString TSimulatedUsbBus::DevicesFolder() const
{
    return FRoot + QStringLiteral("/bus/usb/devices");
}

QString TSimulatedUsbBus::NextBusPort()
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Counts up until a name is neither tracked nor on disk. For example, with 1-1 in FTtys and a
    // stray folder 1-2, the call returns "1-3" and leaves FNextPort at 4.
    for (;;) {
        const QString name = QStringLiteral("1-%1").arg(FNextPort++);
        if (!FTtys.contains(name) && !QFileInfo::exists(DevicesFolder() + u'/' + name))
            return name;
    }
}

bool TSimulatedUsbBus::Stage(const QString &BusPort, const TDevice &Device, QString &Staging)
{
    Staging = FRoot + QStringLiteral("/.staging/") + BusPort;
    // Clears a leftover staging folder of the same name, so stale files are not renamed in with
    // the new ones.
    QDir(Staging).removeRecursively();
    if (!QDir().mkpath(Staging))
        return false;
    // Vendor, product and bcdDevice are always written; serial, manufacturer and product are
    // written only when non-empty, so an empty field shows as an absent file.
    bool ok = WriteText(Staging + QStringLiteral("/idVendor"), Device.Vendor)
        && WriteText(Staging + QStringLiteral("/idProduct"), Device.Product)
        && WriteText(Staging + QStringLiteral("/bcdDevice"), Device.Bcd);
    if (!Device.Serial.isEmpty())
        ok = ok && WriteText(Staging + QStringLiteral("/serial"), Device.Serial);
    if (!Device.Manufacturer.isEmpty())
        ok = ok && WriteText(Staging + QStringLiteral("/manufacturer"), Device.Manufacturer);
    if (!Device.ProductName.isEmpty())
        ok = ok && WriteText(Staging + QStringLiteral("/product"), Device.ProductName);
    return ok;
}

bool TSimulatedUsbBus::Commit(const QString &BusPort, const QString &Staging)
{
    const QString target = DevicesFolder() + u'/' + BusPort;
    // One rename moves the whole folder into place, so a reader sees either no device or a
    // complete one.
    return std::rename(QFile::encodeName(Staging).constData(), QFile::encodeName(target).constData()) == 0;
}

bool TSimulatedUsbBus::BuildTty(const QString &Folder, const QString &BusPort, const QString &DevName)
{
    // The device link is relative to class/tty/<name> and points at the interface folder "<bus
    // port>:1.0". It resolves only once the entry sits in class/tty and the device folder has been
    // committed.
    const QString iface = BusPort + QStringLiteral(":1.0");
    return QDir().mkpath(Folder)
        && WriteText(Folder + QStringLiteral("/uevent"), QStringLiteral("MAJOR=166\nMINOR=0\nDEVNAME=") + DevName)
        && QFile::link(QStringLiteral("../../../bus/usb/devices/") + BusPort + u'/' + iface,
                       Folder + QStringLiteral("/device"));
}

bool TSimulatedUsbBus::MakeTty(const QString &BusPort, const QString &TtyName, const QString &DevName)
{
    // Built aside, then renamed into class/tty: it appears whole.
    const QString aside = FRoot + QStringLiteral("/.staging/tty-") + TtyName;
    const QString entry = FRoot + QStringLiteral("/class/tty/") + TtyName;
    // Removes a leftover aside folder so BuildTty starts from nothing.
    QDir(aside).removeRecursively();
    return BuildTty(aside, BusPort, DevName)
        && std::rename(QFile::encodeName(aside).constData(), QFile::encodeName(entry).constData()) == 0;
}

bool TSimulatedUsbBus::PlugSerialDevice(const QString &BusPort, const TDevice &Device, const QString &TtyName,
                                        const QString &DevName, TTtyTiming Timing)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Refuses a bus port that is already plugged, and any invalid port or tty name; these calls
    // leave the tree untouched.
    if (!FValid || !ValidName(BusPort) || !ValidName(TtyName) || FTtys.contains(BusPort))
        return false;
    QString staging;
    if (!Stage(BusPort, Device, staging))
        return false;
    const QString iface = BusPort + QStringLiteral(":1.0");
    const QString entry = FRoot + QStringLiteral("/class/tty/") + TtyName;
    // Any old entry under this tty name is cleared first, whether it is a folder, a file or a
    // link.
    QDir(entry).removeRecursively();
    QFile::remove(entry);
    // The interface folder gets tty/<name> and a driver link to drivers/cdc_acm.
    bool ok = QDir().mkpath(staging + u'/' + iface + QStringLiteral("/tty/") + TtyName)
        && QFile::link(QStringLiteral("../../../drivers/cdc_acm"), staging + u'/' + iface + QStringLiteral("/driver"));
    // The port is recorded before any later step can fail, so the Unplug on failure below also
    // removes a tty entry made with BeforeDevice.
    FTtys.insert(BusPort, {TtyName});
    if (Timing == TTtyTiming::BeforeDevice)
        ok = ok && BuildTty(entry, BusPort, DevName);
    ok = ok && Commit(BusPort, staging);
    if (Timing == TTtyTiming::AfterDevice)
        ok = ok && MakeTty(BusPort, TtyName, DevName);
    else if (ok && Timing == TTtyTiming::Later)
        FPendingTtys.insert(BusPort, {TtyName, DevName});
    if (!ok)
        Unplug(BusPort);
    return ok;
}

bool TSimulatedUsbBus::AddTty(const QString &BusPort)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // The port must be both pending and still plugged. take removes it, so a second AddTty for the
    // same port returns false.
    if (!FPendingTtys.contains(BusPort) || !FTtys.contains(BusPort))
        return false;
    const TPendingTty tty = FPendingTtys.take(BusPort);
    return MakeTty(BusPort, tty.TtyName, tty.DevName);
}

bool TSimulatedUsbBus::PlugDfuDevice(const QString &BusPort, const TDevice &Device, TEp0Server &Server)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (!FValid || !ValidName(BusPort) || FTtys.contains(BusPort))
        return false;
    QString staging;
    if (!Stage(BusPort, Device, staging))
        return false;
    std::string error;
    // The port is recorded before the server starts, so Unplug on failure clears the staging
    // folder and the record together.
    FTtys.insert(BusPort, {});
    // The ep0 path lies inside the staging folder, so it moves into bus/usb/devices with the
    // commit.
    if (!Server.Start(QFile::encodeName(staging + QStringLiteral("/ep0")).toStdString(), error)
        || !Commit(BusPort, staging)) {
        std::fprintf(stderr, "simulated bus: %s\n", error.c_str());
        Unplug(BusPort);
        return false;
    }
    return true;
}

bool TSimulatedUsbBus::PlugRaw(const QString &BusPort, const QMap<QString, QByteArray> &Files)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (!FValid || !ValidName(BusPort) || FTtys.contains(BusPort))
        return false;
    const QString staging = FRoot + QStringLiteral("/.staging/") + BusPort;
    QDir(staging).removeRecursively();
    bool ok = QDir().mkpath(staging);
    // Stops at the first file that fails; keys are used as file names below the folder just as
    // given.
    for (auto it = Files.cbegin(); ok && it != Files.cend(); ++it)
        ok = WriteFile(staging + u'/' + it.key(), it.value());
    FTtys.insert(BusPort, {});
    ok = ok && Commit(BusPort, staging);
    if (!ok)
        Unplug(BusPort);
    return ok;
}

// Works on any valid name, whether plugged or not, and removes the device folder, its tty entries,
// a pending tty and both staging folders.
void TSimulatedUsbBus::Unplug(const QString &BusPort, const std::function<void()> &AfterRename)
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    if (!ValidName(BusPort))
        return;
    const QString leaving = FRoot + QStringLiteral("/.staging/") + BusPort + QStringLiteral(".gone");
    QDir(leaving).removeRecursively();
    const QString folder = DevicesFolder() + u'/' + BusPort;
    // The folder is renamed out first, so readers see the device go at once; AfterRename then runs
    // while its files still exist under the .gone name.
    if (QFileInfo(folder).isDir())
        std::rename(QFile::encodeName(folder).constData(), QFile::encodeName(leaving).constData());
    if (AfterRename)
        AfterRename();
    for (const QString &tty : FTtys.value(BusPort)) {
        const QString entry = FRoot + QStringLiteral("/class/tty/") + tty;
        QDir(entry).removeRecursively();
    }
    FTtys.remove(BusPort);
    FPendingTtys.remove(BusPort);
    QDir(leaving).removeRecursively();
    QDir(FRoot + QStringLiteral("/.staging/") + BusPort).removeRecursively();
}

bool TSimulatedUsbBus::IsPlugged(const QString &BusPort) const
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    // Plugged means tracked in FTtys, not present on disk.
    return FTtys.contains(BusPort);
}

QStringList TSimulatedUsbBus::PluggedPorts() const
{
    std::lock_guard<std::recursive_mutex> guard(FLock);
    return FTtys.keys();
}
