// The main window's backups around a firmware upgrade: the settings before
// the switch to DFU mode, the flash the new image replaces before the erase,
// and "Restore Previous Firmware..." which flashes such a backup back.
#include "app/uFrmMain.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>

#include <utility>

#include "app/uBindings.h"
#include "app/uFmxMessageBox.h"
#include "device/uSerialPortUtils.h"
#include "firmware/uUpgradeBackups.h"
#include "protocol/uSettingsFile.h"
#include "protocol/uSharedData.h"

namespace {

// Shown when the flash cannot be read back; answering Yes lets the upgrade go on with no firmware
// backup, and No cancels it.
const QString ReadProtectedQuestion
    = QStringLiteral("The controller's flash is read-protected, so its current firmware cannot be saved before "
                     "the upgrade. Go on without a firmware backup?");
const QString RestoreSettingsQuestion = QStringLiteral("Restore the settings saved before the upgrade?");
const QString NoBackupsText = QStringLiteral("No firmware backups of this controller were found.");

} // namespace

// Returns false only when a settings record exists but its file cannot be written; SwitchToDfuMode
// then forgets the switched controller and does not switch. With no record the switch still goes
// ahead, only without a settings backup.
bool TfrmMain::SaveSettingsBackup()
{
    const TSharedData *record = ConnectedRecord();
    FSettingsBackupPath.clear();
    // The time is stamped before the record check, so a firmware backup taken later in the same
    // switch can share it even when no settings file is written.
    FBackupTime = QDateTime::currentDateTimeUtc();
    if (!record) {
        LogMessage(QStringLiteral("No settings backup: the controller's settings have not been read"),
                   TFmxLoggerLogLevel::Warn);
        return true;
    }
    const QString serial = ConnectedUsbSerial();
    const QString path = SettingsBackupPath(serial, FBackupTime);
    QString error;
    // An empty error means success: mkpath failing fills it here, and Write fills it on its own
    // failure.
    if (!QDir().mkpath(UpgradeBackupFolder()))
        error = QStringLiteral("the folder ") + UpgradeBackupFolder() + QStringLiteral(" cannot be made");
    else
        TSettingsFile::Write(path, TSettingsFile::HeaderOf(*record, serial, FBackupTime),
                             TSettingsFile::ValuesOf(*record), error);
    if (!error.isEmpty()) {
        TFmxMessageBox::ShowMessage(QStringLiteral("Error!"),
                                    QStringLiteral("Error: The settings could not be saved before the upgrade, so "
                                                   "the controller stays as it is: ")
                                        + error,
                                    mtError);
        return false;
    }
    // Set only after a successful write; DeviceLeftDfuMode turns this path into the pending
    // restore.
    FSettingsBackupPath = path;
    // The file takes the record's current values, so edits still in its change list are saved as
    // if the controller had them.
    if (!record->ChangeList().isEmpty())
        LogMessage(QStringLiteral("The settings backup holds edits not saved to the controller"),
                   TFmxLoggerLogLevel::Warn);
    LogMessage(QStringLiteral("Settings saved to [") + path + QStringLiteral("]"), TFmxLoggerLogLevel::Info);
    return true;
}

