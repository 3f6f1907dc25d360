// The real main window, offscreen: start-up state, window states, side menu,
// the hidden Debug page, the message label and release.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDesktopServices>
#include <QListWidget>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTabBar>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>

#include "app/uFrmMain.h"
#include "app/uLinkLabel.h"
#include "app/uSideMenuDelegate.h"
#include "app/uSwitch.h"
#include "device/uSerialPortUtils.h"
#include "app/uBindings.h"
#include "protocol/uSharedData.h"
#include "support/WaitFor.h"
#include "support/WindowFixture.h"

namespace {

// A pseudo-terminal whose slave side the window's serial port can open.
class TPty {
public:
    // openpty picks a free master/slave pair and writes the slave's device path into name; the
    // 256-byte buffer receives that path. If openpty fails, FMaster stays -1, so IsOpen is false
    // and each test using a TPty stops at its ASSERT before touching the port.
    TPty()
    {
        char name[256] = {};
        if (openpty(&FMaster, &FSlave, name, nullptr, nullptr) == 0) {
            FName = QString::fromLocal8Bit(name);
            // The master is made non-blocking so that ReadAll's loop ends when nothing is pending:
            // read then returns -1 instead of waiting for the other side to write.
            fcntl(FMaster, F_SETFL, fcntl(FMaster, F_GETFL) | O_NONBLOCK);
        }
    }
    // Each descriptor is closed only if openpty set it, so a failed constructor leaves nothing to
    // close.
    ~TPty()
    {
        if (FSlave >= 0)
            close(FSlave);
        if (FMaster >= 0)
            close(FMaster);
    }
    // Only the master is checked, because a failed openpty leaves both descriptors at -1.
    bool IsOpen() const { return FMaster >= 0; }
    QString Name() const { return FName; }
    // Everything the other side wrote so far.
    QByteArray ReadAll() const
    {
        // The loop stops on 0 (end of file) or -1 (nothing pending, because of O_NONBLOCK, or any
        // read error). With 300 bytes waiting it reads 256, then 44, and the next read returns -1.
        // An empty result therefore means nothing was written to the slave side.
        QByteArray all;
        char buffer[256];
        for (;;) {
            const ssize_t n = read(FMaster, buffer, sizeof buffer);
            if (n <= 0)
                break;
            all.append(buffer, n);
        }
        return all;
    }

private:
    // -1 marks "not opened", both for IsOpen and for the destructor.
    int FMaster = -1;
    int FSlave = -1;
    QString FName;
};

// The helpers below act on the form that SetUp builds: Show for tests needing real geometry or
// clicks, MenuTexts and SelectedMenuText to read the side menu, LogoClicks to drive the hidden
// Debug unlock.
class MainWindowTest : public testsupport::TWindowFixture {
protected:
    // gtest skips the test body after a fatal failure in SetUp, so returning early avoids building
    // the form on a broken base set-up.
    void SetUp() override
    {
        // Start-up reads the COM ports from an empty sysfs tree: no hardware.
        TWindowFixture::SetUp();
        if (HasFatalFailure())
            return;
        MakeWindow();
    }

    // Clicks, geometry and isVisible only mean anything once the window is exposed. A failed
    // ASSERT here returns only from this helper; the failure is still recorded against the test.
    void Show()
    {
        W->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(W.get()));
    }

    // Item captions in row order, so tests compare the whole menu, with or without the Debug row,
    // against one list.
    QStringList MenuTexts() const
    {
        QStringList texts;
        for (int i = 0; i < W->ListView1->count(); ++i)
            texts << W->ListView1->item(i)->text();
        return texts;
    }
    // Returns an empty string when nothing or more than one item is selected, so a comparison with
    // a caption fails in both cases.
    QString SelectedMenuText() const
    {
        const auto selected = W->ListView1->selectedItems();
        return selected.size() == 1 ? selected.first()->text() : QString();
    }

    // Each click is a separate press and release carrying the same modifiers. The unlock counter,
    // FLogoClicks, sees them one at a time.
    void LogoClicks(int Count, Qt::KeyboardModifiers Modifiers)
    {
        for (int i = 0; i < Count; ++i)
            QTest::mouseClick(W->KorvaneLogo, Qt::LeftButton, Modifiers);
    }

    // Both modifiers together; the unlock test shows that either one alone resets the count.
    static constexpr Qt::KeyboardModifiers CtrlShift = Qt::ControlModifier | Qt::ShiftModifier;
};

