// The main window's side of the command protocol: the controller session
// (uControllerSession.h) speaks it; the window shows what arrives in the
// communication log, refills the selector after a read-back, and holds the
// user's commands back while a packet handler is on the stack.
#include "app/uFrmMain.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>

#include <exception>
#include <utility>

#include "app/uFmxMessageBox.h"
#include "device/uSerialPortUtils.h"
#include "protocol/uReplyParser.h"
#include "protocol/uSharedData.h"

namespace {

// The communication log keeps this many of its newest lines.
constexpr int CommLogMaxLines = 500;

const QString GetInfoCommand = QStringLiteral("GetInfo");

// Lines of the log as the user counts them: a line break at the very end
// does not start another line.
int CommLogLineCount(const QTextDocument *Doc)
{
    int count = Doc->blockCount();
    if (Doc->lastBlock().text().isEmpty())
        --count;
    return count;
}

// Appends received text to the log, keeps its newest lines and puts the
// caret at the start of its last line, all in one update.
void AppendToCommLog(QPlainTextEdit *Memo, const QString &Text)
{
    Memo->setUpdatesEnabled(false);
    try {
        // The log is output only: no undo history to grow with every packet.
        if (Memo->isUndoRedoEnabled())
            Memo->setUndoRedoEnabled(false);
        QTextDocument *doc = Memo->document();
        QTextCursor cursor(doc);
        cursor.beginEditBlock();
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(Text);
        const int surplus = CommLogLineCount(doc) - CommLogMaxLines;
        if (surplus > 0) {
            cursor.movePosition(QTextCursor::Start);
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor, surplus);
            cursor.removeSelectedText();
        }
        cursor.endEditBlock();

        QTextBlock last = doc->lastBlock();
        if (last.text().isEmpty() && last.previous().isValid())
            last = last.previous();
        Memo->setTextCursor(QTextCursor(last));
    } catch (...) {
        Memo->setUpdatesEnabled(true);
        throw;
    }
    Memo->setUpdatesEnabled(true);
}

} // namespace

void TfrmMain::SendCommand(const QString &Command, const QStringList &Args)
{
    FSession->SendCommand(Command, Args);
}

void TfrmMain::HandleReceivedPacket(QByteArray &RawData, bool &Handled)
{
    FSession->HandleReceivedPacket(RawData, Handled);
}

void TfrmMain::AppendReceivedText(const QString &Text)
{
    try {
        AppendToCommLog(Memo1, Text);
    } catch (const std::exception &E) {
        LogException(E, TFmxLoggerLogLevel::Error);
    }
}

void TfrmMain::ReplyLineFailed(const TReplyLine &Line, const std::exception &E)
{
    if (dynamic_cast<const TConversionError *>(&E))
        LogMessage(QStringLiteral("HandleReceivedPacket Invalid value [") + Line.Value + QStringLiteral("] for [")
                       + Line.Name + QStringLiteral("]: ") + QString::fromUtf8(E.what()),
                   TFmxLoggerLogLevel::Error);
    else
        LogException(E, TFmxLoggerLogLevel::Error);
}

void TfrmMain::ReplyEnded(const QString &Command, const QString &)
{
    // The read-back of a GetInfo the window asked for outside an enumeration
    // shows in the selector; an enumeration fills it once it has read all.
    if (!FEnumerationInProgress && Command == GetInfoCommand) {
        FillDeviceSelector();
        // The offer asks and saves: it runs once the packet handler is done.
        if (!FPendingSettingsRestore.isEmpty() && !DeferFromPacketHandler([this] { OfferSettingsRestore(); }))
            OfferSettingsRestore();
    }
}

void TfrmMain::PacketHandlerEntered()
{
    // A box that opens inside the handler waits for the user, not for the
    // port: the receive thread goes on, and what arrives meanwhile is
    // handled nested in the waiting handler.
    QPointer<TfrmMain> window(this);
    FPreviousBoxHook = TFmxMessageBox::SetBeforePresent(nullptr);
    TFmxMessageBox::SetBeforePresent([window, previous = FPreviousBoxHook] {
        if (previous)
            previous();
        if (window && window->FSerialPort)
            window->FSerialPort->ReleaseHandOff();
    });
}

void TfrmMain::PacketHandlerLeft()
{
    TFmxMessageBox::SetBeforePresent(std::exchange(FPreviousBoxHook, nullptr));
    // From the event loop: the receive thread is still waiting for this
    // handler until it has returned.
    if (!FDeferredCommands.isEmpty())
        QTimer::singleShot(0, this, [this] { RunDeferredCommands(); });
}

bool TfrmMain::DeferFromPacketHandler(std::function<void()> Command)
{
    if (FPacketHandlerDepth == 0)
        return false;
    FDeferredCommands.append(std::move(Command));
    return true;
}

void TfrmMain::RunDeferredCommands()
{
    // Fired inside a later packet handler's event processing: that handler
    // schedules the commands again when it returns.
    if (FPacketHandlerDepth > 0)
        return;
    const QList<std::function<void()>> commands = std::exchange(FDeferredCommands, {});
    QPointer<TfrmMain> self(this);
    for (const std::function<void()> &command : commands) {
        command();
        if (!self)
            return;
    }
}

void TfrmMain::QueueOperation(TOperations Operation)
{
    FSession->QueueOperation(Operation);
}

TOperations TfrmMain::GetNextOperation()
{
    return FSession->GetNextOperation();
}

void TfrmMain::QueueTimerTimer(QObject *)
{
    FSession->QueueTimerTimer();
}
