#include "support/TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

namespace {

class TMaker {
public:
    explicit TMaker(TTestCertificates &Out) : FOut(Out) { }

    bool Run(const QStringList &Args)
    {
        QProcess openssl;
        openssl.setWorkingDirectory(FOut.Folder);
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"), Args);
        if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit
            || openssl.exitCode() != 0) {
            FOut.Error = QStringLiteral("openssl %1 failed: %2%3")
                             .arg(Args.join(QLatin1Char(' ')), openssl.errorString(),
                                  QString::fromLocal8Bit(openssl.readAll()));
            return false;
        }
        return true;
    }

    bool Write(const QString &Name, const QByteArray &Text)
    {
        QFile file(FOut.Folder + QLatin1Char('/') + Name);
        if (file.open(QIODevice::WriteOnly) && file.write(Text) == Text.size())
            return true;
        FOut.Error = QStringLiteral("cannot write %1").arg(file.fileName());
        return false;
    }

    // A CA: Name.key and Name.pem.
    bool MakeCa(const QString &Name, const QString &CommonName)
    {
        return Run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                    QStringLiteral("-nodes"), QStringLiteral("-keyout"), Name + QStringLiteral(".key"),
                    QStringLiteral("-out"), Name + QStringLiteral(".pem"), QStringLiteral("-days"), QStringLiteral("3"),
                    QStringLiteral("-subj"), QStringLiteral("/CN=") + CommonName, QStringLiteral("-addext"),
                    QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
                    QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")});
    }

    // A server certificate for AltNames, signed by the CA Ca (or by itself when empty).
    bool MakeServer(const QString &Name, const QString &AltNames, const QString &Ca, TServerIdentity &Identity)
    {
        const QString ext = Name + QStringLiteral(".ext");
        if (!Write(ext,
                   QStringLiteral("subjectAltName=%1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
                       .arg(AltNames)
                       .toLatin1()))
            return false;
        const QString key = Name + QStringLiteral(".key");
        const QString pem = Name + QStringLiteral(".pem");
        if (Ca.isEmpty()) {
            if (!Run({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), pem,
                      QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-subj"),
                      QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                      QStringLiteral("subjectAltName=") + AltNames}))
                return false;
        } else {
            const QString csr = Name + QStringLiteral(".csr");
            if (!Run({QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                      QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                      QStringLiteral("-nodes"), QStringLiteral("-keyout"), key, QStringLiteral("-out"), csr,
                      QStringLiteral("-subj"), QStringLiteral("/CN=") + Name})
                || !Run({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), csr,
                         QStringLiteral("-CA"), Ca + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
                         Ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), pem,
                         QStringLiteral("-days"), QStringLiteral("3"), QStringLiteral("-extfile"), ext}))
                return false;
        }
        return Load(key, pem, Identity);
    }

    bool Load(const QString &Key, const QString &Pem, TServerIdentity &Identity)
    {
        QFile keyFile(FOut.Folder + QLatin1Char('/') + Key);
        QFile pemFile(FOut.Folder + QLatin1Char('/') + Pem);
        if (!keyFile.open(QIODevice::ReadOnly) || !pemFile.open(QIODevice::ReadOnly)) {
            FOut.Error = QStringLiteral("cannot read %1 or %2").arg(Key, Pem);
            return false;
        }
        Identity.Key = QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem);
        const QList<QSslCertificate> certificates = QSslCertificate::fromData(pemFile.readAll(), QSsl::Pem);
        if (Identity.Key.isNull() || certificates.isEmpty()) {
            FOut.Error = QStringLiteral("cannot load %1 or %2").arg(Key, Pem);
            return false;
        }
        Identity.Certificate = certificates.first();
        return true;
    }

private:
    TTestCertificates &FOut;
};

} // namespace

const TTestCertificates &TestCertificates()
{
    static std::unique_ptr<QTemporaryDir> folder;
    static TTestCertificates certificates;
    static bool made = false;
    if (made)
        return certificates;
    made = true;
    folder = std::make_unique<QTemporaryDir>();
    if (!folder->isValid()) {
        certificates.Error = QStringLiteral("no temporary folder");
        return certificates;
    }
    certificates.Folder = folder->path();
    const QString loopback = QStringLiteral("IP:127.0.0.1,DNS:localhost");
    TMaker maker(certificates);
    certificates.Valid = maker.MakeCa(QStringLiteral("ca"), QStringLiteral("Korvane Test CA"))
        && maker.MakeCa(QStringLiteral("other-ca"), QStringLiteral("Unrelated Test CA"))
        && maker.MakeServer(QStringLiteral("server"), loopback, QStringLiteral("ca"), certificates.Server)
        && maker.MakeServer(QStringLiteral("wrong-host"), QStringLiteral("DNS:update.example.org"),
                            QStringLiteral("ca"), certificates.WrongHost)
        && maker.MakeServer(QStringLiteral("other-ca-server"), loopback, QStringLiteral("other-ca"),
                            certificates.OtherCaServer)
        && maker.MakeServer(QStringLiteral("self-signed"), loopback, QString(), certificates.SelfSigned);
    certificates.CaFile = certificates.Folder + QStringLiteral("/ca.pem");
    certificates.OtherCaFile = certificates.Folder + QStringLiteral("/other-ca.pem");
    return certificates;
}

} // namespace testsupport