// Returns true when the upgrade may go on, meaning the flash was saved or the user accepted a
// read-protected controller. It returns false when the upgrade must stop before anything is
// erased.
bool TfrmMain::SaveFirmwareBackup(const USB_DEVICE_DESCRIPTOR &Descriptor)
{
    const QString serial = SerialOfInterfacePath(QString::fromUtf8(m_CurrDFUName));
    // The settings backup of the same switch lends its time, so the pair
    // sorts together.
    const bool paired = FBackupTime.isValid() && FSwitchedController.IsRemembered()
        && serial.compare(FSwitchedController.Switched().Serial, Qt::CaseInsensitive) == 0;
    // Example: the settings were saved at time T for the controller with serial ABC, and the DFU
    // device also reports ABC (compared case-insensitively), so both files are named with T. Any
    // other device gets the current time.
    const QString path = FirmwareBackupPath(serial, paired ? FBackupTime : QDateTime::currentDateTimeUtc());
    // Cleared so a later backup, such as one taken during a restore, does not reuse this switch's
    // time.
    FBackupTime = QDateTime();

    // Set for the length of the read, during which the progress callback lets other events run
    // through processEvents.
    FFirmwareBackupInProgress = true;
    const auto progress = [this](int Percent) {
        ShowProgressText(QStringLiteral("Saving the current firmware ") + QString::number(Percent)
                         + QStringLiteral("%..."));
        QCoreApplication::processEvents();
        return true;
    };
    const TFirmwareBackupOutcome outcome
        = ::SaveFirmwareBackup(m_CurrDFUName.toStdString(), m_pMapping, m_DownFileName.toStdString(), m_CurrentTarget,
                               path, Descriptor.idVendor, Descriptor.idProduct, Descriptor.bcdDevice, progress);
    FFirmwareBackupInProgress = false;

    using TKind = TFirmwareBackupOutcome::TKind;
    switch (outcome.Kind) {
    case TKind::Saved:
        LogMessage(QStringLiteral("Firmware saved to [") + path + QStringLiteral("]"), TFmxLoggerLogLevel::Info);
        return true;
    case TKind::ReadProtected:
        LogMessage(QStringLiteral("No firmware backup: the flash is read-protected"), TFmxLoggerLogLevel::Warn);
        if (TFmxMessageBox::Show(QStringLiteral("Confirm"), ReadProtectedQuestion, mtConfirmation, {mbYes, mbNo}, 0)
            == mrYes)
            return true;
        ShowProgressText(QStringLiteral("Upgrade cancelled: no firmware backup"));
        return false;
    // Both fall through to the common error box, which shows outcome.Error.
    case TKind::Failed:
    case TKind::Stopped: break;
    }
    ShowProgressText(QStringLiteral("Upgrade cancelled: no firmware backup"));
    TFmxMessageBox::ShowMessage(QStringLiteral("Error!"),
                                QStringLiteral("Error: The current firmware could not be saved before the upgrade, "
                                               "so nothing has been erased: ")
                                    + outcome.Error,
                                mtError);
    return false;
}

// A controller on a serial port is first switched to DFU mode and restored later. A device already
// in DFU mode is restored at once.
void TfrmMain::btnRestoreFirmwareClick(QObject *)
{
    if (RefuseWhileDfuBusy())
        return;
    const bool connected = FSerialPort && FSerialPort->Connected();
    QString serial;
    if (connected) {
        serial = ConnectedUsbSerial();
    } else {
        QByteArray path;
        // Without a serial connection the backups are found by the serial in the DFU device's
        // interface path.
        if (!FInDFUMode || !FindDfuDevice(path)) {
            ShowProgressText(QStringLiteral("Error: Unable to find device - may not be in DFU mode!"));
            return;
        }
        serial = SerialOfInterfacePath(QString::fromUtf8(path));
    }
    // Only backups whose serial matches this controller are offered.
    const QStringList backups = FirmwareBackupsOf(serial);
    if (backups.isEmpty()) {
        TFmxMessageBox::ShowMessage(NoBackupsText);
        return;
    }
    QString chosen;
    // When this hook is set, it chooses instead of the dialog.
    if (OnChooseFirmwareBackup) {
        chosen = OnChooseFirmwareBackup(backups);
    } else {
        QStringList names;
        for (const QString &backup : backups)
            names << QFileInfo(backup).fileName();
        bool ok = false;
        const QString name = QInputDialog::getItem(this, QStringLiteral("Restore Previous Firmware"),
                                                   QStringLiteral("Firmware backup:"), names, 0, false, &ok);
        // The dialog lists file names only, and the position of the chosen name maps it back to
        // its full path.
        if (ok && names.contains(name))
            chosen = backups.at(names.indexOf(name));
    }
    // An empty choice means the user cancelled; a path not in the list is ignored.
    if (chosen.isEmpty() || !backups.contains(chosen))
        return;
    FRestoreFirmwarePath = chosen;
    LogMessage(QStringLiteral("Restoring the firmware of [") + chosen + QStringLiteral("]"), TFmxLoggerLogLevel::Info);
    if (connected) {
        // The backup is flashed once the controller is in DFU mode and
        // "Upgrade Firmware" is pressed.
        SwitchToDfuMode();
        // SwitchToDfuMode forgets the controller when it stops early, for example when the
        // settings backup fails, so no restore is left waiting.
        if (!FSwitchedController.IsRemembered())
            FRestoreFirmwarePath.clear(); // the switch did not happen
        return;
    }
    RestoreFirmware();
}

