// Settings files: the exact text written, the round trip, the table of files
// that are refused (each naming its key or line), the lenient parts, the
// atomic write, differences and the CAN ID rule.
#include "protocol/uSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "protocol/uConfigurationValues.h"
#include "protocol/uSharedData.h"
#include "tests/support/QStringPrinters.h"

namespace {

// 10:00 at UTC+2, which the file must write as 08:00Z.
const QDateTime SavedAt(QDate(2026, 12, 13), QTime(10, 0, 0), QTimeZone(2 * 3600));

// A quad controller's record holding the test values, with a CAN ID inside
// the controller's range.
void FillRecord(TSharedData &Record, const QString &UniqueId = QStringLiteral("0x0000102A"))
{
    TConfigurationValues::Assign(Record, TConfigurationValueSet::TestValues);
    Record.SetCAN_ID(17);
    Record.SetUNIQUE_ID(UniqueId);
    Record.SetHARDWARE_TYPE(QStringLiteral("1"));
    Record.SetFIRMWARE_VERSION(QStringLiteral("1.2.0"));
    // ResetChanges makes the filled values the record's baseline rather than pending edits.
    Record.ResetChanges();
}

QByteArray GoodFile()
{
    TSharedData record;
    FillRecord(record);
    return TSettingsFile::ToJson(TSettingsFile::HeaderOf(record, QStringLiteral("A1"), SavedAt),
                                 TSettingsFile::ValuesOf(record));
}

// The good file with one value (as JSON text) put in place of a key's.
QByteArray WithValue(const char *Key, const char *JsonValue)
{
    QString text = QString::fromUtf8(GoodFile());
    // Matches the key with its colon and space (group 1), plus the value up to the next comma or
    // line end. The replacement keeps group 1 via \1. The EXPECT makes a key absent from the good
    // file fail, instead of returning the file unchanged.
    const QRegularExpression line(QStringLiteral("(\"%1\": )[^,\\n]*").arg(QLatin1String(Key)));
    EXPECT_TRUE(text.contains(line)) << Key;
    text.replace(line, QStringLiteral("\\1") + QString::fromUtf8(JsonValue));
    return text.toUtf8();
}

QByteArray WithoutLine(const char *Key)
{
    QString text = QString::fromUtf8(GoodFile());
    // Removes the preceding line end, the indentation and the whole key line.
    text.remove(QRegularExpression(QStringLiteral("\\n *\"%1\": [^\\n]*").arg(QLatin1String(Key))));
    return text.toUtf8();
}

TEST(SettingsFileWrite, FixedFormatKeysInOrderUtcTimeAndJsonTypes)
{
    const QString json = QString::fromUtf8(GoodFile());
    EXPECT_TRUE(json.startsWith(QStringLiteral("{\n"
                                               "    \"format\": \"korvane-settings\",\n"
                                               "    \"version\": 1,\n"
                                               "    \"hardware\": \"Morak Quad\",\n"
                                               "    \"unique_id\": \"0x0000102A\",\n"
                                               "    \"serial\": \"A1\",\n"
                                               "    \"firmware\": \"1.2.0\",\n"
                                               "    \"saved\": \"2026-12-13T08:00:00Z\",\n"
                                               "    \"settings\": {\n"
                                               "        \"CAN_ID\": 17,\n"
                                               "        \"IDLE_MODE\": true,\n"
                                               "        \"CURRENT_LIMIT\": 12,\n")))
        << json.toStdString();
    EXPECT_TRUE(json.endsWith(QStringLiteral("        \"SETPOINT\": 555,\n"
                                             "        \"RUN_MODE\": \"1\",\n"
                                             "        \"WHEEL_DIAMETER\": 123.45\n"
                                             "    }\n"
                                             "}\n")))
        << json.toStdString();

    // The 46 writable settings in wire order, none of the identity values.
    QStringList keys;
    // Only lines indented eight spaces with upper-case keys match. Those are the settings entries,
    // while the header keys are lower-case and indented four.
    const QRegularExpression setting(QStringLiteral("^        \"([A-Z_0-9]+)\": "),
                                     QRegularExpression::MultilineOption);
    for (auto it = setting.globalMatch(json); it.hasNext();)
        keys << it.next().captured(1);
    // The first 46 property names are the writable settings, in wire order.
    EXPECT_EQ(keys, TSharedData::PropertyNames().mid(0, 46));
    // And it is JSON that a general parser reads.
    QJsonParseError error{};
    EXPECT_TRUE(QJsonDocument::fromJson(json.toUtf8(), &error).isObject()) << error.errorString().toStdString();
}

TEST(SettingsFileWrite, RoundTripThroughTheFileGivesTheSameValuesAndHeader)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    TSharedData record;
    FillRecord(record);
    // A value with many significant digits, to check that the number written reads back to the
    // same double.
    record.SetKP_1_V(-0.000123456789012345); // shortest text that reads back exactly
    record.SetWHEEL_DIAMETER(1e21);
    const QString path = dir.filePath(QStringLiteral("a.json"));
    QString error;
    ASSERT_TRUE(TSettingsFile::Write(path, TSettingsFile::HeaderOf(record, QStringLiteral("A1"), SavedAt),
                                     TSettingsFile::ValuesOf(record), error))
        << error.toStdString();

