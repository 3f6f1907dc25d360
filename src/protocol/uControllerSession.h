#pragma once
// One conversation with a controller over its serial port, without any
// widget: the port, the command lines that go out, the replies that come
// back joined into lines and applied to the controller's configuration
// record, the wait for a reply's EOR, and the small queue that closes the
// port once the reply handler has returned. The window and command-line
// programs talk to controllers through this class; all of it runs on the
// main thread.
//
// Wire format: a command is its word, then for each argument a blank and the
// argument, then CR LF. A reply is lines NAME=VALUE closed by a line EOR=text
// (text empty when the controller accepted a Write_, its reason otherwise).
//
// Re-entrancy: the serial port's receive thread hands every chunk to
// HandleReceivedPacket on the main thread and waits until it returns.
// HandleReceivedPacket processes events, so handlers run nested; the port is
// never closed from inside it (ClosePort would wait for the receive thread,
// which waits for the handler): a close asked for meanwhile goes through the
// queue, which holds its tick back while a handler is on the stack.
#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>

#include "protocol/uReplyMatcher.h"
#include "protocol/uReplyParser.h"

class QTimer;
class TACSerialPort;
class TSharedData;
class TSharedDataList;

// Deferred operations of the queue, held by name in FOpQueue.
enum class TOperations : quint8 { NoOp, DisconnectComPort };

// How a wait for a reply ended.
enum class TReplyWait {
    Replied, // the reply's EOR emptied FLastCommand
    TimedOut, // the deadline passed first
    PortLost, // the port closed or its receive thread ended: no reply can come
    Abandoned, // the caller's abandon test held, or the session went away
};

// What writing a change list came to.
struct TWriteChangesResult {
    // The caller's abandon test held or the session went away: nothing
    // further should be sent or reported.
    bool Abandoned = false;
    // At least one write got no EOR in time (or its port went away).
    bool TimedOut = false;
    // The EOR text of the write the controller refused; writing stopped
    // there. Empty when no write was refused.
    QString Refusal;
};

class TControllerSession : public QObject {
    Q_OBJECT
public:
    // Owns a closed serial port whose received chunks go to
    // HandleReceivedPacket.
    explicit TControllerSession(QObject *AOwner = nullptr);
    ~TControllerSession() override;

    // The serial port; null after ReleasePort.
    TACSerialPort *SerialPort() const { return FSerialPort; }
    // Stops the receive thread, drops the hand-offs still pending and frees
    // the port (for an owner that goes away). Nothing reaches the handlers
    // afterwards.
    void ReleasePort();

    // The records replies are applied to, one per port name (not owned; may
    // be none). A reply line is applied to the record of the port's name;
    // lines for a port without a record are ignored.
    void SetRecords(TSharedDataList *Records);
    // The record of the open port's name, or null.
    TSharedData *Record() const;

    // Opens the port of that name; what the controller sends during the
    // power-up discard (PowerUpDiscardMs) is dropped. Throws the serial
    // port's error when it cannot be opened. No fragment of an earlier
    // conversation is carried into this one.
    void OpenPort(const QString &Name);
    // The same without blocking: opens the port (throwing as OpenPort does),
    // and the power-up discard runs on a timer; OnReady is called from the
    // event loop once it is over. It is not called when the port is closed
    // meanwhile. A port already open is closed first.
    void OpenPortThen(const QString &Name, std::function<void()> OnReady);
    // An OpenPortThen waits for its discard to end.
    bool PowerUpPending() const;
    // Closes the port, stops the enumeration reply watchdog and forgets any
    // partial reply line. False when no port was open. Never call it inside
    // HandleReceivedPacket (or anything it runs): queue DisconnectComPort.
    bool ClosePort();

    // ---- Commands ----
    // Sends the command line and awaits its reply (FLastCommand := Command).
    // An empty word sends nothing and changes nothing. Each EOR is matched
    // to the command it answers: a word the controller never answers
    // (FlashLED, format, switchtodfu) sent while a reply is outstanding
    // does not take that reply. While the port is closed nothing goes out,
    // but the reply is awaited all the same. Throws the serial port's error
    // when the write fails.
    void SendCommand(const QString &Command, const QStringList &Args = {});
    // Sends bytes as they are, awaiting nothing (a raw line, a terminal key).
    // The lines they complete take their turn for the controller's replies:
    // their EOR is not taken for a command's.
    void SendData(const QByteArray &Bytes);
    // GetInfo: the reply's lines fill the record, its EOR closes it.
    void GetInfo();
    // FlashLED 1 / FlashLED 0: LED on or off; no reply.
    void FlashLED(bool On);
    // format: the controller's settings back to factory values; no reply.
    void Format();
    // switchtodfu: the controller restarts in DFU mode and its port goes
    // away; no reply.
    void SwitchToDfu();

