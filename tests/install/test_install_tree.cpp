// `cmake --install` into a temporary prefix: the tree a desktop expects (the
// two programs, desktop entry, icon, AppStream data, udev rules), each file
// accepted by the tool that reads it, and rules that give the logged-in user
// both guises of the controller and nothing else.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <map>
#include <set>

// Readable QString values in failure messages.
static void PrintTo(const QString &AText, std::ostream *AOut)
{
    *AOut << '"' << AText.toStdString() << '"';
}

namespace {

// The application id is the base name of the desktop entry, the icon and the metainfo file. The
// metainfo test checks the id and launchable elements against it.
const QString AppId = QStringLiteral("com.korvane.ConfigUpdate");
const QString DesktopPath = "share/applications/" + AppId + ".desktop";
const QString IconPath = "share/icons/hicolor/scalable/apps/" + AppId + ".svg";
const QString MetainfoPath = "share/metainfo/" + AppId + ".metainfo.xml";
// All of these paths are relative to the install prefix and are resolved with Path().
const QString RulesPath = QStringLiteral("lib/udev/rules.d/70-korvane.rules");

// An ExitCode of -1 means the program did not start, did not finish in time, or did not exit
// normally.
struct TRun {
    int ExitCode = -1;
    QString Out, Err;
};

// The display variables are removed, so a program that waits for a window system runs into the
// timeout. A program that cannot be found fails waitForStarted and leaves ExitCode at -1, which
// the validator tests read as the tool being missing. The 120-second limit also covers the cmake
// install run.
TRun RunProgram(const QString &AProgram, const QStringList &AArgs)
{
    TRun run;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    p.setProcessEnvironment(env);
    p.start(AProgram, AArgs);
    if (!p.waitForStarted(30000))
        return run;
    // After a kill, waiting again lets the process end before the QProcess object is destroyed.
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return run;
    }
    // A crash reports -1 rather than whatever exitCode() would hold.
    run.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
    run.Err = QString::fromLocal8Bit(p.readAllStandardError());
    return run;
}

// A file that cannot be opened reads as empty text, so its checks fail on content rather than
// stopping the test.
QString ReadText(const QString &APath)
{
    QFile f(APath);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(f.readAll());
}

// One installation shared by the tests of this file.
class InstallTree : public ::testing::Test {
protected:
    // One install serves every test of the suite. Its result is stored rather than asserted, so
    // each test's SetUp reports the failure with the install output.
    static void SetUpTestSuite()
    {
        FPrefix = new QTemporaryDir();
        FInstall = new TRun(RunProgram(
            QStringLiteral(KORVANE_CMAKE_COMMAND),
            {"--install", QString::fromLocal8Bit(qgetenv("KORVANE_BINARY_DIR")), "--prefix", FPrefix->path()}));
    }
    // Deleting the QTemporaryDir removes the whole installed tree.
    static void TearDownTestSuite()
    {
        delete FInstall;
        delete FPrefix;
    }
    // Every test stops here if the prefix was not created or the install failed.
    void SetUp() override
    {
        ASSERT_TRUE(FPrefix->isValid());
        ASSERT_EQ(FInstall->ExitCode, 0) << FInstall->Out.toStdString() << FInstall->Err.toStdString();
    }
    static QString Path(const QString &ARelative) { return FPrefix->filePath(ARelative); }

    static QTemporaryDir *FPrefix;
    static TRun *FInstall;
};
QTemporaryDir *InstallTree::FPrefix = nullptr;
TRun *InstallTree::FInstall = nullptr;

TEST_F(InstallTree, HoldsTheProgramsAndDesktopFilesOnly)
{
    // The value is whether the file must be executable. The check below is exact, so data files
    // must not be executable either.
    const std::map<QString, bool> expected = {
        // path -> executable
        {"bin/korvane-config-update", true},
        {"bin/korvane-dfu", true},
        {"bin/korvane-config", true},
        {DesktopPath, false},
        {IconPath, false},
        {MetainfoPath, false},
        {RulesPath, false},
    };
    std::set<QString> found;
    // Files only, hidden ones included, so a stray dot-file also counts as an unexpected install.
    QDirIterator it(FPrefix->path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found.insert(QDir(FPrefix->path()).relativeFilePath(it.next()));
    for (const auto &[path, executable] : expected) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(found.count(path));
        EXPECT_EQ(QFileInfo(Path(path)).isExecutable(), executable);
    }
    // Test programs, benchmarks and simulators stay in the build tree.
    for (const QString &path : found)
        EXPECT_TRUE(expected.count(path)) << "not meant to be installed: " << path.toStdString();
}