TEST_F(MainWindowTest, EveryControlOfTheLayoutExistsWithItsCaption)
{
    // The start-up DFU device check shows its text once its worker is done.
    ASSERT_TRUE(testsupport::waitFor([this] { return !W->DfuCheckPending(); }));
    // A nullptr Text means the control is only checked for existence. An empty string is
    // different: the control's text must actually be empty.
    const struct {
        const char *Name;
        const char *Text; // nullptr: no caption to check
    } controls[] = {
        {"TopPanel", nullptr},
        {"KorvaneLogo", nullptr},
        {"btnFlashLED", nullptr},
        {"cmbComPorts", nullptr},
        {"lblEnumerationMessage", "..."},
        {"btnConnectDisconnect", "Connect"},
        {"MultiView1", nullptr},
        {"ListView1", nullptr},
        {"MainTabControl", nullptr},
        {"SettingsTab", nullptr},
        {"ToolBar1", nullptr},
        {"Label4", "Settings"},
        {"Label5", "CAN ID:"},
        {"txtCanId", nullptr},
        {"lblEncoderResolution", "Encoder Resolution:"},
        {"txtEncoderResolution", nullptr},
        {"lblCurrentLimit", "Current Limit:"},
        {"txtCurrentLimit", nullptr},
        {"lblIdleMode", "Idle Mode:"},
        {"swiIdleMode", nullptr},
        {"lblIdleModeText", "-"},
        {"lblSCurveSensitivity", "S-Curve Sensitivity:"},
        {"lblSCurve", "-"},
        {"tbSCurve", nullptr},
        {"GroupBox1", nullptr},
        {"grbLow", nullptr},
        {"grbHigh", nullptr},
        {"swiLimitSwitchLow", nullptr},
        {"lblLimitSwitchLow", "Enable:"},
        {"swiLimitSwitchHigh", nullptr},
        {"lblSwitchHigh", "Enable:"},
        {"swiNormOCLow", nullptr},
        {"lblNormOCLow", "NO/NC:"},
        {"swiNormOCHigh", nullptr},
        {"lblNormOCHigh", "NO/NC:"},
        {"swiAutoBounceLow", nullptr},
        {"lblAutoBounceLow", "Automatic Bounceback:"},
        {"swiAutoBounceHigh", nullptr},
        {"lblAutoBounceHigh", "Automatic Bounceback:"},
        {"btnRestoreFactoryDefaults", "Restore Factory Defaults"},
        {"btnSaveConfiguration", "Save Configuration"},
        {"FirmwareTab", nullptr},
        {"ToolBar2", nullptr},
        {"Label6", "Firmware Upgrade"},
        {"btnUpgrade", "Upgrade Firmware"},
        {"ConnectedIcon", nullptr},
        {"ProgressBar2", nullptr},
        // Start-up's DFU device check finds no device and says so.
        {"ProgressText2", "Device does not appear to be in DFU mode!!"},
        {"lblFirmwareNotice", ""},
        {"lblFirmwareNotice2", ""},
        {"SystemInfoTab", nullptr},
        {"ToolBar4", nullptr},
        {"Status", "System Info"},
        {"Label7", "Morak Unique ID:"},
        {"txtUniqueID", ""},
        {"lblFirmwareVersion", "Firmware Version:"},
        {"txtFirmwareVersion", ""},
        {"lblHardwareVersion", "Hardware Version:"},
        {"txtHardwareVersion", ""},
        {"lblHardwareType", "Hardware Type:"},
        {"txtHardwareType", ""},
        {"lblProtocolVersion", "Protocol Version:"},
        {"txtProtocolVersion", ""},
        {"AboutTab", nullptr},
        {"ToolBar6", nullptr},
        {"Label8", "About"},
        {"lblAboutText", nullptr},
        {"lblLinkToDoc", "Click HERE to link to the docs page."},
        {"DebugTab", nullptr},
        {"DebugTabControl", nullptr},
        {"FirmwareDebugTab", nullptr},
        {"ToolBar3", nullptr},
        {"lblTitle3", "Firmware Upgrade"},
        {"edtVendorID", ""},
        {"edtProductID", ""},
        {"edtVersion", ""},
        {"Label1", "Vendor ID:"},
        {"Label2", "Product ID:"},
        {"Label3", "Version:"},
        {"btnTest", "Test"},
        {"btnLoadDevice", "Load Device"},
        {"btnConvertHex", "Convert HEX"},
        {"btnDownload", "Download"},
        {"btnLeaveDFU", "Leave DFU"},
        {"btnOneStep", "One Click"},
        {"chkVerify", "Verify after Download"},
        {"chkLeaveDFUMode", "Auto Leave DFU Mode"},
        {"lblStatus", ""},
        {"ProgressBar1", nullptr},
        {"FDataSize", "-"},
        {"m_Progress", "Device does not appear to be in DFU mode!!"},
        {"ComTab", nullptr},
        {"Memo1", nullptr},
        {"btnQuickTest", "Quick Test"},
        {"btnClearComLog", "Clear"},
        {"LogTab", nullptr},
        {"memoStatusOutput", nullptr},
        {"Tests", nullptr},
        {"btnFormatMorak", "Format Morak"},
        {"btnSetTestValues", "Set Test Values"},
        {"btnGetInfo", "Get Info"},
        {"btnCheckDifference", "Check Difference"},
        {"StatusBar1", nullptr},
        {"lblStatusText", nullptr},
    };
    // SCOPED_TRACE puts the control name on every failure in this pass. ASSERT_NE stops the test
    // at the first missing control, since the text lookup below would dereference null.
    for (const auto &c : controls) {
        SCOPED_TRACE(c.Name);
        QWidget *w = W->findChild<QWidget *>(QLatin1String(c.Name));
        ASSERT_NE(w, nullptr);
        if (!c.Text)
            continue;
        // A widget without a "text" property yields an invalid QVariant. The ASSERT catches a
        // captioned entry whose widget kind has no text at all.
        const QVariant text = w->property("text");
        ASSERT_TRUE(text.isValid());
        EXPECT_EQ(text.toString(), QLatin1String(c.Text));
    }
    // Group boxes carry their caption as title, not text, so they are checked apart from the
    // table.
    const struct {
        QGroupBox *Box;
        const char *Title;
    } groups[] = {{W->GroupBox1, "Limit Switches"}, {W->grbLow, "Low"}, {W->grbHigh, "High"}};
    for (const auto &g : groups)
        EXPECT_EQ(g.Box->title(), QLatin1String(g.Title));
}

