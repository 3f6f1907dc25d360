// Linux COM port discovery over sysfs.
#include "device/uComPortDiscovery.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <cctype>

#include "device/uSysfsFile.h"

namespace {

// idVendor / idProduct: up to four hex digits.
bool ReadHexId(const QString &Path, QString &Out)
{
    QByteArray raw;
    if (!ReadSysfsFile(Path, raw))
        return false;
    const QByteArray text = raw.trimmed();
    if (text.isEmpty() || text.size() > 4)
        return false;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    Out = QString::fromLatin1(text).toUpper();
    return true;
}

// The USB serial string: printable text without line breaks. A missing file
// gives an empty serial; an unreadable or malformed one skips the port.
bool ReadSerial(const QString &Path, QString &Out)
{
    Out.clear();
    if (!QFileInfo::exists(Path))
        return true;
    QByteArray raw;
    if (!ReadSysfsFile(Path, raw))
        return false;
    if (raw.endsWith('\n'))
        raw.chop(1);
    for (char c : raw) {
        if (static_cast<unsigned char>(c) < 0x20 || c == '=')
            return false;
    }
    Out = QString::fromUtf8(raw);
    return true;
}

// The DEVNAME= value of a uevent file; empty when there is none. A value
// that would leave /dev (absolute or with "..") is rejected.
bool ReadDevName(const QString &Path, QString &Out)
{
    Out.clear();
    QByteArray raw;
    if (!ReadSysfsFile(Path, raw))
        return true; // no uevent: the entry's name serves
    for (const QByteArray &line : raw.split('\n')) {
        if (!line.startsWith("DEVNAME="))
            continue;
        const QString value = QString::fromUtf8(line.mid(8)).trimmed();
        if (value.isEmpty())
            return true;
        if (value.startsWith(u'/') || value.split(u'/').contains(QStringLiteral("..")) || value.contains(u'='))
            return false;
        Out = value;
        return true;
    }
    return true;
}

} // namespace

bool TComPortDiscovery::NaturalLess(const QString &A, const QString &B)
{
    qsizetype i = 0, j = 0;
    while (i < A.size() && j < B.size()) {
        if (A[i].isDigit() && B[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < A.size() && A[ei].isDigit())
                ++ei;
            while (ej < B.size() && B[ej].isDigit())
                ++ej;
            // Compare by value without overflow: strip leading zeros, then
            // the longer run is larger, else compare digit by digit.
            qsizetype si = i, sj = j;
            while (si + 1 < ei && A[si] == u'0')
                ++si;
            while (sj + 1 < ej && B[sj] == u'0')
                ++sj;
            const qsizetype li = ei - si, lj = ej - sj;
            if (li != lj)
                return li < lj;
            const int c = QStringView(A).mid(si, li).compare(QStringView(B).mid(sj, lj));
            if (c != 0)
                return c < 0;
            if ((ei - i) != (ej - j))
                return (ei - i) < (ej - j);
            i = ei;
            j = ej;
            continue;
        }
        if (A[i] != B[j])
            return A[i] < B[j];
        ++i;
        ++j;
    }
    return (A.size() - i) < (B.size() - j);
}

QStringList TComPortDiscovery::SysfsPorts(const QString &SysfsRoot)
{
    QStringList result;
    const QDir ttyDir(SysfsRoot + QStringLiteral("/class/tty"));
    QStringList names = ttyDir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    std::sort(names.begin(), names.end(), &TComPortDiscovery::NaturalLess);
    for (const QString &name : names) {
        const QString entry = ttyDir.filePath(name);
        // The interface folder: where the device link leads.
        const QString iface = QFileInfo(entry + QStringLiteral("/device")).canonicalFilePath();
        if (iface.isEmpty())
            continue;
        const QString driver = QFileInfo(iface + QStringLiteral("/driver")).canonicalFilePath();
        if (driver.isEmpty() || QFileInfo(driver).fileName() != QStringLiteral("cdc_acm"))
            continue;
        const QString usbDevice = QFileInfo(iface).absolutePath();
        QString vendor, product, serial, devName;
        if (!ReadHexId(usbDevice + QStringLiteral("/idVendor"), vendor))
            continue;
        if (!ReadHexId(usbDevice + QStringLiteral("/idProduct"), product))
            continue;
        if (!ReadSerial(usbDevice + QStringLiteral("/serial"), serial))
            continue;
        if (!ReadDevName(entry + QStringLiteral("/uevent"), devName))
            continue;
        const QString port = QStringLiteral("/dev/") + (devName.isEmpty() ? name : devName);
        result << port + u'=' + QStringLiteral("USB\\VID_") + vendor + QStringLiteral("&PID_") + product + u'\\'
                + serial;
    }
    return result;
}

int TComPortDiscovery::AppendUsbSerialPorts(QStringList &PortList)
{
    QString root = qEnvironmentVariable("SYSFS_PATH");
    if (root.isEmpty())
        root = QStringLiteral("/sys");
    while (root.size() > 1 && root.endsWith(u'/'))
        root.chop(1);
    const QStringList lines = SysfsPorts(root);
    PortList += lines;
    return static_cast<int>(lines.size());
}
