#pragma once
// Tells the main window when a USB device arrives or leaves, naming it by its
// device interface path (see uUsbInterfacePath.h). One interface over the
// backends, chosen when the notifier is made:
//   - a registered backend that applies (RegisterUsbNotifierBackend below:
//     the simulated bus of simbus/ when the program carries it);
//   - Linux: a udev monitor of usb/usb_device and tty, the "udev" source
//     when udevd runs, else the "kernel" source; a controller in normal mode
//     is reported by its tty's event (its port is there and, from the udev
//     source, its rules ran), every other device by its usb_device event;
//   - Windows: a hidden window registered for device interface notifications
//     (USB devices, and COM ports: a controller in normal mode is reported
//     by its COM port interface, once the port exists).
// Events are delivered on the thread that made the notifier (the main
// thread), in the order they happened: an event that comes while a handler
// runs (and processes events) waits until that handler has returned. A
// handler's exception is swallowed. Nothing polls: the backends wake only
// when the system reports a change.
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

using TUsbNotifyProc = std::function<void(QObject *Sender, const QString &DeviceName)>;

class TUsbNotifier;

class TUsbNotifierBackend {
public:
    virtual ~TUsbNotifierBackend() = default;
    // "simulated bus", "udev", "kernel", "device notifications".
    virtual QString SourceName() const = 0;
};

class TUsbNotifier : public QObject {
public:
    explicit TUsbNotifier(QObject *AOwner = nullptr);
    ~TUsbNotifier() override;
    TUsbNotifier(const TUsbNotifier &) = delete;
    TUsbNotifier &operator=(const TUsbNotifier &) = delete;

    TUsbNotifyProc OnUsbArrival;
    TUsbNotifyProc OnUsbRemoval;

    // Whether a backend watches; when not, ErrorText says why (the notifier
    // then never fires, and nothing else fails).
    bool Watching() const { return FBackend != nullptr; }
    QString ErrorText() const { return FErrorText; }
    QString SourceName() const { return FBackend ? FBackend->SourceName() : QString(); }

    // Backends report here (on the notifier's thread): Post queues an event,
    // Dispatch delivers what is queued unless a delivery is already running
    // further up the stack (which then delivers it, in order).
    void Post(bool Arrival, const QString &DeviceName);
    void Dispatch();
    void Notify(bool Arrival, const QString &DeviceName)
    {
        Post(Arrival, DeviceName);
        Dispatch();
    }

private:
    struct TEvent {
        bool Arrival;
        QString Name;
    };
    std::unique_ptr<TUsbNotifierBackend> FBackend;
    QString FErrorText;
    QList<TEvent> FPending;
    bool FDispatching = false;
    // Cleared by the destructor, so a dispatch loop on the stack stops.
    std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
};

// Makes a backend that stands in for the platform's own where it applies.
// Null with Error empty: it does not apply here, the next one is asked. Null
// with Error set: it applies but cannot watch; the notifier reports Error and
// does not fall back to the platform's backend, which would watch the wrong
// devices.
using TUsbNotifierBackendFactory
    = std::function<std::unique_ptr<TUsbNotifierBackend>(TUsbNotifier &Owner, QString &Error)>;
// Registered factories are asked, in registration order, before the
// platform's backend by every notifier made afterwards. A program registers
// them at its start, before it makes a notifier. Register returns an id (> 0)
// for Unregister, which leaves notifiers already made as they are.
int RegisterUsbNotifierBackend(TUsbNotifierBackendFactory Factory);
void UnregisterUsbNotifierBackend(int Id);

// The platform's backend (uUsbNotifierLinux.cpp, uUsbNotifierWindows.cpp);
// null with Error set when none can be made.
std::unique_ptr<TUsbNotifierBackend> CreateUsbNotifierBackend(TUsbNotifier &Owner, QString &Error);

#if defined(__linux__)
// The udev backend on the given monitor source ("udev" or "kernel"); the
// platform's backend picks "udev" when udevd runs.
std::unique_ptr<TUsbNotifierBackend> CreateUdevNotifierBackend(TUsbNotifier &Owner, const QString &Source,
                                                               QString &Error);
#endif
