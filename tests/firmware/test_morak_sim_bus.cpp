// morak-sim and korvane-dfu as separate processes meeting on a simulated USB
// bus: commands on morak-sim's standard input, the switch to DFU mode, the
// DFU device seen and left by the tool, the controller coming back.
#include "support/WaitFor.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

namespace {

using testsupport::waitFor;

// Builds $KORVANE_BINARY_DIR/tools/<Name>/<Name>; if the variable is unset, the path starts at
// /tools.
QString Tool(const char *Name)
{
    return QString::fromLocal8Bit(qgetenv("KORVANE_BINARY_DIR")) + QStringLiteral("/tools/") + QLatin1String(Name)
        + u'/' + QLatin1String(Name);
}

class MorakSimBus : public ::testing::Test {
protected:
    // Expects morak-sim's first output line to be SYSFS_PATH=<root of its tree>, and its next line
    // to describe the first simulated board. Tests read the port and serial from that second line.
    void SetUp() override
    {
        Sim.setProgram(Tool("morak-sim"));
        Sim.setArguments({QStringLiteral("--quad"), QStringLiteral("42")});
        Sim.start();
        ASSERT_TRUE(Sim.waitForStarted());
        ASSERT_TRUE(ReadLine(Header));
        ASSERT_TRUE(Header.startsWith(QStringLiteral("SYSFS_PATH="))) << Header.toStdString();
        // 11 is the length of "SYSFS_PATH=", so Root is the rest of the header.
        Root = Header.mid(11);
        ASSERT_TRUE(ReadLine(First));
    }
    void TearDown() override
    {
        // Skipped when a test has already stopped the simulator itself.
        if (Sim.state() != QProcess::NotRunning) {
            Sim.terminate();
            EXPECT_TRUE(Sim.waitForFinished(10000));
        }
    }
    bool ReadLine(QString &Line, int TimeoutMs = 10000)
    {
        // A line that is already buffered raises no new readyRead, so canReadLine is checked
        // before each 10 ms wait. On timeout, Line is emptied and false returned.
        const bool ok
            = waitFor([&] { return Sim.canReadLine() || (Sim.waitForReadyRead(10) && Sim.canReadLine()); }, TimeoutMs);
        Line = ok ? QString::fromUtf8(Sim.readLine()).trimmed() : QString();
        return ok;
    }
    // Each command line is answered by exactly one line. A missing answer fails the test and
    // returns an empty string.
    QString Command(const QString &Line)
    {
        Sim.write((Line + u'\n').toUtf8());
        QString answer;
        EXPECT_TRUE(ReadLine(answer)) << Line.toStdString();
        return answer;
    }
    // SYSFS_PATH points korvane-dfu at the simulator's tree rather than the real one. Output is
    // stdout followed by stderr, and the exit code is reported only if asked for.
    QString Dfu(const QStringList &Args, int *ExitCode = nullptr)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("SYSFS_PATH"), Root);
        p.setProcessEnvironment(env);
        p.start(Tool("korvane-dfu"), Args);
        EXPECT_TRUE(p.waitForFinished(30000));
        if (ExitCode)
            *ExitCode = p.exitCode();
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    }

    QProcess Sim;
    QString Header, First, Root;
};

