// Window states, the side menu and the hidden Debug page.
#include "app/uFrmMain.h"

#include <QListWidget>
#include <QTabBar>

#include "app/uKeyPressUtils.h"
#include "device/uSerialPortUtils.h"
#include "app/uBindings.h"

namespace {

// The tag of a side-menu item: the position of its page.
constexpr int PageRole = Qt::UserRole;
// The picture of a side-menu item in ImageList2, -1 for none.
constexpr int ImageRole = Qt::UserRole + 1;

// Consecutive logo clicks made with Ctrl and Shift both held; any click without them restarts the
// count, so seven held clicks followed by one plain click leave the counter at 0.
constexpr int LogoClicksToToggleDebug = 8;

} // namespace

// The controls that are usable only with a connected controller.
static QList<QWidget *> DeviceControls(TfrmMain *W)
{
    // DisableDeviceControls and EnableDeviceControls both walk this one list, so a control added
    // here is switched in both the connected and the disconnected state.
    return {
        // Settings page.
        W->txtCanId,
        W->txtCurrentLimit,
        W->txtEncoderResolution,
        W->swiIdleMode,
        W->lblIdleModeText,
        W->GroupBox1,
        W->grbLow,
        W->grbHigh,
        W->swiLimitSwitchLow,
        W->swiLimitSwitchHigh,
        W->swiNormOCLow,
        W->swiNormOCHigh,
        W->swiAutoBounceLow,
        W->swiAutoBounceHigh,
        W->lblSCurveSensitivity,
        W->lblSCurve,
        W->tbSCurve,
        W->btnRestoreFactoryDefaults,
        W->btnSaveConfiguration,
        W->btnExportSettings,
        W->btnImportSettings,
        // System Info page.
        W->txtUniqueID,
        W->txtFirmwareVersion,
        W->txtHardwareVersion,
        W->txtHardwareType,
        W->txtProtocolVersion,
        // Firmware page.
        W->btnUpgrade,
        W->btnRestoreFirmware,
        // Tests sub-page.
        W->btnFormatMorak,
        W->btnSetTestValues,
        W->btnGetInfo,
        W->btnCheckDifference,
        W->btnCompareWithFile,
        // Top panel.
        W->btnFlashLED,
        W->btnConnectDisconnect,
    };
}

void TfrmMain::DisableDeviceControls()
{
    for (QWidget *control : DeviceControls(this))
        control->setEnabled(false);
    // The port list is turned off here but not turned on by EnableDeviceControls; only
    // EnterDisconnectedState turns it back on, and only when ports exist.
    cmbComPorts->setEnabled(false);
}

void TfrmMain::EnableDeviceControls()
{
    for (QWidget *control : DeviceControls(this))
        control->setEnabled(true);
}

void TfrmMain::EnterDisconnectedState()
{
    DisableDeviceControls();

    // -1 in a -1..0 range marks that no value is loaded.
    txtCanId->setRange(-1, 0);
    // The range is set before the value so that -1 lies inside it when it is written.
    txtCanId->setValue(-1);
    txtCurrentLimit->setRange(-1, 0);
    txtCurrentLimit->setValue(-1);
    txtEncoderResolution->setRange(-1, 0);
    txtEncoderResolution->setValue(-1);

    for (QLineEdit *edit : {txtUniqueID, txtFirmwareVersion, txtHardwareVersion, txtHardwareType, txtProtocolVersion})
        edit->clear();
    lblIdleModeText->setText(QStringLiteral("-"));

    SharedDataBindSource->SetActive(false);

    btnUpgrade->setText(QStringLiteral("Upgrade Firmware"));
    btnConnectDisconnect->setText(QStringLiteral("Connect"));
    btnConnectDisconnect->setEnabled(true);
    // The button stays usable only while a port is selected; an empty port list gives index -1 and
    // a disabled button.
    btnConnectDisconnect->setEnabled(cmbComPorts->currentIndex() >= 0);
    cmbComPorts->setEnabled(cmbComPorts->count() > 0);
}

void TfrmMain::EnterInitialState()
{
    // DisableDeviceControls has just turned off the firmware buttons; ExitDfuModeState then clears
    // the DFU flag and keeps them off unless a serial port is connected.
    EnterDisconnectedState();
    ExitDfuModeState();
}

void TfrmMain::EnterDfuModeState()
{
    FInDFUMode = true;
    // These buttons were turned off by the disconnected state; DFU mode turns them back on, so a
    // flash can start with no serial connection.
    btnUpgrade->setEnabled(true);
    btnRestoreFirmware->setEnabled(true);
    btnUpgrade->setText(QStringLiteral("Upgrade Firmware"));
}

void TfrmMain::ExitDfuModeState()
{
    FInDFUMode = false;
    // With a serial controller connected, the buttons keep the enabled state and "Check for
    // Updates" text from EnterConnectedControlState.
    if (!FSerialPort || !FSerialPort->Connected()) {
        btnUpgrade->setEnabled(false);
        btnUpgrade->setText(QStringLiteral("Upgrade Firmware"));
        btnRestoreFirmware->setEnabled(false);
    }
}