    const TSettingsReadResult read = TSettingsFile::Read(path);
    ASSERT_TRUE(read.Ok) << read.Error.toStdString();
    // An empty difference list means every value read back equal to the one written.
    EXPECT_TRUE(TSettingsFile::Differences(TSettingsFile::ValuesOf(record), read.Content.Values).isEmpty());
    EXPECT_EQ(read.Content.Values.size(), 46);
    EXPECT_TRUE(read.Content.MissingSettings.isEmpty());
    EXPECT_TRUE(read.Content.UnknownKeys.isEmpty());
    EXPECT_EQ(read.Content.Header.Hardware, QStringLiteral("Morak Quad"));
    EXPECT_EQ(read.Content.Header.UniqueId, QStringLiteral("0x0000102A"));
    EXPECT_EQ(read.Content.Header.Serial, QStringLiteral("A1"));
    EXPECT_EQ(read.Content.Header.Firmware, QStringLiteral("1.2.0"));
    // QDateTime equality compares the instant, so the time written in UTC still equals the UTC+2
    // original.
    EXPECT_EQ(read.Content.Header.Saved, SavedAt);
    // Only the file is left in the folder: no temporary name stays behind.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("a.json")});
}

// A write that fails part way (here: the file size limit, as a full disk
// would) leaves the good file as it was and no temporary file behind.
TEST(SettingsFileWrite, FailedWriteNeverReplacesTheGoodFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("good.json"));
    const QByteArray good = GoodFile();
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(good), good.size());
    }
    TSharedData record;
    // A different unique ID makes the new content differ from the good file, so any replacement
    // would show.
    FillRecord(record, QStringLiteral("0x00000001"));

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process. Ignoring it
    // makes the write fail with an error instead.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    // Only the soft limit is lowered to 100 bytes, far below the size of a full file, so the write
    // fails part way.
    small.rlim_cur = 100;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    QString error;
    const bool written = TSettingsFile::Write(path, TSettingsFile::HeaderOf(record, {}, SavedAt),
                                              TSettingsFile::ValuesOf(record), error);
    // Both the limit and the signal handler are restored straight after Write, before the checks
    // below.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_FALSE(written);
    // The error message must name the path that was being written.
    EXPECT_TRUE(error.contains(path)) << error.toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), good);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("good.json")});
}

struct TBadFile {
    const char *Case;
    QByteArray Data;
    const char *Named; // what the refusal must name
};

class SettingsFileRefused : public ::testing::TestWithParam<TBadFile> { };

