// The main window's online firmware check: the manifest, the version
// comparison, the offer, the download and the switch into DFU mode.
#include "app/uFrmMain.h"

#include <QPointer>

#include <exception>

#include "app/uFmxMessageBox.h"
#include "app/uFrmCheckUpdate.h"
#include "device/uSerialPortUtils.h"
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
    // 1.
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
        // 2.
        frmCheckUpdate->CheckForUpdate(UpdateManifestUrl());
        frmCheckUpdate->WaitForCompletion();
        // 3.
        if (frmCheckUpdate->FCancelled)
            return;
        TSharedData *record = recordOfSamePort();
        if (!record)
            return;
        // 4.
        const TUpdateManifest manifest(frmCheckUpdate->FResponseString);
        const QString section = record->GetHardwareSectionName();
        const QString version = manifest.Version(section);
        const QString url = manifest.Url(section);
        const QString current = record->FIRMWARE_VERSION();
        // 5.
        if (version != current && !url.isEmpty()) {
            if (TFmxMessageBox::Show(QStringLiteral("Confirm"), NewVersionText, mtConfirmation, {mbYes, mbNo}, 0)
                != mrYes)
                return;
            frmCheckUpdate->DownloadUpdate(url);
            frmCheckUpdate->WaitForCompletion();
            if (frmCheckUpdate->FCancelled || !self)
                return;
            self->FDownloadedFirmwarePath = frmCheckUpdate->GetLocalFirmwareFilePath();
            self->SwitchToDfuMode();
        } else if (version == current) {
            // 6.
            TFmxMessageBox::ShowMessage(UpToDateText);
        } else {
            // 7.
            TFmxMessageBox::ShowMessage(NoUrlText);
        }
    } catch (const std::exception &E) {
        // 8.
        TFmxMessageBox::ShowMessage(QStringLiteral("Error!"),
                                    QStringLiteral("Error: ") + QString::fromStdString(E.what()), mtError);
    }
}
