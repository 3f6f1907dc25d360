// The real main window, offscreen, flashing the simulated STM32 bootloader
// plugged in at the DFU transport seam: the device check, the debug page's
// Download / Leave DFU / Convert HEX, the progress monitor with its texts,
// colours and boxes, and the guards around them.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileDialog>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

#include "app/uFrmMain.h"
#include "firmware/STDFU.h"
#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuMonitor.h"
#include "sim/uSimulatedBootloader.h"
#include "support/DfuFileFixture.h"
#include "support/QStringPrinters.h"
#include "support/RecordingMessageBox.h"
#include "support/SimulatedDfuChecks.h"
#include "support/WaitFor.h"
#include "support/WindowFixture.h"

namespace {

using testsupport::DfuPattern;
using testsupport::FastBootloader;

constexpr std::uint8_t errERASE = 4, errPROG = 6, errVERIFY = 7, errFIRMWARE = 10;
constexpr std::uint8_t canDownload = 0x01, canUpload = 0x02, willDetach = 0x08;

// Names the three status colours the window uses, so expected sequences read as words. Any other
// colour falls through to its ARGB value in hexadecimal, which makes an unexpected colour show
// plainly in a failed comparison.
QString ColourName(QRgb Argb)
{
    switch (Argb) {
    case 0xFFFF0000: return QStringLiteral("red");
    case 0xFF0000FF: return QStringLiteral("blue");
    case 0xFF000000: return QStringLiteral("black");
    default: return QString::number(Argb, 16);
    }
}

// Samples what the window shows each time the event loop runs (also inside
// the window's own event processing), recording every change: the debug
// page's status line with its colour, and the Firmware page's notice.
class TStatusSampler {
public:
    explicit TStatusSampler(TfrmMain &AWindow) : W(AWindow)
    {
        // A zero-interval timer fires on each pass of the event loop, including the passes the
        // window runs inside its own handlers, so a text that lasts only within one handler is
        // still seen.
        QObject::connect(&FTimer, &QTimer::timeout, [this] { Sample(); });
        FTimer.start(0);
        // Records the state before anything runs, so the first entry is the starting status.
        Sample();
    }
    void Sample()
    {
        // Percentages become N% so that the many progress steps of one phase collapse into one
        // entry: "Erase Phase (12%)" and "Erase Phase (57%)" both read "Erase Phase (N%)".
        static const QRegularExpression percent(QStringLiteral("\\d+%"));
        QString status = W.m_Progress->text();
        status.replace(percent, QStringLiteral("N%"));
        // The colour is part of the entry, so a change of colour alone also counts, as with the
        // switch from black to blue at launch.
        status += QStringLiteral(" [") + ColourName(W.m_Progress->palette().color(QPalette::WindowText).rgba())
            + QLatin1Char(']');
        // Only changes are kept: the assignment inside the append updates FLastStatus, and an
        // equal sample adds nothing.
        if (status != FLastStatus)
            Entries << (FLastStatus = status);
        // Both notice labels are joined with " | ", so two empty labels give "notice:  | ", the
        // first notice entry of a full upgrade.
        const QString notice = W.lblFirmwareNotice->text() + QStringLiteral(" | ") + W.lblFirmwareNotice2->text();
        if (notice != FLastNotice)
            Entries << QStringLiteral("notice: ") + (FLastNotice = notice);
    }
    // Status and notice changes in the order seen; within one sample the status comes before the
    // notice.
    QStringList Entries;

private:
    // Held by reference, so the sampler must not outlive the window it reads.
    TfrmMain &W;
    QTimer FTimer;
    QString FLastStatus, FLastNotice;
};

class DfuWindowTest : public testsupport::TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        // Every file these tests write goes into this directory, which is removed with the
        // fixture.
        ASSERT_TRUE(FDir.isValid());
    }

    void TearDown() override
    {
        TWindowFixture::TearDown(); // the window goes first
        // The chooser hook is static and captures this fixture, so it is cleared before the
        // fixture goes.
        TfrmMain::OnChooseDfuDevice = nullptr;
        UnplugAll();
        // Checked only after the window and every simulated device are gone.
        FLeaks.ExpectNothingLeft();
    }

    void UnplugAll()
    {
        for (auto &sim : Sims)
            sim->Unplug();
        Sims.clear();
    }

    TSimulatedBootloader &Plug(TSimBootloaderConfig AConfig = FastBootloader())
    {
        // A config that keeps the default serial gets "SIM" plus its plug order, counting every
        // device already plugged: with another maker's device plugged first, the bootloaders
        // become SIM2 and SIM3.
        if (AConfig.Serial == TSimBootloaderConfig{}.Serial)
            AConfig.Serial = "SIM" + std::to_string(Sims.size() + 1);
        Sims.push_back(TSimulatedBootloader::Create(AConfig));
        // Plugged at once, so the next device check sees it.
        Sims.back()->Plug();
        return *Sims.back();
    }

    // The window, its chooser of several bootloaders answering with
    // ChooserAnswer (and recording what it was offered), once the start-up
    // device check has shown its result.
    void MakeWindow()
    {
        // Set before the base builds the window, so the start-up check already uses it.
        // ChooserAnswer is read when the chooser is asked, so a test may change it before a later
        // check.
        TfrmMain::OnChooseDfuDevice = [this](const QStringList &Serials) {
            ChooserOffers << Serials;
            return ChooserAnswer;
        };
        TWindowFixture::MakeWindow();
        // EXPECT rather than ASSERT: a check that never ends is reported, and the caller goes on.
        EXPECT_TRUE(WaitDfuCheck());
    }
    // The device check runs on a worker thread: its result shows later.
    bool WaitDfuCheck()
    {
        // Polls until the window reports no check pending, that is until the worker's result has
        // been shown.
        return testsupport::waitFor([this] { return !W->DfuCheckPending(); });
    }
    void LoadDevice()
    {
        // The button starts a new check; waiting here lets the caller read its result.
        W->btnLoadDevice->click();
        EXPECT_TRUE(WaitDfuCheck());
    }

    // The window with the Debug page shown and active, as an operator has it.
    void MakeDebugWindow()
    {
        MakeWindow();
        ShowDebugPage();
    }
    void ShowDebugPage()
    {
        // The Debug tab may be hidden: it is made visible, the side menu is rebuilt to include it,
        // and then it is selected.
        W->MainTabControl->setTabVisible(W->MainTabControl->indexOf(W->DebugTab), true);
        W->BuildSideMenu();
        W->SetActivePage(W->DebugTab);
    }

    QString FilePath(const QString &AName) const { return FDir.filePath(AName); }

    // A DfuSe file of the default two-element image for target 0.
    QString DefaultDfuFile()
    {
        const QString path = FilePath(QStringLiteral("firmware.dfu"));
        // Only target 0 is written; a file for another target is built in AFileWithoutTheTarget.
        EXPECT_TRUE(testsupport::WriteDfuFile(path, {{0, DefaultElements()}}));
        return path;
    }
    static std::vector<TDfuElement> DefaultElements()
    {
        // 0x6000 bytes at the flash start and 3000 bytes further on, with different patterns so
        // mixed-up elements show. Together 24576 + 3000 = 27576 bytes, the size the data box
        // reports.
        return {{0x08000000, DfuPattern(0x6000, 1)}, {0x08020000, DfuPattern(3000, 2)}};
    }

    // Answers the next OpenDialog1 with APath (cancels it when empty) and
    // records the filter it showed.
    void AnswerOpenDialog(const QString &APath)
    {
        // Parented to the window, so it is deleted with it. It is also kept in FDialogAnswerers,
        // so a test whose dialog never opens can stop it.
        auto *timer = new QTimer(W.get());
        FDialogAnswerers << timer;
        QObject::connect(timer, &QTimer::timeout, [this, timer, APath] {
            QFileDialog *dialog = W->OpenDialog1;
            // Polls every 5 ms until the dialog exists and is visible. The timer runs from the
            // event loop, so it can answer while the click that opened the dialog is still in
            // progress.
            if (!dialog || !dialog->isVisible())
                return;
            // Stopped first, so the same answer is never given twice.
            timer->stop();
            // Each dialog shown adds its filter, so the count of entries tells how many dialogs
            // opened.
            DialogFilters << dialog->nameFilters().join(QStringLiteral(";;"));
            if (APath.isEmpty()) {
                dialog->reject();
            } else {
                // The dialog takes a file typed by code only while its
                // name box has no focus.
                if (QWidget *focus = dialog->focusWidget())
                    focus->clearFocus();
                dialog->selectFile(APath);
                static_cast<QDialog *>(dialog)->accept(); // QFileDialog::accept checks the file
            }
        });
        // Started before the click that opens the dialog.
        timer->start(5);
    }

    // Ticks the monitor by hand (the 250 ms timer stopped) until Done holds.
    bool TickUntil(const std::function<bool()> &Done, int TimeoutMs = 20000)
    {
        // With the window's own timer stopped, ticks come only from here, one before each
        // evaluation of Done, so the test sets the pace.
        W->Timer->stop();
        return testsupport::waitFor(
            [&] {
                // The same handler the 250 ms timer would call, with that timer as sender.
                W->TimerTimer(W->Timer);
                return Done();
            },
            TimeoutMs);
    }
    // Until the operation has ended and the device check it asked for (if
    // any) has shown its result.
    bool TickToIdle()
    {
        // A finished operation may start a device check; waiting for both gives the settled texts.
        return TickUntil([this] { return W->m_OperationCode == 0 && !W->DfuCheckPending(); });
    }

    // ARGB of the status line's text colour, compared through ColourName.
    QRgb StatusColour() const { return W->m_Progress->palette().color(QPalette::WindowText).rgba(); }

    // Two temporary files standing for the guided upgrade's HEX and DFU files.
    void MakeFirmwareFiles()
    {
        // Opening for writing creates each file empty; only whether the files exist matters.
        for (const char *name : {"converted.dfu", "downloaded.hex"}) {
            QFile f(FilePath(QLatin1String(name)));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        // These paths name the files that leaving DFU mode deletes.
        W->FConvertedDfuPath = FilePath(QStringLiteral("converted.dfu"));
        W->FDownloadedFirmwarePath = FilePath(QStringLiteral("downloaded.hex"));
    }

    // A long erase of the whole flash started beside the window on Sim (which
    // must model busy time), so the device has an operation running.
    TDfuHandle StartForeignErase(TSimulatedBootloader &Sim)
    {
        TDfuImage whole;
        // 1 MiB of 0x11 from the flash start keeps the erase running for a while on a device that
        // models busy time.
        whole.Elements.push_back(TDfuElement{0x08000000, std::vector<std::uint8_t>(1024 * 1024, 0x11)});
        // The registered image is kept in FForeignImage so StopForeign can destroy it.
        FForeignImage = DfuImageRegister(std::move(whole));
        DfuOperationContext c;
        // The context targets the simulated device's interface path directly, outside the window.
        EXPECT_TRUE(STDFUPRT_InitContext(c, DfuOperation::Erase, FForeignImage, Sim.InterfacePath()));
        TDfuHandle code = 0;
        // Returns the handle of the running operation, which the window's own launch then meets.
        EXPECT_EQ(STDFUPRT_LaunchOperation(&c, &code), STDFU_NOERROR);
        return code;
    }
    void StopForeign(TDfuHandle Code)
    {
        DfuOperationContext c{};
        // Stops the foreign operation before its image is destroyed on the next line.
        STDFUPRT_StopOperation(Code, &c);
        STDFUFILES_DestroyImage(&FForeignImage);
    }

    // Message boxes are recorded here instead of shown, so a box blocks nothing and tests can
    // count and read them.
    testsupport::TRecordingMessageBox Boxes;
    // -1: the chooser picks none.
    int ChooserAnswer = -1;
    QList<QStringList> ChooserOffers;
    std::vector<std::shared_ptr<TSimulatedBootloader>> Sims;
    QStringList DialogFilters;
    QList<QTimer *> FDialogAnswerers;
    QTemporaryDir FDir;
    // DFU_NO_HANDLE until StartForeignErase registers an image.
    TDfuHandle FForeignImage = DFU_NO_HANDLE;
    testsupport::TDfuLeakCheck FLeaks;
};

