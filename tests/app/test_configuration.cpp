// The configuration commands of the real main window against a virtual
// controller on a pseudo-terminal: saving, factory defaults, test values and
// the difference check, LED, raw GetInfo, the switch to DFU mode and the
// terminal. The window finds the controller through a fake sysfs tree and is
// connected by its Connect button, as a user would.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMouseEvent>
#include <QTest>
#include <QPlainTextEdit>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "app/uFrmCheckUpdate.h"
#include "app/uFrmMain.h"
#include "device/uBlockSerial.h"
#include "device/uSerialPortUtils.h"
#include "app/uBindings.h"
#include "protocol/uConfigurationValues.h"
#include "protocol/uSharedData.h"
#include "sim/uFakeSysfs.h"
#include "sim/uVirtualController.h"
#include "tests/support/RecordingMessageBox.h"
#include "tests/support/WaitFor.h"

namespace {

using testsupport::waitFor;

const QString SavedText = QStringLiteral("Your configuration has been saved to the device.");
const QString TimedOutText = QStringLiteral("Timed out waiting for a valid response from the Morak device.");
const QString ErrorTitle = QStringLiteral("Error!");

// The test values as the controller holds them on the wire, in write order.
struct TWireValue {
    const char *Name;
    const char *Text;
};
const TWireValue TestValueTexts[] = {
    {"CAN_ID", "123"},
    {"IDLE_MODE", "1"},
    {"CURRENT_LIMIT", "12"},
    {"LIMIT_SWITCH_LOW", "1"},
    {"LIMIT_SWITCH_HIGH", "1"},
    {"NORM_OC_LOW", "1"},
    {"NORM_OC_HIGH", "1"},
    {"AUTO_BOUNCE_LOW", "1"},
    {"AUTO_BOUNCE_HIGH", "1"},
    {"ENCODER_RESOLUTION", "321"},
    {"S_CURVE_SENSITIVITY", "8"},
    {"KP_0_D", "3"},
    {"KI_0_D", "5"},
    {"KD_0_D", "18"},
    {"KF_0_D", "24"},
    {"KP_1_D", "99"},
    {"KI_1_D", "74"},
    {"KD_1_D", "45"},
    {"KF_1_D", "87"},
    {"KP_2_D", "55"},
    {"KI_2_D", "37"},
    {"KD_2_D", "92"},
    {"KF_2_D", "81"},
    {"KP_3_D", "456"},
    {"KI_3_D", "36"},
    {"KD_3_D", "76"},
    {"KF_3_D", "62"},
    {"KP_0_V", "19"},
    {"KI_0_V", "97"},
    {"KD_0_V", "64"},
    {"KF_0_V", "22"},
    {"KP_1_V", "56"},
    {"KI_1_V", "83"},
    {"KD_1_V", "34"},
    {"KF_1_V", "20"},
    {"KP_2_V", "11"},
    {"KI_2_V", "96"},
    {"KD_2_V", "107"},
    {"KF_2_V", "18"},
    {"KP_3_V", "49"},
    {"KI_3_V", "69"},
    {"KD_3_V", "206"},
    {"KF_3_V", "101"},
    {"SETPOINT", "555"},
    {"RUN_MODE", "1"},
    {"WHEEL_DIAMETER", "123.45"},
};

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Sysfs.IsValid());
        TVirtualController::TOptions options;
        options.HardwareType = QStringLiteral("1");
        Controller = std::make_unique<TVirtualController>(options);
        ASSERT_TRUE(Controller->IsValid());
        ASSERT_TRUE(Controller->RegisterInSysfs(Sysfs, QStringLiteral("ttyACM0")));
        qputenv("SYSFS_PATH", Sysfs.Root().toLocal8Bit());

        W = std::make_unique<TfrmMain>();
        W->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
        // The start-up enumeration reads the controller; then Connect.
        ASSERT_TRUE(waitFor(
            [this] {
                return !W->FEnumerationInProgress && W->cmbComPorts->count() == 1
                    && W->btnConnectDisconnect->isEnabled();
            },
            10000));
        QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
        ASSERT_TRUE(W->FSerialPort->Connected());
        Record = SharedDataList->GetObject(Controller->PortName());
        ASSERT_NE(Record, nullptr);
        ASSERT_TRUE(waitFor([this] { return W->FLastCommand.isEmpty(); }));
        ASSERT_EQ(Record->UNIQUE_ID(), Controller->UniqueId());
        ASSERT_TRUE(Record->ChangeList().isEmpty());
        Controller->ClearReceived();
    }

    void TearDown() override
    {
        W.reset();
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        Controller.reset();
    }

    // Every line the controller received so far: a FlashLED line goes out as
    // a marker, and once it has arrived, everything sent before it has too.
    QList<QByteArray> LinesSoFar()
    {
        W->FSerialPort->SendData(QByteArrayLiteral("FlashLED 0\r\n"));
        EXPECT_TRUE(waitFor([this] {
            const QList<QByteArray> lines = Controller->ReceivedLines();
            return !lines.isEmpty() && lines.constLast() == "FlashLED 0";
        }));
        QList<QByteArray> lines = Controller->ReceivedLines();
        if (!lines.isEmpty())
            lines.removeLast();
        return lines;
    }

    // Shows the Debug page with the sub-page that holds Control, and makes
    // the window active so that focus can move.
    void ShowDebugControl(QWidget *Control)
    {
        W->MainTabControl->setTabVisible(W->MainTabControl->indexOf(W->DebugTab), true);
        W->SetActivePage(W->DebugTab);
        for (QWidget *page = Control; page; page = page->parentWidget()) {
            QWidget *stack = page->parentWidget();
            if (auto *tabs = stack ? qobject_cast<QTabWidget *>(stack->parentWidget()) : nullptr)
                tabs->setCurrentWidget(page);
        }
        W->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
        ASSERT_TRUE(Control->isVisible());
    }

    // Waits until the read-back's reply has been handled.
    bool WaitForIdleProtocol()
    {
        return waitFor([this] { return W->FLastCommand.isEmpty(); });
    }

    // Runs Action from the event loop as soon as Condition holds, while a
    // handler (the save) is waiting; true once it ran.
    std::shared_ptr<bool> WhenDuringSave(std::function<bool()> Condition, std::function<void()> Action)
    {
        auto ran = std::make_shared<bool>(false);
        auto *poll = new QTimer(W.get());
        poll->setInterval(1);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, ran, Condition, Action] {
            if (*ran || !Condition())
                return;
            *ran = true;
            poll->stop();
            Action();
        });
        poll->start();
        return ran;
    }

    TFakeSysfs Sysfs;
    std::unique_ptr<TVirtualController> Controller;
    testsupport::TRecordingMessageBox Boxes;
    std::unique_ptr<TfrmMain> W;
    TSharedData *Record = nullptr;
};

