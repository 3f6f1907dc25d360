// Reply lines without a window: packets joined into lines, lines split into
// name and value, 8-bit text both ways.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QStringList>

#include "protocol/uReplyParser.h"

namespace {

QStringList FeedAll(TReplyAssembler &A, const QList<QByteArray> &Packets)
{
    QStringList lines;
    for (const QByteArray &packet : Packets)
        lines += A.Feed(packet);
    return lines;
}

} // namespace

TEST(ReplyAssembler, LinesEndAtEveryLineEndAndAcrossPackets)
{
    struct TCase
    {
        const char *What;
        QList<QByteArray> Packets;
        QStringList Lines;
        QByteArray Pending;
    };
    const TCase cases[] = {
        {"CR LF, lone CR, lone LF", {"A=1\r\nB=2\rC=3\nD=4\r\n"}, {"A=1", "B=2", "C=3", "D=4"}, ""},
        {"empty lines are left out", {"\r\n\r\n\n\rA=1\r\n\r\n"}, {"A=1"}, ""},
        {"value split over packets", {"CAN_ID=1", "2\r\n"}, {"CAN_ID=12"}, ""},
        {"name split over packets", {"CAN", "_ID=5\r\nEO", "R=\r\n"}, {"CAN_ID=5", "EOR="}, ""},
        {"CR and LF in different packets make one line end", {"A=1\r", "\nB=2\r\n"}, {"A=1", "B=2"}, ""},
        {"a lone CR then a line", {"A=1\r", "B=2\n"}, {"A=1", "B=2"}, ""},
        {"unterminated tail waits", {"A=1\r\nB=", "2"}, {"A=1"}, "B=2"},
        {"one byte per packet", {"E", "O", "R", "=", "x", "\r", "\n"}, {"EOR=x"}, ""},
        {"NUL ends the packet's text", {QByteArray("A=1\r\nB=2\0C=3\r\n", 14), "\r\n"}, {"A=1", "B=2"}, ""},
        {"NUL first drops the packet", {QByteArray("\0A=1\r\n", 6)}, {}, ""},
        {"bytes above 0x7F pass unchanged", {"X=\xE9\xFF\r\n"}, {QString::fromLatin1("X=\xE9\xFF")}, ""},
    };
    for (const TCase &c : cases) {
        TReplyAssembler a;
        EXPECT_EQ(FeedAll(a, c.Packets), c.Lines) << c.What;
        EXPECT_EQ(a.Pending(), c.Pending) << c.What;
    }
}

TEST(ReplyAssembler, ResetDropsAStaleFragment)
{
    TReplyAssembler a;
    EXPECT_TRUE(a.Feed("CAN_ID=1").isEmpty());
    a.Reset();
    EXPECT_EQ(a.Feed("HARDWARE_TYPE=2\r\n"), QStringList{"HARDWARE_TYPE=2"});
    // A CR seen before the reset does not swallow the next conversation's LF.
    a.Feed("A=1\r");
    a.Reset();
    EXPECT_FALSE(a.LastWasCR());
    EXPECT_EQ(a.Feed("\nB=2\r\n"), QStringList{"B=2"});
}

TEST(ReplyAssembler, AnOverlongLineIsDroppedWholeAndTheNextLineSurvives)
{
    TReplyAssembler a;
    const QByteArray junk(TReplyAssembler::MaxLineBytes, 'x');
    // Spread over packets so the limit is crossed in the middle of a packet.
    EXPECT_TRUE(a.Feed(junk.left(3000)).isEmpty());
    EXPECT_TRUE(a.Feed(junk.mid(3000) + "=tail-of-junk").isEmpty());
    EXPECT_LE(a.Pending().size(), TReplyAssembler::MaxLineBytes);
    EXPECT_EQ(a.Feed("more=junk\r\nCAN_ID=7\r\n"), QStringList{"CAN_ID=7"});
    EXPECT_EQ(a.DroppedBytes(), junk.size() + qsizetype(sizeof("=tail-of-junk") - 1) + qsizetype(sizeof("more=junk") - 1));

    // A line of exactly the limit is still a line.
    TReplyAssembler b;
    const QByteArray longest = "V=" + QByteArray(TReplyAssembler::MaxLineBytes - 2, 'v');
    EXPECT_EQ(b.Feed(longest + "\r\n"), QStringList{QString::fromLatin1(longest)});
}

TEST(ReplyLine, NameBeforeTheFirstEqualsValueAfterIt)
{
    struct TCase
    {
        const char *Line;
        const char *Name;
        const char *Value;
        bool HasSeparator;
    };
    const TCase cases[] = {
        {"A=B=C", "A", "B=C", true},
        {"EOR=", "EOR", "", true},
        {"EOR", "", "", false},
        {"eor=", "eor", "", true},
        {"=value", "", "value", true},
        {"EOR=Value out of range", "EOR", "Value out of range", true},
        {"NAME= spaced ", "NAME", " spaced ", true},
    };
    for (const TCase &c : cases) {
        const TReplyLine line = SplitReplyLine(QString::fromLatin1(c.Line));
        EXPECT_EQ(line.Name, QString::fromLatin1(c.Name)) << c.Line;
        EXPECT_EQ(line.Value, QString::fromLatin1(c.Value)) << c.Line;
        EXPECT_EQ(line.HasSeparator, c.HasSeparator) << c.Line;
    }
}

TEST(WireText, EveryByteRoundTripsAndUnmappableCharactersBecomeQuestionMarks)
{
    QByteArray all;
    for (int b = 1; b < 256; ++b)
        all.append(char(b));
    EXPECT_EQ(TextToWire(WireToText(all)), all);
    EXPECT_EQ(WireToText(all).size(), all.size());
    EXPECT_EQ(TextToWire(QStringLiteral("Write_RUN_MODE \u20AC1")), QByteArray("Write_RUN_MODE ?1"));
    EXPECT_EQ(PacketText(QByteArray("ab\0cd", 5)), QByteArray("ab"));
}
