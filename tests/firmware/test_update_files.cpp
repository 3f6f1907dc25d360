// Where the update check looks and where it puts what it downloads: the
// settings from the environment, the download folder, the local file name
// taken from an image address, and the bounded body of an answer.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QString>
#include <QUrl>

#include <optional>

#include "firmware/uBoundedBody.h"
#include "firmware/uUpdateFileName.h"
#include "firmware/uUpdateSettings.h"

namespace {

// Sets (or unsets) an environment variable for the scope's life.
class TScopedEnv {
public:
    // The old value is saved only when the variable is set, so the destructor can tell unset apart
    // from set to empty.
    TScopedEnv(const char *Name, const std::optional<QByteArray> &Value) : FName(Name)
    {
        if (qEnvironmentVariableIsSet(Name))
            FOld = qgetenv(Name);
        if (Value)
            qputenv(Name, *Value);
        else
            qunsetenv(Name);
    }
    // Puts back the old value, or unsets the variable if it had none. Nested scopes restore in
    // reverse order.
    ~TScopedEnv()
    {
        if (FOld)
            qputenv(FName, *FOld);
        else
            qunsetenv(FName);
    }

private:
    // Only the pointer is kept, so Name must outlive the object; every caller here passes a string
    // literal.
    const char *FName;
    std::optional<QByteArray> FOld;
};

TEST(UpdateFiles, FileNameFromImageAddress)
{
    // Returned whenever the last part of the address is refused.
    const QString fallback = QStringLiteral("KorvaneDownloadedFile.hex");
    // The cases show the rule. The name is the text after the last '/', or the whole address
    // without one. It is refused when empty, made only of dots, or starting with a dot; when it
    // holds percent escapes, a backslash, a colon, control characters, a space, a query, a
    // fragment or non-ASCII letters; or when it is longer than 128 characters, so 128 'a's are
    // kept and 129 are not.
    const struct {
        QString Url;
        QString Expected;
    } cases[] = {
        {QStringLiteral("https://h/fw/Morak_Quad-1.3.0.hex"), QStringLiteral("Morak_Quad-1.3.0.hex")},
        {QStringLiteral("https://h/fw/fw..hex"), QStringLiteral("fw..hex")},
        {QStringLiteral("https://h/fw/fw.hex."), QStringLiteral("fw.hex.")},
        {QStringLiteral("https://h/fw/FIRMWARE"), QStringLiteral("FIRMWARE")},
        {QStringLiteral("fw.hex"), QStringLiteral("fw.hex")}, // no '/': the whole address
        {QStringLiteral("https://h/fw/"), fallback},
        {QStringLiteral("https://h/fw/.."), fallback},
        {QStringLiteral("https://h/fw/."), fallback},
        {QStringLiteral("https://h/fw/.hidden.hex"), fallback},
        {QStringLiteral("https://h/fw/..%2F..%2Fetc%2Fpasswd"), fallback},
        {QStringLiteral("https://h/fw/a%2Fb.hex"), fallback},
        {QStringLiteral("https://h/fw/..\\..\\evil.hex"), fallback},
        {QStringLiteral("https://h/fw/C:evil.hex"), fallback},
        {QStringLiteral("https://h/fw/fw\x01.hex"), fallback},
        {QStringLiteral("https://h/fw/fw\n.hex"), fallback},
        {QStringLiteral("https://h/fw/fw 1.hex"), fallback},
        {QStringLiteral("https://h/fw/fw.hex?token=1"), fallback},
        {QStringLiteral("https://h/fw/fw.hex#top"), fallback},
        {QStringLiteral("https://h/fw/fr\u00fch.hex"), fallback},
        {QStringLiteral("https://h/fw/CON"), fallback},
        {QStringLiteral("https://h/fw/con.hex"), fallback},
        {QStringLiteral("https://h/fw/Com1.hex"), fallback},
        {QStringLiteral("https://h/fw/LPT9"), fallback},
        {QStringLiteral("https://h/fw/nul.tar.gz"), fallback},
        {QStringLiteral("https://h/fw/COMX.hex"), QStringLiteral("COMX.hex")},
        {QStringLiteral("https://h/fw/CONSOLE.hex"), QStringLiteral("CONSOLE.hex")},
        {QStringLiteral("https://h/fw/") + QString(128, QLatin1Char('a')), QString(128, QLatin1Char('a'))},
        {QStringLiteral("https://h/fw/") + QString(129, QLatin1Char('a')), fallback},
        {QString(), fallback},
    };
    // Reserved device names are refused in any case and with any extension, as con.hex and
    // nul.tar.gz show, while longer stems such as COMX and CONSOLE are kept.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Url.toStdString());
        EXPECT_EQ(DownloadFileNameFromUrl(c.Url), c.Expected);
    }
}