TEST_F(MorakSimBus, CommandsAndTheDfuRoundTrip)
{
    // The port is the first space-separated word of the board line, and the serial is everything
    // after UNIQUE_ID=.
    const QString port = First.section(u' ', 0, 0);
    const QString serial = First.section(QStringLiteral("UNIQUE_ID="), 1);
    ASSERT_TRUE(port.startsWith(QStringLiteral("/dev/"))) << First.toStdString();
    EXPECT_TRUE(QFileInfo(Root + QStringLiteral("/bus/usb/devices/1-1/idVendor")).exists());

    const QString plugged = Command(QStringLiteral("plug small 7"));
    ASSERT_TRUE(plugged.startsWith(QStringLiteral("ok /dev/"))) << plugged.toStdString();
    // Drops the leading "ok ", leaving the new board's port.
    const QString small = plugged.mid(3);
    EXPECT_TRUE(Command(QStringLiteral("list")).contains(small + QStringLiteral(" small 7 ")));
    EXPECT_TRUE(Command(QStringLiteral("bogus")).startsWith(QStringLiteral("error: ")));
    EXPECT_EQ(Command(QStringLiteral("unplug ") + small), QStringLiteral("ok"));
    EXPECT_FALSE(Command(QStringLiteral("list")).contains(small));

    // Before any switch, the tool must report no DFU device.
    EXPECT_TRUE(Dfu({QStringLiteral("list")}).contains(QStringLiteral("No DFU device found")));
    EXPECT_EQ(Command(QStringLiteral("dfu ") + port), QStringLiteral("ok"));
    // The switch is not immediate, so the test polls until ep0 appears under the board's USB node,
    // then checks that its tty has gone.
    ASSERT_TRUE(waitFor([&] { return QFileInfo::exists(Root + QStringLiteral("/bus/usb/devices/1-1/ep0")); }, 5000));
    EXPECT_FALSE(QFileInfo::exists(Root + QStringLiteral("/class/tty/ttyACM0")));
    EXPECT_EQ(Command(QStringLiteral("list")), QStringLiteral("ok dfu 1-1 ") + serial);

    const QString listed = Dfu({QStringLiteral("list")});
    // In C++ source, "\\\\?\\" is the four characters \\?\, so the tool must list a path of that
    // form ending in the board's serial.
    EXPECT_TRUE(listed.contains(QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#") + serial)) << listed.toStdString();
    EXPECT_TRUE(listed.contains(QStringLiteral("version 2200")));
    int code = -1;
    const QString left = Dfu({QStringLiteral("leave")}, &code);
    EXPECT_EQ(code, 0) << left.toStdString();

    // The controller comes back on the same bus port, with its settings.
    QString list;
    // The board returns asynchronously, so list is polled until it shows the quad 42 controller
    // with the same serial.
    ASSERT_TRUE(waitFor(
        [&] {
            list = Command(QStringLiteral("list"));
            return list.contains(QStringLiteral(" quad 42 ") + serial);
        },
        5000))
        << list.toStdString();
    // Its port follows the USB device, as on a real kernel.
    EXPECT_TRUE(
        waitFor([&] { return QFileInfo::exists(Root + QStringLiteral("/class/tty/ttyACM0/device/driver")); }, 5000));
    EXPECT_FALSE(QFileInfo::exists(Root + QStringLiteral("/bus/usb/devices/1-1/ep0")));

    // Stopping removes the tree it made.
    Sim.terminate();
    ASSERT_TRUE(Sim.waitForFinished(10000));
    // The directory tree under Root must be gone once the simulator exits.
    EXPECT_FALSE(QFileInfo::exists(Root));
}

// Two boards in DFU mode: korvane-dfu takes neither until --serial names one.
TEST_F(MorakSimBus, SeveralBootloadersAreChosenBySerial)
{
    const QString port = First.section(u' ', 0, 0);
    const QString serial = First.section(QStringLiteral("UNIQUE_ID="), 1);
    const QString plugged = Command(QStringLiteral("plug small 7"));
    ASSERT_TRUE(plugged.startsWith(QStringLiteral("ok /dev/"))) << plugged.toStdString();
    const QString small = plugged.mid(3);
    EXPECT_EQ(Command(QStringLiteral("dfu ") + port), QStringLiteral("ok"));
    EXPECT_EQ(Command(QStringLiteral("dfu ") + small), QStringLiteral("ok"));
    QString list;
    ASSERT_TRUE(waitFor(
        [&] {
            list = Command(QStringLiteral("list"));
            return list.count(QStringLiteral("dfu ")) == 2;
        },
        5000))
        << list.toStdString();
    // List entries are separated by "; ". The second entry is taken as the other board, and its
    // fields from the third onward form its serial.
    const QString other = list.section(QStringLiteral("; "), 1).section(u' ', 2);
    ASSERT_FALSE(other.isEmpty()) << list.toStdString();

    int code = -1;
    const QString refused = Dfu({QStringLiteral("leave")}, &code);
    // With two candidates and no --serial, the tool exits with code 2 and names both serials.
    EXPECT_EQ(code, 2) << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("2 DFU devices found; choose one with --serial")))
        << refused.toStdString();
    EXPECT_TRUE(refused.contains(QStringLiteral("(serial ") + serial + u')'));
    EXPECT_TRUE(refused.contains(QStringLiteral("(serial ") + other + u')'));

    const QString left = Dfu({QStringLiteral("leave"), QStringLiteral("--serial"), serial}, &code);
    EXPECT_EQ(code, 0) << left.toStdString();
    // Only that board came back as a controller; the other stays in DFU mode.
    ASSERT_TRUE(waitFor(
        [&] {
            list = Command(QStringLiteral("list"));
            return list.contains(QStringLiteral(" quad 42 ") + serial);
        },
        5000))
        << list.toStdString();
    // The other board is still listed in DFU mode after the chosen one returned.
    EXPECT_TRUE(list.contains(QStringLiteral("dfu ")) && list.contains(other)) << list.toStdString();
}

TEST(MorakSimOptions, BadOptionsAreRefused)
{
    // Each of these argument lists must make morak-sim exit with code 2, including --quad given no
    // value.
    for (const QStringList &args : {QStringList{"--quad", "64"}, QStringList{"--count", "0"},
                                    QStringList{"--bogus", "1"}, QStringList{"--quad"}}) {
        QProcess p;
        p.start(Tool("morak-sim"), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), 2) << args.join(' ').toStdString();
    }
}

} // namespace
