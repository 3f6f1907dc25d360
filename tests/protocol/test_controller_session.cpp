// The controller session on its own, without a window: command lines on the
// wire, replies applied to the record, Write_ exchanges with their EOR, the
// enumeration read and its queued close, against virtual controllers on
// pseudo-terminals.
#include <gtest/gtest.h>

#include <QTimer>

#include <functional>
#include <memory>

#include "device/uSerialPortUtils.h"
#include "protocol/uControllerSession.h"
#include "protocol/uProtocolTimes.h"
#include "protocol/uSharedData.h"
#include "sim/uVirtualController.h"
#include "support/QStringPrinters.h"
#include "support/WaitFor.h"

using testsupport::waitFor;

namespace {

// One EOR as the session reported it, with what held at that moment.
struct TReplySeen {
    QString Command;
    QString Value;
    bool PortOpen;
    int HandlerDepth;
};

class ControllerSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Session->SetRecords(&Records);
        Session->OnReceivedText = [this](const QString &Text) { Received += Text; };
        Session->OnReply = [this](const QString &Command, const QString &Value) {
            Replies.append({Command, Value, Session->SerialPort()->Connected(), Session->FPacketHandlerDepth});
        };
        Session->OnLineError = [this](const TReplyLine &Line, const std::exception &E) {
            const bool conversion = dynamic_cast<const TConversionError *>(&E) != nullptr;
            LineErrors << Line.Name + QLatin1Char('|') + Line.Value + (conversion ? "|conversion" : "|other");
        };
    }

    // Opens the controller's port, with a record for it unless told not to.
    TSharedData *Open(TVirtualController &Ctrl, bool WithRecord = true)
    {
        if (WithRecord)
            Records.Add(Ctrl.PortName());
        Session->OpenPort(Ctrl.PortName());
        EXPECT_TRUE(Session->SerialPort()->Connected());
        return Records.GetObject(Ctrl.PortName());
    }

    bool WaitReplied()
    {
        return waitFor([this] { return Session->FLastCommand.isEmpty(); });
    }

    // Received text with every line end as one LF.
    QString ReceivedLines() const
    {
        QString text = Received;
        text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        return text;
    }

    TSharedDataList Records;
    std::unique_ptr<TControllerSession> Session = std::make_unique<TControllerSession>();
    QString Received;
    QList<TReplySeen> Replies;
    QStringList LineErrors;
};

} // namespace

