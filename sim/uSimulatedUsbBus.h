#pragma once
// Builds and removes the device folders of a simulated USB bus in a sysfs
// tree (the layout simbus/uSimulatedBus.h reads):
//   bus/usb/devices/<bus>-<port>/      idVendor idProduct bcdDevice [serial
//                                      manufacturer product] [ep0]
//   bus/usb/devices/<bus>-<port>/<bus>-<port>:1.0/driver -> .../drivers/cdc_acm
//   class/tty/<name>/{uevent, device -> ../../../bus/usb/devices/<bp>/<bp>:1.0}
// Arrival: the whole folder is built in .staging and renamed into
// bus/usb/devices in one step. A serial device's tty entry follows the
// folder, as on a real kernel (cdc_acm binds after the device is there):
// built aside and renamed into class/tty in one step, at once or when
// AddTty is called; the old order (tty before the folder) stays available.
// Removal: renamed out first, then the tty entries and the folder go.
// Thread-safe.
#include <QMap>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>

class TEp0Server;

class TSimulatedUsbBus {
public:
    struct TDevice {
        QString Vendor = QStringLiteral("0483");
        QString Product = QStringLiteral("5740");
        QString Bcd = QStringLiteral("0200");
        QString Serial; // empty: no serial file
        QString Manufacturer = QStringLiteral("Korvane");
        QString ProductName; // empty: no product file
    };

    // Makes the bus folders under Root (which must exist).
    explicit TSimulatedUsbBus(const QString &Root);
    ~TSimulatedUsbBus();
    TSimulatedUsbBus(const TSimulatedUsbBus &) = delete;
    TSimulatedUsbBus &operator=(const TSimulatedUsbBus &) = delete;

    QString Root() const { return FRoot; }
    QString DevicesFolder() const;
    bool IsValid() const { return FValid; }

    // A free "1-<n>" folder name.
    QString NextBusPort();

    // When a serial device's tty entry is made.
    enum class TTtyTiming {
        AfterDevice, // right after the device folder (a real kernel's order)
        BeforeDevice, // before the folder is renamed in
        Later, // when AddTty is called
    };
    // A USB serial device (one CDC ACM interface) whose tty entry TtyName has
    // DEVNAME DevName (the port is "/dev/" + DevName).
    bool PlugSerialDevice(const QString &BusPort, const TDevice &Device, const QString &TtyName, const QString &DevName,
                          TTtyTiming Timing = TTtyTiming::AfterDevice);
    // Makes the tty entry of a device plugged with TTtyTiming::Later; false
    // when there is none waiting (unplugged meanwhile, or made already).
    bool AddTty(const QString &BusPort);
    // A device in DFU mode: its ep0 socket is served by Server, started here.
    bool PlugDfuDevice(const QString &BusPort, const TDevice &Device, TEp0Server &Server);
    // A folder of the given files, as they are (for tests of bad input).
    bool PlugRaw(const QString &BusPort, const QMap<QString, QByteArray> &Files);
    // Removes the device in the removal order; AfterRename runs once it has
    // left bus/usb/devices (a DFU device closes its connections there).
    void Unplug(const QString &BusPort, const std::function<void()> &AfterRename = {});
    bool IsPlugged(const QString &BusPort) const;
    QStringList PluggedPorts() const;

private:
    bool Stage(const QString &BusPort, const TDevice &Device, QString &Staging);
    bool Commit(const QString &BusPort, const QString &Staging);
    // Builds a tty entry at Folder whose device link points into BusPort.
    bool BuildTty(const QString &Folder, const QString &BusPort, const QString &DevName);
    bool MakeTty(const QString &BusPort, const QString &TtyName, const QString &DevName);

    QString FRoot;
    bool FValid = false;
    mutable std::recursive_mutex FLock;
    QMap<QString, QStringList> FTtys; // bus port -> its tty entries
    struct TPendingTty {
        QString TtyName;
        QString DevName;
    };
    QMap<QString, TPendingTty> FPendingTtys; // bus port -> its tty entry to come
    int FNextPort = 1;
};