// Status text after a check that finds no single bootloader to show.
const QString NoDevice = QStringLiteral("Device does not appear to be in DFU mode!!");
// Status text when a debug command finds no device to open.
const QString NotFound = QStringLiteral("Error: Unable to find device - may not be in DFU mode!");

// ---- Device check ----------------------------------------------------------

TEST_F(DfuWindowTest, DeviceCheck)
{
    // Each row plugs its devices, builds a window, runs a check and compares what the window
    // shows.
    const struct {
        const char *Name;
        int Devices; // STM32 bootloaders, releases Release, Release + 1, ...
        bool OtherMaker; // another maker's DFU device beside them
        int Pick; // the chooser's answer among several (-1: none)
        // bcdDevice of the first bootloader; the i-th gets Release + i, so the version box tells
        // which one was read.
        std::uint16_t Release;
        bool DebugShowing;
        bool AtStart; // present before the window starts
    } rows[] = {
        {"one device, at start", 1, false, -1, 0x2200, false, true},
        {"one device", 1, false, -1, 0x2200, false, false},
        {"one device, another release", 1, false, -1, 0x1A2B, false, false},
        {"one device while the Debug page shows", 1, false, -1, 0x2200, true, false},
        {"no device", 0, false, -1, 0, false, false},
        {"two devices, none picked", 2, false, -1, 0x2200, false, false},
        {"two devices, the second picked", 2, false, 1, 0x2200, false, false},
        {"one device beside another maker's", 1, true, -1, 0x2200, false, false},
        {"another maker's device alone", 0, true, -1, 0, false, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        // The window goes before the unplugging, so the next window starts with the row's devices
        // only.
        W.reset();
        UnplugAll();
        ChooserAnswer = row.Pick;
        ChooserOffers.clear();
        // Cleared for each row, so the "Ignoring" count below belongs to that row.
        Log.clear();
        TSimulatedBootloader *other = nullptr;
        auto plugAll = [&] {
            // Another maker's device is plugged first, so it takes the serial SIM1.
            if (row.OtherMaker)
                other = &Plug(OtherMakerDfuDevice());
            for (int i = 0; i < row.Devices; ++i) {
                TSimBootloaderConfig c = FastBootloader();
                c.BcdDevice = static_cast<std::uint16_t>(row.Release + i);
                Plug(c);
            }
        };
        // Plugged before the window, so the start-up check in MakeWindow finds them.
        if (row.AtStart)
            plugAll();
        MakeWindow();
        if (row.DebugShowing)
            ShowDebugPage();
        if (!row.AtStart) {
            // Known state first, to see what the check leaves alone.
            W->btnUpgrade->setEnabled(true);
            W->FInDFUMode = true;
            plugAll();
            LoadDevice();
        }
        // The bootloader whose data should show: the only one, the chooser's pick among several,
        // or none (-1). For "two devices, the second picked" this is 1, so the version box reads
        // 2201; "two devices, none picked" gives -1 and the no-device texts.
        const int shown = row.Devices == 1 ? 0 : (row.Devices > 1 ? row.Pick : -1);
        if (shown >= 0) {
            EXPECT_EQ(W->edtVendorID->text(), QStringLiteral("0483"));
            EXPECT_EQ(W->edtProductID->text(), QStringLiteral("DF11"));
            // Four upper-case hex digits: a release of 0x1A2B shows as "1A2B".
            EXPECT_EQ(W->edtVersion->text(), QString::asprintf("%04X", unsigned(row.Release + shown)));
            EXPECT_EQ(W->ConnectedIconIndex(), 1);
            EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Device connected..."));
            EXPECT_EQ(W->ProgressText2->text(), QStringLiteral("Device connected..."));
            EXPECT_TRUE(W->FInDFUMode);
            EXPECT_TRUE(W->btnUpgrade->isEnabled());
            EXPECT_EQ(W->btnUpgrade->text(), QStringLiteral("Upgrade Firmware"));
            // A found device switches to the Firmware page, unless the Debug page is showing.
            EXPECT_EQ(W->ActivePage(), row.DebugShowing ? W->DebugTab : W->FirmwareTab);
        } else {
            EXPECT_EQ(W->m_Progress->text(), NoDevice);
            EXPECT_EQ(W->ProgressText2->text(), NoDevice);
            EXPECT_EQ(W->ConnectedIconIndex(), 0);
            EXPECT_TRUE(W->edtVendorID->text().isEmpty());
            // The upgrade button and the DFU flag keep what they had.
            EXPECT_TRUE(W->btnUpgrade->isEnabled());
            EXPECT_TRUE(W->FInDFUMode);
            // With no device, the Settings page is the active one.
            EXPECT_EQ(W->ActivePage(), W->SettingsTab);
        }
        // Only several bootloaders ask, by serial.
        const QStringList offered = row.Devices < 2 ? QStringList()
                                                    : QStringList{"SIM" + QString::number(row.OtherMaker ? 2 : 1),
                                                                  "SIM" + QString::number(row.OtherMaker ? 3 : 2)};
        // value(0) is an empty list when the chooser was never called, so rows with fewer than two
        // bootloaders expect no offer.
        EXPECT_EQ(ChooserOffers.value(0), offered);
        // The chooser is asked at most once per check.
        EXPECT_LE(ChooserOffers.size(), 1);
        // Another maker's device is named once in the log, and never opened.
        EXPECT_EQ(LogTexts(TFmxLoggerLogLevel::Debug).filter(QStringLiteral("Ignoring DFU device")).size(),
                  row.OtherMaker ? 1 : 0);
        // other is null when the row has no device of another maker.
        EXPECT_TRUE(!other || other->Stats().Opens == 0);
        // The device handle served only to read the descriptor.
        EXPECT_EQ(STDFU_OpenDeviceCount(), 0u);
        EXPECT_EQ(Boxes.Count(), 0);
    }
}

// A DFU device of another maker never hides the controller's bootloader nor
// is taken for it: beside it the bootloader is flashed, alone nothing is.
TEST_F(DfuWindowTest, AnotherMakersDfuDeviceIsNeverFlashed)
{
    // Runs once with the bootloader plugged and once without.
    for (bool withBootloader : {true, false}) {
        SCOPED_TRACE(withBootloader ? "beside the bootloader" : "alone");
        W.reset();
        UnplugAll();
        TSimulatedBootloader &other = Plug(OtherMakerDfuDevice());
        TSimulatedBootloader *bootloader = withBootloader ? &Plug() : nullptr;
        MakeDebugWindow();
        // Leave is unchecked, so the device stays and the download result stays on screen.
        W->chkLeaveDFUMode->setChecked(false);
        AnswerOpenDialog(DefaultDfuFile());
        W->btnDownload->click();
        if (bootloader) {
            ASSERT_TRUE(TickToIdle());
            EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Target 00: Upgrade successful !"));
            EXPECT_EQ(bootloader->Memory(0x08000000, 0x6000), DfuPattern(0x6000, 1));
            EXPECT_EQ(bootloader->Memory(0x08020000, 3000), DfuPattern(3000, 2));
        } else {
            EXPECT_EQ(W->m_Progress->text(), NotFound);
            EXPECT_EQ(W->m_OperationCode, 0u);
            // No dialog opens when no device is found, so its answerer is stopped here.
            FDialogAnswerers.last()->stop();
        }
        EXPECT_EQ(other.Stats().Opens, 0);
        EXPECT_TRUE(ChooserOffers.isEmpty());
        EXPECT_EQ(Boxes.Count(), 0);
    }
}

// While an operation runs, the device check neither runs (its requests
// would reach the busy bootloader) nor replaces the operation's texts.
TEST_F(DfuWindowTest, NoDeviceCheckWhileAnOperationRuns)
{
    Plug();
    MakeDebugWindow();
    W->chkLeaveDFUMode->setChecked(false);
    AnswerOpenDialog(DefaultDfuFile());
    // The timer is stopped, so the operation stays running through the check triggers below.
    W->Timer->stop();
    W->btnDownload->click();
    ASSERT_NE(W->m_OperationCode, 0u);
    const QString during = W->m_Progress->text();
    // The arrival of a bootloader path, which would start a check if no operation ran.
    W->UsbArrived(nullptr, QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#SIM9#{A5DCBF10-6530-11D2-901F-00C04FB951ED}"));
    W->Refresh();
    W->btnLoadDevice->click();
    // None of the three triggers above left a check pending.
    EXPECT_FALSE(W->DfuCheckPending());
    // Lets any queued result reach the screen, so the unchanged text shows that none came.
    QCoreApplication::processEvents();
    EXPECT_EQ(W->m_Progress->text(), during);
    ASSERT_TRUE(TickToIdle());
    QCoreApplication::processEvents();
    EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Target 00: Upgrade successful !"));
}

// Only a bootloader's arrival or removal runs the device check; a
// controller's port or another maker's device does not.
TEST_F(DfuWindowTest, OnlyBootloaderEventsRunTheDeviceCheck)
{
    MakeWindow();
    const struct {
        const char *Path;
        bool Checks;
    } rows[] = {
        {"\\\\?\\USB#VID_0483&PID_DF11#SIM1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", true},
        {"\\\\?\\usb#vid_0483&pid_df11#SIM1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", true},
        {"\\\\?\\USB#VID_0483&PID_5740#C1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", false},
        {"\\\\?\\USB#VID_1209&PID_2001#X1#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Path);
        // Each path is sent both as an arrival and as a removal.
        for (bool arrival : {true, false}) {
            if (arrival)
                W->UsbArrived(nullptr, QLatin1String(row.Path));
            else
                W->UsbRemoved(nullptr, QLatin1String(row.Path));
            // The lower-case row shows that the match ignores case; the rows with another product
            // or vendor start nothing.
            EXPECT_EQ(W->DfuCheckPending(), row.Checks);
            // Waits for the check to end before the next event, so the pending flag reflects this
            // event only.
            ASSERT_TRUE(WaitDfuCheck());
        }
    }
}

TEST_F(DfuWindowTest, ADeviceTheUserMayNotOpenIsNamedInTheLog)
{
    MakeWindow();
    Log.clear();
    TSimBootloaderConfig c = FastBootloader();
    // The device refuses to be opened; DeviceNode is the node the error must name.
    c.DenyAccess = true;
    c.DeviceNode = "/dev/bus/usb/003/017";
    Plug(c);
    LoadDevice();

    const QStringList errors = LogTexts(TFmxLoggerLogLevel::Error);
    // Exactly one error is expected; on failure all of them are printed.
    ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(errors.front().contains(QStringLiteral("/dev/bus/usb/003/017")));
    EXPECT_TRUE(errors.front().contains(QStringLiteral("70-korvane.rules")));
    // The denied device counts as not connected.
    EXPECT_EQ(W->ConnectedIconIndex(), 0);
    EXPECT_EQ(STDFU_OpenDeviceCount(), 0u);
}

// Another maker's DFU device is not opened at all: no access error for it,
// one log line that it is ignored, however often the check runs.
TEST_F(DfuWindowTest, AnotherMakersDeviceIsLoggedOnceAndNeverOpened)
{
    MakeWindow();
    Log.clear();
    TSimBootloaderConfig c = OtherMakerDfuDevice();
    c.DenyAccess = true;
    TSimulatedBootloader &other = Plug(c);
    LoadDevice();
    // Two checks, yet only one "Ignoring" line below: the device is logged once.
    LoadDevice();
    EXPECT_EQ(other.Stats().Opens, 0);
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).isEmpty());
    const QStringList ignored = LogTexts(TFmxLoggerLogLevel::Debug).filter(QStringLiteral("Ignoring DFU device ["));
    ASSERT_EQ(ignored.size(), 1);
    // The line names the device by the vendor, product and serial parts of its path.
    EXPECT_TRUE(ignored.front().contains(QStringLiteral("VID_1209&PID_2001#OTHER-DFU-0001")));
    EXPECT_EQ(W->m_Progress->text(), NoDevice);
}

TEST_F(DfuWindowTest, AnUnplugLeavesTheBoxesAndTheUpgradeButton)
{
    Plug();
    MakeWindow();
    ASSERT_EQ(W->ConnectedIconIndex(), 1);
    // Unplugged under the window; Refresh then runs the check.
    Sims.front()->Unplug();
    W->Refresh();
    ASSERT_TRUE(WaitDfuCheck());
    EXPECT_EQ(W->m_Progress->text(), NoDevice);
    EXPECT_EQ(W->ConnectedIconIndex(), 0);
    // The vendor box keeps the last device's value.
    EXPECT_EQ(W->edtVendorID->text(), QStringLiteral("0483"));
    EXPECT_TRUE(W->btnUpgrade->isEnabled());
}

// ---- Download, verify, leave ----------------------------------------------

TEST_F(DfuWindowTest, FullUpgradeShowsTheWholeSequence)
{
    TSimulatedBootloader &sim = Plug();
    MakeDebugWindow();
    MakeFirmwareFiles();
    // Verify on and Leave on (the default, asserted next), so all three phases run.
    W->chkVerify->setChecked(true);
    ASSERT_TRUE(W->chkLeaveDFUMode->isChecked());
    const QString file = DefaultDfuFile();
    AnswerOpenDialog(file);
    // Started after setup, so the entries begin with the connected state.
    TStatusSampler sampler(*W);

    // The window's own 250 ms timer drives the monitor.
    W->btnDownload->click();
    // One dialog, showing the DFU filter.
    EXPECT_EQ(DialogFilters, QStringList{"ST-Micro DFU files (*.dfu *.DFU)"});
    // The chosen path is stored in its 8-bit file-system encoding.
    EXPECT_EQ(W->m_DownFileName, QFile::encodeName(file));
    ASSERT_TRUE(
        testsupport::waitFor([&] { return W->m_Progress->text() == NoDevice && W->m_OperationCode == 0; }, 20000));
    // A last sample catches a change made after the timer's last pass.
    sampler.Sample();

    EXPECT_EQ(sampler.Entries,
              (QStringList{
                  "Device connected... [black]",
                  "notice:  | ",
                  // The launch turns the status blue before the first tick.
                  "Device connected... [blue]",
                  "Target 00: Upgrading - Erase Phase (N%)... [blue]",
                  "Target 00: Upgrading - Download Phase (N%)... [blue]",
                  "Target 00: Upgrade successful ! [blue]",
                  "Target 00: Upgrade successful ! [black]",
                  "Target 00: Uploading N%... [black]",
                  "Target 00: Verify successful ! [black]",
                  "notice: Firmware Upgrade Completed | Your firmware has been successfully upgraded and verified...",
                  "Leaving DFU mode N%... [black]",
                  "Target 00: Successfully left DFU mode ! [black]",
                  NoDevice + " [black]",
              }));
    // 27576 bytes is 26.9 KB, shown as 26 KB, so whole kilobytes are truncated.
    EXPECT_EQ(W->FDataSize->text(), QStringLiteral("26 KB(27576 Bytes) of 26 KB(27576 Bytes)"));
    EXPECT_EQ(W->ProgressText2->text(), NoDevice);
    EXPECT_EQ(W->ProgressBar1->value(), 100);
    EXPECT_EQ(W->ProgressBar2->value(), 100);
    EXPECT_EQ(W->ConnectedIconIndex(), 0);
    EXPECT_EQ(Boxes.Count(), 0);
    EXPECT_TRUE(sim.Stats().LeftDfu);
    EXPECT_EQ(sim.Memory(0x08000000, 0x6000), DfuPattern(0x6000, 1));
    EXPECT_EQ(sim.Memory(0x08020000, 3000), DfuPattern(3000, 2));
    // Leaving DFU mode removed the guided upgrade's files.
    EXPECT_FALSE(QFile::exists(FilePath("converted.dfu")));
    EXPECT_FALSE(QFile::exists(FilePath("downloaded.hex")));
    EXPECT_TRUE(W->FConvertedDfuPath.isEmpty());
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
}

TEST_F(DfuWindowTest, DownloadWithoutVerifyOrLeave)
{
    TSimulatedBootloader &sim = Plug();
    MakeDebugWindow();
    W->chkLeaveDFUMode->setChecked(false);
    ASSERT_FALSE(W->chkVerify->isChecked());
    AnswerOpenDialog(DefaultDfuFile());
    W->btnDownload->click();
    ASSERT_TRUE(TickToIdle());
    EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Target 00: Upgrade successful !"));
    EXPECT_EQ(W->ProgressText2->text(), QStringLiteral("Target 00: Upgrade successful !"));
    // Without verify or leave, the operation's blue stays after success.
    EXPECT_EQ(ColourName(StatusColour()), QStringLiteral("blue"));
    EXPECT_TRUE(W->lblFirmwareNotice->text().isEmpty());
    // Back to -1 after a download; after Leave DFU it stays 0, as LeaveDfuAndTheTemporaryFiles
    // shows.
    EXPECT_EQ(W->m_CurrentTarget, -1);
    EXPECT_FALSE(sim.Stats().LeftDfu);
    // No upload happened, so verification did not run.
    EXPECT_EQ(sim.Stats().UploadBlocks, 0);
    EXPECT_EQ(sim.Memory(0x08020000, 3000), DfuPattern(3000, 2));
    EXPECT_EQ(Boxes.Count(), 0);
}

TEST_F(DfuWindowTest, VerificationWithADifferenceAtOffsetFive)
{
    TSimulatedBootloader &sim = Plug();
    // Every read of 0x08000005 comes back with bit 0x40 flipped, while the flash itself holds the
    // right byte.
    sim.FlipBitOnRead(0x08000005, 0x40);
    MakeDebugWindow();
    W->chkVerify->setChecked(true);
    AnswerOpenDialog(DefaultDfuFile());
    W->btnDownload->click();
    ASSERT_TRUE(TickToIdle());

    // Byte 5 of the first element's pattern, the value the file holds at 0x08000005; the byte read
    // back is that value XOR 0x40.
    const unsigned fileByte = DfuPattern(6, 1)[5];
    EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Target 00: Verification Failed!"));
    EXPECT_EQ(ColourName(StatusColour()), QStringLiteral("red"));
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
    EXPECT_EQ(Boxes.Last().Text,
              QString::asprintf("First Difference at address 0x08000005:\nFile  byte  is  0x%.2X.\n"
                                "Read byte is 0x%.2X.",
                                fileByte, fileByte ^ 0x40));
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).contains(QStringLiteral("Verification Failed!")));
    // No notice, and the device stays in DFU mode.
    EXPECT_TRUE(W->lblFirmwareNotice->text().isEmpty());
    // A failed verification skips leaving DFU mode, even with Leave checked.
    EXPECT_FALSE(sim.Stats().LeftDfu);
    EXPECT_EQ(W->m_CurrentTarget, -1);
}