TEST_P(SettingsFileRefused, NamesTheKeyOrLineAndGivesNoValues)
{
    // Parse works on bytes in memory. A refused file must fail, name the key or line given in
    // Named, and return no values at all, even for settings that came before the bad one.
    const TSettingsReadResult read = TSettingsFile::Parse(GetParam().Data);
    EXPECT_FALSE(read.Ok);
    EXPECT_TRUE(read.Error.contains(QString::fromUtf8(GetParam().Named))) << read.Error.toStdString();
    EXPECT_TRUE(read.Content.Values.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFileRefused,
    ::testing::Values(
        TBadFile{"IntegerAsText", WithValue("CAN_ID", "\"5\""), "\"CAN_ID\": expected a whole number, found text"},
        TBadFile{"IntegerWithFraction", WithValue("CURRENT_LIMIT", "10.5"), "\"CURRENT_LIMIT\": expected a whole"},
        TBadFile{"CanIdAboveRange", WithValue("CAN_ID", "64"), "\"CAN_ID\": 64 is out of range (0 to 63)"},
        TBadFile{"CurrentLimitAboveRange", WithValue("CURRENT_LIMIT", "21"), "\"CURRENT_LIMIT\": 21 is out of range"},
        TBadFile{"SCurveBelowRange", WithValue("S_CURVE_SENSITIVITY", "-1"), "\"S_CURVE_SENSITIVITY\": -1 is out"},
        TBadFile{"BooleanAsNumber", WithValue("IDLE_MODE", "1"), "\"IDLE_MODE\": expected true or false"},
        TBadFile{"NumberAsText", WithValue("KP_0_D", "\"3\""), "\"KP_0_D\": expected a number"},
        TBadFile{"NumberNull", WithValue("WHEEL_DIAMETER", "null"),
                 "\"WHEEL_DIAMETER\": expected a number, found null"},
        TBadFile{"NumberTooLargeForADouble", WithValue("SETPOINT", "1e999"), "broken JSON (illegal number)"},
        TBadFile{"TextAsNumber", WithValue("RUN_MODE", "1"), "\"RUN_MODE\": expected text"},
        TBadFile{"TextWithALineEnd", WithValue("RUN_MODE", "\"1\\r\\nformat\""), "\"RUN_MODE\""},
        TBadFile{"TextEmpty", WithValue("RUN_MODE", "\"\""), "\"RUN_MODE\""},
        TBadFile{"VersionAboveOne", WithValue("version", "2"), "\"version\": 2 is newer"},
        TBadFile{"VersionAsText", WithValue("version", "\"1\""), "\"version\""},
        TBadFile{"VersionZero", WithValue("version", "0"), "\"version\""},
        TBadFile{"VersionMissing", WithoutLine("version"), "\"version\" is missing"},
        TBadFile{"FormatForeign", WithValue("format", "\"other-settings\""), "\"format\": expected"},
        TBadFile{"FormatMissing", WithoutLine("format"), "\"format\" is missing"},
        TBadFile{"UniqueIdNotText", WithValue("unique_id", "4138"), "\"unique_id\": expected text"},
        TBadFile{"SettingsNotAnObject",
                 QByteArray("{\"format\": \"korvane-settings\", \"version\": 1, \"settings\": []}"),
                 "\"settings\": expected an object, found a list"},
        TBadFile{"SettingsMissing", QByteArray("{\"format\": \"korvane-settings\", \"version\": 1}"),
                 "\"settings\" is missing"},
        TBadFile{"MissingComma",
                 QByteArray("{\n  \"format\": \"korvane-settings\",\n  \"version\": 1,\n  \"hardware\": \"x\"\n"
                            "  \"settings\": {}\n}\n"),
                 "Line 5: broken JSON"},
        TBadFile{"CutShort", GoodFile().left(300), "broken JSON"},
        TBadFile{"NotAnObject", QByteArray("[1, 2]"), "Line 1"}, TBadFile{"Empty", QByteArray(), "Line 1: broken JSON"},
        TBadFile{"FarTooLarge", QByteArray(TSettingsFile::MaxFileBytes + 1, ' '), "larger than"}),
    [](const ::testing::TestParamInfo<TBadFile> &Info) { return std::string(Info.param.Case); });

TEST(SettingsFileRead, UnknownKeysAndMissingSettingsAreReportedNotRefused)
{
    QString text = QString::fromUtf8(WithoutLine("KF_3_V"));
    // Unknown keys are collected both at the top level and inside "settings", where they get a
    // "settings." prefix. A UNIQUE_ID inside settings is not a setting, so it is listed as unknown
    // and leaves the header's unique ID untouched.
    text.replace(QStringLiteral("\"version\": 1,"), QStringLiteral("\"version\": 1,\n    \"comment\": [1, {}],"));
    text.replace(QStringLiteral("\"CAN_ID\": 17,"),
                 QStringLiteral("\"CAN_ID\": 17,\n        \"NEW_GAIN\": 1.5,\n        \"UNIQUE_ID\": \"0x1\","));
    // A byte order mark before the JSON is taken too.
    const TSettingsReadResult read = TSettingsFile::Parse("\xEF\xBB\xBF" + text.toUtf8());
    ASSERT_TRUE(read.Ok) << read.Error.toStdString();
    EXPECT_EQ(read.Content.UnknownKeys, (QStringList{"comment", "settings.NEW_GAIN", "settings.UNIQUE_ID"}));
    EXPECT_EQ(read.Content.MissingSettings, QStringList{"KF_3_V"});
    // 46 settings less the removed KF_3_V gives 45, and the values keep the file's order with
    // CAN_ID first.
    EXPECT_EQ(read.Content.Values.size(), 45);
    EXPECT_EQ(read.Content.Values.constFirst().Name, QStringLiteral("CAN_ID"));
    EXPECT_EQ(read.Content.Values.constFirst().Value, QVariant(17));
    EXPECT_EQ(read.Content.Header.UniqueId, QStringLiteral("0x0000102A"));
}

TEST(SettingsFileRead, UnreadableFileNamesThePath)
{
    const TSettingsReadResult read = TSettingsFile::Read(QStringLiteral("/nonexistent/settings.json"));
    EXPECT_FALSE(read.Ok);
    EXPECT_TRUE(read.Error.contains(QStringLiteral("/nonexistent/settings.json"))) << read.Error.toStdString();
}

TEST(SettingsFileDifferences, NamesEachDifferingSettingWithBothValues)
{
    TSharedData a;
    TSharedData b;
    FillRecord(a);
    FillRecord(b);
    EXPECT_TRUE(TSettingsFile::Differences(TSettingsFile::ValuesOf(a), TSettingsFile::ValuesOf(b)).isEmpty());

    b.SetCAN_ID(5);
    b.SetIDLE_MODE(false);
    // A change in the ninth decimal still counts as a difference, because no tolerance is applied.
    b.SetWHEEL_DIAMETER(123.450000001);
    b.SetRUN_MODE(QStringLiteral("2"));
    const QList<TSettingDifference> differences
        = TSettingsFile::Differences(TSettingsFile::ValuesOf(a), TSettingsFile::ValuesOf(b));
    QStringList lines;
    for (const TSettingDifference &d : differences)
        lines << d.Name + QLatin1Char(' ') + d.ValueA + QLatin1Char(' ') + d.ValueB;
    EXPECT_EQ(
        lines,
        (QStringList{"CAN_ID 17 5", "IDLE_MODE true false", "RUN_MODE 1 2", "WHEEL_DIAMETER 123.45 123.450000001"}));

    // A setting only one side holds is not a difference.
    TSettingValues partial = TSettingsFile::ValuesOf(b);
    // removeFirst drops CAN_ID, the first setting, so only the other three differences remain.
    partial.removeFirst();
    EXPECT_EQ(TSettingsFile::Differences(TSettingsFile::ValuesOf(a), partial).size(), 3);
}

struct TCanIdCase {
    const char *Case;
    const char *FileUniqueId;
    const char *ControllerUniqueId;
    const char *FileHardware;
    bool CanIdTaken;
    bool OtherHardware;
};

class SettingsFileApply : public ::testing::TestWithParam<TCanIdCase> { };

TEST_P(SettingsFileApply, CanIdOnlyOntoTheControllerTheFileNames)
{
    const TCanIdCase &c = GetParam();
    TSharedData source;
    FillRecord(source, QString::fromUtf8(c.FileUniqueId));
    TSettingsHeader header = TSettingsFile::HeaderOf(source, {}, SavedAt);
    // Only the hardware name is changed, so that OtherHardware can be checked on its own.
    header.Hardware = QString::fromUtf8(c.FileHardware);
    const TSettingsReadResult file
        = TSettingsFile::Parse(TSettingsFile::ToJson(header, TSettingsFile::ValuesOf(source)));
    ASSERT_TRUE(file.Ok) << file.Error.toStdString();

    // The connected controller: other values (but the same encoder
    // resolution), CAN ID 9.
    TSharedData target;
    // The same encoder resolution as the test values, so that setting must not show up as a
    // change.
    target.SetENCODER_RESOLUTION(321);
    target.SetUNIQUE_ID(QString::fromUtf8(c.ControllerUniqueId));
    target.SetHARDWARE_TYPE(QStringLiteral("1"));
    target.SetCAN_ID(9);
    target.ResetChanges();

    // The file's CAN ID is taken only when its unique ID matches the controller's, ignoring letter
    // case. When both are empty, that is no match. OtherHardware flags a file whose hardware name
    // differs from the controller's.
    const TSettingsApplyPlan plan = TSettingsFile::PlanApply(file.Content, target);
    EXPECT_EQ(plan.CanIdKept, !c.CanIdTaken);
    EXPECT_EQ(plan.OtherHardware, c.OtherHardware);
    if (!c.CanIdTaken) {
        // The note names the kept ID 9 and the file's 17.
        EXPECT_TRUE(plan.CanIdNote.startsWith(QStringLiteral("CAN ID 9 kept"))) << plan.CanIdNote.toStdString();
        EXPECT_TRUE(plan.CanIdNote.contains(QStringLiteral("17"))) << plan.CanIdNote.toStdString();
    }

    // Applied as a user's edits: only what differs lands in the change list,
    // the CAN ID only when taken.
    TSettingsFile::Assign(target, plan.Values);
    EXPECT_EQ(target.CAN_ID(), c.CanIdTaken ? 17 : 9);
    EXPECT_EQ(target.IndexOfChange(QStringLiteral("CAN_ID")) >= 0, c.CanIdTaken);
    EXPECT_EQ(target.ChangeValue(QStringLiteral("CURRENT_LIMIT")), QStringLiteral("12"));
    EXPECT_EQ(target.IndexOfChange(QStringLiteral("ENCODER_RESOLUTION")), -1);
    // The other 44 settings differ from the target's. CAN ID adds one more only when it is taken,
    // and ENCODER_RESOLUTION never does.
    EXPECT_EQ(target.ChangeList().size(), 44 + (c.CanIdTaken ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFileApply,
    ::testing::Values(TCanIdCase{"SameController", "0x0000102A", "0x0000102A", "Morak Quad", true, false},
                      TCanIdCase{"SameControllerOtherLetterCase", "0x0000102a", "0x0000102A", "Morak Quad", true,
                                 false},
                      TCanIdCase{"OtherController", "0x0000BEEF", "0x0000102A", "Morak Quad", false, false},
                      TCanIdCase{"NoControllerNamed", "", "0x0000102A", "Morak Quad", false, false},
                      // A controller whose unique ID was never read is no match either.
                      TCanIdCase{"NeitherNamed", "", "", "Morak Quad", false, false},
                      TCanIdCase{"OtherHardware", "0x0000BEEF", "0x0000102A", "Morak Small", false, true}),
    [](const ::testing::TestParamInfo<TCanIdCase> &Info) { return std::string(Info.param.Case); });

TEST(SettingsFileName, HardwareCanIdSerialAndDateWithUnsafeCharactersReplaced)
{
    TSettingsHeader header;
    header.Hardware = QStringLiteral("Morak Quad");
    header.Serial = QStringLiteral("A1/B:2");
    header.Saved = SavedAt;
    // The name is built from the hardware, "ID" with the CAN ID, the serial with '/' and ':'
    // turned into '_', and the saved date. An empty serial is left out together with its dash.
    EXPECT_EQ(TSettingsFile::DefaultFileName(header, 42), QStringLiteral("Morak Quad-ID42-A1_B_2-2026-12-13.json"));
    header.Serial.clear();
    EXPECT_EQ(TSettingsFile::DefaultFileName(header, 7), QStringLiteral("Morak Quad-ID7-2026-12-13.json"));
}

} // namespace
