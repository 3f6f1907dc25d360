// Starts virtual controllers on a simulated USB bus and prints the
// SYSFS_PATH to give the application.
//
//   morak-sim [--quad CANID]... [--small CANID]... [--count N] [--sysfs DIR]
//             [--tty-delay MS] [--unopenable MS]
//
// A controller's tty entry follows its USB device folder as on a real kernel
// (--tty-delay later; the controllers given at start are there whole when
// SYSFS_PATH is printed), and with --unopenable its port refuses to open for
// that long after it appeared (udev has not applied the access rule yet).
//
// Without options one quad controller with CAN ID 42 starts. While it runs it
// reads commands from its standard input, one per line, and answers each
// with one line ("ok ..." or "error: ..."):
//   list               the controllers and bootloaders on the bus
//   plug quad ID       plugs a new controller, answers "ok PORT"
//   plug small ID
//   unplug PORT        the controller on PORT (its /dev path, tty name or
//                      bus port) leaves the bus
//   dfu PORT           as if the controller got switchtodfu: it leaves, a
//                      DFU bootloader with the same serial arrives, and when
//                      that leaves DFU mode the controller comes back
// Runs until SIGINT or SIGTERM (the end of its input does not stop it), then
// unplugs everything and removes the tree it made.
#include "sim/uSimulatedControllerBus.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

int SignalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(SignalPipe[1], &c, 1);
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: morak-sim [--quad CANID]... [--small CANID]... [--count N] [--sysfs DIR]\n"
                 "                 [--tty-delay MS] [--unopenable MS]\n"
                 "  --tty-delay MS   a plugged controller's tty follows its USB device after MS\n"
                 "                   (default 20; -1: before it, the old order)\n"
                 "  --unopenable MS  a new port cannot be opened for MS after it appeared\n");
    return 2;
}

// Splits standard input into lines and answers each.
class TCommandReader {
public:
    explicit TCommandReader(TSimulatedControllerBus &Bus) : FBus(Bus), FNotifier(STDIN_FILENO, QSocketNotifier::Read)
    {
        QObject::connect(&FNotifier, &QSocketNotifier::activated, [this] { Read(); });
    }

private:
    void Read()
    {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            FNotifier.setEnabled(false); // end of input: keep running
            return;
        }
        FPending.append(buffer, n);
        qsizetype end;
        while ((end = FPending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(FPending.left(end)).trimmed();
            FPending.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            std::printf("%s\n", qPrintable(FBus.Execute(line)));
            std::fflush(stdout);
        }
        if (FPending.size() > 4096)
            FPending.clear(); // no line is that long
    }

    TSimulatedControllerBus &FBus;
    QSocketNotifier FNotifier;
    QByteArray FPending;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<TVirtualController::TOptions> wanted;
    QString sysfsDir;
    std::optional<int> ttyDelayMs, unopenableMs;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        if (i + 1 >= args.size())
            return Usage();
        bool ok = false;
        const QString value = args[++i];
        if (a == QLatin1String("--quad") || a == QLatin1String("--small")) {
            TVirtualController::TOptions o;
            o.HardwareType = a == QLatin1String("--quad") ? QStringLiteral("1") : QStringLiteral("2");
            o.CanId = value.toInt(&ok);
            if (!ok || o.CanId < 0 || o.CanId > 63)
                return Usage();
            wanted.push_back(o);
        } else if (a == QLatin1String("--count")) {
            const int n = value.toInt(&ok);
            if (!ok || n < 1 || n > 64)
                return Usage();
            for (int k = 0; k < n; ++k) {
                TVirtualController::TOptions o;
                o.HardwareType = (k % 2 == 0) ? QStringLiteral("1") : QStringLiteral("2");
                o.CanId = k % 64;
                wanted.push_back(o);
            }
        } else if (a == QLatin1String("--sysfs")) {
            sysfsDir = value;
        } else if (a == QLatin1String("--tty-delay") || a == QLatin1String("--unopenable")) {
            const int ms = value.toInt(&ok);
            if (!ok || ms < (a == QLatin1String("--tty-delay") ? -1 : 0) || ms > 60000)
                return Usage();
            (a == QLatin1String("--tty-delay") ? ttyDelayMs : unopenableMs) = ms;
        } else {
            return Usage();
        }
    }
    if (wanted.empty())
        wanted.push_back(TVirtualController::TOptions{});

    std::unique_ptr<QTemporaryDir> temp;
    QString root = sysfsDir;
    if (root.isEmpty()) {
        temp = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/morak-sim-XXXXXX"));
        if (temp->isValid())
            root = temp->path();
    } else {
        QDir().mkpath(root);
        root = QDir(root).absolutePath();
    }
    auto bus = std::make_unique<TSimulatedControllerBus>(root);
    if (root.isEmpty() || !bus->IsValid()) {
        std::fprintf(stderr, "morak-sim: cannot create the simulated bus folder\n");
        return 1;
    }
    // The controllers given on the command line are plugged in before anyone
    // looks: their ports are there when SYSFS_PATH is printed. The knobs
    // apply to those plugged later.
    const int laterTtyDelayMs = ttyDelayMs.value_or(bus->TtyDelayMs);
    bus->TtyDelayMs = std::min(laterTtyDelayMs, 0);
    QStringList ports;
    for (const TVirtualController::TOptions &o : wanted) {
        const QString port = bus->Plug(o);
        if (port.isEmpty()) {
            std::fprintf(stderr, "morak-sim: cannot start a controller (pseudo-terminal or bus folder)\n");
            return 1;
        }
        ports << port;
    }

    bus->TtyDelayMs = laterTtyDelayMs;
    bus->TtyUnopenableMs = unopenableMs.value_or(bus->TtyUnopenableMs);

    std::printf("SYSFS_PATH=%s\n", qPrintable(root));
    for (const QString &port : ports) {
        const TVirtualController *c = bus->Controller(port);
        std::printf("%s CAN_ID=%s HARDWARE_TYPE=%s UNIQUE_ID=%s\n", qPrintable(port),
                    qPrintable(c->Value(QStringLiteral("CAN_ID"))),
                    qPrintable(c->Value(QStringLiteral("HARDWARE_TYPE"))), qPrintable(c->UniqueId()));
    }
    std::fflush(stdout);

    if (::pipe2(SignalPipe, O_CLOEXEC) != 0)
        return 1;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    QSocketNotifier stopRequest(SignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&stopRequest, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    TCommandReader reader(*bus);
    app.exec();
    bus.reset(); // unplugs every device, removing its folders
    return 0;
}