// Flashes FRestoreFirmwarePath. A missing file clears it, while a device that cannot be prepared
// leaves it set for a later attempt.
void TfrmMain::RestoreFirmware()
{
    const QString backup = FRestoreFirmwarePath;
    if (backup.isEmpty() || !QFile::exists(backup)) {
        FRestoreFirmwarePath.clear();
        return;
    }
    USB_DEVICE_DESCRIPTOR descriptor{};
    if (!PrepareDfuDevice(descriptor))
        return;
    // A backup is always read back after it is written.
    m_Verify = true;
    // The chosen backup becomes the file to download into target 0.
    m_DownFileName = QFile::encodeName(backup);
    m_CurrentTarget = 0;
    // The flash is saved before it is overwritten, so the restore itself can be undone; if that
    // fails, nothing is flashed.
    if (!SaveFirmwareBackup(descriptor))
        return;
    FRestoreFirmwarePath.clear();
    LaunchUpgrade();
}

// The settings backup becomes a pending restore tied to the switched controller's serial, which
// OfferSettingsRestore waits for.
void TfrmMain::DeviceLeftDfuMode()
{
    DeleteFirmwareFiles();
    if (FSwitchedController.IsRemembered() && !FSettingsBackupPath.isEmpty()) {
        FPendingSettingsRestore = FSettingsBackupPath;
        FPendingSettingsRestoreSerial = FSwitchedController.Switched().Serial;
    }
    FSettingsBackupPath.clear();
    // The switched controller has been dealt with.
    FSwitchedController.Forget();
}

// Offers to put back the settings saved before the upgrade, once the same controller is connected
// again and no save is running.
void TfrmMain::OfferSettingsRestore()
{
    TSharedData *record = ConnectedRecord();
    // Another controller connected first: the offer waits for the upgraded one.
    if (FPendingSettingsRestore.isEmpty() || !record || FSaveInProgress
        || ConnectedUsbSerial().compare(FPendingSettingsRestoreSerial, Qt::CaseInsensitive) != 0)
        return;
    // Taken and emptied at once, so the offer is made a single time, even when the file cannot be
    // read or the user declines.
    const QString path = std::exchange(FPendingSettingsRestore, QString());
    FPendingSettingsRestoreSerial.clear();
    const TSettingsReadResult backup = TSettingsFile::Read(path);
    if (!backup.Ok) {
        LogMessage(QStringLiteral("The settings backup [") + path + QStringLiteral("] cannot be read: ") + backup.Error,
                   TFmxLoggerLogLevel::Error);
        return;
    }
    // The plan fits the saved content to the connected record. Differences then pairs the current
    // values (A, "now") with the planned ones (B, "before the upgrade").
    const TSettingsApplyPlan plan = TSettingsFile::PlanApply(backup.Content, *record);
    const QList<TSettingDifference> differences
        = TSettingsFile::Differences(TSettingsFile::ValuesOf(*record), plan.Values);
    // When nothing differs there is nothing to ask, and the pending restore is already used up.
    if (differences.isEmpty()) {
        LogMessage(QStringLiteral("The settings are the same as before the upgrade"), TFmxLoggerLogLevel::Info);
        return;
    }
    for (const TSettingDifference &difference : differences)
        LogMessage(difference.Name + QStringLiteral(": now ") + difference.ValueA
                       + QStringLiteral(", before the upgrade ") + difference.ValueB,
                   TFmxLoggerLogLevel::Info);
    if (TFmxMessageBox::Show(QStringLiteral("Confirm"), RestoreSettingsQuestion, mtConfirmation, {mbYes, mbNo}, 0)
        != mrYes)
        return;
    // As an import followed by Save: the form shows the values, Save writes
    // what differs, names a setting the controller refuses, and reads back.
    TSettingsFile::Assign(*record, plan.Values);
    // The form is refilled so it shows the restored values before the save runs.
    if (BindingsList1)
        BindingsList1->FillControls();
    LogMessage(QStringLiteral("Restoring the settings of [") + path + QStringLiteral("]"), TFmxLoggerLogLevel::Info);
    btnSaveConfigurationClick(nullptr);
}
