// The main window's online firmware check: the manifest, the version
// comparison, the offer, the download and the switch into DFU mode.
#include "app/uFrmMain.h"

#include <QFile>
#include <QPointer>

#include <exception>

#include "app/uFmxMessageBox.h"
#include "app/uFrmCheckUpdate.h"
#include "device/uSerialPortUtils.h"
#include "firmware/uFileSha256.h"
#include "firmware/uFirmwareHexCheck.h"
#include "firmware/uUpdateManifest.h"
#include "firmware/uUpdateSettings.h"
#include "protocol/uSharedData.h"

namespace {

const QString NewVersionText = QStringLiteral("A new firmware version is available.  Would you like to download it?");
const QString UpToDateText = QStringLiteral("Your firmware is up to date!");
const QString NoUrlText = QStringLiteral("The Update URL can not be found!");

} // namespace

TSharedData *TfrmMain::ConnectedRecord() const
{
    if (!FSerialPort || !FSerialPort->Connected() || !SharedDataList)
        return nullptr;
    return SharedDataList->GetObject(FSerialPort->ComPort());
}

void TfrmMain::CheckOnlineFirmware()
{
    // The check needs the connected controller's hardware and version.
    if (!ConnectedRecord() || !frmCheckUpdate)
        return;
    // A click while a check already waits (the window stays usable) is ignored.
    if (frmCheckUpdate->IsBusy())
        return;
    const QString port = FSerialPort->ComPort();
    // The window keeps running while the requests do: the port may close,
    // the records may be read again, the window itself may go.
    QPointer<TfrmMain> self(this);
    const auto recordOfSamePort = [&self, &port]() -> TSharedData * {
        if (!self)
            return nullptr;
        TSharedData *record = self->ConnectedRecord();
        return record && self->FSerialPort->ComPort() == port ? record : nullptr;
    };
    try {
        // The manifest, fetched while the window stays usable.
        frmCheckUpdate->CheckForUpdate(UpdateManifestUrl());
        frmCheckUpdate->WaitForCompletion();
        // Cancelled, or the controller changed meanwhile: nothing to offer.
        if (frmCheckUpdate->FCancelled)
            return;
        TSharedData *record = recordOfSamePort();
        if (!record)
            return;
        // The version and image this controller's hardware section offers.
        const TUpdateManifest manifest(frmCheckUpdate->FResponseString);
        const QString section = record->GetHardwareSectionName();
        const QString version = manifest.Version(section);
        const QString url = manifest.Url(section);
        const QString current = record->FIRMWARE_VERSION();
        // Another version with an image: download it, then restart the
        // controller in DFU mode to flash it.
        if (version != current && !url.isEmpty()) {
            if (TFmxMessageBox::Show(QStringLiteral("Confirm"), NewVersionText, mtConfirmation, {mbYes, mbNo}, 0)
                != mrYes)
                return;
            frmCheckUpdate->DownloadUpdate(url);
            frmCheckUpdate->WaitForCompletion();
            if (frmCheckUpdate->FCancelled || !self)
                return;
            const QString downloaded = frmCheckUpdate->GetLocalFirmwareFilePath();
            // An image that is not the one the manifest names, or not a
            // firmware for this controller's flash, never reaches the
            // controller and is not kept: the controller stays in its
            // application.
            const QString sha256 = manifest.Sha256(section);
            QString problem = sha256.isEmpty() ? QString() : Sha256Mismatch(downloaded, sha256);
            if (problem.isEmpty())
                problem = FirmwareHexProblem(downloaded);
            if (!problem.isEmpty()) {
                QFile::remove(downloaded);
                TFmxMessageBox::ShowMessage(QStringLiteral("Error!"),
                                            QStringLiteral("Error: The downloaded firmware was refused: ") + problem,
                                            mtError);
                return;
            }
            self->FDownloadedFirmwarePath = downloaded;
            self->SwitchToDfuMode();
        } else if (version == current) {
            TFmxMessageBox::ShowMessage(UpToDateText);
        } else {
            TFmxMessageBox::ShowMessage(NoUrlText);
        }
    } catch (const std::exception &E) {
        // Whatever failed (network, manifest) is told in a box.
        TFmxMessageBox::ShowMessage(QStringLiteral("Error!"),
                                    QStringLiteral("Error: ") + QString::fromStdString(E.what()), mtError);
    }
}
