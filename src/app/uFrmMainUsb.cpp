// The main window's reaction to USB devices arriving and leaving: controllers
// in normal mode (0483:5740) are read when they arrive and their port is
// closed when the connected one leaves; controllers in DFU mode (0483:DF11)
// update the Firmware page, and their arrivals and removals run the DFU device check.
#include "app/uFrmMain.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <exception>

#include "device/uSerialPortUtils.h"
#include "device/uUsbIds.h"
#include "device/uUsbNotifier.h"
#include "protocol/uSharedData.h"

namespace {

// Interface path prefixes, compared without regard to case; what follows
// (serial number, interface class) is not examined.
const QString SerialDevicePrefix = QLatin1String(ControllerInterfacePrefix);
const QString DfuDevicePrefix = QLatin1String(DfuBootloaderInterfacePrefix);
// The instance path prefix of the controllers' COM ports in the port list.
const QString ControllerPortPrefix = QLatin1String(ControllerHardwareId);
const QString DisconnectOperation = QStringLiteral("DisconnectComPort");

QString PortNameOf(const QString &Line)
{
    const qsizetype at = Line.indexOf(u'=');
    return at < 0 ? Line : Line.left(at);
}

// The controllers' ports present now, without touching the window.
QStringList PresentControllerPorts()
{
    QStringList ports;
    TACSerialPort::GetComPortList(ports);
    QStringList names;
    for (const QString &line : ports) {
        const qsizetype at = line.indexOf(u'=');
        if (at >= 0 && line.mid(at + 1).startsWith(ControllerPortPrefix, Qt::CaseInsensitive))
            names << line.left(at);
    }
    return names;
}

// A controller arrived or left while an enumeration reads the controllers one
// by one: its list becomes the ports present now, those already read first,
// and it goes on with the first one not read yet. Records of ports that left
// go with them. Nothing here processes events, so the queue cannot move the
// enumeration on while its list changes.
void KeepEnumerationInStep(TfrmMain &W)
{
    const QStringList read = W.FComPortList->mid(0, W.FNextEnumeration);
    QStringList kept, pending;
    for (const QString &port : PresentControllerPorts())
        (read.contains(port) ? kept : pending) << port;
    *W.FComPortList = kept + pending;
    W.FNextEnumeration = static_cast<int>(kept.size());
    // A record whose port left goes; its late reply lines are then ignored.
    if (SharedDataList)
        SharedDataList->DeleteIfNotInList(*W.FComPortList);
}

} // namespace

void TfrmMain::UsbArrived(QObject *, const QString &DeviceName)
{
    LogMessage(QStringLiteral("USB Attached [") + DeviceName + QStringLiteral("]"), TFmxLoggerLogLevel::Trace);
    if (!FSerialPort || !FComPortList || !FOpQueue)
        return; // still being built, or already released
    if (DeviceName.startsWith(SerialDevicePrefix, Qt::CaseInsensitive)) {
        FOpenRetry.Arrived();
        if (FPacketHandlerDepth > 0 || FSerialPort->Closing()) {
            // Reading the controller opens a port, which must wait until the
            // close or the packet handler on the stack has returned.
            QPointer<TfrmMain> self(this);
            auto later = [self, DeviceName] {
                if (self)
                    self->ControllerArrived(DeviceName);
            };
            if (!DeferFromPacketHandler(later))
                QTimer::singleShot(0, this, later);
        } else {
            ControllerArrived(DeviceName);
        }
    } else if (DeviceName.startsWith(DfuDevicePrefix, Qt::CaseInsensitive)) {
        ClearFirmwareNotices();
    }
    if (DeviceName.startsWith(DfuDevicePrefix, Qt::CaseInsensitive))
        Refresh();
}

void TfrmMain::ControllerArrived(const QString &)
{
    if (!FSerialPort || !FComPortList)
        return;
    if (!FSerialPort->Connected()) {
        RefreshComPortList();
        StartEnumeration();
    } else if (FEnumerationInProgress) {
        // The open port belongs to an enumeration, not to the user: the
        // new controller joins it instead of being missed.
        KeepEnumerationInStep(*this);
    } else {
        // The user's controller is connected: the new one is read after
        // the user disconnects.
        FArrivedWhileConnected = true;
    }
}

void TfrmMain::UsbRemoved(QObject *, const QString &DeviceName)
{
    LogMessage(QStringLiteral("USB Detached [") + DeviceName + QStringLiteral("]"), TFmxLoggerLogLevel::Trace);
    if (!FSerialPort || !FComPortList || !FOpQueue)
        return;
    if (DeviceName.startsWith(SerialDevicePrefix, Qt::CaseInsensitive)) {
        if (FSerialPort->Connected()) {
            QStringList ports;
            TACSerialPort::GetComPortList(ports);
            const QString current = FSerialPort->ComPort();
            bool present = false;
            for (const QString &line : ports) {
                if (PortNameOf(line) == current) {
                    present = true;
                    break;
                }
            }
            if (!present) {
                LogMessage(QStringLiteral("Disconnecting from [") + current + QStringLiteral("]"),
                           TFmxLoggerLogLevel::Debug);
                CloseUnpluggedPort();
            } else if (FEnumerationInProgress) {
                // Another controller left while the enumeration reads: it
                // neither gets read nor stays listed.
                KeepEnumerationInStep(*this);
            }
        } else {
            RefreshComPortList();
        }
    } else if (DeviceName.startsWith(DfuDevicePrefix, Qt::CaseInsensitive)) {
        ExitDfuModeState();
    }
    if (DeviceName.startsWith(DfuDevicePrefix, Qt::CaseInsensitive))
        Refresh();
}

void TfrmMain::CloseUnpluggedPort()
{
    const bool queued = FOpQueue->contains(DisconnectOperation);
    if (FEnumerationInProgress) {
        // An enumeration closes its ports from the queue, which then goes on
        // with the next controller of the list kept in step here.
        FEnumerationWatchdog->stop();
        if (!queued)
            QueueOperation(TOperations::DisconnectComPort);
        KeepEnumerationInStep(*this);
        return;
    }
    if (FPacketHandlerDepth > 0 || queued) {
        // Inside the packet handler (or an event loop it runs) closing would
        // wait for the receive thread, which waits for that handler: the
        // queue closes the port once the handler has returned. The window
        // shows the controller gone at once.
        if (!queued)
            QueueOperation(TOperations::DisconnectComPort);
        EnterDisconnectedState();
        RefreshComPortList();
        return;
    }
    try {
        FSession->ClosePort();
    } catch (const std::exception &E) {
        LogException(E, TFmxLoggerLogLevel::Error);
    }
    EnterDisconnectedState();
    RefreshComPortList();
    ReadControllersArrivedWhileConnected();
}
