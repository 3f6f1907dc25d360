#include "firmware/uFileSha256.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

QString Sha256Mismatch(const QString &APath, const QString &AExpectedHex)
{
    static const QRegularExpression digits(QStringLiteral("\\A[0-9A-Fa-f]{64}\\z"));
    if (!digits.match(AExpectedHex).hasMatch())
        return QStringLiteral("the update's Sha256 is not 64 hexadecimal digits");
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("the downloaded file cannot be read: ") + file.errorString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QStringLiteral("the downloaded file cannot be read: ") + file.errorString();
    const QString actual = QString::fromLatin1(hash.result().toHex());
    if (actual.compare(AExpectedHex, Qt::CaseInsensitive) == 0)
        return {};
    return QStringLiteral("the downloaded file's SHA-256 is ") + actual + QStringLiteral(", the update names ")
        + AExpectedHex.toLower();
}
