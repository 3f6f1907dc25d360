// Which command each EOR answers: commands and raw lines in the order the
// controller takes them, the ones it never answers left out.
#include <gtest/gtest.h>

#include "protocol/uReplyMatcher.h"
#include "support/QStringPrinters.h"

namespace {

// The words the EORs are taken for, in order ("raw:" for a raw line's),
// until none is queued.
QStringList Answers(TReplyMatcher &M)
{
    QStringList out;
    // TakeNext returns an empty optional once nothing is queued, which ends the loop. An entry
    // with Awaited false came from RawSent and gets the "raw:" prefix.
    while (const std::optional<TAwaitedReply> reply = M.TakeNext())
        out << (reply->Awaited ? QString() : QStringLiteral("raw:")) + reply->Command;
    return out;
}

TEST(ReplyMatcher, EachEorTakesTheOldestLineTheControllerAnswers)
{
    const struct {
        const char *Name;
        std::function<void(TReplyMatcher &)> Send;
        QStringList Expected;
    } cases[] = {
        {"commands",
         [](TReplyMatcher &M) {
             // FlashLED, format and switchtodfu are never answered, so only Write_CAN_ID and
             // GetInfo get queued.
             M.CommandSent(QStringLiteral("Write_CAN_ID"), {QStringLiteral("5")});
             M.CommandSent(QStringLiteral("FlashLED"), {QStringLiteral("1")});
             M.CommandSent(QStringLiteral("format"), {});
             M.CommandSent(QStringLiteral("switchtodfu"), {});
             M.CommandSent(QStringLiteral("GetInfo"), {});
         },
         {"Write_CAN_ID", "GetInfo"}},
        {"raw lines: CR LF, lone CR, lone LF, empty lines, unanswered words",
         [](TReplyMatcher &M) {
             M.RawSent("GetInfo\r\n");
             // Raw text is split at CR, LF or CR LF, and empty lines are skipped. A line is queued
             // under its first word, so "Write_X 1" becomes "Write_X". "hel" and "lo\r" join into
             // "hello", while format is left out as unanswered.
             M.RawSent("Write_X 1\rFlashLED 0\n\r\nhel");
             M.RawSent("lo\r");
             M.RawSent("format\r");
         },
         {"raw:GetInfo", "raw:Write_X", "raw:hello"}},
        {"a write, a line typed meanwhile, a read-back",
         [](TReplyMatcher &M) {
             M.CommandSent(QStringLiteral("Write_CAN_ID"), {QStringLiteral("123")});
             M.RawSent("GetInfo\r");
             M.CommandSent(QStringLiteral("GetInfo"), {});
         },
         {"Write_CAN_ID", "raw:GetInfo", "GetInfo"}},
        {"an unfinished raw line is no command yet",
         [](TReplyMatcher &M) {
             // "GetIn" has no line end, so nothing is queued for it.
             M.RawSent("GetIn");
             M.CommandSent(QStringLiteral("GetInfo"), {});
         },
         {"GetInfo"}},
        {"a write whose wait gave up",
         [](TReplyMatcher &M) {
             M.CommandSent(QStringLiteral("Write_A"), {QStringLiteral("1")});
             M.CommandSent(QStringLiteral("Write_B"), {QStringLiteral("2")});
             // Forget takes Write_A out of the queue, so the first EOR goes to Write_B.
             M.Forget(QStringLiteral("Write_A"));
         },
         {"Write_B"}},
        {"the port reopened",
         [](TReplyMatcher &M) {
             M.CommandSent(QStringLiteral("Write_A"), {QStringLiteral("1")});
             M.RawSent("GetI");
             // Reset drops both the queued write and the raw fragment "GetI", so "nfo" is read as
             // a word on its own.
             M.Reset();
             M.RawSent("nfo\r");
         },
         {"raw:nfo"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        TReplyMatcher matcher;
        c.Send(matcher);
        // HasAwaited is true exactly when some expected entry lacks the "raw:" prefix. Raw lines
        // alone never count as awaited.
        EXPECT_EQ(matcher.HasAwaited(), c.Expected.size() != c.Expected.filter(QStringLiteral("raw:")).size());
        EXPECT_EQ(Answers(matcher), c.Expected);
        // Draining the queue leaves nothing awaited.
        EXPECT_FALSE(matcher.HasAwaited());
    }
}

TEST(ReplyMatcher, AWriteKeepsItsValue)
{
    TReplyMatcher matcher;
    matcher.CommandSent(QStringLiteral("Write_CURRENT_LIMIT"), {QStringLiteral("20")});
    // Head shows the oldest entry without taking it. A write keeps its arguments there.
    ASSERT_NE(matcher.Head(), nullptr);
    EXPECT_EQ(matcher.Head()->Args, QStringList{QStringLiteral("20")});
    EXPECT_TRUE(matcher.Head()->Awaited);
}

} // namespace
