#pragma once
// Bounded reads of sysfs attribute files, in /sys or in a simulated tree.
#include <QByteArray>
#include <QString>

// Attributes are short; a file longer than this is not one.
inline constexpr qint64 MaxSysfsAttributeBytes = 4096;

// The whole file in Out; false when it cannot be opened or is longer than an
// attribute can be.
bool ReadSysfsFile(const QString &Path, QByteArray &Out);