TEST_F(ControllerSessionTest, CommandsGoOutAsLinesAndOnlyCommandsAwaitAReply)
{
    TVirtualController ctrl;
    Open(ctrl);
    const QString marker = QStringLiteral("Marker");
    struct TCase {
        const char *Name;
        std::function<void(TControllerSession &)> Action;
        QByteArray Wire;
        QString Awaited; // FLastCommand right after the call
    };
    const TCase cases[] = {
        {"GetInfo", [](TControllerSession &S) { S.GetInfo(); }, "GetInfo\r\n", QStringLiteral("GetInfo")},
        {"LED on", [](TControllerSession &S) { S.FlashLED(true); }, "FlashLED 1\r\n", QStringLiteral("FlashLED")},
        {"LED off", [](TControllerSession &S) { S.FlashLED(false); }, "FlashLED 0\r\n", QStringLiteral("FlashLED")},
        {"format", [](TControllerSession &S) { S.Format(); }, "format\r\n", QStringLiteral("format")},
        {"arguments as they are",
         [](TControllerSession &S) {
             S.SendCommand(QStringLiteral("Cmd"), {QStringLiteral("a b"), QString(), QStringLiteral("x=1")});
         },
         "Cmd a b  x=1\r\n", QStringLiteral("Cmd")},
        {"raw bytes await nothing", [](TControllerSession &S) { S.SendData("GetInfo\r\n"); }, "GetInfo\r\n", marker},
        {"an empty word sends nothing", [](TControllerSession &S) { S.SendCommand(QString(), {QStringLiteral("x")}); },
         "", marker},
        {"switch to DFU", [](TControllerSession &S) { S.SwitchToDfu(); }, "switchtodfu\r\n",
         QStringLiteral("switchtodfu")},
    };
    QByteArray expected;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Session->FLastCommand = marker;
        c.Action(*Session);
        EXPECT_EQ(Session->FLastCommand, c.Awaited);
        expected += c.Wire;
        ASSERT_TRUE(waitFor([&] { return ctrl.ReceivedBytes().size() >= expected.size(); }));
        EXPECT_EQ(ctrl.ReceivedBytes(), expected);
    }
    EXPECT_TRUE(ctrl.DfuRequested());
    EXPECT_EQ(ctrl.FormatCount(), 1);

    // While the port is closed nothing goes out, but the reply is awaited.
    ASSERT_TRUE(Session->ClosePort());
    EXPECT_FALSE(Session->ClosePort());
    Session->SendCommand(QStringLiteral("Write_IDLE_MODE"), {QStringLiteral("1")});
    EXPECT_EQ(Session->FLastCommand, QStringLiteral("Write_IDLE_MODE"));
    Open(ctrl);
    Session->FlashLED(false);
    expected += "FlashLED 0\r\n";
    ASSERT_TRUE(waitFor([&] { return ctrl.ReceivedBytes().size() >= expected.size(); }));
    EXPECT_EQ(ctrl.ReceivedBytes(), expected);
}

TEST_F(ControllerSessionTest, GetInfoInSmallPiecesFillsTheRecordAndEmptiesItsChanges)
{
    TVirtualController::TOptions options;
    options.HardwareType = QStringLiteral("2");
    options.CanId = 17;
    options.FirmwareVersion = QStringLiteral("2.3.4");
    TVirtualController ctrl(options);
    ctrl.SetValue(QStringLiteral("ENCODER_RESOLUTION"), QStringLiteral("1234.5"));
    ctrl.SetValue(QStringLiteral("RUN_MODE"), QStringLiteral("B=C"));
    TSharedData *record = Open(ctrl);
    ASSERT_NE(record, nullptr);
    record->SetCURRENT_LIMIT(3);
    ASSERT_FALSE(record->ChangeList().isEmpty());

    // Pieces of three bytes: lines, CR LF pairs and the EOR line all cut.
    ctrl.SetChunkSize(3, 1);
    Session->GetInfo();
    ASSERT_TRUE(WaitReplied());

    QString expected;
    for (const QString &name : TVirtualController::PropertyNames()) {
        EXPECT_EQ(record->ValueText(name), ctrl.Value(name)) << name.toStdString();
        expected += name + QLatin1Char('=') + ctrl.Value(name) + QLatin1Char('\n');
    }
    expected += QStringLiteral("EOR=\n");
    EXPECT_EQ(ReceivedLines(), expected);
    EXPECT_TRUE(record->ChangeList().isEmpty());
    ASSERT_EQ(Replies.size(), 1);
    EXPECT_EQ(Replies[0].Command, QStringLiteral("GetInfo"));
    EXPECT_EQ(Replies[0].Value, QString());
    EXPECT_GT(Replies[0].HandlerDepth, 0);
    EXPECT_TRUE(LineErrors.isEmpty()) << LineErrors.join('\n').toStdString();
    EXPECT_EQ(Session->FPacketHandlerDepth, 0);
}

