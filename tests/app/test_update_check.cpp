// "Check for Updates" through the real main window: a virtual controller on
// a pseudo-terminal reports its firmware version, a loopback HTTPS server
// offers a manifest and an image, the recording presenter answers the boxes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

#include "app/uFrmCheckUpdate.h"
#include "app/uFrmMain.h"
#include "device/uSerialPortUtils.h"
#include "protocol/uSharedData.h"
#include "support/HttpsTestServer.h"
#include "support/QStringPrinters.h"
#include "support/RecordingMessageBox.h"
#include "support/TestCertificates.h"
#include "support/WaitFor.h"
#include "support/WindowFixture.h"

namespace {

using testsupport::TestCertificates;
using testsupport::THttpsTestServer;
using testsupport::TTestResponse;
using testsupport::waitFor;

// Route of the manifest on the test server; SetUp points the update address variable at it.
const QString ManifestPath = QStringLiteral("/downloads/Firmware/Current_Firmware.txt");
// Box texts are compared exactly, including the double space in the question.
const QString NewVersionText = QStringLiteral("A new firmware version is available.  Would you like to download it?");
const QString UpToDateText = QStringLiteral("Your firmware is up to date!");
const QString NoUrlText = QStringLiteral("The Update URL can not be found!");
// 16 bytes at the start of the controller's flash (0x08000000).
const QByteArray Image = ":020000040800F2\r\n:10000000000102030405060708090A0B0C0D0E0F78\r\n:00000001FF\r\n";

// Each test starts from a window connected to one controller reporting firmware 1.2.0, an HTTPS
// server on loopback trusted through a test CA, and the download folder inside DataHome.
// Environment changes go through SetEnv so TearDown can undo them, and Boxes answers every message
// box from its queue.
class UpdateCheckTest : public testsupport::TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        // Without valid test certificates no HTTPS request can succeed, so the test stops here.
        ASSERT_TRUE(TestCertificates().Valid) << TestCertificates().Error.toStdString();
        ASSERT_TRUE(DataHome.isValid());
        Server = std::make_unique<THttpsTestServer>(TestCertificates().Server);
        ASSERT_TRUE(Server->Listen());
        // The three variables choose where downloads go, which CA file is trusted and where the
        // manifest is fetched; all are set before the window exists.
        SetEnv("XDG_DATA_HOME", DataHome.path().toUtf8());
        SetEnv("KORVANE_UPDATE_CA_FILE", TestCertificates().CaFile.toUtf8());
        SetEnv("KORVANE_UPDATE_URL", Server->Url(ManifestPath).toUtf8());

