// korvane-config-update run as a process with no display at all: --help and
// --version answer on stdout and exit 0 before any window system is needed.
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

// Readable QString values in failure messages.
static void PrintTo(const QString &AText, std::ostream *AOut)
{
    *AOut << '"' << AText.toStdString() << '"';
}

namespace {

QString AppPath()
{
    return QString::fromLocal8Bit(qgetenv("KORVANE_BINARY_DIR")) + "/src/app/korvane-config-update";
}

struct TAppRun {
    bool Finished = false;
    int ExitCode = -1;
    QString Out, Err;
};

// No X server, no Wayland socket and no platform choice reach the program.
QProcessEnvironment HeadlessEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        env.remove(QString::fromLatin1(name));
    return env;
}

TAppRun RunApp(const QStringList &AArgs, const QString &AStdoutFile = QString())
{
    TAppRun run;
    QProcess p;
    p.setProcessEnvironment(HeadlessEnvironment());
    if (!AStdoutFile.isEmpty())
        p.setStandardOutputFile(AStdoutFile);
    p.start(AppPath(), AArgs);
    if (!p.waitForStarted(30000))
        return run;
    run.Finished = p.waitForFinished(30000);
    if (!run.Finished) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    run.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
    run.Err = QString::fromLocal8Bit(p.readAllStandardError());
    return run;
}

TEST(CommandLine, HelpAndVersionAnswerWithoutDisplay)
{
    ASSERT_TRUE(QFileInfo(AppPath()).isExecutable()) << AppPath().toStdString();
    const QString version = QStringLiteral("korvane-config-update " KORVANE_PROJECT_VERSION "\n");
    const QStringList help = {"Usage: korvane-config-update", "-h, --help", "--version"};
    struct TCase {
        QStringList Args;
        QStringList OutContains;
        QString OutExactly; // when not empty
    };
    const std::vector<TCase> cases = {
        {{"--help"}, help, ""},
        {{"-h"}, help, ""},
        {{"--version"}, {}, version},
        // Qt's own options may come first; the answer does not change.
        {{"-platform", "xcb", "--version"}, {}, version},
        {{"-style", "fusion", "--help"}, help, ""},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        const TAppRun r = RunApp(c.Args);
        ASSERT_TRUE(r.Finished) << "still running: it waited for a display";
        EXPECT_EQ(r.ExitCode, 0) << r.Err.toStdString();
        EXPECT_TRUE(r.Err.isEmpty()) << r.Err.toStdString();
        if (!c.OutExactly.isEmpty()) {
            EXPECT_EQ(r.Out, c.OutExactly);
        }
        for (const QString &text : c.OutContains)
            EXPECT_TRUE(r.Out.contains(text)) << text.toStdString() << " in " << r.Out.toStdString();
    }
}

TEST(CommandLine, OutputThatCannotBeWrittenIsAFailure)
{
    // A full disk (or a closed pipe) must not be reported as success.
    if (!QFileInfo::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full on this system";
    for (const char *option : {"--help", "--version"}) {
        SCOPED_TRACE(option);
        const TAppRun r = RunApp({QString::fromLatin1(option)}, "/dev/full");
        ASSERT_TRUE(r.Finished);
        EXPECT_NE(r.ExitCode, 0);
        EXPECT_TRUE(r.Err.contains("cannot write to standard output")) << r.Err.toStdString();
    }
}

} // namespace
