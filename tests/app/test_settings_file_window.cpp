// Settings files in the real window against virtual controllers: Export,
// Import then Save Configuration (only what differs is written, the CAN ID
// only onto the controller the file names), refused files, another hardware
// type, and Compare with File. The file dialog is answered through the
// window's OnSettingsFileName.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "device/uSerialPortUtils.h"
#include "protocol/uSettingsFile.h"
#include "support/QStringPrinters.h"
#include "support/RecordingMessageBox.h"
#include "support/WindowFixture.h"

namespace {

using testsupport::TWindowFixture;
using testsupport::waitFor;

const QString SavedText = QStringLiteral("Your configuration has been saved to the device.");

class SettingsFileWindowTest : public TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        // Every file path below and the data folder live inside Dir, so a temporary folder that
        // failed to be created stops the test here.
        ASSERT_TRUE(Dir.isValid());
        // The download folder, where the export dialog starts.
        qputenv("XDG_DATA_HOME", Dir.filePath(QStringLiteral("data")).toLocal8Bit());
    }
    void TearDown() override
    {
        TWindowFixture::TearDown();
        // Removed only after the base teardown has run, so anything running there still sees the
        // temporary data folder; it is unset, not restored to an earlier value.
        qunsetenv("XDG_DATA_HOME");
    }

    // Creates a controller with the given CAN ID and hardware type ("1" unless named) and
    // registers it under TtyName and Serial so enumeration finds it; tests call it before
    // MakeWindow. The fixture owns it through unique_ptr, so the returned reference stays valid
    // when Controllers grows.
    TVirtualController &Add(const QString &TtyName, int CanId, const QString &Serial,
                            const QString &HardwareType = QStringLiteral("1"))
    {
        TVirtualController::TOptions options;
        options.CanId = CanId;
        options.HardwareType = HardwareType;
        Controllers.push_back(std::make_unique<TVirtualController>(options));
        TVirtualController &ctrl = *Controllers.back();
        // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions
        // returning void and this one returns a reference.
        EXPECT_TRUE(ctrl.IsValid());
        EXPECT_TRUE(ctrl.RegisterInSysfs(Sysfs, TtyName, Serial));
        return ctrl;
    }

    // Connects the window to the controller (disconnecting first), waits for
    // the read-back and forgets what the controller received so far.
    void ConnectTo(TVirtualController &Ctrl)
    {
        // The connect button toggles, so with a port already open the first click disconnects and
        // a second click is needed to connect.
        if (W->FSerialPort->Connected()) {
            W->btnConnectDisconnect->click();
            ASSERT_FALSE(W->FSerialPort->Connected());
        }
        // The combo box follows the order of SharedDataList; an index of -1 means the port was not
        // enumerated.
        const int index = SharedDataList->IndexOfComPort(Ctrl.PortName());
        ASSERT_GE(index, 0);
        W->cmbComPorts->setCurrentIndex(index);
        W->btnConnectDisconnect->click();
        ASSERT_TRUE(W->FSerialPort->Connected());
        // An empty FLastCommand means the read-back after connecting has finished and the record
        // holds the controller's values.
        ASSERT_TRUE(waitFor([this] { return W->FLastCommand.isEmpty(); }));
        Record = SharedDataList->GetObject(Ctrl.PortName());
        ASSERT_NE(Record, nullptr);
        // Matching the unique ID confirms the record found for this port came from this
        // controller.
        ASSERT_EQ(Record->UNIQUE_ID(), Ctrl.UniqueId());
        // Forgets the connect traffic so LinesSoFar reports only what the test itself caused.
        Ctrl.ClearReceived();
    }

    // The next file questions are answered with Path; the suggestions shown
    // are recorded.
    void AnswerFile(const QString &Path)
    {
        // The handler stays in place until replaced, so every later dialog of any kind gets the
        // same Path; the last test relies on this for its second Compare. Suggested names pile up
        // in Suggestions across calls.
        W->OnSettingsFileName = [this, Path](TfrmMain::TSettingsFileDialog, const QString &Suggested) {
            Suggestions << Suggested;
            return Path;
        };
    }

    // Every line the controller received so far (a FlashLED line goes out as
    // a marker; once it arrived, everything before it has too).
    QList<QByteArray> LinesSoFar(TVirtualController &Ctrl)
    {
        W->FSerialPort->SendData(QByteArrayLiteral("FlashLED 0\r\n"));
        EXPECT_TRUE(waitFor([&Ctrl] {
            const QList<QByteArray> lines = Ctrl.ReceivedLines();
            return !lines.isEmpty() && lines.constLast() == "FlashLED 0";
        }));
        QList<QByteArray> lines = Ctrl.ReceivedLines();
        // The marker is dropped from the result but stays in the controller's list, so tests clear
        // the controller before calling this again, or the old marker would show up in the next
        // result.
        if (!lines.isEmpty())
            lines.removeLast();
        return lines;
    }

    // Save Configuration, as the user presses it, and the wait for its read-back.
    void Save()
    {
        W->btnSaveConfiguration->click();
        // Both conditions are needed: the save writes the changed keys and then reads back with
        // GetInfo, and only when neither a command nor the save is pending are the record and the
        // controller final.
        ASSERT_TRUE(waitFor([this] { return W->FLastCommand.isEmpty() && !W->FSaveInProgress; }));
    }

    // The export runs to its end inside the click, so the file exists once click returns; the path
    // is returned even if it does not, and the caller's later checks fail instead.
    QString Export(const QString &Name)
    {
        const QString path = Dir.filePath(Name);
        AnswerFile(path);
        W->btnExportSettings->click();
        EXPECT_TRUE(QFile::exists(path));
        return path;
    }

    // The import also finishes inside the click, so callers inspect the record, the form and the
    // log right after it.
    void Import(const QString &Path)
    {
        AnswerFile(Path);
        W->btnImportSettings->click();
    }

    // Case-sensitive substring filter over one level's log texts; an empty list means no such
    // line.
    QStringList LogWith(TFmxLoggerLogLevel Level, const QString &Text) const { return LogTexts(Level).filter(Text); }

    // Holds the exported and edited files and, below data, the download folder the export dialog
    // suggests.
    QTemporaryDir Dir;
    // Records each message box (title, text, buttons) and supplies queued answers instead of
    // showing it.
    testsupport::TRecordingMessageBox Boxes;
    // Shared record of the connected controller, set by ConnectTo; tests edit it directly as the
    // form would.
    TSharedData *Record = nullptr;
    // Every suggested file name the window passed to the dialog handler, oldest first.
    QStringList Suggestions;
};

