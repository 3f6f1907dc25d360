#include "protocol/uControllerSession.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>

#include <utility>

#include "device/uSerialPortUtils.h"
#include "protocol/uProtocolTimes.h"
#include "protocol/uSharedData.h"

namespace {

const QString EorName = QStringLiteral("EOR");
const QString GetInfoCommand = QStringLiteral("GetInfo");
const QString WritePrefix = QStringLiteral("Write_");

// The names of the operations, by value: queue entries hold these texts.
const char *const OperationNames[] = {"NoOp", "DisconnectComPort"};

QString OperationName(TOperations Operation)
{
    return QLatin1String(OperationNames[static_cast<int>(Operation)]);
}

// The longest a reply wait sleeps before it looks at its deadline and the
// port again; a reply wakes it at once.
constexpr int WaitWakeMs = 20;

} // namespace

// Counts the packet handlers on the stack and tells the owner when the
// outermost one begins and ends.
class TControllerSession::THandlerScope {
public:
    explicit THandlerScope(TControllerSession *Session) : FSession(Session)
    {
        if (FSession->FPacketHandlerDepth++ == 0 && FSession->OnHandlerEnter)
            FSession->OnHandlerEnter();
    }
    ~THandlerScope()
    {
        if (--FSession->FPacketHandlerDepth == 0 && FSession->OnHandlerExit)
            FSession->OnHandlerExit();
    }
    THandlerScope(const THandlerScope &) = delete;
    THandlerScope &operator=(const THandlerScope &) = delete;

private:
    TControllerSession *FSession;
};

TControllerSession::TControllerSession(QObject *AOwner) : QObject(AOwner)
{
    FSerialPort = new TACSerialPort(this);
    FSerialPort->OnReceivePacket
        = [this](QByteArray &RawData, bool &Handled) { HandleReceivedPacket(RawData, Handled); };

    QueueTimer = new QTimer(this);
    QueueTimer->setObjectName(QStringLiteral("QueueTimer"));
    QueueTimer->setInterval(QueueTickMs);
    connect(QueueTimer, &QTimer::timeout, this, [this] { QueueTimerTimer(); });

    FEnumerationWatchdog = new QTimer(this);
    FEnumerationWatchdog->setObjectName(QStringLiteral("EnumerationWatchdog"));
    FEnumerationWatchdog->setSingleShot(true);
    FEnumerationWatchdog->setInterval(EnumerationReplyTimeoutMs);
    connect(FEnumerationWatchdog, &QTimer::timeout, this, [this] {
        if (OnEnumerationTimeout)
            OnEnumerationTimeout();
    });

    FPowerUpTimer = new QTimer(this);
    FPowerUpTimer->setObjectName(QStringLiteral("PowerUpTimer"));
    FPowerUpTimer->setSingleShot(true);
    FPowerUpTimer->setTimerType(Qt::PreciseTimer);
    FPowerUpTimer->setInterval(PowerUpDiscardMs);
    connect(FPowerUpTimer, &QTimer::timeout, this, [this] { PowerUpTimerTimer(); });

    FReplyQuietTimer = new QTimer(this);
    FReplyQuietTimer->setObjectName(QStringLiteral("ReplyQuietTimer"));
    FReplyQuietTimer->setSingleShot(true);
    FReplyQuietTimer->setTimerType(Qt::PreciseTimer);
    FReplyQuietTimer->setInterval(ReplyQuietMs);
    connect(FReplyQuietTimer, &QTimer::timeout, this, [this] { ReplyQuietTimerTimer(); });
}

TControllerSession::~TControllerSession()
{
    // No tick may reach a session in release (freeing the port serves the
    // receive thread's pending hand-offs, which processes events).
    QueueTimer->stop();
    FEnumerationWatchdog->stop();
    FReplyQuietTimer->stop();
    FPowerUpTimer->stop();
    ReleasePort();
}

void TControllerSession::ReleasePort()
{
    if (!FSerialPort)
        return;
    FPowerUpTimer->stop();
    FOnPowerUp = nullptr;
    // A chunk still handed over is dropped instead of reaching the handler.
    FSerialPort->OnReceivePacket = nullptr;
    delete std::exchange(FSerialPort, nullptr);
}

void TControllerSession::SetRecords(TSharedDataList *Records)
{
    FRecords = Records;
}

TSharedData *TControllerSession::Record() const
{
    return FRecords && FSerialPort ? FRecords->GetObject(FSerialPort->ComPort()) : nullptr;
}

void TControllerSession::OpenPort(const QString &Name)
{
    // The tail of the last conversation goes before the port changes, and
    // whatever the opening itself let through (the discard processes the
    // receive thread's hand-offs) goes after it.
    ResetReplyAssembly();
    FSerialPort->SetComPort(Name);
    FSerialPort->SetConnected(true);
    ResetReplyAssembly();
}

void TControllerSession::OpenPortThen(const QString &Name, std::function<void()> OnReady)
{
    ClosePort();
    ResetReplyAssembly();
    FSerialPort->SetComPort(Name);
    FSerialPort->OpenDiscarding();
    FOnPowerUp = std::move(OnReady);
    FPowerUpTimer->start();
}