TEST_F(MainWindowTest, ControlKindsPagesFontsAndColours)
{
    // inherits() compares meta-object class names including all base classes. "QAbstractButton"
    // therefore passes for any button subclass, while "QPushButton" pins the exact kind more
    // tightly.
    const struct {
        const char *Name;
        const char *Kind;
    } kinds[] = {
        {"TopPanel", "QFrame"},
        {"KorvaneLogo", "QLabel"},
        {"btnFlashLED", "QAbstractButton"},
        {"cmbComPorts", "QComboBox"},
        {"lblEnumerationMessage", "QLabel"},
        {"btnConnectDisconnect", "QPushButton"},
        {"MultiView1", "QFrame"},
        {"ListView1", "QListWidget"},
        {"MainTabControl", "QTabWidget"},
        {"txtCanId", "QSpinBox"},
        {"txtEncoderResolution", "QDoubleSpinBox"},
        {"txtCurrentLimit", "QSpinBox"},
        {"swiIdleMode", "TSwitch"},
        {"lblIdleModeText", "QLabel"},
        {"lblSCurve", "QLabel"},
        {"tbSCurve", "QSlider"},
        {"GroupBox1", "QGroupBox"},
        {"grbLow", "QGroupBox"},
        {"grbHigh", "QGroupBox"},
        {"swiLimitSwitchLow", "TSwitch"},
        {"swiLimitSwitchHigh", "TSwitch"},
        {"swiNormOCLow", "TSwitch"},
        {"swiNormOCHigh", "TSwitch"},
        {"swiAutoBounceLow", "TSwitch"},
        {"swiAutoBounceHigh", "TSwitch"},
        {"btnRestoreFactoryDefaults", "QPushButton"},
        {"btnSaveConfiguration", "QPushButton"},
        {"btnUpgrade", "QPushButton"},
        {"ConnectedIcon", "QLabel"},
        {"ProgressBar2", "QProgressBar"},
        {"ProgressText2", "QLabel"},
        {"lblFirmwareNotice", "QLabel"},
        {"lblFirmwareNotice2", "QLabel"},
        {"txtUniqueID", "QLineEdit"},
        {"txtFirmwareVersion", "QLineEdit"},
        {"txtHardwareVersion", "QLineEdit"},
        {"txtHardwareType", "QLineEdit"},
        {"txtProtocolVersion", "QLineEdit"},
        {"lblAboutText", "QLabel"},
        {"lblLinkToDoc", "TLinkLabel"},
        {"DebugTabControl", "QTabWidget"},
        {"edtVendorID", "QLineEdit"},
        {"edtProductID", "QLineEdit"},
        {"edtVersion", "QLineEdit"},
        {"btnTest", "QPushButton"},
        {"btnLoadDevice", "QPushButton"},
        {"btnConvertHex", "QPushButton"},
        {"btnDownload", "QPushButton"},
        {"btnLeaveDFU", "QPushButton"},
        {"btnOneStep", "QPushButton"},
        {"chkVerify", "QCheckBox"},
        {"chkLeaveDFUMode", "QCheckBox"},
        {"lblStatus", "QLabel"},
        {"ProgressBar1", "QProgressBar"},
        {"FDataSize", "QLabel"},
        {"m_Progress", "QLabel"},
        {"Memo1", "QPlainTextEdit"},
        {"btnQuickTest", "QPushButton"},
        {"btnClearComLog", "QPushButton"},
        {"memoStatusOutput", "QPlainTextEdit"},
        {"btnFormatMorak", "QPushButton"},
        {"btnSetTestValues", "QPushButton"},
        {"btnGetInfo", "QPushButton"},
        {"btnCheckDifference", "QPushButton"},
        {"lblStatusText", "QLabel"},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.Name);
        QWidget *w = W->findChild<QWidget *>(QLatin1String(k.Name));
        ASSERT_NE(w, nullptr);
        // The real class name is printed on failure, so a wrong kind is visible without a
        // debugger.
        EXPECT_TRUE(w->inherits(k.Kind)) << w->metaObject()->className();
    }
    // The five System Info fields show device data and must not accept typing.
    for (QLineEdit *edit :
         {W->txtUniqueID, W->txtFirmwareVersion, W->txtHardwareVersion, W->txtHardwareType, W->txtProtocolVersion})
        EXPECT_TRUE(edit->isReadOnly()) << edit->objectName().toStdString();

    // Pages in position order with their captions, and the picture of each
    // of the first four from ImageList2 in its order.
    const struct {
        // Pages and Captions are parallel lists indexed by tab position.
        QTabWidget *Tabs;
        QList<QWidget *> Pages;
        QStringList Captions;
    } tabControls[] = {
        {W->MainTabControl,
         {W->SettingsTab, W->FirmwareTab, W->SystemInfoTab, W->AboutTab, W->DebugTab},
         {"Settings", "Firmware", "System Info", "About", "Debug"}},
        {W->DebugTabControl,
         {W->FirmwareDebugTab, W->ComTab, W->LogTab, W->Tests},
         {"Firmware", "Com", "Log", "Tests"}},
    };
    for (const auto &t : tabControls) {
        SCOPED_TRACE(t.Tabs->objectName().toStdString());
        // The count is asserted first so that Pages[i] and Captions[i] below are never indexed
        // past their ends.
        ASSERT_EQ(t.Tabs->count(), t.Pages.size());
        for (int i = 0; i < t.Tabs->count(); ++i) {
            EXPECT_EQ(t.Tabs->widget(i), t.Pages[i]) << i;
            EXPECT_EQ(t.Tabs->tabText(i), t.Captions[i]) << i;
        }
    }
    // Equal cache keys mean each row holds the same icon data as ImageList2's entry at that index,
    // not merely a picture that looks alike. Row 0 must use icon 0, row 3 icon 3.
    ASSERT_EQ(W->ListView1->count(), 4);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(W->ListView1->item(i)->icon().cacheKey(), W->ImageList2.Icon(i).cacheKey()) << i;

    // The two firmware notices: 20 and 16 points, top-aligned.
    const struct {
        QLabel *Notice;
        int Points;
    } notices[] = {{W->lblFirmwareNotice, 20}, {W->lblFirmwareNotice2, 16}};
    for (const auto &n : notices) {
        SCOPED_TRACE(n.Notice->objectName().toStdString());
        EXPECT_EQ(n.Notice->font().pointSize(), n.Points);
        // A bit test, because the alignment may also carry a horizontal flag such as AlignLeft.
        EXPECT_TRUE(n.Notice->alignment() & Qt::AlignTop);
    }

    // White progress texts; the documentation link in underlined dodger blue.
    const struct {
        QLabel *Label;
        QColor Colour;
    } colours[]
        = {{W->ProgressText2, Qt::white}, {W->FDataSize, Qt::white}, {W->lblLinkToDoc, QColor(0x1e, 0x90, 0xff)}};
    for (const auto &c : colours) {
        SCOPED_TRACE(c.Label->objectName().toStdString());
        // Polishing applies the style before the palette is read; without it the palette may not
        // yet show the final colour.
        c.Label->ensurePolished();
        EXPECT_EQ(c.Label->palette().color(c.Label->foregroundRole()), c.Colour);
    }
    EXPECT_TRUE(W->lblLinkToDoc->font().underline());

    // Hand-point cursor for the window, text beam for the number boxes.
    EXPECT_EQ(W->cursor().shape(), Qt::PointingHandCursor);
    // Each box's own cursor is checked, overriding the window's hand cursor.
    for (QWidget *box : std::initializer_list<QWidget *>{W->txtCanId, W->txtEncoderResolution, W->txtCurrentLimit})
        EXPECT_EQ(box->cursor().shape(), Qt::IBeamCursor) << box->objectName().toStdString();

    // The message label lies over the device selector.
    Show();
    // The label is only laid out once shown, so the test waits until it becomes visible.
    W->ShowEnumerationMessage(QStringLiteral("Loading Information..."));
    EXPECT_TRUE(testsupport::waitFor([&] { return W->lblEnumerationMessage->isVisible(); }));
    // Activating the layout fixes the geometries before they are compared.
    W->TopPanel->layout()->activate();
    // Sharing a parent puts both geometries in the same coordinates, which is what makes the
    // intersects check meaningful.
    EXPECT_EQ(W->lblEnumerationMessage->parentWidget(), W->cmbComPorts->parentWidget());
    EXPECT_TRUE(W->lblEnumerationMessage->geometry().intersects(W->cmbComPorts->geometry()));
}

