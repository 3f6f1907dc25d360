#pragma once
// Reading a simulated USB bus (Linux and other POSIX systems only): when SYSFS_PATH names a tree other than /sys,
// its bus/usb/devices/<bus>-<port> folders are the USB devices present, each
// with the text files idVendor, idProduct, bcdDevice (four hex digits) and,
// where present, serial, manufacturer and product. A device in DFU mode also
// holds ep0, a Unix SOCK_SEQPACKET socket that is its control pipe.
// Simulators build a device folder elsewhere and rename it in as the last
// step, and rename it out first when the device leaves.
#include <QString>
#include <QStringList>

#include "device/uUsbInterfacePath.h"

namespace SimulatedBus {

// SYSFS_PATH without trailing slashes when it names a simulated bus, empty
// when it is unset or names /sys.
QString Root();
// Root + "/bus/usb/devices".
QString DevicesFolder(const QString &Root);
// The device folders present now, in natural name order (1-2 before 1-10).
QStringList DeviceFolderNames(const QString &Root);
// Reads idVendor, idProduct and serial of a device folder; the port path is
// the folder's name. False when the folder is gone or idVendor or idProduct
// is missing or not hex (an unreadable serial counts as none).
bool ReadDevice(const QString &Folder, TUsbDeviceIdentity &Identity);
// A text attribute of a device folder (product, manufacturer, ...), with its
// line end removed; empty when missing or longer than an attribute can be.
QString ReadAttribute(const QString &Folder, const QString &Name);

} // namespace SimulatedBus