TEST_F(InstallTree, InstalledProgramsAnswerWithoutDisplay)
{
    const TRun version = RunProgram(Path("bin/korvane-config-update"), {"--version"});
    EXPECT_EQ(version.ExitCode, 0) << version.Err.toStdString();
    EXPECT_EQ(version.Out, "korvane-config-update " KORVANE_PROJECT_VERSION "\n");
    const TRun dfuHelp = RunProgram(Path("bin/korvane-dfu"), {"--help"});
    EXPECT_EQ(dfuHelp.ExitCode, 0) << dfuHelp.Err.toStdString();
    // The help text only needs to name the program somewhere in stdout or stderr.
    EXPECT_TRUE((dfuHelp.Out + dfuHelp.Err).contains("korvane-dfu"));
    const TRun configVersion = RunProgram(Path("bin/korvane-config"), {"--version"});
    EXPECT_EQ(configVersion.ExitCode, 0) << configVersion.Err.toStdString();
    EXPECT_EQ(configVersion.Out, "korvane-config " KORVANE_PROJECT_VERSION "\n");
}

// The [Desktop Entry] group as key -> value.
std::map<QString, QString> DesktopEntry(const QString &AText)
{
    // Group headers switch inGroup on only for [Desktop Entry]. Within that group, each
    // non-comment line containing '=' splits at its first '='. For example, Exec=prog --x=1 gives
    // the key Exec and the value prog --x=1. A later duplicate key overwrites the earlier one.
    std::map<QString, QString> entry;
    bool inGroup = false;
    for (const QString &line : AText.split('\n')) {
        if (line.startsWith('['))
            inGroup = line == QLatin1String("[Desktop Entry]");
        else if (inGroup && line.contains('=') && !line.startsWith('#'))
            entry[line.section('=', 0, 0).trimmed()] = line.section('=', 1).trimmed();
    }
    return entry;
}

TEST_F(InstallTree, DesktopEntryIsValidAndPointsAtInstalledFiles)
{
    const TRun validate = RunProgram("desktop-file-validate", {Path(DesktopPath)});
    // -1 here means the validator could not be started at all, as distinct from reporting a
    // problem.
    ASSERT_NE(validate.ExitCode, -1) << "desktop-file-validate is missing (Debian package desktop-file-utils)";
    EXPECT_EQ(validate.ExitCode, 0);
    // Warnings too: a desktop shows or hides entries by them.
    EXPECT_EQ(validate.Out + validate.Err, "");

    auto entry = DesktopEntry(ReadText(Path(DesktopPath)));
    EXPECT_EQ(entry["Type"], "Application");
    EXPECT_FALSE(entry["Name"].isEmpty());
    // The first word of Exec must be an executable installed in the prefix's bin.
    const QString program = entry["Exec"].section(' ', 0, 0);
    EXPECT_TRUE(QFileInfo(Path("bin/" + program)).isExecutable()) << "Exec=" << entry["Exec"].toStdString();
    EXPECT_EQ(entry["Icon"], AppId); // a theme icon name, found under hicolor
    // The window class must match the program name exactly.
    EXPECT_EQ(entry["StartupWMClass"], "korvane-config-update");
}

TEST_F(InstallTree, IconIsASquareScalableImage)
{
    QSvgRenderer icon(Path(IconPath));
    ASSERT_TRUE(icon.isValid());
    const QRectF box = icon.viewBoxF();
    EXPECT_GT(box.width(), 0);
    // A width greater than zero keeps an empty view box from passing as square.
    EXPECT_DOUBLE_EQ(box.width(), box.height());
}

TEST_F(InstallTree, MetainfoIsValidAndNamesTheDesktopEntry)
{
    // --no-net keeps the validation from making network requests.
    const TRun validate = RunProgram("appstreamcli", {"validate", "--no-net", Path(MetainfoPath)});
    ASSERT_NE(validate.ExitCode, -1) << "appstreamcli is missing (Debian package appstream)";
    EXPECT_EQ(validate.ExitCode, 0) << validate.Out.toStdString() << validate.Err.toStdString();

    QFile file(Path(MetainfoPath));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    QString id, launchable;
    QStringList binaries;
    // Only start elements are examined, and readElementText consumes each one through its end tag.
    // A repeated id or launchable keeps the last value. Binaries are collected in document order,
    // so the list below also checks their order.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        if (xml.name() == QLatin1String("id"))
            id = xml.readElementText();
        else if (xml.name() == QLatin1String("launchable"))
            launchable = xml.readElementText();
        else if (xml.name() == QLatin1String("binary"))
            binaries << xml.readElementText();
    }
    // atEnd() also becomes true after a parse error, so the error is checked once the loop ends.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(id, AppId);
    EXPECT_EQ(launchable, AppId + ".desktop");
    EXPECT_TRUE(QFileInfo::exists(Path("share/applications/" + launchable)));
    EXPECT_EQ(binaries, QStringList({"korvane-config-update", "korvane-dfu", "korvane-config"}));
    for (const QString &binary : binaries)
        EXPECT_TRUE(QFileInfo(Path("bin/" + binary)).isExecutable()) << binary.toStdString();
}

