// The window's logging and the top panel's short-lived message label.
#include "app/uFrmMain.h"

#include <QTimer>

void TfrmMain::LogMessage(const QString &Text, TFmxLoggerLogLevel Level)
{
    if (FLogger)
        FLogger->Log(Text, Level);
}

void TfrmMain::LogException(const std::exception &E, TFmxLoggerLogLevel Level)
{
    if (FLogger)
        FLogger->Log(E, Level);
}

void TfrmMain::LoggerUpdate(const QString &LogText, TFmxLoggerLogLevel)
{
    // The status line mirrors the log only while the Debug page is unlocked.
    if (IsPageVisible(DebugTab))
        lblStatusText->setText(LogText);
}

void TfrmMain::ShowEnumerationMessage(const QString &Text)
{
    MessageTimer->stop();
    lblEnumerationMessage->setText(Text);
    lblEnumerationMessage->setVisible(true);
    MessageTimer->start();
}

void TfrmMain::HideEnumerationMessage()
{
    MessageTimer->stop();
    lblEnumerationMessage->setText(QStringLiteral("..."));
    lblEnumerationMessage->setVisible(false);
}

void TfrmMain::MessageTimerTimer(QObject *Sender)
{
    if (auto *timer = qobject_cast<QTimer *>(Sender))
        timer->stop();
    else
        MessageTimer->stop();
    lblEnumerationMessage->setVisible(false);
}