TEST_F(ConfigurationTest, SaveWritesEachChangeAfterTheReplyToThePreviousOneThenReadsBack)
{
    Record->SetCURRENT_LIMIT(15);
    Record->SetIDLE_MODE(true);
    ASSERT_EQ(Record->ChangeList(), (QStringList{"CURRENT_LIMIT=15", "IDLE_MODE=1"}));

    // The command each reply's EOR is taken for, seen when the EOR reaches
    // the communication log (before the handler applies it): a second write
    // sent before the first reply would show here as the first entry.
    QStringList awaitedAtEor;
    QObject::connect(W->Memo1, &QPlainTextEdit::textChanged, W.get(), [&] {
        const int seen = int(W->Memo1->toPlainText().count(QStringLiteral("EOR=")));
        while (awaitedAtEor.size() < seen)
            awaitedAtEor << W->FLastCommand;
    });
    W->Memo1->clear();
    // Replies come late and in pieces.
    Controller->SetReplyDelayMs(30);
    Controller->SetChunkSize(2, 2);

    Qt::CursorShape cursorWhileSaving = Qt::ArrowCursor;
    Qt::CursorShape childCursorWhileSaving = Qt::ArrowCursor;
    QTimer::singleShot(0, W.get(), [&] {
        if (const QCursor *c = QGuiApplication::overrideCursor())
            cursorWhileSaving = c->shape();
        childCursorWhileSaving = W->centralWidget()->cursor().shape();
    });
    bool controlsDisabledAtBox = false;
    const QCursor *cursorAtBox = reinterpret_cast<const QCursor *>(1);
    Boxes.OnPresent = [&](const TMessageBoxRequest &) {
        controlsDisabledAtBox = !W->btnSaveConfiguration->isEnabled() && !W->txtCanId->isEnabled();
        cursorAtBox = QGuiApplication::overrideCursor();
    };

    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);

    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QString());
    EXPECT_EQ(Boxes.Last().Text, SavedText);
    EXPECT_EQ(cursorWhileSaving, Qt::WaitCursor);
    EXPECT_EQ(childCursorWhileSaving, Qt::WaitCursor);
    EXPECT_EQ(cursorAtBox, nullptr);
    EXPECT_TRUE(controlsDisabledAtBox);
    EXPECT_TRUE(W->btnSaveConfiguration->isEnabled());
    EXPECT_NE(W->centralWidget()->cursor().shape(), Qt::WaitCursor);

    ASSERT_TRUE(WaitForIdleProtocol());
    EXPECT_EQ(LinesSoFar().size(), 3);
    EXPECT_EQ(Controller->ReceivedBytes(),
              QByteArray("Write_CURRENT_LIMIT 15\r\nWrite_IDLE_MODE 1\r\nGetInfo\r\nFlashLED 0\r\n"));
    EXPECT_EQ(awaitedAtEor, (QStringList{"Write_CURRENT_LIMIT", "Write_IDLE_MODE", "GetInfo"}));
    EXPECT_EQ(Controller->Value(QStringLiteral("CURRENT_LIMIT")), QStringLiteral("15"));
    EXPECT_EQ(Controller->Value(QStringLiteral("IDLE_MODE")), QStringLiteral("1"));
    EXPECT_TRUE(Record->ChangeList().isEmpty());
    EXPECT_EQ(W->FLastError, QString());
}

// A click that reaches the window while a packet is being handled (the
// handler processes events) must not run the save inside the handler: the
// replies to its writes could not arrive until the handler returned.
TEST_F(ConfigurationTest, CommandsClickedWhileAReplyIsHandledRunAfterTheHandler)
{
    struct TCase {
        const char *Name;
        QPushButton *Button;
        int CurrentLimit; // edits made before the click; -1: none
        bool IdleMode;
        QString Title; // of the box at the end
        QString Text;
        QList<QByteArray> Lines; // what the controller receives
    };
    const TCase cases[] = {
        {"save",
         W->btnSaveConfiguration,
         15,
         true,
         QString(),
         SavedText,
         {"Write_CURRENT_LIMIT 15", "Write_IDLE_MODE 1", "GetInfo"}},
        {"quick test",
         W->btnQuickTest,
         9,
         false,
         QString(),
         SavedText,
         {"Write_CURRENT_LIMIT 9", "Write_IDLE_MODE 0", "GetInfo"}},
        // The controller refuses the test CAN ID 123: the first write's reply
        // is what ends it, so that reply must have been able to arrive.
        {"set test values",
         W->btnSetTestValues,
         -1,
         false,
         ErrorTitle,
         QStringLiteral("Value out of range"),
         {"Write_CAN_ID 123", "GetInfo"}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes.Clear();
        if (c.CurrentLimit >= 0) {
            Record->SetCURRENT_LIMIT(c.CurrentLimit);
            Record->SetIDLE_MODE(c.IdleMode);
        }
        ShowDebugControl(c.Button);
        Controller->ClearReceived();

        int depthAtClick = -1;
        const auto clicked = QObject::connect(c.Button, &QPushButton::clicked, W.get(),
                                              [&] { depthAtClick = W->FPacketHandlerDepth; });
        // The user's click is queued when the next packet is handed over,
        // so the handler's own event processing delivers it.
        bool armed = true;
        W->FSerialPort->OnReceivePacket = [&](QByteArray &RawData, bool &Handled) {
            if (std::exchange(armed, false)) {
                QPushButton *button = c.Button;
                const QPointF at = QPointF(button->rect().center());
                const QPointF global = QPointF(button->mapToGlobal(at.toPoint()));
                QCoreApplication::postEvent(button,
                                            new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                                            Qt::LeftButton, Qt::NoModifier));
                QCoreApplication::postEvent(button,
                                            new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                                            Qt::NoButton, Qt::NoModifier));
            }
            W->HandleReceivedPacket(RawData, Handled);
        };
        // Lines nobody asked for, without an EOR (which would empty the
        // change list).
        Controller->Send("FIRMWARE_VERSION=1.2.0\r\nHARDWARE_VERSION=1\r\n");
        ASSERT_TRUE(waitFor([this] { return Boxes.Count() == 1; }, 15000));
        QObject::disconnect(clicked);
        W->FSerialPort->OnReceivePacket
            = [this](QByteArray &RawData, bool &Handled) { W->HandleReceivedPacket(RawData, Handled); };
        EXPECT_GT(depthAtClick, 0) << "the click must arrive inside the handler for this test to mean anything";
        EXPECT_EQ(Boxes.Last().Title, c.Title);
        EXPECT_EQ(Boxes.Last().Text, c.Text);
        ASSERT_TRUE(WaitForIdleProtocol());
        EXPECT_EQ(LinesSoFar(), c.Lines);
        if (c.CurrentLimit >= 0) {
            EXPECT_EQ(Record->CURRENT_LIMIT(), c.CurrentLimit);
            EXPECT_EQ(Record->IDLE_MODE(), c.IdleMode);
        }
        EXPECT_TRUE(W->btnSaveConfiguration->isEnabled());
    }
}