        Controller = &AddController(QStringLiteral("ttyACM0"), 42, QStringLiteral("1"));
        // The form is created before the window and published through the global frmCheckUpdate,
        // which the tests use to reach it.
        Update = std::make_unique<TfrmCheckUpdate>();
        frmCheckUpdate = Update.get();
        MakeWindow();
        W->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
        // Enumeration can take a while; up to 15 seconds are allowed before the connect button is
        // usable.
        ASSERT_TRUE(
            waitFor([this] { return !W->FEnumerationInProgress && W->btnConnectDisconnect->isEnabled(); }, 15000));
        QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
        ASSERT_TRUE(W->FSerialPort->Connected());
        ASSERT_TRUE(waitFor([this] { return W->FLastCommand.isEmpty(); }));
        Record = SharedDataList->GetObject(Controller->PortName());
        ASSERT_NE(Record, nullptr);
        // 1.2.0 is the baseline the manifests below are compared with.
        ASSERT_EQ(Record->FIRMWARE_VERSION(), QStringLiteral("1.2.0"));
        ASSERT_EQ(W->btnUpgrade->text(), QStringLiteral("Check for Updates"));
        ASSERT_TRUE(W->btnUpgrade->isEnabled());
        // Forgets the connect traffic so SwitchRequested sees only lines sent after SetUp.
        Controller->ClearReceived();
    }
    void TearDown() override
    {
        // The window goes first, then the form; destroying the form must reset the global pointer,
        // which the next line checks.
        W.reset();
        Update.reset();
        EXPECT_EQ(frmCheckUpdate, nullptr);
        // Restored newest first, so a name set several times, as in the failure cases, ends with
        // the value it had before its first SetEnv.
        for (auto it = FSavedEnv.rbegin(); it != FSavedEnv.rend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
        TWindowFixture::TearDown();
    }

    void SetEnv(const char *Name, const std::optional<QByteArray> &Value)
    {
        // Every call saves the value current at that moment, or its absence, even for a name
        // already saved.
        FSavedEnv.push_back({Name, qEnvironmentVariableIsSet(Name) ? std::optional(qgetenv(Name)) : std::nullopt});
        if (Value)
            qputenv(Name, *Value);
        else
            qunsetenv(Name);
    }

    // Each call replaces the manifest route, so the next check fetches the new text.
    void ServeManifest(const QByteArray &Text) { Server->SetRoute(ManifestPath, TTestResponse::Reply(Text)); }
    // A section for another hardware type comes first, so the tests also check that the
    // controller's own section is picked rather than the first one; lines end in CR LF.
    static QByteArray QuadManifest(const QByteArray &Version, const QByteArray &Url)
    {
        return "[MORAK_SMALL]\r\nVersion=9.9.9\r\nUrl=https://127.0.0.1:1/small.hex\r\n[MORAK_QUAD]\r\nVersion="
            + Version + "\r\nUrl=" + Url + "\r\n";
    }

    // Clicks "Check for Updates"; the handler returns once the check is over.
    void ClickCheck(Qt::KeyboardModifiers Modifiers = Qt::NoModifier)
    {
        // Modifiers are held during the click; Ctrl with Shift takes a different path, tested
        // below.
        QTest::mouseClick(W->btnUpgrade, Qt::LeftButton, Modifiers);
    }

    // Whether "switchtodfu" reached the controller: a marker line sent after
    // the check shows everything before it has arrived.
    bool SwitchRequested()
    {
        W->FSerialPort->SendData(QByteArrayLiteral("FlashLED 0\r\n"));
        EXPECT_TRUE(waitFor([this] {
            const QList<QByteArray> lines = Controller->ReceivedLines();
            return !lines.isEmpty() && lines.constLast() == "FlashLED 0";
        }));
        // No ClearReceived runs between checks, so this reports any switchtodfu sent since SetUp.
        return Controller->ReceivedLines().contains("switchtodfu");
    }

    QString Folder() const { return DataHome.path() + QStringLiteral("/Korvane Config Update"); }
    QStringList StoredFiles() const
    {
        // Hidden and system entries are listed too, so a temporary or partial download left behind
        // also counts.
        return QDir(Folder()).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    }

    QTemporaryDir DataHome;
    std::unique_ptr<THttpsTestServer> Server;
    std::unique_ptr<TfrmCheckUpdate> Update;
    TVirtualController *Controller = nullptr;
    TSharedData *Record = nullptr;
    testsupport::TRecordingMessageBox Boxes;

private:
    // Each SetEnv call's name with the value before it, or nullopt when it was unset, in call
    // order.
    std::vector<std::pair<const char *, std::optional<QByteArray>>> FSavedEnv;
};

TEST_F(UpdateCheckTest, SameVersionIsUpToDate)
{
    // Spaces and a tab around the manifest version are ignored, so it matches 1.2.0.
    ServeManifest(QuadManifest(" \t1.2.0 ", Server->Url(QStringLiteral("/fw/Morak_Quad-1.2.0.hex")).toUtf8()));
    ClickCheck();
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QString());
    EXPECT_EQ(Boxes.Last().Text, UpToDateText);
    EXPECT_EQ(Boxes.Last().Icon, QMessageBox::Information);
    EXPECT_EQ(Boxes.Last().Buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    // One request in all: the manifest, no image.
    EXPECT_EQ(Server->RequestCount(ManifestPath), 1);
    EXPECT_EQ(Server->Requests().size(), 1);
    EXPECT_FALSE(SwitchRequested());
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    EXPECT_FALSE(frmCheckUpdate->isVisible());
}