TEST_F(DfuWindowTest, AnErrorStatusInEachPhaseIsReported)
{
    const struct {
        const char *Name;
        TSimPhase Phase;
        std::uint8_t Status;
        const char *Lines; // operation line and the lines that follow the transfer size
    } rows[] = {
        {"erase", TSimPhase::Erase, errERASE, "DFU State: STATE_DFU_ERROR\nDFU Status: STATUS_errERASE\n"},
        {"download", TSimPhase::Download, errPROG, "DFU State: STATE_DFU_ERROR\nDFU Status: STATUS_errPROG\n"},
        {"upload", TSimPhase::Upload, errVERIFY, "DFU State: STATE_DFU_ERROR\nDFU Status: STATUS_errVERIFY\n"},
        {"leave", TSimPhase::Manifest, errFIRMWARE, "DFU State: STATE_DFU_ERROR\nDFU Status: STATUS_errFIRMWARE\n"},
    };
    // The operation line the box shows for each row in order: the erase row has none, the others
    // UPGRADE, UPLOAD and RETURN. index walks the rows alongside.
    const char *operationLines[] = {"", "Operation: UPGRADE\n", "Operation: UPLOAD\n", "Operation: RETURN\n"};
    int index = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        W.reset();
        Boxes.Clear();
        TSimulatedBootloader &sim = Plug();
        // The device reports Status in the given phase.
        sim.FailInPhase(row.Phase, row.Status);
        MakeDebugWindow();
        W->chkVerify->setChecked(true);
        QString statusAtBox;
        // Captures the status at the moment the box shows, before the later device check replaces
        // it.
        Boxes.OnPresent = [&](const TMessageBoxRequest &) { statusAtBox = W->m_Progress->text(); };
        AnswerOpenDialog(DefaultDfuFile());
        W->btnDownload->click();
        ASSERT_TRUE(TickToIdle());
        Boxes.OnPresent = nullptr;

        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
        const QString text = Boxes.Last().Text;
        // The box starts with the target, the error code and the operation line, then the transfer
        // size.
        EXPECT_TRUE(text.startsWith(QStringLiteral("Target: 00\nError Code: DFU error\n")
                                    + QLatin1String(operationLines[index]) + QStringLiteral("TransferSize: ")))
            << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(row.Lines))) << text.toStdString();
        // The box ends with a percentage line.
        EXPECT_TRUE(text.endsWith(QLatin1String("%\n")));
        EXPECT_EQ(statusAtBox, QStringLiteral("Target 00: Error Code: DFU error"));
        // Then the device check: the device is still in DFU mode.
        EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Device connected..."));
        // After the check the text is "Device connected...", but the colour stays red from the
        // error.
        EXPECT_EQ(ColourName(StatusColour()), QStringLiteral("red"));
        EXPECT_EQ(W->m_CurrentTarget, -1);
        EXPECT_FALSE(sim.Stats().LeftDfu);
        // Unplugged so that the next row starts with one device only.
        sim.Unplug();
        ++index;
    }
}

