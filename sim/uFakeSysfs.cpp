#include "sim/uFakeSysfs.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

bool WriteText(const QString &Path, const QString &Text)
{
    QFile f(Path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(Text.toUtf8()) >= 0;
}

} // namespace

TFakeSysfs::TFakeSysfs() : FTemp(std::make_unique<QTemporaryDir>())
{
    if (FTemp->isValid())
        FRoot = FTemp->path();
}

TFakeSysfs::TFakeSysfs(const QString &Root) : FRoot(Root)
{
    QDir().mkpath(Root);
}

TFakeSysfs::~TFakeSysfs() = default;

bool TFakeSysfs::Add(const TEntry &Entry)
{
    if (!IsValid() || Entry.TtyName.isEmpty() || Entry.TtyName.contains(u'/'))
        return false;
    Remove(Entry.TtyName);
    std::lock_guard l(FLock);
    const int n = FNextDevice++;
    const QString usbDevice = FRoot + QStringLiteral("/devices/pci0000:00/usb1/1-%1").arg(n);
    const QString iface = usbDevice + QStringLiteral("/1-%1:1.0").arg(n);
    const QString ttyFolder = iface + QStringLiteral("/tty/") + Entry.TtyName;
    const QString driver = FRoot + QStringLiteral("/bus/usb/drivers/") + Entry.Driver;
    const QString classTty = FRoot + QStringLiteral("/class/tty");
    QDir dir;
    if (!dir.mkpath(ttyFolder) || !dir.mkpath(driver) || !dir.mkpath(classTty))
        return false;
    bool ok = WriteText(usbDevice + QStringLiteral("/idVendor"), Entry.Vendor + u'\n')
        && WriteText(usbDevice + QStringLiteral("/idProduct"), Entry.Product + u'\n');
    if (Entry.Serial)
        ok = ok && WriteText(usbDevice + QStringLiteral("/serial"), *Entry.Serial + u'\n');
    QString uevent = QStringLiteral("MAJOR=166\nMINOR=%1\n").arg(n);
    if (!Entry.DevName.isEmpty())
        uevent += QStringLiteral("DEVNAME=") + Entry.DevName + u'\n';
    ok = ok && WriteText(ttyFolder + QStringLiteral("/uevent"), uevent);
    if (Entry.DriverLink)
        ok = ok && QFile::link(driver, iface + QStringLiteral("/driver"));
    const QString deviceTarget = Entry.BrokenDeviceLink ? iface + QStringLiteral("-gone") : iface;
    ok = ok && QFile::link(deviceTarget, ttyFolder + QStringLiteral("/device"));
    ok = ok && QFile::link(ttyFolder, classTty + u'/' + Entry.TtyName);
    return ok;
}

void TFakeSysfs::Remove(const QString &TtyName)
{
    std::lock_guard l(FLock);
    if (!IsValid() || TtyName.isEmpty() || TtyName.contains(u'/'))
        return;
    const QString link = FRoot + QStringLiteral("/class/tty/") + TtyName;
    const QFileInfo info(link);
    if (!info.isSymLink() && !info.exists())
        return;
    // Remove the USB device folder the entry belongs to, then the link.
    const QString ttyFolder = info.symLinkTarget();
    QFile::remove(link);
    if (!ttyFolder.isEmpty() && ttyFolder.startsWith(FRoot + u'/')) {
        QDir usbDevice(QFileInfo(ttyFolder).absolutePath()); // .../tty
        usbDevice.cdUp(); // interface
        usbDevice.cdUp(); // USB device
        if (usbDevice.absolutePath().startsWith(FRoot + QStringLiteral("/devices/")))
            usbDevice.removeRecursively();
    }
}
