// The guided upgrade through the real window on a simulated USB bus: a
// virtual controller that turns into a simulated STM32 bootloader when told
// switchtodfu and comes back with the version its new flash image holds, a
// loopback HTTPS update server, the recording presenter for the boxes and
// the real file dialog answered by the test.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "app/uFrmCheckUpdate.h"
#include "app/uFrmMain.h"
#include "device/uSerialPortUtils.h"
#include "firmware/HexFixtures.h"
#include "firmware/uDfuTransport.h"
#include "firmware/uDfuSeFile.h"
#include "firmware/uHexToDfu.h"
#include "firmware/uUpgradeBackups.h"
#include "protocol/uSettingsFile.h"
#include "protocol/uSharedData.h"
#include "sim/uSimulatedBootloader.h"
#include "sim/uSimulatedControllerBus.h"
#include "sim/uVirtualController.h"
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

const QString ManifestPath = QStringLiteral("/downloads/Firmware/Current_Firmware.txt");
const QString NewVersionText = QStringLiteral("A new firmware version is available.  Would you like to download it?");
const QString NoDeviceText = QStringLiteral("Error: Unable to find device - may not be in DFU mode!");
const QString DfuModeLostText
    = QStringLiteral("Your device is no longer connected via DFU mode.  Firmware upgrade has been cancelled.");

// Intel HEX text of a firmware image at the start of flash that carries its
// version text, then some code-like bytes.
std::string FirmwareHex(const QByteArray &Version)
{
    std::vector<std::uint8_t> data;
    const QByteArray marker = QByteArray(TSimulatedControllerBus::VersionMarker) + Version;
    data.insert(data.end(), marker.begin(), marker.end());
    data.push_back(0);
    for (int i = 0; i < 6000; ++i)
        data.push_back(std::uint8_t(i * 7 + 3));
    return hexfixtures::HexText({{TSimulatedControllerBus::FlashAddress, data}}, 16, "\r\n");
}

// Samples what the window shows each time the event loop runs: every change
// of the status line and of the Firmware page's notice.
class TTextSampler {
public:
    explicit TTextSampler(TfrmMain &AWindow) : W(AWindow)
    {
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Sample(); });
        FTimer.start(0);
    }
    void Sample()
    {
        if (W.m_Progress->text() != FStatus)
            Status << (FStatus = W.m_Progress->text());
        if (W.lblFirmwareNotice->text() != FNotice)
            Notices << (FNotice = W.lblFirmwareNotice->text());
        if (W.lblFirmwareNotice2->text() != FNotice2)
            Notices << (FNotice2 = W.lblFirmwareNotice2->text());
    }
    QStringList Status, Notices;

private:
    TfrmMain &W;
    QTimer FTimer;
    QString FStatus, FNotice, FNotice2;
};

