// Construction and release of the main window, its components and bindings.
#include "app/uFrmMain.h"

#include <QEvent>
#include <QKeyEvent>
#include <QListWidget>
#include <QMouseEvent>
#include <QSvgRenderer>
#include <QPainter>
#include <QTabBar>
#include <QTimer>

#include <iterator>
#include <utility>

#include "app/uMSWindowsUtils.h"
#include "app/uSideMenuDelegate.h"
#include "app/uSwitch.h"
#include "device/uSerialPortUtils.h"
#include "device/uUsbNotifier.h"
#include "app/uBindings.h"
#include "protocol/uHardwareType.h"
#include "protocol/uSharedData.h"

TSharedDataList *SharedDataList = nullptr;
TfrmMain *frmMain = nullptr;

// Resources of a static library are registered by name, outside any namespace.
static void InitWindowResources()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

QPixmap RenderSvg(const QString &Path, QSize Size)
{
    QSvgRenderer renderer(Path);
    QPixmap pixmap(Size);
    pixmap.fill(Qt::transparent);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        renderer.render(&painter);
    }
    return pixmap;
}

// The picture of each page in ImageList2 (-1: none), by page position.
constexpr int PageImageIndex[] = {0, 1, 2, 3, -1};
constexpr int FlashImageIndex = 4;

} // namespace

TfrmMain::TfrmMain(QWidget *AOwner)
    : QMainWindow(AOwner, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint)
{
    // The records exist before the window description is loaded, because the
    // bindings ask for them.
    SharedDataList = new TSharedDataList();
    SharedDataList->SetAutoPost(true);

    // The window description, timers, pictures, bind sources and bindings.
    InitWindowResources();
    setupUi(this);
    setFixedSize(600, 460);

    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    Timer->setInterval(250);
    QueueTimer = FSession->QueueTimer;
    MessageTimer = new QTimer(this);
    MessageTimer->setObjectName(QStringLiteral("MessageTimer"));
    MessageTimer->setInterval(15000);

    for (const char *name : {"disconnected", "connected"})
        ImageList1.Add(QStringLiteral(":/images/%1.svg").arg(QLatin1String(name)));
    for (const char *name : {"settings", "firmware", "status", "about", "flash"})
        ImageList2.Add(QStringLiteral(":/images/%1.svg").arg(QLatin1String(name)));
    KorvaneLogo->setPixmap(RenderSvg(QStringLiteral(":/images/logo.svg"), KorvaneLogo->maximumSize()));
    btnFlashLED->setIcon(ImageList2.Icon(FlashImageIndex));
    for (int i = 0; i < MainTabControl->count(); ++i) {
        const int image = i < int(std::size(PageImageIndex)) ? PageImageIndex[i] : -1;
        MainTabControl->widget(i)->setProperty("ImageIndex", image);
        MainTabControl->setTabIcon(i, ImageList2.Icon(image));
    }
    SetConnectedIconIndex(0);

    CreateBindings();
    WireControls();
    Timer->start();

    setWindowTitle(GetWindowCaption());
    FOpQueue = &FSession->FOpQueue;
    // The Debug page stays hidden until the operator unlocks it.
    MainTabControl->setTabVisible(MainTabControl->indexOf(DebugTab), false);
    UsbNotifier = new TUsbNotifier(this);
    UsbNotifier->OnUsbArrival = [this](QObject *Sender, const QString &Name) { UsbArrived(Sender, Name); };
    UsbNotifier->OnUsbRemoval = [this](QObject *Sender, const QString &Name) { UsbRemoved(Sender, Name); };
    // No DFU operation has run and no target map is loaded yet.
    m_OperationCode = 0;
    m_pMapping = nullptr;
    // The two options start as their boxes show them.
    m_Verify = chkVerify->isChecked();
    m_LeaveDFUMode = chkLeaveDFUMode->isChecked();
    m_BufferedImage = DFU_NO_HANDLE;
    FDownloadedFirmwarePath.clear();
    FComPortList = new QStringList();
    // The session's port hands received chunks to HandleReceivedPacket; the
    // session reports back what the window shows and does about them.
    FSerialPort = FSession->SerialPort();
    FSerialPort->OnReceivePacket
        = [this](QByteArray &RawData, bool &Handled) { HandleReceivedPacket(RawData, Handled); };
    FSession->SetRecords(SharedDataList);
    FSession->OnReceivedText = [this](const QString &Text) { AppendReceivedText(Text); };
    FSession->OnLineError = [this](const TReplyLine &Line, const std::exception &E) { ReplyLineFailed(Line, E); };
    FSession->OnReply = [this](const QString &Command, const QString &Value) { ReplyEnded(Command, Value); };
    FSession->OnDisconnectComPort = [this] { DisconnectComPort(); };
    FSession->OnEnumerationTimeout = [this] { EnumerationWatchdogTimeout(); };
    FSession->OnHandlerEnter = [this] { PacketHandlerEntered(); };
    FSession->OnHandlerExit = [this] { PacketHandlerLeft(); };
    EnterInitialState();
    // Every log level goes to the status memo of the Debug page.
    FLogger = new TFmxLogger(this);
    FLogger->SetMemo(memoStatusOutput);
    FLogger->SetStatusLevel(TFmxLoggerLogLevel::All);
    FLogger->OnUpdate = [this](const QString &LogText, TFmxLoggerLogLevel Level) { LoggerUpdate(LogText, Level); };
    // A notifier without a source is no reason to stop: say so once.
    if (!UsbNotifier->Watching())
        LogMessage(QStringLiteral("USB notifications unavailable: ") + UsbNotifier->ErrorText(),
                   TFmxLoggerLogLevel::Warn);
    // The side menu, not the tab bar, switches the pages.
    SetActivePage(SettingsTab);
    MainTabControl->tabBar()->hide();
    lblAboutText->setText(GetAboutText());
    // The side menu shows the pages' pictures (ImageList2); an item without
    // one keeps its place, so all texts line up.
    ListView1->setIconSize(ImageList2.Size());
    ListView1->setItemDelegate(new TSideMenuItemDelegate(ListView1));
    BuildSideMenu();
    ClearFirmwareNotices();
    // A controller already in DFU mode shows on the Firmware page.
    Refresh();
    // Read every controller that is plugged in.
    if (!FSerialPort->Connected()) {
        RefreshComPortList();
        StartEnumeration();
    }
}