TEST_F(ControllerSessionTest, ReplyFaultsCostOnlyTheirOwnLines)
{
    TVirtualController ctrl;
    TSharedData *record = Open(ctrl);
    ASSERT_NE(record, nullptr);

    // A value that does not convert: reported, the rest still applied.
    Session->FlashLED(true); // no reply of its own
    ctrl.Send("CAN_ID=abc\r\nCURRENT_LIMIT=7\r\nKP_0_D=1,5\r\nEOR=\r\n");
    ASSERT_TRUE(WaitReplied());
    EXPECT_EQ(record->CURRENT_LIMIT(), 7);
    EXPECT_EQ(LineErrors, (QStringList{"CAN_ID|abc|conversion", "KP_0_D|1,5|conversion"}));

    // A last line without its line end is whole once the line goes quiet.
    Session->FlashLED(false);
    ctrl.Send("CURRENT_LIMIT=8\r\nEOR=late");
    ASSERT_TRUE(WaitReplied());
    EXPECT_EQ(record->CURRENT_LIMIT(), 8);
    EXPECT_FALSE(Session->FReplyAssembler.HasPending());
    ASSERT_EQ(Replies.size(), 2);
    // FlashLED gets no reply: an EOR nobody asked for answers no command.
    EXPECT_EQ(Replies[1].Command, QString());
    EXPECT_EQ(Replies[1].Value, QStringLiteral("late"));
    // Not a Write_: its EOR text is no refusal.
    EXPECT_EQ(Session->FLastError, QString());
}

TEST_F(ControllerSessionTest, RepliesForAPortWithoutARecordAreShownButNotApplied)
{
    TVirtualController ctrl;
    Open(ctrl, /*WithRecord=*/false);
    Session->GetInfo();
    ASSERT_TRUE(waitFor([this] { return Received.contains(QStringLiteral("EOR=")); }));
    EXPECT_EQ(Session->FLastCommand, QStringLiteral("GetInfo"));
    EXPECT_TRUE(Replies.isEmpty());
    EXPECT_EQ(Session->Record(), nullptr);
}

