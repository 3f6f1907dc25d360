// The notifier's simulated-bus backend: inotify on $SYSFS_PATH/bus/usb/devices.
// A folder that appears there is a device arriving (its identity is read then
// and remembered), one that disappears is the remembered device leaving.
// While bus/usb/devices does not exist yet, the nearest existing folder on
// the way to it is watched instead, so a bus made after the window still
// works.
#include "simbus/uSimulatedBusBackends.h"

#include "device/uUniqueFd.h"
#include "device/uUsbNotifier.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

#include "simbus/uSimulatedBus.h"

namespace {

constexpr std::uint32_t DevicesMask
    = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t AncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

class TSimBusNotifierBackend : public TUsbNotifierBackend {
public:
    TSimBusNotifierBackend(TUsbNotifier &Owner, const QString &Root, TUniqueFd Fd)
        : FOwner(Owner),
          FRoot(Root),
          FDevices(SimulatedBus::DevicesFolder(Root)),
          FFd(std::move(Fd)),
          FNotifier(FFd.Get(), QSocketNotifier::Read)
    {
        QObject::connect(&FNotifier, &QSocketNotifier::activated, &FOwner, [this] { ReadEvents(); });
        Arm(nullptr);
    }
    // The socket notifier stops before the descriptor it watches is closed.
    ~TSimBusNotifierBackend() override { FNotifier.setEnabled(false); }

    QString SourceName() const override { return QStringLiteral("simulated bus"); }

private:
    struct TChange {
        bool Arrival;
        QString Name;
    };

    // Watches bus/usb/devices, or the nearest existing folder on the way.
    // Folders already there when the watch starts are arrivals (added to
    // Arrivals) only when the devices folder appeared after the notifier was
    // made; at start they are just remembered.
    void Arm(QList<TChange> *Arrivals)
    {
        if (FDevicesWatch < 0) {
            const int wd = ::inotify_add_watch(FFd.Get(), FDevices.toLocal8Bit().constData(), DevicesMask);
            if (wd >= 0) {
                FDevicesWatch = wd;
                DropAncestorWatch();
                for (const QString &name : SimulatedBus::DeviceFolderNames(FRoot))
                    if (!FKnown.contains(name) && Remember(name) && Arrivals)
                        Arrivals->append({true, FKnown.value(name)});
                return;
            }
        }
        if (FDevicesWatch >= 0)
            return;
        // Walk up from bus/usb to the root until a folder can be watched.
        for (QString folder = QFileInfo(FDevices).absolutePath(); folder.size() >= FRoot.size();
             folder = QFileInfo(folder).absolutePath()) {
            if (!QFileInfo(folder).isDir())
                continue;
            if (folder == FAncestor && FAncestorWatch >= 0)
                return;
            const int wd = ::inotify_add_watch(FFd.Get(), folder.toLocal8Bit().constData(), AncestorMask);
            if (wd >= 0) {
                DropAncestorWatch();
                FAncestorWatch = wd;
                FAncestor = folder;
                // The next folder may have appeared before the watch began.
                if (QFileInfo(FDevices).isDir())
                    Arm(Arrivals);
                return;
            }
            if (folder == FRoot)
                break;
        }
    }

    void DropAncestorWatch()
    {
        if (FAncestorWatch >= 0)
            ::inotify_rm_watch(FFd.Get(), FAncestorWatch);
        FAncestorWatch = -1;
        FAncestor.clear();
    }

    bool Remember(const QString &Name)
    {
        if (Name.startsWith(u'.'))
            return false;
        TUsbDeviceIdentity identity;
        if (!SimulatedBus::ReadDevice(FDevices + u'/' + Name, identity))
            return false; // garbage or already gone: not a device we can name
        const QString path = UsbInterfacePath(identity);
        if (path.isEmpty())
            return false;
        FKnown.insert(Name, path);
        return true;
    }

    void ReadEvents()
    {
        QList<TChange> changes;
        bool rearm = false;
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(FFd.Get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                const QString name = e->len > 0 ? QString::fromLocal8Bit(e->name) : QString();
                if (e->mask & IN_Q_OVERFLOW) {
                    Resync(changes);
                    continue;
                }
                if (e->wd == FDevicesWatch) {
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        // The bus itself went: every device on it left.
                        if (e->mask & IN_MOVE_SELF)
                            ::inotify_rm_watch(FFd.Get(), FDevicesWatch);
                        FDevicesWatch = -1;
                        for (auto it = FKnown.cbegin(); it != FKnown.cend(); ++it)
                            changes.append({false, it.value()});
                        FKnown.clear();
                        rearm = true;
                    } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                        if (FKnown.contains(name))
                            changes.append({false, FKnown.take(name)});
                        if (Remember(name))
                            changes.append({true, FKnown.value(name)});
                    } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                        if (FKnown.contains(name))
                            changes.append({false, FKnown.take(name)});
                    }
                } else if (e->wd == FAncestorWatch) {
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        if (e->mask & IN_MOVE_SELF)
                            ::inotify_rm_watch(FFd.Get(), FAncestorWatch);
                        FAncestorWatch = -1;
                        FAncestor.clear();
                    }
                    rearm = true;
                }
            }
        }
        if (rearm)
            Arm(&changes);
        // Last: a handler may destroy the notifier, and this backend with it.
        Deliver(changes);
    }

    // Events were lost: compare what is there with what we remembered.
    void Resync(QList<TChange> &Changes)
    {
        const QStringList present = SimulatedBus::DeviceFolderNames(FRoot);
        for (const QString &name : FKnown.keys())
            if (!present.contains(name))
                Changes.append({false, FKnown.take(name)});
        for (const QString &name : present)
            if (!FKnown.contains(name) && Remember(name))
                Changes.append({true, FKnown.value(name)});
    }

    // Reported last, after the watch state is consistent: a handler may run
    // nested event loops that read further events, which queue behind these.
    void Deliver(const QList<TChange> &Changes)
    {
        for (const TChange &c : Changes)
            FOwner.Post(c.Arrival, c.Name);
        FOwner.Dispatch();
    }

    TUsbNotifier &FOwner;
    QString FRoot;
    QString FDevices;
    TUniqueFd FFd; // the inotify instance
    QSocketNotifier FNotifier;
    int FDevicesWatch = -1;
    int FAncestorWatch = -1;
    QString FAncestor;
    QHash<QString, QString> FKnown; // folder name -> interface path
};

} // namespace

std::unique_ptr<TUsbNotifierBackend> CreateSimulatedBusNotifierBackend(TUsbNotifier &Owner, const QString &Root,
                                                                       QString &Error)
{
    if (!QFileInfo(Root).isDir()) {
        Error = QStringLiteral("the simulated USB bus folder does not exist: ") + Root;
        return nullptr;
    }
    TUniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd) {
        Error = QStringLiteral("cannot watch the simulated USB bus: ") + QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    return std::make_unique<TSimBusNotifierBackend>(Owner, Root, std::move(fd));
}