TEST_F(DfuWindowTest, AnUnsupportedFeatureOnlyWarns)
{
    TSimBootloaderConfig noDownload = FastBootloader(), noUpload = FastBootloader();
    // Without canDownload the download and the leave request are refused; without canUpload the
    // verifying upload is refused.
    noDownload.Attributes = canUpload | willDetach;
    noUpload.Attributes = canDownload | willDetach;
    const struct {
        const char *Name;
        TSimBootloaderConfig Config;
        bool Leave; // by the Leave DFU button instead of Download
    } rows[] = {
        {"erase", noDownload, false},
        {"upload", noUpload, false},
        {"leave", noDownload, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        W.reset();
        Boxes.Clear();
        TSimulatedBootloader &sim = Plug(row.Config);
        MakeDebugWindow();
        W->chkVerify->setChecked(true);
        if (row.Leave) {
            W->btnLeaveDFU->click();
        } else {
            AnswerOpenDialog(DefaultDfuFile());
            W->btnDownload->click();
        }
        // The operation did launch; the refusal comes from the device while it runs.
        ASSERT_NE(W->m_OperationCode, 0u);
        ASSERT_TRUE(TickToIdle());
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Warning!"));
        EXPECT_EQ(Boxes.Last().Text, QStringLiteral("This feature is not supported by this firmware."));
        // After the warning, the check shows the device still connected.
        EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Device connected..."));
        EXPECT_EQ(W->m_CurrentTarget, -1);
        sim.Unplug();
    }
}

TEST_F(DfuWindowTest, AFileWithoutTheTargetIsRefused)
{
    TSimulatedBootloader &sim = Plug();
    MakeDebugWindow();
    const QString file = FilePath(QStringLiteral("alt1.dfu"));
    // The file has data for target 1 only, while the device is target 00.
    ASSERT_TRUE(testsupport::WriteDfuFile(file, {{1, DefaultElements()}}));
    AnswerOpenDialog(file);
    W->btnDownload->click();
    // Refused before any launch.
    EXPECT_EQ(W->m_Progress->text(),
              QStringLiteral("Target 00: Unable to find data for that device/target from the file ..."));
    EXPECT_EQ(ColourName(StatusColour()), QStringLiteral("red"));
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error)
                    .contains(QStringLiteral("Unable to find data for that device/target from the file ...")));
    EXPECT_EQ(W->m_OperationCode, 0u);
    EXPECT_EQ(Boxes.Count(), 0);
    // No erase reached the device.
    EXPECT_TRUE(sim.Stats().ErasedAddresses.empty());
}