TEST_F(MainWindowTest, StartUpState)
{
    // Caption: the four-part version right after "v".
    static const QRegularExpression caption(QStringLiteral("^Korvane Config & Update App v\\d+\\.\\d+\\.\\d+\\.\\d+$"));
    // The caption must end in exactly four dot-separated numbers after "v".
    EXPECT_TRUE(caption.match(W->windowTitle()).hasMatch()) << W->windowTitle().toStdString();
    const QString version = W->windowTitle().mid(QStringLiteral("Korvane Config & Update App v").size());

    // About: four CR LF lines, the last one empty, no other line breaks.
    const QStringList about = W->lblAboutText->text().split(QStringLiteral("\r\n"));
    // Three CR LF pairs split into four parts, the last empty because the text ends with CR LF.
    // For example, "A\r\nB\r\nC\r\n" gives A, B, C and "".
    ASSERT_EQ(about.size(), 4);
    EXPECT_EQ(about[0], QStringLiteral("Korvane Configuration and Update Application"));
    EXPECT_EQ(about[1], QStringLiteral("Version: ") + version);
    EXPECT_FALSE(about[2].isEmpty());
    EXPECT_TRUE(about[3].isEmpty());
    // Exactly three of each character means no lone CR or LF appears anywhere beyond the three
    // pairs.
    EXPECT_EQ(W->lblAboutText->text().count(QLatin1Char('\n')), 3);
    EXPECT_EQ(W->lblAboutText->text().count(QLatin1Char('\r')), 3);

    // Fixed client size, no minimise or maximise box.
    EXPECT_EQ(W->size(), QSize(600, 460));
    // Equal minimum and maximum sizes leave the user no way to resize the window.
    EXPECT_EQ(W->minimumSize(), W->maximumSize());
    EXPECT_FALSE(W->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(W->windowFlags() & Qt::WindowCloseButtonHint);

    // Pages and side menu.
    EXPECT_EQ(W->ActivePage(), W->SettingsTab);
    // isVisibleTo judges visibility relative to the window, so the hidden tab bar is checked
    // without the window being shown.
    EXPECT_FALSE(W->MainTabControl->tabBar()->isVisibleTo(W.get()));
    EXPECT_FALSE(W->IsPageVisible(W->DebugTab));
    EXPECT_EQ(MenuTexts(), (QStringList{"Settings", "Firmware", "System Info", "About"}));
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("Settings"));
    for (int i = 0; i < W->ListView1->count(); ++i)
        EXPECT_FALSE(W->ListView1->item(i)->icon().isNull()) << i;
    EXPECT_EQ(W->MultiView1->width(), 160);
    // The Debug tab control starts on its Com page, although Firmware is its first page.
    EXPECT_EQ(W->DebugTabControl->currentWidget(), W->ComTab);

    // Number boxes hold -1 in a -1..0 range; everything device-bound is off.
    for (QSpinBox *box : {W->txtCanId, W->txtCurrentLimit}) {
        EXPECT_EQ(box->value(), -1) << box->objectName().toStdString();
        EXPECT_EQ(box->minimum(), -1);
        EXPECT_EQ(box->maximum(), 0);
        EXPECT_EQ(box->text(), QStringLiteral("-1"));
        EXPECT_FALSE(box->isEnabled());
    }
    EXPECT_EQ(W->txtEncoderResolution->value(), -1.0);
    EXPECT_EQ(W->txtEncoderResolution->minimum(), -1.0);
    EXPECT_EQ(W->txtEncoderResolution->maximum(), 0.0);
    EXPECT_EQ(W->tbSCurve->minimum(), 0);
    EXPECT_EQ(W->tbSCurve->maximum(), 8);
    EXPECT_EQ(W->tbSCurve->orientation(), Qt::Horizontal);
    EXPECT_EQ(W->lblIdleModeText->text(), QStringLiteral("-"));
    EXPECT_FALSE(W->btnUpgrade->isEnabled());
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Upgrade Firmware"));
    // FInDFUMode starts false, so btnUpgrade stays disabled until EnterDfuModeState.
    EXPECT_FALSE(W->FInDFUMode);

    // No controller: empty selector, it and Connect disabled.
    EXPECT_EQ(W->cmbComPorts->count(), 0);
    EXPECT_FALSE(W->cmbComPorts->isEnabled());
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Connect"));

    // Notices cleared, disconnected picture, hidden status bar.
    EXPECT_TRUE(W->lblFirmwareNotice->text().isEmpty());
    EXPECT_TRUE(W->lblFirmwareNotice2->text().isEmpty());
    // Picture index 0 is the disconnected state.
    EXPECT_EQ(W->ConnectedIconIndex(), 0);
    EXPECT_FALSE(W->ConnectedIcon->pixmap().isNull());
    EXPECT_FALSE(W->StatusBar1->isVisibleTo(W.get()));
    EXPECT_FALSE(W->btnFlashLED->icon().isNull());
    EXPECT_TRUE(W->btnFlashLED->text().isEmpty());

    // Components.
    ASSERT_NE(SharedDataList, nullptr);
    // SharedDataList must exist once the form is built; the close test checks that destroying the
    // form nulls it.
    EXPECT_TRUE(SharedDataList->AutoPost());
    EXPECT_FALSE(W->SharedDataBindSource->Active());
    EXPECT_EQ(W->SharedDataBindSource->Adapter(), SharedDataList);
    // Seventeen bindings are registered at start-up.
    EXPECT_EQ(W->BindingsList1->Count(), 17);
    ASSERT_NE(W->FSerialPort, nullptr);
    EXPECT_FALSE(W->FSerialPort->Connected());
    ASSERT_NE(W->FLogger, nullptr);
    EXPECT_EQ(W->FLogger->StatusLevel(), TFmxLoggerLogLevel::All);
    EXPECT_EQ(W->FLogger->Memo(), W->memoStatusOutput);
    ASSERT_NE(W->FOpQueue, nullptr);
    EXPECT_TRUE(W->FOpQueue->isEmpty());
    ASSERT_NE(W->FComPortList, nullptr);
    EXPECT_EQ(W->FLogoClicks, 0);
    // 0u, because m_OperationCode compares as unsigned.
    EXPECT_EQ(W->m_OperationCode, 0u);
    EXPECT_EQ(W->m_pMapping, nullptr);
    // Both options start as their boxes show them.
    EXPECT_FALSE(W->m_Verify);
    EXPECT_TRUE(W->m_LeaveDFUMode);
    EXPECT_EQ(W->m_BufferedImage, DFU_NO_HANDLE);
    // ImageList1 holds two pictures and ImageList2 five; the size checks use the last index of
    // each (64×64 and 32×32).
    EXPECT_EQ(W->ImageList1.Count(), 2);
    EXPECT_EQ(W->ImageList2.Count(), 5);
    EXPECT_EQ(W->ImageList1.Pixmap(1).size(), QSize(64, 64));
    EXPECT_EQ(W->ImageList2.Pixmap(4).size(), QSize(32, 32));
    EXPECT_FALSE(W->chkVerify->isChecked());
    EXPECT_TRUE(W->chkLeaveDFUMode->isChecked());

    // Timers are found by object name. Only "Timer" runs from start-up; the queue and message
    // timers wait to be started.
    const struct {
        const char *Name;
        int Interval;
        bool Active;
    } timers[] = {{"Timer", 250, true}, {"QueueTimer", 100, false}, {"MessageTimer", 15000, false}};
    for (const auto &t : timers) {
        auto *timer = W->findChild<QTimer *>(QLatin1String(t.Name));
        ASSERT_NE(timer, nullptr) << t.Name;
        EXPECT_EQ(timer->interval(), t.Interval) << t.Name;
        EXPECT_EQ(timer->isActive(), t.Active) << t.Name;
    }
}

