#pragma once
// A fake sysfs tree in a folder, in the shape the Linux COM port discovery
// reads: class/tty/<name> links to a tty folder under a USB interface folder;
// the tty folder holds uevent (with DEVNAME=) and a device link to the
// interface; the interface's driver link resolves to a folder named after the
// driver; the interface's parent is the USB device with idVendor, idProduct
// and serial. Point SYSFS_PATH at Root() to make the discovery read it.
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <optional>

class TFakeSysfs {
public:
    struct TEntry {
        QString TtyName; // class/tty/<TtyName>
        QString Driver = QStringLiteral("cdc_acm");
        QString Vendor = QStringLiteral("0483"); // idVendor text, as written
        QString Product = QStringLiteral("5740"); // idProduct text, as written
        std::optional<QString> Serial = QStringLiteral("A1"); // none: no serial file
        QString DevName; // DEVNAME= value; empty: no such line
        bool BrokenDeviceLink = false; // device link leads nowhere
        bool DriverLink = true; // false: the interface has no driver link
    };

    // A new temporary folder, removed with the object.
    TFakeSysfs();
    // An existing folder, left in place.
    explicit TFakeSysfs(const QString &Root);
    ~TFakeSysfs();
    TFakeSysfs(const TFakeSysfs &) = delete;
    TFakeSysfs &operator=(const TFakeSysfs &) = delete;

    QString Root() const { return FRoot; }
    bool IsValid() const { return !FRoot.isEmpty(); }

    // Adds (or replaces) an entry; returns false if the tree could not be
    // written.
    bool Add(const TEntry &Entry);
    void Remove(const QString &TtyName);

private:
    std::unique_ptr<QTemporaryDir> FTemp;
    QString FRoot;
    std::mutex FLock;
    int FNextDevice = 1;
};
