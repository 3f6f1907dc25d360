// The logger: level filter, line format, memo output and exception chains.
#include "app/uFmxLogger.h"
#include "support/WaitFor.h"

#include <QDateTime>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QStringList>
#include <QTextBlock>
#include <QThread>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace {

using L = TFmxLoggerLogLevel;

// The table is indexed by the level's integer value, so its order must follow the enumerators,
// starting with Off at 0; it only labels failing cases in SCOPED_TRACE.
const char *Name(L Level)
{
    static const char *const Names[] = {"Off", "Fatal", "Error", "Warn", "Info", "Debug", "Trace", "All"};
    return Names[static_cast<int>(Level)];
}

// A logger wired to a memo and a callback that records what it receives.
struct TLoggerRig {
    // Memo is declared before Logger, so it is destroyed after the logger that holds a pointer to
    // it.
    QPlainTextEdit Memo;
    TFmxLogger Logger;
    QStringList Updates;
    QList<L> UpdateLevels;

    explicit TLoggerRig(L StatusLevel, bool WithMemo = true)
    {
        if (WithMemo)
            Logger.SetMemo(&Memo);
        Logger.SetStatusLevel(StatusLevel);
        // The callback captures this, so the rig must not be copied or moved while the logger can
        // still call it.
        Logger.OnUpdate = [this](const QString &Text, L Level) {
            Updates << Text;
            UpdateLevels << Level;
        };
    }

    QStringList MemoLines() const
    {
        const QString Text = Memo.toPlainText();
        // Splitting an empty string yields one empty element, so empty text is mapped to an empty
        // list to let tests check isEmpty().
        return Text.isEmpty() ? QStringList() : Text.split(QLatin1Char('\n'));
    }
};

// The text of a line after its time stamp and " - ".
QString Body(const QString &Line)
{
    // Matches a stamp of date, time and milliseconds followed by " - ", anchored at the start, so
    // only the leading stamp is stripped.
    static const QRegularExpression Stamp(QStringLiteral(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} - )"));
    const QRegularExpressionMatch M = Stamp.match(Line);
    // An unstamped line comes back prefixed with a marker, so an equality check fails and shows
    // the raw line instead of passing silently.
    return M.hasMatch() ? Line.mid(M.capturedLength()) : QStringLiteral("<no stamp> ") + Line;
}

QStringList Bodies(const QStringList &Lines)
{
    QStringList Out;
    for (const QString &Line : Lines)
        Out << Body(Line);
    return Out;
}

} // namespace

TEST(FmxLogger, NewLoggerStartsQuietWithoutMemo)
{
    TFmxLogger Logger;
    // A new logger filters everything except Off-level lines, has no memo and no callback, which
    // the default-constructed OnUpdate reports as false.
    EXPECT_EQ(Logger.StatusLevel(), L::Off);
    EXPECT_EQ(Logger.Memo(), nullptr);
    EXPECT_FALSE(Logger.OnUpdate);
}

TEST(FmxLogger, LevelFilterEmitsToMemoAndCallbackTogether)
{
    struct Case {
        L Status;
        L Level;
        bool Emitted;
    };
    // A line is emitted when its level is at or below the status level in enum order; for example,
    // status Warn passes Fatal, Error and Warn but drops Info. Off-level lines pass even under
    // status Off.
    const Case Cases[] = {
        {L::Warn, L::Off, true},     {L::Warn, L::Fatal, true},  {L::Warn, L::Error, true},  {L::Warn, L::Warn, true},
        {L::Warn, L::Info, false},   {L::Warn, L::Debug, false}, {L::Warn, L::Trace, false}, {L::Warn, L::All, false},
        {L::All, L::Off, true},      {L::All, L::Fatal, true},   {L::All, L::Error, true},   {L::All, L::Warn, true},
        {L::All, L::Info, true},     {L::All, L::Debug, true},   {L::All, L::Trace, true},   {L::All, L::All, true},
        {L::Off, L::Off, true},      {L::Off, L::Fatal, false},  {L::Off, L::All, false},    {L::Debug, L::Debug, true},
        {L::Debug, L::Trace, false},
    };
    for (const Case &C : Cases) {
        // The whole table runs in one test, so the trace names the failing pair.
        SCOPED_TRACE(std::string("StatusLevel ") + Name(C.Status) + ", level " + Name(C.Level));
        TLoggerRig Rig(C.Status);
        Rig.Logger.Log(QStringLiteral("probe"), C.Level);
        const QStringList Lines = Rig.MemoLines();
        if (C.Emitted) {
            ASSERT_EQ(Lines.size(), 1);
            ASSERT_EQ(Rig.Updates.size(), 1);
            EXPECT_EQ(Body(Lines[0]), "probe");
            // The callback receives the same full stamped line that the memo shows, not just the
            // message.
            EXPECT_EQ(Rig.Updates[0], Lines[0]);
            EXPECT_EQ(Rig.UpdateLevels[0], C.Level);
        } else {
            EXPECT_TRUE(Lines.isEmpty());
            EXPECT_TRUE(Rig.Updates.isEmpty());
        }
    }
}

