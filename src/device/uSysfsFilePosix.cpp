/*
 * Reads one byte past the limit, so an overlong file reports false.
 */
#include "device/uSysfsFile.h"

#include <QFile>

bool ReadSysfsFile(const QString &Path, QByteArray &Out)
{
    QFile f(Path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    Out = f.read(MaxSysfsAttributeBytes + 1);
    return Out.size() <= MaxSysfsAttributeBytes;
}