TEST_F(MainWindowTest, InputControlsAreNamedForAssistiveTechnology)
{
    // What a screen reader announces for each labelled control.
    const struct {
        QWidget *Control;
        const char *Name;
    } labelled[] = {
        {W->txtCanId, "CAN ID:"},
        {W->txtEncoderResolution, "Encoder Resolution:"},
        {W->txtCurrentLimit, "Current Limit:"},
        {W->swiIdleMode, "Idle Mode:"},
        {W->tbSCurve, "S-Curve Sensitivity:"},
        {W->txtUniqueID, "Morak Unique ID:"},
        {W->txtFirmwareVersion, "Firmware Version:"},
        {W->txtHardwareVersion, "Hardware Version:"},
        {W->txtHardwareType, "Hardware Type:"},
        {W->txtProtocolVersion, "Protocol Version:"},
        {W->edtVendorID, "Vendor ID:"},
        {W->edtProductID, "Product ID:"},
        {W->edtVersion, "Version:"},
    };
    for (const auto &l : labelled) {
        // Each expected name equals the caption of the matching label from the first test, so the
        // names follow those captions.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(l.Control);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(QAccessible::Name), QLatin1String(l.Name)) << l.Control->objectName().toStdString();
    }
    // Every input control and button has a name, including the six limit
    // switches and the picture-only LED button.
    for (QWidget *w : W->findChildren<QWidget *>()) {
        // A QLineEdit inside a spin box or combo box is that control's editor part. It is left
        // out, and the outer control is checked instead.
        const bool input = qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<QComboBox *>(w)
            || qobject_cast<QAbstractSlider *>(w) || qobject_cast<QAbstractButton *>(w)
            || qobject_cast<QPlainTextEdit *>(w) || qobject_cast<QListWidget *>(w)
            || (qobject_cast<QLineEdit *>(w) && !qobject_cast<QAbstractSpinBox *>(w->parent())
                && !qobject_cast<QComboBox *>(w->parent()));
        // Qt's own "qt_" children and unnamed internal widgets are skipped; only named controls of
        // the form count.
        if (!input || w->objectName().startsWith(QLatin1String("qt_")) || w->objectName().isEmpty())
            continue;
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << w->objectName().toStdString();
    }
    // Both switches sit beside labels reading "NO/NC:", so their names must carry more than that
    // caption to be told apart.
    EXPECT_NE(W->swiNormOCLow->accessibleName(), W->swiNormOCHigh->accessibleName());
}

TEST_F(MainWindowTest, TabOrderFollowsTheLayout)
{
    const QStringList expected = {"btnFlashLED",
                                  "cmbComPorts",
                                  "btnConnectDisconnect",
                                  "ListView1",
                                  "txtCanId",
                                  "txtEncoderResolution",
                                  "txtCurrentLimit",
                                  "swiIdleMode",
                                  "tbSCurve",
                                  "swiLimitSwitchLow",
                                  "swiNormOCLow",
                                  "swiAutoBounceLow",
                                  "swiLimitSwitchHigh",
                                  "swiNormOCHigh",
                                  "swiAutoBounceHigh",
                                  "btnRestoreFactoryDefaults",
                                  "btnSaveConfiguration",
                                  "btnUpgrade",
                                  "txtUniqueID",
                                  "txtFirmwareVersion",
                                  "txtHardwareVersion",
                                  "txtHardwareType",
                                  "txtProtocolVersion",
                                  "lblLinkToDoc"};
    // The walk starts at btnFlashLED and follows the circular focus chain back to it. Only
    // expected names are recorded, each once, so pages in between and internal widgets do not
    // disturb the order check.
    QStringList chain;
    QWidget *w = W->btnFlashLED;
    do {
        if (expected.contains(w->objectName()) && !chain.contains(w->objectName()))
            chain << w->objectName();
        w = w->nextInFocusChain();
    } while (w != W->btnFlashLED);
    EXPECT_EQ(chain, expected);
    // A widget can be in the focus chain yet lack TabFocus; Tab would then skip it, so the bit is
    // checked for each expected control.
    for (const QString &name : expected)
        EXPECT_NE(W->findChild<QWidget *>(name)->focusPolicy() & Qt::TabFocus, 0) << name.toStdString();
}

TEST_F(MainWindowTest, DebugPageUnlockNeedsEightCtrlShiftClicksInARow)
{
    Show();
    // Seven Ctrl+Shift clicks count up to 7, and one plain click resets the count to 0. Seven more
    // still do not unlock, which proves the eight must be consecutive.
    LogoClicks(7, CtrlShift);
    EXPECT_EQ(W->FLogoClicks, 7);
    LogoClicks(1, Qt::NoModifier);
    EXPECT_EQ(W->FLogoClicks, 0);
    LogoClicks(7, CtrlShift);
    EXPECT_FALSE(W->IsPageVisible(W->DebugTab));
    EXPECT_EQ(W->ListView1->count(), 4);
    // Ctrl alone or Shift alone does not count either.
    LogoClicks(1, Qt::ControlModifier);
    EXPECT_EQ(W->FLogoClicks, 0);
    LogoClicks(7, CtrlShift);
    // After seven good clicks, a Shift-only click still resets to 0.
    LogoClicks(1, Qt::ShiftModifier);
    EXPECT_EQ(W->FLogoClicks, 0);

    LogoClicks(7, CtrlShift);
    EXPECT_FALSE(W->IsPageVisible(W->DebugTab));
    // The eighth consecutive click (7 + 1) shows Debug and sets the counter back to 0, so another
    // eight are needed to toggle it again.
    LogoClicks(1, CtrlShift);
    EXPECT_TRUE(W->IsPageVisible(W->DebugTab));
    EXPECT_EQ(W->FLogoClicks, 0);
    EXPECT_EQ(MenuTexts(), (QStringList{"Settings", "Firmware", "System Info", "About", "Debug"}));
    // Showing it does not change the page.
    EXPECT_EQ(W->ActivePage(), W->SettingsTab);
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("Settings"));
}

