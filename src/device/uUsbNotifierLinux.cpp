// The notifier on Linux: a udev monitor of USB devices and ports on the main
// thread. A controller in normal mode (0483:5740) is reported when its tty
// arrives, not when its USB device does: the kernel makes ttyACMn only once
// cdc_acm has bound, and udev applies our access rule to the tty after that.
// Every other USB device (a bootloader in DFU mode among them) is reported
// with its usb_device event. Each removal carries the name given at arrival.
#include "device/uUsbNotifier.h"

#include <QFileInfo>
#include <QHash>
#include <QSocketNotifier>

#include <libudev.h>

#include <memory>

#include "device/uUsbIds.h"
#include "device/uUsbInterfacePath.h"

namespace {

// Owners of the udev library's references: each unref'd once, by its owner.
struct TUdevUnref {
    void operator()(udev *U) const { udev_unref(U); }
    void operator()(udev_monitor *M) const { udev_monitor_unref(M); }
    void operator()(udev_device *D) const { udev_device_unref(D); }
};
using TUdev = std::unique_ptr<udev, TUdevUnref>;
using TUdevMonitor = std::unique_ptr<udev_monitor, TUdevUnref>;
using TUdevDevice = std::unique_ptr<udev_device, TUdevUnref>;

class TUdevNotifierBackend : public TUsbNotifierBackend {
public:
    TUdevNotifierBackend(TUsbNotifier &Owner, TUdev Udev, TUdevMonitor Monitor, const QString &Source)
        : FOwner(Owner),
          FUdev(std::move(Udev)),
          FMonitor(std::move(Monitor)),
          FSource(Source),
          FNotifier(udev_monitor_get_fd(FMonitor.get()), QSocketNotifier::Read)
    {
        QObject::connect(&FNotifier, &QSocketNotifier::activated, &FOwner, [this] { ReadEvents(); });
    }
    // The socket notifier stops before the monitor that owns its socket goes.
    ~TUdevNotifierBackend() override { FNotifier.setEnabled(false); }

    QString SourceName() const override { return FSource; }

private:
    void ReadEvents()
    {
        // The monitor's socket does not block: read until it is empty.
        while (const TUdevDevice dev{udev_monitor_receive_device(FMonitor.get())})
            Handle(dev.get());
        FOwner.Dispatch(); // last: a handler may destroy the notifier
    }

    static QHash<QString, QString> Properties(udev_device *Dev)
    {
        QHash<QString, QString> properties;
        for (udev_list_entry *e = udev_device_get_properties_list_entry(Dev); e; e = udev_list_entry_get_next(e)) {
            const char *value = udev_list_entry_get_value(e);
            properties.insert(QString::fromLatin1(udev_list_entry_get_name(e)),
                              value ? QString::fromUtf8(value) : QString());
        }
        return properties;
    }

    // The identity of a usb_device; the attributes exist only while the
    // device is there, so an arrival reads them at once.
    static TUsbDeviceIdentity Identity(udev_device *UsbDevice, bool ReadAttributes)
    {
        QHash<QString, QString> properties = Properties(UsbDevice);
        if (ReadAttributes)
            for (const char *attribute : {"idVendor", "idProduct", "serial"})
                if (const char *value = udev_device_get_sysattr_value(UsbDevice, attribute))
                    properties.insert(QLatin1String(attribute), QString::fromUtf8(value));
        return UsbIdentityFromUdevProperties(properties);
    }

    static bool IsController(const TUsbDeviceIdentity &Identity)
    {
        return Identity.Vendor == QLatin1String(StmVendorIdText)
            && Identity.Product == QLatin1String(ControllerProductIdText);
    }

    void Handle(udev_device *Dev)
    {
        const char *rawAction = udev_device_get_action(Dev);
        const char *rawSubsystem = udev_device_get_subsystem(Dev);
        const char *rawDevpath = udev_device_get_devpath(Dev);
        if (!rawAction || !rawSubsystem)
            return;
        const QString action = QString::fromLatin1(rawAction);
        const QString key = rawDevpath ? QString::fromUtf8(rawDevpath) : QString();
        if (qstrcmp(rawSubsystem, "tty") == 0)
            HandleTty(Dev, action, key);
        else if (qstrcmp(rawSubsystem, "usb") == 0)
            HandleUsbDevice(Dev, action, key);
    }

