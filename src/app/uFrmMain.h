#pragma once
// The application's main window. One class, split over several source files
// in this folder by concern:
//   uFrmMain.cpp                  construction and release
//   uFrmMainState.cpp             window states, side menu, Debug page unlock
//   uFrmMainLog.cpp               logging and the top panel's message label
//   uFrmMainProtocol.cpp          the session's reports: communication log, read-back, deferred commands
//   uFrmMainConnection.cpp        COM port list, enumeration, connect
//   uFrmMainConfiguration.cpp     save, defaults, test commands, terminal
//   uFrmMainSettingsFile.cpp      settings files: export, import, compare
//   uFrmMainUsb.cpp               USB arrival and removal
//   uFrmMainDfu.cpp               the Firmware pages' small handlers
//   uFrmMainDfuDevice.cpp         DFU device check and target map
//   uFrmMainDfuOperations.cpp     DFU operations, progress monitor, Convert HEX
//   uFrmMainDfuStatus.cpp         DFU progress, status texts and error report
//   uFrmMainUpdate.cpp            online firmware check and download
//   uFrmMainUpgrade.cpp           guided upgrade: Check for Updates / Upgrade Firmware
//
// The controls come from uFrmMain.ui and are members of the class under their
// object names (txtCanId, MainTabControl, ...).
#include <QByteArray>
#include <QChar>
#include <QCursor>
#include <QDateTime>
#include <QMainWindow>
#include <QString>
#include <QSet>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/uFmxLogger.h"
#include "app/uImageList.h"
#include "device/uPortOpenRetry.h"
#include "firmware/STDFUTypes.h"
#include "firmware/uDfuMonitor.h"
#include "firmware/uHexToDfu.h"
#include "firmware/uSwitchedController.h"
#include "protocol/uControllerSession.h"
#include "protocol/uReplyParser.h"
#include "ui_uFrmMain.h"

class QTimer;
class QFileDialog;
class TACSerialPort;
class TSharedData;
class TSharedDataList;
class THardwareTypeList;
class TBindSource;
class TBindingsList;
class TUsbNotifier;
struct TDfuBootloader;
struct TDfuBootloaderScan;

// The configuration records of all controllers, one per COM port. Created by
// the main window's constructor before anything else and freed (and cleared)
// by its destructor.
extern TSharedDataList *SharedDataList;

class TfrmMain;
// The application's main window, set by the program entry.
extern TfrmMain *frmMain;

// The DFU fields (m_OperationCode, m_pMapping, m_CurrentTarget, ...) come
// from TDfuOperationState, which the progress monitor shares.
class TfrmMain : public QMainWindow, public Ui::TfrmMain, public TDfuOperationState {
    Q_OBJECT
public:
    explicit TfrmMain(QWidget *AOwner = nullptr);
    ~TfrmMain() override;

    // "Korvane Config & Update App v" and the program's version.
    static QString GetWindowCaption();
    // The About page's text: name, version, a further line, each ending in CR LF.
    static QString GetAboutText();

    // Looks for a controller in DFU mode (the "Load Device" check), on a
    // worker thread; the result shows once it is posted back.
    void Refresh();

    // ---- Window state and navigation (uFrmMainState.cpp) ----
    void DisableDeviceControls();
    void EnableDeviceControls();
    void EnterDisconnectedState();
    void EnterInitialState();
    void EnterDfuModeState();
    void ExitDfuModeState();
    // The control part of binding a connected controller's record: controls
    // enabled, connected ranges, texts emptied, captions, selector disabled.
    // The record binding itself follows in BindSelectedDevice.
    void EnterConnectedControlState();
    void swiIdleModeSwitch(QObject *Sender);
    void SetFirmwareNotices(const QString &Heading, const QString &Explanation);
    void ClearFirmwareNotices();
    void BuildSideMenu();
    void MainTabControlChange(QObject *Sender);
    void ListView1ItemClickEx(QListWidgetItem *Item);
    void ListView1KeyDown(QObject *Sender, int &Key, QChar &KeyChar, Qt::KeyboardModifiers Shift);
    void CountLogoClick();
    void KorvaneLogoClick(QObject *Sender);
    void KorvaneLogoDblClick(QObject *Sender);
    // The picture of ImageList1 shown by ConnectedIcon (0 disconnected, 1 connected).
    void SetConnectedIconIndex(int Index);
    int ConnectedIconIndex() const { return FConnectedIconIndex; }
    // The pages of MainTabControl, with the helpers the state code uses.
    bool IsPageVisible(QWidget *Page) const;
    void SetActivePage(QWidget *Page);
    QWidget *ActivePage() const;

