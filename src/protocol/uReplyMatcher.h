#pragma once
// Which command each EOR answers. The controller answers its command lines
// in order, one EOR each, except the ones it never answers (FlashLED,
// format, switchtodfu) and empty lines. Lines reach it from the session's
// own commands and as raw bytes (the terminal, the raw GetInfo button); each
// line that will be answered takes its place in a queue, and each EOR takes
// the head. So a write's EOR is never taken for the reply to a raw line sent
// after it, nor the other way round.
#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct TAwaitedReply {
    QString Command; // the command word, e.g. Write_CAN_ID
    QStringList Args;
    // Sent through SendCommand: the session waits for it. False for a raw line.
    bool Awaited = false;
};

class TReplyMatcher {
public:
    // Whether the controller answers a command word with an EOR.
    static bool IsAnswered(const QString &Word);

    // A command sent through the session (only answered words are queued).
    void CommandSent(const QString &Word, const QStringList &Args);
    // Raw bytes sent: every line they complete is queued as the controller
    // will take it (a lone CR or LF ends a line).
    void RawSent(const QByteArray &Bytes);
    // An EOR arrived: the command it answers, none when nothing was queued.
    std::optional<TAwaitedReply> TakeNext();
    // The awaited Word will not be answered any more (its wait gave up): a
    // late EOR is then not taken for a later command's.
    void Forget(const QString &Word);
    // The command the next EOR answers (the reply lines arriving now belong
    // to it); null when none is queued.
    const TAwaitedReply *Head() const { return FQueue.isEmpty() ? nullptr : &FQueue.first(); }
    // An awaited command is still unanswered.
    bool HasAwaited() const;
    // The port opened or closed: nothing sent before is answered.
    void Reset();

private:
    QList<TAwaitedReply> FQueue;
    QByteArray FRawLine; // a raw line not yet ended
};
