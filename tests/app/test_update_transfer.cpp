// The update window's requests against a real HTTPS server on 127.0.0.1 with
// certificates made for the test: manifest and image fetched, stored and
// named safely; progress; Cancel; and every way a request can fail ending the
// wait with a reason, nothing stored.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

#include "app/uFrmCheckUpdate.h"
#include "support/HttpsTestServer.h"
#include "support/QStringPrinters.h"
#include "support/TestCertificates.h"
#include "support/WaitFor.h"

namespace {

using testsupport::TestCertificates;
using testsupport::THttpsTestServer;
using testsupport::TServerIdentity;
using testsupport::TTestResponse;

const QString FolderName = QStringLiteral("Korvane Config Update");

// Fixture giving each test a fresh temporary data home, a fresh update window and an HTTPS server
// whose certificate the test CA signed. Every environment change goes through SaveEnv so TearDown
// can put the process environment back as it was.
class UpdateTransferTest : public ::testing::Test {
public:
    // The data home and the CA file are set through the environment. Stored files then land inside
    // the temporary directory, where FilesUnderDataHome can see them. The test server's
    // certificate also chains to a CA the window is told to trust.
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs without usable
        // certificates.
        ASSERT_TRUE(TestCertificates().Valid) << TestCertificates().Error.toStdString();
        ASSERT_TRUE(DataHome.isValid());
        SaveEnv("XDG_DATA_HOME", DataHome.path().toUtf8());
        SaveEnv("KORVANE_UPDATE_CA_FILE", TestCertificates().CaFile.toUtf8());
        Form = std::make_unique<TfrmCheckUpdate>();
        Server = MakeServer(TestCertificates().Server);
        // QProgressBar emits valueChanged only when the value really changes. Progress therefore
        // holds the distinct steps the bar took, not every setValue call. A bar set to 10 a
        // hundred times records a single 10.
        QObject::connect(Form->ProgressBar1, &QProgressBar::valueChanged, [this](int Value) { Progress << Value; });
    }
    // The window is destroyed before the server it may still be talking to.
    void TearDown() override
    {
        Form.reset();
        Server.reset();
        // Restoring in reverse matters when one variable was saved several times. For example,
        // KORVANE_UPDATE_CA_FILE is saved in SetUp and again after every failure case. Walking
        // backwards applies the SetUp entry last, which holds the value from before the test.
        for (auto it = FSavedEnv.rbegin(); it != FSavedEnv.rend(); ++it) {
            if (it->second)
                qputenv(it->first, *it->second);
            else
                qunsetenv(it->first);
        }
    }

    // Records the variable's current value, or that it was unset, before changing it. A nullopt
    // Value unsets the variable. Each call adds one entry, even for a name already saved.
    void SaveEnv(const char *Name, const std::optional<QByteArray> &Value)
    {
        FSavedEnv.push_back({Name, qEnvironmentVariableIsSet(Name) ? std::optional(qgetenv(Name)) : std::nullopt});
        if (Value)
            qputenv(Name, *Value);
        else
            qunsetenv(Name);
    }

    // This uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. A failed Listen is reported, but the server is still returned.
    static std::unique_ptr<THttpsTestServer> MakeServer(const TServerIdentity &Identity)
    {
        auto server = std::make_unique<THttpsTestServer>(Identity);
        EXPECT_TRUE(server->Listen());
        return server;
    }

    // Runs one request to its end; the failure's text, or nothing.
    std::optional<QString> Fetch(TUpdateMode Mode, const QString &Url)
    {
        // A cancelled request throws nothing and returns nullopt, just like success. Callers tell
        // the two apart through FCancelled. Both starting the request and waiting for it can
        // throw, so both sit inside the try.
        try {
            if (Mode == UM_CHECK_VERSION)
                Form->CheckForUpdate(Url);
            else
                Form->DownloadUpdate(Url);
            Form->WaitForCompletion();
        } catch (const EUpdateTransferError &E) {
            return QString::fromStdString(E.what());
        }
        return std::nullopt;
    }

