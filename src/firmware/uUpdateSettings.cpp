#include "firmware/uUpdateSettings.h"

#include <QDir>
#include <QtGlobal>

const char *const DefaultUpdateManifestUrl
    = "https://www.korvane.com/downloads/Korvane-Vorevedo/QLM-ZTR/Morak/Firmware/Current_Firmware.txt";
const char *const DownloadFolderName = "Korvane Config Update";

QString UpdateManifestUrl()
{
    const QString url = qEnvironmentVariable("KORVANE_UPDATE_URL");
    return url.isEmpty() ? QString::fromLatin1(DefaultUpdateManifestUrl) : url;
}

QString UpdateCaFile()
{
    return qEnvironmentVariable("KORVANE_UPDATE_CA_FILE");
}

QString RoamingAppDataFolder()
{
#ifdef Q_OS_WIN
    const QString appData = qEnvironmentVariable("APPDATA");
    if (!appData.isEmpty())
        return QDir::cleanPath(QDir::fromNativeSeparators(appData));
    return QDir::homePath() + QStringLiteral("/AppData/Roaming");
#else
    // A relative XDG_DATA_HOME is invalid and ignored, as the XDG base
    // directory rules ask.
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!dataHome.isEmpty() && QDir::isAbsolutePath(dataHome))
        return QDir::cleanPath(dataHome);
    const QString home = qEnvironmentVariable("HOME");
    return QDir::cleanPath((home.isEmpty() ? QDir::homePath() : home) + QStringLiteral("/.local/share"));
#endif
}

QString UpdateDownloadFolder()
{
    return RoamingAppDataFolder() + QLatin1Char('/') + QLatin1String(DownloadFolderName);
}

bool IsAcceptedUpdateUrl(const QUrl &Url)
{
    return Url.isValid() && Url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0
        && !Url.host().isEmpty();
}