TEST(UpdateFiles, DownloadFolderFollowsTheEnvironment)
{
    // The leading slash joins the name straight onto the base folder.
    const QString name = QStringLiteral("/Korvane Config Update");
#ifdef Q_OS_WIN
    {
        TScopedEnv appData("APPDATA", QByteArray("C:\\Users\\u\\AppData\\Roaming"));
        // The backslashes in APPDATA come back as forward slashes.
        EXPECT_EQ(UpdateDownloadFolder(), QStringLiteral("C:/Users/u/AppData/Roaming") + name);
    }
#else
    // Set for the whole branch so the fallback below has a known base.
    TScopedEnv home("HOME", QByteArray("/home/tester"));
    {
        TScopedEnv xdg("XDG_DATA_HOME", QByteArray("/var/data/tester/"));
        // The trailing slash of XDG_DATA_HOME is dropped before the name is joined on.
        EXPECT_EQ(UpdateDownloadFolder(), QStringLiteral("/var/data/tester") + name);
    }
    // An unset, an empty and a relative XDG_DATA_HOME each fall back to .local/share under HOME.
    for (const std::optional<QByteArray> &unusable :
         {std::optional<QByteArray>(), std::optional(QByteArray()), std::optional(QByteArray("relative/data"))}) {
        TScopedEnv xdg("XDG_DATA_HOME", unusable);
        EXPECT_EQ(UpdateDownloadFolder(), QStringLiteral("/home/tester/.local/share") + name);
    }
#endif
}

TEST(UpdateFiles, SettingsComeFromTheEnvironment)
{
    const QString defaultUrl = QStringLiteral(
        "https://www.korvane.com/downloads/Korvane-Vorevedo/QLM-ZTR/Morak/Firmware/Current_Firmware.txt");
    {
        // With both variables unset, the default address is used, there is no CA file, and the
        // default itself passes the address check.
        TScopedEnv url("KORVANE_UPDATE_URL", std::nullopt);
        TScopedEnv ca("KORVANE_UPDATE_CA_FILE", std::nullopt);
        EXPECT_EQ(UpdateManifestUrl(), defaultUrl);
        EXPECT_EQ(UpdateCaFile(), QString());
        EXPECT_TRUE(IsAcceptedUpdateUrl(QUrl(UpdateManifestUrl())));
    }
    {
        // An empty variable counts the same as an unset one.
        TScopedEnv url("KORVANE_UPDATE_URL", QByteArray());
        EXPECT_EQ(UpdateManifestUrl(), defaultUrl);
    }
    {
        // An override address on the loopback host with a port is used as given, and the CA file
        // path passes through unchanged.
        TScopedEnv url("KORVANE_UPDATE_URL", QByteArray("https://127.0.0.1:8443/m.txt"));
        TScopedEnv ca("KORVANE_UPDATE_CA_FILE", QByteArray("/tmp/ca.pem"));
        EXPECT_EQ(UpdateManifestUrl(), QStringLiteral("https://127.0.0.1:8443/m.txt"));
        EXPECT_EQ(UpdateCaFile(), QStringLiteral("/tmp/ca.pem"));
    }
}