    // ---- Logging (uFrmMainLog.cpp) ----
    void LogMessage(const QString &Text, TFmxLoggerLogLevel Level);
    void LogException(const std::exception &E, TFmxLoggerLogLevel Level);
    void LoggerUpdate(const QString &LogText, TFmxLoggerLogLevel Level);
    void ShowEnumerationMessage(const QString &Text);
    void HideEnumerationMessage();
    void MessageTimerTimer(QObject *Sender);

    // ---- Bindings (uFrmMain.cpp) ----
    TSharedDataList *SharedDataBindSourceCreateAdapter(TBindSource *Sender);
    THardwareTypeList *HardwareTypeSourceCreateAdapter(QObject *Sender);

    // ---- Command protocol and queue (uFrmMainProtocol.cpp) ----
    // The conversation with the controller: port, command queue, replies.
    // Created first, so the fields below can name its state.
    TControllerSession *const FSession = new TControllerSession(this);
    void HandleReceivedPacket(QByteArray &RawData, bool &Handled);
    void SendCommand(const QString &Command, const QStringList &Args = {});
    void QueueOperation(TOperations Operation);
    TOperations GetNextOperation();
    void QueueTimerTimer(QObject *Sender);
    // Lines of replies split over packets are joined here; reset whenever
    // the port opens or closes.
    TReplyAssembler &FReplyAssembler = FSession->FReplyAssembler;
    // Depth of the packet handlers on the stack: the queue and the deferred
    // commands wait while > 0.
    const int &FPacketHandlerDepth = FSession->FPacketHandlerDepth;
    // User commands that wait for a reply, open a box or open or close the
    // port must not run inside the packet handler (the reply they wait for
    // is held up until the handler returns). Inside it, Command is kept and
    // run once the handler has returned, and true is returned; outside it,
    // false, and the caller goes on.
    bool DeferFromPacketHandler(std::function<void()> Command);
    QList<std::function<void()>> FDeferredCommands;
    void RunDeferredCommands();
    // The outermost packet handler begins and ends: a box opened inside it
    // lets the receive thread go on, and deferred commands run after it.
    void PacketHandlerEntered();
    void PacketHandlerLeft();
    std::function<void()> FPreviousBoxHook;
    // Reports of the session: received text to Memo1, a line that could
    // not be applied to the log, the end of a reply.
    void AppendReceivedText(const QString &Text);
    void ReplyLineFailed(const TReplyLine &Line, const std::exception &E);
    void ReplyEnded(const QString &Command, const QString &EorValue);

    // ---- Connection and enumeration (uFrmMainConnection.cpp) ----
    void RefreshComPortList();
    void StartEnumeration();
    void EnumerateNextComPort();
    bool DisconnectComPort();
    bool ConnectComPort();
    void EnterConnectedState();
    void BindSelectedDevice();
    void FillDeviceSelector();
    void btnConnectDisconnectClick(QObject *Sender);
    void cmbComPortsChange(QObject *Sender);
    // An enumeration gives each controller EnumerationReplyTimeoutMs to
    // close its reply with EOR; then the port is logged, closed and skipped.
    QTimer *const FEnumerationWatchdog = FSession->FEnumerationWatchdog;
    void EnumerationWatchdogTimeout();

