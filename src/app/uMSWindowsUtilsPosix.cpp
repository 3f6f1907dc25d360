#include "app/uMSWindowsUtils.h"

#ifndef KORVANE_APP_VERSION
#error "KORVANE_APP_VERSION must be defined by the build (four-part project version)"
#endif

QString GetAppVersion()
{
    // Executables here carry no version resource; the build stamps the version in.
    return QStringLiteral(KORVANE_APP_VERSION);
}