TfrmMain::~TfrmMain()
{
    // The device check's worker posts to this window: it ends first.
    if (FDfuCheckThread.joinable())
        FDfuCheckThread.join();
    // No timer handler may run while the components go away (freeing the
    // serial port serves pending hand-offs, which processes events).
    Timer->stop();
    QueueTimer->stop();
    FEnumerationWatchdog->stop();
    MessageTimer->stop();

    // No USB event reaches a window in release.
    delete std::exchange(UsbNotifier, nullptr);
    delete std::exchange(FComPortList, nullptr);
    // Stops the receive thread and closes the port; a packet that is still
    // handed over is dropped instead of reaching a window in release.
    FSession->ReleasePort();
    FSerialPort = nullptr;
    // Nothing logged from here on reaches the memo being torn down.
    if (FLogger)
        FLogger->OnUpdate = nullptr;
    delete std::exchange(FLogger, nullptr);
    // The queue stays with the session, which goes with the window.
    FOpQueue = nullptr;
    FSession->SetRecords(nullptr);
    delete std::exchange(SharedDataList, nullptr);
    if (frmMain == this)
        frmMain = nullptr;
    // The inherited destruction frees controls, bind sources, timers and
    // the session.
}

QString TfrmMain::GetWindowCaption()
{
    return QStringLiteral("Korvane Config & Update App v") + GetAppVersion();
}

QString TfrmMain::GetAboutText()
{
    return QStringLiteral("Korvane Configuration and Update Application\r\n"
                          "Version: ")
        + GetAppVersion()
        + QStringLiteral("\r\n"
                         "Configures Morak controllers and updates their firmware.\r\n");
}

void TfrmMain::Refresh()
{
    btnLoadDeviceClick(nullptr);
}

TSharedDataList *TfrmMain::SharedDataBindSourceCreateAdapter(TBindSource *)
{
    return SharedDataList;
}

THardwareTypeList *TfrmMain::HardwareTypeSourceCreateAdapter(QObject *)
{
    auto *list = new THardwareTypeList(this);
    list->setObjectName(QStringLiteral("HardwareTypeSource"));
    list->Add(QStringLiteral("1"), QStringLiteral("Morak Quad"));
    list->Add(QStringLiteral("2"), QStringLiteral("Morak Small"));
    return list;
}