// "Check for Updates" waits for the update server and opens boxes: clicked
// while a packet is handled, it runs once the handler has returned.
TEST_F(ConfigurationTest, CheckForUpdatesClickedWhileAReplyIsHandledRunsAfterTheHandler)
{
    // Refused at once (not https), so the check ends with its error box.
    qputenv("KORVANE_UPDATE_URL", "http://127.0.0.1/manifest.txt");
    const auto restoreUrl = qScopeGuard([] { qunsetenv("KORVANE_UPDATE_URL"); });
    TfrmCheckUpdate update;
    frmCheckUpdate = &update; // cleared by its destructor

    int depthAtClick = -1;
    int depthAtBox = -1;
    Boxes.OnPresent = [&](const TMessageBoxRequest &) { depthAtBox = W->FPacketHandlerDepth; };
    bool armed = true;
    W->FSerialPort->OnReceivePacket = [&](QByteArray &RawData, bool &Handled) {
        if (std::exchange(armed, false))
            QTimer::singleShot(0, W.get(), [&] {
                depthAtClick = W->FPacketHandlerDepth;
                W->btnUpgradeClick(W->btnUpgrade);
            });
        W->HandleReceivedPacket(RawData, Handled);
    };
    Controller->Send("FIRMWARE_VERSION=1.2.0\r\n");
    ASSERT_TRUE(waitFor([this] { return Boxes.Count() == 1; }));
    W->FSerialPort->OnReceivePacket
        = [this](QByteArray &RawData, bool &Handled) { W->HandleReceivedPacket(RawData, Handled); };
    EXPECT_GT(depthAtClick, 0) << "the click must arrive inside the handler for this test to mean anything";
    EXPECT_EQ(depthAtBox, 0);
    EXPECT_TRUE(Boxes.Last().Text.startsWith(QStringLiteral("Error: Only https://")))
        << Boxes.Last().Text.toStdString();
}

// Each write has its own 5000 ms: a slow controller is slow on every line,
// and a long save still completes.
TEST_F(ConfigurationTest, EveryWriteGetsItsOwnReplyDeadline)
{
    Record->SetCAN_ID(7);
    Record->SetCURRENT_LIMIT(15);
    Record->SetIDLE_MODE(true);
    Record->SetLIMIT_SWITCH_LOW(true);
    Record->SetLIMIT_SWITCH_HIGH(true);
    Record->SetNORM_OC_LOW(true);
    Record->SetNORM_OC_HIGH(true);
    Record->SetAUTO_BOUNCE_LOW(true);
    Record->SetAUTO_BOUNCE_HIGH(true);
    Record->SetS_CURVE_SENSITIVITY(4);
    Record->SetENCODER_RESOLUTION(1000);
    Record->SetSETPOINT(12);
    const QStringList changes = Record->ChangeList();
    ASSERT_EQ(changes.size(), 12);
    // 12 writes at 500 ms each: well past one 5000 ms deadline in all.
    Controller->SetReplyDelayMs(500);

    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);

    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, SavedText);
    Controller->SetReplyDelayMs(0);
    ASSERT_TRUE(WaitForIdleProtocol());
    const QList<QByteArray> lines = LinesSoFar();
    ASSERT_EQ(lines.size(), 13);
    EXPECT_EQ(lines.last(), "GetInfo");
    EXPECT_EQ(Controller->Value(QStringLiteral("SETPOINT")), QStringLiteral("12"));
    EXPECT_EQ(Record->CAN_ID(), 7);
}

// The port fails between two writes: the write's error is logged as an
// error and shown, and the save ends cleanly.
TEST_F(ConfigurationTest, AWriteThatFailsMidSaveIsLoggedAsAnErrorAndShown)
{
    QList<QPair<TFmxLoggerLogLevel, QString>> log;
    W->FLogger->OnUpdate = [&log](const QString &LogText, TFmxLoggerLogLevel Level) {
        log.append({Level, LogText.mid(LogText.indexOf(QStringLiteral(" - ")) + 3)});
    };
    Record->SetCURRENT_LIMIT(15);
    Record->SetIDLE_MODE(true);
    // The controller vanishes right after its reply to the first write.
    bool unplugged = false;
    W->FSerialPort->OnReceivePacket = [&](QByteArray &RawData, bool &Handled) {
        W->HandleReceivedPacket(RawData, Handled);
        if (!unplugged && RawData.contains("EOR=")) {
            unplugged = true;
            Controller->Unplug();
        }
    };

    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);

    ASSERT_TRUE(unplugged);
    const QString expected = QStringLiteral("Communication error %1: ").arg(EIO) + TBlockSerial::GetErrorDesc(EIO);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, ErrorTitle);
    EXPECT_EQ(Boxes.Last().Text, expected);
    QStringList errors, others;
    for (const auto &[level, text] : log)
        (level == TFmxLoggerLogLevel::Error ? errors : others) << text;
    EXPECT_TRUE(errors.contains(QStringLiteral("Exception Message: ") + expected)) << errors.join(u'\n').toStdString();
    for (const QString &text : others)
        EXPECT_FALSE(text.contains(QStringLiteral("Communication error"))) << text.toStdString();
    EXPECT_FALSE(W->FSaveInProgress);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(Controller->ReceivedLines(), QList<QByteArray>{"Write_CURRENT_LIMIT 15"});
}