void TfrmMain::EnterConnectedControlState()
{
    EnableDeviceControls();

    // Connected ranges; the texts stay empty until the record is bound.
    txtCanId->setRange(0, 63);
    txtCanId->clear();
    txtCurrentLimit->setRange(0, 20);
    txtCurrentLimit->clear();
    txtEncoderResolution->setRange(0, 5000);
    txtEncoderResolution->clear();

    for (QLineEdit *edit : {txtUniqueID, txtFirmwareVersion, txtHardwareVersion, txtHardwareType, txtProtocolVersion})
        edit->clear();
    // Called directly so the label follows the switch at once, replacing the "-" left by the
    // disconnected state.
    swiIdleModeSwitch(swiIdleMode);

    btnUpgrade->setText(QStringLiteral("Check for Updates"));
    btnConnectDisconnect->setText(QStringLiteral("Disconnect"));
    cmbComPorts->setEnabled(false);
    btnConnectDisconnect->setEnabled(true);
}

void TfrmMain::swiIdleModeSwitch(QObject *)
{
    lblIdleModeText->setText(swiIdleMode->isChecked() ? QStringLiteral("Break") : QStringLiteral("Coast"));
}

void TfrmMain::SetFirmwareNotices(const QString &Heading, const QString &Explanation)
{
    lblFirmwareNotice->setText(Heading);
    lblFirmwareNotice2->setText(Explanation);
}

void TfrmMain::ClearFirmwareNotices()
{
    SetFirmwareNotices(QString(), QString());
}

void TfrmMain::SetConnectedIconIndex(int Index)
{
    FConnectedIconIndex = Index;
    ConnectedIcon->setPixmap(ImageList1.Pixmap(Index));
    // Only index 1 is described as connected; every other index reads as disconnected.
    ConnectedIcon->setAccessibleDescription(Index == 1 ? QStringLiteral("connected") : QStringLiteral("disconnected"));
}

bool TfrmMain::IsPageVisible(QWidget *Page) const
{
    const int index = MainTabControl->indexOf(Page);
    // indexOf gives -1 for a widget that is not a tab, so such a page counts as hidden.
    return index >= 0 && MainTabControl->isTabVisible(index);
}

void TfrmMain::SetActivePage(QWidget *Page)
{
    MainTabControl->setCurrentWidget(Page);
}

QWidget *TfrmMain::ActivePage() const
{
    return MainTabControl->currentWidget();
}

void TfrmMain::BuildSideMenu()
{
    ListView1->clear();
    // Hidden tabs are skipped, so rows and tab positions can differ: with tab 1 hidden, rows 0 and
    // 1 hold positions 0 and 2.
    for (int position = 0; position < MainTabControl->count(); ++position) {
        if (!MainTabControl->isTabVisible(position))
            continue;
        // A page without an ImageIndex property gives an invalid value, which toInt turns into 0.
        const int image = MainTabControl->widget(position)->property("ImageIndex").toInt();
        auto *item = new QListWidgetItem(ImageList2.Icon(image), MainTabControl->tabText(position));
        item->setData(PageRole, position);
        item->setData(ImageRole, image);
        ListView1->addItem(item);
    }
    if (ActivePage())
        SelectActivePageItem();
}

void TfrmMain::MainTabControlChange(QObject *)
{
    // Skipped while the list is empty.
    if (ListView1->count() > 0 && ActivePage())
        SelectActivePageItem();
    ClearFirmwareNotices();
}

void TfrmMain::SelectActivePageItem()
{
    {
        const int active = MainTabControl->currentIndex();
        int row = -1;
        for (int i = 0; i < ListView1->count(); ++i) {
            // Rows are matched by the stored tab position, not by row number, because hidden tabs
            // leave gaps.
            if (ListView1->item(i)->data(PageRole).toInt() == active) {
                row = i;
                break;
            }
        }
        if (row >= 0) {
            ListView1->setCurrentRow(row);
        } else {
            // When the active tab has no row (a hidden tab), nothing stays selected.
            ListView1->setCurrentRow(-1);
            ListView1->clearSelection();
        }
    }
}

void TfrmMain::ListView1ItemClickEx(QListWidgetItem *Item)
{
    if (!Item)
        return;
    const int position = Item->data(PageRole).toInt();
    // Positions outside the current tab count are ignored.
    if (position >= 0 && position < MainTabControl->count())
        MainTabControl->setCurrentIndex(position);
}

void TfrmMain::ListView1KeyDown(QObject *, int &Key, QChar &, Qt::KeyboardModifiers)
{
    if (Key != Qt::Key_Return && Key != Qt::Key_Enter)
        return;
    QListWidgetItem *selected = ListView1->currentItem();
    // A current item that is not selected does not open its page.
    if (selected && selected->isSelected())
        ListView1ItemClickEx(selected);
}

void TfrmMain::CountLogoClick()
{
    if (IsCtrlKeyDown() && IsShiftKeyDown())
        ++FLogoClicks;
    else
        FLogoClicks = 0;
    if (FLogoClicks < LogoClicksToToggleDebug)
        return;
    FLogoClicks = 0;
    // The Debug page is left before the toggle, so a hidden tab never stays active.
    if (ActivePage() == DebugTab)
        SetActivePage(AboutTab);
    const int debug = MainTabControl->indexOf(DebugTab);
    MainTabControl->setTabVisible(debug, !MainTabControl->isTabVisible(debug));
    // The side menu is rebuilt so that it shows or drops the Debug item.
    BuildSideMenu();
}

void TfrmMain::KorvaneLogoClick(QObject *)
{
    CountLogoClick();
}

void TfrmMain::KorvaneLogoDblClick(QObject *)
{
    // A double click counts like a single click toward the eight.
    CountLogoClick();
}
