#include "support/HttpsTestServer.h"

#include <QHostAddress>
#include <QSslConfiguration>
#include <QSslSocket>

#include <memory>

namespace testsupport {

THttpsTestServer::THttpsTestServer(const TServerIdentity &Identity, QObject *Parent) : QObject(Parent)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(Identity.Certificate);
    config.setPrivateKey(Identity.Key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    FServer.setSslConfiguration(config);
    connect(&FServer, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket *socket = FServer.nextPendingConnection())
            Serve(qobject_cast<QSslSocket *>(socket));
    });
    connect(&FServer, &QSslServer::errorOccurred, this,
            [this](QSslSocket *, QAbstractSocket::SocketError) { ++FFailedHandshakes; });
}

THttpsTestServer::~THttpsTestServer()
{
    FServer.close();
}

bool THttpsTestServer::Listen()
{
    return FServer.listen(QHostAddress::LocalHost, 0);
}

quint16 THttpsTestServer::Port() const
{
    return FServer.serverPort();
}

QString THttpsTestServer::Url(const QString &Path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(Port()).arg(Path);
}

void THttpsTestServer::SetRoute(const QString &Path, const TTestResponse &Response)
{
    FRoutes.insert(Path, Response);
}

void THttpsTestServer::Redirect(const QString &Path, const QString &Location, int Status)
{
    TTestResponse response;
    response.Status = Status;
    response.Reason = "Found";
    response.Headers.append({"Location", Location.toUtf8()});
    SetRoute(Path, response);
}

int THttpsTestServer::RequestCount(const QString &Path) const
{
    int count = 0;
    for (const TRecordedRequest &request : FRequests)
        count += request.Path == Path ? 1 : 0;
    return count;
}

void THttpsTestServer::Serve(QSslSocket *Socket)
{
    if (!Socket)
        return;
    Socket->setParent(this);
    connect(Socket, &QSslSocket::disconnected, Socket, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    const auto readRequests = [this, Socket, buffer] {
        buffer->append(Socket->readAll());
        // One request at a time; the client may keep the connection for more.
        for (;;) {
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0)
                return;
            const QList<QByteArray> lines = buffer->left(end).split('\n');
            buffer->remove(0, end + 4);
            TRecordedRequest request;
            const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
            request.Method = first.value(0);
            request.Path = QString::fromUtf8(first.value(1));
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon > 0)
                    request.Headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
            }
            FRequests.append(request);
            if (OnRequest)
                OnRequest(request);
            Answer(Socket, request);
        }
    };
    connect(Socket, &QSslSocket::readyRead, this, readRequests);
    readRequests();
}

void THttpsTestServer::Answer(QSslSocket *Socket, const TRecordedRequest &Request)
{
    TTestResponse response;
    if (auto it = FRoutes.constFind(Request.Path); it != FRoutes.constEnd()) {
        response = *it;
    } else if (FHasDefault) {
        response = FDefault;
    } else {
        response.Status = 404;
        response.Reason = "Not Found";
        response.Body = "<html><body>Not Found</body></html>";
    }
    if (response.NoAnswer)
        return;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.Status) + ' ' + response.Reason + "\r\n";
    for (const auto &header : response.Headers)
        head += header.first + ": " + header.second + "\r\n";
    if (response.AnnounceLength)
        head += "Content-Length: " + QByteArray::number(response.Body.size()) + "\r\n";
    else
        head += "Connection: close\r\n";
    head += "\r\n";
    Socket->write(head);
    if (response.StallAfter >= 0) {
        Socket->write(response.Body.left(response.StallAfter));
        Socket->flush();
        return;
    }
    Socket->write(response.Body);
    if (!response.AnnounceLength)
        Socket->disconnectFromHost();
}

} // namespace testsupport
