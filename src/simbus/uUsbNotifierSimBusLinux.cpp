// The notifier's simulated-bus backend: inotify on $SYSFS_PATH/bus/usb/devices
// and $SYSFS_PATH/class/tty. A controller (0483:5740) has arrived once both
// its device folder and a tty entry whose device link points into that
// folder are there, in whichever order they came; any other device arrives
// with its folder. Its identity is read then and remembered; it leaves when
// its folder or (for a controller) its last tty entry goes, whichever is
// first. While a watched folder does not exist yet, the nearest existing
// folder on the way to it is watched instead, so a bus made after the window
// still works.
#include "simbus/uSimulatedBusBackends.h"

#include "device/uUniqueFd.h"
#include "device/uUsbIds.h"
#include "device/uUsbNotifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

#include "simbus/uSimulatedBus.h"

namespace {

constexpr std::uint32_t FolderMask
    = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t AncestorMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The two folders watched.
enum TKind { Devices = 0, Ttys = 1 };

// The bus port a tty entry belongs to: its device link points at an
// interface folder ("<bus port>:1.0") inside a device folder of the bus
// (".../bus/usb/devices/<bus port>/<bus port>:1.0").
QString BusPortOfTty(const QString &Entry)
{
    char target[PATH_MAX];
    const QByteArray link = QFile::encodeName(Entry + QStringLiteral("/device"));
    const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
    if (length <= 0)
        return {};
    const QStringList parts
        = QFile::decodeName(QByteArray(target, static_cast<int>(length))).split(u'/', Qt::SkipEmptyParts);
    const qsizetype n = parts.size();
    if (n < 5 || parts.at(n - 5) != QLatin1String("bus") || parts.at(n - 4) != QLatin1String("usb")
        || parts.at(n - 3) != QLatin1String("devices") || !parts.last().startsWith(parts.at(n - 2) + u':'))
        return {};
    return parts.at(n - 2);
}

class TSimBusNotifierBackend : public TUsbNotifierBackend {
public:
    TSimBusNotifierBackend(TUsbNotifier &Owner, const QString &Root, TUniqueFd Fd)
        : FOwner(Owner), FRoot(Root), FFd(std::move(Fd)), FNotifier(FFd.Get(), QSocketNotifier::Read)
    {
        FWatches[Devices].Folder = SimulatedBus::DevicesFolder(Root);
        FWatches[Ttys].Folder = Root + QStringLiteral("/class/tty");
        QObject::connect(&FNotifier, &QSocketNotifier::activated, &FOwner, [this] { ReadEvents(); });
        // What is there at start is present already, not arriving.
        Arm(Devices, nullptr);
        Arm(Ttys, nullptr);
    }
    // The socket notifier stops before the descriptor it watches is closed.
    ~TSimBusNotifierBackend() override { FNotifier.setEnabled(false); }

    QString SourceName() const override { return QStringLiteral("simulated bus"); }

private:
    struct TChange {
        bool Arrival;
        QString Name;
    };
    struct TWatch {
        QString Folder;
        int Wd = -1;
        int AncestorWd = -1;
    };
    struct TDevice {
        QString Path; // interface path
        bool NeedsTty = false; // a controller: arrives with its port
    };

    // Watches the folder of Kind, or the nearest existing folder on the way.
    // Entries already there when the watch starts are arrivals (added to
    // Changes) only when the folder appeared after the notifier was made.
    void Arm(TKind Kind, QList<TChange> *Changes)
    {
        TWatch &w = FWatches[Kind];
        if (w.Wd < 0) {
            const int wd = ::inotify_add_watch(FFd.Get(), QFile::encodeName(w.Folder).constData(), FolderMask);
            if (wd >= 0) {
                w.Wd = wd;
                DropAncestorWatch(Kind);
                Scan(Kind, Changes);
                return;
            }
        }
        if (w.Wd >= 0)
            return;
        // Walk up towards the root until a folder can be watched.
        for (QString folder = QFileInfo(w.Folder).absolutePath(); folder.size() >= FRoot.size();
             folder = QFileInfo(folder).absolutePath()) {
            if (!QFileInfo(folder).isDir())
                continue;
            const int wd = ::inotify_add_watch(FFd.Get(), QFile::encodeName(folder).constData(), AncestorMask);
            if (wd >= 0) {
                if (wd != w.AncestorWd)
                    DropAncestorWatch(Kind);
                w.AncestorWd = wd;
                // The next folder may have appeared before the watch began.
                if (QFileInfo(w.Folder).isDir())
                    Arm(Kind, Changes);
                return;
            }
            if (folder == FRoot)
                break;
        }
    }

    void DropAncestorWatch(TKind Kind)
    {
        TWatch &w = FWatches[Kind];
        const int other = FWatches[Kind == Devices ? Ttys : Devices].AncestorWd;
        // Both may share one ancestor (one watch descriptor).
        if (w.AncestorWd >= 0 && w.AncestorWd != other)
            ::inotify_rm_watch(FFd.Get(), w.AncestorWd);
        w.AncestorWd = -1;
    }

    // Reads what the watched folder of Kind holds now.
    void Scan(TKind Kind, QList<TChange> *Changes)
    {
        if (Kind == Devices) {
            for (const QString &name : SimulatedBus::DeviceFolderNames(FRoot))
                if (!FDevices.contains(name))
                    DeviceAdded(name, Changes);
        } else {
            for (const QString &name : QDir(FWatches[Ttys].Folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot))
                if (!FTtys.contains(name))
                    TtyAdded(name, Changes);
        }
    }

