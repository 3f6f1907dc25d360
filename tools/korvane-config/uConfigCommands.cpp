/*
 * Carries out each command-line command against one controller and reports the outcome through the
 * shared output object: Line for text, Object and Result for JSON records, and Error, which also
 * returns the exit code. Each command first checks the shape of its arguments, then uses Connect
 * to choose and open a controller, and only then acts through the link and its session. The
 * helpers share one convention: they return false after storing the exit code in their Exit
 * parameter, so callers chain them with && and return that code unchanged. Every write goes
 * through WriteAndVerify, which writes, rereads the controller and compares each value as wire
 * text.
 */
#include "tools/korvane-config/uConfigCommands.h"

#include "device/uSerialPortUtils.h"
#include "protocol/uSettingsFile.h"
#include "tools/korvane-config/uConfigOutput.h"
#include "tools/korvane-config/uControllerLink.h"
#include "tools/korvane-config/uSettingArguments.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cstdio>

namespace {

// Separates the fields of one text line, as in "COM3  serial (none)".
const QString Sep = QStringLiteral("  ");

// A controller told switchtodfu leaves the bus well within this.
constexpr int DfuRestartTimeoutMs = 5000;

// Every result and error about a controller carries these two fields, so a script reading JSON
// lines can tell which controller a line concerns.
QJsonObject PortFields(const TControllerPort &Port)
{
    return {{QStringLiteral("port"), Port.Port}, {QStringLiteral("serial"), Port.Serial}};
}

// An empty serial is shown as "(none)", e.g. port COM3 with no serial gives "COM3  serial (none)".
QString PortText(const TControllerPort &Port)
{
    return Port.Port + Sep + QStringLiteral("serial ")
        + (Port.Serial.isEmpty() ? QStringLiteral("(none)") : Port.Serial);
}

QJsonArray ToArray(const QStringList &List)
{
    return QJsonArray::fromStringList(List);
}

// A bad name or value: the message says it all.
int UsageError(const TConfigContext &Ctx, const QString &Message)
{
    // Unlike ShapeError, it prints no help text: a bad setting name or value is explained fully by
    // the message alone.
    return Ctx.Out.Error(QStringLiteral("usage"), Message, ExitUsage);
}

// A command line of the wrong shape: the usage with it.
int ShapeError(const TConfigContext &Ctx, const QString &Message)
{
    // The help goes to stderr so that in JSON mode stdout holds nothing but the error object.
    std::fputs(qPrintable(Ctx.Usage), stderr);
    return UsageError(Ctx, Message);
}

// Chooses the controller (--port, --serial, or the only one) and opens it.
// False with the exit code set when there is none to talk to.
bool Connect(const TConfigContext &Ctx, TControllerLink &Link, int &Exit)
{
    // ChooseController filters the controller ports found in the system's port list by --port and
    // --serial; when both are empty, all of them are candidates.
    const TControllerChoice choice
        = ChooseController(ControllerPorts(TACSerialPort::GetComPortList()), Ctx.Port, Ctx.Serial);
    // The message names whichever filters were given, e.g. "no controller found with serial X on
    // port Y", and the exit status is 1.
    if (choice.Outcome == TChoiceOutcome::NoneFound) {
        QString message = QStringLiteral("no controller found");
        if (!Ctx.Serial.isEmpty())
            message += QStringLiteral(" with serial ") + Ctx.Serial;
        if (!Ctx.Port.isEmpty())
            message += QStringLiteral(" on port ") + Ctx.Port;
        Exit = Ctx.Out.Error(QStringLiteral("no-controller"), message, ExitFailed);
        return false;
    }
    // Finding several controllers is treated as wrong usage (exit 2), not as a failure: the user
    // must narrow the choice. The candidates are listed both in the text and as a JSON array.
    if (choice.Outcome == TChoiceOutcome::Several) {
        QString message = QString::number(choice.Candidates.size())
            + QStringLiteral(" controllers found; choose one with --serial or --port:");
        QJsonArray controllers;
        for (const TControllerPort &port : choice.Candidates) {
            message += QStringLiteral("\n  ") + PortText(port);
            controllers.append(PortFields(port));
        }
        Exit = Ctx.Out.Error(QStringLiteral("several-controllers"), message, ExitUsage,
                             {{QStringLiteral("controllers"), controllers}});
        return false;
    }
    QString error;
    // Callers use link.Record() directly after a successful Connect, without calling Read
    // themselves.
    if (!Link.Open(choice.Chosen, error)) {
        Exit = Ctx.Out.Error(QStringLiteral("port"), error, ExitFailed, PortFields(choice.Chosen));
        return false;
    }
    return true;
}

// Reads the controller again and compares each value written; false with
// the exit code set when the controller does not hold them.
bool ReadBack(const TConfigContext &Ctx, TControllerLink &Link, const QList<TSettingWrite> &Expected,
              const QStringList &Written, int &Exit)
{
    QString error;
    // The fields are built before the read, so both error paths below carry the port and the list
    // of what was already written.
    QJsonObject fields = PortFields(Link.Port());
    fields.insert(QStringLiteral("written"), ToArray(Written));
    // The reread replaces the record, which is then checked against what was expected; if the
    // reread fails, it is reported as a timeout.
    if (!Link.Read(error)) {
        Exit = Ctx.Out.Error(QStringLiteral("timeout"), QStringLiteral("reading back: ") + error, ExitFailed, fields);
        return false;
    }
    QStringList wrong;
    for (const TSettingWrite &write : Expected) {
        // The held value is turned into the same wire text form the write used, so a plain string
        // comparison decides. Only the settings that were written are checked.
        const QString held = WireText(Link.Record().property(write.Name.toLatin1().constData()));
        if (held != write.WireText)
            wrong << write.Name + QStringLiteral(": wrote ") + write.WireText + QStringLiteral(", reads ") + held;
    }
    // All mismatches are collected first and reported together, joined with "; ", under the error
    // kind "read-back".
    if (!wrong.isEmpty()) {
        fields.insert(QStringLiteral("mismatches"), ToArray(wrong));
        Exit = Ctx.Out.Error(QStringLiteral("read-back"),
                             QStringLiteral("the controller does not hold what was written: ")
                                 + wrong.join(QStringLiteral("; ")),
                             ExitFailed, fields);
        return false;
    }
    return true;
}

// Writes, reporting each value written, then reads back. False with the
// exit code set when a write was refused or unanswered, or the read-back
// differs.
bool WriteAndVerify(const TConfigContext &Ctx, TControllerLink &Link, const QList<TSettingWrite> &Writes,
                    QStringList &Written, int &Exit)
{
    // The outcome holds the writes that succeeded and at most one failing setting name, plus
    // whether that setting went unanswered or was refused.
    const TWriteOutcome outcome = Link.Write(Writes);
    // Written is set before the failure check, so the caller learns of partial progress even on
    // failure.
    Written = outcome.Written;
    // Each successful write is reported as soon as it is known, even when a later write fails, so
    // the user sees what changed.
    for (const QString &line : outcome.Written)
        Ctx.Out.Line(QStringLiteral("written ") + line);
    if (!outcome.FailedName.isEmpty()) {
        QJsonObject fields = PortFields(Link.Port());
        fields.insert(QStringLiteral("setting"), outcome.FailedName);
        fields.insert(QStringLiteral("written"), ToArray(outcome.Written));
        // Tells the user which settings had already been written before the one that failed.
        const QString before = outcome.Written.isEmpty()
            ? QStringLiteral(" (nothing was written before it)")
            : QStringLiteral(" (written before it: ") + outcome.Written.join(QStringLiteral(", ")) + u')';
        // A missing reply is reported as a timeout; a refusal is reported as refused, together
        // with the controller's reason.
        if (outcome.NoReply) {
            Exit = Ctx.Out.Error(QStringLiteral("timeout"),
                                 outcome.FailedName + QStringLiteral(": the controller did not answer the write")
                                     + before,
                                 ExitFailed, fields);
        } else {
            fields.insert(QStringLiteral("reason"), outcome.Refusal);
            Exit = Ctx.Out.Error(QStringLiteral("refused"),
                                 outcome.FailedName + QStringLiteral(" refused by the controller: ") + outcome.Refusal
                                     + before,
                                 ExitFailed, fields);
        }
        return false;
    }
    // Reached only when every write was accepted.
    return ReadBack(Ctx, Link, Writes, Written, Exit);
}

// For commands that take no arguments: the first extra argument is named in the usage error.
bool NoArguments(const TConfigContext &Ctx, const QString &Command, const QStringList &Args, int &Exit)
{
    if (Args.isEmpty())
        return true;
    Exit = ShapeError(Ctx, Command + QStringLiteral(": unexpected argument '") + Args.first() + u'\'');
    return false;
}

// Exactly one argument, the file path; none and too many each get their own message, with exit
// status 2.
bool OneFile(const TConfigContext &Ctx, const QString &Command, const QStringList &Args, int &Exit)
{
    if (Args.size() == 1)
        return true;
    Exit = ShapeError(Ctx,
                      Args.isEmpty() ? Command + QStringLiteral(": no file given")
                                     : Command + QStringLiteral(": more than one file given"));
    return false;
}

// Reads a settings file, logging what it skips; false with the exit code set
// when it is refused.
bool ReadSettingsFile(const TConfigContext &Ctx, const QString &Path, TSettingsFileContent &Content, int &Exit)
{
    // A file that cannot be read is a "file" error with exit status 1.
    const TSettingsReadResult read = TSettingsFile::Read(Path);
    if (!read.Ok) {
        Exit = Ctx.Out.Error(QStringLiteral("file"), Path + QStringLiteral(": ") + read.Error, ExitFailed,
                             {{QStringLiteral("file"), Path}});
        return false;
    }
    // Unknown keys and settings missing from the file are only logged, not treated as errors: the
    // rest of the file is still used.
    for (const QString &key : read.Content.UnknownKeys)
        Ctx.Out.Log(Path + QStringLiteral(": unknown key '") + key + QStringLiteral("' skipped"));
    if (!read.Content.MissingSettings.isEmpty())
        Ctx.Out.Log(Path + QStringLiteral(": not in the file, left as they are: ")
                    + read.Content.MissingSettings.join(QStringLiteral(", ")));
    // Content is filled only on success.
    Content = read.Content;
    return true;
}

// What import and diff start with: their one file read and checked, then the
// chosen controller opened and read.
bool ReadFileThenConnect(const TConfigContext &Ctx, const QString &Command, const QStringList &Args,
                         TSettingsFileContent &Content, TControllerLink &Link, int &Exit)
{
    // Order matters: the argument shape is checked, then the file, then the controller. A bad file
    // therefore fails without opening any port, and short-circuiting keeps the exit code of the
    // first failure.
    return OneFile(Ctx, Command, Args, Exit) && ReadSettingsFile(Ctx, Args.first(), Content, Exit)
        && Connect(Ctx, Link, Exit);
}

} // namespace

