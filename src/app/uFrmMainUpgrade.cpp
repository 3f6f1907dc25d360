// The main window's guided upgrade: "Check for Updates" / "Upgrade Firmware",
// the flash of the image the online check downloaded, and the one-click flash
// of a HEX file the user picks.
#include "app/uFrmMain.h"

#include <QFile>

#include "app/uFmxMessageBox.h"
#include "app/uKeyPressUtils.h"
#include "device/uSerialPortUtils.h"
#include "firmware/STDFU.h"
#include "firmware/uDfuOwners.h"
#include "firmware/uHexToDfu.h"
#include "firmware/uUsbIdText.h"

namespace {

const QString NoDfuDeviceText = QStringLiteral("Error: Unable to find device - may not be in DFU mode!");
const QString NoMappingText = QStringLiteral("Error: Unable to CreateMappingFromDevice!");
const QString DfuModeLostText
    = QStringLiteral("Your device is no longer connected via DFU mode.  Firmware upgrade has been cancelled.");

// A conversion that got as far as appending the image goes on to the flash,
// whether the append worked or not (the monitor then reports that the file
// holds nothing for the target).
bool ConversionGotFarEnough(const THexToDfuResult &Result)
{
    return Result.Outcome == THexToDfuOutcome::Created || Result.Outcome == THexToDfuOutcome::ImageNotAppended;
}

} // namespace

void TfrmMain::btnUpgradeClick(QObject *Sender)
{
    // The update check and the flash wait and open boxes: never inside the
    // packet handler.
    if (DeferFromPacketHandler([this, Sender] { btnUpgradeClick(Sender); }))
        return;
    if (FSerialPort && FSerialPort->Connected()) {
        // An image downloaded earlier and never flashed is forgotten (its
        // file stays in the download folder).
        FDownloadedFirmwarePath.clear();
        FConvertedDfuPath.clear();
        // The update check needs the controller's hardware and version.
        if (!ConnectedRecord())
            return;
        // Ctrl+Shift skips the check and goes straight to DFU mode.
        if (IsCtrlKeyDown() && IsShiftKeyDown())
            SwitchToDfuMode();
        else
            CheckOnlineFirmware();
        return;
    }
    // No controller connected: flash what was downloaded, else a chosen file.
    if (!FDownloadedFirmwarePath.isEmpty())
        UpgradeDownloadedFirmware();
    else
        btnOneStepClick(nullptr);
}

bool TfrmMain::PrepareDfuDevice(USB_DEVICE_DESCRIPTOR &Descriptor)
{
    // A flash already running is not joined by a second one.
    if (RefuseWhileDfuBusy())
        return false;
    m_Verify = chkVerify->isChecked();
    m_LeaveDFUMode = chkLeaveDFUMode->isChecked();
    QByteArray path;
    if (!FindDfuDevice(path)) {
        ShowProgressText(NoDfuDeviceText);
        return false;
    }
    m_CurrDFUName = path;
    if (!LoadTargetMapping()) {
        LogMessage(NoMappingText, TFmxLoggerLogLevel::Error);
        return false;
    }
    // The device is opened only to read its descriptor: the DFU file gets
    // its USB identity.
    TDfuDeviceOwner device;
    if (STDFU_Open(m_CurrDFUName.constData(), device.Receive()) != STDFU_NOERROR)
        return false;
    return STDFU_GetDeviceDescriptor(device.Get(), &Descriptor) == STDFU_NOERROR;
}

void TfrmMain::UpgradeDownloadedFirmware()
{
    if (FDownloadedFirmwarePath.isEmpty())
        return;
    USB_DEVICE_DESCRIPTOR descriptor{};
    if (!PrepareDfuDevice(descriptor))
        return;
    if (!QFile::exists(FDownloadedFirmwarePath))
        return;
    const THexToDfuResult converted
        = ConvertHexToDfu(FDownloadedFirmwarePath, descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice);
    if (!ConversionGotFarEnough(converted))
        return;
    // The DFU file is deleted with the image once DFU mode is left.
    FConvertedDfuPath = converted.OutputPath;
    m_DownFileName = QFile::encodeName(converted.OutputPath);
    m_CurrentTarget = 0;
    LaunchUpgrade();
}

void TfrmMain::btnOneStepClick(QObject *)
{
    USB_DEVICE_DESCRIPTOR descriptor{};
    if (!PrepareDfuDevice(descriptor))
        return;
    edtVendorID->setText(FormatUsbId(descriptor.idVendor));
    edtProductID->setText(FormatUsbId(descriptor.idProduct));
    edtVersion->setText(FormatUsbId(descriptor.bcdDevice));
    // A chosen file that does not exist counts as no choice.
    QString hexPath;
    if (!ExecuteOpenDialog(QStringLiteral("Intel HEX files (*.hex)|*.HEX"), hexPath))
        return;
    // The controller may have left DFU mode while the dialog was open.
    if (!FInDFUMode) {
        TFmxMessageBox::ShowWarning(DfuModeLostText);
        return;
    }
    // Another flash may have started while the dialog was open.
    if (RefuseWhileDfuBusy())
        return;
    const THexToDfuResult converted
        = ConvertHexToDfu(hexPath, descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice);
    if (!ConversionGotFarEnough(converted))
        return;
    // The user's files stay: FConvertedDfuPath is not set.
    m_DownFileName = QFile::encodeName(converted.OutputPath);
    m_CurrentTarget = 0;
    LaunchUpgrade();
}