bool TControllerSession::PowerUpPending() const
{
    return FPowerUpTimer->isActive();
}

void TControllerSession::PowerUpTimerTimer()
{
    if (!FSerialPort || !FSerialPort->Connected())
        return;
    FSerialPort->EndDiscard();
    // Whatever the opening let through goes with the discard.
    ResetReplyAssembly();
    if (const std::function<void()> ready = std::exchange(FOnPowerUp, nullptr))
        ready();
}

bool TControllerSession::ClosePort()
{
    // A discard still running ends with the port: nothing is called.
    FPowerUpTimer->stop();
    FOnPowerUp = nullptr;
    if (!FSerialPort || !FSerialPort->Connected())
        return false;
    FEnumerationWatchdog->stop();
    FSerialPort->SetConnected(false);
    ResetReplyAssembly();
    return true;
}

void TControllerSession::ResetReplyAssembly()
{
    FReplyMatcher.Reset();
    FReplyAssembler.Reset();
    FReplyLines.clear();
    FReplyQuietTimer->stop();
}

void TControllerSession::SendCommand(const QString &Command, const QStringList &Args)
{
    if (Command.isEmpty())
        return;
    FLastCommand = Command;
    // Only a command the controller answers waits for an EOR.
    FReplyMatcher.CommandSent(Command, Args);
    QString line = Command;
    for (const QString &arg : Args)
        line += QLatin1Char(' ') + arg;
    line += QStringLiteral("\r\n");
    // Dropped silently while the port is closed; FLastCommand is set anyway.
    WriteLine(TextToWire(line));
}

void TControllerSession::SendData(const QByteArray &Bytes)
{
    FReplyMatcher.RawSent(Bytes);
    WriteLine(Bytes);
}

void TControllerSession::WriteLine(const QByteArray &Bytes)
{
    if (FSerialPort)
        FSerialPort->SendData(Bytes);
}

void TControllerSession::GetInfo()
{
    SendCommand(GetInfoCommand);
}

void TControllerSession::FlashLED(bool On)
{
    SendCommand(QStringLiteral("FlashLED"), {On ? QStringLiteral("1") : QStringLiteral("0")});
}

void TControllerSession::Format()
{
    SendCommand(QStringLiteral("format"));
}

void TControllerSession::SwitchToDfu()
{
    SendCommand(QStringLiteral("switchtodfu"));
}

TReplyWait TControllerSession::WaitForReply(const QDeadlineTimer &Deadline, const std::function<bool()> &Abandon)
{
    QPointer<TControllerSession> self(this);
    // Sleeps in the event dispatcher rather than spinning.
    QTimer wake;
    wake.setInterval(WaitWakeMs);
    wake.start();
    QEventLoop loop;
    for (;;) {
        if (!self)
            return TReplyWait::Abandoned;
        if (FLastCommand.isEmpty())
            return TReplyWait::Replied;
        if (Abandon && Abandon())
            return TReplyWait::Abandoned;
        if (!FSerialPort || !FSerialPort->Connected() || !FSerialPort->ReceiveThreadRunning())
            return TReplyWait::PortLost;
        if (Deadline.hasExpired())
            return TReplyWait::TimedOut;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
}

TReplyWait TControllerSession::WriteSetting(const QString &Name, const QString &Value,
                                            const std::function<bool()> &Abandon)
{
    const QDeadlineTimer deadline(ReplyTimeoutMs);
    // A refusal left over from an earlier command must not be taken for the
    // answer to this one.
    FLastError.clear();
    SendCommand(WritePrefix + Name, {Value});
    QPointer<TControllerSession> self(this);
    const TReplyWait end = WaitForReply(deadline, Abandon);
    // A reply that comes after the wait gave up answers nothing awaited.
    if (self && end != TReplyWait::Replied)
        FReplyMatcher.Forget(WritePrefix + Name);
    return end;
}

TWriteChangesResult TControllerSession::WriteChanges(const QStringList &Changes, const std::function<bool()> &Abandon)
{
    TWriteChangesResult result;
    QPointer<TControllerSession> self(this);
    for (const QString &line : Changes) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        const QString name = eq < 0 ? line : line.left(eq);
        const QString value = eq < 0 ? QString() : line.mid(eq + 1);

        const TReplyWait end = WriteSetting(name, value, Abandon);
        if (end == TReplyWait::Abandoned) {
            result.Abandoned = true;
            return result;
        }
        if (end != TReplyWait::Replied)
            result.TimedOut = true;
        if (!FLastError.isEmpty()) {
            result.Refusal = FLastError;
            break;
        }
        if (end == TReplyWait::PortLost)
            break;
        QCoreApplication::processEvents();
        if (!self) {
            result.Abandoned = true;
            return result;
        }
    }
    return result;
}

void TControllerSession::ReadForEnumeration()
{
    // The reply advances the enumeration; the watchdog does when the reply
    // never closes.
    FEnumerationWatchdog->start();
    GetInfo();
}