int CmdList(const TConfigContext &Ctx, const QStringList &Args)
{
    int exit = ExitOk;
    if (!NoArguments(Ctx, QStringLiteral("list"), Args, exit))
        return exit;
    // Only the candidate list is used here. --port and --serial narrow the listing, and finding
    // several controllers is not an error.
    const TControllerChoice choice
        = ChooseController(ControllerPorts(TACSerialPort::GetComPortList()), Ctx.Port, Ctx.Serial);
    // With no candidates, the result still reports a count of 0 and the exit status is 0.
    if (choice.Candidates.isEmpty())
        Ctx.Out.Line(QStringLiteral("No controller found."));
    int read = 0;
    // One link is reused for all ports and closed after each one.
    TControllerLink link(Ctx.Out);
    for (const TControllerPort &port : choice.Candidates) {
        QJsonObject object = PortFields(port);
        object.insert(QStringLiteral("type"), QStringLiteral("controller"));
        QString error;
        // A port that cannot be opened is reported both as a text line and as a JSON object with
        // an error. Listing continues with the next port, and the final exit status becomes 1.
        if (!link.Open(port, error)) {
            link.Close();
            Ctx.Out.Log(QStringLiteral("korvane-config: ") + error);
            Ctx.Out.Line(PortText(port) + Sep + QStringLiteral("not readable: ") + error);
            object.insert(QStringLiteral("error"), error);
            Ctx.Out.Object(object);
            exit = ExitFailed;
            continue;
        }
        const TSharedData &record = link.Record();
        link.Close();
        ++read;
        Ctx.Out.Line(PortText(port) + Sep + record.GetHardwareTypeName() + Sep + QStringLiteral("CAN ID ")
                     + QString::number(record.CAN_ID()) + Sep + QStringLiteral("firmware ") + record.FIRMWARE_VERSION()
                     + Sep + QStringLiteral("unique ID ") + record.UNIQUE_ID());
        object.insert(QStringLiteral("hardware"), record.GetHardwareTypeName());
        object.insert(QStringLiteral("can_id"), record.CAN_ID());
        object.insert(QStringLiteral("firmware"), record.FIRMWARE_VERSION());
        object.insert(QStringLiteral("unique_id"), record.UNIQUE_ID());
        Ctx.Out.Object(object);
    }
    // The failed count is the candidates minus the ports read, e.g. 3 candidates with 2 read gives
    // "1 controller port(s) could not be read".
    if (exit != ExitOk)
        return Ctx.Out.Error(QStringLiteral("port"),
                             QString::number(choice.Candidates.size() - read)
                                 + QStringLiteral(" controller port(s) could not be read"),
                             exit);
    // The count covers only the controllers that were read.
    Ctx.Out.Result(QStringLiteral("list"), {{QStringLiteral("count"), read}});
    return ExitOk;
}

