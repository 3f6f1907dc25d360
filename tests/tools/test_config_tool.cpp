// korvane-config run as a process against virtual controllers on a simulated
// USB bus: the choice of controller, every command's exit code and output,
// what reaches the controllers, and --json output that is nothing but JSON.
#include "support/WaitFor.h"

#include "device/uSerialPortUtils.h"
#include "protocol/uSettingsFile.h"
#include "sim/uFakeSysfs.h"
#include "sim/uSimulatedControllerBus.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::waitFor;

QString ToolPath()
{
    return QString::fromLocal8Bit(qgetenv("KORVANE_BINARY_DIR"))
        + QStringLiteral("/tools/korvane-config/korvane-config");
}

struct TToolRun {
    int ExitCode = -1;
    QString Out, Err;

    // The stdout lines as JSON objects; false when any line is not one.
    bool JsonLines(QList<QJsonObject> &Objects) const
    {
        const QStringList lines = Out.split(u'\n', Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
            if (error.error != QJsonParseError::NoError || !doc.isObject())
                return false;
            Objects << doc.object();
        }
        return !lines.isEmpty();
    }
};

class ConfigTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(QFileInfo(ToolPath()).isExecutable()) << ToolPath().toStdString();
        ASSERT_TRUE(Sysfs.IsValid());
        ASSERT_TRUE(QDir(Sysfs.Root()).mkpath(QStringLiteral("class/tty")));
        Bus = std::make_unique<TSimulatedControllerBus>(Sysfs.Root());
        ASSERT_TRUE(Bus->IsValid());
        // Another maker's USB serial adapter: never taken for a controller.
        TFakeSysfs::TEntry foreign;
        foreign.TtyName = QStringLiteral("ttyUSB0");
        foreign.Vendor = QStringLiteral("1a86");
        foreign.Product = QStringLiteral("7523");
        foreign.Serial = QStringLiteral("FOREIGN1");
        ASSERT_TRUE(Sysfs.Add(foreign));
        Quad = Plug(42, QStringLiteral("1"));
        Small = Plug(7, QStringLiteral("2"));
        QuadSerial = Bus->Controller(Quad)->UniqueId();
        SmallSerial = Bus->Controller(Small)->UniqueId();
    }
    void TearDown() override { Bus.reset(); }

    QString Plug(int CanId, const QString &HardwareType)
    {
        TVirtualController::TOptions o;
        o.CanId = CanId;
        o.HardwareType = HardwareType;
        const QString port = Bus->Plug(o);
        EXPECT_FALSE(port.isEmpty());
        EXPECT_TRUE(waitFor([&] {
            qputenv("SYSFS_PATH", Sysfs.Root().toLocal8Bit());
            return !TACSerialPort::GetComPortList().filter(port + u'=').isEmpty();
        }));
        return port;
    }
    TVirtualController &Ctl(const QString &Port) { return *Bus->Controller(Port); }

    // Runs the tool to its end while the bus's own timers keep running.
    TToolRun Run(const QStringList &Args, const QByteArray &Input = {})
    {
        TToolRun run;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SYSFS_PATH"), Sysfs.Root());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(Dir.path());
        p.start(ToolPath(), Args);
        if (!p.waitForStarted(30000))
            return run;
        p.write(Input);
        p.closeWriteChannel();
        if (!waitFor([&] { return p.state() == QProcess::NotRunning; }, 60000)) {
            p.kill();
            p.waitForFinished();
            return run;
        }
        run.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        run.Out = QString::fromUtf8(p.readAllStandardOutput());
        run.Err = QString::fromUtf8(p.readAllStandardError());
        return run;
    }
    // The Write_ lines the controller received.
    static QStringList Writes(const TVirtualController &C)
    {
        QStringList writes;
        for (const QByteArray &line : C.ReceivedLines())
            if (line.startsWith("Write_"))
                writes << QString::fromUtf8(line);
        return writes;
    }
    QString Path(const QString &Name) const { return Dir.filePath(Name); }
    // A settings file with a CAN ID the controller does not take.
    static void WriteBroken(const QString &Path)
    {
        QFile f(Path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(R"({"format": "korvane-settings", "version": 1, "settings": {"CAN_ID": 99}})");
    }

    TFakeSysfs Sysfs;
    std::unique_ptr<TSimulatedControllerBus> Bus;
    QTemporaryDir Dir;
    QString Quad, Small, QuadSerial, SmallSerial;
};

