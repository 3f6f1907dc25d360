// Starts virtual controllers on pseudo-terminals, writes their fake sysfs
// entries and prints the SYSFS_PATH to give the application.
//
//   morak-sim [--quad CANID]... [--small CANID]... [--count N] [--sysfs DIR]
//
// Without options one quad controller with CAN ID 42 starts. Runs until
// SIGINT or SIGTERM, then unplugs every controller and removes the tree.
#include "sim/uFakeSysfs.h"
#include "sim/uVirtualController.h"

#include <QCoreApplication>
#include <QStringList>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <poll.h>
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
    std::fprintf(stderr, "usage: morak-sim [--quad CANID]... [--small CANID]... [--count N] [--sysfs DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::vector<TVirtualController::TOptions> wanted;
    QString sysfsDir;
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
        } else {
            return Usage();
        }
    }
    if (wanted.empty())
        wanted.push_back(TVirtualController::TOptions{});

    std::unique_ptr<TFakeSysfs> sysfs =
        sysfsDir.isEmpty() ? std::make_unique<TFakeSysfs>() : std::make_unique<TFakeSysfs>(sysfsDir);
    if (!sysfs->IsValid()) {
        std::fprintf(stderr, "morak-sim: cannot create the sysfs folder\n");
        return 1;
    }
    std::vector<std::unique_ptr<TVirtualController>> controllers;
    for (size_t k = 0; k < wanted.size(); ++k) {
        auto c = std::make_unique<TVirtualController>(wanted[k]);
        if (!c->IsValid()) {
            std::fprintf(stderr, "morak-sim: cannot create a pseudo-terminal\n");
            return 1;
        }
        const QString tty = QStringLiteral("ttyACM%1").arg(k);
        if (!c->RegisterInSysfs(*sysfs, tty)) {
            std::fprintf(stderr, "morak-sim: cannot write the sysfs entry\n");
            return 1;
        }
        // Like the real device: it restarts (vanishes) after switchtodfu.
        c->SetUnplugOnDfu(true);
        controllers.push_back(std::move(c));
    }

    std::printf("SYSFS_PATH=%s\n", qPrintable(sysfs->Root()));
    for (const auto &c : controllers) {
        std::printf("%s CAN_ID=%s HARDWARE_TYPE=%s UNIQUE_ID=%s\n", qPrintable(c->PortName()),
                    qPrintable(c->Value(QStringLiteral("CAN_ID"))), qPrintable(c->Value(QStringLiteral("HARDWARE_TYPE"))),
                    qPrintable(c->UniqueId()));
    }
    std::fflush(stdout);

    if (::pipe(SignalPipe) != 0)
        return 1;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    pollfd p{SignalPipe[0], POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
    }
    controllers.clear();  // unplugs each, removing its sysfs entry
    sysfs.reset();
    return 0;
}
