/*
 * Formats and routes each log line: Log stamps the text with the local time and, when called off
 * the logger's thread, queues EmitLine onto that thread. EmitLine drops lines above FStatusLevel,
 * appends the rest to the memo and then calls OnUpdate. Exception logging writes level, message
 * and stack lines for each exception, then recurses into nested exceptions with the depth plus
 * one.
 */
#include "app/uFmxLogger.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>

const char *const FmxLoggerUnknownExceptionText = "Unknown exception";

TFmxLogger::TFmxLogger(QObject *AOwner) : QObject(AOwner) { }

TFmxLogger::~TFmxLogger() = default;

QString TFmxLogger::TimeStampFormat()
{
    return QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz");
}

QPlainTextEdit *TFmxLogger::Memo() const
{
    return FMemo.data();
}

void TFmxLogger::SetMemo(QPlainTextEdit *AMemo)
{
    FMemo = AMemo;
}

TFmxLoggerLogLevel TFmxLogger::StatusLevel() const
{
    return FStatusLevel;
}

void TFmxLogger::SetStatusLevel(TFmxLoggerLogLevel ALevel)
{
    FStatusLevel = ALevel;
}

void TFmxLogger::Log(const QString &LogText, TFmxLoggerLogLevel Level)
{
    // The stamp is taken here, at the call, so a line queued from another thread keeps the time it
    // was logged rather than the time it is shown, e.g. "yyyy-MM-dd hh:mm:ss.zzz - text".
    const QString Line = QDateTime::currentDateTime().toString(TimeStampFormat()) + QStringLiteral(" - ") + LogText;

    if (QThread::currentThread() != thread()) {
        // Widgets belong to the logger's thread: emit the line there.
        QPointer<TFmxLogger> Self(this);
        QMetaObject::invokeMethod(
            this,
            [Self, Line, Level] {
                // If the logger is destroyed before the queued call runs, the line is dropped.
                if (Self)
                    Self->EmitLine(Line, Level);
            },
            Qt::QueuedConnection);
        return;
    }
    EmitLine(Line, Level);
}

void TFmxLogger::EmitLine(const QString &Line, TFmxLoggerLogLevel Level)
{
    // Levels compare as numbers: with StatusLevel Warn (3), Error (2) is emitted and Info (4) is
    // dropped; with the default Off (0), only Off lines pass.
    if (static_cast<quint8>(Level) > static_cast<quint8>(FStatusLevel))
        return;

    // FMemo turns null once its memo is destroyed; the line then skips the memo but still reaches
    // OnUpdate.
    if (QPlainTextEdit *M = FMemo.data()) {
        M->appendPlainText(Line);
        // Caret at the start of the newest line, which scrolls it into view.
        QTextCursor Cursor = M->textCursor();
        Cursor.movePosition(QTextCursor::End);
        Cursor.movePosition(QTextCursor::StartOfBlock);
        M->setTextCursor(Cursor);
        M->ensureCursorVisible();
        // Draw the line now, even while a long operation holds the main thread.
        QCoreApplication::processEvents();
    }

    if (OnUpdate)
        OnUpdate(Line, Level);
}

void TFmxLogger::Log(const std::exception &E, TFmxLoggerLogLevel Level)
{
    LogExceptionAtDepth(E, Level, 1);
}

void TFmxLogger::LogExceptionAtDepth(const std::exception &E, TFmxLoggerLogLevel Level, int Depth)
{
    Log(QStringLiteral("Exception Level: %1 --").arg(Depth), Level);
    Log(QStringLiteral("Exception Message: ") + QString::fromUtf8(E.what()), Level);

    QString Stack;
    // Cross-cast from std::exception to the unrelated carrier base; it yields null for plain
    // exceptions, which leaves Stack empty.
    if (const auto *Carrier = dynamic_cast<const TStackTraceCarrier *>(&E))
        Stack = Carrier->StackTrace();
    Log(QStringLiteral("Exception Stack: ") + (Stack.isEmpty() ? QStringLiteral("(Unavailable)") : Stack), Level);

    const auto *Nested = dynamic_cast<const std::nested_exception *>(&E);
    // A nested_exception captured with no active exception holds a null pointer, so the chain ends
    // here.
    if (!Nested || !Nested->nested_ptr())
        return;
    try {
        Nested->rethrow_nested();
    } catch (const std::exception &Inner) {
        // Depth grows along the chain: outer exception 1, its nested one 2, and so on.
        LogExceptionAtDepth(Inner, Level, Depth + 1);
    } catch (...) {
        // An inner object that is no std::exception ends the chain.
        Log(QStringLiteral("Exception Level: %1 --").arg(Depth + 1), Level);
        Log(QStringLiteral("Exception Message: ") + QLatin1String(FmxLoggerUnknownExceptionText), Level);
        Log(QStringLiteral("Exception Stack: (Unavailable)"), Level);
    }
}