// --- udev rules -----------------------------------------------------------
// Without a udev daemon to ask, the rules are read here with the part of
// udev's rule language they use, and run against devices as the kernel
// describes them. A key this reader does not know fails the test rather than
// being skipped.

struct TSysDevice {
    // Subsystem answers SUBSYSTEM and SUBSYSTEMS, DevType answers ENV{DEVTYPE}, and Attrs answers
    // ATTR and ATTRS.
    QString Subsystem;
    QString DevType;
    std::map<QString, QString> Attrs;
};

// One key of a rule: the name, the text in braces (empty if there are none), the operator, and the
// value without its quotes.
struct TRuleKey {
    QString Name, Attr, Op, Value;
};

// fnmatch patterns, with '|' between alternatives.
bool ValueMatches(const QString &APattern, const QString &AValue)
{
    // Each '|'-separated alternative is tried with fnmatch and no flags. For example, a*|b matches
    // b.
    for (const QString &alternative : APattern.split('|'))
        if (fnmatch(alternative.toUtf8().constData(), AValue.toUtf8().constData(), 0) == 0)
            return true;
    return false;
}

std::vector<std::vector<TRuleKey>> ParseRules(const QString &AText, QStringList &AErrors)
{
    // Each match reads one key: the name, optional braces, the operator, the quoted value, and
    // then a comma or the end of the line. The two-character operators come before '=' in the
    // alternation, so == is never read as = followed by a stray =.
    static const QRegularExpression keyPattern(
        QStringLiteral(R"re(^\s*([A-Z_]+)(?:\{([^}]*)\})?\s*(==|!=|\+=|-=|:=|=)\s*"([^"]*)"\s*(?:,|$))re"));
    std::vector<std::vector<TRuleKey>> rules;
    QString text = AText;
    // Backslash-newline continuations are joined, so a rule spread over several lines is read as
    // one.
    text.replace(QStringLiteral("\\\n"), QString());
    for (const QString &line : text.split('\n')) {
        // Blank and comment lines produce no rule.
        if (line.trimmed().isEmpty() || line.trimmed().startsWith('#'))
            continue;
        std::vector<TRuleKey> rule;
        QString rest = line;
        while (!rest.trimmed().isEmpty()) {
            const QRegularExpressionMatch m = keyPattern.match(rest);
            if (!m.hasMatch()) {
                // The rest of the line is dropped, but the keys read before it still form a rule.
                AErrors << "cannot read: " + rest;
                break;
            }
            rule.push_back({m.captured(1), m.captured(2), m.captured(3), m.captured(4)});
            // The match includes the separating comma, so the next key starts at the beginning of
            // rest.
            rest = rest.mid(m.capturedLength());
        }
        rules.push_back(rule);
    }
    return rules;
}

// The TAG+= values and ENV{NAME}="value" assignments ("ENV{NAME}=value") the
// rules give a device. AChain is the device, then its
// parents up to the USB device.
std::set<QString> TagsFor(const std::vector<std::vector<TRuleKey>> &ARules, const std::vector<TSysDevice> &AChain,
                          QStringList &AErrors)
{
    std::set<QString> tags;
    const TSysDevice &self = AChain.front();
    for (const auto &rule : ARules) {
        // Match keys on the device itself are ANDed together. A != key holds when the pattern
        // result differs from equal.
        bool selfMatches = true;
        std::vector<const TRuleKey *> parentKeys;
        std::vector<const TRuleKey *> assignments;
        for (const TRuleKey &key : rule) {
            // Any operator other than == or != marks an assignment. Assignments are applied only
            // if the whole rule matches, and they never raise the unknown-key error.
            if (key.Op != "==" && key.Op != "!=") {
                assignments.push_back(&key);
                continue;
            }
            const bool equal = key.Op == "==";
            if (key.Name == "SUBSYSTEM")
                selfMatches &= ValueMatches(key.Value, self.Subsystem) == equal;
            else if (key.Name == "ENV" && key.Attr == "DEVTYPE")
                selfMatches &= ValueMatches(key.Value, self.DevType) == equal;
            else if (key.Name == "ATTR") {
                const auto it = self.Attrs.find(key.Attr);
                // A missing attribute counts as no match, so an ATTR != key holds on a device that
                // lacks that attribute.
                selfMatches &= (it != self.Attrs.end() && ValueMatches(key.Value, it->second)) == equal;
            } else if (key.Name == "ATTRS" || key.Name == "SUBSYSTEMS")
                parentKeys.push_back(&key);
            else
                AErrors << "this reader does not know the match key " + key.Name;
        }
        // ATTRS and SUBSYSTEMS of one rule must all hold on the same device of
        // the chain (the device itself or one parent).
        bool parentMatches = parentKeys.empty();
        // With no parent keys, the rule already holds. Otherwise it holds once every parent key
        // matches on one entry of the chain, the device itself included.
        for (const TSysDevice &device : AChain) {
            bool all = true;
            for (const TRuleKey *key : parentKeys) {
                const bool equal = key->Op == "==";
                if (key->Name == "SUBSYSTEMS") {
                    all &= ValueMatches(key->Value, device.Subsystem) == equal;
                } else {
                    const auto it = device.Attrs.find(key->Attr);
                    all &= (it != device.Attrs.end() && ValueMatches(key->Value, it->second)) == equal;
                }
            }
            parentMatches |= all && !parentKeys.empty();
        }
        if (!selfMatches || !parentMatches)
            continue;
        // TAG is taken with any assignment operator. ENV is taken only with plain =. Other
        // assignments, such as MODE, do not affect the result.
        for (const TRuleKey *key : assignments) {
            if (key->Name == "TAG")
                tags.insert(key->Value);
            else if (key->Name == "ENV" && key->Op == "=")
                tags.insert("ENV{" + key->Attr + "}=" + key->Value);
        }
    }
    return tags;
}

// A USB device node as sysfs would present it; the vendor and product arrive as lower-case hex
// strings.
TSysDevice UsbDevice(const QString &AVendor, const QString &AProduct)
{
    return {"usb", "usb_device", {{"idVendor", AVendor}, {"idProduct", AProduct}, {"bDeviceClass", "00"}}};
}

// The interface that sits between a tty and its USB device in a chain.
TSysDevice UsbInterface(const QString &AClass)
{
    return {"usb", "usb_interface", {{"bInterfaceClass", AClass}}};
}

TEST_F(InstallTree, UdevRulesGiveTheSeatUserBothGuisesOfTheControllerAndKeepModemManagerAway)
{
    QStringList errors;
    const auto rules = ParseRules(ReadText(Path(RulesPath)), errors);
    ASSERT_FALSE(rules.empty());
    // sysfs writes idVendor and idProduct as four lower-case hex digits.
    struct TCase {
        const char *Name;
        std::vector<TSysDevice> Chain;
        bool Uaccess; // ours: also kept from ModemManager's probing
    };
    // Each chain runs upward from the node itself. A tty has no attributes of its own, so ATTRS
    // keys in a rule can only match on the interface or on the USB device at the end of the chain.
    const std::vector<TCase> cases = {
        {"controller's serial port (tty)", {{"tty", "", {}}, UsbInterface("02"), UsbDevice("0483", "5740")}, true},
        {"controller's USB device", {UsbDevice("0483", "5740")}, true},
        {"controller in DFU mode", {UsbDevice("0483", "df11")}, true},
        {"another device of the same vendor", {UsbDevice("0483", "3748")}, false},
        {"same vendor's other serial port", {{"tty", "", {}}, UsbInterface("02"), UsbDevice("0483", "5741")}, false},
        {"another vendor's DFU device", {UsbDevice("1d50", "df11")}, false},
        {"another vendor's serial port", {{"tty", "", {}}, UsbInterface("ff"), UsbDevice("0403", "6001")}, false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const std::set<QString> tags = TagsFor(rules, c.Chain, errors);
        // A device that is expected to get uaccess must also get the ModemManager ignore flag, and
        // a device that is not expected must get neither.
        EXPECT_EQ(tags.count("uaccess") == 1, c.Uaccess);
        EXPECT_EQ(tags.count("ENV{ID_MM_DEVICE_IGNORE}=1") == 1, c.Uaccess);
    }
    // Errors from parsing and from every case are collected and checked once, after all cases have
    // run.
    EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
}

} // namespace