void TControllerSession::HandleReceivedPacket(QByteArray &RawData, bool &)
{
    const THandlerScope scope(this);
    FReplyQuietTimer->stop();

    if (OnReceivedText) {
        QByteArray text = PacketText(RawData);
        if (FReplyAssembler.LastWasCR() && text.startsWith('\n'))
            text.remove(0, 1);
        OnReceivedText(WireToText(text));
    }

    // Whole lines only: a tail without its line end waits for the next
    // packet, or for the line to go quiet.
    HandleReplyLines(FReplyAssembler.Feed(RawData));
    if (FReplyAssembler.HasPending())
        FReplyQuietTimer->start();

    QCoreApplication::processEvents();
}

void TControllerSession::ReplyQuietTimerTimer()
{
    // Handled as a packet's lines are: a command clicked meanwhile waits
    // until they are done (it would wait for lines queued behind these).
    const THandlerScope scope(this);
    HandleReplyLines(FReplyAssembler.Flush());
}

void TControllerSession::HandleReplyLines(const QStringList &Lines)
{
    FReplyLines += Lines;
    // A drain further up the stack takes these lines after its own.
    if (FDrainingReplyLines)
        return;
    FDrainingReplyLines = true;
    QPointer<TControllerSession> self(this);
    const auto done = qScopeGuard([&self] {
        if (self)
            self->FDrainingReplyLines = false;
    });
    while (self && !FReplyLines.isEmpty()) {
        const TReplyLine line = SplitReplyLine(FReplyLines.takeFirst());
        if (!line.HasSeparator || line.Name.isEmpty())
            continue;
        TSharedData *record = Record();
        if (!record)
            continue;
        try {
            if (line.Name != EorName) {
                // A reply the session did not ask for (a raw line's, or
                // none) leaves a setting the user changed and has not
                // saved yet as the user set it: the save writes what the
                // controls show.
                const TAwaitedReply *answering = FReplyMatcher.Head();
                const bool edited = record->IndexOfChange(line.Name) >= 0;
                if (edited && (!answering || !answering->Awaited))
                    continue;
                record->ParseResponse(line.Name, line.Value);
                // Applying goes through the setters, which record a change:
                // what the controller reports is none.
                if (!edited)
                    record->ChangeWritten(line.Name, record->ChangeValue(line.Name));
                continue;
            }
            HandleEor(*record, line.Value);
        } catch (const std::exception &E) {
            // One bad value costs only its own line.
            if (OnLineError)
                OnLineError(line, E);
        }
    }
}

void TControllerSession::HandleEor(TSharedData &Record, const QString &Value)
{
    QPointer<TControllerSession> self(this);
    const std::optional<TAwaitedReply> answered = FReplyMatcher.TakeNext();
    const bool awaited = answered && answered->Awaited;
    if (FEnumerationInProgress) {
        Record.ResetChanges();
        // The reply of the port being read is complete: its port is
        // closed from the queue, never from inside this handler.
        FEnumerationWatchdog->stop();
        // A second EOR before the close (a doubled line) must not
        // close the next port as well: one pending close is enough.
        if (FOpQueue.contains(OperationName(TOperations::DisconnectComPort))) {
            if (!QueueTimer->isActive())
                QueueTimer->start();
        } else {
            QueueOperation(TOperations::DisconnectComPort);
        }
    } else if (awaited && answered->Command.startsWith(WritePrefix)) {
        FLastError = Value;
        // Only the write's own reply settles its change; a refused one
        // stays unsaved.
        if (Value.isEmpty())
            Record.ChangeWritten(answered->Command.mid(WritePrefix.size()), answered->Args.value(0));
    } else if (awaited && answered->Command == GetInfoCommand) {
        // The record now holds what the controller holds.
        Record.ResetChanges();
    }
    if (OnReply)
        OnReply(awaited ? answered->Command : QString(), Value);
    if (self && !FReplyMatcher.HasAwaited())
        FLastCommand.clear();
}

void TControllerSession::QueueOperation(TOperations Operation)
{
    FOpQueue.append(OperationName(Operation));
    // Enabling a running timer does not restart its interval: an entry
    // queued behind another does not put off the tick already due.
    if (!QueueTimer->isActive())
        QueueTimer->start();
}

TOperations TControllerSession::GetNextOperation() const
{
    if (FOpQueue.isEmpty())
        return TOperations::NoOp;
    const QString &head = FOpQueue.first();
    for (TOperations op : {TOperations::NoOp, TOperations::DisconnectComPort})
        if (head == OperationName(op))
            return op;
    return TOperations::NoOp;
}

void TControllerSession::QueueTimerTimer()
{
    QueueTimer->stop();
    if (FPacketHandlerDepth > 0) {
        // A packet handler is on the stack (its event processing fired the
        // timer): closing the port now would wait for the receive thread,
        // which waits for that handler. Try again on the next tick.
        QueueTimer->start();
        return;
    }
    if (FOpQueue.isEmpty())
        return;
    const TOperations operation = GetNextOperation();
    FOpQueue.removeFirst();
    if (operation != TOperations::DisconnectComPort)
        return;
    if (OnDisconnectComPort)
        OnDisconnectComPort();
    else
        ClosePort();
}
