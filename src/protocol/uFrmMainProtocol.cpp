// The main window's command protocol: command lines, replies and the queue of
// deferred operations.
#include "app/uFrmMain.h"

void TfrmMain::HandleReceivedPacket(QByteArray &, bool &)
{
    // Not implemented yet.
}

void TfrmMain::SendCommand(const QString &, const QStringList &)
{
    // Not implemented yet.
}

void TfrmMain::QueueOperation(TOperations)
{
    // Not implemented yet.
}

TOperations TfrmMain::GetNextOperation()
{
    // Not implemented yet.
    return TOperations::NoOp;
}

void TfrmMain::QueueTimerTimer(QObject *)
{
    // Not implemented yet.
}