TEST_F(MainWindowTest, ShowingDebugWhileAboutIsShownKeepsAboutSelected)
{
    Show();
    W->SetActivePage(W->AboutTab);
    // Eight Ctrl+Shift clicks unlock Debug while About is active.
    LogoClicks(8, CtrlShift);
    ASSERT_EQ(W->ListView1->count(), 5);
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("About"));
    EXPECT_EQ(W->ActivePage(), W->AboutTab);
    // Debug is appended at row 4 without a picture, unlike the four rows before it.
    QListWidgetItem *debug = W->ListView1->item(4);
    EXPECT_EQ(debug->text(), QStringLiteral("Debug"));
    EXPECT_TRUE(debug->icon().isNull());
}

TEST_F(MainWindowTest, SideMenuItemWithoutPictureLinesUpWithTheOthers)
{
    Show();
    LogoClicks(8, CtrlShift);
    ASSERT_EQ(W->ListView1->count(), 5);
    ASSERT_TRUE(W->ListView1->item(4)->icon().isNull());

    // Every row is as high as a picture row.
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(W->ListView1->visualItemRect(W->ListView1->item(row)).height(),
                  W->ListView1->visualItemRect(W->ListView1->item(0)).height())
            << row;

    // The text of the picture-less Debug item starts where the others' do.
    auto *delegate = dynamic_cast<TSideMenuItemDelegate *>(W->ListView1->itemDelegate());
    ASSERT_NE(delegate, nullptr);
    // Builds the style option as the view would, then lets the delegate's initStyleOption fill it
    // for the row, before the style computes where the text goes. Any icon-less handling in the
    // delegate therefore shows up in the result.
    const auto textRect = [&](int Row) {
        QStyleOptionViewItem option;
        option.initFrom(W->ListView1);
        option.widget = W->ListView1;
        option.rect = W->ListView1->visualItemRect(W->ListView1->item(Row));
        // The decoration size matches the real icons, so the space reserved for pictures equals
        // what the picture rows use.
        option.decorationSize = W->ListView1->iconSize();
        option.decorationPosition = QStyleOptionViewItem::Left;
        option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
        delegate->initStyleOption(&option, W->ListView1->model()->index(Row, 0));
        // Confirms that initStyleOption read the row's own item, so the rectangle belongs to that
        // row.
        EXPECT_EQ(option.text, W->ListView1->item(Row)->text());
        return W->ListView1->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, W->ListView1);
    };
    // Debug's text must start at the same x as the text of each of the four picture rows.
    for (int row = 0; row < 4; ++row)
        EXPECT_EQ(textRect(4).left(), textRect(row).left()) << row;
}

TEST_F(MainWindowTest, HidingDebugWhileItIsShownMovesToAbout)
{
    Show();
    LogoClicks(8, CtrlShift);
    ASSERT_TRUE(W->IsPageVisible(W->DebugTab));
    // The click handler is called directly with the Debug item, making Debug the active page
    // before it is hidden.
    W->ListView1ItemClickEx(W->ListView1->item(4));
    ASSERT_EQ(W->ActivePage(), W->DebugTab);
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("Debug"));

    // Another eight clicks toggle Debug off. Since Debug was active, the page falls back to About
    // and the selection follows.
    LogoClicks(8, CtrlShift);
    EXPECT_FALSE(W->IsPageVisible(W->DebugTab));
    EXPECT_EQ(W->ActivePage(), W->AboutTab);
    EXPECT_EQ(MenuTexts(), (QStringList{"Settings", "Firmware", "System Info", "About"}));
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("About"));
}

TEST_F(MainWindowTest, SideMenuClickAndEnterShowThePage)
{
    Show();
    // A click on an item shows its page and keeps the menu in step.
    QListWidgetItem *firmware = W->ListView1->item(1);
    // Items are painted in the viewport, so the click goes to the viewport at the item's centre in
    // viewport coordinates.
    QTest::mouseClick(W->ListView1->viewport(), Qt::LeftButton, {}, W->ListView1->visualItemRect(firmware).center());
    EXPECT_EQ(W->ActivePage(), W->FirmwareTab);
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("Firmware"));

    // The keyboard moves the selection; only Enter changes the page.
    W->ListView1->setFocus();
    // Space, A and Tab must not change the page. A may move the current row by keyboard search, so
    // row 2 is set again before Return.
    W->ListView1->setCurrentRow(2);
    for (Qt::Key other : {Qt::Key_Space, Qt::Key_A, Qt::Key_Tab})
        QTest::keyClick(W->ListView1, other);
    EXPECT_EQ(W->ActivePage(), W->FirmwareTab);
    W->ListView1->setCurrentRow(2);
    QTest::keyClick(W->ListView1, Qt::Key_Return);
    EXPECT_EQ(W->ActivePage(), W->SystemInfoTab);
    // Down moves to row 3 (About); KeypadModifier makes this the keypad Enter key, which must act
    // like Return.
    QTest::keyClick(W->ListView1, Qt::Key_Down);
    QTest::keyClick(W->ListView1, Qt::Key_Enter, Qt::KeypadModifier);
    EXPECT_EQ(W->ActivePage(), W->AboutTab);
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("About"));

    // Enter with a current but unselected item does nothing.
    W->ListView1->clearSelection();
    // NoUpdate moves the current index to row 0 without selecting it. Enter must then do nothing,
    // because the page follows the selection, not the current index.
    W->ListView1->selectionModel()->setCurrentIndex(W->ListView1->model()->index(0, 0), QItemSelectionModel::NoUpdate);
    ASSERT_TRUE(W->ListView1->selectedItems().isEmpty());
    QTest::keyClick(W->ListView1, Qt::Key_Return);
    EXPECT_EQ(W->ActivePage(), W->AboutTab);
}

TEST_F(MainWindowTest, ChangingThePageClearsTheFirmwareNotices)
{
    W->SetFirmwareNotices(QStringLiteral("Heading"), QStringLiteral("Explanation"));
    EXPECT_EQ(W->lblFirmwareNotice->text(), QStringLiteral("Heading"));
    EXPECT_EQ(W->lblFirmwareNotice2->text(), QStringLiteral("Explanation"));
    // Switching pages empties both notices and moves the menu selection to the new page.
    W->SetActivePage(W->FirmwareTab);
    EXPECT_TRUE(W->lblFirmwareNotice->text().isEmpty());
    EXPECT_TRUE(W->lblFirmwareNotice2->text().isEmpty());
    EXPECT_EQ(SelectedMenuText(), QStringLiteral("Firmware"));
}

