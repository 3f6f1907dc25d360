#include "firmware/uFileSha256.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

QString Sha256Mismatch(const QString &APath, const QString &AExpectedHex)
{
    static const QRegularExpression digits(QStringLiteral("\\A[0-9A-Fa-f]{64}\\z"));
    if (!digits.match(AExpectedHex).hasMatch())
        return QStringLiteral("The update's Sha256 is not 64 hexadecimal digits.");
    QFile file(APath);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("The downloaded file cannot be read: ") + file.errorString() + QLatin1Char('.');
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QStringLiteral("The downloaded file cannot be read: ") + file.errorString() + QLatin1Char('.');
    const QString actual = QString::fromLatin1(hash.result().toHex());
    if (actual.compare(AExpectedHex, Qt::CaseInsensitive) == 0)
        return {};
    return QStringLiteral("Its SHA-256 is ") + actual + QStringLiteral(", the update names ") + AExpectedHex.toLower()
        + QLatin1Char('.');
}
