#include "app/uFrmCheckUpdate.h"

#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <QVBoxLayout>

#include "firmware/uUpdateFileName.h"
#include "firmware/uUpdateSettings.h"

TfrmCheckUpdate *frmCheckUpdate = nullptr;

const QString TfrmCheckUpdate::UserAgent = QStringLiteral("Korvane Update Client/1.0");

namespace {

const QString CheckingText = QStringLiteral("Checking for firmware update...");
const QString DownloadingText = QStringLiteral("Downloading new firmware...");

// A CA file is a few certificates; anything larger is not one.
constexpr qint64 MaxCaFileBytes = 1024 * 1024;
// Where the progress bar stands while the answer's length is unknown.
constexpr int UnknownLengthProgress = 10;

// Text from the server, fit for a message: printable, short.
QString PrintableFromServer(const QByteArray &Bytes)
{
    QString text;
    for (QChar c : QString::fromUtf8(Bytes.left(200))) {
        if (c.isPrint())
            text += c;
        if (text.size() >= 80)
            break;
    }
    return text.trimmed();
}

QString SecondsText(int Ms)
{
    return QString::number(Ms / 1000.0, 'g', 3);
}

// The system's trusted certificates plus those of the extra CA file, always
// verified. Raises when the CA file is named but cannot be used: silently
// trusting less than asked would only turn into a puzzling refusal later.
QSslConfiguration UpdateSslConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString caFile = UpdateCaFile();
    if (caFile.isEmpty())
        return config;
    QFile file(caFile);
    if (!file.open(QIODevice::ReadOnly))
        throw EUpdateTransferError(QStringLiteral("Unable to read the CA file %1: %2").arg(caFile, file.errorString()));
    if (file.size() > MaxCaFileBytes)
        throw EUpdateTransferError(
            QStringLiteral("The CA file %1 is too large to be a list of certificates.").arg(caFile));
    const QList<QSslCertificate> extra = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
    if (extra.isEmpty())
        throw EUpdateTransferError(QStringLiteral("The CA file %1 holds no PEM certificate.").arg(caFile));
    // Setting the list (adding to it too) turns off the on-demand loading of
    // the system's certificates, so they are loaded here.
    config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    return config;
}

} // namespace

TfrmCheckUpdate::TfrmCheckUpdate(QWidget *AOwner)
    : QWidget(AOwner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("frmCheckUpdate"));
    setWindowTitle(QStringLiteral("Update Progress"));
    // Never the window that keeps the application running.
    setAttribute(Qt::WA_QuitOnClose, false);

    Label1 = new QLabel(CheckingText, this);
    Label1->setObjectName(QStringLiteral("Label1"));
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setObjectName(QStringLiteral("ProgressBar1"));
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setAccessibleName(QStringLiteral("Progress"));
    btnCancel = new QPushButton(QStringLiteral("Cancel"), this);
    btnCancel->setObjectName(QStringLiteral("btnCancel"));
    connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(btnCancel); });

    auto *buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(btnCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addWidget(ProgressBar1);
    layout->addLayout(buttons);

    setFixedSize(339, 108);

    // Redirects, cookies and the user agent are set per request (below);
    // the manager keeps its default cookie jar, which accepts cookies.
    NetHTTPClient1 = new QNetworkAccessManager(this);
    NetHTTPClient1->setObjectName(QStringLiteral("NetHTTPClient1"));

    FTimeout = new QTimer(this);
    FTimeout->setSingleShot(true);
    connect(FTimeout, &QTimer::timeout, this, [this] { RequestTimedOut(); });
}

TfrmCheckUpdate::~TfrmCheckUpdate()
{
    if (FReply) {
        FReply->disconnect(this);
        FReply->abort();
    }
    if (FWaitLoop)
        FWaitLoop->quit();
    if (frmCheckUpdate == this)
        frmCheckUpdate = nullptr;
}

void TfrmCheckUpdate::CheckForUpdate(const QString &Url)
{
    StartRequest(UM_CHECK_VERSION, Url, CheckingText);
}

void TfrmCheckUpdate::DownloadUpdate(const QString &Url)
{
    FDownloadUrl = Url;
    StartRequest(UM_DOWNLOAD_FIRMWARE, Url, DownloadingText);
}