TEST_F(ControllerSessionTest, WritingChangesStopsAtARefusalOrALostPort)
{
    struct TCase {
        const char *Name;
        QStringList Changes;
        std::function<void(TVirtualController &)> Knob;
        bool Abandon;
        QList<QByteArray> Sent;
        bool TimedOut;
        QString Refusal;
        QString CurrentLimit; // the controller's afterwards
    };
    const auto none = [](TVirtualController &) {};
    const TCase cases[] = {
        {"all accepted",
         {"CURRENT_LIMIT=15", "IDLE_MODE=1"},
         none,
         false,
         {"Write_CURRENT_LIMIT 15", "Write_IDLE_MODE 1"},
         false,
         QString(),
         "15"},
        {"refused by range",
         {"CAN_ID=123", "CURRENT_LIMIT=4"},
         none,
         false,
         {"Write_CAN_ID 123"},
         false,
         "Value out of range",
         "20"},
        {"refused in the middle",
         {"CURRENT_LIMIT=5", "IDLE_MODE=1", "KP_0_D=2"},
         [](TVirtualController &C) { C.SetRefusal(QStringLiteral("IDLE_MODE"), QStringLiteral("Motor running")); },
         false,
         {"Write_CURRENT_LIMIT 5", "Write_IDLE_MODE 1"},
         false,
         "Motor running",
         "5"},
        {"nothing to write", {}, none, false, {}, false, QString(), "20"},
        {"the port goes away mid-reply",
         {"CURRENT_LIMIT=6", "IDLE_MODE=1"},
         [](TVirtualController &C) { C.SetUnplugAfterBytes(2); },
         false,
         {"Write_CURRENT_LIMIT 6"},
         true,
         QString(),
         "6"},
        {"abandoned by the caller",
         {"CURRENT_LIMIT=7", "IDLE_MODE=1"},
         none,
         true,
         {"Write_CURRENT_LIMIT 7"},
         false,
         QString(),
         "7"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TVirtualController ctrl;
        Open(ctrl);
        c.Knob(ctrl);
        // A refusal from before must not be taken for an answer now.
        Session->FLastError = QStringLiteral("stale refusal");
        const TWriteChangesResult result = Session->WriteChanges(c.Changes, [&c] { return c.Abandon; });
        EXPECT_EQ(result.Abandoned, c.Abandon);
        EXPECT_EQ(result.TimedOut, c.TimedOut);
        EXPECT_EQ(result.Refusal, c.Refusal);
        EXPECT_EQ(Session->FLastError, c.Changes.isEmpty() ? QStringLiteral("stale refusal") : c.Refusal);
        if (c.Abandon) {
            ASSERT_TRUE(WaitReplied()); // the reply still comes, and is taken
        }
        EXPECT_EQ(ctrl.ReceivedLines(), c.Sent);
        EXPECT_EQ(ctrl.Value(QStringLiteral("CURRENT_LIMIT")), c.CurrentLimit);
        Session->ClosePort();
        Session->FLastCommand.clear();
    }
}

TEST_F(ControllerSessionTest, TheEnumerationReadDropsPowerUpNoiseAndClosesThePortAfterTheHandler)
{
    TVirtualController ctrl;
    ctrl.SetValue(QStringLiteral("CAN_ID"), QStringLiteral("12"));
    // Noise that would pass for a whole reply if it got through.
    ctrl.SetPowerUpNoise("CAN_ID=99\r\nEOR=noise\r\n", 200);
    Session->FEnumerationInProgress = true;
    // The worst case: the queue's tick is due at once, so the handler's own
    // event processing would run it if nothing held it back.
    Session->QueueTimer->setInterval(0);
    int closes = 0;
    Session->OnDisconnectComPort = [&] {
        ++closes;
        Session->ClosePort();
    };
    TSharedData *record = Open(ctrl);
    ASSERT_NE(record, nullptr);
    EXPECT_GT(ctrl.NoiseWrites(), 0);
    // Whether the port is still open when the handler, its own event
    // processing included, has returned.
    QList<bool> openAfterHandler;
    Session->SerialPort()->OnReceivePacket = [&](QByteArray &RawData, bool &Handled) {
        Session->HandleReceivedPacket(RawData, Handled);
        openAfterHandler.append(Session->SerialPort()->Connected());
    };

    Session->ReadForEnumeration();
    EXPECT_TRUE(Session->FEnumerationWatchdog->isActive());
    ASSERT_TRUE(waitFor([&] { return !Session->SerialPort()->Connected(); }));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(record->CAN_ID(), 12);
    ASSERT_EQ(Replies.size(), 1);
    EXPECT_EQ(Replies[0].Value, QString());
    EXPECT_TRUE(Replies[0].PortOpen);
    ASSERT_FALSE(openAfterHandler.isEmpty());
    EXPECT_FALSE(openAfterHandler.contains(false)) << "the port must not close inside the packet handler";
    EXPECT_FALSE(Session->FEnumerationWatchdog->isActive());
    EXPECT_TRUE(Session->FOpQueue.isEmpty());
    EXPECT_TRUE(Session->FLastCommand.isEmpty());
    EXPECT_FALSE(Received.contains(QStringLiteral("noise")));
    EXPECT_EQ(ctrl.ReceivedLines(), QList<QByteArray>{"GetInfo"});
}

// Opening without blocking: the call returns with the port open and its
// power-up discard running on a timer; what the controller sends meanwhile is
// dropped, and the caller hears once the discard is over, unless the port
// was closed first.
TEST_F(ControllerSessionTest, OpenPortThenReturnsAtOnceAndReportsTheEndOfTheDiscard)
{
    for (const bool closeEarly : {false, true}) {
        SCOPED_TRACE(closeEarly ? "closed during the discard" : "left open");
        TVirtualController ctrl;
        ctrl.SetPowerUpNoise("CAN_ID=99\r\nEOR=noise\r\n", 200);
        Records.Add(ctrl.PortName());
        Received.clear();
        int ready = 0;
        bool discardingWhenReady = true;
        Session->OpenPortThen(ctrl.PortName(), [&] {
            ++ready;
            discardingWhenReady = Session->SerialPort()->Discarding();
        });
        EXPECT_TRUE(Session->SerialPort()->Connected());
        EXPECT_TRUE(Session->SerialPort()->Discarding());
        EXPECT_TRUE(Session->PowerUpPending());
        EXPECT_EQ(ready, 0);
        if (closeEarly) {
            ASSERT_TRUE(waitFor([&] { return ctrl.NoiseWrites() > 0; }));
            EXPECT_TRUE(Session->ClosePort());
            EXPECT_FALSE(Session->PowerUpPending());
            // Past the end the discard would have had: nothing is reported
            // for a closed port.
            bool past = false;
            QTimer::singleShot(PowerUpDiscardMs * 2, [&] { past = true; });
            ASSERT_TRUE(waitFor([&] { return past; }, PowerUpDiscardMs * 4));
            EXPECT_EQ(ready, 0);
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return ready > 0; }));
        EXPECT_EQ(ready, 1);
        EXPECT_FALSE(discardingWhenReady);
        EXPECT_GT(ctrl.NoiseWrites(), 0);
        Session->GetInfo();
        ASSERT_TRUE(WaitReplied());
        EXPECT_FALSE(Received.contains(QStringLiteral("noise")));
        EXPECT_EQ(Records.GetObject(ctrl.PortName())->CAN_ID(), 42);
        EXPECT_TRUE(Session->ClosePort());
    }
}

