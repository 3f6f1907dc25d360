// The window's command protocol: command lines on the wire, reply handling,
// the communication log and the operation queue, with the real window and
// virtual controllers on pseudo-terminals.
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTimer>

#include <utility>

#include "support/RecordingMessageBox.h"
#include "support/WindowFixture.h"
#include "device/uSerialPortUtils.h"

using testsupport::TWindowFixture;
using testsupport::waitFor;

namespace {

class ProtocolTest : public TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        MakeWindow();
    }
    // A record for a port name the serial port is set to, without opening it.
    TSharedData *RecordForPort(const QString &Name = QStringLiteral("/dev/ttyTEST0"))
    {
        W->FSerialPort->SetComPort(Name);
        SharedDataList->Add(Name);
        return SharedDataList->GetObject(Name);
    }
    void OpenPort(TVirtualController &Ctrl)
    {
        W->FSerialPort->SetComPort(Ctrl.PortName());
        W->FSerialPort->SetConnected(true);
        ASSERT_TRUE(W->FSerialPort->Connected());
    }
    // Enumerates the controllers present and connects to the selected one,
    // as a user would; returns Ctrl's record once its GetInfo reply is in,
    // null (with the failed step reported) otherwise.
    TSharedData *ConnectAsUser(TVirtualController &Ctrl)
    {
        W->RefreshComPortList();
        W->StartEnumeration();
        const bool enumerated = WaitEnumerationEnd();
        EXPECT_TRUE(enumerated);
        if (!enumerated)
            return nullptr;
        W->btnConnectDisconnect->click();
        EXPECT_TRUE(W->FSerialPort->Connected());
        const bool answered = waitFor([&] { return W->FLastCommand.isEmpty(); });
        EXPECT_TRUE(answered);
        if (!W->FSerialPort->Connected() || !answered)
            return nullptr;
        return SharedDataList->GetObject(Ctrl.PortName());
    }
    QStringList CommLogLines() const
    {
        QStringList lines = W->Memo1->toPlainText().split(QLatin1Char('\n'));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
};

} // namespace

TEST_F(ProtocolTest, SendCommandWritesTheWordItsArgumentsAndCrLf)
{
    TVirtualController ctrl;
    OpenPort(ctrl);
    struct TCase {
        QString Word;
        QStringList Args;
        QByteArray Wire;
    };
    const TCase cases[] = {
        {QStringLiteral("GetInfo"), {}, "GetInfo\r\n"},
        {QStringLiteral("FlashLED"), {QStringLiteral("1")}, "FlashLED 1\r\n"},
        {QStringLiteral("Write_CAN_ID"), {QStringLiteral("12")}, "Write_CAN_ID 12\r\n"},
        {QStringLiteral("Cmd"), {QStringLiteral("a b"), QString(), QStringLiteral("\xE9")}, "Cmd a b  \xE9\r\n"},
    };
    QByteArray expected;
    for (const TCase &c : cases) {
        W->SendCommand(c.Word, c.Args);
        EXPECT_EQ(W->FLastCommand, c.Word);
        expected += c.Wire;
        ASSERT_TRUE(waitFor([&] { return ctrl.ReceivedBytes().size() >= expected.size(); }))
            << ctrl.ReceivedBytes().constData();
        EXPECT_EQ(ctrl.ReceivedBytes(), expected);
    }

    // An empty word sends nothing and keeps the awaited command.
    W->SendCommand(QString(), {QStringLiteral("x")});
    EXPECT_EQ(W->FLastCommand, QStringLiteral("Cmd"));

    // While the port is closed nothing goes out, but the command is awaited.
    W->FSerialPort->SetConnected(false);
    W->SendCommand(QStringLiteral("Write_IDLE_MODE"), {QStringLiteral("1")});
    EXPECT_EQ(W->FLastCommand, QStringLiteral("Write_IDLE_MODE"));
    OpenPort(ctrl);
    W->SendCommand(QStringLiteral("FlashLED"), {QStringLiteral("0")});
    expected += "FlashLED 0\r\n";
    ASSERT_TRUE(waitFor([&] { return ctrl.ReceivedBytes().size() >= expected.size(); }));
    EXPECT_EQ(ctrl.ReceivedBytes(), expected);
}