    // Waits for the EOR that answers the last SendCommand, processing events
    // meanwhile (the reply arrives as an event). Abandon, when given, is
    // asked on every wake-up; true ends the wait as Abandoned.
    TReplyWait WaitForReply(const QDeadlineTimer &Deadline, const std::function<bool()> &Abandon = {});
    // Write_NAME value, then the wait for its EOR (up to ReplyTimeoutMs).
    // FLastError is emptied first, so afterwards it holds this write's
    // refusal or nothing.
    TReplyWait WriteSetting(const QString &Name, const QString &Value, const std::function<bool()> &Abandon = {});
    // Writes change-list lines NAME=value one by one, each after the reply
    // to the one before. A refusal ends the writing; a time-out does not
    // (the next line is still written) unless the port went away.
    TWriteChangesResult WriteChanges(const QStringList &Changes, const std::function<bool()> &Abandon = {});

    // The enumeration read of the open port: GetInfo, with
    // EnumerationReplyTimeoutMs for its EOR. With FEnumerationInProgress
    // set, the EOR queues DisconnectComPort; without it in time,
    // OnEnumerationTimeout runs.
    void ReadForEnumeration();

    // ---- Received data ----
    // A chunk from the receive thread: reported through OnReceivedText, then
    // its whole lines handled in arrival order (a tail without its line end
    // waits for the next chunk, or for ReplyQuietMs of quiet), then pending
    // events processed once.
    void HandleReceivedPacket(QByteArray &RawData, bool &Handled);

    // ---- Operation queue ----
    // Appends the operation and starts QueueTimer (a tick already due stays due).
    void QueueOperation(TOperations Operation);
    // The operation at the head of the queue; NoOp when the queue is empty
    // or its head names none.
    TOperations GetNextOperation() const;
    // The tick of QueueTimer: performs the head entry, one per tick, never
    // while a packet handler is on the stack.
    void QueueTimerTimer();

    // ---- State ----
    // The word of the last command sent (without arguments); emptied by an
    // EOR once no command that the controller answers is still awaited.
    // Not empty means a reply is awaited.
    QString FLastCommand;
    // The EOR value of the last reply to a Write_ command sent through
    // SendCommand: the controller's reason for refusing it, empty when it
    // took the value.
    QString FLastError;
    // The open port is read by an enumeration: its reply's EOR queues the
    // port's close (DisconnectComPort).
    bool FEnumerationInProgress = false;
    // The operation queue: one entry per queued operation, by name, oldest first.
    QStringList FOpQueue;
    // Runs the queue, QueueTickMs; started by QueueOperation.
    QTimer *QueueTimer = nullptr;
    // Single shot, EnumerationReplyTimeoutMs: the enumeration read waits
    // this long for its EOR.
    QTimer *FEnumerationWatchdog = nullptr;
    // Reply lines split over chunks are joined here.
    TReplyAssembler FReplyAssembler;
    // How many packet handlers (HandleReceivedPacket, the quiet tail's
    // handling) are on the stack.
    int FPacketHandlerDepth = 0;

    // ---- Events (unassigned ones are not called) ----
    // The text of every chunk as it arrived (up to a NUL), for a
    // communication log. A LF completing the CR that ended the last chunk is
    // left out, so a CR LF split over two chunks shows as one line end.
    std::function<void(const QString &Text)> OnReceivedText;
    // A reply line could not be applied (TConversionError for a value that
    // does not convert); only that line is lost.
    std::function<void(const TReplyLine &Line, const std::exception &E)> OnLineError;
    // An EOR closed a reply: the awaited command it answers (empty: a raw
    // line's, or none) and the EOR's value. Called after the record was
    // updated (a taken write's change-list entry gone, a read-back's change
    // list emptied, FLastError set for a Write_), before FLastCommand is
    // emptied.
    std::function<void(const QString &Command, const QString &EorValue)> OnReply;
    // The queue performs DisconnectComPort. Unassigned: ClosePort.
    std::function<void()> OnDisconnectComPort;
    // The enumeration read got no EOR within EnumerationReplyTimeoutMs.
    std::function<void()> OnEnumerationTimeout;
    // The outermost packet handler begins, and ends.
    std::function<void()> OnHandlerEnter;
    std::function<void()> OnHandlerExit;

private:
    class THandlerScope;
    // Forgets any partial reply line and the lines not yet handled.
    void ResetReplyAssembly();
    void ReplyQuietTimerTimer();
    void HandleReplyLines(const QStringList &Lines);

    TACSerialPort *FSerialPort = nullptr;
    QPointer<TSharedDataList> FRecords;
    // A reply line without its line end is taken as complete when no byte
    // follows within ReplyQuietMs.
    QTimer *FReplyQuietTimer = nullptr;
    // Ends the power-up discard of OpenPortThen (PowerUpDiscardMs).
    QTimer *FPowerUpTimer = nullptr;
    std::function<void()> FOnPowerUp;
    void PowerUpTimerTimer();
    // Reply lines in arrival order, not yet handled. One drain at a time
    // handles them, so lines of a packet handled nested in another never
    // overtake the lines before them.
    QStringList FReplyLines;
    bool FDrainingReplyLines = false;
    // The commands whose EOR is still to come, in the order sent.
    TReplyMatcher FReplyMatcher;
    void WriteLine(const QByteArray &Bytes);
    // An EOR line arrived for the open port's record.
    void HandleEor(TSharedData &Record, const QString &Value);
};
