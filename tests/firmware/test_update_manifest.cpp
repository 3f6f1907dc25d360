// The update manifest parser: INI text in UTF-8, names without regard to
// letter case, values trimmed, missing pieces empty, hostile text harmless.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include "firmware/uUpdateManifest.h"

namespace {

// One row: the text parsed, the section asked for and the expected values, where an empty
// expectation means the key is absent.
struct TManifestCase {
    const char *Name;
    QByteArray Text;
    QString Section;
    QString Version; // expected
    QString Url; // expected
};

TEST(UpdateManifest, ReadsVersionAndUrlOfTheSection)
{
    // CRLF line ends with a blank line between two sections.
    const QByteArray twoSections = "[MORAK_QUAD]\r\nVersion=1.3.0\r\nUrl=https://h/q/Morak_Quad-1.3.0.hex\r\n"
                                   "\r\n[MORAK_SMALL]\r\nVersion=2.0.1\r\nUrl=https://h/s/small.hex\r\n";
    // Besides case-blind names and trimmed values, the rows show further rules. Comments start
    // with ';' or '#'. The first of two equal keys wins, and a section given twice is merged. Only
    // the first '=' splits a line. A byte order mark and bare CR line ends are accepted. Keys
    // before any section or inside a broken header belong to no section.
    const TManifestCase cases[] = {
        {"quad section", twoSections, "MORAK_QUAD", "1.3.0", "https://h/q/Morak_Quad-1.3.0.hex"},
        {"small section", twoSections, "MORAK_SMALL", "2.0.1", "https://h/s/small.hex"},
        {"section and keys in other cases", "[morak_quad]\nVERSION=1.4\nuRL=https://h/x.hex\n", "MORAK_QUAD", "1.4",
         "https://h/x.hex"},
        {"asked in other case", "[MORAK_QUAD]\nVersion=1.4\n", "Morak_Quad", "1.4", ""},
        {"blanks and control characters trimmed",
         "[MORAK_QUAD]\n  Version \t=\t 1.3.0 \x01\x7f\r\nUrl =  https://h/a.hex \t\n", "MORAK_QUAD", "1.3.0",
         "https://h/a.hex"},
        {"no-break space and C1 control trimmed",
         "[MORAK_QUAD]\nVersion=\xc2\xa0"
         "1.3.0\xc2\x85\n",
         "MORAK_QUAD", "1.3.0", ""},
        {"inner blanks kept", "[MORAK_QUAD]\nVersion=1.3.0 beta\n", "MORAK_QUAD", "1.3.0 beta", ""},
        {"letter case of a value kept", "[MORAK_QUAD]\nVersion=1.3.0-RC\n", "MORAK_QUAD", "1.3.0-RC", ""},
        {"missing section", twoSections, "MORAK_OTHER", "", ""},
        {"missing key", "[MORAK_QUAD]\nVersion=1.3.0\n", "MORAK_QUAD", "1.3.0", ""},
        {"empty section name finds nothing", "[]\nVersion=9\nUrl=https://h/x\n", "", "", ""},
        {"keys before any section belong to none", "Version=9\nUrl=https://h/x\n[MORAK_QUAD]\n", "MORAK_QUAD", "", ""},
        {"first of two lines wins", "[MORAK_QUAD]\nVersion=1\nVersion=2\n", "MORAK_QUAD", "1", ""},
        {"a section given twice", "[MORAK_QUAD]\nVersion=1\n[X]\n[MORAK_QUAD]\nUrl=https://h/u\n", "MORAK_QUAD", "1",
         "https://h/u"},
        {"other sections do not leak", "[MORAK_SMALL]\nVersion=5\nUrl=https://h/s\n[MORAK_QUAD]\n", "MORAK_QUAD", "",
         ""},
        {"value holding '='", "[MORAK_QUAD]\nUrl=https://h/get?file=a.hex&v=2\n", "MORAK_QUAD", "",
         "https://h/get?file=a.hex&v=2"},
        {"byte order mark", "\xef\xbb\xbf[MORAK_QUAD]\nVersion=1.3.0\n", "MORAK_QUAD", "1.3.0", ""},
        {"line ends CR only", "[MORAK_QUAD]\rVersion=1.3.0\rUrl=https://h/a\r", "MORAK_QUAD", "1.3.0", "https://h/a"},
        {"no line end at the end", "[MORAK_QUAD]\nVersion=1.3.0", "MORAK_QUAD", "1.3.0", ""},
        {"comments skipped", "[MORAK_QUAD]\n;Version=0.1\n#Url=https://h/c\nVersion=1.3.0\n", "MORAK_QUAD", "1.3.0",
         ""},
        {"indented section header", "  [MORAK_QUAD]  \nVersion=1.3.0\n", "MORAK_QUAD", "1.3.0", ""},
        {"empty value", "[MORAK_QUAD]\nVersion=\nUrl= \n", "MORAK_QUAD", "", ""},
        {"UTF-8 value", "[MORAK_QUAD]\nVersion=1.3.0 \xc3\xa9t\xc3\xa9\n", "MORAK_QUAD",
         QStringLiteral("1.3.0 \u00e9t\u00e9"), ""},
        {"an error page", "<html><head><title>404 Not Found</title></head><body>[x]</body></html>", "MORAK_QUAD", "",
         ""},
        {"empty text", "", "MORAK_QUAD", "", ""},
        {"broken header", "[MORAK_QUAD\nVersion=1\n", "MORAK_QUAD", "", ""},
    };
    // Each row gets its own manifest, and Version and Url are looked up apart.
    for (const TManifestCase &c : cases) {
        SCOPED_TRACE(c.Name);
        const TUpdateManifest manifest(c.Text);
        EXPECT_EQ(manifest.Version(c.Section), c.Version);
        EXPECT_EQ(manifest.Url(c.Section), c.Url);
    }
}

TEST(UpdateManifest, TextAndBytesReadAlike)
{
    // The literal is split because a hex escape would otherwise swallow the following '1' as one
    // more hex digit.
    const QByteArray bytes = "[MORAK_QUAD]\nVersion=\xe2\x82\xac"
                             "1\n";
    EXPECT_EQ(TUpdateManifest(bytes).Version(QStringLiteral("MORAK_QUAD")), QStringLiteral("\u20ac1"));
    EXPECT_EQ(TUpdateManifest(QString::fromUtf8(bytes)).Version(QStringLiteral("MORAK_QUAD")),
              QStringLiteral("\u20ac1"));
    // A default-built manifest answers every section with an empty value.
    EXPECT_EQ(TUpdateManifest().Version(QStringLiteral("MORAK_QUAD")), QString());
}

TEST(UpdateManifest, InvalidUtf8AndNulBytesAreHarmless)
{
    // Split for the same hex-escape reason. The array holds a NUL, so its length comes from sizeof
    // minus the terminator rather than from a C-string length.
    static const char raw[] = "[MORAK_QUAD]\nVersion=1.\xff\xfe"
                              "3\nUrl=https://h/\0a\n";
    const TUpdateManifest manifest(QByteArray(raw, sizeof raw - 1));
    // Only the ends are checked, since what the invalid bytes turn into is left open.
    EXPECT_TRUE(manifest.Version(QStringLiteral("MORAK_QUAD")).startsWith(QStringLiteral("1.")));
    EXPECT_TRUE(manifest.Version(QStringLiteral("MORAK_QUAD")).endsWith(QStringLiteral("3")));
    // A NUL inside a value is kept (it is no line end); the value is whole.
    EXPECT_EQ(manifest.Url(QStringLiteral("MORAK_QUAD")), QStringLiteral("https://h/") + QChar(0) + QLatin1Char('a'));
}

TEST(UpdateManifest, LargeTextWithManyLinesStillFindsTheLastSection)
{
    QByteArray text;
    // Puts 3000 sections ahead of the wanted one. Asking "s2999" finds section S2999, so that
    // lookup also ignores case.
    for (int i = 0; i < 3000; ++i)
        text += "[S" + QByteArray::number(i) + "]\nVersion=" + QByteArray::number(i) + "\n";
    text += "[MORAK_QUAD]\nVersion=last\n";
    EXPECT_EQ(TUpdateManifest(text).Version(QStringLiteral("MORAK_QUAD")), QStringLiteral("last"));
    EXPECT_EQ(TUpdateManifest(text).Version(QStringLiteral("s2999")), QStringLiteral("2999"));
}

TEST(UpdateManifest, TrimValueRemovesOnlyTheEnds)
{
    // Blanks and control characters, 0x7f among them, are stripped from both ends only, so the
    // inner space is kept. A value made only of such characters becomes empty.
    EXPECT_EQ(TUpdateManifest::TrimValue(QStringLiteral("\t\x01 a b \x1f\n")), QStringLiteral("a b"));
    EXPECT_EQ(TUpdateManifest::TrimValue(QStringLiteral(" \x7f ")), QString());
    EXPECT_EQ(TUpdateManifest::TrimValue(QStringLiteral("x")), QStringLiteral("x"));
}

} // namespace

namespace {

TEST(UpdateManifest, ReadsTheImagesSha256WhenTheSectionNamesOne)
{
    const TUpdateManifest manifest(
        QByteArray("[MORAK_QUAD]\nVersion=1.3.0\nUrl=https://h/q.hex\n"
                   "Sha256= BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD \n"
                   "[MORAK_SMALL]\nVersion=2.0.1\nUrl=https://h/s.hex\n"));
    // The spaces around the value are trimmed, and the mixed-case section name still matches.
    EXPECT_EQ(manifest.Sha256(QStringLiteral("Morak_Quad")),
              QStringLiteral("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
    // A section without a Sha256 line gives an empty value.
    EXPECT_TRUE(manifest.Sha256(QStringLiteral("MORAK_SMALL")).isEmpty());
}

} // namespace