TEST_F(ProtocolTest, OnlyAnUpperCaseEorWithEqualsClosesAReply)
{
    TSharedData *record = RecordForPort();
    struct TCase {
        QByteArray Packet;
        bool Closes;
        bool Refused; // the EOR carries a reason: the write is refused
    };
    const TCase cases[] = {
        {"EOR\r\n", false, false},   {"eor=\r\n", false, false}, {"Eor=\r\n", false, false},
        {" EOR=\r\n", false, false}, {"EOR=\r\n", true, false},  {"EOR=anything=else\r\n", true, true},
    };
    for (const TCase &c : cases) {
        // A change, and its write: the write's accepting EOR settles it.
        record->ResetChanges();
        record->SetCAN_ID(record->CAN_ID() + 1);
        W->SendCommand(QStringLiteral("Write_CAN_ID"), {QString::number(record->CAN_ID())});
        Deliver(c.Packet);
        EXPECT_EQ(W->FLastCommand.isEmpty(), c.Closes) << c.Packet.constData();
        EXPECT_EQ(record->ChangeList().isEmpty(), c.Closes && !c.Refused) << c.Packet.constData();
        // A line that did not close the reply leaves the write awaited: its
        // EOR still settles it.
        if (!c.Closes) {
            Deliver("EOR=\r\n");
            EXPECT_TRUE(W->FLastCommand.isEmpty());
            EXPECT_TRUE(record->ChangeList().isEmpty());
        }
    }
}

TEST_F(ProtocolTest, LinesAreAppliedToTheRecordOfThePortAndTheGetInfoReplyRefillsTheSelector)
{
    TSharedData *record = RecordForPort();
    W->SendCommand(QStringLiteral("GetInfo"));
    ASSERT_EQ(W->cmbComPorts->count(), 0);
    Deliver("CAN_ID=5\r\nRUN_MODE=B=C\r\nno separator\r\ncan_id=9\r\nUNKNOWN=1\r\nHARDWARE_TYPE=2\r\nEOR=\r\n");
    EXPECT_EQ(record->CAN_ID(), 5);
    EXPECT_EQ(record->RUN_MODE(), QStringLiteral("B=C"));
    EXPECT_EQ(record->HARDWARE_TYPE(), QStringLiteral("2"));
    EXPECT_TRUE(record->ChangeList().isEmpty());
    EXPECT_TRUE(W->FLastCommand.isEmpty());
    EXPECT_EQ(SelectorEntries(), QStringList{QStringLiteral("ID 5 Morak Small")});
    EXPECT_EQ(W->cmbComPorts->currentIndex(), 0);

    // A reply nobody awaited through SendCommand (the raw GetInfo of the
    // Tests page) is applied but leaves the selector as it was.
    SharedDataList->Add(QStringLiteral("/dev/ttyTEST1"));
    ASSERT_TRUE(W->FLastCommand.isEmpty());
    Deliver("CAN_ID=6\r\nEOR=\r\n");
    EXPECT_EQ(record->CAN_ID(), 6);
    EXPECT_EQ(SelectorEntries(), QStringList{QStringLiteral("ID 5 Morak Small")});

    // Another port: no record, so nothing is applied and the reply stays awaited.
    W->FSerialPort->SetComPort(QStringLiteral("/dev/ttyOTHER"));
    W->SendCommand(QStringLiteral("GetInfo"));
    Deliver("CAN_ID=33\r\nEOR=\r\n");
    EXPECT_EQ(record->CAN_ID(), 6);
    EXPECT_EQ(W->FLastCommand, QStringLiteral("GetInfo"));
    EXPECT_TRUE(W->Memo1->toPlainText().contains(QStringLiteral("CAN_ID=33")));
}

