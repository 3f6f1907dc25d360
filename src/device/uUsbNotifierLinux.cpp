// The notifier on Linux: a udev monitor of USB devices on the main thread.
#include "device/uUsbNotifier.h"

#include <QFileInfo>
#include <QHash>
#include <QSocketNotifier>

#include <libudev.h>

#include <memory>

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

    void Handle(udev_device *Dev)
    {
        const QString action = QString::fromLatin1(udev_device_get_action(Dev));
        QHash<QString, QString> properties;
        for (udev_list_entry *e = udev_device_get_properties_list_entry(Dev); e; e = udev_list_entry_get_next(e)) {
            const char *value = udev_list_entry_get_value(e);
            properties.insert(QString::fromLatin1(udev_list_entry_get_name(e)),
                              value ? QString::fromUtf8(value) : QString());
        }
        const QString key = properties.value(QStringLiteral("DEVPATH"));
        if (action == QLatin1String("add")) {
            // The attributes exist only while the device is there: read now.
            for (const char *attribute : {"idVendor", "idProduct", "serial"})
                if (const char *value = udev_device_get_sysattr_value(Dev, attribute))
                    properties.insert(QLatin1String(attribute), QString::fromUtf8(value));
            const QString path = UsbInterfacePath(UsbIdentityFromUdevProperties(properties));
            if (path.isEmpty())
                return;
            if (!key.isEmpty())
                FKnown.insert(key, path);
            FOwner.Post(true, path);
        } else if (action == QLatin1String("remove")) {
            QString path = FKnown.take(key);
            if (path.isEmpty())
                path = UsbInterfacePath(UsbIdentityFromUdevProperties(properties));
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
    TUdev u(udev_new());
    if (!u) {
        Error = QStringLiteral("cannot open the udev library");
        return nullptr;
    }
    // Events from udevd come after its rules ran (ID_* properties set); without
    // udevd (containers) the kernel's own events are all there is.
    const QString source
        = QFileInfo::exists(QStringLiteral("/run/udev/control")) ? QStringLiteral("udev") : QStringLiteral("kernel");
    TUdevMonitor monitor(udev_monitor_new_from_netlink(u.get(), source.toLatin1().constData()));
    if (!monitor) {
        Error = QStringLiteral("cannot create a udev monitor (") + source + QStringLiteral(" source)");
        return nullptr;
    }
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "usb", "usb_device") < 0
        || udev_monitor_enable_receiving(monitor.get()) < 0 || udev_monitor_get_fd(monitor.get()) < 0) {
        Error = QStringLiteral("cannot receive udev events (") + source + QStringLiteral(" source)");
        return nullptr;
    }
    return std::make_unique<TUdevNotifierBackend>(Owner, std::move(u), std::move(monitor), source);
}