TEST_F(ConfigurationTest, RefusedWriteStopsTheSaveShowsTheControllersTextAndStillReadsBack)
{
    Controller->SetRefusal(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("Limit locked by jumper"));
    Record->SetCURRENT_LIMIT(15);
    Record->SetIDLE_MODE(true);

    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);

    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, ErrorTitle);
    EXPECT_EQ(Boxes.Last().Text, QStringLiteral("Limit locked by jumper"));
    ASSERT_TRUE(WaitForIdleProtocol());
    EXPECT_EQ(LinesSoFar(), (QList<QByteArray>{"Write_CURRENT_LIMIT 15", "GetInfo"}));
    // The read-back puts the controller's values back, also over the edit
    // that was never written.
    EXPECT_EQ(Record->CURRENT_LIMIT(), 20);
    EXPECT_FALSE(Record->IDLE_MODE());
    EXPECT_TRUE(W->btnSaveConfiguration->isEnabled());
}

// One test for the silent controller, with a refusal left from the save
// before: the time-out is what gets reported, and nothing is read back.
TEST_F(ConfigurationTest, SilentControllerTimesOutAndAnEarlierRefusalIsNotReportedAgain)
{
    Controller->SetRefusal(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("Limit locked by jumper"));
    Record->SetCURRENT_LIMIT(15);
    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 1);
    ASSERT_EQ(Boxes.Last().Text, QStringLiteral("Limit locked by jumper"));
    ASSERT_TRUE(WaitForIdleProtocol());
    Controller->ClearReceived();
    Boxes.Clear();

    Controller->SetOmitEor(true);
    Record->SetIDLE_MODE(true);
    Record->SetS_CURVE_SENSITIVITY(4);
    ASSERT_EQ(Record->ChangeList(), (QStringList{"IDLE_MODE=1", "S_CURVE_SENSITIVITY=4"}));
    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);

    // A time-out does not end the save: the next line is still written.
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, ErrorTitle);
    EXPECT_EQ(Boxes.Last().Text, TimedOutText);
    EXPECT_EQ(LinesSoFar(), (QList<QByteArray>{"Write_IDLE_MODE 1", "Write_S_CURVE_SENSITIVITY 4"}));
    EXPECT_TRUE(W->btnSaveConfiguration->isEnabled());
}

TEST_F(ConfigurationTest, FactoryDefaultsFillTheChangeListWithAll46SettingsAndTheSaveWritesThemInOrder)
{
    // The controller holds its factory values already: every setting is
    // recorded all the same.
    QTest::mouseClick(W->btnRestoreFactoryDefaults, Qt::LeftButton);
    EXPECT_FALSE(Record->ForceChanges());
    QList<QByteArray> expected;
    QStringList expectedChanges;
    for (const QString &name : TVirtualController::PropertyNames()) {
        if (!TVirtualController::IsWritable(name))
            continue;
        expectedChanges << name + QLatin1Char('=') + TVirtualController::FactoryValue(name);
        expected << ("Write_" + name + QLatin1Char(' ') + TVirtualController::FactoryValue(name)).toLatin1();
    }
    ASSERT_EQ(expected.size(), 46);
    EXPECT_EQ(Record->ChangeList(), expectedChanges);
    EXPECT_TRUE(Boxes.Requests().isEmpty());
    ASSERT_TRUE(LinesSoFar().isEmpty()) << "the defaults are only loaded, not sent";
    Controller->ClearReceived();

    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, SavedText);
    ASSERT_TRUE(WaitForIdleProtocol());
    expected << "GetInfo";
    EXPECT_EQ(LinesSoFar(), expected);
}

TEST_F(ConfigurationTest, FactoryDefaultsShowInTheBoundControls)
{
    Controller->SetValue(QStringLiteral("CAN_ID"), QStringLiteral("7"));
    Controller->SetValue(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("9"));
    W->btnGetInfoClick(nullptr);
    ASSERT_TRUE(waitFor([this] { return W->txtCanId->value() == 7 && W->txtCurrentLimit->value() == 9; }));
    // A control that shows something other than the record, for a setting
    // whose default equals the record's value: no setter changes the value,
    // so only the refresh of the bind source puts the default on show.
    ASSERT_FALSE(Record->LIMIT_SWITCH_LOW());
    {
        const QSignalBlocker quiet(W->swiLimitSwitchLow);
        W->swiLimitSwitchLow->setChecked(true);
    }

    QTest::mouseClick(W->btnRestoreFactoryDefaults, Qt::LeftButton);
    EXPECT_EQ(W->txtCanId->value(), 42);
    EXPECT_EQ(W->txtCurrentLimit->value(), 20);
    EXPECT_EQ(W->txtEncoderResolution->value(), 732.0);
    EXPECT_FALSE(W->swiIdleMode->isChecked());
    EXPECT_FALSE(W->swiLimitSwitchLow->isChecked());
    EXPECT_EQ(Record->ChangeList().size(), 46);
}

TEST_F(ConfigurationTest, EmptyChangeListWritesNothingButReadsBackAndReportsSuccess)
{
    ASSERT_TRUE(Record->ChangeList().isEmpty());
    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QString());
    EXPECT_EQ(Boxes.Last().Text, SavedText);
    ASSERT_TRUE(WaitForIdleProtocol());
    EXPECT_EQ(LinesSoFar(), QList<QByteArray>{"GetInfo"});
}