    // ---- Configuration commands (uFrmMainConfiguration.cpp) ----
    void btnSaveConfigurationClick(QObject *Sender);
    void btnQuickTestClick(QObject *Sender);
    void WriteChangeList(TSharedData *Data);
    void btnRestoreFactoryDefaultsClick(QObject *Sender);
    // Loads the test values into the record (change list: all 46 settings).
    void AssignTestValues(TSharedData *Data);
    void btnSetTestValuesClick(QObject *Sender);
    void btnCheckDifferenceClick(QObject *Sender);
    void btnFlashLEDMouseDown(QObject *Sender);
    void btnFlashLEDMouseUp(QObject *Sender);
    void btnFormatMorakClick(QObject *Sender);
    void btnGetInfoClick(QObject *Sender);
    void SwitchToDfuMode();
    // A key pressed in Memo1: Key is the Qt key code, KeyChar the typed
    // character (0 when none). Setting both to 0 swallows the key.
    void Memo1KeyDown(QObject *Sender, int &Key, QChar &KeyChar, Qt::KeyboardModifiers Shift);
    void btnClearComLogClick(QObject *Sender);
    void SetAppCursor(const QCursor &Cursor);

    // ---- Settings files (uFrmMainSettingsFile.cpp) ----
    void WireSettingsFileControls();
    void btnExportSettingsClick(QObject *Sender);
    void btnImportSettingsClick(QObject *Sender);
    void btnCompareWithFileClick(QObject *Sender);
    enum class TSettingsFileDialog { Export, Import, Compare };
    // The file a settings command uses; empty when the user cancelled.
    // Suggested is the default path (a folder for Import and Compare). The
    // chosen file's folder is remembered for the next time.
    QString SettingsFileName(TSettingsFileDialog Kind, const QString &Suggested);
    // Answers SettingsFileName instead of a file dialog when assigned (tests
    // and callers without a user).
    std::function<QString(TSettingsFileDialog Kind, const QString &Suggested)> OnSettingsFileName;
    // The folder last used, else the download folder, else home.
    QString SettingsFolder();
    QString FSettingsFolder;
    // The USB serial of the connected controller's port; empty when unknown.
    QString ConnectedUsbSerial() const;

    // ---- USB hot-plug (uFrmMainUsb.cpp) ----
    void UsbArrived(QObject *Sender, const QString &DeviceName);
    void UsbRemoved(QObject *Sender, const QString &DeviceName);
    // A controller's port arrived (UsbArrived, or later when it had to wait).
    void ControllerArrived(const QString &DeviceName);
    // Closes the port of the connected controller that was unplugged: at
    // once, or through the queue inside the packet handler or an enumeration.
    void CloseUnpluggedPort();
    // Reads the controllers that arrived while the user was connected, once
    // no port is open (uFrmMainConnection.cpp).
    void ReadControllersArrivedWhileConnected();
    // The port opened by the enumeration, or by Connect, is past its
    // power-up discard (uFrmMainConnection.cpp).
    void EnumerationPortReady(const QString &Name);
    void ConnectedPortReady(const QString &Name);

    // ---- DFU device, operations and guided upgrade (uFrmMainDfu.cpp) ----
    void btnLoadDeviceClick(QObject *Sender);
    void btnConvertHexClick(QObject *Sender);
    void btnDownloadClick(QObject *Sender);
    void btnLeaveDFUClick(QObject *Sender);
    void btnTestClick(QObject *Sender);
    void TimerTimer(QObject *Sender);
    void chkVerifyChange(QObject *Sender);
    void chkLeaveDFUModeChange(QObject *Sender);
    void ProgressBar2Click(QObject *Sender);
    void lblLinkToDocClick(QObject *Sender);

    // ---- Online check and guided upgrade (uFrmMainUpdate.cpp, uFrmMainUpgrade.cpp) ----
    void CheckOnlineFirmware();
    void btnUpgradeClick(QObject *Sender);
    void UpgradeDownloadedFirmware();
    void btnOneStepClick(QObject *Sender);
    // The steps both flashes start with: the check boxes copied, the one DFU
    // device found, its target map loaded and its descriptor read. False
    // (with the progress text or log line that says why) when one fails.
    bool PrepareDfuDevice(USB_DEVICE_DESCRIPTOR &Descriptor);
    // Remembers the connected controller (and the others listed) as it is
    // switched to DFU mode.
    void RememberSwitchedController();
    // True when the bootloader at m_CurrDFUName may be flashed: it is the
    // switched controller, no switch is pending, or the user confirms a
    // bootloader whose serial is not known. Another listed controller is
    // refused with an error box.
    bool ConfirmDfuTarget();

