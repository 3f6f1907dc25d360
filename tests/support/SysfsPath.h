#pragma once
// Points SYSFS_PATH at a folder for the lifetime of the object, then puts
// back what was there (or unsets it).
#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace testsupport {

class TSysfsPath {
public:
    explicit TSysfsPath(const QString &Root)
        : FOld(qgetenv("SYSFS_PATH")), FHad(qEnvironmentVariableIsSet("SYSFS_PATH"))
    {
        qputenv("SYSFS_PATH", Root.toLocal8Bit());
    }
    ~TSysfsPath()
    {
        if (FHad)
            qputenv("SYSFS_PATH", FOld);
        else
            qunsetenv("SYSFS_PATH");
    }
    TSysfsPath(const TSysfsPath &) = delete;
    TSysfsPath &operator=(const TSysfsPath &) = delete;

private:
    QByteArray FOld;
    bool FHad;
};

} // namespace testsupport
