#include "firmware/uUpgradeBackups.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <thread>

#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuJob.h"
#include "firmware/uDfuMessages.h"
#include "firmware/uDfuSeFile.h"
#include "firmware/uUpdateSettings.h"

namespace {

QString BackupStem(const QString &ASerial, const QDateTime &AWhen)
{
    return UpgradeBackupFolder() + u'/' + BackupSerialPart(ASerial) + u'-'
        + AWhen.toUTC().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

TFirmwareBackupOutcome Failure(const QString &AError, const DfuOperationContext &AContext = {})
{
    TFirmwareBackupOutcome outcome;
    outcome.Kind = TFirmwareBackupOutcome::TKind::Failed;
    outcome.Error = AError;
    outcome.Context = AContext;
    return outcome;
}

} // namespace

QString UpgradeBackupFolder()
{
    return UpdateDownloadFolder() + QStringLiteral("/backups");
}

QString BackupSerialPart(const QString &ASerial)
{
    QString part;
    for (const QChar c : ASerial.trimmed())
        part += (c.isLetterOrNumber() && c.unicode() < 128) || c == u'.' || c == u'_' ? c : u'_';
    return part.isEmpty() ? QStringLiteral("unknown") : part.left(64);
}

QString SettingsBackupPath(const QString &ASerial, const QDateTime &AWhen)
{
    return BackupStem(ASerial, AWhen) + QStringLiteral("-settings.json");
}

QString FirmwareBackupPath(const QString &ASerial, const QDateTime &AWhen)
{
    return BackupStem(ASerial, AWhen) + QStringLiteral("-firmware.dfu");
}

QStringList FirmwareBackupsOf(const QString &ASerial)
{
    const QString pattern = BackupSerialPart(ASerial) + QStringLiteral("-*-firmware.dfu");
    QStringList names = QDir(UpgradeBackupFolder()).entryList({pattern}, QDir::Files, QDir::Name | QDir::Reversed);
    // "<serial>-" also starts the names of a serial that continues with '-':
    // only names whose time part follows at once belong to this one.
    const qsizetype stem = BackupSerialPart(ASerial).size() + 1;
    QStringList paths;
    for (const QString &name : names) {
        const QString rest = name.mid(stem);
        if (rest.size() == QStringLiteral("yyyyMMddTHHmmssZ-firmware.dfu").size())
            paths << UpgradeBackupFolder() + u'/' + name;
    }
    return paths;
}

TFirmwareBackupOutcome SaveFirmwareBackup(const std::string &ADevicePath, MAPPING *AEntry, const std::string &ADfuFile,
                                          int ATarget, const QString &AOutPath, std::uint16_t AVid, std::uint16_t APid,
                                          std::uint16_t ABcd, const std::function<bool(int APercent)> &AProgress)
{
    if (!AEntry)
        return Failure(QStringLiteral("the device's memory map is not known"));
    TDfuImageOwner source;
    if (TDfuJob::FindTargetImage(ADfuFile, ATarget, source) != STDFU_NOERROR || !source)
        return Failure(QStringLiteral("the new firmware file holds no image for the target"));
    // The ranges the upgrade erases: the new image widened to whole sectors.
    TDfuImageOwner ranges;
    if (STDFUFILES_DuplicateImage(source.Get(), ranges.Receive()) != STDFU_NOERROR
        || STDFUFILES_FilterImageForOperation(ranges.Get(), AEntry, DfuOperation::Upgrade, true) != STDFU_NOERROR)
        return Failure(QStringLiteral("the new firmware does not fit the device's memory map"));

    TDfuJob job;
    job.SetDevice(ADevicePath);
    if (!job.PrepareUpload(std::move(ranges), AEntry))
        return Failure(QStringLiteral("the device's flash cannot be read in those ranges"));
    DfuOperationContext context{};
    if (!job.Launch(context))
        return Failure(QStringLiteral("the read-back could not start"), context);
    for (;;) {
        const TDfuJobStatus status = job.Poll();
        if (status.State == TDfuJobStatus::TState::Failed) {
            TFirmwareBackupOutcome outcome
                = Failure(QString::fromStdString(DfuFailureText(status.Context)), status.Context);
            if (DfuIsReadProtected(status.Context))
                outcome.Kind = TFirmwareBackupOutcome::TKind::ReadProtected;
            return outcome;
        }
        if (AProgress && !AProgress(status.Percent)) {
            job.Stop();
            TFirmwareBackupOutcome outcome;
            outcome.Kind = TFirmwareBackupOutcome::TKind::Stopped;
            return outcome;
        }
        if (status.Percent == 100)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const TDfuJobStatus finished = job.Finish();
    if (finished.State != TDfuJobStatus::TState::Complete)
        return Failure(QString::fromStdString(DfuFailureText(finished.Context)), finished.Context);
    TDfuImageOwner read = job.TakeReadImage();
    const std::optional<TDfuImage> image = DfuImageSnapshot(read.Get());
    if (!image)
        return Failure(QStringLiteral("the bytes read were lost"));

    TDfuSeContent content;
    content.Vid = AVid;
    content.Pid = APid;
    content.Bcd = ABcd;
    content.Images.push_back(*image);
    if (!QDir().mkpath(QFileInfo(AOutPath).absolutePath()))
        return Failure(QStringLiteral("the folder ") + QFileInfo(AOutPath).absolutePath()
                       + QStringLiteral(" cannot be made"));
    std::string error;
    if (!WriteDfuSeFile(QFile::encodeName(AOutPath).toStdString(), content, error))
        return Failure(QString::fromStdString(error));
    TFirmwareBackupOutcome outcome;
    outcome.Kind = TFirmwareBackupOutcome::TKind::Saved;
    return outcome;
}