TEST_F(ConfigurationTest, WithoutARecordForThePortTheRecordCommandsDoNothingVisible)
{
    W->SharedDataBindSource->SetActive(false);
    ASSERT_TRUE(SharedDataList->Delete(Controller->PortName()));
    Record = nullptr;

    Qt::CursorShape cursorDuringSave = Qt::ArrowCursor;
    QTimer::singleShot(0, W.get(), [&] {
        if (const QCursor *c = QGuiApplication::overrideCursor())
            cursorDuringSave = c->shape();
    });
    const struct {
        const char *Name;
        std::function<void()> Run;
    } commands[] = {
        {"save", [&] { W->btnSaveConfigurationClick(W->btnSaveConfiguration); }},
        {"quick test", [&] { W->btnQuickTestClick(nullptr); }},
        {"defaults", [&] { W->btnRestoreFactoryDefaultsClick(nullptr); }},
        {"set test values", [&] { W->btnSetTestValuesClick(nullptr); }},
        {"check difference", [&] { W->btnCheckDifferenceClick(nullptr); }},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.Name);
        c.Run();
        EXPECT_EQ(Boxes.Count(), 0);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_TRUE(W->btnSaveConfiguration->isEnabled());
        EXPECT_EQ(SharedDataList->Count(), 0);
    }
    // The save still showed the hourglass while it ran.
    EXPECT_EQ(cursorDuringSave, Qt::WaitCursor);
    EXPECT_TRUE(LinesSoFar().isEmpty());
}

TEST_F(ConfigurationTest, TestValuesAreLoadedInOrderWithTheirTextsAndTheOutOfRangeCanIdIsWrittenFirst)
{
    TSharedData scratch;
    scratch.SetCAN_ID(123); // already equal: still recorded
    W->AssignTestValues(&scratch);
    QStringList expected;
    for (const TWireValue &v : TestValueTexts)
        expected << QLatin1String(v.Name) + QLatin1Char('=') + QLatin1String(v.Text);
    EXPECT_EQ(scratch.ChangeList(), expected);
    EXPECT_FALSE(scratch.ForceChanges());

    // Set Test Values writes them; the controller refuses CAN ID 123, which
    // ends the save after its first line. The controls stay usable meanwhile.
    bool controlsEnabledAtBox = false;
    Boxes.OnPresent = [&](const TMessageBoxRequest &) { controlsEnabledAtBox = W->btnSaveConfiguration->isEnabled(); };
    ShowDebugControl(W->btnSetTestValues);
    QTest::mouseClick(W->btnSetTestValues, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, ErrorTitle);
    EXPECT_EQ(Boxes.Last().Text, QStringLiteral("Value out of range"));
    EXPECT_TRUE(controlsEnabledAtBox);
    ASSERT_TRUE(WaitForIdleProtocol());
    EXPECT_EQ(LinesSoFar(), (QList<QByteArray>{"Write_CAN_ID 123", "GetInfo"}));
}

// "Set Test Values" writes CAN ID 123 first: a controller that checks the
// CAN ID range refuses it, one that does not takes it and then every other
// test value. The LED button or Format pressed while that write's reply is
// outstanding sends a command that gets no reply: the refusal is still the
// write's, and it is what the user is told.
TEST_F(ConfigurationTest, SetTestValuesReportsWhatTheControllerDidWithCanId123)
{
    enum class TPress { Nothing, Led, Format };
    const struct {
        const char *Name;
        bool RangeCheck;
        TPress Press;
        QString Title;
        QString Text;
    } cases[] = {
        {"refused", true, TPress::Nothing, ErrorTitle, QStringLiteral("Value out of range")},
        {"refused, LED pressed meanwhile", true, TPress::Led, ErrorTitle, QStringLiteral("Value out of range")},
        {"refused, Format pressed meanwhile", true, TPress::Format, ErrorTitle, QStringLiteral("Value out of range")},
        {"accepted, LED pressed meanwhile", false, TPress::Led, QString(), SavedText},
        {"accepted", false, TPress::Nothing, QString(), SavedText},
    };
    ShowDebugControl(W->btnSetTestValues);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        Boxes.Clear();
        Controller->SetCanIdRangeCheck(c.RangeCheck);
        Controller->ClearReceived();
        // The first reply comes late enough for the press to go out before it.
        Controller->SetReplyDelayMs(c.Press == TPress::Nothing ? 0 : 150);
        std::shared_ptr<bool> pressed;
        if (c.Press != TPress::Nothing)
            pressed = WhenDuringSave([this] { return W->FLastCommand == QLatin1String("Write_CAN_ID"); },
                                     [this, press = c.Press] {
                                         if (press == TPress::Led)
                                             QTest::mousePress(W->btnFlashLED, Qt::LeftButton);
                                         else
                                             W->btnFormatMorakClick(W->btnFormatMorak);
                                         Controller->SetReplyDelayMs(0);
                                     });
        QTest::mouseClick(W->btnSetTestValues, Qt::LeftButton);
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Title, c.Title);
        EXPECT_EQ(Boxes.Last().Text, c.Text);
        EXPECT_TRUE(!pressed || *pressed);
        if (c.Press == TPress::Led)
            QTest::mouseRelease(W->btnFlashLED, Qt::LeftButton);
        ASSERT_TRUE(WaitForIdleProtocol());
        // The LED's release goes out as "FlashLED 0", the marker's twin: only
        // the lines before it count.
        QList<QByteArray> lines = LinesSoFar();
        lines.removeAll(QByteArray("FlashLED 0"));
        ASSERT_FALSE(lines.isEmpty());
        EXPECT_EQ(lines.front(), QByteArray("Write_CAN_ID 123"));
        // The writes up to the refusal (all 46 without one), the press, the
        // read-back.
        const qsizetype presses = c.Press == TPress::Nothing ? 0 : 1;
        EXPECT_EQ(lines.size(), (c.RangeCheck ? 1 : 46) + presses + 1) << lines.join(' ').toStdString();
        // The read-back shows what the controller holds.
        EXPECT_EQ(Record->CAN_ID() == 123, !c.RangeCheck);
        Boxes.Clear();
        W->btnCheckDifferenceClick(nullptr);
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_TRUE(c.RangeCheck ? Boxes.Last().Text.startsWith(QStringLiteral("Differences Detected: CAN_ID"))
                                 : Boxes.Last().Text == QStringLiteral("No differences..."))
            << Boxes.Last().Text.toStdString();
    }
}

