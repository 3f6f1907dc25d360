#pragma once
// An HTTPS server on 127.0.0.1 inside the test process, served by the event
// loop of the thread that made it (the code under test runs that loop while
// it waits). Answers are set per path:
//
//   testsupport::THttpsTestServer Server(TestCertificates().Server);
//   ASSERT_TRUE(Server.Listen());
//   Server.SetRoute("/fw.txt", TTestResponse::Reply("[MORAK_QUAD]\nVersion=1.3.0\n"));
//   Server.Redirect("/old", Server.Url("/fw.txt"));
//   ... fetch Server.Url("/fw.txt") ...
//   EXPECT_EQ(Server.Requests().size(), 1);
//
// A path without a route answers 404 (or the default response when set).
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslServer>
#include <QString>

#include <functional>

#include "support/TestCertificates.h"

class QSslSocket;

namespace testsupport {

struct TTestResponse {
    int Status = 200;
    QByteArray Reason = "OK";
    QByteArray Body;
    QList<QPair<QByteArray, QByteArray>> Headers;
    // Without Content-Length the body runs until the server closes the connection.
    bool AnnounceLength = true;
    // Reads the request and never answers.
    bool NoAnswer = false;
    // >= 0: sends the head and this many body bytes, then nothing more.
    qsizetype StallAfter = -1;

    // Builders: Reply("body").WithStatus(500, "Oops").WithoutLength()
    static TTestResponse Reply(const QByteArray &Body)
    {
        TTestResponse response;
        response.Body = Body;
        return response;
    }
    static TTestResponse Silent()
    {
        TTestResponse response;
        response.NoAnswer = true;
        return response;
    }
    TTestResponse WithStatus(int AStatus, const QByteArray &AReason) const
    {
        TTestResponse response = *this;
        response.Status = AStatus;
        response.Reason = AReason;
        return response;
    }
    TTestResponse WithoutLength() const
    {
        TTestResponse response = *this;
        response.AnnounceLength = false;
        return response;
    }
    TTestResponse StalledAfter(qsizetype Bytes) const
    {
        TTestResponse response = *this;
        response.StallAfter = Bytes;
        return response;
    }
};

struct TRecordedRequest {
    QByteArray Method;
    QString Path;
    QMap<QByteArray, QByteArray> Headers; // names in lower case
};

class THttpsTestServer : public QObject {
    Q_OBJECT
public:
    explicit THttpsTestServer(const TServerIdentity &Identity, QObject *Parent = nullptr);
    ~THttpsTestServer() override;

    bool Listen();
    quint16 Port() const;
    // "https://127.0.0.1:<port>" + Path
    QString Url(const QString &Path) const;

    void SetRoute(const QString &Path, const TTestResponse &Response);
    void Redirect(const QString &Path, const QString &Location, int Status = 302);
    // The answer for every path without a route (404 until set).
    void SetDefaultResponse(const TTestResponse &Response)
    {
        FDefault = Response;
        FHasDefault = true;
    }

    const QList<TRecordedRequest> &Requests() const { return FRequests; }
    int RequestCount(const QString &Path) const;
    // Connections whose TLS handshake did not complete (the client refused us).
    int FailedHandshakes() const { return FFailedHandshakes; }
    // Runs when a request has been read, before it is answered.
    std::function<void(const TRecordedRequest &)> OnRequest;

private:
    void Serve(QSslSocket *Socket);
    void Answer(QSslSocket *Socket, const TRecordedRequest &Request);

    QSslServer FServer;
    QMap<QString, TTestResponse> FRoutes;
    TTestResponse FDefault;
    bool FHasDefault = false;
    QList<TRecordedRequest> FRequests;
    int FFailedHandshakes = 0;
};

} // namespace testsupport