TEST_F(ConfigTool, ListsEveryControllerAsTextAndAsJson)
{
    const TToolRun text = Run({QStringLiteral("list")});
    EXPECT_EQ(text.ExitCode, 0) << text.Err.toStdString();
    const QStringList lines = text.Out.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << text.Out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(Quad + QStringLiteral("  serial ") + QuadSerial
                                    + QStringLiteral("  Morak Quad  CAN ID 42  firmware 1.2.0")))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].startsWith(Small + QStringLiteral("  serial ") + SmallSerial
                                    + QStringLiteral("  Morak Small  CAN ID 7")))
        << lines[1].toStdString();
    EXPECT_FALSE(text.Out.contains(QStringLiteral("FOREIGN1")));

    const TToolRun json = Run({QStringLiteral("list"), QStringLiteral("--json")});
    EXPECT_EQ(json.ExitCode, 0) << json.Err.toStdString();
    QList<QJsonObject> objects;
    ASSERT_TRUE(json.JsonLines(objects)) << json.Out.toStdString();
    ASSERT_EQ(objects.size(), 3);
    EXPECT_EQ(objects[0][QStringLiteral("type")], QStringLiteral("controller"));
    EXPECT_EQ(objects[0][QStringLiteral("port")], Quad);
    EXPECT_EQ(objects[0][QStringLiteral("serial")], QuadSerial);
    EXPECT_EQ(objects[0][QStringLiteral("hardware")], QStringLiteral("Morak Quad"));
    EXPECT_EQ(objects[0][QStringLiteral("can_id")], 42);
    EXPECT_EQ(objects[1][QStringLiteral("serial")], SmallSerial);
    EXPECT_EQ(objects[1][QStringLiteral("hardware")], QStringLiteral("Morak Small"));
    EXPECT_EQ(objects[1][QStringLiteral("can_id")], 7);
    EXPECT_EQ(objects[2][QStringLiteral("type")], QStringLiteral("result"));
    EXPECT_EQ(objects[2][QStringLiteral("count")], 2);
}

TEST_F(ConfigTool, ChoosesTheControllerBySerialOrPortAndNeverGuesses)
{
    struct TCase {
        QStringList Args;
        int Exit;
        QStringList Out; // each in stdout
        QStringList Err; // each in stderr
    };
    const QString getId = QStringLiteral("get");
    const std::vector<TCase> cases = {
        {{getId, "CAN_ID"},
         2,
         {},
         {"2 controllers found", Quad + "  serial " + QuadSerial, Small + "  serial " + SmallSerial}},
        {{getId, "CAN_ID", "--serial", QuadSerial}, 0, {"CAN_ID=42\n"}, {}},
        {{getId, "CAN_ID", "--serial", SmallSerial.toLower()}, 0, {"CAN_ID=7\n"}, {}},
        {{getId, "CAN_ID", "--port", Small}, 0, {"CAN_ID=7\n"}, {}},
        {{getId, "CAN_ID", "--port", Quad, "--serial", QuadSerial}, 0, {"CAN_ID=42\n"}, {}},
        {{getId, "CAN_ID", "--port", Quad, "--serial", SmallSerial}, 1, {}, {"no controller found with serial"}},
        {{getId, "CAN_ID", "--serial", "NOSUCH"}, 1, {}, {"no controller found with serial NOSUCH"}},
        {{getId, "CAN_ID", "--serial", "FOREIGN1"}, 1, {}, {"no controller found"}},
        {{getId, "CAN_ID", "--port", "/dev/korvane-no-such-port"}, 1, {}, {"cannot open /dev/korvane-no-such-port"}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Args.join(u' ').toStdString());
        const TToolRun r = Run(c.Args);
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Out.toStdString() << r.Err.toStdString();
        for (const QString &out : c.Out)
            EXPECT_TRUE(r.Out.contains(out)) << out.toStdString() << " in " << r.Out.toStdString();
        for (const QString &err : c.Err)
            EXPECT_TRUE(r.Err.contains(err)) << err.toStdString() << " in " << r.Err.toStdString();
    }

    // The same refusal as JSON: an error object naming both.
    const TToolRun json = Run({getId, QStringLiteral("--json")});
    EXPECT_EQ(json.ExitCode, 2);
    QList<QJsonObject> objects;
    ASSERT_TRUE(json.JsonLines(objects)) << json.Out.toStdString();
    ASSERT_EQ(objects.size(), 1);
    EXPECT_EQ(objects[0][QStringLiteral("code")], QStringLiteral("several-controllers"));
    EXPECT_EQ(objects[0][QStringLiteral("controllers")].toArray().size(), 2);
    EXPECT_EQ(objects[0][QStringLiteral("controllers")][1][QStringLiteral("serial")], SmallSerial);
}