int CmdGet(const TConfigContext &Ctx, const QStringList &Args)
{
    // Names are checked before connecting, so a typo exits with status 2 without touching any
    // port.
    for (const QString &name : Args)
        if (!IsSettingName(name))
            return UsageError(Ctx, QStringLiteral("unknown setting '") + name + u'\'');
    TControllerLink link(Ctx.Out);
    int exit = ExitOk;
    if (!Connect(Ctx, link, exit))
        return exit;
    QJsonObject settings;
    // Output follows the order of PropertyNames, not the order of the arguments, and a name given
    // twice is printed only once.
    for (const QString &name : TSharedData::PropertyNames()) {
        if (!Args.isEmpty() && !Args.contains(name))
            continue;
        // The JSON carries the raw property value, while the text line uses the record's ValueText
        // form.
        const QVariant value = link.Record().property(name.toLatin1().constData());
        Ctx.Out.Line(name + u'=' + link.Record().ValueText(name));
        settings.insert(name, QJsonValue::fromVariant(value));
    }
    QJsonObject fields = PortFields(link.Port());
    fields.insert(QStringLiteral("settings"), settings);
    Ctx.Out.Result(QStringLiteral("get"), fields);
    return ExitOk;
}

int CmdSet(const TConfigContext &Ctx, const QStringList &Args)
{
    if (Args.isEmpty())
        return ShapeError(Ctx, QStringLiteral("set: no NAME=VALUE given"));
    // Every argument is checked before the controller is even opened.
    QList<TSettingWrite> writes;
    // Each argument is parsed up front; one bad assignment aborts the whole command before
    // anything is written.
    for (const QString &arg : Args) {
        TSettingAssignment assignment;
        QString error;
        if (!ParseAssignment(arg, assignment, error))
            return UsageError(Ctx, error + QStringLiteral("; nothing written"));
        writes.append({assignment.Name, assignment.WireText});
    }
    TControllerLink link(Ctx.Out);
    int exit = ExitOk;
    if (!Connect(Ctx, link, exit))
        return exit;
    QStringList written;
    if (!WriteAndVerify(Ctx, link, writes, written, exit))
        return exit;
    // Reached only after the read-back matched, so all the requested values are held.
    Ctx.Out.Line(QStringLiteral("read back: ") + QString::number(writes.size())
                 + QStringLiteral(" value(s) held by the controller"));
    QJsonObject fields = PortFields(link.Port());
    fields.insert(QStringLiteral("written"), ToArray(written));
    Ctx.Out.Result(QStringLiteral("set"), fields);
    return ExitOk;
}

