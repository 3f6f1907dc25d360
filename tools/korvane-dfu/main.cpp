// korvane-dfu: DFU files and DFU devices from the command line.
#include "tools/korvane-dfu/uToolCommands.h"

#include <QCoreApplication>

#include <cstdio>

namespace {

void Usage()
{
    std::fprintf(stderr,
                 "usage: korvane-dfu COMMAND [ARGS]\n"
                 "  convert ...                        Intel HEX to DFU file\n"
                 "  info FILE                          describe a DFU file\n"
                 "  list [--simulated]                 list DFU devices\n"
                 "  flash FILE [--verify] [--leave] [--simulated]\n"
                 "                                     erase and download a DFU file\n"
                 "  leave [--simulated]                leave DFU mode\n");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    if (args.isEmpty()) {
        Usage();
        return 2;
    }
    const QString command = args.takeFirst();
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
    if (command == QLatin1String("--help") || command == QLatin1String("-h") || command == QLatin1String("help")) {
        Usage();
        return 0;
    }
    std::fprintf(stderr, "korvane-dfu: unknown command '%s' (korvane-dfu --help lists them)\n",
                 command.toLocal8Bit().constData());
    return 2;
}