void TfrmMain::CreateBindings()
{
    SharedDataBindSource = new TBindSource(this);
    SharedDataBindSource->setObjectName(QStringLiteral("SharedDataBindSource"));
    SharedDataBindSource->OnCreateAdapter
        = [this](TBindSource *Sender) { return SharedDataBindSourceCreateAdapter(Sender); };
    HardwareTypeSource = HardwareTypeSourceCreateAdapter(this);

    BindingsList1 = new TBindingsList(SharedDataBindSource, this);
    BindingsList1->setObjectName(QStringLiteral("BindingsList1"));
    const auto both = TBindDirection::BothWays;
    const auto show = TBindDirection::SourceToControl;
    struct TLink {
        QWidget *Control;
        const char *Property;
        TBindDirection Direction;
        bool Tracking;
    };
    const TLink links[] = {
        {txtCanId, "CAN_ID", both, false},
        {txtEncoderResolution, "ENCODER_RESOLUTION", both, false},
        {txtCurrentLimit, "CURRENT_LIMIT", both, false},
        {swiIdleMode, "IDLE_MODE", both, true},
        {swiLimitSwitchLow, "LIMIT_SWITCH_LOW", both, true},
        {swiAutoBounceLow, "AUTO_BOUNCE_LOW", both, true},
        {swiNormOCLow, "NORM_OC_LOW", both, true},
        {swiLimitSwitchHigh, "LIMIT_SWITCH_HIGH", both, true},
        {swiAutoBounceHigh, "AUTO_BOUNCE_HIGH", both, true},
        {swiNormOCHigh, "NORM_OC_HIGH", both, true},
        {tbSCurve, "S_CURVE_SENSITIVITY", both, false},
        {lblSCurve, "S_CURVE_SENSITIVITY", show, false},
        {txtUniqueID, "UNIQUE_ID", show, false},
        {txtFirmwareVersion, "FIRMWARE_VERSION", show, false},
        {txtHardwareVersion, "HARDWARE_VERSION", show, false},
        {txtProtocolVersion, "PROTOCOL_VERSION", show, false},
    };
    for (const TLink &link : links)
        BindingsList1->Add(link.Control, QLatin1String(link.Property), link.Direction, link.Tracking);
    BindingsList1->Add(txtHardwareType, QStringLiteral("HARDWARE_TYPE"), show, false, HardwareTypeSource);
}