TEST_F(ProtocolTest, LastErrorHoldsTheEorValueOfWriteRepliesOnly)
{
    RecordForPort();
    struct TStep {
        const char *Command; // nullptr: no command awaited
        QByteArray Reply;
        const char *LastError;
    };
    const TStep steps[] = {
        {"Write_CAN_ID", "EOR=Value out of range\r\n", "Value out of range"},
        {"GetInfo", "EOR=not a write\r\n", "Value out of range"},
        {"write_CAN_ID", "EOR=lower case\r\n", "Value out of range"},
        {"FlashLED", "EOR=other\r\n", "Value out of range"},
        {nullptr, "EOR=nobody asked\r\n", "Value out of range"},
        {"Write_IDLE_MODE", "EOR=\r\n", ""},
        {"Write_X", "EOR=Unknown setting\r\n", "Unknown setting"},
    };
    for (const TStep &s : steps) {
        if (s.Command)
            W->SendCommand(QLatin1String(s.Command));
        Deliver(s.Reply);
        EXPECT_EQ(W->FLastError, QLatin1String(s.LastError)) << s.Reply.constData();
        EXPECT_TRUE(W->FLastCommand.isEmpty());
    }
}

TEST_F(ProtocolTest, AValueThatDoesNotConvertCostsOnlyItsLine)
{
    TSharedData *record = RecordForPort();
    record->SetCURRENT_LIMIT(3);
    W->SendCommand(QStringLiteral("GetInfo"));
    Deliver("CAN_ID=abc\r\nCURRENT_LIMIT=7\r\nKP_0_D=1,5\r\nS_CURVE_SENSITIVITY=4\r\nEOR=\r\n");
    EXPECT_EQ(record->CAN_ID(), 0);
    EXPECT_EQ(record->CURRENT_LIMIT(), 7);
    EXPECT_EQ(record->KP_0_D(), 0.0);
    EXPECT_EQ(record->S_CURVE_SENSITIVITY(), 4);
    EXPECT_TRUE(W->FLastCommand.isEmpty());
    const QStringList errors = LogTexts(TFmxLoggerLogLevel::Error);
    ASSERT_EQ(errors.size(), 2) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(errors[0].contains(QStringLiteral("[abc]")) && errors[0].contains(QStringLiteral("[CAN_ID]")))
        << errors[0].toStdString();
    EXPECT_TRUE(errors[1].contains(QStringLiteral("[1,5]")) && errors[1].contains(QStringLiteral("[KP_0_D]")))
        << errors[1].toStdString();
}

TEST_F(ProtocolTest, TheCommunicationLogKeepsTheNewest500LinesWithTheCaretOnTheLastLine)
{
    QByteArray packet;
    for (int i = 1; i <= 501; ++i)
        packet += "L" + QByteArray::number(i) + "\r\n";
    Deliver(packet);
    QStringList lines = CommLogLines();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_EQ(lines.first(), QStringLiteral("L2"));
    EXPECT_EQ(lines.last(), QStringLiteral("L501"));

    Deliver("L502\r\nL503");
    lines = CommLogLines();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_EQ(lines.first(), QStringLiteral("L4"));
    EXPECT_EQ(lines.last(), QStringLiteral("L503"));
    EXPECT_EQ(W->Memo1->textCursor().block().text(), QStringLiteral("L503"));
    EXPECT_EQ(W->Memo1->textCursor().positionInBlock(), 0);

    // The rest of a line completes it in the log; a CR LF split between two
    // packets is one line end, a lone CR and a lone LF end lines too.
    Deliver("-end\r");
    Deliver("\nA=1\rB=2\nC=3\r\n");
    lines = CommLogLines();
    ASSERT_EQ(lines.size(), 500);
    EXPECT_EQ(lines.mid(496), (QStringList{"L503-end", "A=1", "B=2", "C=3"}));
    EXPECT_EQ(W->Memo1->textCursor().block().text(), QStringLiteral("C=3"));
}