int CmdExport(const TConfigContext &Ctx, const QStringList &Args)
{
    int exit = ExitOk;
    if (!OneFile(Ctx, QStringLiteral("export"), Args, exit))
        return exit;
    TControllerLink link(Ctx.Out);
    if (!Connect(Ctx, link, exit))
        return exit;
    const QString &path = Args.first();
    // The values and the header both come from the record that Connect read; the header also
    // carries the port's serial and the current UTC time.
    const TSettingValues values = TSettingsFile::ValuesOf(link.Record());
    QString error;
    // A write failure is a "file" error with exit status 1; the controller is left unchanged
    // either way.
    if (!TSettingsFile::Write(
            path, TSettingsFile::HeaderOf(link.Record(), link.Port().Serial, QDateTime::currentDateTimeUtc()), values,
            error))
        return Ctx.Out.Error(QStringLiteral("file"), path + QStringLiteral(": ") + error, ExitFailed,
                             {{QStringLiteral("file"), path}});
    Ctx.Out.Line(QStringLiteral("saved ") + QString::number(values.size()) + QStringLiteral(" settings of ")
                 + link.Port().Port + QStringLiteral(" to ") + path);
    QJsonObject fields = PortFields(link.Port());
    fields.insert(QStringLiteral("file"), path);
    Ctx.Out.Result(QStringLiteral("export"), fields);
    return ExitOk;
}

