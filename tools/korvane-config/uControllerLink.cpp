/*
 * Drives one controller through TControllerSession. The constructor points the session at the
 * link's record list and logs reply lines the session rejects. Open closes any previous port,
 * resets the list to a single record for the new port, opens it and runs Read. Write sends
 * settings in order and inspects the session's last error and reply state after each one.
 */
#include "tools/korvane-config/uControllerLink.h"

#include "protocol/uProtocolTimes.h"
#include "tools/korvane-config/uConfigOutput.h"

#include <QDeadlineTimer>

#include <exception>

TControllerLink::TControllerLink(const TConfigOutput &Output) : FOutput(Output)
{
    // FRecords is declared before FSession, so it is constructed before and destroyed after the
    // session that holds a pointer to it.
    FSession.SetRecords(&FRecords);
    // The lambda captures this, so the log names whichever port FPort holds when the bad line
    // arrives.
    FSession.OnLineError = [this](const TReplyLine &Line, const std::exception &E) {
        FOutput.Log(QStringLiteral("korvane-config: ") + FPort.Port + QStringLiteral(": reply line ") + Line.Name
                    + QStringLiteral(" not taken: ") + QString::fromLocal8Bit(E.what()));
    };
}

TControllerLink::~TControllerLink()
{
    Close();
}

bool TControllerLink::Open(const TControllerPort &Port, QString &Error)
{
    Close();
    FPort = Port;
    // Clearing before Add leaves exactly one record, the one Record() returns. FRecord is null
    // until the first Open, so Record() must not be called before it.
    FRecords.Clear();
    FRecord = FRecords.Add(Port.Port);
    try {
        FSession.OpenPort(Port.Port);
    } catch (const std::exception &e) {
        Error = QStringLiteral("cannot open ") + Port.Port + QStringLiteral(": ") + QString::fromLocal8Bit(e.what());
        // When opening fails no GetInfo is sent and the record stays empty.
        return false;
    }
    return Read(Error);
}

void TControllerLink::Close()
{
    FSession.ClosePort();
}

bool TControllerLink::Read(QString &Error)
{
    FSession.GetInfo();
    switch (FSession.WaitForReply(QDeadlineTimer(EnumerationReplyTimeoutMs))) {
    case TReplyWait::Replied: return true;
    case TReplyWait::TimedOut:
        // Integer division truncates, e.g. a 2500 ms timeout is reported as "2 s".
        Error = FPort.Port + QStringLiteral(": no reply to GetInfo within ")
            + QString::number(EnumerationReplyTimeoutMs / 1000) + QStringLiteral(" s");
        return false;
    case TReplyWait::PortLost:
    // A lost port and an abandoned wait both fall through to the same "went away" message below.
    case TReplyWait::Abandoned: break;
    }
    Error = FPort.Port + QStringLiteral(": the port went away");
    return false;
}

TWriteOutcome TControllerLink::Write(const QList<TSettingWrite> &Writes)
{
    TWriteOutcome outcome;
    for (const TSettingWrite &write : Writes) {
        const TReplyWait end = FSession.WriteSetting(write.Name, write.WireText);
        // The error is checked before the wait result, so a refusal is reported as Refusal even
        // when end is not Replied.
        if (!FSession.FLastError.isEmpty()) {
            outcome.FailedName = write.Name;
            outcome.Refusal = FSession.FLastError;
            return outcome;
        }
        if (end != TReplyWait::Replied) {
            outcome.FailedName = write.Name;
            outcome.NoReply = true;
            return outcome;
        }
        // Only writes that got a reply without an error are listed, e.g. "NAME=1".
        outcome.Written << write.Name + u'=' + write.WireText;
    }
    return outcome;
}