TEST_F(ProtocolTest, GetNextOperationReadsTheHeadByName)
{
    EXPECT_EQ(W->GetNextOperation(), TOperations::NoOp);
    W->QueueOperation(TOperations::DisconnectComPort);
    EXPECT_EQ(*W->FOpQueue, QStringList{QStringLiteral("DisconnectComPort")});
    EXPECT_TRUE(W->QueueTimer->isActive());
    EXPECT_EQ(W->GetNextOperation(), TOperations::DisconnectComPort);
    W->FOpQueue->prepend(QStringLiteral("disconnectcomport"));
    EXPECT_EQ(W->GetNextOperation(), TOperations::NoOp);
    W->FOpQueue->first() = QStringLiteral("NoOp");
    EXPECT_EQ(W->GetNextOperation(), TOperations::NoOp);

    // Queuing behind a pending entry keeps the tick that is already due.
    W->QueueTimer->stop();
    W->FOpQueue->clear();
    W->QueueTimer->setInterval(60000);
    // Exact due times: a coarse timer may round a restart to the same tick.
    const Qt::TimerType type = W->QueueTimer->timerType();
    W->QueueTimer->setTimerType(Qt::PreciseTimer);
    W->QueueOperation(TOperations::DisconnectComPort);
    ASSERT_TRUE(waitFor([&] { return W->QueueTimer->remainingTime() < 59950; }));
    const int due = W->QueueTimer->remainingTime();
    W->QueueOperation(TOperations::DisconnectComPort);
    EXPECT_LE(W->QueueTimer->remainingTime(), due);
    EXPECT_EQ(W->FOpQueue->size(), 2);
    W->QueueTimer->stop();
    W->QueueTimer->setTimerType(type);
    W->QueueTimer->setInterval(100);
}

TEST_F(ProtocolTest, TheQueuePerformsOneEntryPerTickAndNeverInsideThePacketHandler)
{
    TVirtualController ctrl;
    OpenPort(ctrl);
    TSharedData *record = RecordForPort(ctrl.PortName());
    W->FEnumerationInProgress = true;
    // The worst case: the tick is due at once, so the handler's own event
    // processing would run it if nothing held it back.
    W->QueueTimer->setInterval(0);
    struct TSnapshot {
        qsizetype Queued;
        bool Connected;
        QString LastCommand;
        bool ChangesEmpty;
        int SelectorEntries;
    };
    QList<TSnapshot> afterHandler;
    W->FSerialPort->OnReceivePacket = [&](QByteArray &RawData, bool &Handled) {
        W->HandleReceivedPacket(RawData, Handled);
        afterHandler.append({W->FOpQueue->size(), W->FSerialPort->Connected(), W->FLastCommand,
                             record->ChangeList().isEmpty(), W->cmbComPorts->count()});
    };
    // The reading enumeration asked GetInfo; a pending change must go.
    W->FLastCommand = QStringLiteral("GetInfo");
    record->SetCURRENT_LIMIT(record->CURRENT_LIMIT() + 1);
    ASSERT_FALSE(record->ChangeList().isEmpty());
    ctrl.Send("CAN_ID=5\r\nEOR=\r\n");
    ASSERT_TRUE(waitFor([&] { return !W->FSerialPort->Connected(); }));
    ASSERT_FALSE(afterHandler.isEmpty());
    EXPECT_EQ(afterHandler.last().Queued, 1);
    EXPECT_TRUE(afterHandler.last().Connected);
    EXPECT_TRUE(afterHandler.last().LastCommand.isEmpty());
    EXPECT_TRUE(afterHandler.last().ChangesEmpty);
    // During an enumeration the GetInfo reply does not refill the selector.
    EXPECT_EQ(afterHandler.last().SelectorEntries, 0);
    EXPECT_EQ(record->CAN_ID(), 5);
    EXPECT_TRUE(W->FOpQueue->isEmpty());
    // The empty port list ended the enumeration with the close.
    EXPECT_FALSE(W->FEnumerationInProgress);

    // Two entries: one tick performs one and the timer stays off.
    OpenPort(ctrl);
    W->QueueTimer->setInterval(100);
    W->QueueOperation(TOperations::DisconnectComPort);
    W->QueueOperation(TOperations::DisconnectComPort);
    ASSERT_TRUE(waitFor([&] { return !W->FSerialPort->Connected(); }));
    EXPECT_EQ(W->FOpQueue->size(), 1);
    EXPECT_FALSE(W->QueueTimer->isActive());
    W->FSerialPort->OnReceivePacket = nullptr;
}