    // ---- Backups an upgrade makes, and the way back (uFrmMainBackups.cpp) ----
    // The connected controller's settings into the backup folder before the
    // switch to DFU mode; false (after an error box) when they could not be
    // written, and the switch must not happen.
    bool SaveSettingsBackup();
    // The flash the new image (m_DownFileName) replaces, read back into the
    // backup folder before the erase. False when the upgrade must not go on:
    // the read failed, or the flash is read-protected and the user chose not
    // to go on without a backup.
    bool SaveFirmwareBackup(const USB_DEVICE_DESCRIPTOR &Descriptor);
    void btnRestoreFirmwareClick(QObject *Sender);
    // Flashes FRestoreFirmwarePath onto the controller in DFU mode.
    void RestoreFirmware();
    // A device has left DFU mode after a flash: the temporary files go, and
    // the settings backup of the switch waits for the controller's return.
    void DeviceLeftDfuMode();
    // Once the upgraded controller is connected and read: when its settings
    // differ from the backup, offers to restore them (an import, then Save).
    void OfferSettingsRestore();
    // Chooses one of the firmware backups (paths, newest first); empty for
    // none. Tests set it; otherwise a list dialog asks.
    std::function<QString(const QStringList &Backups)> OnChooseFirmwareBackup;
    // The record of the connected port; null when no port is connected or
    // it has no record.
    TSharedData *ConnectedRecord() const;

    // ---- DFU device check and target map (uFrmMainDfuDevice.cpp) ----
    // The path of the STM32 bootloader present (8-bit): the only one, or the
    // one the user picks among several; false for none (or no pick).
    bool FindDfuDevice(QByteArray &Path);
    // Starts the asked-for device check unless one runs or the DFU monitor
    // is busy (the monitor's timer tries again).
    void StartDfuCheck();
    // A device check is asked for or running: its result is still to show.
    bool DfuCheckPending() const;
    // The worker's result, on the window's thread.
    void DfuCheckDone(const TDfuBootloaderScan &Scan);
    // The only bootloader, or among several the one picked before (by
    // serial) or now; null for none.
    const TDfuBootloader *ChooseDfuBootloader(const std::vector<TDfuBootloader> &Bootloaders);
    // Picks one of several serials: its index, -1 for none. Unassigned: a
    // dialog asks the user. One for every window (set it before one is
    // made: its start-up check may already ask).
    static std::function<int(const QStringList &Serials)> OnChooseDfuDevice;
    int AskForDfuDevice(const QStringList &Serials);
    // Logs each DFU device of another maker once.
    void LogIgnoredDfuDevices(const std::vector<std::string> &Paths);
    // The target map of m_CurrDFUName into m_pMapping / m_NbAlternates.
    bool LoadTargetMapping();
    // Logs at Error why a DFU device could not be opened when the reason is
    // the user's permission: the device node and how to get access.
    void LogDfuAccessDenied(TDfuResult Result, const QByteArray &Path);

    // ---- DFU operations and monitor (uFrmMainDfuOperations.cpp) ----
    bool LaunchUpgrade();
    bool LaunchVerify();
    bool LaunchLeaveDfu();
    void DeleteFirmwareFiles();
    // Converts the HEX file beside itself and shows the outcome in lblStatus.
    THexToDfuResult ConvertHexToDfu(const QString &HexPath, quint16 VendorId, quint16 ProductId, quint16 Version);
    // Shows OpenDialog1 with a filter "description|patterns"; true with the
    // chosen file when the user picked one that exists.
    bool ExecuteOpenDialog(const QString &Filter, QString &FileName);
    // While a DFU operation runs (or the monitor is busy) shows why a new one
    // is refused and answers true.
    bool RefuseWhileDfuBusy();
    TDfuMonitor &DfuMonitor();

