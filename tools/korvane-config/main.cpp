// korvane-config: a controller's settings from the command line, over the
// controller session the window uses.
#include "tools/korvane-config/uConfigCommands.h"
#include "tools/korvane-config/uConfigOutput.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <map>

namespace {

// Appended to the application description, so it appears in every help text: the one printed for
// --help, the one usage() prints to stderr, and the one handed to commands as the context's usage
// text.
const char *const kCommands = "Commands:\n"
                              "  list                  every controller: port, serial, hardware, CAN ID, firmware\n"
                              "  get [NAME...]         settings as NAME=value (all when none is named)\n"
                              "  set NAME=VALUE...     write settings (Booleans 0/1 or true/false), then read back\n"
                              "  export FILE           save the settings to a settings file\n"
                              "  import FILE           write what differs from the file, then read back\n"
                              "  diff FILE             the differences (exit 0 when equal, 1 when not)\n"
                              "  defaults              factory values (asks first unless --yes)\n"
                              "  led [on|off]          the controller's LED\n"
                              "  dfu                   restart the controller in DFU mode\n"
                              "With neither --port nor --serial the only controller present is used.\n"
                              "Exit status: 0 success, 1 failure of the controller or the file, 2 wrong usage.\n";

using TCommand = std::function<int(const TConfigContext &, const QStringList &)>;

// Parses the command line, answers --help and --version itself, then looks the first positional
// argument up in the command table and calls that command with the remaining positional arguments.
// Every path returns an exit code, which main hands to the event loop.
int Run(const QStringList &Arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Reads and writes the settings of Morak controllers.\n")
                                     + QLatin1String(kCommands));
    // With this mode a single-dash word such as -port is read as --port, not as a cluster of
    // one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption port({QStringLiteral("p"), QStringLiteral("port")},
                                  QStringLiteral("The controller on this serial port."), QStringLiteral("NAME"));
    const QCommandLineOption serial({QStringLiteral("s"), QStringLiteral("serial")},
                                    QStringLiteral("The controller with this USB serial."), QStringLiteral("TEXT"));
    const QCommandLineOption json(QStringLiteral("json"),
                                  QStringLiteral("Results as JSON, one object per line; log text on stderr."));
    const QCommandLineOption yes({QStringLiteral("y"), QStringLiteral("yes")},
                                 QStringLiteral("Do without asking (defaults, import of another hardware's file)."));
    parser.addOptions({port, serial, json, yes});
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("What to do (see Commands)."));
    parser.addPositionalArgument(QStringLiteral("args"), QStringLiteral("The command's arguments."),
                                 QStringLiteral("[ARGS...]"));

    // parse() is used rather than process(), because process() exits the program itself on an
    // error; here the failure becomes an exit code returned through the event loop.
    const bool parsed = parser.parse(Arguments);
    // A command line that does not parse still answers in JSON when asked to.
    const TConfigOutput out(parsed ? parser.isSet(json) : Arguments.contains(QStringLiteral("--json")));
    // Help text goes to stderr while the error itself goes through the output object, so in JSON
    // mode stdout still carries only the error object, with exit status 2.
    const auto usage = [&](const QString &Message) {
        std::fputs(qPrintable(parser.helpText()), stderr);
        return out.Error(QStringLiteral("usage"), Message, ExitUsage);
    };
    if (!parsed)
        return usage(parser.errorText());
    // An explicit request for help is not an error: the help goes to stdout and the exit status is
    // 0.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        return ExitOk;
    }
    if (parser.isSet(version)) {
        std::printf("korvane-config %s\n", KORVANE_VERSION);
        return ExitOk;
    }
    // The first positional argument is the command name; takeFirst removes it, so args keeps only
    // that command's own arguments.
    QStringList args = parser.positionalArguments();
    if (args.isEmpty())
        return usage(QStringLiteral("no command given"));
    const QString command = args.takeFirst();
    // Built once on the first call. The lookup is an exact, case-sensitive match on the name, so
    // "List" is reported as an unknown command.
    static const std::map<QString, TCommand> commands = {
        {QStringLiteral("list"), CmdList},         {QStringLiteral("get"), CmdGet},
        {QStringLiteral("set"), CmdSet},           {QStringLiteral("export"), CmdExport},
        {QStringLiteral("import"), CmdImport},     {QStringLiteral("diff"), CmdDiff},
        {QStringLiteral("defaults"), CmdDefaults}, {QStringLiteral("led"), CmdLed},
        {QStringLiteral("dfu"), CmdDfu},
    };
    const auto found = commands.find(command);
    if (found == commands.end())
        return usage(QStringLiteral("unknown command '") + command + u'\'');
    // An option that is not set yields an empty value, and an empty Port or Serial means "no
    // filter" further on. The two checks below stop an option that was given but left empty from
    // silently turning into no filter.
    const TConfigContext context{out, parser.value(port), parser.value(serial), parser.isSet(yes), parser.helpText()};
    if (parser.isSet(port) && context.Port.isEmpty())
        return usage(QStringLiteral("--port needs a port name"));
    if (parser.isSet(serial) && context.Serial.isEmpty())
        return usage(QStringLiteral("--serial needs a serial"));
    // The command's return value is the program's exit status.
    return found->second(context, args);
}

} // namespace

int main(int argc, char *argv[])
{
    // The application object must exist before arguments() is read and before the event loop runs.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("korvane-config"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KORVANE_VERSION));
    // The command runs inside the event loop: the serial port's hand-offs
    // and the session's timers are events, served while the command waits.
    int code = ExitFailed;
    // A zero-delay single shot runs Run only once exec() has started the loop. The lambda stores
    // the exit code through the captured reference and then ends the loop; code starts as
    // ExitFailed in case exec() returns without the lambda having run.
    QTimer::singleShot(0, &app, [&] {
        code = Run(QCoreApplication::arguments());
        QCoreApplication::exit(code);
    });
    app.exec();
    // Returns the code Run produced, which is the same value the lambda passed to exit().
    return code;
}