TEST_F(MainWindowTest, DfuDeviceArrivingAndLeavingWithoutConnection)
{
    // DFU mode alone enables only btnUpgrade; the connection-bound controls stay disabled.
    W->EnterDfuModeState();
    EXPECT_TRUE(W->FInDFUMode);
    EXPECT_TRUE(W->btnUpgrade->isEnabled());
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Upgrade Firmware"));
    // The rest of the device controls stay as they were.
    EXPECT_FALSE(W->btnSaveConfiguration->isEnabled());
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());

    // Leaving DFU mode without a connection disables the upgrade button again.
    W->ExitDfuModeState();
    EXPECT_FALSE(W->FInDFUMode);
    EXPECT_FALSE(W->btnUpgrade->isEnabled());
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Upgrade Firmware"));
}

TEST_F(MainWindowTest, DfuDeviceLeavingWhileConnectedLeavesUpgradeAlone)
{
    // The pty gives SetComPort a real device path that can be opened, with no hardware attached.
    TPty pty;
    ASSERT_TRUE(pty.IsOpen());
    W->FSerialPort->SetComPort(pty.Name());
    W->FSerialPort->SetConnected(true);
    ASSERT_TRUE(W->FSerialPort->Connected());
    W->EnterConnectedControlState();
    W->EnterDfuModeState();
    ASSERT_TRUE(W->FInDFUMode);
    // Whatever state the button had (here as the guided upgrade may leave it).
    W->btnUpgrade->setEnabled(false);
    W->btnUpgrade->setText(QStringLiteral("Check for Updates"));

    // While connected, leaving DFU mode keeps btnUpgrade's enabled state and text as they were.
    // The second exit shows that an enabled button stays enabled too.
    W->ExitDfuModeState();
    EXPECT_FALSE(W->FInDFUMode);
    EXPECT_FALSE(W->btnUpgrade->isEnabled());
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Check for Updates"));
    W->btnUpgrade->setEnabled(true);
    W->ExitDfuModeState();
    EXPECT_TRUE(W->btnUpgrade->isEnabled());
}

TEST_F(MainWindowTest, ConnectedSavingAndDisconnectedControlStates)
{
    // Two entries with the second selected, so Connect has a port to act on later.
    W->cmbComPorts->addItems({QStringLiteral("ID 1 Morak Quad"), QStringLiteral("ID 2 Morak Small")});
    W->cmbComPorts->setCurrentIndex(1);

    W->EnterConnectedControlState();
    // Connecting widens each range from -1..0 to the device's range, for example CAN ID 0..63, and
    // leaves the box text empty.
    const struct {
        QAbstractSpinBox *Box;
        double Min, Max;
    } ranges[] = {{W->txtCanId, 0, 63}, {W->txtCurrentLimit, 0, 20}, {W->txtEncoderResolution, 0, 5000}};
    for (const auto &r : ranges) {
        SCOPED_TRACE(r.Box->objectName().toStdString());
        EXPECT_EQ(r.Box->property("minimum").toDouble(), r.Min);
        EXPECT_EQ(r.Box->property("maximum").toDouble(), r.Max);
        EXPECT_TRUE(r.Box->text().isEmpty());
        EXPECT_TRUE(r.Box->isEnabled());
    }
    // A sample of controls from each page and the Debug buttons, all enabled once connected.
    for (QWidget *w : std::initializer_list<QWidget *>{W->swiIdleMode, W->GroupBox1, W->grbLow, W->swiAutoBounceHigh,
                                                       W->tbSCurve, W->btnSaveConfiguration, W->txtHardwareType,
                                                       W->btnFormatMorak, W->btnCheckDifference, W->btnFlashLED})
        EXPECT_TRUE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_EQ(W->lblIdleModeText->text(), QStringLiteral("Coast"));
    EXPECT_TRUE(W->btnUpgrade->isEnabled());
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Check for Updates"));
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Disconnect"));
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    // The selector stays disabled while connected, so the port cannot change under an open
    // connection.
    EXPECT_FALSE(W->cmbComPorts->isEnabled());

    // Saving: everything off, then back on; the selector stays disabled.
    W->DisableDeviceControls();
    EXPECT_FALSE(W->btnSaveConfiguration->isEnabled());
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());
    EXPECT_FALSE(W->btnUpgrade->isEnabled());
    W->EnableDeviceControls();
    EXPECT_TRUE(W->btnSaveConfiguration->isEnabled());
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    EXPECT_FALSE(W->cmbComPorts->isEnabled());

    // Disconnected with entries: selector and Connect usable again.
    W->txtUniqueID->setText(QStringLiteral("X"));
    // Disconnecting restores the start-up values, for example CAN ID -1 with maximum 0. The
    // selector and Connect are enabled here because an entry is selected.
    W->EnterDisconnectedState();
    EXPECT_TRUE(W->cmbComPorts->isEnabled());
    EXPECT_TRUE(W->btnConnectDisconnect->isEnabled());
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Connect"));
    EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Upgrade Firmware"));
    EXPECT_FALSE(W->btnUpgrade->isEnabled());
    EXPECT_FALSE(W->btnSaveConfiguration->isEnabled());
    EXPECT_EQ(W->txtCanId->value(), -1);
    EXPECT_EQ(W->txtCanId->maximum(), 0);
    EXPECT_TRUE(W->txtUniqueID->text().isEmpty());
    EXPECT_EQ(W->lblIdleModeText->text(), QStringLiteral("-"));
    EXPECT_FALSE(W->SharedDataBindSource->Active());

    // Entries but no selection: the selector is usable, Connect is not.
    W->cmbComPorts->setCurrentIndex(-1);
    W->EnterDisconnectedState();
    EXPECT_TRUE(W->cmbComPorts->isEnabled());
    EXPECT_FALSE(W->btnConnectDisconnect->isEnabled());
}

TEST_F(MainWindowTest, StatusLineMirrorsTheLogOnlyWhileDebugIsUnlocked)
{
    // A marker value; any write to the status label replaces it.
    W->lblStatusText->setText(QStringLiteral("before"));
    // The log memo gets the line after a prefix and " - ". The status label keeps "before" while
    // Debug is hidden.
    W->LogMessage(QStringLiteral("hidden line"), TFmxLoggerLogLevel::Info);
    EXPECT_TRUE(W->memoStatusOutput->toPlainText().endsWith(QStringLiteral(" - hidden line")));
    EXPECT_EQ(W->lblStatusText->text(), QStringLiteral("before"));

    // Makes the Debug tab visible directly, without the logo clicks; the status mirror then
    // starts.
    W->MainTabControl->setTabVisible(W->MainTabControl->indexOf(W->DebugTab), true);
    // The exception is logged as several lines. The status label ends with the stack line, while
    // the memo also holds the message line.
    W->LogException(std::runtime_error("boom"), TFmxLoggerLogLevel::Error);
    EXPECT_TRUE(W->lblStatusText->text().endsWith(QStringLiteral(" - Exception Stack: (Unavailable)")))
        << W->lblStatusText->text().toStdString();
    EXPECT_TRUE(W->memoStatusOutput->toPlainText().contains(QStringLiteral(" - Exception Message: boom")));
}