int CmdImport(const TConfigContext &Ctx, const QStringList &Args)
{
    int exit = ExitOk;
    TSettingsFileContent content;
    TControllerLink link(Ctx.Out);
    if (!ReadFileThenConnect(Ctx, QStringLiteral("import"), Args, content, link, exit))
        return exit;
    const QString &path = Args.first();
    TSharedData &record = link.Record();
    // The plan decides the values to assign, whether the file comes from another hardware type,
    // and how the CAN ID is treated (kept, plus a note).
    const TSettingsApplyPlan plan = TSettingsFile::PlanApply(content, record);
    // A file saved from another hardware type is refused with exit status 1 unless --yes is given;
    // nothing has been written at that point.
    if (plan.OtherHardware && !Ctx.Yes)
        return Ctx.Out.Error(QStringLiteral("other-hardware"),
                             path + QStringLiteral(" was saved from a ") + content.Header.Hardware
                                 + QStringLiteral(", this controller is a ") + record.GetHardwareTypeName()
                                 + QStringLiteral("; --yes applies it all the same"),
                             ExitFailed, PortFields(link.Port()));
    if (!plan.CanIdNote.isEmpty())
        Ctx.Out.Log(plan.CanIdNote);
    // Assigned through the setters, only the settings that differ land in
    // the change list: those are written.
    record.ResetChanges();
    // The record's setters compare each value with the held one, so after ResetChanges the change
    // list names only the settings that differ.
    TSettingsFile::Assign(record, plan.Values);
    QList<TSettingWrite> writes;
    // Each change line has the form NAME=VALUE and is split at the first '=', so "A=x=y" gives
    // name A and value "x=y".
    for (const QString &line : record.ChangeList()) {
        const qsizetype eq = line.indexOf(u'=');
        writes.append({line.left(eq), line.mid(eq + 1)});
    }
    // Clears the change list again once the writes have been built from it.
    record.ResetChanges();
    QStringList written;
    // A file that matches the controller is still a success, with an empty written list.
    if (writes.isEmpty()) {
        Ctx.Out.Line(QStringLiteral("nothing to write: the controller holds the file's settings"));
    } else if (!WriteAndVerify(Ctx, link, writes, written, exit)) {
        return exit;
    } else {
        Ctx.Out.Line(QStringLiteral("read back: ") + QString::number(writes.size())
                     + QStringLiteral(" value(s) held by the controller"));
    }
    QJsonObject fields = PortFields(link.Port());
    fields.insert(QStringLiteral("file"), path);
    fields.insert(QStringLiteral("written"), ToArray(written));
    fields.insert(QStringLiteral("can_id_kept"), plan.CanIdKept);
    if (!plan.CanIdNote.isEmpty())
        fields.insert(QStringLiteral("note"), plan.CanIdNote);
    Ctx.Out.Result(QStringLiteral("import"), fields);
    return ExitOk;
}

