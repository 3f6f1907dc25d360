// The main window's COM port list, device enumeration and connection.
#include "app/uFrmMain.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSignalBlocker>
#include <QTimer>

#include <exception>
#include <utility>

#include "app/uFmxMessageBox.h"
#include "device/uBlockSerial.h"
#include "device/uSerialPortUtils.h"
#include "device/uUsbIds.h"
#include "app/uBindings.h"
#include "protocol/uSharedData.h"

namespace {

// The description prefix of the controllers' USB virtual COM ports.
const QString ControllerPortPrefix = QLatin1String(ControllerHardwareId);

enum class TBoxTiming { Now, FromEventLoop };

// A port that would not open: the error goes to the log. When the user may
// not use the port, the log and a box also say which port and how to fix it;
// a box raised while the window is being built or an enumeration runs waits
// for the event loop.
void ReportOpenFailure(TfrmMain *Window, const QString &Port, const std::exception &E, TBoxTiming Timing)
{
    Window->LogException(E, TFmxLoggerLogLevel::Error);
    const auto *serialError = dynamic_cast<const ESynaSerError *>(&E);
    if (!serialError || !TBlockSerial::IsAccessDenied(serialError->ErrorCode))
        return;
    const QString advice = TACSerialPort::AccessDeniedAdvice(Port);
    Window->LogMessage(advice, TFmxLoggerLogLevel::Error);
    if (Timing == TBoxTiming::Now)
        TFmxMessageBox::ShowError(advice);
    else
        QTimer::singleShot(0, Window, [advice] { TFmxMessageBox::ShowError(advice); });
}

} // namespace

void TfrmMain::RefreshComPortList()
{
    FComPortList->clear();
    QStringList ports;
    const int count = TACSerialPort::GetComPortList(ports);
    LogMessage(QStringLiteral("USB COM port count [") + QString::number(count) + QStringLiteral("]"),
               TFmxLoggerLogLevel::Trace);
    for (int i = 0; i < ports.size(); ++i) {
        const QString &entry = ports.at(i);
        const qsizetype at = entry.indexOf(QLatin1Char('='));
        const QString name = at < 0 ? entry : entry.left(at);
        const QString description = at < 0 ? QString() : entry.mid(at + 1);
        LogMessage(QStringLiteral("#") + QString::number(i + 1) + QStringLiteral(" - ComPortName [") + name
                       + QStringLiteral("] ComPortDesc [") + description + QStringLiteral("]"),
                   TFmxLoggerLogLevel::Trace);
        if (description.startsWith(ControllerPortPrefix, Qt::CaseInsensitive))
            FComPortList->append(name);
    }
    SharedDataList->DeleteIfNotInList(*FComPortList);
    FillDeviceSelector();
    cmbComPorts->setEnabled(cmbComPorts->count() > 0);
}

void TfrmMain::StartEnumeration()
{
    // No port is opened while a close waits for the receive thread or a
    // packet handler is on the stack: the enumeration starts once it returned.
    if (FPacketHandlerDepth > 0 || FSerialPort->Closing()) {
        QPointer<TfrmMain> self(this);
        if (!DeferFromPacketHandler([self] {
                if (self && self->FSerialPort)
                    self->StartEnumeration();
            }))
            QTimer::singleShot(0, this, [this] { StartEnumeration(); });
        return;
    }
    if (FSerialPort->Connected())
        return;
    ++FOpenRetryGeneration; // a retry of an earlier enumeration is dropped
    FEnumerationInProgress = true;
    FNextEnumeration = 0;
    cmbComPorts->clear();
    ShowEnumerationMessage(QStringLiteral("Loading Information..."));
    EnumerateNextComPort();
}

