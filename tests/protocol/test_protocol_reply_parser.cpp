// Reply lines without a window: packets joined into lines, lines split into
// name and value, 8-bit text both ways.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QList>
#include <QStringList>

#include "protocol/uReplyParser.h"
#include "protocol/uWireText.h"

#include <QProcess>
#include <QTemporaryDir>

#include <clocale>
#include <string>

namespace {

// Feeds the packets in order to the one assembler, so a line fragment or a trailing CR carries
// over from one packet to the next. It joins every list of completed lines. A tail that has no
// line end yet stays inside the assembler, where Pending() shows it.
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
    // What labels a failing case. Pending is the bytes the assembler must still hold after the
    // last packet.
    struct TCase {
        const char *What;
        QList<QByteArray> Packets;
        QStringList Lines;
        QByteArray Pending;
    };
    // Packets holding a NUL use the length-taking QByteArray constructor, because a plain literal
    // would end at the NUL. For example, "A=1\r\nB=2\0C=3\r\n" has 14 bytes: "B=2" is closed by
    // the NUL, and "C=3" never appears. A CR whose LF arrives in the next packet is one line end,
    // while a CR followed by anything else closes its line and starts the next one.
    const TCase cases[] = {
        {"CR LF, lone CR, lone LF", {"A=1\r\nB=2\rC=3\nD=4\r\n"}, {"A=1", "B=2", "C=3", "D=4"}, ""},
        {"empty lines are left out", {"\r\n\r\n\n\rA=1\r\n\r\n"}, {"A=1"}, ""},
        {"value split over packets", {"CAN_ID=1", "2\r\n"}, {"CAN_ID=12"}, ""},
        {"name split over packets", {"CAN", "_ID=5\r\nEO", "R=\r\n"}, {"CAN_ID=5", "EOR="}, ""},
        {"CR and LF in different packets make one line end", {"A=1\r", "\nB=2\r\n"}, {"A=1", "B=2"}, ""},
        {"a lone CR then a line", {"A=1\r", "B=2\n"}, {"A=1", "B=2"}, ""},
        {"unterminated tail waits", {"A=1\r\nB=", "2"}, {"A=1"}, "B=2"},
        {"one byte per packet", {"E", "O", "R", "=", "x", "\r", "\n"}, {"EOR=x"}, ""},
        {"NUL ends the line before it and drops the rest of the packet",
         {QByteArray("A=1\r\nB=2\0C=3\r\n", 14)},
         {"A=1", "B=2"},
         ""},
        {"a tail ended by a NUL never joins the next packet",
         {QByteArray("CAN_ID=7\0xx", 11), "CURRENT_LIMIT=3\r\n"},
         {"CAN_ID=7", "CURRENT_LIMIT=3"},
         ""},
        {"EOR= ended by a NUL closes at once", {QByteArray("EOR=\0", 5)}, {"EOR="}, ""},
        {"a CR before a NUL, its LF in the next packet", {QByteArray("A=1\r\0", 5), "\nB=2\r\n"}, {"A=1", "B=2"}, ""},
        {"NUL first drops the packet", {QByteArray("\0A=1\r\n", 6)}, {}, ""},
        {"bytes above 0x7F pass unchanged", {"X=\xE9\xFF\r\n"}, {QString::fromLatin1("X=\xE9\xFF")}, ""},
    };
    for (const TCase &c : cases) {
        // A fresh assembler for each case, so no tail or remembered CR from one case reaches the
        // next.
        TReplyAssembler a;
        EXPECT_EQ(FeedAll(a, c.Packets), c.Lines) << c.What;
        EXPECT_EQ(a.Pending(), c.Pending) << c.What;
    }
}

TEST(ReplyAssembler, FlushTakesTheTailAsACompleteLine)
{
    TReplyAssembler a;
    // "EOR=" has no line end, so it stays pending. Flush hands it out as a finished line for when
    // the link goes quiet.
    EXPECT_EQ(a.Feed("CAN_ID=5\r\nEOR="), QStringList{"CAN_ID=5"});
    EXPECT_TRUE(a.HasPending());
    EXPECT_EQ(a.Flush(), QStringList{"EOR="});
    EXPECT_FALSE(a.HasPending());
    // The tail was taken by the first Flush, so a second Flush has nothing to give.
    EXPECT_TRUE(a.Flush().isEmpty());
    // What follows starts a line of its own.
    EXPECT_EQ(a.Feed("7\r\n"), QStringList{"7"});

    // The LF of a CR LF that went quiet after its CR is still no extra line.
    a.Feed("A=1\r");
    // "A=1\r" already closed its line, so nothing is pending and Flush yields nothing. The
    // assembler still remembers the CR, which is what lets the LF at the head of the next packet
    // go unseen.
    EXPECT_FALSE(a.HasPending());
    EXPECT_TRUE(a.Flush().isEmpty());
    EXPECT_EQ(a.Feed("\nB=2\r\n"), QStringList{"B=2"});

    // An overlong run that went quiet is dropped, and the next line is read.
    a.Feed(QByteArray(TReplyAssembler::MaxLineBytes + 1, 'x'));
    // A run of MaxLineBytes + 1 bytes with no line end is over the limit. It still counts as
    // pending, but Flush discards it rather than returning it as a line.
    EXPECT_TRUE(a.HasPending());
    EXPECT_TRUE(a.Flush().isEmpty());
    EXPECT_FALSE(a.HasPending());
    EXPECT_EQ(a.Feed("C=3\r\n"), QStringList{"C=3"});
}