TEST_F(ConfigTool, SetWritesReadsBackAndStopsAtARefusal)
{
    const QString serial = QStringLiteral("--serial");
    const TToolRun set
        = Run({QStringLiteral("set"), serial, SmallSerial, QStringLiteral("CAN_ID=9"), QStringLiteral("IDLE_MODE=true"),
               QStringLiteral("KP_0_D=1.5"), QStringLiteral("LIMIT_SWITCH_LOW=1"), QStringLiteral("RUN_MODE=2")});
    EXPECT_EQ(set.ExitCode, 0) << set.Err.toStdString();
    EXPECT_EQ(Writes(Ctl(Small)),
              QStringList({"Write_CAN_ID 9", "Write_IDLE_MODE 1", "Write_KP_0_D 1.5", "Write_LIMIT_SWITCH_LOW 1",
                           "Write_RUN_MODE 2"}));
    EXPECT_TRUE(set.Out.contains(QStringLiteral("written KP_0_D=1.5\n")));
    const TToolRun get = Run({QStringLiteral("get"), serial, SmallSerial, QStringLiteral("KP_0_D"),
                              QStringLiteral("CAN_ID"), QStringLiteral("IDLE_MODE")});
    EXPECT_EQ(get.ExitCode, 0) << get.Err.toStdString();
    // In property order, whatever the order asked.
    EXPECT_EQ(get.Out, QStringLiteral("CAN_ID=9\nIDLE_MODE=1\nKP_0_D=1.5\n"));
    EXPECT_EQ(Ctl(Quad).Value(QStringLiteral("CAN_ID")), QStringLiteral("42"));

    // The controller refuses the second: the first stays written and is
    // reported so, the third is never sent.
    Ctl(Small).ClearReceived();
    Ctl(Small).SetRefusal(QStringLiteral("KI_0_D"), QStringLiteral("Locked by the maker"));
    const TToolRun refused = Run({QStringLiteral("set"), serial, SmallSerial, QStringLiteral("CAN_ID=10"),
                                  QStringLiteral("KI_0_D=2"), QStringLiteral("CURRENT_LIMIT=5")});
    EXPECT_EQ(refused.ExitCode, 1) << refused.Err.toStdString();
    EXPECT_TRUE(refused.Err.contains(QStringLiteral("KI_0_D refused by the controller: Locked by the maker")))
        << refused.Err.toStdString();
    EXPECT_TRUE(refused.Err.contains(QStringLiteral("written before it: CAN_ID=10")));
    EXPECT_TRUE(refused.Out.contains(QStringLiteral("written CAN_ID=10\n")));
    EXPECT_EQ(Writes(Ctl(Small)), QStringList({"Write_CAN_ID 10", "Write_KI_0_D 2"}));
    EXPECT_EQ(Ctl(Small).Value(QStringLiteral("CAN_ID")), QStringLiteral("10"));
    EXPECT_EQ(Ctl(Small).Value(QStringLiteral("CURRENT_LIMIT")), QStringLiteral("20"));

    // A controller that answers EOR= but keeps its value fails the read-back.
    Ctl(Small).SetRefusal(QStringLiteral("KI_0_D"), QString());
    Ctl(Small).SetKeepSetting(QStringLiteral("KD_0_D"));
    const TToolRun kept = Run({QStringLiteral("set"), serial, SmallSerial, QStringLiteral("KD_0_D=3")});
    EXPECT_EQ(kept.ExitCode, 1);
    EXPECT_TRUE(kept.Err.contains(QStringLiteral("KD_0_D: wrote 3, reads 0"))) << kept.Err.toStdString();
}

