#include "app/uMSWindowsUtils.h"

#include <QDesktopServices>
#include <QUrl>

const char *const KorvaneDocsUrl = "https://docs.korvane.com/en/latest/docs/Morak/using-the-update-app.html";

void ShellOpen(const QString &Target)
{
    // A web address stays as it is; a local path becomes a file URL.
    const QUrl Url = QUrl::fromUserInput(Target, QString(), QUrl::AssumeLocalFile);
    if (Url.isValid())
        QDesktopServices::openUrl(Url);
}
