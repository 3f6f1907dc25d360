#pragma once
// Certificates for the loopback HTTPS server, made once per test process with
// the openssl command in a temporary folder:
//   CaFile            a test CA (PEM), to hand to the client as trusted
//   Server            127.0.0.1 / localhost, signed by that CA
//   WrongHost         signed by that CA, for another host name
//   OtherCaFile       an unrelated CA, and OtherCaServer signed by it
//   SelfSigned        127.0.0.1 / localhost, signed by itself
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace testsupport {

struct TServerIdentity {
    QSslCertificate Certificate;
    QSslKey Key;
};

struct TTestCertificates {
    bool Valid = false;
    QString Error; // what failed when not valid
    QString Folder;
    QString CaFile;
    QString OtherCaFile;
    TServerIdentity Server;
    TServerIdentity WrongHost;
    TServerIdentity OtherCaServer;
    TServerIdentity SelfSigned;
};

const TTestCertificates &TestCertificates();

} // namespace testsupport