TEST_F(UpdateCheckTest, AnyOtherVersionIsOfferedAndNoKeepsEverything)
{
    // Each case differs from the controller's version only as text, not as an ordering: newer,
    // older, letter case alone, or empty. The fourth writes section and key names in other cases
    // with LF endings, and they still match.
    const struct {
        const char *Name;
        QString ControllerVersion;
        QByteArray Manifest;
    } cases[] = {
        {"newer", QStringLiteral("1.2.0"), QuadManifest("1.3.0", "https://127.0.0.1:1/fw.hex")},
        {"older", QStringLiteral("1.2.0"), QuadManifest("1.1.0", "https://127.0.0.1:1/fw.hex")},
        {"letter case only", QStringLiteral("1.2.0-beta"), QuadManifest("1.2.0-BETA", "https://127.0.0.1:1/fw.hex")},
        {"names in other cases", QStringLiteral("1.2.0"),
         "[morak_quad]\nVERSION=1.3.0\nuRl=https://127.0.0.1:1/fw.hex\n"},
        {"empty manifest version", QStringLiteral("1.2.0"), QuadManifest("", "https://127.0.0.1:1/fw.hex")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes.Clear();
        // The version is set on the record alone; the controller is not asked again.
        Record->SetFIRMWARE_VERSION(c.ControllerVersion);
        ServeManifest(c.Manifest);
        bool progressHiddenAtTheQuestion = false;
        // OnPresent runs as the question is presented; the flag records whether the progress form
        // was already hidden then.
        Boxes.OnPresent
            = [&](const TMessageBoxRequest &) { progressHiddenAtTheQuestion = !frmCheckUpdate->isVisible(); };
        Boxes.Answer(QMessageBox::No);
        ClickCheck();
        // Reset before the next iteration, since the handler captures this iteration's local flag
        // by reference.
        Boxes.OnPresent = nullptr;
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Text, NewVersionText);
        EXPECT_EQ(Boxes.Last().Icon, QMessageBox::Question);
        EXPECT_EQ(Boxes.Last().Buttons, QMessageBox::Yes | QMessageBox::No);
        EXPECT_TRUE(progressHiddenAtTheQuestion);
        EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    }
    // Nothing but manifests was asked for, nothing stored, nothing switched.
    EXPECT_EQ(Server->Requests().size(), Server->RequestCount(ManifestPath));
    EXPECT_TRUE(StoredFiles().isEmpty());
    EXPECT_FALSE(SwitchRequested());
}

TEST_F(UpdateCheckTest, NothingUsableInTheManifest)
{
    // Without a usable URL the missing address is reported though the version differs. The last
    // case shows versions are compared first: an unreadable manifest gives no version, which
    // equals the controller's empty one, so up to date is shown and the URL never matters.
    const struct {
        const char *Name;
        QByteArray Manifest;
        QString ControllerVersion;
        QString Text;
    } cases[] = {
        {"Url missing", "[MORAK_QUAD]\nVersion=1.3.0\n", QStringLiteral("1.2.0"), NoUrlText},
        {"Url blank", "[MORAK_QUAD]\nVersion=1.3.0\nUrl=  \t\n", QStringLiteral("1.2.0"), NoUrlText},
        {"no section for the controller", "[MORAK_SMALL]\nVersion=1.3.0\nUrl=https://h/s.hex\n",
         QStringLiteral("1.2.0"), NoUrlText},
        {"not a manifest", "<html><body>Welcome</body></html>", QStringLiteral("1.2.0"), NoUrlText},
        {"not a manifest, controller without a version", "<html></html>", QString(), UpToDateText},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes.Clear();
        // An empty QString clears the version on the record.
        Record->SetFIRMWARE_VERSION(c.ControllerVersion);
        ServeManifest(c.Manifest);
        ClickCheck();
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Text, c.Text);
        // Both outcomes use a box without a title.
        EXPECT_EQ(Boxes.Last().Title, QString());
    }
    EXPECT_FALSE(SwitchRequested());
}

