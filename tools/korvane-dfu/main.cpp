// korvane-dfu: DFU files and DFU devices from the command line.
#include "tools/korvane-dfu/uToolCommands.h"
#include "tools/korvane-dfu/uToolOutput.h"
#if KORVANE_SIMULATION
#include "simbus/uSimulatedBusBackends.h"
#endif

#include <QCoreApplication>

#include <cstdio>

namespace {

// Usage text, printed to stdout for help and to stderr when no command is given. The simulation
// line is joined in by literal concatenation only in builds with simulation.
const char *const kUsage = "usage: korvane-dfu COMMAND [ARGS]\n"
                           "  convert IN.hex [--vid 0483] [--pid DF11] [--version 2200]\n"
                           "                                     Intel HEX to DFU file (IN.dfu)\n"
                           "  info FILE.dfu                      describe a DFU file\n"
                           "  list                               list DFU devices, their targets and sectors\n"
                           "  flash FILE.dfu [--verify] [--leave] [--mass-erase]\n"
                           "                                     erase (the touched sectors, or all with\n"
                           "                                     --mass-erase) and download a DFU file\n"
                           "  leave [--address 08000000]         leave DFU mode, starting the application\n"
                           "                                     (at the first sector, or at the address)\n"
                           "  unprotect                          remove read protection (erases the flash)\n"
                           "  --help, --version\n"
                           "Device commands take --serial TEXT (the device with that USB serial; needed\n"
                           "when several are present) and use only 0483:DF11 devices unless --vid HEX\n"
                           "and --pid HEX name others.\n"
                           "--json: stdout carries only JSON, one object per line; text goes to stderr.\n"
#if KORVANE_SIMULATION
                           "Device commands take --simulated to use a simulated STM32 bootloader.\n"
#endif
                           "Exit status: 0 success, 1 failure, 2 wrong command line.\n";

} // namespace

// The exit status is 2 for a wrong command line caught here; otherwise it is whatever the chosen
// command returns.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
#if KORVANE_SIMULATION
    // The devices of a simulated bus when SYSFS_PATH names one.
    SimulatedBus::RegisterBackends();
#endif
    QStringList args = QCoreApplication::arguments();
    // Drops the program name, so only the user's arguments remain.
    args.removeFirst();
    // --json anywhere: stdout carries only JSON.
    JsonOutput = args.removeAll(QStringLiteral("--json")) > 0;
    if (args.isEmpty()) {
        std::fputs(kUsage, stderr);
        EmitError("usage", "no command given");
        return 2;
    }
    const QString command = args.takeFirst();
    // Help is recognised only as the first argument; a --help after a command word is passed to
    // that command as an ordinary argument.
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == QLatin1String("--version")) {
        std::printf("korvane-dfu %s\n", KORVANE_VERSION);
        return 0;
    }
    // Each command gets the remaining arguments, with the command word and --json already removed.
    if (command == QLatin1String("convert"))
        return CmdConvert(args);
    if (command == QLatin1String("info"))
        return CmdInfo(args);
    if (command == QLatin1String("list"))
        return CmdList(args);
    if (command == QLatin1String("flash"))
        return CmdFlash(args);
    if (command == QLatin1String("leave"))
        return CmdLeave(args);
    if (command == QLatin1String("unprotect"))
        return CmdUnprotect(args);
    // An unknown command is reported twice: as text on stderr, and through EmitError as a "usage"
    // error.
    const std::string unknown = "unknown command '" + command.toStdString() + "' (korvane-dfu --help lists them)";
    std::fprintf(stderr, "korvane-dfu: %s\n", unknown.c_str());
    EmitError("usage", unknown);
    return 2;
}
