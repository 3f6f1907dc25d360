#pragma once
// Finds the ports of USB CDC serial devices without opening any port.
// Each result line reads "port name=device instance path", for example
// "/dev/ttyACM0=USB\VID_0483&PID_5740\A1" on Linux or
// "COM5=USB\VID_0483&PID_5740\A1" on Windows. Every USB CDC serial port is
// listed, whatever its vendor and product; callers keep the ones they want
// by the instance path's prefix.
//
// Linux (uComPortDiscoveryLinux.cpp) reads sysfs under $SYSFS_PATH (default
// /sys): the entries of class/tty whose device/driver link resolves to a
// folder named cdc_acm, in natural name order (ttyACM2 before ttyACM10).
// The USB device is the parent of the resolved device link and holds
// idVendor, idProduct and, when present, serial. The port name is "/dev/"
// plus the DEVNAME= value of the entry's uevent file (else the entry's
// name). An entry with a missing or unreadable piece is skipped.
//
// Windows (uComPortDiscoveryWindows.cpp) walks the usbser driver's Enum key
// and each instance's "Device Parameters" key.
#include <QString>
#include <QStringList>

class TComPortDiscovery {
public:
    // Appends one line per port; returns the number of lines appended.
    static int AppendUsbSerialPorts(QStringList &PortList);

#ifndef _WIN32
    // The lines for the sysfs tree rooted at SysfsRoot.
    static QStringList SysfsPorts(const QString &SysfsRoot);
    // Natural order of names: digit runs compare by value.
    static bool NaturalLess(const QString &A, const QString &B);
#endif
};