TEST_F(UpdateCheckTest, YesDownloadsStoresAndSwitchesToDfu)
{
    // The image route is set before the manifest that names it, so the download after Yes finds
    // it.
    Server->SetRoute(QStringLiteral("/fw/Morak_Quad-1.3.0.hex"), TTestResponse::Reply(Image));
    ServeManifest(QuadManifest("1.3.0", Server->Url(QStringLiteral("/fw/Morak_Quad-1.3.0.hex")).toUtf8()));
    // A path left from an earlier check is forgotten at the click.
    W->FDownloadedFirmwarePath = QStringLiteral("/somewhere/old.hex");
    // The converted path is cleared as well, not only the downloaded one.
    W->FConvertedDfuPath = QStringLiteral("/somewhere/old.dfu");
    Boxes.Answer(QMessageBox::Yes);
    ClickCheck();
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, NewVersionText);
    // The stored name is the last path segment of the image URL, inside the download folder.
    const QString stored = Folder() + QStringLiteral("/Morak_Quad-1.3.0.hex");
    EXPECT_EQ(W->FDownloadedFirmwarePath, stored);
    EXPECT_TRUE(W->FConvertedDfuPath.isEmpty());
    QFile file(stored);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), Image);
    // Exactly one file, the image, with nothing temporary left beside it.
    EXPECT_EQ(StoredFiles(), QStringList{QStringLiteral("Morak_Quad-1.3.0.hex")});
    EXPECT_TRUE(SwitchRequested());
    EXPECT_EQ(W->lblFirmwareNotice->text(), QStringLiteral("Attempting to switch to DFU Mode..."));
    EXPECT_FALSE(frmCheckUpdate->isVisible());
}

TEST_F(UpdateCheckTest, AddressEndingInSlashStoresTheFallbackName)
{
    Server->SetRoute(QStringLiteral("/fw/"), TTestResponse::Reply(Image));
    ServeManifest(QuadManifest("1.3.0", Server->Url(QStringLiteral("/fw/")).toUtf8()));
    Boxes.Answer(QMessageBox::Yes);
    ClickCheck();
    EXPECT_EQ(W->FDownloadedFirmwarePath, Folder() + QStringLiteral("/KorvaneDownloadedFile.hex"));
    EXPECT_EQ(StoredFiles(), QStringList{QStringLiteral("KorvaneDownloadedFile.hex")});
    EXPECT_TRUE(SwitchRequested());
}

