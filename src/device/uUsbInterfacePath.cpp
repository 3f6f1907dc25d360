/*
 * Turns udev property maps into USB identities, and identities into interface paths.
 * UsbIdentityFromUdevProperties tries three sources for vendor and product, checks each with
 * NormaliseUsbId, cleans the serial with NormaliseUsbSerial and takes the port path from DEVPATH.
 * UsbInterfacePath joins the parts and uses the serial as key in preference to the port path.
 */
#include "device/uUsbInterfacePath.h"

#include <QStringList>

namespace {

// The longest string a USB string descriptor can carry.
constexpr int MaxSerialLength = 126;

QString Property(const QHash<QString, QString> &Properties, const char *Name)
{
    return Properties.value(QLatin1String(Name));
}

} // namespace

bool NormaliseUsbId(const QString &Text, QString &Out)
{
    const QString t = Text.trimmed();
    // Five or more characters fail; "df11\n" trims to "df11" and becomes "DF11", and "483" is
    // padded to "0483".
    if (t.isEmpty() || t.size() > 4)
        return false;
    for (const QChar c : t) {
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (!hex)
            return false;
    }
    Out = t.toUpper().rightJustified(4, u'0');
    return true;
}

QString NormaliseUsbSerial(const QString &Text)
{
    QString out;
    for (const QChar c : Text) {
        // Skipped characters are not counted, so control characters never use up the 126-character
        // cap.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            continue;
        out.append(c);
        if (out.size() == MaxSerialLength)
            break;
    }
    return out.trimmed();
}

QString UsbInterfacePath(const TUsbDeviceIdentity &Identity, const char *InterfaceGuid)
{
    if (!Identity.IsValid())
        return {};
    // An empty serial falls back to the port path, so two devices without serials on different
    // ports get different paths.
    const QString key = Identity.Serial.isEmpty() ? Identity.PortPath : Identity.Serial;
    if (key.isEmpty())
        return {};
    return QStringLiteral("\\\\?\\USB#VID_") + Identity.Vendor + QStringLiteral("&PID_") + Identity.Product + u'#' + key
        + u'#' + QLatin1String(InterfaceGuid);
}

TUsbDeviceIdentity UsbIdentityFromUdevProperties(const QHash<QString, QString> &Properties)
{
    TUsbDeviceIdentity id;
    QString vendor, product;
    // On success both ids come from one source: a later source that succeeds overwrites both.
    if (!NormaliseUsbId(Property(Properties, "idVendor"), vendor)
        || !NormaliseUsbId(Property(Properties, "idProduct"), product)) {
        if (!NormaliseUsbId(Property(Properties, "ID_VENDOR_ID"), vendor)
            || !NormaliseUsbId(Property(Properties, "ID_MODEL_ID"), product)) {
            // PRODUCT=vendor/product/bcdDevice, hex without leading zeros.
            const QStringList parts = Property(Properties, "PRODUCT").split(u'/');
            // Example: "483/5740/200" gives 0483 and 5740; fewer than two parts returns the empty,
            // invalid identity.
            if (parts.size() < 2 || !NormaliseUsbId(parts[0], vendor) || !NormaliseUsbId(parts[1], product))
                return id;
        }
    }
    id.Vendor = vendor;
    id.Product = product;
    // A present serial key wins even when its value is empty, and ID_SERIAL_SHORT is then not
    // read.
    if (Properties.contains(QStringLiteral("serial")))
        id.Serial = NormaliseUsbSerial(Property(Properties, "serial"));
    else
        id.Serial = NormaliseUsbSerial(Property(Properties, "ID_SERIAL_SHORT"));
    const QString devPath = Property(Properties, "DEVPATH");
    // Example: ".../1-3/1-3.2" gives "1-3.2"; with no slash, lastIndexOf is -1 and the whole
    // string is kept.
    id.PortPath = devPath.mid(devPath.lastIndexOf(u'/') + 1);
    return id;
}
