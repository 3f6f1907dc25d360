// The main window's DFU device check ("Load Device", Refresh), the lookup of
// the one DFU device an operation works on, and its target map.
#include "app/uFrmMain.h"

#include <string>
#include <vector>

#include "firmware/STDFU.h"
#include "firmware/uDfuDeviceList.h"
#include "firmware/uDfuMessages.h"
#include "firmware/uDfuOwners.h"
#include "firmware/uUsbIdText.h"

namespace {

// Interface paths of the DFU devices present now, upper-cased, in listing order.
std::vector<std::string> DfuDeviceIdentifiers()
{
    TDeviceList list;
    list.EnumerateDevices();
    std::vector<std::string> identifiers;
    for (int i = 0; i < list.Count(); ++i)
        identifiers.push_back(list.DeviceIdentifier(i).toStdString());
    return identifiers;
}

} // namespace

void TfrmMain::btnLoadDeviceClick(QObject *)
{
    const std::vector<std::string> devices = DfuDeviceIdentifiers();
    if (devices.size() != 1) {
        ShowProgressText(QStringLiteral("Device does not appear to be in DFU mode!!"));
        SetConnectedIconIndex(0);
        return;
    }

    // The handle serves only to read the descriptor.
    TDfuDeviceOwner device;
    const TDfuResult opened = STDFU_Open(devices.front().c_str(), device.Receive());
    if (opened != STDFU_NOERROR) {
        LogDfuAccessDenied(opened, QByteArray::fromStdString(devices.front()));
        return;
    }
    USB_DEVICE_DESCRIPTOR descriptor{};
    const TDfuResult read = STDFU_GetDeviceDescriptor(device.Get(), &descriptor);
    device.Reset();
    if (read != STDFU_NOERROR)
        return;

    edtVendorID->setText(FormatUsbId(descriptor.idVendor));
    edtProductID->setText(FormatUsbId(descriptor.idProduct));
    edtVersion->setText(FormatUsbId(descriptor.bcdDevice));
    SetConnectedIconIndex(1);
    ShowProgressText(QStringLiteral("Device connected..."));
    EnterDfuModeState();
    if (ActivePage() != DebugTab)
        SetActivePage(FirmwareTab);
}

bool TfrmMain::FindDfuDevice(QByteArray &Path)
{
    const std::vector<std::string> devices = DfuDeviceIdentifiers();
    if (devices.size() != 1)
        return false;
    Path = QByteArray::fromStdString(devices.front());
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