void TfrmMain::EnumerateNextComPort()
{
    if (!FEnumerationInProgress || !FComPortList || FSerialPort->Connected())
        return;
    FEnumerationWatchdog->stop();

    // A port that cannot be read is logged and skipped; the next one follows
    // at once.
    while (FNextEnumeration < FComPortList->size()) {
        const QString name = FComPortList->at(FNextEnumeration);
        ++FNextEnumeration;
        try {
            // The power-up discard runs on a timer; the read follows it.
            FSession->OpenPortThen(name, [this, name] { EnumerationPortReady(name); });
            FOpenRetry.Forget(name);
            LogMessage(QStringLiteral("EnumerateNextComPort Connecting to [") + name + QStringLiteral("]"),
                       TFmxLoggerLogLevel::Trace);
            ShowEnumerationMessage(QStringLiteral("Loading Device ") + QString::number(FNextEnumeration)
                                   + QStringLiteral(" of ") + QString::number(FComPortList->size())
                                   + QStringLiteral("..."));
            return;
        } catch (const std::exception &E) {
            const int delay = FSerialPort->Connected() ? -1 : FOpenRetry.NextDelayMs(name);
            if (delay >= 0) {
                // Just arrived: its access rule may not have been applied
                // yet, or another program probes it. Try again shortly.
                LogMessage(QStringLiteral("Port [") + name + QStringLiteral("] not ready (")
                               + QString::fromLocal8Bit(E.what()) + QStringLiteral("), trying again in ")
                               + QString::number(delay) + QStringLiteral(" ms"),
                           TFmxLoggerLogLevel::Debug);
                --FNextEnumeration;
                const int generation = ++FOpenRetryGeneration;
                QTimer::singleShot(delay, this, [this, generation] {
                    if (generation == FOpenRetryGeneration)
                        EnumerateNextComPort();
                });
                return;
            }
            ReportOpenFailure(this, name, E, TBoxTiming::FromEventLoop);
        }
        // Not opened: the selector lists only controllers that answered.
        SharedDataList->Delete(name);
    }

    FEnumerationInProgress = false;
    FNextEnumeration = 0;
    HideEnumerationMessage();
    FillDeviceSelector();
    btnConnectDisconnect->setEnabled(false);
}

void TfrmMain::EnumerationPortReady(const QString &Name)
{
    if (!FEnumerationInProgress || !FSerialPort->Connected() || FSerialPort->ComPort() != Name)
        return;
    LogMessage(QStringLiteral("EnumerateNextComPort Connected to [") + Name + QStringLiteral("]"),
               TFmxLoggerLogLevel::Debug);
    SharedDataList->Add(Name);
    try {
        FSession->ReadForEnumeration();
    } catch (const std::exception &E) {
        // Opened but not asked (the command could not be written): the
        // watchdog closes the port and moves on.
        ReportOpenFailure(this, Name, E, TBoxTiming::FromEventLoop);
        FEnumerationWatchdog->start();
    }
}

void TfrmMain::EnumerationWatchdogTimeout()
{
    if (!FEnumerationInProgress || !FComPortList || !SharedDataList)
        return;
    const QString name = FSerialPort->ComPort();
    LogMessage(QStringLiteral("EnumerateNextComPort No reply from [") + name + QStringLiteral("]"),
               TFmxLoggerLogLevel::Error);
    // Without its record a late reply is ignored, so it cannot advance the
    // enumeration a second time.
    SharedDataList->Delete(name);
    if (FSerialPort->Connected())
        QueueOperation(TOperations::DisconnectComPort);
    else
        EnumerateNextComPort();
}

bool TfrmMain::DisconnectComPort()
{
    if (!FSession->ClosePort())
        return false;
    EnumerateNextComPort();
    EnterDisconnectedState();
    ReadControllersArrivedWhileConnected();
    return true;
}

void TfrmMain::ReadControllersArrivedWhileConnected()
{
    if (FEnumerationInProgress || FSerialPort->Connected() || !std::exchange(FArrivedWhileConnected, false))
        return;
    RefreshComPortList();
    StartEnumeration();
}