int CmdDiff(const TConfigContext &Ctx, const QStringList &Args)
{
    int exit = ExitOk;
    TSettingsFileContent content;
    TControllerLink link(Ctx.Out);
    if (!ReadFileThenConnect(Ctx, QStringLiteral("diff"), Args, content, link, exit))
        return exit;
    const QString &path = Args.first();
    // ValueA is the file's value and ValueB the controller's, as the text line below labels them.
    const QList<TSettingDifference> differences
        = TSettingsFile::Differences(content.Values, TSettingsFile::ValuesOf(link.Record()));
    QJsonArray list;
    for (const TSettingDifference &d : differences) {
        Ctx.Out.Line(d.Name + QStringLiteral(": file ") + d.ValueA + QStringLiteral(", controller ") + d.ValueB);
        list.append(QJsonObject{{QStringLiteral("name"), d.Name},
                                {QStringLiteral("file"), d.ValueA},
                                {QStringLiteral("controller"), d.ValueB}});
    }
    if (differences.isEmpty())
        Ctx.Out.Line(QStringLiteral("the controller holds the file's settings"));
    QJsonObject fields = PortFields(link.Port());
    fields.insert(QStringLiteral("file"), path);
    fields.insert(QStringLiteral("equal"), differences.isEmpty());
    fields.insert(QStringLiteral("differences"), list);
    Ctx.Out.Result(QStringLiteral("diff"), fields);
    // Like diff(1): 1 tells a script that they differ.
    return differences.isEmpty() ? ExitOk : ExitFailed;
}

int CmdDefaults(const TConfigContext &Ctx, const QStringList &Args)
{
    int exit = ExitOk;
    if (!NoArguments(Ctx, QStringLiteral("defaults"), Args, exit))
        return exit;
    TControllerLink link(Ctx.Out);
    if (!Connect(Ctx, link, exit))
        return exit;
    // The prompt goes through Log, and the answer is read from stdin. Only "y" or "yes" in any
    // case confirms; an empty line, end of input or any other text declines with exit status 1. At
    // most 15 bytes of the answer are read.
    if (!Ctx.Yes) {
        Ctx.Out.Log(QStringLiteral("Reset every setting of ") + PortText(link.Port()) + QStringLiteral(" (CAN ID ")
                    + QString::number(link.Record().CAN_ID()) + QStringLiteral(") to its factory value? [y/N]"));
        char answer[16] = {};
        const bool got = std::fgets(answer, sizeof answer, stdin) != nullptr;
        const QString text = got ? QString::fromLocal8Bit(answer).trimmed() : QString();
        if (text.compare(QLatin1String("y"), Qt::CaseInsensitive) != 0
            && text.compare(QLatin1String("yes"), Qt::CaseInsensitive) != 0)
            return Ctx.Out.Error(QStringLiteral("declined"), QStringLiteral("not confirmed: nothing changed"),
                                 ExitFailed, PortFields(link.Port()));
    }
    // Format is sent without waiting; the Read that follows both waits for the controller and
    // refreshes the record.
    link.Session().Format();
    // format has no reply: the GetInfo after it shows what it did.
    QString error;
    if (!link.Read(error))
        return Ctx.Out.Error(QStringLiteral("timeout"), QStringLiteral("reading back: ") + error, ExitFailed,
                             PortFields(link.Port()));
    // The CAN ID shown is the one from the record reread after the reset.
    Ctx.Out.Line(QStringLiteral("factory values restored on ") + link.Port().Port + QStringLiteral(" (CAN ID ")
                 + QString::number(link.Record().CAN_ID()) + u')');
    QJsonObject fields = PortFields(link.Port());
    fields.insert(QStringLiteral("can_id"), link.Record().CAN_ID());
    Ctx.Out.Result(QStringLiteral("defaults"), fields);
    return ExitOk;
}