TEST(ReplyAssembler, ResetDropsAStaleFragment)
{
    TReplyAssembler a;
    // "CAN_ID=1" has no line end and waits. Without the Reset, the next packet would join it into
    // one line starting "CAN_ID=1HARDWARE_TYPE=2".
    EXPECT_TRUE(a.Feed("CAN_ID=1").isEmpty());
    a.Reset();
    EXPECT_EQ(a.Feed("HARDWARE_TYPE=2\r\n"), QStringList{"HARDWARE_TYPE=2"});
    // A CR seen before the reset does not swallow the next conversation's LF.
    a.Feed("A=1\r");
    a.Reset();
    // Reset also clears the remembered CR.
    EXPECT_FALSE(a.LastWasCR());
    EXPECT_EQ(a.Feed("\nB=2\r\n"), QStringList{"B=2"});
}

TEST(ReplyAssembler, AnOverlongLineIsDroppedWholeAndTheNextLineSurvives)
{
    TReplyAssembler a;
    // Exactly MaxLineBytes bytes and no line end, sent in two pieces.
    const QByteArray junk(TReplyAssembler::MaxLineBytes, 'x');
    // Spread over packets so the limit is crossed in the middle of a packet.
    EXPECT_TRUE(a.Feed(junk.left(3000)).isEmpty());
    // The piece that takes the run past the limit is dropped, and the bytes after it keep being
    // dropped until a line end.
    EXPECT_TRUE(a.Feed(junk.mid(3000) + "=tail-of-junk").isEmpty());
    // Even while dropping, the held bytes never exceed the limit.
    EXPECT_LE(a.Pending().size(), TReplyAssembler::MaxLineBytes);
    EXPECT_EQ(a.Feed("more=junk\r\nCAN_ID=7\r\n"), QStringList{"CAN_ID=7"});
    // Only the bytes of the discarded line count: the junk, the 13 bytes of "=tail-of-junk" and
    // the 9 bytes of "more=junk". The CR LF that ends it does not count. The sizeof - 1 takes away
    // each literal's terminating NUL.
    EXPECT_EQ(a.DroppedBytes(),
              junk.size() + qsizetype(sizeof("=tail-of-junk") - 1) + qsizetype(sizeof("more=junk") - 1));

    // A line of exactly the limit is still a line.
    TReplyAssembler b;
    // "V=" plus MaxLineBytes - 2 bytes is exactly MaxLineBytes long, so the limit is inclusive.
    const QByteArray longest = "V=" + QByteArray(TReplyAssembler::MaxLineBytes - 2, 'v');
    EXPECT_EQ(b.Feed(longest + "\r\n"), QStringList{QString::fromLatin1(longest)});
}

TEST(ReplyLine, NameBeforeTheFirstEqualsValueAfterIt)
{
    struct TCase {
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
        // The split is at the first '=', so "A=B=C" gives the value "B=C". A line with no '='
        // gives an empty name and value with HasSeparator false. Letter case and spaces are kept
        // as they are.
        const TReplyLine line = SplitReplyLine(QString::fromLatin1(c.Line));
        EXPECT_EQ(line.Name, QString::fromLatin1(c.Name)) << c.Line;
        EXPECT_EQ(line.Value, QString::fromLatin1(c.Value)) << c.Line;
        EXPECT_EQ(line.HasSeparator, c.HasSeparator) << c.Line;
    }
}

TEST(WireText, EveryByteRoundTripsAndUnmappableCharactersBecomeQuestionMarks)
{
    QByteArray all;
    // Bytes 1 to 255. NUL is left out because PacketText cuts a packet at its first NUL.
    for (int b = 1; b < 256; ++b)
        all.append(char(b));
    EXPECT_EQ(TextToWire(WireToText(all)), all);
    // Each byte decodes to exactly one character.
    EXPECT_EQ(WireToText(all).size(), all.size());
    // The euro sign has no byte in the default mapping, so it is sent as '?'.
    EXPECT_EQ(TextToWire(QStringLiteral("Write_RUN_MODE \u20AC1")), QByteArray("Write_RUN_MODE ?1"));
    EXPECT_EQ(PacketText(QByteArray("ab\0cd", 5)), QByteArray("ab"));
}

