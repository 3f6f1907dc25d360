// Desktop utilities: the program's version, handing addresses to the desktop,
// and the Ctrl/Shift state seen by an input handler.
#include "app/uKeyPressUtils.h"
#include "app/uMSWindowsUtils.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>
#include <QUrl>
#include <QWidget>
#include <gtest/gtest.h>

namespace {

// The version the top-level project declares, padded to four parts.
QString DeclaredProjectVersion()
{
    // Read from the source directory named by KORVANE_SOURCE_DIR; an unreadable file yields an
    // empty string, which the test rejects.
    QFile File(qEnvironmentVariable("KORVANE_SOURCE_DIR") + QStringLiteral("/CMakeLists.txt"));
    if (!File.open(QIODevice::ReadOnly))
        return QString();
    // Captures the dotted number after VERSION in a project(...) call, e.g. "project(App VERSION
    // 1.2)" gives "1.2".
    static const QRegularExpression Project(QStringLiteral(R"(project\s*\(\s*\w+\s+VERSION\s+([0-9.]+))"));
    const QRegularExpressionMatch M = Project.match(QString::fromUtf8(File.readAll()));
    if (!M.hasMatch())
        return QString();
    QStringList Parts = M.captured(1).split(QLatin1Char('.'));
    while (Parts.size() < 4)
        Parts << QStringLiteral("0");
    for (QString &Part : Parts)
        Part = QString::number(Part.toUInt());
    return Parts.join(QLatin1Char('.'));
}

} // namespace

TEST(MSWindowsUtils, AppVersionIsTheFourPartProjectVersion)
{
    // Skipped when the variable is not set.
    if (qEnvironmentVariableIsEmpty("KORVANE_SOURCE_DIR"))
        GTEST_SKIP() << "KORVANE_SOURCE_DIR is set by ctest";
    const QString Version = GetAppVersion();
    // Four dot-separated parts of up to five digits without leading zeros; the loop below then
    // bounds each at 65535.
    static const QRegularExpression FourPart(QStringLiteral(R"(^(0|[1-9]\d{0,4})(\.(0|[1-9]\d{0,4})){3}$)"));
    EXPECT_TRUE(FourPart.match(Version).hasMatch()) << Version.toStdString();
    for (const QString &Part : Version.split(QLatin1Char('.')))
        EXPECT_LE(Part.toUInt(), 65535u) << Version.toStdString();
    const QString Declared = DeclaredProjectVersion();
    ASSERT_FALSE(Declared.isEmpty());
    EXPECT_EQ(Version, Declared);
}

namespace {

// Receives what the desktop would be asked to open.
class TUrlCatcher : public QObject {
    Q_OBJECT
public:
    // URLs in the order the handler received them.
    QList<QUrl> Urls;
public slots:
    // Must be a slot: setUrlHandler calls it by the name "Open".
    void Open(const QUrl &Url) { Urls << Url; }
};

} // namespace

TEST(MSWindowsUtils, ShellOpenHandsTheTargetToTheDesktop)
{
    TUrlCatcher Catcher;
    // Both schemes are routed to the catcher instead of the desktop.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &Catcher, "Open");
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &Catcher, "Open");

    const QString LocalFile = QDir::tempPath() + QStringLiteral("/Korvane Config Update/image v2.hex");
    ShellOpen(QString::fromLatin1(KorvaneDocsUrl));
    ShellOpen(LocalFile);
    ShellOpen(QString()); // nothing to open: ignored

    // Removed before the assertions, so an early ASSERT return cannot leave the handlers pointing
    // at the catcher.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));

    // Two URLs, not three: the empty target opened nothing.
    ASSERT_EQ(Catcher.Urls.size(), 2);
    EXPECT_EQ(Catcher.Urls[0].toString(), QString::fromLatin1(KorvaneDocsUrl));
    EXPECT_TRUE(Catcher.Urls[1].isLocalFile());
    // A path with spaces comes back unchanged as a local file.
    EXPECT_EQ(Catcher.Urls[1].toLocalFile(), LocalFile);
}

TEST(MSWindowsUtils, DocumentationLinkIsSecureAndPointsAtTheUpdateAppPage)
{
    const QUrl Url(QString::fromLatin1(KorvaneDocsUrl));
    ASSERT_TRUE(Url.isValid());
    EXPECT_EQ(Url.scheme(), "https");
    EXPECT_FALSE(Url.host().isEmpty());
    EXPECT_EQ(Url.path(), "/en/latest/docs/Morak/using-the-update-app.html");
}

namespace {

// Records the key state its input handlers see.
class TModifierProbe : public QWidget {
public:
    // Set by any press; cleared by the test before each event.
    bool Pressed = false;
    bool Ctrl = false;
    bool Shift = false;

protected:
    void mousePressEvent(QMouseEvent *) override { Record(); }
    void keyPressEvent(QKeyEvent *) override { Record(); }

private:
    void Record()
    {
        // Takes the key state through IsCtrlKeyDown and IsShiftKeyDown while the event is being
        // handled.
        Pressed = true;
        Ctrl = IsCtrlKeyDown();
        Shift = IsShiftKeyDown();
    }
};

} // namespace

TEST(KeyPressUtils, HandlersSeeTheModifiersOfTheirEvent)
{
    const struct {
        Qt::KeyboardModifiers Mods;
        bool Ctrl, Shift;
    } Cases[] = {
        {Qt::NoModifier, false, false},
        {Qt::ControlModifier, true, false},
        {Qt::ShiftModifier, false, true},
        {Qt::ControlModifier | Qt::ShiftModifier, true, true},
        {Qt::AltModifier | Qt::MetaModifier, false, false},
        {Qt::ControlModifier | Qt::AltModifier, true, false},
    };
    TModifierProbe Probe;
    Probe.resize(100, 50);
    Probe.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Probe));
    int Row = 0;
    // Each row runs twice, by a click at the centre of the 100 by 50 widget and by a key press;
    // Alt and Meta must not count as Ctrl or Shift.
    for (const auto &C : Cases) {
        for (const bool ByMouse : {true, false}) {
            SCOPED_TRACE(testing::Message() << "row " << Row << (ByMouse ? " mouse" : " key"));
            // Ctrl and Shift start as the opposite of the expected values, so a handler that never
            // ran or never wrote them fails the checks.
            Probe.Pressed = false;
            Probe.Ctrl = !C.Ctrl;
            Probe.Shift = !C.Shift;
            if (ByMouse) {
                QTest::mouseClick(Probe.windowHandle(), Qt::LeftButton, C.Mods, QPoint(50, 25));
            } else {
                // Activated and focused first so the key event reaches the widget.
                Probe.activateWindow();
                Probe.setFocus();
                QTest::keyClick(&Probe, Qt::Key_A, C.Mods);
            }
            ASSERT_TRUE(Probe.Pressed);
            EXPECT_EQ(Probe.Ctrl, C.Ctrl);
            EXPECT_EQ(Probe.Shift, C.Shift);
        }
        ++Row;
    }
}

#include "test_utils.moc"
