/*
 * Reads the simulated bus named by SYSFS_PATH. Root decides whether the variable names a bus other
 * than /sys, and DeviceFolderNames lists that bus's device folders. ReadDevice and ReadAttribute
 * turn one folder's text files into an identity or a string. Every call reads the files afresh.
 */
#include "simbus/uSimulatedBus.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

#include "device/uComPortDiscovery.h"
#include "device/uSysfsFile.h"

namespace SimulatedBus {

QString Root()
{
    QString root = qEnvironmentVariable("SYSFS_PATH");
    while (root.size() > 1 && root.endsWith(u'/'))
        root.chop(1);
    if (root.isEmpty() || root == QLatin1String("/sys"))
        return {};
    // A symlink or relative path that resolves to /sys also counts as the real bus. A path that
    // does not exist has an empty canonical path, so it is kept.
    const QString canonical = QFileInfo(root).canonicalFilePath();
    if (canonical == QLatin1String("/sys"))
        return {};
    return root;
}

QString DevicesFolder(const QString &Root)
{
    return Root + QStringLiteral("/bus/usb/devices");
}

QStringList DeviceFolderNames(const QString &Root)
{
    QStringList names = QDir(DevicesFolder(Root)).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(names.begin(), names.end(), &TComPortDiscovery::NaturalLess);
    return names;
}

QString ReadAttribute(const QString &Folder, const QString &Name)
{
    QByteArray raw;
    if (!ReadSysfsFile(Folder + u'/' + Name, raw))
        return {};
    while (raw.endsWith('\n') || raw.endsWith('\r'))
        raw.chop(1);
    return QString::fromUtf8(raw);
}

bool ReadDevice(const QString &Folder, TUsbDeviceIdentity &Identity)
{
    Identity = {};
    QByteArray vendor, product;
    if (!ReadSysfsFile(Folder + QStringLiteral("/idVendor"), vendor)
        || !ReadSysfsFile(Folder + QStringLiteral("/idProduct"), product))
        return false;
    if (!NormaliseUsbId(QString::fromLatin1(vendor), Identity.Vendor)
        || !NormaliseUsbId(QString::fromLatin1(product), Identity.Product)) {
        // Clears a vendor already written when only the product fails, so a false return never
        // leaves a half-filled identity.
        Identity = {};
        return false;
    }
    Identity.Serial = NormaliseUsbSerial(ReadAttribute(Folder, QStringLiteral("serial")));
    Identity.PortPath = QFileInfo(Folder).fileName();
    return true;
}

} // namespace SimulatedBus