TEST_F(ControllerSessionTest, ADoubledEorQueuesOneCloseAndAnUnassignedCloseClosesThePort)
{
    TVirtualController ctrl;
    Open(ctrl);
    Session->FEnumerationInProgress = true;
    ctrl.Send("EOR=\r\nEOR=\r\n");
    ASSERT_TRUE(waitFor([this] { return Replies.size() == 2; }));
    EXPECT_EQ(Session->FOpQueue, QStringList{QStringLiteral("DisconnectComPort")});
    EXPECT_EQ(Session->GetNextOperation(), TOperations::DisconnectComPort);
    ASSERT_TRUE(waitFor([&] { return !Session->SerialPort()->Connected(); }));
    EXPECT_TRUE(Session->FOpQueue.isEmpty());
    EXPECT_EQ(Session->GetNextOperation(), TOperations::NoOp);
}

TEST_F(ControllerSessionTest, AnEnumerationReadWithoutEorEndsAtTheWatchdog)
{
    TVirtualController ctrl;
    ctrl.SetOmitEor(true);
    Open(ctrl);
    Session->FEnumerationInProgress = true;
    int timeouts = 0;
    Session->OnEnumerationTimeout = [&] { ++timeouts; };
    Session->FEnumerationWatchdog->setInterval(200);
    Session->ReadForEnumeration();
    ASSERT_TRUE(waitFor([&] { return timeouts > 0; }));
    EXPECT_EQ(timeouts, 1);
    // Nothing is closed or forgotten on its own: that is the owner's call.
    EXPECT_TRUE(Session->SerialPort()->Connected());
    EXPECT_EQ(Session->FLastCommand, QStringLiteral("GetInfo"));
    EXPECT_TRUE(Session->FOpQueue.isEmpty());
}

TEST_F(ControllerSessionTest, ASessionDestroyedWhileWaitingEndsTheWaitAsAbandoned)
{
    TVirtualController ctrl;
    ctrl.SetOmitEor(true);
    Open(ctrl);
    // The owner goes away while the session waits (a window closed by the
    // user during a save).
    QTimer owner;
    owner.setSingleShot(true);
    QObject::connect(&owner, &QTimer::timeout, [this] { Session.reset(); });
    owner.start(50);
    TControllerSession *session = Session.get();
    EXPECT_EQ(session->WriteSetting(QStringLiteral("CURRENT_LIMIT"), QStringLiteral("3")), TReplyWait::Abandoned);
    EXPECT_FALSE(Session);
}