class UpdateUpgradeTest : public testsupport::TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        ASSERT_TRUE(TestCertificates().Valid) << TestCertificates().Error.toStdString();
        ASSERT_TRUE(DataHome.isValid() && UserFiles.isValid());
        Ctl = std::make_unique<TSimulatedControllerBus>(Sysfs.Root());
        ASSERT_TRUE(Ctl->IsValid());
        DfuTransports::SetLibusbEnabled(false);
        Server = std::make_unique<THttpsTestServer>(TestCertificates().Server);
        ASSERT_TRUE(Server->Listen());
        SetEnv("XDG_DATA_HOME", DataHome.path().toUtf8());
        SetEnv("KORVANE_UPDATE_CA_FILE", TestCertificates().CaFile.toUtf8());
        SetEnv("KORVANE_UPDATE_URL", Server->Url(ManifestPath).toUtf8());
        Update = std::make_unique<TfrmCheckUpdate>();
        frmCheckUpdate = Update.get();
    }
    void TearDown() override
    {
        TWindowFixture::TearDown();
        Update.reset();
        Ctl.reset();
        DfuTransports::SetLibusbEnabled(true);
        for (auto it = FSavedEnv.rbegin(); it != FSavedEnv.rend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
    }

    void SetEnv(const char *Name, const std::optional<QByteArray> &Value)
    {
        FSavedEnv.push_back({Name, qEnvironmentVariableIsSet(Name) ? std::optional(qgetenv(Name)) : std::nullopt});
        if (Value)
            qputenv(Name, *Value);
        else
            qunsetenv(Name);
    }

    QString PlugQuad(int CanId)
    {
        TVirtualController::TOptions options;
        options.CanId = CanId;
        options.HardwareType = QStringLiteral("1");
        const QString port = Ctl->Plug(options);
        EXPECT_FALSE(port.isEmpty());
        return port;
    }
    bool WaitSelector(const QStringList &Entries, int TimeoutMs = 15000)
    {
        return waitFor([&] { return !W->FEnumerationInProgress && SelectorEntries() == Entries; }, TimeoutMs);
    }
    void ConnectFirst()
    {
        W->cmbComPorts->setCurrentIndex(0);
        QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
        ASSERT_TRUE(W->FSerialPort->Connected());
        ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    }
    // The bootloader is there and the window has found it.
    bool WaitUpgradeReady(int TimeoutMs = 15000)
    {
        return waitFor(
            [&] {
                return !W->FSerialPort->Connected() && W->FInDFUMode && W->btnUpgrade->isEnabled()
                    && W->btnUpgrade->text() == QStringLiteral("Upgrade Firmware");
            },
            TimeoutMs);
    }
    // Answers the next OpenDialog1 with Path (cancels it when empty); Before
    // runs while the dialog is open, before the answer.
    // Returns the answering timer, which goes once it has answered.
    QPointer<QTimer> AnswerOpenDialog(const QString &Path, std::function<void()> Before = nullptr)
    {
        auto *timer = new QTimer(W.get());
        QObject::connect(timer, &QTimer::timeout, [this, timer, Path, Before] {
            QFileDialog *dialog = W->OpenDialog1;
            if (!dialog || !dialog->isVisible())
                return;
            timer->stop();
            timer->deleteLater();
            DialogFilters << dialog->nameFilters().join(QStringLiteral(";;"));
            if (Before)
                Before();
            if (Path.isEmpty()) {
                dialog->reject();
                return;
            }
            if (QWidget *focus = dialog->focusWidget())
                focus->clearFocus();
            dialog->selectFile(Path);
            static_cast<QDialog *>(dialog)->accept();
        });
        timer->start(5);
        return timer;
    }
    QString WriteUserHex(const QByteArray &Version)
    {
        const QString path = UserFiles.path() + QStringLiteral("/my-build.hex");
        hexfixtures::WriteFile(path, FirmwareHex(Version));
        return path;
    }
    QString Folder() const { return DataHome.path() + QStringLiteral("/Korvane Config Update"); }
    // The update server offers Body as the quad's version 1.3.0 image.
    void ServeQuadUpdate(const QByteArray &Body)
    {
        const QString imagePath = QStringLiteral("/fw/Morak_Quad-1.3.0.hex");
        Server->SetRoute(imagePath, TTestResponse::Reply(Body));
        Server->SetRoute(
            ManifestPath,
            TTestResponse::Reply("[MORAK_QUAD]\r\nVersion=1.3.0\r\nUrl=" + Server->Url(imagePath).toUtf8() + "\r\n"));
    }
    std::string DumpLog() const
    {
        std::string out = "\nlog:\n";
        for (const testsupport::TLogLine &line : Log)
            out += line.Text.toStdString() + "\n";
        return out;
    }

    QTemporaryDir DataHome;
    QTemporaryDir UserFiles;
    std::unique_ptr<TSimulatedControllerBus> Ctl;
    std::unique_ptr<THttpsTestServer> Server;
    std::unique_ptr<TfrmCheckUpdate> Update;
    testsupport::TRecordingMessageBox Boxes;
    QStringList DialogFilters;

private:
    std::vector<std::pair<const char *, std::optional<QByteArray>>> FSavedEnv;
};

