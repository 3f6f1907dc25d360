#pragma once
// The small progress window shown while an update check or a firmware
// download runs: a label, a progress bar and a Cancel button, over one HTTPS
// request at a time.
//
// A request always ends: with the answer, with Cancel, or with a failure
// (no connection, refused certificate, an HTTP status other than 2xx, a
// redirect to anything but https or too many of them, an answer past its
// size limit, no data for TimeoutMs, a file that cannot be written).
// WaitForCompletion raises EUpdateTransferError for a failure, with a text
// that says what went wrong.
#include <QByteArray>
#include <QNetworkReply>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <stdexcept>

#include "firmware/uBoundedBody.h"

class QCloseEvent;
class QEventLoop;
class QLabel;
class QNetworkAccessManager;

class QProgressBar;
class QPushButton;
class QTimer;

enum TUpdateMode { UM_CHECK_VERSION, UM_DOWNLOAD_FIRMWARE };

class EUpdateTransferError : public std::runtime_error {
public:
    explicit EUpdateTransferError(const QString &Message) : std::runtime_error(Message.toStdString()) { }
};

class TfrmCheckUpdate : public QWidget {
    Q_OBJECT
public:
    explicit TfrmCheckUpdate(QWidget *AOwner = nullptr);
    ~TfrmCheckUpdate() override;

    // "Korvane Update Client/1.0"
    static const QString UserAgent;
    static constexpr int DefaultTimeoutMs = 60000;
    static constexpr int MaxRedirects = 5;

    // Starts fetching the manifest at Url. Raises EUpdateTransferError when
    // the address is not an https one or the extra CA file cannot be read.
    void CheckForUpdate(const QString &Url);
    // Starts fetching the firmware image at Url (kept in FDownloadUrl).
    void DownloadUpdate(const QString &Url);
    // Lets the application run until the request has ended, then hides the
    // window. Raises EUpdateTransferError when it failed (not when cancelled).
    void WaitForCompletion();
    // A request is in flight or being waited for.
    bool IsBusy() const { return FReply != nullptr || FWaitLoop != nullptr; }

    void btnCancelClick(QObject *Sender);
    // Progress of the running request: ContentLength <= 0 when unknown.
    void NetHTTPClient1ReceiveData(qint64 ContentLength, qint64 ReadCount, bool &Abort);
    void NetHTTPClient1RequestCompleted(QNetworkReply *Reply);

    // The download folder, created when missing.
    QString GetDownloadPath();
    // Where the image of FDownloadUrl is stored: the download folder and the
    // address's last part when that is a plain file name, else
    // "KorvaneDownloadedFile.hex".
    QString GetLocalFirmwareFilePath();

    // How long a request may go without any data before it fails; tests
    // shorten it.
    void SetTimeoutMs(int Ms) { FTimeoutMs = Ms; }
    int TimeoutMs() const { return FTimeoutMs; }
    // Why the last request failed; empty when it did not.
    QString ErrorText() const { return FErrorText; }

    QLabel *Label1 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QPushButton *btnCancel = nullptr;
    QNetworkAccessManager *NetHTTPClient1 = nullptr;

protected:
    void closeEvent(QCloseEvent *Event) override;

public:
    double percentageDownloaded = 0;
    QString FResponseString;
    bool FRequestCompleted = true;
    bool FCancelled = false;
    TUpdateMode FUpdateMode = UM_CHECK_VERSION;
    QString FDownloadUrl;

private:
    void StartRequest(TUpdateMode Mode, const QString &Url, const QString &LabelText);
    // Records the first failure of the running request and aborts it.
    void Fail(const QString &Message);
    void ReplyMetaDataChanged();
    void ReplyReadyRead();
    // The body's length as the answer announces it; -1 when it does not.
    qint64 AnnouncedLength() const;
    QString TooLargeText() const;
    void ReplyRedirected(const QUrl &Url);
    void RequestTimedOut();
    // Writes the body under a temporary name and renames it into place.
    void SaveResponseToFile();
    static QString GetFileNameFromUrl(const QString &Url);

    QPointer<QNetworkReply> FReply;
    TBoundedBody FBody;
    QString FErrorText;
    QString FSslErrors;
    int FRedirects = 0;
    int FTimeoutMs = DefaultTimeoutMs;
    QTimer *FTimeout = nullptr;
    QEventLoop *FWaitLoop = nullptr;
};

// The update window, created by the program entry after the main window and
// kept until the application ends.
extern TfrmCheckUpdate *frmCheckUpdate;