// The change list holds what the user changed and has not saved. Only the
// reply to the write of a setting settles it: the replies to a raw Get Info
// or to a line typed on the terminal neither empty the list nor overwrite
// the edit, so the next save writes it.
TEST_F(ConfigurationTest, OnlyAWritesOwnReplySettlesItsChange)
{
    ShowDebugControl(W->Memo1);
    const struct {
        const char *Name;
        std::function<void()> Send;
    } cases[] = {
        {"Get Info button", [this] { W->btnGetInfoClick(W->btnGetInfo); }},
        {"GetInfo typed on the terminal",
         [this] {
             QTest::keyClicks(W->Memo1, QStringLiteral("GetInfo"));
             QTest::keyClick(W->Memo1, Qt::Key_Return);
         }},
        {"an unknown command typed on the terminal",
         [this] {
             QTest::keyClicks(W->Memo1, QStringLiteral("hello"));
             QTest::keyClick(W->Memo1, Qt::Key_Return);
         }},
    };
    int limit = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        ++limit;
        Record->SetCURRENT_LIMIT(limit);
        const QStringList edited{QStringLiteral("CURRENT_LIMIT=%1").arg(limit)};
        ASSERT_EQ(Record->ChangeList(), edited);
        W->btnClearComLogClick(nullptr);
        c.Send();
        ASSERT_TRUE(waitFor([this] { return W->Memo1->toPlainText().contains(QStringLiteral("EOR=")); }));
        QCoreApplication::processEvents();
        EXPECT_EQ(Record->ChangeList(), edited);
        EXPECT_EQ(Record->CURRENT_LIMIT(), limit);

        Boxes.Clear();
        Controller->ClearReceived();
        QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Text, SavedText);
        ASSERT_TRUE(WaitForIdleProtocol());
        EXPECT_EQ(Controller->Value(QStringLiteral("CURRENT_LIMIT")), QString::number(limit));
        EXPECT_TRUE(Record->ChangeList().isEmpty());
    }
}

// A controller holding a value above the box's maximum shows the maximum.
// Leaving the box untouched writes nothing; typing the maximum is an edit
// (the controller holds another value) and the save writes it.
TEST_F(ConfigurationTest, AValueTheBoxHadToClampIsWrittenWhenTheUserTypesIt)
{
    Controller->SetValue(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("25"));
    W->btnGetInfoClick(nullptr);
    ASSERT_TRUE(waitFor([this] { return Record->CURRENT_LIMIT() == 25; }));
    ASSERT_TRUE(WaitForIdleProtocol());
    W->SetActivePage(W->SettingsTab);
    W->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(W.get()));
    QSpinBox *box = W->txtCurrentLimit;
    ASSERT_EQ(box->value(), 20);
    ASSERT_EQ(box->maximum(), 20);

    EXPECT_TRUE(Record->ChangeList().isEmpty()) << Record->ChangeList().join(' ').toStdString();
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(Record->ChangeList().isEmpty()) << Record->ChangeList().join(' ').toStdString();
    EXPECT_EQ(Record->CURRENT_LIMIT(), 25);

    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, QStringLiteral("20"));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(Record->ChangeList(), QStringList{QStringLiteral("CURRENT_LIMIT=20")});

    Controller->ClearReceived();
    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, SavedText);
    ASSERT_TRUE(WaitForIdleProtocol());
    EXPECT_EQ(LinesSoFar(), (QList<QByteArray>{"Write_CURRENT_LIMIT 20", "GetInfo"}));
    EXPECT_EQ(Controller->Value(QStringLiteral("CURRENT_LIMIT")), QStringLiteral("20"));
}

TEST_F(ConfigurationTest, CheckDifferenceComparesTheRecordWithTheTestValues)
{
    const struct {
        const char *Case;
        QList<TWireValue> Overrides; // controller values that differ from the test values
        QString Title;
        QString Text;
    } cases[] = {
        {"all stored", {}, QString(), QStringLiteral("No differences...")},
        {"CAN ID kept", {{"CAN_ID", "5"}}, ErrorTitle, QStringLiteral("Differences Detected: CAN_ID")},
        {"three off, in table order",
         {{"WHEEL_DIAMETER", "123.4500001"}, {"CAN_ID", "5"}, {"RUN_MODE", "01"}},
         ErrorTitle,
         QStringLiteral("Differences Detected: CAN_ID,RUN_MODE,WHEEL_DIAMETER")},
        {"Boolean and gain",
         {{"NORM_OC_HIGH", "0"}, {"KD_2_V", "107.5"}},
         ErrorTitle,
         QStringLiteral("Differences Detected: NORM_OC_HIGH,KD_2_V")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Case);
        for (const TWireValue &v : TestValueTexts)
            Controller->SetValue(QLatin1String(v.Name), QLatin1String(v.Text));
        for (const TWireValue &v : c.Overrides)
            Controller->SetValue(QLatin1String(v.Name), QLatin1String(v.Text));
        // A marker value that changes with every case shows that the record
        // holds this case's reply.
        const QString marker = QStringLiteral("marker-%1").arg(Boxes.Count());
        Controller->SetValue(QStringLiteral("FIRMWARE_VERSION"), marker);
        W->btnGetInfoClick(nullptr);
        ASSERT_TRUE(waitFor([&] { return Record->FIRMWARE_VERSION() == marker; }));

        const int before = Boxes.Count();
        W->btnCheckDifferenceClick(nullptr);
        ASSERT_EQ(Boxes.Count(), before + 1);
        EXPECT_EQ(Boxes.Last().Title, c.Title);
        EXPECT_EQ(Boxes.Last().Text, c.Text);
    }
    // Only compared: nothing was written into the record's change list.
    EXPECT_TRUE(Record->ChangeList().isEmpty());
}

TEST_F(ConfigurationTest, FlashLedButtonSendsOnWhilePressedAndOffOnRelease)
{
    // Any mouse button holds the LED on.
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
        SCOPED_TRACE(int(button));
        Controller->ClearReceived();
        QTest::mousePress(W->btnFlashLED, button);
        ASSERT_TRUE(waitFor([this] { return Controller->LedOn(); }));
        QTest::mouseRelease(W->btnFlashLED, button);
        ASSERT_TRUE(waitFor([this] { return !Controller->LedOn(); }));
        EXPECT_EQ(Controller->ReceivedBytes(), QByteArray("FlashLED 1\r\nFlashLED 0\r\n"));
    }
}