TEST_F(UpdateUpgradeTest, FromCheckForUpdatesToTheNewVersion)
{
    const QString port = PlugQuad(42);
    const QString serial = Ctl->Controller(port)->UniqueId();
    const std::string image = FirmwareHex("1.3.0");
    ServeQuadUpdate(QByteArray::fromStdString(image));
    MakeWindow();
    W->show();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectFirst();
    EXPECT_EQ(W->txtFirmwareVersion->text(), QStringLiteral("1.2.0"));
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Check for Updates"));
    W->chkVerify->setChecked(true);
    ASSERT_TRUE(W->chkLeaveDFUMode->isChecked());

    // Check, Yes, download, switchtodfu.
    Boxes.Answer(QMessageBox::Yes);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, NewVersionText);
    const QString hex = Folder() + QStringLiteral("/Morak_Quad-1.3.0.hex");
    const QString dfu = Folder() + QStringLiteral("/Morak_Quad-1.3.0.dfu");
    EXPECT_EQ(W->FDownloadedFirmwarePath, hex);
    EXPECT_EQ(hexfixtures::ReadFile(hex), QByteArray::fromStdString(image));

    // The controller leaves, its bootloader arrives, "Upgrade Firmware" enables.
    ASSERT_TRUE(WaitUpgradeReady());
    EXPECT_EQ(W->ActivePage(), W->FirmwareTab);

    // Click: convert, erase, download, verify, leave.
    TTextSampler texts(*W);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    EXPECT_TRUE(DialogFilters.isEmpty()); // no file dialog for a downloaded image
    ASSERT_TRUE(waitFor(
        [&] { return texts.Status.contains(QStringLiteral("Target 00: Successfully left DFU mode !")); }, 30000))
        << texts.Status.join(QLatin1Char('\n')).toStdString() << DumpLog();
    const auto order = [&](const QStringList &Texts) {
        qsizetype at = 0;
        for (const QString &text : Texts) {
            at = texts.Status.indexOf(text, at);
            if (at < 0)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(
        order({QStringLiteral("Target 00: Upgrade successful !"), QStringLiteral("Target 00: Verify successful !"),
               QStringLiteral("Target 00: Successfully left DFU mode !")}))
        << texts.Status.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(texts.Notices.contains(QStringLiteral("Firmware Upgrade Completed")));
    EXPECT_TRUE(texts.Notices.contains(QStringLiteral("Your firmware has been successfully upgraded and verified...")));
    // Both files of the update are gone, and so are their paths.
    EXPECT_FALSE(QFile::exists(hex));
    EXPECT_FALSE(QFile::exists(dfu));
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    EXPECT_TRUE(W->FConvertedDfuPath.isEmpty());

    // The controller comes back, is read again and, connected, shows 1.3.0.
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}, 20000));
    EXPECT_FALSE(W->FInDFUMode);
    ConnectFirst();
    EXPECT_EQ(W->txtFirmwareVersion->text(), QStringLiteral("1.3.0"));
    const TSharedData *record = SharedDataList->GetObject(W->FSerialPort->ComPort());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->UNIQUE_ID(), serial);
    EXPECT_EQ(record->FIRMWARE_VERSION(), QStringLiteral("1.3.0"));
    EXPECT_EQ(Boxes.Count(), 1); // the question only: no warning or error on the way
}