    // Once Condition holds while a request is being waited for, runs Action.
    void WhenWaiting(std::function<bool()> Condition, std::function<void()> Action)
    {
        // The timer is parented to the window, so it is freed with it even if Condition never
        // holds. It only fires while events are processed, which lets Action run during Fetch's
        // wait. Because Fetch blocks, this must be set up before Fetch is called.
        auto *poll = new QTimer(Form.get());
        poll->setInterval(2);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, Condition, Action] {
            if (!Condition())
                return;
            // The timer is stopped first so Action runs exactly once. Its deletion is deferred
            // because this lambda is running from the timer's own signal.
            poll->stop();
            poll->deleteLater();
            Action();
        });
        poll->start();
    }

    QString Folder() const { return DataHome.path() + QLatin1Char('/') + FolderName; }
    // Every file below the data home, hidden ones too, relative to it.
    QStringList FilesUnderDataHome() const
    {
        QStringList files;
        // Directories are not listed, so a folder that exists but holds no file still counts as
        // empty.
        QDirIterator it(DataHome.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(DataHome.path()).relativeFilePath(it.next());
        // Sorted so the list can be compared with an expected list regardless of iteration order.
        files.sort();
        return files;
    }
    static QByteArray ReadFile(const QString &Path)
    {
        QFile file(Path);
        // A missing file reads as a marker that matches none of the contents the tests expect.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // Deleted with everything in it when the fixture is destroyed.
    QTemporaryDir DataHome;
    std::unique_ptr<TfrmCheckUpdate> Form;
    std::unique_ptr<THttpsTestServer> Server;
    QList<int> Progress;

private:
    // Pairs of a variable name and its earlier value (nullopt when it was unset), in the order
    // they were changed.
    std::vector<std::pair<const char *, std::optional<QByteArray>>> FSavedEnv;
};

TEST_F(UpdateTransferTest, ManifestArrivesAsUtf8TextWithTheUserAgent)
{
    // The manifest has bytes beyond ASCII, CRLF line ends and a trailing space. Comparing with
    // QString::fromUtf8 of the same bytes checks that it is decoded as UTF-8 with nothing trimmed.
    const QByteArray manifest = "[MORAK_QUAD]\r\nVersion=1.3.0 \xc3\xa9\r\nUrl=https://h/fw.hex\r\n";
    Server->SetRoute(QStringLiteral("/fw/Current_Firmware.txt"), TTestResponse::Reply(manifest));
    bool shownWhileAsked = false;
    QString labelWhileAsked;
    // This runs when the server receives the request, that is, in the middle of the wait. It
    // captures what the user sees at that moment.
    Server->OnRequest = [&](const testsupport::TRecordedRequest &) {
        shownWhileAsked = Form->isVisible();
        labelWhileAsked = Form->Label1->text();
    };
    EXPECT_EQ(Fetch(UM_CHECK_VERSION, Server->Url(QStringLiteral("/fw/Current_Firmware.txt"))), std::nullopt);
    EXPECT_EQ(Form->FResponseString, QString::fromUtf8(manifest));
    EXPECT_TRUE(Form->FRequestCompleted);
    EXPECT_FALSE(Form->FCancelled);
    EXPECT_TRUE(shownWhileAsked);
    EXPECT_EQ(labelWhileAsked, QStringLiteral("Checking for firmware update..."));
    // The window is visible during the request and hidden once it ends.
    EXPECT_FALSE(Form->isVisible());
    ASSERT_EQ(Server->Requests().size(), 1);
    EXPECT_EQ(Server->Requests()[0].Method, QByteArray("GET"));
    EXPECT_EQ(Server->Requests()[0].Headers.value("user-agent"), QByteArray("Korvane Update Client/1.0"));
    EXPECT_EQ(Form->windowTitle(), QStringLiteral("Update Progress"));
    EXPECT_EQ(Form->size(), QSize(339, 108));
    // Nothing is written for a manifest.
    EXPECT_TRUE(FilesUnderDataHome().isEmpty());
}

TEST_F(UpdateTransferTest, ImageIsStoredUnderItsNameReplacingAnOldFile)
{
    // 17 bytes × 20000 = 340000 bytes, large enough to arrive in several reads and move the bar
    // through several values.
    const QByteArray image = QByteArray(":020000040800F2\r\n").repeated(20000);
    Server->SetRoute(QStringLiteral("/fw/Morak_Quad-1.3.0.hex"), TTestResponse::Reply(image));
    // The old file has different content, so reading back exactly the image shows it was replaced
    // rather than kept or appended to.
    ASSERT_TRUE(QDir().mkpath(Folder()));
    {
        QFile old(Folder() + QStringLiteral("/Morak_Quad-1.3.0.hex"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("an older download that is longer than nothing");
    }
    QString labelWhileAsked;
    Server->OnRequest = [&](const testsupport::TRecordedRequest &) { labelWhileAsked = Form->Label1->text(); };

    const QString url = Server->Url(QStringLiteral("/fw/Morak_Quad-1.3.0.hex"));
    EXPECT_EQ(Fetch(UM_DOWNLOAD_FIRMWARE, url), std::nullopt);
    EXPECT_EQ(Form->FDownloadUrl, url);
    EXPECT_EQ(labelWhileAsked, QStringLiteral("Downloading new firmware..."));
    EXPECT_EQ(Form->GetLocalFirmwareFilePath(), Folder() + QStringLiteral("/Morak_Quad-1.3.0.hex"));
    EXPECT_EQ(ReadFile(Form->GetLocalFirmwareFilePath()), image);
    EXPECT_EQ(FilesUnderDataHome(), QStringList{FolderName + QStringLiteral("/Morak_Quad-1.3.0.hex")});
    // A known length: the bar climbs to 100.
    ASSERT_FALSE(Progress.isEmpty());
    // Since only changes are recorded, a sorted list here means the bar only went up. It started
    // above zero and ended at 100.
    EXPECT_TRUE(std::is_sorted(Progress.begin(), Progress.end()));
    EXPECT_GT(Progress.constFirst(), 0);
    EXPECT_EQ(Progress.constLast(), 100);
    EXPECT_DOUBLE_EQ(Form->percentageDownloaded, 100.0);
}

TEST_F(UpdateTransferTest, UnknownLengthShowsTenUntilTheEnd)
{
    // 16 bytes × 65536 = 1048576 bytes, served with no Content-Length, so the window cannot
    // compute a percentage.
    const QByteArray image = QByteArray("0123456789abcdef").repeated(64 * 1024); // 1 MiB, sent in many pieces
    Server->SetRoute(QStringLiteral("/fw.hex"), TTestResponse::Reply(image).WithoutLength());
    EXPECT_EQ(Fetch(UM_DOWNLOAD_FIRMWARE, Server->Url(QStringLiteral("/fw.hex"))), std::nullopt);
    EXPECT_EQ(ReadFile(Folder() + QStringLiteral("/fw.hex")), image);
    ASSERT_FALSE(Progress.isEmpty());
    // Any value other than 10, at any point, fails here. Together with the final value, this shows
    // the bar sat at 10 for the whole download.
    for (qsizetype i = 0; i < Progress.size(); ++i)
        EXPECT_EQ(Progress[i], 10) << "at " << i;
    EXPECT_EQ(Form->ProgressBar1->value(), 10);
}

TEST_F(UpdateTransferTest, FileNamesFromTheServerStayInTheFolder)
{
    const QByteArray image = ":00000001FF\r\n";
    Server->SetDefaultResponse(TTestResponse::Reply(image));
    const QString fallback = QStringLiteral("KorvaneDownloadedFile.hex");
    // Each case pairs the path asked for with the single name expected in the folder. Names that
    // are empty, dot names, hidden, contain encoded or backslash separators, or contain a control
    // character all fall back to the fixed name.
    const struct {
        QString Path; // after the server's address
        QString Stored;
    } cases[] = {
        {QStringLiteral("/fw/"), fallback},
        {QStringLiteral("/fw/.."), fallback},
        {QStringLiteral("/fw/."), fallback},
        {QStringLiteral("/fw/.hidden.hex"), fallback},
        {QStringLiteral("/fw/..%2F..%2F..%2Fescaped.hex"), fallback},
        {QStringLiteral("/fw/..\\..\\escaped.hex"), fallback},
        {QStringLiteral("/fw/bad%0Aname.hex"), fallback},
        // The last '/' is in the query: what follows it is a plain name.
        {QStringLiteral("/fw/x.hex?name=../../escaped.hex"), QStringLiteral("escaped.hex")},
        {QStringLiteral("/fw/x.hex?name=..%2Fescaped.hex"), fallback},
        {QStringLiteral("/fw/Morak.Small_2.0-rc1.hex"), QStringLiteral("Morak.Small_2.0-rc1.hex")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Path.toStdString());
        // Clearing the folder leaves the new file as the only one. The window must also create the
        // folder again for each case.
        QDir(Folder()).removeRecursively();
        EXPECT_EQ(Fetch(UM_DOWNLOAD_FIRMWARE, Server->Url(c.Path)), std::nullopt);
        EXPECT_EQ(Form->GetLocalFirmwareFilePath(), Folder() + QLatin1Char('/') + c.Stored);
        EXPECT_EQ(FilesUnderDataHome(), QStringList{FolderName + QLatin1Char('/') + c.Stored});
        EXPECT_EQ(ReadFile(Folder() + QLatin1Char('/') + c.Stored), image);
    }
}

TEST_F(UpdateTransferTest, RedirectsOverHttpsAreFollowedAndCookiesKept)
{
    TTestResponse login;
    login.Status = 302;
    login.Reason = "Found";
    // The first hop sets a cookie and sends a relative redirect. The second hop is a 301 to an
    // absolute address on the same server.
    login.Headers = {{"Set-Cookie", "session=s3cr3t; Path=/"}, {"Location", "/step2"}};
    Server->SetRoute(QStringLiteral("/step1"), login);
    Server->Redirect(QStringLiteral("/step2"), Server->Url(QStringLiteral("/files/fw.hex")), 301);
    Server->SetRoute(QStringLiteral("/files/fw.hex"), TTestResponse::Reply("image"));

    EXPECT_EQ(Fetch(UM_DOWNLOAD_FIRMWARE, Server->Url(QStringLiteral("/step1"))), std::nullopt);
    // The manager may send a step again on another connection; what counts
    // is where it went and that the cookie went along.
    QStringList paths;
    for (const testsupport::TRecordedRequest &request : Server->Requests()) {
        if (!paths.contains(request.Path))
            paths << request.Path;
        // The first request goes out before the cookie is set, so only later hops are checked for
        // it.
        if (request.Path != QStringLiteral("/step1")) {
            EXPECT_EQ(request.Headers.value("cookie"), QByteArray("session=s3cr3t")) << request.Path.toStdString();
        }
    }
    // Paths are compared in order of first appearance, so repeated sends of a step do not change
    // the result.
    EXPECT_EQ(paths,
              (QStringList{QStringLiteral("/step1"), QStringLiteral("/step2"), QStringLiteral("/files/fw.hex")}));
    // The name comes from the address asked for, not from where it led.
    EXPECT_EQ(ReadFile(Folder() + QStringLiteral("/step1")), QByteArray("image"));
}

TEST_F(UpdateTransferTest, CancelEndsTheRequestAtOnceAndKeepsNothing)
{
    // During the manifest: the server has the request and says nothing.
    Server->SetRoute(QStringLiteral("/m.txt"), TTestResponse::Silent());
    bool endedAtTheClick = false;
    Server->OnRequest = [&](const testsupport::TRecordedRequest &) {
        // Posting the click lets OnRequest return first, so the click happens while Fetch is
        // waiting. Reading FRequestCompleted right after the click shows the request ended at the
        // click itself, not on some later event.
        QTimer::singleShot(0, Form.get(), [&] {
            Form->btnCancel->click();
            endedAtTheClick = Form->FRequestCompleted;
        });
    };
    // Cancel is not a failure: no reason text comes back.
    EXPECT_EQ(Fetch(UM_CHECK_VERSION, Server->Url(QStringLiteral("/m.txt"))), std::nullopt);
    EXPECT_TRUE(endedAtTheClick);
    EXPECT_TRUE(Form->FCancelled);
    EXPECT_TRUE(Form->FResponseString.isEmpty());
    EXPECT_FALSE(Form->btnCancel->isEnabled());
    EXPECT_FALSE(Form->isVisible());

    // During the download: part of the image has arrived (1 %).
    Server->OnRequest = nullptr;
    // After 1000 of 100000 bytes the server stops sending: 1000 / 100000 = 1 %. The bar then sits
    // at 1 until the click, and the partial image must not be kept.
    Server->SetRoute(QStringLiteral("/fw.hex"), TTestResponse::Reply(QByteArray(100000, 'x')).StalledAfter(1000));
    WhenWaiting([this] { return Form->ProgressBar1->value() == 1; }, [this] { Form->btnCancel->click(); });
    EXPECT_EQ(Fetch(UM_DOWNLOAD_FIRMWARE, Server->Url(QStringLiteral("/fw.hex"))), std::nullopt);
    EXPECT_TRUE(Form->FCancelled);
    EXPECT_DOUBLE_EQ(Form->percentageDownloaded, 1.0);
    EXPECT_TRUE(FilesUnderDataHome().isEmpty());

    // Closing the window is Cancel too.
    WhenWaiting([this] { return Form->ProgressBar1->value() == 1; }, [this] { Form->close(); });
    EXPECT_EQ(Fetch(UM_DOWNLOAD_FIRMWARE, Server->Url(QStringLiteral("/fw.hex"))), std::nullopt);
    EXPECT_TRUE(Form->FCancelled);
    EXPECT_TRUE(FilesUnderDataHome().isEmpty());

    // The window is ready for the next request.
    Server->SetRoute(QStringLiteral("/ok.txt"), TTestResponse::Reply("[A]\nVersion=1\n"));
    // A fresh request after two cancels succeeds, and FCancelled is cleared again.
    EXPECT_EQ(Fetch(UM_CHECK_VERSION, Server->Url(QStringLiteral("/ok.txt"))), std::nullopt);
    EXPECT_FALSE(Form->FCancelled);
    EXPECT_EQ(Form->FResponseString, QStringLiteral("[A]\nVersion=1\n"));
}

// One failure scenario. Arrange prepares the server, window or environment and returns the address
// to request. Expected only needs to appear somewhere in the reason text.
struct TFailureCase {
    const char *Name;
    TUpdateMode Mode;
    std::function<QString(UpdateTransferTest &)> Arrange; // returns the address to fetch
    QString Expected; // a part of the reason
};

TEST_F(UpdateTransferTest, EveryFailureEndsTheWaitWithAReasonAndStoresNothing)
{
    // The limits match the sizes named in the expected reasons. The "too large" cases send one
    // byte more than these.
    const qint64 manifestLimit = 64 * 1024;
    const qint64 imageLimit = 16 * 1024 * 1024;
    std::unique_ptr<THttpsTestServer> other;
    // Starts a second server with the given certificate identity. It answers every path, so an
    // empty request log afterwards shows the window refused it before sending anything.
    const auto serveAs = [&other](const TServerIdentity &Identity) {
        other = MakeServer(Identity);
        other->SetDefaultResponse(TTestResponse::Reply("[MORAK_QUAD]\nVersion=9\n"));
        return other->Url(QStringLiteral("/fw.hex"));
    };
    const TFailureCase cases[] = {
        {"not found", UM_DOWNLOAD_FIRMWARE,
         [](UpdateTransferTest &T) { return T.Server->Url(QStringLiteral("/missing.hex")); },
         QStringLiteral("HTTP 404 (Not Found)")},
        {"server error", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             T.Server->SetRoute(
                 QStringLiteral("/m.txt"),
                 TTestResponse::Reply("[MORAK_QUAD]\nVersion=6\n").WithStatus(500, "Internal Server Error"));
             return T.Server->Url(QStringLiteral("/m.txt"));
         },
         QStringLiteral("HTTP 500 (Internal Server Error)")},
        {"server error on the image", UM_DOWNLOAD_FIRMWARE,
         [](UpdateTransferTest &T) {
             T.Server->SetRoute(QStringLiteral("/e.hex"),
                                TTestResponse::Reply(":00000001FF\r\n").WithStatus(503, "Busy"));
             return T.Server->Url(QStringLiteral("/e.hex"));
         },
         QStringLiteral("HTTP 503")},
        {"signed by another CA", UM_CHECK_VERSION,
         [&](UpdateTransferTest &) { return serveAs(TestCertificates().OtherCaServer); },
         QStringLiteral("certificate was refused")},
        {"self-signed", UM_DOWNLOAD_FIRMWARE,
         [&](UpdateTransferTest &) { return serveAs(TestCertificates().SelfSigned); },
         QStringLiteral("certificate was refused")},
        {"issued for another host", UM_DOWNLOAD_FIRMWARE,
         [&](UpdateTransferTest &) { return serveAs(TestCertificates().WrongHost); },
         QStringLiteral("certificate was refused")},
        {"test CA not given: system trust alone", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             // With the variable unset, only the system's trust store is used. The test CA is not
             // in it, so the server's certificate is refused.
             T.SaveEnv("KORVANE_UPDATE_CA_FILE", std::nullopt);
             return T.Server->Url(QStringLiteral("/m.txt"));
         },
         QStringLiteral("certificate was refused")},
        {"only the other CA given", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             // The given CA is not the one that signed the server's certificate, so trusting it
             // alone is not enough.
             T.SaveEnv("KORVANE_UPDATE_CA_FILE", TestCertificates().OtherCaFile.toUtf8());
             return T.Server->Url(QStringLiteral("/m.txt"));
         },
         QStringLiteral("certificate was refused")},
        {"CA file missing", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             T.SaveEnv("KORVANE_UPDATE_CA_FILE", QByteArray("/nonexistent/ca.pem"));
             return T.Server->Url(QStringLiteral("/m.txt"));
         },
         QStringLiteral("Unable to read the CA file /nonexistent/ca.pem")},
        {"CA file without a certificate", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             // The file goes in the data home root, and filesBefore is taken after Arrange. This
             // file is therefore not counted as something the window stored.
             const QString path = T.DataHome.path() + QStringLiteral("/not-a-ca.pem");
             QFile file(path);
             EXPECT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("hello\n");
             file.close();
             T.SaveEnv("KORVANE_UPDATE_CA_FILE", path.toUtf8());
             return T.Server->Url(QStringLiteral("/m.txt"));
         },
         QStringLiteral("holds no PEM certificate")},
        {"no answer", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             // The reason reports the timeout in seconds: 300 ms is written as 0.3.
             T.Form->SetTimeoutMs(300);
             T.Server->SetRoute(QStringLiteral("/silent"), TTestResponse::Silent());
             return T.Server->Url(QStringLiteral("/silent"));
         },
         QStringLiteral("did not answer within 0.3 seconds")},
        {"answer stops midway", UM_DOWNLOAD_FIRMWARE,
         [](UpdateTransferTest &T) {
             T.Form->SetTimeoutMs(300);
             // Half of the 5000 bytes arrive and then nothing more does. The same timeout reason
             // is expected as for a server that never answers.
             T.Server->SetRoute(QStringLiteral("/half.hex"),
                                TTestResponse::Reply(QByteArray(5000, 'h')).StalledAfter(2500));
             return T.Server->Url(QStringLiteral("/half.hex"));
         },
         QStringLiteral("did not answer within 0.3 seconds")},
        {"nobody listening", UM_CHECK_VERSION,
         [](UpdateTransferTest &) {
             // The server is a local variable, so it is destroyed when the lambda returns and
             // nothing listens on its port when Fetch runs.
             THttpsTestServer closed(TestCertificates().Server);
             EXPECT_TRUE(closed.Listen());
             return closed.Url(QStringLiteral("/m.txt")); // the server is gone when this returns
         },
         QStringLiteral("refused")},
        {"redirect to http", UM_DOWNLOAD_FIRMWARE,
         [](UpdateTransferTest &T) {
             // The redirect points to plain http on the same port. The loop below checks that
             // /plain.hex was never requested.
             T.Server->Redirect(QStringLiteral("/fw.hex"),
                                QStringLiteral("http://127.0.0.1:%1/plain.hex").arg(T.Server->Port()));
             return T.Server->Url(QStringLiteral("/fw.hex"));
         },
         QStringLiteral("Refused a redirect to \"http://127.0.0.1:")},
        {"redirect to another scheme", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             T.Server->Redirect(QStringLiteral("/m.txt"), QStringLiteral("ftp://127.0.0.1/m.txt"));
             return T.Server->Url(QStringLiteral("/m.txt"));
         },
         QStringLiteral("only https:// addresses are accepted")},
        {"too many redirects", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             // A chain of 20 hops, well past the limit of 5. BoundariesAreInclusive shows that
             // exactly 5 are still followed.
             for (int i = 0; i < 20; ++i)
                 T.Server->Redirect(QStringLiteral("/hop%1").arg(i), QStringLiteral("/hop%1").arg(i + 1));
             return T.Server->Url(QStringLiteral("/hop0"));
         },
         QStringLiteral("Too many redirects (more than 5)")},
        {"redirect loop", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) {
             // A redirect to itself is caught by the same hop limit.
             T.Server->Redirect(QStringLiteral("/loop"), QStringLiteral("/loop"));
             return T.Server->Url(QStringLiteral("/loop"));
         },
         QStringLiteral("Too many redirects")},
        {"manifest too large, announced", UM_CHECK_VERSION,
         [=](UpdateTransferTest &T) {
             // 65536 + 1 = 65537 bytes with a length header. The next case sends the same body
             // without one, so the limit is tested both ways.
             T.Server->SetRoute(QStringLiteral("/big.txt"), TTestResponse::Reply(QByteArray(manifestLimit + 1, ';')));
             return T.Server->Url(QStringLiteral("/big.txt"));
         },
         QStringLiteral("larger than the 64 KiB allowed for an update manifest")},
        {"manifest too large, not announced", UM_CHECK_VERSION,
         [=](UpdateTransferTest &T) {
             T.Server->SetRoute(QStringLiteral("/big.txt"),
                                TTestResponse::Reply(QByteArray(manifestLimit + 1, ';')).WithoutLength());
             return T.Server->Url(QStringLiteral("/big.txt"));
         },
         QStringLiteral("larger than the 64 KiB")},
        {"image too large, announced", UM_DOWNLOAD_FIRMWARE,
         [=](UpdateTransferTest &T) {
             // 16777216 + 1 = 16777217 bytes, again once with and once without a length header.
             T.Server->SetRoute(QStringLiteral("/big.hex"), TTestResponse::Reply(QByteArray(imageLimit + 1, 'F')));
             return T.Server->Url(QStringLiteral("/big.hex"));
         },
         QStringLiteral("larger than the 16 MiB allowed for a firmware image")},
        {"image too large, not announced", UM_DOWNLOAD_FIRMWARE,
         [=](UpdateTransferTest &T) {
             T.Server->SetRoute(QStringLiteral("/big.hex"),
                                TTestResponse::Reply(QByteArray(imageLimit + 1, 'F')).WithoutLength());
             return T.Server->Url(QStringLiteral("/big.hex"));
         },
         QStringLiteral("larger than the 16 MiB")},
        {"empty image", UM_DOWNLOAD_FIRMWARE,
         [](UpdateTransferTest &T) {
             // A zero-length body is refused for a firmware image.
             T.Server->SetRoute(QStringLiteral("/empty.hex"), TTestResponse::Reply(QByteArray()));
             return T.Server->Url(QStringLiteral("/empty.hex"));
         },
         QStringLiteral("empty firmware image")},
        {"image cannot be written", UM_DOWNLOAD_FIRMWARE,
         [](UpdateTransferTest &T) {
             // A folder stands where the file would go.
             EXPECT_TRUE(QDir().mkpath(T.Folder() + QStringLiteral("/blocked.hex/inside")));
             // A directory named blocked.hex already exists in the folder, so the image cannot be
             // saved under that name.
             T.Server->SetRoute(QStringLiteral("/blocked.hex"), TTestResponse::Reply("data"));
             return T.Server->Url(QStringLiteral("/blocked.hex"));
         },
         QStringLiteral("Unable to save the firmware image as")},
        {"plain http address", UM_CHECK_VERSION,
         [](UpdateTransferTest &T) { return QStringLiteral("http://127.0.0.1:%1/m.txt").arg(T.Server->Port()); },
         QStringLiteral("Only https:// addresses are accepted: \"http://127.0.0.1:")},
        {"malformed address", UM_DOWNLOAD_FIRMWARE, [](UpdateTransferTest &) { return QStringLiteral("fw.hex"); },
         QStringLiteral("Only https:// addresses are accepted: \"fw.hex\"")},
    };
    // A working manifest route, so cases that request /m.txt fail for the reason they set up, not
    // for a missing route.
    Server->SetRoute(QStringLiteral("/m.txt"), TTestResponse::Reply("[MORAK_QUAD]\nVersion=9\n"));
    for (const TFailureCase &c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts without the download folder, so leftovers from the previous case cannot
        // affect the file comparison.
        QDir(Folder()).removeRecursively();
        // Only requests made after this point belong to this case, which limits the redirect check
        // below to them.
        const int requestsBefore = int(Server->Requests().size());
        const QString url = c.Arrange(*this);
        // Taken after Arrange, so files Arrange made itself are not counted. The assertion then
        // shows the failed request added nothing.
        const QStringList filesBefore = FilesUnderDataHome();
        const std::optional<QString> error = Fetch(c.Mode, url);
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->contains(c.Expected)) << error->toStdString();
        // The window keeps the same reason text that was thrown.
        EXPECT_EQ(Form->ErrorText(), *error);
        EXPECT_FALSE(Form->FCancelled);
        EXPECT_FALSE(Form->isVisible());
        // Not busy means the next request can start after a failure.
        EXPECT_FALSE(Form->IsBusy());
        if (c.Mode == UM_CHECK_VERSION) {
            EXPECT_TRUE(Form->FResponseString.isEmpty());
        }
        EXPECT_EQ(FilesUnderDataHome(), filesBefore);
        // A refused redirect is never followed.
        for (qsizetype i = requestsBefore; i < Server->Requests().size(); ++i) {
            EXPECT_NE(Server->Requests()[i].Path, QStringLiteral("/plain.hex"));
        }
        // A refused server never even hears the request.
        if (other) {
            EXPECT_TRUE(other->Requests().isEmpty());
            other.reset();
        }
        // Undoes Arrange's changes to the timeout and the CA variable. SaveEnv adds a new entry
        // each time, and TearDown's reverse walk still restores the pre-test value.
        Form->SetTimeoutMs(TfrmCheckUpdate::DefaultTimeoutMs);
        SaveEnv("KORVANE_UPDATE_CA_FILE", TestCertificates().CaFile.toUtf8());
    }
}

