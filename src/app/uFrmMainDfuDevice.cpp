// The main window's DFU device check ("Load Device", Refresh), the lookup of
// the one DFU device an operation works on, and its target map.
//
// The check lists, opens and reads the bootloaders, which can take seconds
// on a device that does not answer: it runs on a thread of its own and
// posts what it found back here. It never runs while a DFU operation is in
// progress (its requests would reach the busy bootloader and its text would
// replace the operation's): a check asked for meanwhile runs once the
// monitor is idle again.
#include "app/uFrmMain.h"

#include <QInputDialog>
#include <QPointer>

#include <string>
#include <utility>
#include <vector>

#include "firmware/STDFU.h"
#include "firmware/uDfuBootloaders.h"
#include "firmware/uDfuMessages.h"
#include "firmware/uUsbIdText.h"

std::function<int(const QStringList &Serials)> TfrmMain::OnChooseDfuDevice;

void TfrmMain::btnLoadDeviceClick(QObject *)
{
    // While an operation runs the device is its own; its end (leaving DFU
    // mode, a failure) asks for the check again.
    if (m_OperationCode != 0)
        return;
    FDfuCheckWanted = true;
    StartDfuCheck();
}

void TfrmMain::StartDfuCheck()
{
    if (!FDfuCheckWanted || FDfuCheckRunning || DfuMonitor().IsBusy())
        return;
    FDfuCheckWanted = false;
    FDfuCheckRunning = true;
    if (FDfuCheckThread.joinable())
        FDfuCheckThread.join(); // it has posted its result already
    // The destructor joins the thread, so the window outlives the post; a
    // result still queued then goes with the window's events.
    FDfuCheckThread = std::thread([this] {
        TDfuBootloaderScan scan = CheckDfuBootloaders();
        QMetaObject::invokeMethod(
            this, [this, scan = std::move(scan)] { DfuCheckDone(scan); }, Qt::QueuedConnection);
    });
}

bool TfrmMain::DfuCheckPending() const
{
    return FDfuCheckWanted || FDfuCheckRunning;
}

void TfrmMain::DfuCheckDone(const TDfuBootloaderScan &Scan)
{
    // Choosing may open a dialog: not while the receive thread waits.
    if (DeferFromPacketHandler([this, Scan] { DfuCheckDone(Scan); }))
        return;
    FDfuCheckRunning = false;
    LogIgnoredDfuDevices(Scan.Ignored);
    // An operation started meanwhile: its texts stay. The devices changed
    // again meanwhile: this result is stale, a fresh check follows.
    if (m_OperationCode != 0)
        return;
    if (FDfuCheckWanted) {
        StartDfuCheck();
        return;
    }

    QPointer<TfrmMain> self(this);
    const TDfuBootloader *bootloader = ChooseDfuBootloader(Scan.Bootloaders);
    if (!self)
        return;
    if (!bootloader) {
        ShowProgressText(QStringLiteral("Device does not appear to be in DFU mode!!"));
        SetConnectedIconIndex(0);
        return;
    }
    if (!bootloader->DescriptorRead) {
        if (bootloader->OpenResult != STDFU_NOERROR)
            LogDfuAccessDenied(bootloader->OpenResult, QByteArray::fromStdString(bootloader->Path));
        return;
    }
    const USB_DEVICE_DESCRIPTOR &descriptor = bootloader->Descriptor;
    edtVendorID->setText(FormatUsbId(descriptor.idVendor));
    edtProductID->setText(FormatUsbId(descriptor.idProduct));
    edtVersion->setText(FormatUsbId(descriptor.bcdDevice));
    SetConnectedIconIndex(1);
    ShowProgressText(QStringLiteral("Device connected..."));
    EnterDfuModeState();
    if (ActivePage() != DebugTab)
        SetActivePage(FirmwareTab);
}

const TDfuBootloader *TfrmMain::ChooseDfuBootloader(const std::vector<TDfuBootloader> &Bootloaders)
{
    if (Bootloaders.size() == 1)
        return &Bootloaders.front();
    if (Bootloaders.empty())
        return nullptr;
    // The one picked before, while it is still there.
    for (const TDfuBootloader &bootloader : Bootloaders)
        if (!FChosenDfuSerial.isEmpty() && QString::fromStdString(bootloader.Serial) == FChosenDfuSerial)
            return &bootloader;
    QStringList serials;
    for (const TDfuBootloader &bootloader : Bootloaders)
        serials << QString::fromStdString(bootloader.Serial);
    const int picked = OnChooseDfuDevice ? OnChooseDfuDevice(serials) : AskForDfuDevice(serials);
    if (picked < 0 || picked >= static_cast<int>(Bootloaders.size()))
        return nullptr;
    FChosenDfuSerial = serials.at(picked);
    return &Bootloaders.at(static_cast<std::size_t>(picked));
}

int TfrmMain::AskForDfuDevice(const QStringList &Serials)
{
    bool ok = false;
    const QString serial
        = QInputDialog::getItem(this, QStringLiteral("Firmware Upgrade"),
                                QStringLiteral("Several controllers are in DFU mode. Choose one by its serial number:"),
                                Serials, 0, false, &ok);
    return ok ? static_cast<int>(Serials.indexOf(serial)) : -1;
}

void TfrmMain::LogIgnoredDfuDevices(const std::vector<std::string> &Paths)
{
    for (const std::string &path : Paths) {
        const QString name = QString::fromStdString(path);
        if (FIgnoredDfuDevices.contains(name))
            continue;
        FIgnoredDfuDevices.insert(name);
        LogMessage(QStringLiteral("Ignoring DFU device [") + name + QStringLiteral("]: not an STM32 bootloader"),
                   TFmxLoggerLogLevel::Debug);
    }
}

bool TfrmMain::FindDfuDevice(QByteArray &Path)
{
    const TDfuBootloaderScan scan = ListDfuBootloaders();
    LogIgnoredDfuDevices(scan.Ignored);
    const TDfuBootloader *bootloader = ChooseDfuBootloader(scan.Bootloaders);
    if (!bootloader)
        return false;
    Path = QByteArray::fromStdString(bootloader->Path);
    return true;
}

bool TfrmMain::LoadTargetMapping()
{
    if (DfuMonitor().LoadTargetMapping())
        return true;
    LogDfuAccessDenied(DfuMonitor().LastMappingResult(), m_CurrDFUName);
    return false;
}

void TfrmMain::LogDfuAccessDenied(TDfuResult Result, const QByteArray &Path)
{
    if (Result == STDFU_ACCESSDENIED)
        LogMessage(QString::fromStdString(DfuAccessDeniedText(Path.toStdString())), TFmxLoggerLogLevel::Error);
}