TEST_F(UpdateUpgradeTest, AnImageThatIsNotTheOneTheManifestNamesIsRefusedAndDeleted)
{
    const QString port = PlugQuad(42);
    const QByteArray image = QByteArray::fromStdString(FirmwareHex("1.3.0"));
    Server->SetRoute(QStringLiteral("/fw/Morak_Quad-1.3.0.hex"), TTestResponse::Reply(image));
    const QByteArray url = Server->Url(QStringLiteral("/fw/Morak_Quad-1.3.0.hex")).toUtf8();
    const QByteArray wrong(64, 'a');
    Server->SetRoute(
        ManifestPath,
        TTestResponse::Reply("[MORAK_QUAD]\r\nVersion=1.3.0\r\nUrl=" + url + "\r\nSha256=" + wrong + "\r\n"));
    MakeWindow();
    W->show();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectFirst();

    Boxes.Answer(QMessageBox::Yes);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 2);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
    EXPECT_TRUE(Boxes.Last().Text.contains(QStringLiteral("refused"))) << Boxes.Last().Text.toStdString();
    EXPECT_TRUE(Boxes.Last().Text.contains(QString::fromLatin1(wrong))) << Boxes.Last().Text.toStdString();
    // Nothing kept, nothing sent: the controller stays in its application.
    EXPECT_FALSE(QFile::exists(Folder() + QStringLiteral("/Morak_Quad-1.3.0.hex")));
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    EXPECT_TRUE(W->FSerialPort->Connected());
    EXPECT_FALSE(W->FInDFUMode);

    // The right digest lets the same image through to DFU mode.
    const QByteArray right = QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex();
    Server->SetRoute(
        ManifestPath,
        TTestResponse::Reply("[MORAK_QUAD]\r\nVersion=1.3.0\r\nUrl=" + url + "\r\nSha256=" + right.toUpper() + "\r\n"));
    Boxes.Answer(QMessageBox::Yes);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    EXPECT_EQ(Boxes.Count(), 3); // the question only
    EXPECT_EQ(W->FDownloadedFirmwarePath, Folder() + QStringLiteral("/Morak_Quad-1.3.0.hex"));
    ASSERT_TRUE(WaitUpgradeReady());
}

TEST_F(UpdateUpgradeTest, AnErrorPageDownloadedInsteadOfTheImageNeverReachesTheController)
{
    const QString port = PlugQuad(42);
    ServeQuadUpdate("<html><body>Service unavailable</body></html>\n");
    MakeWindow();
    W->show();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectFirst();

    Boxes.Answer(QMessageBox::Yes);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 2);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
    EXPECT_TRUE(Boxes.Last().Text.contains(QStringLiteral("not an Intel HEX file"))) << Boxes.Last().Text.toStdString();
    EXPECT_FALSE(QFile::exists(Folder() + QStringLiteral("/Morak_Quad-1.3.0.hex")));
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    EXPECT_TRUE(W->FSerialPort->Connected());
    EXPECT_FALSE(W->FInDFUMode);
}

TEST_F(UpdateUpgradeTest, WithoutADownloadTheUpgradeAsksForAHexFileAndKeepsIt)
{
    PlugQuad(42);
    MakeWindow();
    W->show();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectFirst();
    // Ctrl+Shift: straight to DFU mode, the update server is not asked.
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_TRUE(Server->Requests().isEmpty());
    ASSERT_TRUE(WaitUpgradeReady());
    ASSERT_TRUE(W->FDownloadedFirmwarePath.isEmpty());

    const QString userHex = WriteUserHex("2.0.0-local");
    AnswerOpenDialog(userHex);
    TTextSampler texts(*W);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_EQ(DialogFilters.size(), 1);
    EXPECT_TRUE(DialogFilters[0].startsWith(QStringLiteral("Intel HEX files (*.hex")))
        << DialogFilters[0].toStdString();
    // The descriptor's identity is shown for the conversion.
    EXPECT_EQ(W->edtVendorID->text(), QStringLiteral("0483"));
    EXPECT_EQ(W->edtProductID->text(), QStringLiteral("DF11"));
    EXPECT_EQ(W->edtVersion->text(), QStringLiteral("2200"));
    ASSERT_TRUE(waitFor(
        [&] { return texts.Status.contains(QStringLiteral("Target 00: Successfully left DFU mode !")); }, 30000))
        << texts.Status.join(QLatin1Char('\n')).toStdString();
    // The user's file and the DFU file made from it stay.
    EXPECT_TRUE(QFile::exists(userHex));
    EXPECT_TRUE(QFile::exists(DfuPathForHex(userHex)));
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}, 20000));
    ConnectFirst();
    EXPECT_EQ(W->txtFirmwareVersion->text(), QStringLiteral("2.0.0-local"));
    EXPECT_EQ(Boxes.Count(), 0);
}