TEST_F(MainWindowTest, EnumerationMessageShowsAndHides)
{
    // Showing a message makes the label visible and starts MessageTimer with its 15000 ms period.
    W->ShowEnumerationMessage(QStringLiteral("Loading Information..."));
    EXPECT_TRUE(W->lblEnumerationMessage->isVisibleTo(W.get()));
    EXPECT_EQ(W->lblEnumerationMessage->text(), QStringLiteral("Loading Information..."));
    EXPECT_TRUE(W->MessageTimer->isActive());
    EXPECT_EQ(W->MessageTimer->interval(), 15000);

    // The timer's tick hides the label and keeps the text.
    W->MessageTimerTimer(W->MessageTimer);
    EXPECT_FALSE(W->MessageTimer->isActive());
    EXPECT_FALSE(W->lblEnumerationMessage->isVisibleTo(W.get()));
    EXPECT_EQ(W->lblEnumerationMessage->text(), QStringLiteral("Loading Information..."));

    W->ShowEnumerationMessage(QStringLiteral("Loading Device 1 of 2..."));
    EXPECT_TRUE(W->lblEnumerationMessage->isVisibleTo(W.get()));
    // Hiding on request also stops the timer, but unlike the tick it resets the text to "...".
    W->HideEnumerationMessage();
    EXPECT_FALSE(W->MessageTimer->isActive());
    EXPECT_FALSE(W->lblEnumerationMessage->isVisibleTo(W.get()));
    EXPECT_EQ(W->lblEnumerationMessage->text(), QStringLiteral("..."));
}

TEST_F(MainWindowTest, EachMessageRestartsTheFullHidingPeriod)
{
    W->ShowEnumerationMessage(QStringLiteral("Loading Information..."));
    // Let part of the period pass, then post the next message.
    ASSERT_TRUE(testsupport::waitFor([&] { return W->MessageTimer->remainingTime() <= 14000; }, 5000));
    const int before = W->MessageTimer->remainingTime();
    W->ShowEnumerationMessage(QStringLiteral("Loading Device 1 of 1..."));
    EXPECT_TRUE(W->MessageTimer->isActive());
    // A restart puts the remaining time back near the full period. For example, 13990 before
    // becomes about 15000 after, which is greater.
    EXPECT_GT(W->MessageTimer->remainingTime(), before);
    EXPECT_TRUE(W->lblEnumerationMessage->isVisibleTo(W.get()));
    EXPECT_EQ(W->lblEnumerationMessage->text(), QStringLiteral("Loading Device 1 of 1..."));
}

// Receives the addresses handed to the desktop.
class TUrlCatcher : public QObject {
    Q_OBJECT
public:
    // Registers this object as the desktop handler for the scheme, so QDesktopServices::openUrl
    // calls Open instead of launching a browser. "Open" is looked up by name and is declared as a
    // slot below.
    explicit TUrlCatcher(const QString &AScheme) : FScheme(AScheme)
    {
        QDesktopServices::setUrlHandler(FScheme, this, "Open");
    }
    // Unregisters the scheme so that later tests do not route URLs to a destroyed object.
    ~TUrlCatcher() override { QDesktopServices::unsetUrlHandler(FScheme); }
    // Each opened URL is appended in order; the docs test expects exactly one.
    QList<QUrl> Urls;
public slots:
    void Open(const QUrl &Url) { Urls << Url; }

private:
    QString FScheme;
};

TEST_F(MainWindowTest, DocsLinkOpensTheDocumentationPage)
{
    Show();
    W->SetActivePage(W->AboutTab);
    // The catcher is installed before the click, so the label's URL reaches Open.
    TUrlCatcher catcher(QStringLiteral("https"));
    QTest::mouseClick(W->lblLinkToDoc, Qt::LeftButton);
    ASSERT_EQ(catcher.Urls.size(), 1);
    EXPECT_EQ(catcher.Urls[0].scheme(), QStringLiteral("https"));
    // The host is only required to be present; the path identifies the page.
    EXPECT_FALSE(catcher.Urls[0].host().isEmpty());
    EXPECT_EQ(catcher.Urls[0].path(), QStringLiteral("/en/latest/docs/Morak/using-the-update-app.html"));
}

TEST_F(MainWindowTest, ClosingWhileConnectedClosesThePortWithoutSending)
{
    TPty pty;
    ASSERT_TRUE(pty.IsOpen());
    W->FSerialPort->SetComPort(pty.Name());
    W->FSerialPort->SetConnected(true);
    ASSERT_TRUE(W->FSerialPort->Connected());
    Show();
    // Closing and then destroying runs the full release path; destruction is what must null
    // SharedDataList.
    W->close();
    W.reset();
    EXPECT_EQ(SharedDataList, nullptr);
    // The pty master sees every byte written to the slave. An empty read shows that closing sent
    // nothing to the port.
    EXPECT_TRUE(pty.ReadAll().isEmpty());
}

TEST(LinkLabel, ADoubleClickCountsAsOneClickAndOneDoubleClick)
{
    TLinkLabel label;
    label.resize(100, 20);
    // The spies count Click and DblClick emissions separately.
    QSignalSpy clicks(&label, &TLinkLabel::Click);
    QSignalSpy doubleClicks(&label, &TLinkLabel::DblClick);
    const QPointF at(10, 10);
    // The event sequence the platform delivers for a double click.
    const QEvent::Type sequence[] = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonPress,
                                     QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease};
    for (QEvent::Type type : sequence) {
        // buttons() reflects the state after the event: none held after a release, the left button
        // held otherwise.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        // Local and global positions are both given, matching the same point on the label.
        QMouseEvent event(type, at, label.mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        QCoreApplication::sendEvent(&label, &event);
    }
    EXPECT_EQ(clicks.count(), 1);
    EXPECT_EQ(doubleClicks.count(), 1);

    // A press that ends outside the label is no click; the keyboard clicks too.
    QMouseEvent press(QEvent::MouseButtonPress, at, label.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&label, &press);
    const QPointF outside(500, 10);
    QMouseEvent release(QEvent::MouseButtonRelease, outside, label.mapToGlobal(outside), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QCoreApplication::sendEvent(&label, &release);
    EXPECT_EQ(clicks.count(), 1);
    // Return on the label emits Click, raising the count from 1 to 2.
    QTest::keyClick(&label, Qt::Key_Return);
    EXPECT_EQ(clicks.count(), 2);
}

} // namespace

#include "test_main_window.moc"