TEST_F(DfuWindowTest, DebugCommandsNeedExactlyOneDevice)
{
    // Zero devices and two: neither is exactly one.
    for (int devices : {0, 2}) {
        SCOPED_TRACE(devices);
        W.reset();
        for (int i = 0; i < devices; ++i)
            Plug();
        MakeDebugWindow();
        AnswerOpenDialog(DefaultDfuFile());
        W->btnDownload->click();
        EXPECT_EQ(W->m_Progress->text(), NotFound);
        // Cleared, so the Leave result is seen on its own.
        W->m_Progress->clear();
        W->btnLeaveDFU->click();
        EXPECT_EQ(W->m_Progress->text(), NotFound);
        EXPECT_EQ(W->m_OperationCode, 0u);
        // Download stops before its dialog opens.
        EXPECT_TRUE(DialogFilters.isEmpty());
        for (auto &sim : Sims)
            EXPECT_EQ(sim->Stats().GetStatusCount, 0);
        EXPECT_EQ(Boxes.Count(), 0);
        FDialogAnswerers.last()->stop();
    }
}

TEST_F(DfuWindowTest, DownloadDialogCancelledLaunchesNothing)
{
    TSimulatedBootloader &sim = Plug();
    MakeDebugWindow();
    AnswerOpenDialog(QString());
    W->btnDownload->click();
    // The dialog opened once and was cancelled.
    EXPECT_EQ(DialogFilters.size(), 1);
    EXPECT_EQ(W->m_OperationCode, 0u);
    EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Device connected..."));
    EXPECT_EQ(sim.Stats().GetStatusCount, 0);
}