TEST_F(ConfigTool, AWrongNameOrValueWritesNothing)
{
    struct TCase {
        QString Argument;
        QString Err;
    };
    const std::vector<TCase> cases = {
        {"FOO=1", "unknown setting 'FOO'"},
        {"can_id=5", "unknown setting 'can_id'"},
        {"CAN_ID=64", "CAN_ID: 64 is out of range (0 to 63)"},
        {"CAN_ID=-1", "CAN_ID: -1 is out of range (0 to 63)"},
        {"CAN_ID=abc", "CAN_ID: 'abc' is not a whole number"},
        {"CAN_ID=4.5", "CAN_ID: '4.5' is not a whole number"},
        {"CURRENT_LIMIT=21", "CURRENT_LIMIT: 21 is out of range (0 to 20)"},
        {"IDLE_MODE=2", "IDLE_MODE: expected 0, 1, true or false, found '2'"},
        {"KP_0_D=1,5", "KP_0_D: '1,5' is not a number"},
        {"KP_0_D=nan", "KP_0_D: 'nan' is not a number"},
        {"RUN_MODE=a b", "RUN_MODE: 'a b' is not a valid value"},
        {"UNIQUE_ID=5", "UNIQUE_ID is read-only"},
        {"CAN_ID", "'CAN_ID' is not NAME=VALUE"},
    };
    const int opens = Ctl(Quad).OpenCount();
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Argument.toStdString());
        // A good value first: it must not go out either.
        const TToolRun r
            = Run({QStringLiteral("set"), QStringLiteral("--port"), Quad, QStringLiteral("KD_1_D=4"), c.Argument});
        EXPECT_EQ(r.ExitCode, 2) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(c.Err)) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(QStringLiteral("nothing written")));
    }
    // Refused before the port was even opened.
    EXPECT_EQ(Ctl(Quad).OpenCount(), opens);
    EXPECT_TRUE(Writes(Ctl(Quad)).isEmpty());
    const TToolRun get = Run({QStringLiteral("get"), QStringLiteral("--port"), Quad, QStringLiteral("NOPE")});
    EXPECT_EQ(get.ExitCode, 2);
    EXPECT_TRUE(get.Err.contains(QStringLiteral("unknown setting 'NOPE'")));
}

TEST_F(ConfigTool, ExportImportAndDiffAcrossControllers)
{
    const QString serial = QStringLiteral("--serial");
    Ctl(Quad).SetValue(QStringLiteral("KP_1_V"), QStringLiteral("12.5"));
    Ctl(Quad).SetValue(QStringLiteral("NORM_OC_HIGH"), QStringLiteral("1"));
    Ctl(Quad).SetValue(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("15"));
    const QString file = Path(QStringLiteral("quad.json"));
    const TToolRun exported = Run({QStringLiteral("export"), serial, QuadSerial, file});
    ASSERT_EQ(exported.ExitCode, 0) << exported.Err.toStdString();
    const TSettingsReadResult read = TSettingsFile::Read(file);
    ASSERT_TRUE(read.Ok) << read.Error.toStdString();
    EXPECT_EQ(read.Content.Header.Serial, QuadSerial);
    EXPECT_EQ(read.Content.Header.UniqueId, Ctl(Quad).UniqueId());
    EXPECT_EQ(read.Content.Values.size(), 46);

    const TToolRun same = Run({QStringLiteral("diff"), serial, QuadSerial, file});
    EXPECT_EQ(same.ExitCode, 0) << same.Out.toStdString() << same.Err.toStdString();
    const TToolRun before = Run({QStringLiteral("diff"), serial, SmallSerial, file});
    EXPECT_EQ(before.ExitCode, 1);
    EXPECT_TRUE(before.Out.contains(QStringLiteral("KP_1_V: file 12.5, controller 0\n"))) << before.Out.toStdString();
    EXPECT_TRUE(before.Out.contains(QStringLiteral("NORM_OC_HIGH: file true, controller false\n")));
    EXPECT_TRUE(before.Out.contains(QStringLiteral("CAN_ID: file 42, controller 7\n")));

    // Onto the other hardware: refused unless confirmed.
    const TToolRun other = Run({QStringLiteral("import"), serial, SmallSerial, file});
    EXPECT_EQ(other.ExitCode, 1);
    EXPECT_TRUE(other.Err.contains(QStringLiteral("was saved from a Morak Quad"))) << other.Err.toStdString();
    EXPECT_TRUE(Writes(Ctl(Small)).isEmpty());

    const TToolRun imported = Run({QStringLiteral("import"), serial, SmallSerial, QStringLiteral("--yes"), file});
    EXPECT_EQ(imported.ExitCode, 0) << imported.Err.toStdString();
    // Only what differs, and never the CAN ID of another controller.
    EXPECT_EQ(Writes(Ctl(Small)), QStringList({"Write_CURRENT_LIMIT 15", "Write_NORM_OC_HIGH 1", "Write_KP_1_V 12.5"}));
    EXPECT_EQ(Ctl(Small).Value(QStringLiteral("CAN_ID")), QStringLiteral("7"));
    EXPECT_TRUE(imported.Err.contains(QStringLiteral("CAN ID 7 kept"))) << imported.Err.toStdString();
    const TToolRun after = Run({QStringLiteral("diff"), serial, SmallSerial, file});
    EXPECT_EQ(after.ExitCode, 1);
    EXPECT_EQ(after.Out, QStringLiteral("CAN_ID: file 42, controller 7\n"));

    // Again: nothing left to write.
    Ctl(Small).ClearReceived();
    const TToolRun again = Run({QStringLiteral("import"), serial, SmallSerial, QStringLiteral("--yes"), file});
    EXPECT_EQ(again.ExitCode, 0);
    EXPECT_TRUE(Writes(Ctl(Small)).isEmpty());

    // Back onto the controller it came from, the CAN ID is restored.
    Ctl(Quad).SetValue(QStringLiteral("CAN_ID"), QStringLiteral("3"));
    const TToolRun restore = Run({QStringLiteral("import"), serial, QuadSerial, file});
    EXPECT_EQ(restore.ExitCode, 0) << restore.Err.toStdString();
    EXPECT_EQ(Ctl(Quad).Value(QStringLiteral("CAN_ID")), QStringLiteral("42"));

    // Files that cannot be used are failures of the file.
    WriteBroken(Path(QStringLiteral("broken.json")));
    for (const QString &command : {QStringLiteral("import"), QStringLiteral("diff")}) {
        const TToolRun missing = Run({command, serial, QuadSerial, Path(QStringLiteral("missing.json"))});
        EXPECT_EQ(missing.ExitCode, 1);
        const TToolRun broken = Run({command, serial, QuadSerial, Path(QStringLiteral("broken.json"))});
        EXPECT_EQ(broken.ExitCode, 1);
        EXPECT_TRUE(broken.Err.contains(QStringLiteral("CAN_ID"))) << broken.Err.toStdString();
    }
    const TToolRun unwritable
        = Run({QStringLiteral("export"), serial, QuadSerial, Path(QStringLiteral("no/such/dir/x.json"))});
    EXPECT_EQ(unwritable.ExitCode, 1);
}