TEST(FmxLogger, WithoutMemoStillCallsOnUpdate)
{
    TLoggerRig Rig(L::All, /*WithMemo=*/false);
    Rig.Logger.Log(QStringLiteral("first"), L::Error);
    Rig.Logger.Log(QStringLiteral("second"), L::Trace);
    EXPECT_EQ(Bodies(Rig.Updates), QStringList({"first", "second"}));
    EXPECT_EQ(Rig.UpdateLevels, QList<L>({L::Error, L::Trace}));
    EXPECT_TRUE(Rig.Memo.toPlainText().isEmpty());
}

TEST(FmxLogger, WithoutCallbackStillWritesMemo)
{
    QPlainTextEdit Memo;
    TFmxLogger Logger;
    Logger.SetMemo(&Memo);
    Logger.SetStatusLevel(L::All);
    Logger.Log(QStringLiteral("only the memo"), L::Info);
    EXPECT_EQ(Body(Memo.toPlainText()), "only the memo");
}

TEST(FmxLogger, LineStartsWithTheLocalTimeOfTheCall)
{
    TLoggerRig Rig(L::All);
    const QDateTime Before = QDateTime::currentDateTime();
    // The message contains its own "12:00 - ", so the anchored pattern below checks that the stamp
    // is added once, in front, and the message is left untouched.
    Rig.Logger.Log(QStringLiteral("stamped: 12:00 - x"), L::Info);
    const QDateTime After = QDateTime::currentDateTime();

    ASSERT_EQ(Rig.Updates.size(), 1);
    const QString Line = Rig.Updates[0];
    static const QRegularExpression Format(
        QStringLiteral(R"(^(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}) - stamped: 12:00 - x$)"));
    const QRegularExpressionMatch M = Format.match(Line);
    ASSERT_TRUE(M.hasMatch()) << Line.toStdString();

    // Parsing with the same format gives a local time, so the bracket check confirms the stamp
    // uses the local clock rather than UTC.
    const QDateTime Stamp = QDateTime::fromString(M.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    ASSERT_TRUE(Stamp.isValid()) << Line.toStdString();
    // The stamp is the local wall clock at the call, to the millisecond.
    const qint64 BeforeMs = Before.toMSecsSinceEpoch();
    const qint64 AfterMs = After.toMSecsSinceEpoch();
    // Before and After bracket the call, so the stamp must fall within them to the millisecond.
    EXPECT_GE(Stamp.toMSecsSinceEpoch(), BeforeMs) << Line.toStdString();
    EXPECT_LE(Stamp.toMSecsSinceEpoch(), AfterMs) << Line.toStdString();
}

TEST(FmxLogger, MemoGetsNewLastLineWithCaretAtItsStart)
{
    TLoggerRig Rig(L::All);
    // A small memo with over fifty lines has to scroll, so the caret check covers a memo that has
    // more lines than it can show.
    Rig.Memo.resize(300, 60);
    Rig.Logger.Log(QStringLiteral("one"), L::Info);
    Rig.Logger.Log(QStringLiteral("two\nand a half"), L::Info);
    for (int I = 0; I < 50; ++I)
        Rig.Logger.Log(QStringLiteral("filler %1").arg(I), L::Info);
    Rig.Logger.Log(QStringLiteral("newest"), L::Info);

    const QStringList Lines = Rig.MemoLines();
    // The embedded newline splits one message into two memo lines, only the first stamped: 1 + 2 +
    // 50 + 1 = 54.
    ASSERT_EQ(Lines.size(), 1 + 2 + 50 + 1);
    EXPECT_EQ(Body(Lines[0]), "one");
    EXPECT_EQ(Body(Lines[1]), "two");
    EXPECT_EQ(Lines[2], "and a half");
    EXPECT_EQ(Body(Lines.last()), "newest");

    const QString Text = Rig.Memo.toPlainText();
    // Text length minus the last line's length is the offset where the last line starts, so the
    // caret sits at the start of the newest line.
    EXPECT_EQ(Rig.Memo.textCursor().position(), Text.size() - Lines.last().size());
    EXPECT_FALSE(Rig.Memo.textCursor().hasSelection());
}

TEST(FmxLogger, MemoLineLetsPendingEventsRun)
{
    TLoggerRig Rig(L::All);
    bool Ran = false;
    // A queued call runs only when the event loop processes events, so Ran becomes true right
    // after Log only if writing the line processed pending events.
    QMetaObject::invokeMethod(
        qApp, [&Ran] { Ran = true; }, Qt::QueuedConnection);
    Rig.Logger.Log(QStringLiteral("draw me now"), L::Debug);
    EXPECT_TRUE(Ran);
}

TEST(FmxLogger, FilteredLineDoesNotProcessEvents)
{
    TLoggerRig Rig(L::Warn);
    bool Ran = false;
    QMetaObject::invokeMethod(
        qApp, [&Ran] { Ran = true; }, Qt::QueuedConnection);
    Rig.Logger.Log(QStringLiteral("too verbose"), L::Trace);
    EXPECT_FALSE(Ran);
    // Waiting lets the queued call run while Ran is still in scope, so it cannot fire later into a
    // destroyed local.
    EXPECT_TRUE(testsupport::waitFor([&] { return Ran; }));
}

TEST(FmxLogger, MemoDestroyedFirstIsDropped)
{
    TFmxLogger Logger;
    Logger.SetStatusLevel(L::All);
    QStringList Updates;
    Logger.OnUpdate = [&](const QString &Text, L) { Updates << Text; };
    {
        QPlainTextEdit Memo;
        Logger.SetMemo(&Memo);
        EXPECT_EQ(Logger.Memo(), &Memo);
    }
    // The logger notices the memo's destruction and clears its pointer; later lines still reach
    // the callback.
    EXPECT_EQ(Logger.Memo(), nullptr);
    Logger.Log(QStringLiteral("after the memo"), L::Error);
    EXPECT_EQ(Bodies(Updates), QStringList({"after the memo"}));
}

TEST(FmxLogger, LineFromAnotherThreadIsEmittedOnTheLoggerThread)
{
    TLoggerRig Rig(L::All);
    QThread *CallbackThread = nullptr;
    // The rig's callback is replaced so that the thread the callback runs on is recorded.
    Rig.Logger.OnUpdate = [&](const QString &Text, L Level) {
        CallbackThread = QThread::currentThread();
        Rig.Updates << Text;
        Rig.UpdateLevels << Level;
    };
    std::thread Worker([&Rig] { Rig.Logger.Log(QStringLiteral("from a worker"), L::Warn); });
    Worker.join();
    // Log returns on the worker without emitting; the line arrives only when this thread processes
    // events, which waitFor does while it polls.
    ASSERT_TRUE(testsupport::waitFor([&] { return !Rig.Updates.isEmpty(); }));
    EXPECT_EQ(CallbackThread, QThread::currentThread());
    EXPECT_EQ(Bodies(Rig.MemoLines()), QStringList({"from a worker"}));
    EXPECT_EQ(Rig.UpdateLevels, QList<L>({L::Warn}));
}

namespace {

// Inheriting TStackTraceCarrier lets the logger read a stack text from an exception that is
// otherwise a plain std::runtime_error.
class TTracedError : public std::runtime_error, public TStackTraceCarrier {
public:
    TTracedError(const char *Message, QString Stack) : std::runtime_error(Message), FStack(std::move(Stack)) { }
    QString StackTrace() const override { return FStack; }

private:
    QString FStack;
};

// Catches whatever Thrower raises and logs it as a std::exception.
template <typename F>
TLoggerRig &LogThrown(TLoggerRig &Rig, F Thrower, L Level = L::Error)
{
    try {
        Thrower();
        // Reached only when Thrower returns normally; a thrown object that is not a std::exception
        // escapes this catch and the test.
        ADD_FAILURE() << "nothing was thrown";
    } catch (const std::exception &E) {
        Rig.Logger.Log(E, Level);
    }
    // The rig is returned so that a call can be chained straight into a check.
    return Rig;
}

} // namespace

TEST(FmxLogger, SingleExceptionGivesThreeLines)
{
    TLoggerRig Rig(L::All);
    LogThrown(Rig, [] { throw std::runtime_error("Communication error 5: Input/output error"); });
    // Each exception becomes three lines: its depth, its message, and its stack, which shows
    // "(Unavailable)" when none is available.
    EXPECT_EQ(Bodies(Rig.MemoLines()),
              QStringList({
                  "Exception Level: 1 --",
                  "Exception Message: Communication error 5: Input/output error",
                  "Exception Stack: (Unavailable)",
              }));
    EXPECT_EQ(Rig.Updates, Rig.MemoLines());
    // Every line of the block carries the level passed to Log.
    EXPECT_EQ(Rig.UpdateLevels, QList<L>({L::Error, L::Error, L::Error}));
}

TEST(FmxLogger, NestedExceptionsAreLoggedInnerAfterOuterWithDepth)
{
    TLoggerRig Rig(L::All);
    LogThrown(Rig, [] {
        try {
            try {
                throw std::out_of_range("sector 12 out of range");
            } catch (...) {
                // The message holds non-ASCII UTF-8 bytes, and the expected line decodes them with
                // fromUtf8, so the logger must keep the text as UTF-8.
                std::throw_with_nested(std::runtime_error("Erase failed: \xc3\xa9tape 2"));
            }
        } catch (...) {
            std::throw_with_nested(std::logic_error("Upgrade aborted"));
        }
    });
    // The chain is walked from the outermost exception inward, and the depth counts up from 1.
    EXPECT_EQ(Bodies(Rig.MemoLines()),
              QStringList({
                  "Exception Level: 1 --",
                  "Exception Message: Upgrade aborted",
                  "Exception Stack: (Unavailable)",
                  "Exception Level: 2 --",
                  QString::fromUtf8("Exception Message: Erase failed: \xc3\xa9tape 2"),
                  "Exception Stack: (Unavailable)",
                  "Exception Level: 3 --",
                  "Exception Message: sector 12 out of range",
                  "Exception Stack: (Unavailable)",
              }));
}

TEST(FmxLogger, NestedPairGivesSixLines)
{
    TLoggerRig Rig(L::All);
    LogThrown(
        Rig,
        [] {
            try {
                throw std::runtime_error("inner cause");
            } catch (...) {
                std::throw_with_nested(std::runtime_error("outer"));
            }
        },
        L::Warn);
    const QStringList Lines = Bodies(Rig.MemoLines());
    ASSERT_EQ(Lines.size(), 6);
    EXPECT_EQ(Lines[3], "Exception Level: 2 --");
    EXPECT_EQ(Lines[4], "Exception Message: inner cause");
    // Two exceptions make six lines, and all of them carry the Warn level given to LogThrown.
    EXPECT_EQ(Rig.UpdateLevels, QList<L>(6, L::Warn));
}

TEST(FmxLogger, ExceptionStackAndUnusualInnerObjects)
{
    TLoggerRig Rig(L::All);
    LogThrown(Rig, [] {
        try {
            // An int is not a std::exception, so the nested level can only show the logger's fixed
            // unknown-exception text.
            throw 42;
        } catch (...) {
            std::throw_with_nested(TTracedError("traced", QStringLiteral("frame A <- frame B")));
        }
    });
    EXPECT_EQ(Bodies(Rig.MemoLines()),
              QStringList({
                  "Exception Level: 1 --",
                  "Exception Message: traced",
                  "Exception Stack: frame A <- frame B",
                  "Exception Level: 2 --",
                  QStringLiteral("Exception Message: ") + FmxLoggerUnknownExceptionText,
                  "Exception Stack: (Unavailable)",
              }));

    TLoggerRig Empty(L::All);
    LogThrown(Empty, [] { throw TTracedError("no frames", QString()); });
    // An empty stack text from the carrier is shown as "(Unavailable)"; value(2) gives an empty
    // string if fewer lines exist, so a short result fails the check instead of crashing.
    EXPECT_EQ(Bodies(Empty.MemoLines()).value(2), "Exception Stack: (Unavailable)");
}

TEST(FmxLogger, ExceptionLinesFollowTheLevelFilter)
{
    TLoggerRig Rig(L::Warn);
    LogThrown(
        Rig, [] { throw std::runtime_error("quiet"); }, L::Debug);
    // All lines of an exception are dropped together when its level is above the status level.
    EXPECT_TRUE(Rig.MemoLines().isEmpty());
    EXPECT_TRUE(Rig.Updates.isEmpty());
}

TEST(FmxLogger, CallbackExceptionReachesTheCaller)
{
    TLoggerRig Rig(L::All);
    Rig.Logger.OnUpdate = [](const QString &, L) { throw std::runtime_error("handler failed"); };
    EXPECT_THROW(Rig.Logger.Log(QStringLiteral("x"), L::Info), std::runtime_error);
    // The memo line is written before the callback runs, and the callback's exception propagates
    // out of Log.
    EXPECT_EQ(Rig.MemoLines().size(), 1);
}