// ---- Leave DFU -------------------------------------------------------------

TEST_F(DfuWindowTest, LeaveDfuAndTheTemporaryFiles)
{
    // Leaving works and deletes the files, once the device has gone.
    {
        TSimulatedBootloader &sim = Plug();
        MakeDebugWindow();
        MakeFirmwareFiles();
        TStatusSampler sampler(*W);
        // Right after the click the files still exist; they go only once the device has left.
        W->btnLeaveDFU->click();
        EXPECT_TRUE(QFile::exists(FilePath("converted.dfu")));
        EXPECT_TRUE(QFile::exists(FilePath("downloaded.hex")));
        ASSERT_TRUE(TickToIdle());
        EXPECT_FALSE(QFile::exists(FilePath("converted.dfu")));
        EXPECT_FALSE(QFile::exists(FilePath("downloaded.hex")));
        sampler.Sample();
        // The last three entries are the leave progress, its success and the check finding no
        // device.
        EXPECT_EQ(sampler.Entries.mid(sampler.Entries.size() - 3),
                  (QStringList{
                      "Leaving DFU mode N%... [black]",
                      "Target 00: Successfully left DFU mode ! [black]",
                      NoDevice + " [black]",
                  }));
        EXPECT_TRUE(sim.Stats().LeftDfu);
        // After Leave DFU the target stays 0, unlike the -1 left by a download.
        EXPECT_EQ(W->m_CurrentTarget, 0);
        EXPECT_EQ(Boxes.Count(), 0);
        sim.Unplug();
    }
    // A device that stays in DFU mode keeps the files for another try.
    {
        W.reset();
        Boxes.Clear();
        TSimBootloaderConfig stays = FastBootloader();
        // The device stalls the leave request and stays in DFU mode.
        stays.LeaveReply = TSimLeaveReply::StallAndStay;
        TSimulatedBootloader &sim = Plug(stays);
        MakeDebugWindow();
        MakeFirmwareFiles();
        W->btnLeaveDFU->click();
        ASSERT_TRUE(TickToIdle());
        EXPECT_FALSE(sim.Stats().LeftDfu);
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_TRUE(Boxes.Last().Text.contains(QStringLiteral("Operation: RETURN"))) << Boxes.Last().Text.toStdString();
        EXPECT_TRUE(QFile::exists(FilePath("converted.dfu")));
        EXPECT_TRUE(QFile::exists(FilePath("downloaded.hex")));
        // The path is kept too, for another try.
        EXPECT_FALSE(W->FConvertedDfuPath.isEmpty());
        sim.Unplug();
    }
    // A launch the library refuses is reported, and the files stay.
    {
        W.reset();
        Boxes.Clear();
        // The default config models busy time, so the foreign erase is still running at the click.
        TSimulatedBootloader &sim = Plug(TSimBootloaderConfig{});
        MakeDebugWindow();
        MakeFirmwareFiles();
        const TDfuHandle foreign = StartForeignErase(sim);
        W->btnLeaveDFU->click();
        ASSERT_EQ(Boxes.Count(), 1);
        // The library refuses a second operation on the device; the box and the status both name
        // it.
        EXPECT_TRUE(Boxes.Last().Text.startsWith(QStringLiteral("Target: 00\nError Code: DFU already running\n")));
        EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Target 00: Error Code: DFU already running"));
        EXPECT_EQ(W->m_OperationCode, 0u);
        EXPECT_TRUE(QFile::exists(FilePath("converted.dfu")));
        EXPECT_TRUE(QFile::exists(FilePath("downloaded.hex")));
        StopForeign(foreign);
        sim.Unplug();
    }
    // A device whose map cannot be read: nothing happens, the files stay.
    {
        W.reset();
        Boxes.Clear();
        TSimBootloaderConfig badMap = FastBootloader();
        // A memory map text the window cannot parse.
        badMap.MemoryMaps = {"not a memory map"};
        Plug(badMap);
        MakeDebugWindow();
        MakeFirmwareFiles();
        const QString before = W->m_Progress->text();
        W->btnLeaveDFU->click();
        // No text change, no box and no launch.
        EXPECT_EQ(W->m_Progress->text(), before);
        EXPECT_EQ(W->m_OperationCode, 0u);
        EXPECT_EQ(Boxes.Count(), 0);
        EXPECT_TRUE(QFile::exists(FilePath("converted.dfu")));
        EXPECT_TRUE(QFile::exists(FilePath("downloaded.hex")));
        EXPECT_FALSE(W->FConvertedDfuPath.isEmpty());
    }
}