TEST_F(ConfigTool, EveryJsonLineIsAnObjectEndingInAResultOrAnError)
{
    const QString file = Path(QStringLiteral("small.json"));
    struct TCase {
        QStringList Args;
        int Exit;
        QString Last; // "result" or the error code
    };
    const std::vector<TCase> cases = {
        {{"get", "--serial", SmallSerial}, 0, "result"},
        {{"set", "--serial", SmallSerial, "KF_3_V=8"}, 0, "result"},
        {{"set", "--serial", SmallSerial, "CAN_ID=99"}, 2, "usage"},
        {{"export", "--serial", SmallSerial, file}, 0, "result"},
        {{"diff", "--serial", SmallSerial, file}, 0, "result"},
        {{"diff", "--serial", QuadSerial, file}, 1, "result"},
        {{"import", "--serial", SmallSerial, file}, 0, "result"},
        {{"get", "--serial", "NOSUCH"}, 1, "no-controller"},
        {{"import", "--serial", SmallSerial, "missing.json"}, 1, "file"},
        {{"frobnicate"}, 2, "usage"},
        {{"get", "--speed"}, 2, "usage"},
        {{"led", "--serial", SmallSerial}, 0, "result"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Args.join(u' ').toStdString());
        const TToolRun r = Run(QStringList{QStringLiteral("--json")} + c.Args);
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Err.toStdString();
        QList<QJsonObject> objects;
        ASSERT_TRUE(r.JsonLines(objects)) << r.Out.toStdString();
        const QJsonObject last = objects.last();
        if (c.Last == QLatin1String("result")) {
            EXPECT_EQ(last[QStringLiteral("type")], QStringLiteral("result"));
            EXPECT_EQ(last[QStringLiteral("command")], c.Args.first());
        } else {
            EXPECT_EQ(last[QStringLiteral("type")], QStringLiteral("error"));
            EXPECT_EQ(last[QStringLiteral("code")], c.Last);
            EXPECT_FALSE(last[QStringLiteral("message")].toString().isEmpty());
        }
    }
    const TToolRun get = Run({QStringLiteral("get"), QStringLiteral("--json"), QStringLiteral("--port"), Small});
    QList<QJsonObject> objects;
    ASSERT_TRUE(get.JsonLines(objects));
    const QJsonObject settings = objects.last()[QStringLiteral("settings")].toObject();
    EXPECT_EQ(settings.size(), 51);
    EXPECT_EQ(settings[QStringLiteral("CAN_ID")], 7);
    EXPECT_EQ(settings[QStringLiteral("KF_3_V")], 8.0);
    EXPECT_EQ(settings[QStringLiteral("IDLE_MODE")], false);
    EXPECT_EQ(settings[QStringLiteral("HARDWARE_TYPE")], QStringLiteral("2"));
}