TEST_F(UpdateCheckTest, CancelEndsTheCheckSilently)
{
    // During the manifest: no box at all.
    Server->SetRoute(ManifestPath, TTestResponse::Silent());
    // OnRequest fires as the server receives the manifest request; singleShot with delay 0 defers
    // the Cancel click to the event loop that keeps running while the check waits on the silent
    // route.
    Server->OnRequest = [](const testsupport::TRecordedRequest &) {
        QTimer::singleShot(0, frmCheckUpdate, [] { frmCheckUpdate->btnCancel->click(); });
    };
    ClickCheck();
    // Cancel during the manifest shows nothing, not even an error.
    EXPECT_EQ(Boxes.Count(), 0);
    EXPECT_TRUE(frmCheckUpdate->FCancelled);

    // During the download: the question only; no stored path, no file, no switch.
    Server->SetRoute(QStringLiteral("/fw/slow.hex"), TTestResponse::Reply(QByteArray(100000, ':')).StalledAfter(5000));
    ServeManifest(QuadManifest("1.3.0", Server->Url(QStringLiteral("/fw/slow.hex")).toUtf8()));
    // Only the image request arms the cancel: a 2 ms poll waits until the progress bar moves off
    // zero, so Cancel lands after some data has arrived, then the timer removes itself with
    // deleteLater.
    Server->OnRequest = [](const testsupport::TRecordedRequest &Request) {
        if (Request.Path != QStringLiteral("/fw/slow.hex"))
            return;
        // Parented to the form, so the timer is deleted with it if it never stops itself.
        auto *poll = new QTimer(frmCheckUpdate);
        QObject::connect(poll, &QTimer::timeout, poll, [poll] {
            if (frmCheckUpdate->ProgressBar1->value() == 0)
                return;
            poll->deleteLater();
            frmCheckUpdate->btnCancel->click();
        });
        poll->start(2);
    };
    Boxes.Answer(QMessageBox::Yes);
    ClickCheck();
    // Only the question appears; a cancelled download shows no error box.
    EXPECT_EQ(Boxes.Count(), 1);
    EXPECT_TRUE(frmCheckUpdate->FCancelled);
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    // Cancel leaves no partial file in the download folder.
    EXPECT_TRUE(StoredFiles().isEmpty());
    EXPECT_FALSE(SwitchRequested());
}