TEST_F(DfuWindowTest, DeleteFirmwareFilesKeepsAPathWhoseFileIsGone)
{
    MakeWindow();
    MakeFirmwareFiles();
    // converted.dfu is removed behind the window's back.
    QFile::remove(FilePath("converted.dfu"));
    W->DeleteFirmwareFiles();
    // The path whose file is already gone is kept; the existing HEX file is deleted and its path
    // cleared.
    EXPECT_EQ(W->FConvertedDfuPath, FilePath("converted.dfu"));
    EXPECT_TRUE(W->FDownloadedFirmwarePath.isEmpty());
    EXPECT_FALSE(QFile::exists(FilePath("downloaded.hex")));
}

// ---- Guards ----------------------------------------------------------------

TEST_F(DfuWindowTest, TheOptionsFollowTheirBoxes)
{
    MakeWindow();
    // Both flags start equal to their boxes, and Leave starts on.
    EXPECT_EQ(W->m_Verify, W->chkVerify->isChecked());
    EXPECT_EQ(W->m_LeaveDFUMode, W->chkLeaveDFUMode->isChecked());
    EXPECT_TRUE(W->m_LeaveDFUMode);
    // Toggling a box updates its flag at once.
    W->chkVerify->setChecked(true);
    W->chkLeaveDFUMode->setChecked(false);
    EXPECT_TRUE(W->m_Verify);
    EXPECT_FALSE(W->m_LeaveDFUMode);
    // Download copies the verify box, also when the flag went astray.
    W->m_Verify = false;
    W->btnDownload->click(); // no device: stops after copying
    EXPECT_TRUE(W->m_Verify);
}

TEST_F(DfuWindowTest, ASecondLaunchWhileOneRunsIsRefused)
{
    // Busy times and a larger image keep the download running for a while.
    TSimulatedBootloader &sim = Plug(TSimBootloaderConfig{});
    MakeDebugWindow();
    W->chkLeaveDFUMode->setChecked(false);
    const QString file = FilePath(QStringLiteral("large.dfu"));
    // A 256 KiB image, with the default config's busy times, keeps the download running through
    // the second clicks.
    ASSERT_TRUE(testsupport::WriteDfuFile(file, {{0, {{0x08000000, DfuPattern(256 * 1024, 7)}}}}));
    AnswerOpenDialog(file);
    W->btnDownload->click();
    // The running operation's code, which must survive the refused launches.
    const std::uint32_t code = W->m_OperationCode;
    ASSERT_NE(code, 0u);

    // An answer is queued, yet the dialog must not open.
    AnswerOpenDialog(file);
    W->btnDownload->click();
    EXPECT_EQ(W->m_Progress->text(), DfuBusyText());
    W->btnLeaveDFU->click();
    EXPECT_EQ(W->m_Progress->text(), DfuBusyText());
    EXPECT_EQ(W->m_OperationCode, code);
    EXPECT_EQ(DialogFilters.size(), 1); // the second dialog never opened
    // The library holds just one operation.
    EXPECT_EQ(STDFUPRT_OperationCount(), 1u);
    FDialogAnswerers.last()->stop();

    ASSERT_TRUE(TickToIdle());
    EXPECT_EQ(W->m_Progress->text(), QStringLiteral("Target 00: Upgrade successful !"));
    EXPECT_EQ(sim.Memory(0x08000000, 256 * 1024), DfuPattern(256 * 1024, 7));
    EXPECT_FALSE(sim.Stats().LeftDfu);
    EXPECT_EQ(Boxes.Count(), 0);
}

TEST_F(DfuWindowTest, ADevicePathTooLongForTheContextIsRefused)
{
    TSimBootloaderConfig config = FastBootloader();
    config.Serial = std::string(200, 'S'); // the interface path gets 265 characters
    TSimulatedBootloader &sim = Plug(config);
    ASSERT_GT(sim.InterfacePath().size(), 259u);
    MakeDebugWindow();
    // The check still found the device; only the commands are refused.
    ASSERT_EQ(W->m_Progress->text(), QStringLiteral("Device connected..."));
    MakeFirmwareFiles();
    // The text expected from both commands.
    const QString refused = QStringLiteral("Target 00: ") + DfuPathTooLongText();

    AnswerOpenDialog(DefaultDfuFile());
    W->btnDownload->click();
    EXPECT_EQ(W->m_Progress->text(), refused);
    EXPECT_EQ(ColourName(StatusColour()), QStringLiteral("red"));
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).contains(DfuPathTooLongText()));

    // Cleared, so Leave's refusal is seen on its own.
    W->m_Progress->clear();
    W->btnLeaveDFU->click();
    EXPECT_EQ(W->m_Progress->text(), refused);
    EXPECT_EQ(W->m_OperationCode, 0u);
    EXPECT_TRUE(sim.Stats().ErasedAddresses.empty());
    EXPECT_FALSE(sim.Stats().LeftDfu);
    // The files stay, since the device never left DFU mode.
    EXPECT_TRUE(QFile::exists(FilePath("converted.dfu")));
    EXPECT_EQ(Boxes.Count(), 0);
}