TEST_F(ConfigTool, DefaultsLedDfuAndTheCommandLine)
{
    const QString port = QStringLiteral("--port");
    Ctl(Quad).SetValue(QStringLiteral("CAN_ID"), QStringLiteral("5"));
    const TToolRun declined = Run({QStringLiteral("defaults"), port, Quad}, "n\n");
    EXPECT_EQ(declined.ExitCode, 1);
    EXPECT_TRUE(declined.Err.contains(QStringLiteral("to its factory value? [y/N]")));
    const TToolRun noAnswer = Run({QStringLiteral("defaults"), port, Quad});
    EXPECT_EQ(noAnswer.ExitCode, 1);
    EXPECT_EQ(Ctl(Quad).FormatCount(), 0);
    const TToolRun confirmed = Run({QStringLiteral("defaults"), port, Quad}, "y\n");
    EXPECT_EQ(confirmed.ExitCode, 0) << confirmed.Err.toStdString();
    EXPECT_EQ(Ctl(Quad).FormatCount(), 1);
    EXPECT_TRUE(confirmed.Out.contains(QStringLiteral("(CAN ID 42)")));
    EXPECT_EQ(Run({QStringLiteral("defaults"), port, Quad, QStringLiteral("--yes")}).ExitCode, 0);
    EXPECT_EQ(Ctl(Quad).FormatCount(), 2);

    EXPECT_EQ(Run({QStringLiteral("led"), port, Quad}).ExitCode, 0);
    EXPECT_TRUE(waitFor([&] { return Ctl(Quad).LedOn(); }));
    EXPECT_EQ(Run({QStringLiteral("led"), port, Quad, QStringLiteral("off")}).ExitCode, 0);
    EXPECT_TRUE(waitFor([&] { return !Ctl(Quad).LedOn(); }));
    EXPECT_EQ(Run({QStringLiteral("led"), port, Quad, QStringLiteral("blink")}).ExitCode, 2);

    const TToolRun dfu = Run({QStringLiteral("dfu"), port, Small});
    EXPECT_EQ(dfu.ExitCode, 0) << dfu.Err.toStdString();
    // It left the bus for DFU mode (the tool waited for its port to go).
    EXPECT_EQ(Bus->Controller(Small), nullptr);
    EXPECT_TRUE(waitFor([&] { return Bus->List().contains(QStringLiteral("dfu 1-2 ") + SmallSerial); }))
        << Bus->List().join(u'\n').toStdString();

    struct TCase {
        QStringList Args;
        int Exit;
        QString Out; // in stdout
        QString Err; // in stderr
    };
    const std::vector<TCase> cases = {
        {{"--help"}, 0, "korvane-config", ""},
        {{"--version"}, 0, QStringLiteral("korvane-config " KORVANE_VERSION "\n"), ""},
        {{}, 2, "", "no command given"},
        {{"frobnicate"}, 2, "", "unknown command 'frobnicate'"},
        {{"list", "--speed"}, 2, "", "Unknown option 'speed'"},
        {{"get", "--serial"}, 2, "", "Missing value after '--serial'"},
        {{"export"}, 2, "", "export: no file given"},
        {{"diff", "a.json", "b.json"}, 2, "", "diff: more than one file given"},
        {{"dfu", "now"}, 2, "", "dfu: unexpected argument 'now'"},
        {{"set"}, 2, "", "set: no NAME=VALUE given"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Args.join(u' ').toStdString());
        const TToolRun r = Run(c.Args);
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Err.toStdString();
        EXPECT_TRUE(r.Out.contains(c.Out)) << r.Out.toStdString();
        EXPECT_TRUE(r.Err.contains(c.Err)) << r.Err.toStdString();
        if (c.Exit == 2) {
            EXPECT_TRUE(r.Err.contains(QStringLiteral("Usage: "))) << r.Err.toStdString();
        }
    }
}

} // namespace