TEST_F(ConfigurationTest, FormatAndRawGetInfo)
{
    W->btnFormatMorakClick(nullptr);
    EXPECT_EQ(W->FLastCommand, QStringLiteral("format"));
    ASSERT_TRUE(waitFor([this] { return Controller->FormatCount() == 1; }));

    // The raw GetInfo bypasses the command protocol: FLastCommand stays, the
    // reply still updates the record, and its EOR does not refill the
    // selector (which is done for a GetInfo sent as a command).
    Controller->SetValue(QStringLiteral("CAN_ID"), QStringLiteral("7"));
    Controller->ClearReceived();
    const QString selectorText = W->cmbComPorts->currentText();
    W->btnGetInfoClick(nullptr);
    EXPECT_EQ(W->FLastCommand, QStringLiteral("format"));
    ASSERT_TRUE(waitFor([this] { return Record->CAN_ID() == 7; }));
    EXPECT_EQ(Controller->ReceivedBytes(), QByteArray("GetInfo\r\n"));
    ASSERT_TRUE(WaitForIdleProtocol());
    EXPECT_EQ(W->cmbComPorts->currentText(), selectorText);
    EXPECT_NE(Record->ComPortDisplayName(), selectorText);
}

TEST_F(ConfigurationTest, SwitchToDfuModeExplainsByHardwareType)
{
    const QString heading = QStringLiteral("Attempting to switch to DFU Mode...");
    const QString quad = QStringLiteral(
        "If you do not see the Upgrade Firmware button enabled in a few seconds, please disconnect the power to your "
        "Morak Quad, and reconnect the power while holding the button to force the Morak into DFU mode.");
    const QString usb = QStringLiteral(
        "If you do not see the Upgrade Firmware button enabled in a few seconds, please disconnect the Morak Single "
        "from your USB, and reconnect it while holding the button to force the Morak into DFU mode.");
    const struct {
        QString HardwareType;
        QString Explanation;
    } cases[] = {
        {QStringLiteral("1"), quad},
        {QStringLiteral("2"), usb},
        {QString(), usb},
        {QStringLiteral(" 1"), usb},
    };
    int sent = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.HardwareType.toStdString());
        W->ClearFirmwareNotices();
        Record->SetHARDWARE_TYPE(c.HardwareType);
        W->SwitchToDfuMode();
        EXPECT_EQ(W->lblFirmwareNotice->text(), heading);
        EXPECT_EQ(W->lblFirmwareNotice2->text(), c.Explanation);
        EXPECT_EQ(W->FLastCommand, QStringLiteral("switchtodfu"));
        ++sent;
        ASSERT_TRUE(Controller->WaitForLines(sent, 5000));
    }
    EXPECT_TRUE(Controller->DfuRequested());
    EXPECT_EQ(Controller->ReceivedBytes(), QByteArray("switchtodfu\r\n").repeated(sent));

    // Without a record the heading still shows, with no explanation.
    W->SharedDataBindSource->SetActive(false);
    ASSERT_TRUE(SharedDataList->Delete(Controller->PortName()));
    W->SetFirmwareNotices(QStringLiteral("x"), QStringLiteral("y"));
    W->SwitchToDfuMode();
    EXPECT_EQ(W->lblFirmwareNotice->text(), heading);
    EXPECT_EQ(W->lblFirmwareNotice2->text(), QString());
}

TEST_F(ConfigurationTest, TerminalSendsOneBytePerKeyAndNeverEditsTheMemo)
{
    ShowDebugControl(W->Memo1);
    W->Memo1->setPlainText(QStringLiteral("from the controller\n"));

    // Through the real key path (event filter -> Memo1KeyDown). The memo is
    // compared at once, before the controller's answer can arrive.
    QString memo = W->Memo1->toPlainText();
    QTest::keyClick(W->Memo1, Qt::Key_A);
    EXPECT_EQ(W->Memo1->toPlainText(), memo);
    ASSERT_TRUE(waitFor([this] { return Controller->ReceivedBytes() == QByteArray("a"); }));
    memo = W->Memo1->toPlainText();
    QTest::keyClick(W->Memo1, Qt::Key_Return);
    EXPECT_EQ(W->Memo1->toPlainText(), memo);
    ASSERT_TRUE(waitFor([this] { return Controller->ReceivedBytes() == QByteArray("a\r"); }));

    // The handler itself: the character first, else the key code.
    const struct {
        int Key;
        QChar KeyChar;
        QByteArray Sent;
    } cases[] = {
        {Qt::Key_A, QLatin1Char('a'), "a"}, {Qt::Key_A, QLatin1Char('A'), "A"}, {Qt::Key_Return, QChar(), "\r"},
        {Qt::Key_Enter, QChar(), "\r"},     {Qt::Key_Backspace, QChar(), "\b"}, {Qt::Key_Escape, QChar(), "\x1b"},
        {Qt::Key_Left, QChar(), ""},        {Qt::Key_Shift, QChar(), ""},       {0, QChar(0xE9), "\xe9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Key);
        Controller->ClearReceived();
        int key = c.Key;
        QChar keyChar = c.KeyChar;
        W->Memo1KeyDown(W->Memo1, key, keyChar, Qt::NoModifier);
        EXPECT_EQ(key, 0);
        EXPECT_TRUE(keyChar.isNull());
        // A marker byte after the key: once it arrived, the key's bytes have.
        W->FSerialPort->SendData(QByteArrayLiteral("#"));
        ASSERT_TRUE(waitFor([this] { return Controller->ReceivedBytes().endsWith('#'); }));
        EXPECT_EQ(Controller->ReceivedBytes(), c.Sent + "#");
    }

    // Disconnected: the key is swallowed and nothing is sent.
    W->btnConnectDisconnectClick(W->btnConnectDisconnect);
    ASSERT_FALSE(W->FSerialPort->Connected());
    Controller->ClearReceived();
    memo = W->Memo1->toPlainText();
    QTest::keyClick(W->Memo1, Qt::Key_B);
    QTest::keyClick(W->Memo1, Qt::Key_Return);
    EXPECT_EQ(W->Memo1->toPlainText(), memo);
    int key = Qt::Key_C;
    QChar keyChar = QLatin1Char('c');
    W->Memo1KeyDown(W->Memo1, key, keyChar, Qt::NoModifier);
    EXPECT_EQ(key, 0);
    EXPECT_TRUE(keyChar.isNull());
    EXPECT_TRUE(Controller->ReceivedBytes().isEmpty());

    // Clear empties the log and gives it the focus.
    ASSERT_FALSE(W->Memo1->toPlainText().isEmpty());
    W->btnQuickTest->setFocus();
    ASSERT_FALSE(W->Memo1->hasFocus());
    QTest::mouseClick(W->btnClearComLog, Qt::LeftButton);
    EXPECT_TRUE(W->Memo1->toPlainText().isEmpty());
    EXPECT_TRUE(W->Memo1->hasFocus());
}

TEST_F(ConfigurationTest, WhileDisconnectedEveryCommandDoesNothing)
{
    QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
    ASSERT_FALSE(W->FSerialPort->Connected());
    Record->SetCURRENT_LIMIT(15);
    const QStringList changes = Record->ChangeList();
    W->FLastCommand = QStringLiteral("untouched");
    W->SetFirmwareNotices(QStringLiteral("heading"), QStringLiteral("text"));

    const struct {
        const char *Name;
        std::function<void()> Run;
    } commands[] = {
        {"save", [&] { W->btnSaveConfigurationClick(nullptr); }},
        {"quick test", [&] { W->btnQuickTestClick(nullptr); }},
        {"write change list", [&] { W->WriteChangeList(Record); }},
        {"defaults", [&] { W->btnRestoreFactoryDefaultsClick(nullptr); }},
        {"set test values", [&] { W->btnSetTestValuesClick(nullptr); }},
        {"check difference", [&] { W->btnCheckDifferenceClick(nullptr); }},
        {"LED down", [&] { W->btnFlashLEDMouseDown(nullptr); }},
        {"LED up", [&] { W->btnFlashLEDMouseUp(nullptr); }},
        {"format", [&] { W->btnFormatMorakClick(nullptr); }},
        {"get info", [&] { W->btnGetInfoClick(nullptr); }},
        {"switch to DFU", [&] { W->SwitchToDfuMode(); }},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.Name);
        c.Run();
        EXPECT_EQ(Boxes.Count(), 0);
        EXPECT_EQ(W->FLastCommand, QStringLiteral("untouched"));
        EXPECT_EQ(Record->ChangeList(), changes);
        EXPECT_EQ(W->lblFirmwareNotice->text(), QStringLiteral("heading"));
        EXPECT_EQ(W->lblFirmwareNotice2->text(), QStringLiteral("text"));
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    }
    EXPECT_FALSE(W->btnSaveConfiguration->isEnabled()) << "the disconnected state keeps its controls off";

    // Reconnecting shows that nothing reached the controller meanwhile: the
    // only line is the GetInfo of the connection.
    W->FLastCommand.clear();
    Controller->ClearReceived();
    QTest::mouseClick(W->btnConnectDisconnect, Qt::LeftButton);
    ASSERT_TRUE(W->FSerialPort->Connected());
    ASSERT_TRUE(WaitForIdleProtocol());
    EXPECT_EQ(LinesSoFar(), QList<QByteArray>{"GetInfo"});
}