void TfrmMain::WireControls()
{
    // Timers.
    connect(Timer, &QTimer::timeout, this, [this] { TimerTimer(Timer); });
    connect(MessageTimer, &QTimer::timeout, this, [this] { MessageTimerTimer(MessageTimer); });

    // Top panel.
    connect(KorvaneLogo, &TLinkLabel::Click, this, [this] { KorvaneLogoClick(KorvaneLogo); });
    connect(KorvaneLogo, &TLinkLabel::DblClick, this, [this] { KorvaneLogoDblClick(KorvaneLogo); });
    // The left button (and Space) arrive as pressed/released; the other mouse
    // buttons hold the LED too and are caught by the event filter.
    connect(btnFlashLED, &QToolButton::pressed, this, [this] { btnFlashLEDMouseDown(btnFlashLED); });
    connect(btnFlashLED, &QToolButton::released, this, [this] { btnFlashLEDMouseUp(btnFlashLED); });
    btnFlashLED->installEventFilter(this);
    connect(cmbComPorts, &QComboBox::currentIndexChanged, this, [this] { cmbComPortsChange(cmbComPorts); });
    connect(btnConnectDisconnect, &QPushButton::clicked, this,
            [this] { btnConnectDisconnectClick(btnConnectDisconnect); });

    // Side menu and pages.
    connect(ListView1, &QListWidget::itemClicked, this, [this](QListWidgetItem *Item) { ListView1ItemClickEx(Item); });
    ListView1->installEventFilter(this);
    connect(MainTabControl, &QTabWidget::currentChanged, this, [this] { MainTabControlChange(MainTabControl); });

    // Settings page.
    swiIdleMode->OnSwitch = [this](TSwitch *Sender) { swiIdleModeSwitch(Sender); };
    connect(btnRestoreFactoryDefaults, &QPushButton::clicked, this,
            [this] { btnRestoreFactoryDefaultsClick(btnRestoreFactoryDefaults); });
    connect(btnSaveConfiguration, &QPushButton::clicked, this,
            [this] { btnSaveConfigurationClick(btnSaveConfiguration); });

    // Firmware page.
    connect(btnUpgrade, &QPushButton::clicked, this, [this] { btnUpgradeClick(btnUpgrade); });
    connect(btnRestoreFirmware, &QPushButton::clicked, this, [this] { btnRestoreFirmwareClick(btnRestoreFirmware); });
    ProgressBar2->installEventFilter(this);

    // About page.
    connect(lblLinkToDoc, &TLinkLabel::Click, this, [this] { lblLinkToDocClick(lblLinkToDoc); });

    // Debug page.
    connect(btnTest, &QPushButton::clicked, this, [this] { btnTestClick(btnTest); });
    connect(btnLoadDevice, &QPushButton::clicked, this, [this] { btnLoadDeviceClick(btnLoadDevice); });
    connect(btnConvertHex, &QPushButton::clicked, this, [this] { btnConvertHexClick(btnConvertHex); });
    connect(btnDownload, &QPushButton::clicked, this, [this] { btnDownloadClick(btnDownload); });
    connect(btnLeaveDFU, &QPushButton::clicked, this, [this] { btnLeaveDFUClick(btnLeaveDFU); });
    connect(btnOneStep, &QPushButton::clicked, this, [this] { btnOneStepClick(btnOneStep); });
    connect(chkVerify, &QCheckBox::toggled, this, [this] { chkVerifyChange(chkVerify); });
    connect(chkLeaveDFUMode, &QCheckBox::toggled, this, [this] { chkLeaveDFUModeChange(chkLeaveDFUMode); });
    // The log shows only what the controller sent: no paste, no drop. Keys
    // still reach the terminal's filter.
    Memo1->setReadOnly(true);
    Memo1->setAcceptDrops(false);
    Memo1->installEventFilter(this);
    connect(btnQuickTest, &QPushButton::clicked, this, [this] { btnQuickTestClick(btnQuickTest); });
    connect(btnClearComLog, &QPushButton::clicked, this, [this] { btnClearComLogClick(btnClearComLog); });
    connect(btnFormatMorak, &QPushButton::clicked, this, [this] { btnFormatMorakClick(btnFormatMorak); });
    connect(btnSetTestValues, &QPushButton::clicked, this, [this] { btnSetTestValuesClick(btnSetTestValues); });
    connect(btnGetInfo, &QPushButton::clicked, this, [this] { btnGetInfoClick(btnGetInfo); });
    connect(btnCheckDifference, &QPushButton::clicked, this, [this] { btnCheckDifferenceClick(btnCheckDifference); });
    WireSettingsFileControls();
}

bool TfrmMain::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Event->type() == QEvent::KeyPress && (Watched == Memo1 || Watched == ListView1)) {
        auto *keyEvent = static_cast<QKeyEvent *>(Event);
        int key = keyEvent->key();
        QChar keyChar = keyEvent->text().isEmpty() ? QChar() : keyEvent->text().at(0);
        if (Watched == Memo1) {
            Memo1KeyDown(Memo1, key, keyChar, keyEvent->modifiers());
            // A handler that zeroes both swallows the key.
            if (key == 0 && keyChar.isNull())
                return true;
        } else {
            ListView1KeyDown(ListView1, key, keyChar, keyEvent->modifiers());
            if (key == 0 && keyChar.isNull())
                return true;
        }
    } else if (Watched == btnFlashLED
               && (Event->type() == QEvent::MouseButtonPress || Event->type() == QEvent::MouseButtonRelease)
               && static_cast<QMouseEvent *>(Event)->button() != Qt::LeftButton) {
        if (Event->type() == QEvent::MouseButtonPress)
            btnFlashLEDMouseDown(btnFlashLED);
        else
            btnFlashLEDMouseUp(btnFlashLED);
        return true;
    } else if (Watched == ProgressBar2 && Event->type() == QEvent::MouseButtonRelease) {
        auto *mouseEvent = static_cast<QMouseEvent *>(Event);
        if (mouseEvent->button() == Qt::LeftButton && ProgressBar2->rect().contains(mouseEvent->position().toPoint()))
            ProgressBar2Click(ProgressBar2);
    }
    return QMainWindow::eventFilter(Watched, Event);
}