    // ---- DFU progress and status texts (uFrmMainDfuStatus.cpp) ----
    void RefreshProgress();
    void SetProgress(float Percent);
    void ShowProgressText(const QString &Text);
    void ShowTransferSize(const QString &Text);
    void ShowDfuSuccess(const QString &Text);
    void ShowDfuFailure(const QString &Text);
    void ReportDfuError(const DfuOperationContext &Context);
    // Font colour (ARGB) of m_Progress, then a repaint of it.
    void SetDfuStatusColour(quint32 Argb);

private:
    // Made on first use; the view is released after the monitor.
    std::unique_ptr<TDfuMonitorView> FDfuView;
    std::unique_ptr<TDfuMonitor> FDfuMonitor;

public:
    // ---- Components ----
    QTimer *Timer = nullptr; // 250 ms, always running: DFU monitor
    QTimer *QueueTimer = nullptr; // the session's, QueueTickMs, started by QueueOperation
    QTimer *MessageTimer = nullptr; // 15 s: hides lblEnumerationMessage
    QFileDialog *OpenDialog1 = nullptr; // created on first use by the file pickers
    TImageList ImageList1{QSize(64, 64)}; // disconnected, connected
    TImageList ImageList2{QSize(32, 32)}; // settings, firmware, status, about, flash
    TBindSource *SharedDataBindSource = nullptr;
    THardwareTypeList *HardwareTypeSource = nullptr;
    TBindingsList *BindingsList1 = nullptr;

    // ---- Fields ----
    // The session's operation queue; null once the window is released.
    QStringList *FOpQueue = nullptr;
    // The USB hot-plug notifier (UsbArrived / UsbRemoved).
    TUsbNotifier *UsbNotifier = nullptr;
    QStringList *FComPortList = nullptr;
    // The session's serial port; null once the window is released.
    TACSerialPort *FSerialPort = nullptr;
    TFmxLogger *FLogger = nullptr;
    // The protocol state lives in the session; these name it.
    bool &FEnumerationInProgress = FSession->FEnumerationInProgress;
    int FNextEnumeration = 0;
    // Ports that would not open just after a controller arrived are tried
    // again (uFrmMainConnection.cpp); a pending try carries this number and
    // is dropped when it changed meanwhile.
    TPortOpenRetry FOpenRetry;
    int FOpenRetryGeneration = 0;
    // A controller arrived while the user was connected: it is read once
    // the user disconnects.
    bool FArrivedWhileConnected = false;
    QString &FLastCommand = FSession->FLastCommand;
    QString &FLastError = FSession->FLastError;
    // True while WriteChangeList runs; a nested save is ignored.
    bool FSaveInProgress = false;
    int FLogoClicks = 0;
    bool FInDFUMode = false;
    QString FDownloadedFirmwarePath;
    QString FConvertedDfuPath;
    // The controller the last switch to DFU mode was for, until it has been
    // flashed and has left DFU mode.
    TSwitchedController FSwitchedController;
    // The UTC time of the settings backup of the pending switch: the
    // firmware backup then gets the same time in its name.
    QDateTime FBackupTime;
    QString FSettingsBackupPath;
    // A firmware backup chosen to be flashed back once in DFU mode.
    QString FRestoreFirmwarePath;
    bool FFirmwareBackupInProgress = false;
    // The settings backup to offer back, and the serial of the controller
    // it belongs to, from a confirmed leave until that controller is read.
    QString FPendingSettingsRestore;
    QString FPendingSettingsRestoreSerial;

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void WireControls();
    void CreateBindings();
    // Selects the side-menu item of the active page (none when it has no item).
    void SelectActivePageItem();

    int FConnectedIconIndex = 0;

    // The device check (uFrmMainDfuDevice.cpp).
    std::thread FDfuCheckThread;
    bool FDfuCheckWanted = false;
    bool FDfuCheckRunning = false;
    QString FChosenDfuSerial;
    QSet<QString> FIgnoredDfuDevices;
};
