#pragma once
// Names of USB devices in the form the main window compares against: Windows
// device interface paths. The Linux backends build them from what udev or a
// simulated bus folder tells about the device:
//   \\?\USB#VID_0483&PID_5740#<serial>#{A5DCBF10-6530-11D2-901F-00C04FB951ED}
// where <serial> is the USB serial string, or the bus and port path ("1-3.2")
// when the device has none.
#include <QHash>
#include <QString>

#include "device/uUsbIds.h"

struct TUsbDeviceIdentity {
    QString Vendor; // four upper-case hex digits
    QString Product; // four upper-case hex digits
    QString Serial; // printable text, may be empty
    QString PortPath; // "1-3", "1-3.2"; the key when there is no serial

    bool IsValid() const { return !Vendor.isEmpty() && !Product.isEmpty(); }
};

// The interface path of a device; empty when vendor or product is missing,
// or when neither a serial nor a port path names the device.
QString UsbInterfacePath(const TUsbDeviceIdentity &Identity, const char *InterfaceGuid = UsbDeviceInterfaceGuid);

// "483", "0483", "df11\n": one to four hex digits, surrounding white space
// allowed; gives four upper-case digits. False for anything else.
bool NormaliseUsbId(const QString &Text, QString &Out);

// A serial string as it goes into a path: line ends trimmed, control
// characters dropped, at most 126 characters (the longest USB string).
QString NormaliseUsbSerial(const QString &Text);

// The identity of a usb_device from the properties of its udev event. Read,
// in this order of preference: the sysfs attributes idVendor, idProduct and
// serial (read at arrival, keyed by those names), udev's ID_VENDOR_ID,
// ID_MODEL_ID and ID_SERIAL_SHORT, and the kernel's PRODUCT ("483/5740/200").
// The port path is the last component of DEVPATH. Invalid when no vendor and
// product can be found.
TUsbDeviceIdentity UsbIdentityFromUdevProperties(const QHash<QString, QString> &Properties);