    void DeviceAdded(const QString &Name, QList<TChange> *Changes)
    {
        if (Name.startsWith(u'.'))
            return;
        if (FDevices.contains(Name))
            DeviceRemoved(Name, Changes); // replaced: the old one left
        TUsbDeviceIdentity identity;
        if (!SimulatedBus::ReadDevice(FWatches[Devices].Folder + u'/' + Name, identity))
            return; // garbage or already gone: not a device we can name
        const QString path = UsbInterfacePath(identity);
        if (path.isEmpty())
            return;
        FDevices.insert(
            Name,
            {path,
             identity.Vendor.compare(QLatin1String(StmVendorIdText), Qt::CaseInsensitive) == 0
                 && identity.Product.compare(QLatin1String(ControllerProductIdText), Qt::CaseInsensitive) == 0});
        Evaluate(Name, Changes);
    }

    void DeviceRemoved(const QString &Name, QList<TChange> *Changes)
    {
        FDevices.remove(Name);
        Evaluate(Name, Changes);
    }

    void TtyAdded(const QString &Name, QList<TChange> *Changes)
    {
        if (Name.startsWith(u'.'))
            return;
        const QString busPort = BusPortOfTty(FWatches[Ttys].Folder + u'/' + Name);
        if (busPort.isEmpty())
            return; // not a USB port, or already gone
        const QString previous = FTtys.value(Name);
        FTtys.insert(Name, busPort);
        if (!previous.isEmpty() && previous != busPort)
            Evaluate(previous, Changes);
        Evaluate(busPort, Changes);
    }

    void TtyRemoved(const QString &Name, QList<TChange> *Changes)
    {
        const QString busPort = FTtys.take(Name);
        if (!busPort.isEmpty())
            Evaluate(busPort, Changes);
    }

    // Reports BusPort arriving once it is complete, and leaving once it is
    // not. Without Changes (the state at start) nothing is reported.
    void Evaluate(const QString &BusPort, QList<TChange> *Changes)
    {
        const auto device = FDevices.constFind(BusPort);
        bool complete = device != FDevices.cend();
        if (complete && device->NeedsTty) {
            complete = false;
            for (auto it = FTtys.cbegin(); !complete && it != FTtys.cend(); ++it)
                complete = it.value() == BusPort;
        }
        if (complete && !FReported.contains(BusPort)) {
            FReported.insert(BusPort, device->Path);
            if (Changes)
                Changes->append({true, device->Path});
        } else if (!complete && FReported.contains(BusPort)) {
            const QString path = FReported.take(BusPort);
            if (Changes)
                Changes->append({false, path});
        }
    }

    // The watched folder of Kind itself went: everything in it left.
    void FolderGone(TKind Kind, QList<TChange> &Changes)
    {
        if (Kind == Devices) {
            for (const QString &name : FDevices.keys())
                DeviceRemoved(name, &Changes);
        } else {
            for (const QString &name : FTtys.keys())
                TtyRemoved(name, &Changes);
        }
    }

    void ReadEvents()
    {
        QList<TChange> changes;
        std::array<bool, 2> rearm{false, false};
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
                const QString name = e->len > 0 ? QFile::decodeName(e->name) : QString();
                if (e->mask & IN_Q_OVERFLOW) {
                    Resync(changes);
                    continue;
                }
                for (const TKind kind : {Devices, Ttys}) {
                    TWatch &w = FWatches[kind];
                    if (e->wd == w.Wd) {
                        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                            if (e->mask & IN_MOVE_SELF)
                                ::inotify_rm_watch(FFd.Get(), w.Wd);
                            w.Wd = -1;
                            FolderGone(kind, changes);
                            rearm[kind] = true;
                        } else if (e->mask & (IN_CREATE | IN_MOVED_TO)) {
                            kind == Devices ? DeviceAdded(name, &changes) : TtyAdded(name, &changes);
                        } else if (e->mask & (IN_DELETE | IN_MOVED_FROM)) {
                            kind == Devices ? DeviceRemoved(name, &changes) : TtyRemoved(name, &changes);
                        }
                    } else if (e->wd == w.AncestorWd) {
                        if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                            if (e->mask & IN_MOVE_SELF)
                                ::inotify_rm_watch(FFd.Get(), w.AncestorWd);
                            w.AncestorWd = -1;
                        }
                        rearm[kind] = true;
                    }
                }
            }
        }
        for (const TKind kind : {Devices, Ttys})
            if (rearm[kind])
                Arm(kind, &changes);
        // Last: a handler may destroy the notifier, and this backend with it.
        Deliver(changes);
    }

    // Events were lost: compare what is there with what we remembered.
    void Resync(QList<TChange> &Changes)
    {
        const QStringList devices = SimulatedBus::DeviceFolderNames(FRoot);
        for (const QString &name : FDevices.keys())
            if (!devices.contains(name))
                DeviceRemoved(name, &Changes);
        const QStringList ttys = QDir(FWatches[Ttys].Folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        for (const QString &name : FTtys.keys())
            if (!ttys.contains(name))
                TtyRemoved(name, &Changes);
        Scan(Devices, &Changes);
        Scan(Ttys, &Changes);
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
    TUniqueFd FFd; // the inotify instance
    QSocketNotifier FNotifier;
    std::array<TWatch, 2> FWatches;
    QHash<QString, TDevice> FDevices; // device folder name -> its identity
    QHash<QString, QString> FTtys; // tty entry name -> bus port it belongs to
    QHash<QString, QString> FReported; // bus port -> interface path reported as arrived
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