TEST_F(UpdateTransferTest, BoundariesAreInclusive)
{
    // Exactly 64 × 1024 = 65536 bytes: the limit itself is still accepted.
    Server->SetRoute(QStringLiteral("/m.txt"), TTestResponse::Reply(QByteArray(64 * 1024, ';')));
    EXPECT_EQ(Fetch(UM_CHECK_VERSION, Server->Url(QStringLiteral("/m.txt"))), std::nullopt);
    EXPECT_EQ(Form->FResponseString.size(), 64 * 1024);

    Server->SetRoute(QStringLiteral("/fw.hex"),
                     TTestResponse::Reply(QByteArray(16 * 1024 * 1024, 'F')).WithoutLength());
    // Exactly 16 MiB with no length header is stored whole, so the byte count during the transfer
    // stops only beyond the limit.
    EXPECT_EQ(Fetch(UM_DOWNLOAD_FIRMWARE, Server->Url(QStringLiteral("/fw.hex"))), std::nullopt);
    EXPECT_EQ(QFileInfo(Folder() + QStringLiteral("/fw.hex")).size(), 16 * 1024 * 1024);

    // Five redirects are still followed.
    for (int i = 0; i < 5; ++i)
        Server->Redirect(QStringLiteral("/r%1").arg(i), QStringLiteral("/r%1").arg(i + 1));
    // r0 through r4 each redirect once (five hops) before r5 answers.
    Server->SetRoute(QStringLiteral("/r5"), TTestResponse::Reply("[A]\n"));
    EXPECT_EQ(Fetch(UM_CHECK_VERSION, Server->Url(QStringLiteral("/r0"))), std::nullopt);
    EXPECT_EQ(Form->FResponseString, QStringLiteral("[A]\n"));
}

TEST_F(UpdateTransferTest, OneRequestAtATime)
{
    Server->SetRoute(QStringLiteral("/slow"), TTestResponse::Silent());
    // Starts the request without waiting, so the window is still busy when the second request is
    // tried.
    Form->CheckForUpdate(Server->Url(QStringLiteral("/slow")));
    EXPECT_TRUE(Form->IsBusy());
    // A second request while one is running throws instead of starting.
    EXPECT_THROW(Form->DownloadUpdate(Server->Url(QStringLiteral("/fw.hex"))), EUpdateTransferError);
    Form->btnCancel->click();
    // After Cancel, waiting returns without a reason, and the window is free again.
    EXPECT_NO_THROW(Form->WaitForCompletion());
    EXPECT_FALSE(Form->IsBusy());
    EXPECT_TRUE(Form->FCancelled);
}

} // namespace