TEST(UpdateFiles, OnlyHttpsAddressesWithAHostAreAccepted)
{
    // Only https, in either letter case, with a non-empty host is accepted. Other schemes, an
    // empty host and relative addresses are refused.
    const struct {
        const char *Url;
        bool Accepted;
    } cases[] = {
        {"https://h/x.hex", true},
        {"HTTPS://H:8443/x", true},
        {"https://127.0.0.1:1/", true},
        {"http://h/x.hex", false},
        {"ftp://h/x.hex", false},
        {"file:///etc/passwd", false},
        {"https:///x.hex", false},
        {"//h/x.hex", false},
        {"/x.hex", false},
        {"x.hex", false},
        {"", false},
        {"https://", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Url);
        EXPECT_EQ(IsAcceptedUpdateUrl(QUrl(QString::fromLatin1(c.Url))), c.Accepted);
    }
}

TEST(UpdateFiles, BoundedBodyStopsAtItsLimit)
{
    TBoundedBody body(10);
    // Two five-byte appends fill the limit of 10 exactly and still fit.
    EXPECT_TRUE(body.Append("12345"));
    EXPECT_TRUE(body.Append("67890"));
    EXPECT_FALSE(body.Exceeded());
    // One byte past the limit is refused and sets Exceeded.
    EXPECT_FALSE(body.Append("x"));
    EXPECT_TRUE(body.Exceeded());
    // The refused byte was not kept, so the data stays at the 10 bytes that fit.
    EXPECT_EQ(body.Data(), QByteArray("1234567890"));
    // Once exceeded, even an empty append returns false.
    EXPECT_FALSE(body.Append(QByteArray())); // stays refused

    // Reset takes a new limit and clears both the data and the exceeded flag.
    body.Reset(4);
    EXPECT_FALSE(body.Exceeded());
    EXPECT_TRUE(body.Data().isEmpty());
    // An announced size of -1 is not treated as too large; with a limit of 4, an announced 4 fits
    // and 5 does not.
    EXPECT_FALSE(body.TooLargeAnnounced(-1));
    EXPECT_FALSE(body.TooLargeAnnounced(4));
    EXPECT_TRUE(body.TooLargeAnnounced(5));
}

TEST(UpdateFiles, BoundedBodyReadsNoMoreThanOneBytePastTheLimit)
{
    // The sizes sit around a limit of 1000, on both sides of the boundary and at it.
    for (const qsizetype size : {0, 1, 999, 1000, 1001, 5000}) {
        SCOPED_TRACE(size);
        QByteArray source(size, 'h');
        QBuffer device(&source);
        ASSERT_TRUE(device.open(QIODevice::ReadOnly));
        TBoundedBody body(1000);
        // Returns whether everything fit. For 5000 source bytes, at most 1001 are read, leaving at
        // least 3999 unread, as the check below requires.
        const bool fits = body.ReadFrom(device);
        EXPECT_EQ(fits, size <= 1000);
        EXPECT_EQ(body.Exceeded(), size > 1000);
        // Even when the limit is passed, the kept data never grows beyond it.
        EXPECT_LE(body.Data().size(), 1000);
        if (fits) {
            EXPECT_EQ(body.Data(), source);
        }
        // What was not needed to see the limit passed is left unread.
        EXPECT_GE(device.bytesAvailable(), size > 1000 ? size - 1001 : 0);
    }
}

TEST(UpdateFiles, SizeTexts)
{
    // Exact multiples of 1024 are shown in KiB or MiB, while 1500 is not a multiple and is shown
    // in bytes.
    EXPECT_EQ(TBoundedBody::SizeText(64 * 1024), QStringLiteral("64 KiB"));
    EXPECT_EQ(TBoundedBody::SizeText(16 * 1024 * 1024), QStringLiteral("16 MiB"));
    EXPECT_EQ(TBoundedBody::SizeText(1500), QStringLiteral("1500 bytes"));
    EXPECT_EQ(MaxManifestBytes, 64 * 1024);
    EXPECT_EQ(MaxFirmwareImageBytes, 16 * 1024 * 1024);
}

} // namespace
