#include "firmware/uUpdateFileName.h"

#include <QStringList>

const char *const FallbackDownloadFileName = "KorvaneDownloadedFile.hex";

namespace {

bool IsNameChar(QChar C)
{
    const char16_t c = C.unicode();
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' || c == u'-'
        || c == u'_';
}

// Device names that Windows opens as devices whatever the folder or extension.
bool IsReservedDeviceName(const QString &Name)
{
    const QString stem = Name.section(QLatin1Char('.'), 0, 0).toUpper();
    static const QStringList plain = {QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
                                      QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    if (plain.contains(stem))
        return true;
    return stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT")))
        && stem[3] >= u'0' && stem[3] <= u'9';
}

} // namespace

QString LastAddressPart(const QString &Url)
{
    const qsizetype slash = Url.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? Url : Url.mid(slash + 1);
}

bool IsSafeDownloadFileName(const QString &Name)
{
    if (Name.isEmpty() || Name.size() > MaxDownloadFileNameLength || Name.startsWith(QLatin1Char('.')))
        return false;
    for (QChar c : Name)
        if (!IsNameChar(c))
            return false;
    return !IsReservedDeviceName(Name);
}

QString DownloadFileNameFromUrl(const QString &Url)
{
    const QString name = LastAddressPart(Url);
    return IsSafeDownloadFileName(name) ? name : QString::fromLatin1(FallbackDownloadFileName);
}