TEST_F(UpdateUpgradeTest, NothingStartsWhenTheDialogIsCancelledOrDfuModeIsLost)
{
    const QString port = PlugQuad(42);
    const QString busPort = Ctl->BusPortOf(port);
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ASSERT_TRUE(Ctl->SwitchToDfu(port));
    ASSERT_TRUE(waitFor([&] { return W->FInDFUMode; }, 15000));
    const QString userHex = WriteUserHex("3.0.0");

    // Cancelled: no conversion, nothing flashed.
    AnswerOpenDialog(QString());
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    EXPECT_EQ(DialogFilters.size(), 1);
    EXPECT_FALSE(QFile::exists(DfuPathForHex(userHex)));
    EXPECT_EQ(W->m_OperationCode, 0u);

    // The bootloader leaves the bus while the dialog is open.
    AnswerOpenDialog(userHex, [&] {
        ASSERT_TRUE(Ctl->Unplug(busPort));
        ASSERT_TRUE(waitFor([&] { return !W->FInDFUMode; }, 10000));
    });
    W->btnUpgradeClick(W->btnUpgrade); // the button itself is disabled by now
    EXPECT_EQ(DialogFilters.size(), 2);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Warning!"));
    EXPECT_EQ(Boxes.Last().Text, DfuModeLostText);
    EXPECT_FALSE(QFile::exists(DfuPathForHex(userHex)));
    EXPECT_EQ(W->m_OperationCode, 0u);
}

TEST_F(UpdateUpgradeTest, TwoDevicesInDfuModeStartNothing)
{
    const QString first = PlugQuad(42);
    const QString second = PlugQuad(43);
    // Several bootloaders: the user is asked which, and here picks none.
    QList<QStringList> offers;
    TfrmMain::OnChooseDfuDevice = [&offers](const QStringList &Serials) {
        offers << Serials;
        return -1;
    };
    const auto noChooser = qScopeGuard([this] {
        W.reset();
        TfrmMain::OnChooseDfuDevice = nullptr;
    });
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 43 Morak Quad")}));
    ASSERT_TRUE(Ctl->SwitchToDfu(first));
    ASSERT_TRUE(Ctl->SwitchToDfu(second));
    ASSERT_TRUE(waitFor([&] { return Ctl->List().filter(QStringLiteral("dfu ")).size() == 2; }, 15000));
    // A downloaded image waits for the one device that is not there.
    ASSERT_TRUE(QDir().mkpath(Folder()));
    W->FDownloadedFirmwarePath = Folder() + QStringLiteral("/fw.hex");
    hexfixtures::WriteFile(W->FDownloadedFirmwarePath, FirmwareHex("9.9.9"));
    for (const bool downloaded : {true, false}) {
        SCOPED_TRACE(downloaded ? "downloaded image" : "HEX dialog");
        if (!downloaded)
            W->FDownloadedFirmwarePath.clear();
        W->ShowProgressText(QString());
        W->btnUpgradeClick(W->btnUpgrade);
        EXPECT_EQ(W->m_Progress->text(), NoDeviceText);
        EXPECT_EQ(W->ProgressText2->text(), NoDeviceText);
        EXPECT_TRUE(DialogFilters.isEmpty());
        EXPECT_EQ(W->m_OperationCode, 0u);
    }
    EXPECT_FALSE(QFile::exists(Folder() + QStringLiteral("/fw.dfu")));
    EXPECT_EQ(Boxes.Count(), 0);
    ASSERT_FALSE(offers.isEmpty());
    EXPECT_EQ(offers.last().size(), 2);
}