TEST_F(ConfigurationTest, SaveSurvivesWhatHappensWhileItWaits)
{
    enum class TEvent { NestedSave, Disconnect, Unplug, WindowClosed };
    const struct {
        const char *Name;
        TEvent Event;
    } cases[] = {
        {"nested saves are ignored", TEvent::NestedSave},
        {"disconnect", TEvent::Disconnect},
        {"unplug", TEvent::Unplug},
        {"window closed", TEvent::WindowClosed},
    };
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        if (!first) {
            // A fresh window and controller for each case.
            TearDown();
            SetUp();
            ASSERT_FALSE(HasFatalFailure());
        }
        first = false;
        Boxes.Clear();
        Record->SetCURRENT_LIMIT(15);
        Record->SetIDLE_MODE(true);
        // The nested case gets slow replies; the others none at all, so the
        // first write waits until the event ends the wait.
        Controller->SetReplyDelayMs(50);
        Controller->SetOmitEor(c.Event != TEvent::NestedSave);

        bool savingAtEvent = false;
        int canIdAfterNested = -1;
        const auto ran = WhenDuringSave([this] { return !Controller->ReceivedLines().isEmpty(); },
                                        [&, event = c.Event] {
                                            savingAtEvent = W->FSaveInProgress;
                                            switch (event) {
                                            case TEvent::NestedSave:
                                                W->btnQuickTestClick(W->btnQuickTest);
                                                W->btnSetTestValuesClick(W->btnSetTestValues);
                                                canIdAfterNested = Record->CAN_ID();
                                                break;
                                            case TEvent::Disconnect: W->DisconnectComPort(); break;
                                            case TEvent::Unplug: Controller->Unplug(); break;
                                            case TEvent::WindowClosed: W->close(); break;
                                            }
                                        });
        QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);
        ASSERT_TRUE(*ran);
        EXPECT_TRUE(savingAtEvent);
        EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
        EXPECT_FALSE(W->FSaveInProgress);

        switch (c.Event) {
        case TEvent::NestedSave:
            EXPECT_EQ(canIdAfterNested, 42) << "test values must not be loaded during a save";
            ASSERT_EQ(Boxes.Count(), 1);
            EXPECT_EQ(Boxes.Last().Text, SavedText);
            ASSERT_TRUE(WaitForIdleProtocol());
            EXPECT_EQ(LinesSoFar(), (QList<QByteArray>{"Write_CURRENT_LIMIT 15", "Write_IDLE_MODE 1", "GetInfo"}));
            EXPECT_TRUE(W->btnSaveConfiguration->isEnabled());
            break;
        case TEvent::Disconnect:
        case TEvent::Unplug:
            // Reported as a failure; nothing more is written.
            ASSERT_EQ(Boxes.Count(), 1);
            EXPECT_EQ(Boxes.Last().Title, ErrorTitle);
            EXPECT_EQ(Boxes.Last().Text, TimedOutText);
            EXPECT_EQ(Controller->ReceivedLines(), QList<QByteArray>{"Write_CURRENT_LIMIT 15"});
            if (c.Event == TEvent::Disconnect) {
                EXPECT_FALSE(W->btnSaveConfiguration->isEnabled()) << "disconnected: the controls stay off";
            }
            break;
        case TEvent::WindowClosed:
            EXPECT_EQ(Boxes.Count(), 0);
            EXPECT_FALSE(W->isVisible());
            EXPECT_EQ(Controller->ReceivedLines(), QList<QByteArray>{"Write_CURRENT_LIMIT 15"});
            break;
        }
    }
}

} // namespace
