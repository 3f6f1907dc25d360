#pragma once
// The backups an upgrade makes before it changes a controller, in
// "backups" inside the download folder:
//   <serial>-<UTC time>-settings.json  the settings, before the switch to DFU mode
//   <serial>-<UTC time>-firmware.dfu   the flash the new image replaces, read
//                                      back over DFU before the erase
// The time is written yyyyMMddTHHmmssZ, so names sort by age and suit every
// file system.
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>

#include "firmware/STDFUTypes.h"

QString UpgradeBackupFolder();
// The file name's serial part: characters unsafe in file names become '_';
// "unknown" when there is no serial.
QString BackupSerialPart(const QString &ASerial);
QString SettingsBackupPath(const QString &ASerial, const QDateTime &AWhen);
QString FirmwareBackupPath(const QString &ASerial, const QDateTime &AWhen);
// The firmware backups of a serial, newest first (whole paths).
QStringList FirmwareBackupsOf(const QString &ASerial);

struct TFirmwareBackupOutcome {
    enum class TKind {
        Saved,
        ReadProtected, // the device refuses to be read: there is nothing to save
        Failed, // the read or the file failed; Error says which
        Stopped, // the progress callback asked to stop
    };
    TKind Kind = TKind::Failed;
    QString Error;
    DfuOperationContext Context{};
};

// Reads back, from the DFU device at ADevicePath, the sectors of map entry
// AEntry that target ATarget of the DFU file ADfuFile will be written to
// (whole sectors, as the erase takes them) and writes them to AOutPath as a
// DfuSe file with the given USB identity. AProgress gets the percent read
// while the read runs on the library's thread; returning false stops it.
TFirmwareBackupOutcome SaveFirmwareBackup(const std::string &ADevicePath, MAPPING *AEntry, const std::string &ADfuFile,
                                          int ATarget, const QString &AOutPath, std::uint16_t AVid, std::uint16_t APid,
                                          std::uint16_t ABcd, const std::function<bool(int APercent)> &AProgress);