// The bootloader that appears after the switch must be the switched board: a
// board listed beside it is refused by name, a serial never seen is asked
// about, naming both; nothing is erased unless the user says Yes.
TEST_F(UpdateUpgradeTest, OnlyTheSwitchedControllerIsFlashedWithoutAsking)
{
    const QString switched = PlugQuad(42);
    const QString listed = PlugQuad(43);
    const QString switchedSerial = Ctl->Controller(switched)->UniqueId();
    const QString listedSerial = Ctl->Controller(listed)->UniqueId();
    const QString switchedBusPort = Ctl->BusPortOf(switched);
    const QString listedBusPort = Ctl->BusPortOf(listed);
    MakeWindow();
    W->show();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 43 Morak Quad")}));
    ConnectFirst();
    ASSERT_EQ(W->FSerialPort->ComPort(), switched);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(WaitUpgradeReady());

    // The user swaps boards: the switched one goes, the other listed one is
    // put into DFU mode instead.
    ASSERT_TRUE(Ctl->Unplug(switchedBusPort));
    ASSERT_TRUE(waitFor([&] { return !W->FInDFUMode; }, 10000));
    ASSERT_TRUE(Ctl->SwitchToDfu(listed));
    ASSERT_TRUE(WaitUpgradeReady());
    const std::shared_ptr<TSimulatedBootloader> other = Ctl->Bootloader(listedSerial);
    ASSERT_NE(other, nullptr);
    // Should a dialog open after all, it is cancelled rather than left hanging.
    QPointer<QTimer> cancel = AnswerOpenDialog(QString());
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    delete cancel.data();
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
    const QString refusal = Boxes.Last().Text;
    for (const QString &part : {QStringLiteral("ID 43 Morak Quad (serial ") + listedSerial + u')',
                                QStringLiteral("ID 42 Morak Quad (serial ") + switchedSerial + u')'})
        EXPECT_TRUE(refusal.contains(part)) << refusal.toStdString();
    EXPECT_TRUE(DialogFilters.isEmpty()); // refused before the file is asked for
    EXPECT_EQ(W->m_OperationCode, 0u);
    EXPECT_TRUE(other->Stats().ErasedAddresses.empty());

    // A board never listed: the user is asked; No leaves it alone, Yes
    // flashes it.
    const QString stranger = PlugQuad(44);
    const QString strangerSerial = Ctl->Controller(stranger)->UniqueId();
    ASSERT_TRUE(Ctl->Unplug(listedBusPort));
    ASSERT_TRUE(Ctl->SwitchToDfu(stranger));
    ASSERT_TRUE(waitFor([&] { return Ctl->List().filter(QStringLiteral("dfu ")).size() == 1; }, 15000));
    ASSERT_TRUE(WaitUpgradeReady());
    const std::shared_ptr<TSimulatedBootloader> unknown = Ctl->Bootloader(strangerSerial);
    ASSERT_NE(unknown, nullptr);
    Boxes.Answer(QMessageBox::No);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 2);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Confirm"));
    const QString question = Boxes.Last().Text;
    for (const QString &part : {strangerSerial, QStringLiteral("ID 42 Morak Quad (serial ") + switchedSerial + u')'})
        EXPECT_TRUE(question.contains(part)) << question.toStdString();
    EXPECT_TRUE(DialogFilters.isEmpty());
    EXPECT_TRUE(unknown->Stats().ErasedAddresses.empty());

    const QString userHex = WriteUserHex("4.0.0");
    Boxes.Answer(QMessageBox::Yes);
    AnswerOpenDialog(userHex);
    TTextSampler texts(*W);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    EXPECT_EQ(Boxes.Count(), 3);
    ASSERT_TRUE(waitFor(
        [&] { return texts.Status.contains(QStringLiteral("Target 00: Successfully left DFU mode !")); }, 30000))
        << texts.Status.join(QLatin1Char('\n')).toStdString();
    EXPECT_FALSE(unknown->Stats().ErasedAddresses.empty());
    // Flashed and left: the switch is dealt with.
    EXPECT_FALSE(W->FSwitchedController.IsRemembered());
}