namespace {

// Switches the C library's LC_CTYPE for the lifetime of the object. An
// 8-bit locale is compiled into a temporary folder first (LOCPATH), since a
// fresh machine has only C and C.UTF-8.
class TCtypeLocale {
public:
    // The current LC_CTYPE name is copied into a std::string, because the pointer setlocale
    // returns may be overwritten by the next setlocale call.
    explicit TCtypeLocale(const char *Name) : FOld(std::setlocale(LC_CTYPE, nullptr))
    {
        // FOk stays false when the named locale is not installed.
        FOk = std::setlocale(LC_CTYPE, Name) != nullptr;
    }
    // Compiles Source with Charset into FDir under the name "Source.Charset". It then points
    // LOCPATH there so that setlocale can find it.
    TCtypeLocale(const char *Source, const char *Charset) : FOld(std::setlocale(LC_CTYPE, nullptr))
    {
        // Without a temporary folder FOk stays false, and the caller can skip.
        if (!FDir.isValid())
            return;
        const QString name = QStringLiteral("%1.%2").arg(QLatin1String(Source), QLatin1String(Charset));
        // The exit status is not checked. Whether the locale was built is judged only by the
        // setlocale call below.
        QProcess::execute(QStringLiteral("localedef"),
                          {QStringLiteral("-i"), QLatin1String(Source), QStringLiteral("-f"), QLatin1String(Charset),
                           FDir.filePath(name)});
        qputenv("LOCPATH", FDir.path().toLocal8Bit());
        FOk = std::setlocale(LC_CTYPE, name.toLocal8Bit().constData()) != nullptr;
    }
    ~TCtypeLocale()
    {
        // Puts the saved locale back and unsets LOCPATH, so the tests that follow run under the
        // locale they started with.
        std::setlocale(LC_CTYPE, FOld.c_str());
        qunsetenv("LOCPATH");
    }
    bool Ok() const { return FOk; }

private:
    // Members are destroyed after the destructor body runs, so the compiled locale folder outlives
    // the switch back to the old locale.
    QTemporaryDir FDir;
    std::string FOld;
    bool FOk = false;
};

} // namespace

TEST(WireText, BytesAboveAsciiFollowTheSystemsEightBitCodePage)
{
    QByteArray high;
    for (int b = 0x80; b < 256; ++b)
        high.append(char(b));
    // The ASCII bytes, including 0x7F and CR LF, must decode to themselves in every code page
    // tested here.
    const QByteArray ascii = "Write_RUN_MODE ~{|}\x7f\r\n";
    {
        TCtypeLocale latin9("en_US", "ISO-8859-15");
        if (!latin9.Ok())
            GTEST_SKIP() << "no ISO-8859-15 locale could be made (localedef and the locales package)";
        // FromSystem chooses the codec from the LC_CTYPE that is current when it is called, so it
        // must be called inside each locale's scope.
        const TWireCodec codec = TWireCodec::FromSystem();
        EXPECT_EQ(codec.Name(), QStringLiteral("ISO-8859-15"));
        EXPECT_EQ(codec.Decode(ascii), QString::fromLatin1(ascii));
        EXPECT_EQ(codec.Decode("\xA4\xE9\xBD"), QStringLiteral("\u20AC\u00E9\u0153"));
        EXPECT_EQ(codec.Encode(QStringLiteral("\u20AC \u00E9")), QByteArray("\xA4 \xE9"));
        // The generic currency sign has no byte in this code page.
        EXPECT_EQ(codec.Encode(QStringLiteral("\u00A4")), QByteArray("?"));
        // All 128 bytes above ASCII survive a decode and then an encode.
        EXPECT_EQ(codec.Encode(codec.Decode(high)), high);
    }
    {
        // Windows' Western code page leaves five bytes undefined: they keep
        // their Latin-1 meaning, so every byte still comes back.
        TCtypeLocale cp1252("en_US", "CP1252");
        // ASSERT rather than skip, so failing to build this second locale fails the test.
        ASSERT_TRUE(cp1252.Ok());
        const TWireCodec codec = TWireCodec::FromSystem();
        EXPECT_EQ(codec.Decode("\x80\x81\x9F"), QStringLiteral("\u20AC\u0081\u0178"));
        EXPECT_EQ(codec.Encode(codec.Decode(high)), high);
    }
    for (const char *multiByte : {"C.UTF-8", "C"}) {
        SCOPED_TRACE(multiByte);
        TCtypeLocale locale(multiByte);
        ASSERT_TRUE(locale.Ok());
        // UTF-8 and the plain C locale are not 8-bit code pages. For both, the codec falls back to
        // Latin-1, where é encodes to its own byte and the euro sign becomes '?'.
        const TWireCodec codec = TWireCodec::FromSystem();
        EXPECT_EQ(codec.Name(), QStringLiteral("Latin-1"));
        EXPECT_EQ(codec.Decode(high), QString::fromLatin1(high));
        EXPECT_EQ(codec.Encode(QStringLiteral("\u00E9\u20AC")), QByteArray("\xE9?"));
    }
}