TEST_F(ProtocolTest, RepliesSplitAnywhereOverPacketsAreJoinedOverTheRealPort)
{
    TVirtualController &ctrl = AddController(QStringLiteral("ttyACM0"), 21, QStringLiteral("2"));
    TSharedData *record = ConnectAsUser(ctrl);
    ASSERT_NE(record, nullptr);

    // A line cut inside its value, each part its own packet: the tail waits
    // for its line end, and when the line stays quiet it is taken whole.
    ctrl.Send("CAN_ID=1");
    ASSERT_TRUE(waitFor([&] { return W->Memo1->toPlainText().endsWith(QStringLiteral("CAN_ID=1")); }));
    ASSERT_TRUE(waitFor([&] { return record->CAN_ID() == 1; }));
    EXPECT_FALSE(W->FReplyAssembler.HasPending());
    // What comes after the quiet time starts a line of its own.
    ctrl.Send("2\r\nCURRENT_LIMIT=4\r\n");
    ASSERT_TRUE(waitFor([&] { return record->CURRENT_LIMIT() == 4; }));
    EXPECT_EQ(record->CAN_ID(), 1);

    // Replies in pieces of two bytes, EOR lines cut in the middle included.
    ctrl.SetChunkSize(2, 1);
    ctrl.SetValue(QStringLiteral("ENCODER_RESOLUTION"), QStringLiteral("1234.5"));
    W->SendCommand(QStringLiteral("GetInfo"));
    ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    EXPECT_EQ(record->CAN_ID(), 21);
    EXPECT_EQ(record->ENCODER_RESOLUTION(), 1234.5);
    EXPECT_EQ(record->UNIQUE_ID(), ctrl.UniqueId());
    EXPECT_EQ(record->HARDWARE_TYPE(), QStringLiteral("2"));
    W->SendCommand(QStringLiteral("Write_CAN_ID"), {QStringLiteral("99")});
    ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    EXPECT_EQ(W->FLastError, QStringLiteral("Value out of range"));

    // A value that does not convert: logged, the rest of the packet and
    // every later packet are still handled.
    ctrl.SetChunkSize(0);
    W->SendCommand(QStringLiteral("FlashLED"), {QStringLiteral("0")}); // no reply of its own
    ctrl.Send("CAN_ID=abc\r\nCURRENT_LIMIT=7\r\nEOR=\r\n");
    ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    EXPECT_EQ(record->CURRENT_LIMIT(), 7);
    EXPECT_EQ(LogTexts(TFmxLoggerLogLevel::Error).size(), 1);
    ctrl.Send("CAN_ID=9\r\n");
    ASSERT_TRUE(waitFor([&] { return record->CAN_ID() == 9; }));
    EXPECT_TRUE(W->FSerialPort->ReceiveThreadRunning());
}

TEST_F(ProtocolTest, AFragmentLeftFromAClosedConnectionNeverJoinsTheNextOne)
{
    TVirtualController &ctrl = AddController(QStringLiteral("ttyACM0"), 30);
    TSharedData *record = ConnectAsUser(ctrl);
    ASSERT_NE(record, nullptr);

    // Whether its quiet time has passed or not, nothing of the fragment
    // outlives the close.
    ctrl.Send("CAN_ID=1");
    ASSERT_TRUE(waitFor([&] { return !W->FReplyAssembler.Pending().isEmpty(); }));
    W->btnConnectDisconnect->click(); // disconnect
    EXPECT_FALSE(W->FReplyAssembler.HasPending());
    ASSERT_FALSE(W->FSerialPort->Connected());
    W->cmbComPorts->setCurrentIndex(0);
    W->btnConnectDisconnect->click(); // connect again
    ASSERT_TRUE(W->FSerialPort->Connected());
    // The first line of the new reply, CAN_ID=30, is read as it came.
    ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    EXPECT_EQ(record->CAN_ID(), 30);
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).isEmpty())
        << LogTexts(TFmxLoggerLogLevel::Error).join(QLatin1Char('\n')).toStdString();
}