int CmdLed(const TConfigContext &Ctx, const QStringList &Args)
{
    // No argument means on; a second argument, or any word other than on or off, is a usage error.
    if (Args.size() > 1 || (Args.size() == 1 && Args[0] != QLatin1String("on") && Args[0] != QLatin1String("off")))
        return ShapeError(Ctx, QStringLiteral("led: expected on or off"));
    const bool on = Args.isEmpty() || Args[0] == QLatin1String("on");
    TControllerLink link(Ctx.Out);
    int exit = ExitOk;
    if (!Connect(Ctx, link, exit))
        return exit;
    // Sent through the session without waiting; the Read below serves as confirmation.
    link.Session().FlashLED(on);
    // FlashLED has no reply. The controller answers in order, so the reply
    // to a GetInfo after it shows that it took the command (and the port is
    // not closed, dropping what it has not read yet, before it did).
    QString error;
    if (!link.Read(error))
        return Ctx.Out.Error(QStringLiteral("timeout"), error, ExitFailed, PortFields(link.Port()));
    Ctx.Out.Line(QStringLiteral("LED ") + (on ? QStringLiteral("on") : QStringLiteral("off")) + QStringLiteral(" on ")
                 + link.Port().Port);
    QJsonObject fields = PortFields(link.Port());
    fields.insert(QStringLiteral("led"), on);
    Ctx.Out.Result(QStringLiteral("led"), fields);
    return ExitOk;
}

int CmdDfu(const TConfigContext &Ctx, const QStringList &Args)
{
    int exit = ExitOk;
    if (!NoArguments(Ctx, QStringLiteral("dfu"), Args, exit))
        return exit;
    TControllerLink link(Ctx.Out);
    if (!Connect(Ctx, link, exit))
        return exit;
    // Success is only the port going away. A reply or silence until the deadline is reported as a
    // timeout, with 5000 / 1000 = 5 shown as seconds.
    link.Session().SwitchToDfu();
    // The controller restarts: its port goes away.
    if (link.Session().WaitForReply(QDeadlineTimer(DfuRestartTimeoutMs)) != TReplyWait::PortLost)
        return Ctx.Out.Error(QStringLiteral("timeout"),
                             link.Port().Port + QStringLiteral(" did not restart within ")
                                 + QString::number(DfuRestartTimeoutMs / 1000) + QStringLiteral(" s"),
                             ExitFailed, PortFields(link.Port()));
    // The port and serial printed are the ones chosen before the restart.
    Ctx.Out.Line(link.Port().Port + QStringLiteral(" restarts in DFU mode (serial ") + link.Port().Serial
                 + QStringLiteral("); korvane-dfu takes it from there"));
    Ctx.Out.Result(QStringLiteral("dfu"), PortFields(link.Port()));
    return ExitOk;
}