bool TfrmMain::ConnectComPort()
{
    if (cmbComPorts->currentIndex() < 0) {
        RefreshComPortList();
        return false;
    }
    const int index = cmbComPorts->currentIndex();
    const QString name = index < SharedDataList->Count() ? SharedDataList->GetName(index) : QString();
    if (name.isEmpty() || FSerialPort->Connected()) {
        LogMessage(QStringLiteral("Port [") + name + QStringLiteral("] already connected"), TFmxLoggerLogLevel::Trace);
        return false;
    }
    try {
        // The power-up discard runs on a timer; the window shows the
        // connection once it is over.
        FSession->OpenPortThen(name, [this, name] { ConnectedPortReady(name); });
        LogMessage(QStringLiteral("Connecting to [") + name + QStringLiteral("]"), TFmxLoggerLogLevel::Trace);
        // The GetInfo sent when the port is ready is awaited from now on.
        FLastCommand = QStringLiteral("GetInfo");
        // Until then the choice stays as it is.
        btnConnectDisconnect->setEnabled(false);
        cmbComPorts->setEnabled(false);
        return true;
    } catch (const std::exception &E) {
        ReportOpenFailure(this, name, E, TBoxTiming::Now);
        return false;
    }
}

void TfrmMain::ConnectedPortReady(const QString &Name)
{
    if (!FSerialPort->Connected() || FSerialPort->ComPort() != Name)
        return;
    LogMessage(QStringLiteral("Connected to [") + Name + QStringLiteral("]"), TFmxLoggerLogLevel::Debug);
    EnterConnectedState();
}

void TfrmMain::EnterConnectedState()
{
    BindSelectedDevice();
    ExitDfuModeState();
    btnConnectDisconnect->setText(QStringLiteral("Disconnect"));
    QWidget *page = ActivePage();
    if (page != DebugTab && page != SettingsTab && page != SystemInfoTab)
        SetActivePage(SettingsTab);
    FSession->GetInfo();
}

void TfrmMain::BindSelectedDevice()
{
    // Controls enabled, connected ranges, texts emptied, idle-mode text,
    // captions, selector disabled and the button enabled.
    EnterConnectedControlState();
    const int index = cmbComPorts->currentIndex();
    if (index >= 0)
        SharedDataList->SetItemIndex(index);
    SharedDataBindSource->SetActive(true);
}

void TfrmMain::FillDeviceSelector()
{
    // The entry to keep: the connected controller's, else the one the user
    // picked, by port name (positions move when records come and go).
    QString keep = cmbComPorts->currentData().toString();
    if (FSerialPort && FSerialPort->Connected())
        keep = FSerialPort->ComPort();
    {
        // No events while the entries are rebuilt: a refill run nested in
        // this loop would leave entries twice, and a selection change seen
        // halfway would name a position that is not filled yet.
        const QSignalBlocker blocker(cmbComPorts);
        cmbComPorts->clear();
        for (int i = 0; SharedDataList && i < SharedDataList->Count(); ++i) {
            const TSharedData *record = SharedDataList->GetItem(i);
            if (!record)
                break;
            cmbComPorts->addItem(record->ComPortDisplayName(), SharedDataList->GetName(i));
        }
        const int kept = keep.isEmpty() ? -1 : cmbComPorts->findData(keep);
        cmbComPorts->setCurrentIndex(kept >= 0 ? kept : (cmbComPorts->count() > 0 ? 0 : -1));
    }
    cmbComPortsChange(cmbComPorts);
}

void TfrmMain::btnConnectDisconnectClick(QObject *Sender)
{
    // Opening or closing the port waits for the receive thread.
    if (DeferFromPacketHandler([this, Sender] { btnConnectDisconnectClick(Sender); }))
        return;
    FEnumerationInProgress = false;
    if (FSerialPort->Connected())
        DisconnectComPort();
    else
        ConnectComPort();
}

void TfrmMain::cmbComPortsChange(QObject *)
{
    // Connect goes with a listed controller selected; Disconnect stays
    // enabled while connected; neither while an enumeration reads.
    const int index = cmbComPorts->currentIndex();
    const bool listed = index >= 0 && SharedDataList && index < SharedDataList->Count();
    const bool connected = FSerialPort && FSerialPort->Connected();
    btnConnectDisconnect->setEnabled(!FEnumerationInProgress && (connected || listed));
}