TEST_F(ProtocolTest, APacketsTextEndsAtItsNulAndAQuietTailIsACompleteLine)
{
    TVirtualController &ctrl = AddController(QStringLiteral("ttyACM0"), 30);
    TSharedData *record = ConnectAsUser(ctrl);
    ASSERT_NE(record, nullptr);

    // A reply whose EOR= has no line end still closes, with or without a
    // NUL after it.
    for (const QByteArray &eor : {QByteArray("EOR="), QByteArray("EOR=\0after", 10)}) {
        W->SendCommand(QStringLiteral("FlashLED"), {QStringLiteral("1")}); // no reply of its own
        ctrl.Send(eor);
        EXPECT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }, 2000)) << eor.constData();
    }

    // A NUL ends the line before it: the next packet starts a new one.
    ctrl.Send(QByteArray("CAN_ID=7\0xx", 11));
    ASSERT_TRUE(waitFor([&] { return W->Memo1->toPlainText().endsWith(QStringLiteral("CAN_ID=7")); }));
    ctrl.Send("CURRENT_LIMIT=3\r\n");
    ASSERT_TRUE(waitFor([&] { return record->CURRENT_LIMIT() == 3; }));
    EXPECT_EQ(record->CAN_ID(), 7);
    EXPECT_FALSE(W->Memo1->toPlainText().contains(QStringLiteral("xx")));
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).isEmpty())
        << LogTexts(TFmxLoggerLogLevel::Error).join(QLatin1Char('\n')).toStdString();
}

TEST_F(ProtocolTest, ABoxOpenedInsideThePacketHandlerDoesNotStopReception)
{
    TVirtualController &ctrl = AddController(QStringLiteral("ttyACM0"), 30);
    TSharedData *record = ConnectAsUser(ctrl);
    ASSERT_NE(record, nullptr);

    // Something the handler's event processing runs (a timer, a network
    // reply) opens a box; while the user looks at it, the controller sends
    // more, and it must arrive.
    testsupport::TRecordingMessageBox boxes;
    int depthAtBox = 0;
    bool receivedDuringBox = false;
    boxes.OnPresent = [&](const TMessageBoxRequest &) {
        depthAtBox = W->FPacketHandlerDepth;
        ctrl.Send("CURRENT_LIMIT=9\r\n");
        receivedDuringBox = waitFor([&] { return record->CURRENT_LIMIT() == 9; }, 3000);
    };
    bool armed = true;
    W->FSerialPort->OnReceivePacket = [&](QByteArray &RawData, bool &Handled) {
        if (std::exchange(armed, false))
            QTimer::singleShot(0, W.get(), [] { TFmxMessageBox::ShowMessage(QStringLiteral("A box")); });
        W->HandleReceivedPacket(RawData, Handled);
    };
    ctrl.Send("CAN_ID=8\r\n");
    ASSERT_TRUE(waitFor([&] { return boxes.Count() == 1; }));
    EXPECT_GT(depthAtBox, 0) << "the box must open inside the handler for this test to mean anything";
    EXPECT_TRUE(receivedDuringBox);
    EXPECT_EQ(record->CAN_ID(), 8);

    // Reception goes on as before, and a disconnect waits for nothing.
    ctrl.Send("CURRENT_LIMIT=11\r\n");
    ASSERT_TRUE(waitFor([&] { return record->CURRENT_LIMIT() == 11; }));
    EXPECT_TRUE(W->FSerialPort->ReceiveThreadRunning());
    W->FSerialPort->OnReceivePacket
        = [this](QByteArray &RawData, bool &Handled) { W->HandleReceivedPacket(RawData, Handled); };
    W->btnConnectDisconnect->click();
    EXPECT_FALSE(W->FSerialPort->Connected());
}