// A HEX file the user picks passes the same check as a download before
// anything is erased.
TEST_F(UpdateUpgradeTest, AChosenFileThatIsNotFirmwareForTheFlashIsRefused)
{
    const QString port = PlugQuad(42);
    const QString serial = Ctl->Controller(port)->UniqueId();
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ASSERT_TRUE(Ctl->SwitchToDfu(port));
    ASSERT_TRUE(WaitUpgradeReady());
    const QString outside = UserFiles.path() + QStringLiteral("/outside.hex");
    hexfixtures::WriteFile(outside,
                           hexfixtures::HexText({{0x20000000, std::vector<std::uint8_t>(64, 0x5A)}}, 16, "\r\n"));
    AnswerOpenDialog(outside);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_EQ(DialogFilters.size(), 1);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
    EXPECT_TRUE(Boxes.Last().Text.startsWith(QStringLiteral("Error: The chosen firmware was refused: ")))
        << Boxes.Last().Text.toStdString();
    EXPECT_FALSE(QFile::exists(DfuPathForHex(outside)));
    EXPECT_EQ(W->m_OperationCode, 0u);
    EXPECT_TRUE(Ctl->Bootloader(serial)->Stats().ErasedAddresses.empty());
}

// The guided upgrade keeps the settings and the flash it replaces, and
// "Restore Previous Firmware..." flashes that backup back: the controller
// then reports its old version again.
TEST_F(UpdateUpgradeTest, BackupsBeforeTheUpgradeBringTheOldFirmwareBack)
{
    const QString port = PlugQuad(42);
    const QString serial = Ctl->Controller(port)->UniqueId();
    const std::vector<std::uint8_t> before = Ctl->Image(serial);
    const std::string image = FirmwareHex("1.3.0");
    ServeQuadUpdate(QByteArray::fromStdString(image));
    MakeWindow();
    W->show();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectFirst();
    Boxes.Answer(QMessageBox::Yes);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_TRUE(WaitUpgradeReady());

    // The settings went to the backup folder before the switch.
    const QDir backups(Folder() + QStringLiteral("/backups"));
    const QStringList settings = backups.entryList({QStringLiteral("*-settings.json")}, QDir::Files);
    ASSERT_EQ(settings.size(), 1) << backups.path().toStdString();
    EXPECT_TRUE(settings[0].startsWith(serial + u'-')) << settings[0].toStdString();
    const TSettingsReadResult saved = TSettingsFile::Read(backups.filePath(settings[0]));
    ASSERT_TRUE(saved.Ok) << saved.Error.toStdString();
    EXPECT_EQ(saved.Content.Header.Serial, serial);
    EXPECT_EQ(saved.Content.Header.Firmware, QStringLiteral("1.2.0"));
    EXPECT_EQ(saved.Content.Values.first().Name, QStringLiteral("CAN_ID"));
    EXPECT_EQ(saved.Content.Values.first().Value.toInt(), 42);

    TTextSampler texts(*W);
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_TRUE(waitFor(
        [&] { return texts.Status.contains(QStringLiteral("Target 00: Successfully left DFU mode !")); }, 30000))
        << texts.Status.join(QLatin1Char('\n')).toStdString() << DumpLog();
    EXPECT_TRUE(texts.Status.contains(QStringLiteral("Saving the current firmware 100%...")));
    // The firmware backup pairs with the settings backup and holds the flash
    // as it was before the erase.
    const QStringList firmware = FirmwareBackupsOf(serial);
    ASSERT_EQ(firmware.size(), 1);
    EXPECT_EQ(QFileInfo(firmware[0]).fileName().replace(QStringLiteral("-firmware.dfu"), QString()),
              settings[0].chopped(QStringLiteral("-settings.json").size()));
    TDfuSeContent old;
    TDfuSeInfo info;
    std::string error;
    ASSERT_TRUE(ReadDfuSeFile(QFile::encodeName(firmware[0]).toStdString(), old, info, true, error)) << error;
    ASSERT_EQ(old.Images.size(), 1u);
    ASSERT_FALSE(old.Images[0].Elements.empty());
    const TDfuElement &first = old.Images[0].Elements.front();
    EXPECT_EQ(first.Address, TSimulatedControllerBus::FlashAddress);
    ASSERT_LE(first.Data.size(), before.size());
    EXPECT_TRUE(std::equal(first.Data.begin(), first.Data.end(), before.begin()));

    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}, 20000));
    // The new firmware came back with another current limit: once connected,
    // the window offers the saved settings back, and Yes writes just that one.
    TVirtualController *returned = Ctl->Controller(SharedDataList->GetName(0));
    ASSERT_NE(returned, nullptr);
    const QString limit = returned->Value(QStringLiteral("CURRENT_LIMIT"));
    const QString factoryOfNewFirmware = limit == QStringLiteral("7") ? QStringLiteral("8") : QStringLiteral("7");
    returned->SetValue(QStringLiteral("CURRENT_LIMIT"), factoryOfNewFirmware);
    returned->ClearReceived();
    Boxes.Answer(QMessageBox::Yes);
    ConnectFirst();
    ASSERT_EQ(W->txtFirmwareVersion->text(), QStringLiteral("1.3.0"));
    ASSERT_TRUE(waitFor([&] { return returned->Value(QStringLiteral("CURRENT_LIMIT")) == limit; }, 10000)) << DumpLog();
    // The question, then the Save's own report.
    ASSERT_EQ(Boxes.Count(), 3);
    EXPECT_EQ(Boxes.Requests().at(1).Text, QStringLiteral("Restore the settings saved before the upgrade?"));
    EXPECT_EQ(Boxes.Last().Text, QStringLiteral("Your configuration has been saved to the device."));
    QList<QByteArray> writes;
    for (const QByteArray &line : returned->ReceivedLines())
        if (line.startsWith("Write_"))
            writes << line;
    EXPECT_EQ(writes, QList<QByteArray>{"Write_CURRENT_LIMIT " + limit.toLatin1()});
    ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty() && !W->FSaveInProgress; }));

    // Back to the old firmware: the backup is chosen, the controller switched,
    // and "Upgrade Firmware" flashes the backup.
    QStringList offered;
    W->OnChooseFirmwareBackup = [&](const QStringList &Backups) {
        offered = Backups;
        return Backups.first();
    };
    ASSERT_TRUE(W->btnRestoreFirmware->isEnabled());
    QTest::mouseClick(W->btnRestoreFirmware, Qt::LeftButton);
    EXPECT_EQ(offered, firmware);
    ASSERT_TRUE(WaitUpgradeReady());
    texts.Status.clear();
    QTest::mouseClick(W->btnUpgrade, Qt::LeftButton);
    ASSERT_TRUE(waitFor(
        [&] { return texts.Status.contains(QStringLiteral("Target 00: Successfully left DFU mode !")); }, 30000))
        << texts.Status.join(QLatin1Char('\n')).toStdString() << DumpLog();
    EXPECT_TRUE(texts.Status.contains(QStringLiteral("Target 00: Verify successful !")));
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}, 20000));
    ConnectFirst();
    EXPECT_EQ(W->txtFirmwareVersion->text(), QStringLiteral("1.2.0"));
    // No box since the settings were restored: after the firmware restore the
    // settings are as saved, so nothing is offered.
    EXPECT_EQ(Boxes.Count(), 3);
    // The restore kept a backup of what it replaced too.
    EXPECT_EQ(FirmwareBackupsOf(serial).size(), 2);
}

} // namespace