TEST_F(SettingsFileWindowTest, ExportThenImportOntoAnotherControllerSavesOnlyWhatDiffersAndKeepsItsCanId)
{
    TVirtualController &a = Add(QStringLiteral("ttyACM0"), 5, QStringLiteral("SERA"));
    TVirtualController &b = Add(QStringLiteral("ttyACM1"), 9, QStringLiteral("SERB"));
    a.SetValue(QStringLiteral("IDLE_MODE"), QStringLiteral("1"));
    a.SetValue(QStringLiteral("KP_0_D"), QStringLiteral("2.5"));
    a.SetValue(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("15"));
    // b gets the same current limit as a, so that key is equal after the import and stays out of
    // the change list, leaving three entries.
    b.SetValue(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("15"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    // With no controller connected, all three file buttons stay disabled.
    for (QPushButton *button : {W->btnExportSettings, W->btnImportSettings, W->btnCompareWithFile})
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();

    ConnectTo(a);
    for (QPushButton *button : {W->btnExportSettings, W->btnImportSettings, W->btnCompareWithFile})
        EXPECT_TRUE(button->isEnabled()) << button->objectName().toStdString();
    // An edit not yet saved is exported as the form shows it, and the log says so.
    Record->SetKI_0_D(1.5);
    const QString path = Export(QStringLiteral("a.json"));
    ASSERT_EQ(Suggestions.size(), 1);
    // The suggestion is the download folder, then the hardware name, ID and CAN ID, serial and
    // today's UTC date in ISO form, e.g. a name ending in -ID5-SERA-yyyy-MM-dd.json.
    EXPECT_EQ(Suggestions.constFirst(),
              Dir.filePath(QStringLiteral("data/Korvane Config Update/Morak Quad-ID5-SERA-"))
                  + QDateTime::currentDateTimeUtc().date().toString(Qt::ISODate) + QStringLiteral(".json"));
    EXPECT_EQ(LogWith(TFmxLoggerLogLevel::Info, QStringLiteral("Settings exported to ")).size(), 1);
    EXPECT_EQ(LogWith(TFmxLoggerLogLevel::Warn, QStringLiteral("not yet saved")),
              QStringList{QStringLiteral("The exported file holds changes not yet saved to the controller: KI_0_D")});
    // Export shows no message box; its results go to the log only.
    EXPECT_EQ(Boxes.Count(), 0);
    // The header records where the file came from: unique ID, serial, and the firmware version and
    // hardware name as the controller reported them.
    const TSettingsReadResult file = TSettingsFile::Read(path);
    ASSERT_TRUE(file.Ok) << file.Error.toStdString();
    EXPECT_EQ(file.Content.Header.UniqueId, a.UniqueId());
    EXPECT_EQ(file.Content.Header.Serial, QStringLiteral("SERA"));
    EXPECT_EQ(file.Content.Header.Firmware, QStringLiteral("1.2.0"));
    EXPECT_EQ(file.Content.Header.Hardware, QStringLiteral("Morak Quad"));
    // Nothing went to the controller.
    EXPECT_TRUE(LinesSoFar(a).isEmpty());

    ConnectTo(b);
    // Clears the export's log lines so the CAN ID warning counted below comes from the import
    // alone.
    Log.clear();
    Import(path);
    EXPECT_EQ(Boxes.Count(), 0);
    // Into the form only, as edits: the CAN ID stays, the rest differs in three.
    EXPECT_EQ(Record->ChangeList(), (QStringList{"IDLE_MODE=1", "KP_0_D=2.5", "KI_0_D=1.5"}));
    // The file names a's unique ID, not b's, so b's CAN ID 9 stays in the spin box and only the
    // warning mentions the file's value.
    EXPECT_EQ(W->txtCanId->value(), 9);
    EXPECT_TRUE(W->swiIdleMode->isChecked());
    EXPECT_EQ(LogWith(TFmxLoggerLogLevel::Warn, QStringLiteral("CAN ID")).size(), 1);
    EXPECT_TRUE(LogWith(TFmxLoggerLogLevel::Warn, QStringLiteral("CAN ID")).value(0).startsWith("CAN ID 9 kept"));
    EXPECT_TRUE(LinesSoFar(b).isEmpty());
    // Drops the marker LinesSoFar left behind, so the check after Save sees only the save's
    // traffic.
    b.ClearReceived();

    Save();
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, SavedText);
    // Only the three changed keys are written, in this order, then GetInfo reads back;
    // CURRENT_LIMIT (equal) and CAN_ID (kept) are not sent.
    EXPECT_EQ(LinesSoFar(b),
              (QList<QByteArray>{"Write_IDLE_MODE 1", "Write_KP_0_D 2.5", "Write_KI_0_D 1.5", "GetInfo"}));
    EXPECT_EQ(b.Value(QStringLiteral("CAN_ID")), QStringLiteral("9"));
    EXPECT_EQ(b.Value(QStringLiteral("KI_0_D")), QStringLiteral("1.5"));
    // After the read-back the record matches the controller, so no change is pending.
    EXPECT_TRUE(Record->ChangeList().isEmpty());

    // Disconnecting disables the three file buttons again.
    W->btnConnectDisconnect->click();
    for (QPushButton *button : {W->btnExportSettings, W->btnImportSettings, W->btnCompareWithFile})
        EXPECT_FALSE(button->isEnabled()) << button->objectName().toStdString();
}

TEST_F(SettingsFileWindowTest, TheSameFileBackOntoTheSameControllerRestoresTheCanIdToo)
{
    TVirtualController &a = Add(QStringLiteral("ttyACM0"), 5, QStringLiteral("SERA"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ConnectTo(a);
    const QString path = Export(QStringLiteral("a.json"));
    // A key this program does not know is skipped and named in the log.
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        QByteArray text = file.readAll();
        file.close();
        // The insertion relies on the export writing "version": 1, exactly so; if that text
        // differs, replace does nothing and the warning checked below never appears.
        text.replace("\"version\": 1,", "\"version\": 1,\n    \"comment\": \"bench 3\",");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // The controller moves to CAN ID 12 and another current limit.
    Record->SetCAN_ID(12);
    Record->SetCURRENT_LIMIT(3);
    Save();
    // Confirms the save reached the controller, so the import below really has to move the CAN ID
    // back from 12 to 5.
    ASSERT_EQ(a.Value(QStringLiteral("CAN_ID")), QStringLiteral("12"));
    a.ClearReceived();
    // Forgets the save's box so the import's box count starts at zero.
    Boxes.Clear();

    Log.clear();
    Import(path);
    EXPECT_EQ(Boxes.Count(), 0);
    // The file carries this controller's unique ID, so unlike the import onto b, CAN_ID is
    // restored; CURRENT_LIMIT goes back to 20, the value exported before it was set to 3.
    EXPECT_EQ(Record->ChangeList(), (QStringList{"CAN_ID=5", "CURRENT_LIMIT=20"}));
    // Exactly one warning, for the unknown key; a file from the same controller draws no CAN ID
    // warning.
    EXPECT_EQ(LogTexts(TFmxLoggerLogLevel::Warn), QStringList{QStringLiteral("Unknown keys skipped: comment")});
    Save();
    // Both restored keys are written in the order of the change list, then GetInfo reads back.
    EXPECT_EQ(LinesSoFar(a), (QList<QByteArray>{"Write_CAN_ID 5", "Write_CURRENT_LIMIT 20", "GetInfo"}));
    EXPECT_EQ(a.Value(QStringLiteral("CAN_ID")), QStringLiteral("5"));
}

TEST_F(SettingsFileWindowTest, ARefusedFileShowsAnErrorNamingTheKeyAndChangesNothing)
{
    TVirtualController &a = Add(QStringLiteral("ttyACM0"), 5, QStringLiteral("SERA"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ConnectTo(a);
    // The exported text is read once by an immediately called lambda; each case edits a fresh copy
    // of it.
    const QString good = QString::fromUtf8([&] {
        QFile file(Export(QStringLiteral("good.json")));
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll();
    }());
    // An edit in the form before the import: kept as it is by a refusal.
    Record->SetCURRENT_LIMIT(7);
    // Snapshots of pending edits and of every value, to check after each refusal that nothing
    // moved.
    const QStringList changesBefore = Record->ChangeList();
    const TSettingValues valuesBefore = TSettingsFile::ValuesOf(*Record);

    // From is the exact text replaced in the good file, To its replacement, Named a piece the
    // error box text must contain.
    struct TCase {
        const char *From;
        const char *To;
        const char *Named;
    };
    // The cases: a CAN ID given as a string, a current limit one above the exported 20, a number
    // where a boolean belongs, a file version other than 1, a missing comma that breaks the JSON
    // (the error names the line), and a renamed settings object.
    const TCase cases[] = {
        {"\"CAN_ID\": 5", "\"CAN_ID\": \"5\"", "\"CAN_ID\""},
        {"\"CURRENT_LIMIT\": 20", "\"CURRENT_LIMIT\": 21", "\"CURRENT_LIMIT\": 21 is out of range"},
        {"\"IDLE_MODE\": false", "\"IDLE_MODE\": 0", "\"IDLE_MODE\""},
        {"\"version\": 1", "\"version\": 2", "\"version\""},
        {"\"version\": 1,", "\"version\": 1", "Line 4"},
        {"\"settings\"", "\"setting\"", "\"settings\" is missing"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.To);
        QString text = good;
        // If the export stops containing From, this ends the case instead of testing an unchanged,
        // valid file.
        ASSERT_TRUE(text.contains(QString::fromUtf8(c.From)));
        text.replace(QString::fromUtf8(c.From), QString::fromUtf8(c.To));
        const QString path = Dir.filePath(QStringLiteral("bad.json"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();

        // Import and Compare must both refuse the same file with a single error box.
        for (QPushButton *button : {W->btnImportSettings, W->btnCompareWithFile}) {
            Boxes.Clear();
            AnswerFile(path);
            button->click();
            ASSERT_EQ(Boxes.Count(), 1);
            EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
            EXPECT_TRUE(Boxes.Last().Text.contains(QString::fromUtf8(c.Named))) << Boxes.Last().Text.toStdString();
            // The refusal keeps the form as it was, including the user's current limit of 7 and
            // the CAN ID 5.
            EXPECT_EQ(Record->ChangeList(), changesBefore);
            EXPECT_TRUE(TSettingsFile::Differences(valuesBefore, TSettingsFile::ValuesOf(*Record)).isEmpty());
            EXPECT_EQ(W->txtCanId->value(), 5);
            EXPECT_EQ(W->txtCurrentLimit->value(), 7);
        }
    }
    // Neither the refused imports nor the refused compares sent anything.
    EXPECT_TRUE(LinesSoFar(a).isEmpty());
    // Saving afterwards writes the user's own edit and nothing of the files.
    a.ClearReceived();
    Save();
    // Only the user's own edit is written, then read back.
    EXPECT_EQ(LinesSoFar(a), (QList<QByteArray>{"Write_CURRENT_LIMIT 7", "GetInfo"}));
}

TEST_F(SettingsFileWindowTest, AFileFromAnotherHardwareTypeIsAppliedOnlyAfterYes)
{
    // A controller of hardware type 2 supplies the file; its S_CURVE_SENSITIVITY of 4 is the value
    // the controller named quad must take.
    TVirtualController &small = Add(QStringLiteral("ttyACM0"), 5, QStringLiteral("SERS"), QStringLiteral("2"));
    TVirtualController &quad = Add(QStringLiteral("ttyACM1"), 9, QStringLiteral("SERQ"));
    small.SetValue(QStringLiteral("S_CURVE_SENSITIVITY"), QStringLiteral("4"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ConnectTo(small);
    const QString path = Export(QStringLiteral("small.json"));
    ConnectTo(quad);

    // No is queued before the import: the question names the file's hardware and offers Yes and
    // No, and with No nothing reaches the form.
    Boxes.Answer(QMessageBox::No);
    Import(path);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_TRUE(Boxes.Last().Text.contains(QStringLiteral("Morak Small"))) << Boxes.Last().Text.toStdString();
    EXPECT_EQ(Boxes.Last().Buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_TRUE(Record->ChangeList().isEmpty());

    // Boxes was not cleared, so the count includes the first question; with Yes the file is
    // applied as with a matching type.
    Boxes.Answer(QMessageBox::Yes);
    Import(path);
    ASSERT_EQ(Boxes.Count(), 2);
    // Only S_CURVE_SENSITIVITY differs, and the CAN ID stays 9 because the file names the other
    // controller.
    EXPECT_EQ(Record->ChangeList(), QStringList{"S_CURVE_SENSITIVITY=4"});
    EXPECT_EQ(W->txtCanId->value(), 9);
    EXPECT_TRUE(LinesSoFar(quad).isEmpty());
}

TEST_F(SettingsFileWindowTest, CompareListsEachDifferenceWithBothValuesOrNone)
{
    TVirtualController &a = Add(QStringLiteral("ttyACM0"), 5, QStringLiteral("SERA"));
    TVirtualController &b = Add(QStringLiteral("ttyACM1"), 9, QStringLiteral("SERB"));
    // Only a has a wheel diameter set, so b differs from the file in it and in the CAN ID.
    a.SetValue(QStringLiteral("WHEEL_DIAMETER"), QStringLiteral("123.45"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ConnectTo(a);
    const QString path = Export(QStringLiteral("a.json"));

    Log.clear();
    // This answer also serves the second Compare below, which sets no new one.
    AnswerFile(path);
    W->btnCompareWithFile->click();
    // Against its own export, a yields a header line and No differences., both at Info level.
    EXPECT_EQ(LogTexts(TFmxLoggerLogLevel::Info),
              (QStringList{QStringLiteral("Compared with ") + path + QStringLiteral(":"), "No differences."}));

    ConnectTo(b);
    Log.clear();
    W->btnCompareWithFile->click();
    // Each difference reads key: controller value, file value; CAN_ID is listed even though an
    // import onto b would keep it.
    EXPECT_EQ(LogTexts(TFmxLoggerLogLevel::Info),
              (QStringList{QStringLiteral("Compared with ") + path + QStringLiteral(":"),
                           "CAN_ID: controller 9, file 5", "WHEEL_DIAMETER: controller 0, file 123.45"}));
    EXPECT_EQ(Boxes.Count(), 0);
    // Compare only logs: no box, no pending edit, nothing sent.
    EXPECT_TRUE(Record->ChangeList().isEmpty());
    EXPECT_TRUE(LinesSoFar(b).isEmpty());
}

} // namespace
