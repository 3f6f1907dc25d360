#pragma once
// The DFU devices present now, by interface path and name, as the firmware
// steps look for the controller in DFU mode: make one, EnumerateDevices,
// expect Count() == 1, take DeviceIdentifier(0). Nothing is cached: every
// list asks the buses afresh.
//
// Entries come from every DFU transport source (libusb, a simulated bus when
// SYSFS_PATH names one, simulated devices plugged in by tests), in their
// order. The identifier is the device interface path in upper case (ASCII
// letters only); the name is the device's product string, or
// "(Unnamed DFU Device)" when it cannot be read.
#include <QList>
#include <QString>

#include <utility>

class TDeviceList {
public:
    // Appends one entry per DFU device present (it does not clear the list).
    void EnumerateDevices();
    // Appends an entry; returns its 0-based index.
    int Add(const QString &DeviceIdentifier, const QString &DeviceName);
    int Count() const { return static_cast<int>(FList.size()); }
    // Empty for an index out of range.
    QString DeviceIdentifier(int Index) const;
    QString DeviceName(int Index) const;

    static constexpr const char *UnnamedDevice = "(Unnamed DFU Device)";

private:
    // Identifier and name apart, so a "=" in a serial string cannot move the
    // boundary between them.
    QList<std::pair<QString, QString>> FList;
};