    // A controller is reported by its port's own event: the tty exists, and
    // (from the udev source) the rules, our access rule among them, have been
    // applied to it. Ports of other devices are not ours.
    void HandleTty(udev_device *Dev, const QString &Action, const QString &Key)
    {
        if (Action == QLatin1String("add")) {
            // Not owned: the parent lives as long as the tty device.
            udev_device *usb = udev_device_get_parent_with_subsystem_devtype(Dev, "usb", "usb_device");
            if (!usb)
                return;
            const TUsbDeviceIdentity identity = Identity(usb, true);
            if (!IsController(identity))
                return;
            const QString path = UsbInterfacePath(identity);
            if (path.isEmpty() || Key.isEmpty())
                return;
            FKnown.insert(Key, path);
            FOwner.Post(true, path);
        } else if (Action == QLatin1String("remove")) {
            // The identity read at arrival: nothing of the device is left.
            const QString path = FKnown.take(Key);
            if (!path.isEmpty())
                FOwner.Post(false, path);
        }
    }

    void HandleUsbDevice(udev_device *Dev, const QString &Action, const QString &Key)
    {
        const char *devtype = udev_device_get_devtype(Dev);
        if (!devtype || qstrcmp(devtype, "usb_device") != 0)
            return;
        if (Action == QLatin1String("add")) {
            const TUsbDeviceIdentity identity = Identity(Dev, true);
            // A controller in normal mode arrives with its port (HandleTty).
            if (IsController(identity))
                return;
            const QString path = UsbInterfacePath(identity);
            if (path.isEmpty())
                return;
            if (!Key.isEmpty())
                FKnown.insert(Key, path);
            FOwner.Post(true, path);
        } else if (Action == QLatin1String("remove")) {
            QString path = FKnown.take(Key);
            if (path.isEmpty()) {
                const TUsbDeviceIdentity identity = Identity(Dev, false);
                if (IsController(identity))
                    return; // its port's removal names it
                path = UsbInterfacePath(identity);
            }
            FOwner.Post(false, path);
        }
    }

    TUsbNotifier &FOwner;
    TUdev FUdev;
    TUdevMonitor FMonitor; // declared after FUdev: released before it
    QString FSource;
    QSocketNotifier FNotifier;
    QHash<QString, QString> FKnown; // DEVPATH -> interface path named at arrival
};

} // namespace

std::unique_ptr<TUsbNotifierBackend> CreateUsbNotifierBackend(TUsbNotifier &Owner, QString &Error)
{
    // Events from udevd come after its rules ran (ID_* properties set); without
    // udevd (containers) the kernel's own events are all there is.
    const QString source
        = QFileInfo::exists(QStringLiteral("/run/udev/control")) ? QStringLiteral("udev") : QStringLiteral("kernel");
    return CreateUdevNotifierBackend(Owner, source, Error);
}

std::unique_ptr<TUsbNotifierBackend> CreateUdevNotifierBackend(TUsbNotifier &Owner, const QString &Source,
                                                               QString &Error)
{
    const QString &source = Source;
    TUdev u(udev_new());
    if (!u) {
        Error = QStringLiteral("cannot open the udev library");
        return nullptr;
    }
    TUdevMonitor monitor(udev_monitor_new_from_netlink(u.get(), source.toLatin1().constData()));
    if (!monitor) {
        Error = QStringLiteral("cannot create a udev monitor (") + source + QStringLiteral(" source)");
        return nullptr;
    }
    // USB devices (DFU mode and the rest) and ports (controllers in normal
    // mode, reported when their tty is there).
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0
        || udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "tty", nullptr) < 0
        || udev_monitor_enable_receiving(monitor.get()) < 0 || udev_monitor_get_fd(monitor.get()) < 0) {
        Error = QStringLiteral("cannot receive udev events (") + source + QStringLiteral(" source)");
        return nullptr;
    }
    return std::make_unique<TUdevNotifierBackend>(Owner, std::move(u), std::move(monitor), source);
}