void TfrmCheckUpdate::StartRequest(TUpdateMode Mode, const QString &Url, const QString &LabelText)
{
    if (IsBusy())
        throw EUpdateTransferError(QStringLiteral("An update request is already running."));
    QNetworkRequest request;
    try {
        const QUrl url(Url);
        if (!IsAcceptedUpdateUrl(url))
            throw EUpdateTransferError(QStringLiteral("Only https:// addresses are accepted: \"%1\"").arg(Url));
        request.setUrl(url);
        request.setSslConfiguration(UpdateSslConfiguration());
    } catch (const EUpdateTransferError &E) {
        FErrorText = QString::fromStdString(E.what());
        throw;
    }
    request.setHeader(QNetworkRequest::UserAgentHeader, UserAgent);
    // Redirects are followed by the manager, which refuses a step down from
    // https to http, follows no other scheme and counts them; ReplyRedirected
    // checks each one as well.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(MaxRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Every request makes its own connection, so its certificate is checked
    // against the trust of this request, never taken from an earlier one.
    NetHTTPClient1->clearConnectionCache();

    FUpdateMode = Mode;
    Label1->setText(LabelText);
    FRequestCompleted = false;
    FCancelled = false;
    FErrorText.clear();
    FSslErrors.clear();
    FRedirects = 0;
    if (Mode == UM_CHECK_VERSION)
        FResponseString.clear();
    FBody.Reset(Mode == UM_CHECK_VERSION ? MaxManifestBytes : MaxFirmwareImageBytes);
    btnCancel->setEnabled(true);
    percentageDownloaded = 0;
    ProgressBar1->setValue(0);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();

    QNetworkReply *reply = NetHTTPClient1->get(request);
    FReply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this] { ReplyReadyRead(); });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] { ReplyMetaDataChanged(); });
    connect(reply, &QNetworkReply::redirected, this, [this](const QUrl &To) { ReplyRedirected(To); });
    connect(reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &Errors) {
        for (const QSslError &error : Errors)
            FSslErrors += (FSslErrors.isEmpty() ? QString() : QStringLiteral("; ")) + error.errorString();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { NetHTTPClient1RequestCompleted(reply); });
    FTimeout->start(FTimeoutMs);
}

void TfrmCheckUpdate::WaitForCompletion()
{
    if (!FRequestCompleted && !FWaitLoop) {
        QEventLoop loop;
        FWaitLoop = &loop;
        loop.exec();
        FWaitLoop = nullptr;
        // The loop also ends when the application quits: the request ends
        // there as if cancelled.
        if (!FRequestCompleted) {
            FCancelled = true;
            if (FReply)
                FReply->abort();
            FRequestCompleted = true;
        }
    }
    hide();
    if (!FCancelled && !FErrorText.isEmpty())
        throw EUpdateTransferError(FErrorText);
}

void TfrmCheckUpdate::btnCancelClick(QObject *)
{
    FCancelled = true;
    btnCancel->setEnabled(false);
    // Ended at once rather than at the next data: a server that sends
    // nothing would otherwise hold the window until the time-out.
    if (FReply)
        FReply->abort();
}

void TfrmCheckUpdate::NetHTTPClient1ReceiveData(qint64 ContentLength, qint64 ReadCount, bool &Abort)
{
    if (ContentLength > 0) {
        percentageDownloaded = double(ReadCount) / double(ContentLength) * 100.0;
        ProgressBar1->setValue(int(qBound(0.0, percentageDownloaded, 100.0)));
    } else {
        ProgressBar1->setValue(UnknownLengthProgress);
    }
    if (FCancelled)
        Abort = true;
}

qint64 TfrmCheckUpdate::AnnouncedLength() const
{
    if (!FReply)
        return -1;
    bool ok = false;
    const qint64 length = FReply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    return ok ? length : -1;
}

QString TfrmCheckUpdate::TooLargeText() const
{
    return QStringLiteral("The answer is larger than the %1 allowed for %2.")
        .arg(TBoundedBody::SizeText(FBody.Limit()),
             FUpdateMode == UM_CHECK_VERSION ? QStringLiteral("an update manifest")
                                             : QStringLiteral("a firmware image"));
}

void TfrmCheckUpdate::ReplyMetaDataChanged()
{
    if (!FReply)
        return;
    FTimeout->start(FTimeoutMs);
    // Refused before a byte of the body is read when its length says so.
    if (FBody.TooLargeAnnounced(AnnouncedLength()))
        Fail(TooLargeText());
}

void TfrmCheckUpdate::ReplyReadyRead()
{
    if (!FReply)
        return;
    FTimeout->start(FTimeoutMs);
    if (!FBody.ReadFrom(*FReply)) {
        Fail(TooLargeText());
        return;
    }
    // Progress after every piece (the manager's own progress signal is
    // throttled and would miss the last piece before a pause).
    bool abort = false;
    NetHTTPClient1ReceiveData(AnnouncedLength(), FBody.Data().size(), abort);
    if (abort && FReply)
        FReply->abort();
}