TEST_F(UpdateCheckTest, FailuresShowTheErrorBoxAndChangeNothing)
{
    // Each case breaks one step: the manifest missing, a server certificate from a CA not trusted,
    // a manifest or image address using http, an image answering 500, a redirect from https to
    // http, and a manifest that does not answer within 200 ms, shown in the text as 0.2 seconds.
    const struct {
        const char *Name;
        std::function<void()> Arrange;
        QString Reason; // the box reads "Error: " and a text holding this
    } cases[] = {
        {"manifest not found",
         [this] { Server->SetRoute(ManifestPath, TTestResponse::Reply("gone").WithStatus(404, "Not Found")); },
         QStringLiteral("HTTP 404 (Not Found)")},
        {"certificate from an unknown CA",
         [this] {
             ServeManifest(QuadManifest("1.3.0", "https://127.0.0.1:1/fw.hex"));
             // Swapping the trusted CA makes the same server certificate fail to verify.
             SetEnv("KORVANE_UPDATE_CA_FILE", TestCertificates().OtherCaFile.toUtf8());
         },
         QStringLiteral("certificate was refused")},
        {"manifest over http",
         [this] {
             // The manifest address itself uses http, which draws the message below.
             SetEnv("KORVANE_UPDATE_URL", QStringLiteral("http://127.0.0.1:%1/m.txt").arg(Server->Port()).toUtf8());
         },
         QStringLiteral("Only https:// addresses are accepted")},
        {"image over http",
         [this] {
             ServeManifest(QuadManifest("1.3.0", "http://127.0.0.1:1/fw.hex"));
             // Yes is queued because these errors arise only after the question is answered.
             Boxes.Answer(QMessageBox::Yes);
         },
         QStringLiteral("Only https:// addresses are accepted: \"http://127.0.0.1:1/fw.hex\"")},
        {"image server error",
         [this] {
             Server->SetRoute(QStringLiteral("/fw.hex"),
                              TTestResponse::Reply("oops").WithStatus(500, "Internal Server Error"));
             ServeManifest(QuadManifest("1.3.0", Server->Url(QStringLiteral("/fw.hex")).toUtf8()));
             Boxes.Answer(QMessageBox::Yes);
         },
         QStringLiteral("HTTP 500 (Internal Server Error)")},
        {"image redirected to http",
         [this] {
             Server->Redirect(QStringLiteral("/fw.hex"),
                              QStringLiteral("http://127.0.0.1:%1/fw.hex").arg(Server->Port()));
             ServeManifest(QuadManifest("1.3.0", Server->Url(QStringLiteral("/fw.hex")).toUtf8()));
             Boxes.Answer(QMessageBox::Yes);
         },
         QStringLiteral("Refused a redirect to \"http://")},
        {"no answer in time",
         [this] {
             frmCheckUpdate->SetTimeoutMs(200);
             Server->SetRoute(ManifestPath, TTestResponse::Silent());
         },
         QStringLiteral("did not answer within 0.2 seconds")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes.Clear();
        c.Arrange();
        ClickCheck();
        // At least one box: image cases show the question first, so the error is the last box.
        ASSERT_GE(Boxes.Count(), 1);
        const TMessageBoxRequest &box = Boxes.Last();
        EXPECT_EQ(box.Title, QStringLiteral("Error!"));
        EXPECT_EQ(box.Icon, QMessageBox::Critical);
        EXPECT_TRUE(box.Text.startsWith(QStringLiteral("Error: "))) << box.Text.toStdString();
        EXPECT_TRUE(box.Text.contains(c.Reason)) << box.Text.toStdString();
        EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
        EXPECT_TRUE(StoredFiles().isEmpty());
        EXPECT_FALSE(frmCheckUpdate->isVisible());
        // Every queued Yes was consumed, so the question was asked and no answer carries into the
        // next case.
        EXPECT_EQ(Boxes.PendingAnswers(), 0);
        // Undoes whatever Arrange changed before the next case; SetEnv keeps saving entries, and
        // the reverse restore in TearDown still reaches the original values.
        SetEnv("KORVANE_UPDATE_CA_FILE", TestCertificates().CaFile.toUtf8());
        SetEnv("KORVANE_UPDATE_URL", Server->Url(ManifestPath).toUtf8());
        frmCheckUpdate->SetTimeoutMs(TfrmCheckUpdate::DefaultTimeoutMs);
    }
    EXPECT_FALSE(SwitchRequested());
}

TEST_F(UpdateCheckTest, CtrlShiftSwitchesWithoutAsking)
{
    // A manifest is served, but with Ctrl and Shift it is never fetched.
    ServeManifest(QuadManifest("1.3.0", "https://127.0.0.1:1/fw.hex"));
    // The old path is cleared though nothing is downloaded.
    W->FDownloadedFirmwarePath = QStringLiteral("/somewhere/old.hex");
    ClickCheck(Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(Server->Requests().isEmpty());
    EXPECT_EQ(Boxes.Count(), 0);
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    EXPECT_TRUE(SwitchRequested());
}

TEST_F(UpdateCheckTest, OnlyCtrlOrOnlyShiftStillChecks)
{
    // Same version as the controller, so each check ends in the up-to-date box.
    ServeManifest(QuadManifest("1.2.0", "https://127.0.0.1:1/fw.hex"));
    ClickCheck(Qt::ControlModifier);
    ClickCheck(Qt::ShiftModifier);
    // Each modifier alone still fetches the manifest: two clicks, two requests, two boxes.
    EXPECT_EQ(Server->RequestCount(ManifestPath), 2);
    EXPECT_EQ(Boxes.Count(), 2);
    EXPECT_FALSE(SwitchRequested());
}

TEST_F(UpdateCheckTest, AClickWhileACheckRunsIsIgnored)
{
    // The silent manifest keeps the first check waiting while the second click happens.
    Server->SetRoute(ManifestPath, TTestResponse::Silent());
    // Stays -1 if the deferred click never ran.
    int nestedRequests = -1;
    Server->OnRequest = [&](const testsupport::TRecordedRequest &) {
        QTimer::singleShot(0, W.get(), [&] {
            // The window stays usable while the check waits; a second click
            // starts nothing.
            QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
            // Still one request: the click during the running check fetched nothing.
            nestedRequests = int(Server->Requests().size());
            // Cancel ends the first check, so ClickCheck returns and no box appears.
            frmCheckUpdate->btnCancel->click();
        });
    };
    ClickCheck();
    EXPECT_EQ(nestedRequests, 1);
    EXPECT_EQ(Server->Requests().size(), 1);
    EXPECT_EQ(Boxes.Count(), 0);
}

} // namespace
