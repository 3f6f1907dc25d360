#pragma once
// The application's logger: stamps each line with the local time, filters it
// by level, appends it to a memo and hands it to a callback.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtGlobal>
#include <exception>
#include <functional>

class QPlainTextEdit;

// Ordered from quietest to most verbose; a line is emitted when its level is
// at most the logger's StatusLevel, so Off lines are always emitted.
enum class TFmxLoggerLogLevel : quint8 { Off, Fatal, Error, Warn, Info, Debug, Trace, All };

// Receives every emitted line, time stamp included.
using TFmxLoggerUpdateEvent = std::function<void(const QString &LogText, TFmxLoggerLogLevel Level)>;

// An exception that can tell where it was raised. The logger writes its text
// as the "Exception Stack:" line; other exceptions show "(Unavailable)".
class TStackTraceCarrier {
public:
    virtual ~TStackTraceCarrier() = default;
    virtual QString StackTrace() const = 0;
};

// Text used for an inner exception that is not a std::exception.
extern const char *const FmxLoggerUnknownExceptionText;

class TFmxLogger : public QObject {
    Q_OBJECT
public:
    explicit TFmxLogger(QObject *AOwner = nullptr);
    ~TFmxLogger() override;

    // Format, filter and emit one line. Called from another thread, the line
    // is stamped at once and emitted on the logger's thread.
    void Log(const QString &LogText, TFmxLoggerLogLevel Level);
    // Three lines per exception (level, message, stack), then the same for
    // each nested exception (std::nested_exception) with the depth plus one.
    void Log(const std::exception &E, TFmxLoggerLogLevel Level);

    // The memo is not owned; a memo destroyed elsewhere is simply dropped.
    QPlainTextEdit *Memo() const;
    void SetMemo(QPlainTextEdit *AMemo);

    TFmxLoggerLogLevel StatusLevel() const;
    void SetStatusLevel(TFmxLoggerLogLevel ALevel);

    // The time stamp pattern that starts every line.
    static QString TimeStampFormat();

    TFmxLoggerUpdateEvent OnUpdate;

private:
    void LogExceptionAtDepth(const std::exception &E, TFmxLoggerLogLevel Level, int Depth);
    void EmitLine(const QString &Line, TFmxLoggerLogLevel Level);

    QPointer<QPlainTextEdit> FMemo;
    TFmxLoggerLogLevel FStatusLevel = TFmxLoggerLogLevel::Off;
};
