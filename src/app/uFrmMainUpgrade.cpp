// The main window's guided upgrade: "Check for Updates" / "Upgrade Firmware",
// the flash of the image the online check downloaded, and the one-click flash
// of a HEX file the user picks.
#include "app/uFrmMain.h"

#include <QFile>

#include "app/uFmxMessageBox.h"
#include "app/uKeyPressUtils.h"
#include "device/uSerialPortUtils.h"
#include "device/uUsbIds.h"
#include "firmware/STDFU.h"
#include "firmware/uDfuOwners.h"
#include "firmware/uFirmwareHexCheck.h"
#include "firmware/uHexToDfu.h"
#include "firmware/uUsbIdText.h"
#include "protocol/uSharedData.h"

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
    // No controller connected: flash a chosen backup, what was downloaded,
    // else a chosen file.
    if (!FRestoreFirmwarePath.isEmpty())
        RestoreFirmware();
    else if (!FDownloadedFirmwarePath.isEmpty())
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
    if (!ConfirmDfuTarget())
        return false;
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
    if (!SaveFirmwareBackup(descriptor))
        return;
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
    // The chosen file passes the same check as a downloaded update before
    // anything is erased.
    if (const QString problem = FirmwareHexProblem(hexPath); !problem.isEmpty()) {
        TFmxMessageBox::ShowMessage(QStringLiteral("Error!"),
                                    QStringLiteral("Error: The chosen firmware was refused: ") + problem, mtError);
        return;
    }
    const THexToDfuResult converted
        = ConvertHexToDfu(hexPath, descriptor.idVendor, descriptor.idProduct, descriptor.bcdDevice);
    if (!ConversionGotFarEnough(converted))
        return;
    // The user's files stay: FConvertedDfuPath is not set.
    m_DownFileName = QFile::encodeName(converted.OutputPath);
    m_CurrentTarget = 0;
    if (!SaveFirmwareBackup(descriptor))
        return;
    LaunchUpgrade();
}

void TfrmMain::RememberSwitchedController()
{
    const QString connected = FSerialPort ? FSerialPort->ComPort() : QString();
    TKnownController switched;
    QList<TKnownController> others;
    QStringList lines;
    TACSerialPort::GetComPortList(lines);
    for (const QString &line : lines) {
        const qsizetype at = line.indexOf(u'=');
        if (at < 0)
            continue;
        const QString port = line.left(at), description = line.mid(at + 1);
        if (!description.startsWith(QLatin1String(ControllerHardwareId), Qt::CaseInsensitive))
            continue;
        TKnownController known;
        known.Serial = SerialOfPortDescription(description);
        const TSharedData *record = SharedDataList ? SharedDataList->GetObject(port) : nullptr;
        known.Name = record ? record->ComPortDisplayName() : port;
        known.UniqueId = record ? record->UNIQUE_ID() : QString();
        if (port == connected)
            switched = known;
        else
            others << known;
    }
    if (switched.Name.isEmpty())
        switched.Name = connected;
    FSwitchedController.Remember(switched, others);
    LogMessage(QStringLiteral("Switching ") + switched.Description() + QStringLiteral(" to DFU mode"),
               TFmxLoggerLogLevel::Debug);
}

bool TfrmMain::ConfirmDfuTarget()
{
    using TMatch = TSwitchedController::TMatch;
    const QString serial = SerialOfInterfacePath(QString::fromUtf8(m_CurrDFUName));
    TKnownController other;
    switch (FSwitchedController.Match(serial, &other)) {
    case TMatch::NothingRemembered:
    case TMatch::Same: return true;
    case TMatch::OtherKnown: {
        const QString text = FSwitchedController.RefusalText(other);
        LogMessage(text, TFmxLoggerLogLevel::Error);
        TFmxMessageBox::ShowMessage(QStringLiteral("Error!"), QStringLiteral("Error: ") + text, mtError);
        return false;
    }
    case TMatch::Unknown: break;
    }
    const QString question = FSwitchedController.QuestionText(serial);
    if (TFmxMessageBox::Show(QStringLiteral("Confirm"), question, mtConfirmation, {mbYes, mbNo}, 0) == mrYes) {
        LogMessage(QStringLiteral("Flashing the controller in DFU mode as confirmed: ") + question,
                   TFmxLoggerLogLevel::Info);
        return true;
    }
    return false;
}
