// Program entry: --help and --version answer on stdout without a display;
// otherwise the main window, then the update window, then the message loop
// until the main window closes.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/uFrmCheckUpdate.h"
#include "app/uFrmMain.h"
#if KORVANE_SIMULATION
#include "simbus/uSimulatedBusBackends.h"
#endif

namespace {

// Matches the desktop entry and AppStream id, so desktops (Wayland's app id in
// particular) find the icon and entry of the running window.
constexpr const char *DesktopFileName = "com.korvane.ConfigUpdate";

void PrintUsage()
{
    std::fputs("Usage: korvane-config-update [OPTION]\n"
               "Configures Morak Quad and Morak Small motor controllers over USB and\n"
               "updates their firmware. Without an option it opens the main window.\n"
               "\n"
               "  -h, --help     show this help and exit\n"
               "      --version  show the version and exit\n"
               "\n"
               "Qt's own options (-platform, -style, ...) are accepted as well.\n",
               stdout);
}

// True when --help or --version was given and answered. Runs before
// QApplication exists: QApplication needs a display and would abort without
// one before the option could be answered.
bool AnswerInfoOption(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage();
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korvane-config-update %s\n", KORVANE_APP_VERSION);
            return true;
        }
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (AnswerInfoOption(argc, argv)) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            std::fputs("korvane-config-update: cannot write to standard output\n", stderr);
            return 1;
        }
        return 0;
    }

    QApplication app(argc, argv);
    QGuiApplication::setDesktopFileName(QString::fromLatin1(DesktopFileName));
#if KORVANE_SIMULATION
    // Before the window makes its notifier and lists DFU devices.
    SimulatedBus::RegisterBackends();
#endif

    auto mainWindow = std::make_unique<TfrmMain>();
    frmMain = mainWindow.get();
    auto updateWindow = std::make_unique<TfrmCheckUpdate>();
    frmCheckUpdate = updateWindow.get();

    mainWindow->show();
    const int result = app.exec();

    mainWindow.reset();
    updateWindow.reset();
    return result;
}