TEST_F(DfuWindowTest, ClosingTheWindowMidOperationStopsIt)
{
    // Busy time keeps the download running when the window goes.
    Plug(TSimBootloaderConfig{});
    MakeDebugWindow();
    AnswerOpenDialog(DefaultDfuFile());
    W->btnDownload->click();
    ASSERT_NE(W->m_OperationCode, 0u);
    W.reset();
    // No operation is left, and the image count is back to what it was before the test.
    EXPECT_EQ(STDFUPRT_OperationCount(), 0u);
    EXPECT_EQ(DfuImageCount(), FLeaks.ImagesBefore());
}

// ---- Convert HEX -----------------------------------------------------------

struct TSuffix {
    // Ok is false when the file cannot be opened as DFU; the IDs then stay 0.
    bool Ok = false;
    std::uint16_t Vid = 0, Pid = 0, Bcd = 0;
};

TSuffix ReadSuffix(const QString &Path)
{
    TSuffix s;
    TDfuHandle file = DFU_NO_HANDLE;
    std::uint8_t count = 0;
    // The library reads the vendor, product and release from the file's suffix, and the image
    // count into count.
    s.Ok = STDFUFILES_OpenExistingDFUFile(QFile::encodeName(Path).constData(), &file, &s.Vid, &s.Pid, &s.Bcd, &count)
        == STDFU_NOERROR;
    // Only a file that opened is closed.
    if (s.Ok)
        STDFUFILES_CloseDFUFile(file);
    return s;
}

TEST_F(DfuWindowTest, ConvertHex)
{
    // A name with two dots: the output is app.rev2.dfu, so only the last suffix is replaced.
    const QString hex = FilePath(QStringLiteral("app.rev2.hex"));
    {
        QFile f(hex);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A minimal Intel HEX file whose records the library accepts.
        f.write(":020000040800F2\n:0400000001020304F2\n:00000001FF\n");
    }
    const QString dfu = FilePath(QStringLiteral("app.rev2.dfu"));
    // Accepted boxes: lower-case hex, "12345" stored as vendor 0x2345, and version "0" stored as
    // 0.
    const struct {
        const char *Vendor, *Product, *Version;
        std::uint16_t Vid, Pid, Bcd;
    } good[] = {
        {"0483", "df11", "2200", 0x0483, 0xDF11, 0x2200},
        {"12345", "DF11", "0", 0x2345, 0xDF11, 0x0000},
    };
    MakeDebugWindow();
    for (const auto &row : good) {
        SCOPED_TRACE(row.Vendor);
        // Removed first, so a file found afterwards was written by this click.
        QFile::remove(dfu);
        W->edtVendorID->setText(QLatin1String(row.Vendor));
        W->edtProductID->setText(QLatin1String(row.Product));
        W->edtVersion->setText(QLatin1String(row.Version));
        AnswerOpenDialog(hex);
        W->btnConvertHex->click();
        // The status text exactly as the window spells it.
        EXPECT_EQ(W->lblStatus->text(), QStringLiteral("DFU created successfuly."));
        const TSuffix s = ReadSuffix(dfu);
        ASSERT_TRUE(s.Ok);
        EXPECT_EQ(s.Vid, row.Vid);
        EXPECT_EQ(s.Pid, row.Pid);
        EXPECT_EQ(s.Bcd, row.Bcd);
    }
    // The first dialog's filter is checked; the recorded list holds one filter per dialog shown.
    EXPECT_EQ(DialogFilters.first(), QStringLiteral("Intel HEX files (*.hex *.HEX)"));
    EXPECT_EQ(Boxes.Count(), 0);

    // Bad boxes: an error box for the first bad one, no dialog, no file.
    const struct {
        // Each row's message comes from its first bad box, checked vendor, then product, then
        // version, so "zz" in all three gives the vendor message.
        const char *Vendor, *Product, *Version, *Message;
    } bad[] = {
        {"", "DF11", "2200", "Please fill out the proper Vendor ID!"},
        {"0x483", "DF11", "2200", "Please fill out the proper Vendor ID!"},
        {"04 83", "DF11", "2200", "Please fill out the proper Vendor ID!"},
        {"zz", "zz", "zz", "Please fill out the proper Vendor ID!"},
        {"0483", "-1", "2200", "Please fill out the proper Product ID!"},
        {"0483", "DF11", "100000000", "Please fill out the proper Version!"},
    };
    // Dialogs shown so far; bad boxes must add none.
    const int dialogs = int(DialogFilters.size());
    for (const auto &row : bad) {
        SCOPED_TRACE(row.Message);
        Boxes.Clear();
        QFile::remove(dfu);
        // A marker that a refused conversion must leave in place.
        W->lblStatus->setText(QStringLiteral("before"));
        W->edtVendorID->setText(QLatin1String(row.Vendor));
        W->edtProductID->setText(QLatin1String(row.Product));
        W->edtVersion->setText(QLatin1String(row.Version));
        W->btnConvertHex->click();
        ASSERT_EQ(Boxes.Count(), 1);
        EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
        EXPECT_EQ(Boxes.Last().Text, QLatin1String(row.Message));
        EXPECT_EQ(W->lblStatus->text(), QStringLiteral("before"));
        EXPECT_FALSE(QFile::exists(dfu));
    }
    // No dialog opened for any bad row.
    EXPECT_EQ(DialogFilters.size(), dialogs);

    // Cancelled: the status keeps its text.
    Boxes.Clear();
    W->edtVendorID->setText(QStringLiteral("0483"));
    W->edtProductID->setText(QStringLiteral("DF11"));
    W->edtVersion->setText(QStringLiteral("2200"));
    // The dialog is cancelled with valid boxes.
    AnswerOpenDialog(QString());
    W->btnConvertHex->click();
    EXPECT_EQ(W->lblStatus->text(), QStringLiteral("before"));
    EXPECT_FALSE(QFile::exists(dfu));

    // A HEX file the library cannot read: its text, and no DFU file.
    const QString broken = FilePath(QStringLiteral("broken.hex"));
    {
        QFile f(broken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(":0400000001020304F3\n:00000001FF\n"); // checksum off by one
    }
    AnswerOpenDialog(broken);
    W->btnConvertHex->click();
    // The library's failure shows in the status line, not in a box.
    EXPECT_EQ(W->lblStatus->text(), QStringLiteral("Unable to load image from HEX file!"));
    // No DFU file named after the broken HEX file is written.
    EXPECT_FALSE(QFile::exists(FilePath(QStringLiteral("broken.dfu"))));
    EXPECT_EQ(Boxes.Count(), 0);
}

} // namespace