void TfrmCheckUpdate::ReplyRedirected(const QUrl &Url)
{
    if (!FReply)
        return;
    FTimeout->start(FTimeoutMs);
    if (++FRedirects > MaxRedirects) {
        Fail(QStringLiteral("Too many redirects (more than %1).").arg(MaxRedirects));
        return;
    }
    if (!IsAcceptedUpdateUrl(Url)) {
        Fail(QStringLiteral("Refused a redirect to \"%1\": only https:// addresses are accepted.")
                 .arg(Url.toDisplayString()));
        return;
    }
    // Whatever the redirecting answer carried is not part of the body.
    FBody.Reset(FBody.Limit());
}

void TfrmCheckUpdate::RequestTimedOut()
{
    Fail(QStringLiteral("The update server did not answer within %1 seconds.").arg(SecondsText(FTimeoutMs)));
}

void TfrmCheckUpdate::Fail(const QString &Message)
{
    if (FErrorText.isEmpty())
        FErrorText = Message;
    if (FReply)
        FReply->abort();
}

void TfrmCheckUpdate::NetHTTPClient1RequestCompleted(QNetworkReply *Reply)
{
    if (Reply != FReply)
        return;
    FTimeout->stop();
    FReply = nullptr;
    Reply->deleteLater();

    if (!FCancelled && FErrorText.isEmpty()) {
        if (!FBody.ReadFrom(*Reply)) {
            FErrorText = TooLargeText();
        } else {
            const QVariant statusAttribute = Reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
            const QByteArray location = Reply->rawHeader("Location");
            if (Reply->error() == QNetworkReply::TooManyRedirectsError) {
                FErrorText = QStringLiteral("Too many redirects (more than %1).").arg(MaxRedirects);
            } else if (Reply->error() == QNetworkReply::InsecureRedirectError
                       || (status >= 300 && status <= 399 && !location.isEmpty())) {
                // A redirect that was not followed: to http, or to a scheme
                // the manager does not speak.
                FErrorText = QStringLiteral("Refused a redirect to \"%1\": only https:// addresses are accepted.")
                                 .arg(Reply->url().resolved(QUrl::fromEncoded(location)).toDisplayString());
            } else if (status != 0 && (status < 200 || status > 299)) {
                const QString reason
                    = PrintableFromServer(Reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
                FErrorText = QStringLiteral("The update server answered HTTP %1%2 for %3")
                                 .arg(status)
                                 .arg(reason.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(reason),
                                      Reply->url().toDisplayString());
            } else if (Reply->error() == QNetworkReply::SslHandshakeFailedError) {
                FErrorText = QStringLiteral("The update server's certificate was refused: %1")
                                 .arg(FSslErrors.isEmpty() ? Reply->errorString() : FSslErrors);
            } else if (Reply->error() != QNetworkReply::NoError) {
                FErrorText = Reply->errorString();
            } else if (status == 0) {
                FErrorText = QStringLiteral("No HTTP answer from %1").arg(Reply->url().toDisplayString());
            } else if (FUpdateMode == UM_CHECK_VERSION) {
                FResponseString = QString::fromUtf8(FBody.Data());
            } else {
                SaveResponseToFile();
            }
        }
    }
    FBody.Reset(FBody.Limit());
    FRequestCompleted = true;
    btnCancel->setEnabled(false);
    if (FWaitLoop)
        FWaitLoop->quit();
}

QString TfrmCheckUpdate::GetDownloadPath()
{
    const QString folder = UpdateDownloadFolder();
    // The roaming folder itself may be missing on a fresh Linux account.
    QDir().mkpath(folder);
    return folder;
}

QString TfrmCheckUpdate::GetFileNameFromUrl(const QString &Url)
{
    return DownloadFileNameFromUrl(Url);
}

QString TfrmCheckUpdate::GetLocalFirmwareFilePath()
{
    return GetDownloadPath() + QLatin1Char('/') + GetFileNameFromUrl(FDownloadUrl);
}

void TfrmCheckUpdate::SaveResponseToFile()
{
    const QByteArray &body = FBody.Data();
    if (body.isEmpty()) {
        FErrorText = QStringLiteral("The update server sent an empty firmware image.");
        return;
    }
    const QString path = GetLocalFirmwareFilePath();
    // Written under a temporary name beside it and renamed over any file of
    // that name only when complete.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(body) != body.size() || !file.commit()) {
        FErrorText = QStringLiteral("Unable to save the firmware image as %1: %2")
                         .arg(QDir::toNativeSeparators(path), file.errorString());
        file.cancelWriting();
    }
}

void TfrmCheckUpdate::closeEvent(QCloseEvent *Event)
{
    // Closing the window while a request runs is Cancel.
    if (FReply)
        btnCancelClick(this);
    QWidget::closeEvent(Event);
}
