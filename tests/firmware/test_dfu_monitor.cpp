// The DFU progress monitor against the simulated STM32 bootloader plugged in
// at the transport seam, with a view that records what the window would show.
#include "firmware/uDfuMonitor.h"

#include "firmware/STDFU.h"
#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuStatusTexts.h"
#include "firmware/uDfuTransport.h"
#include "sim/uSimulatedBootloader.h"
#include "support/DfuFileFixture.h"
#include "support/SimulatedDfuChecks.h"
#include "support/WaitFor.h"

#include <gtest/gtest.h>

#include "support/QStringPrinters.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace {

using testsupport::DfuPattern;
using testsupport::FastBootloader;

// DFU status codes that the simulated device puts in bStatus when a phase is made to fail.
constexpr std::uint8_t errERASE = 4, errPROG = 6, errVERIFY = 7, errFIRMWARE = 10;

// Records every step the monitor asks of the window, texts in the form the
// window would show them.
class TRecordingView : public TDfuMonitorView {
public:
    // The view keeps a reference to the monitor's state so that success, failure and report texts
    // get the target that is current at the moment of the call.
    explicit TRecordingView(TDfuOperationState &AState) : S(AState) { }

    // Every recorded call in order, as "kind: text" strings that the tests compare, filter and
    // count.
    QStringList Events;
    QStringList Reports; // whole error reports, in order
    // Runs after an event is recorded (a window would process events there).
    std::function<void(const QString &)> OnEvent;

    void ShowProgressText(const QString &AText) override { Add(QStringLiteral("text: ") + AText); }
    void ShowTransferSize(const QString &AText) override { Add(QStringLiteral("size: ") + AText); }
    // QString::arg(double) writes the shortest form, so 100.0 is recorded as "progress: 100",
    // which is what Count looks for.
    void SetProgress(float APercent) override { Add(QStringLiteral("progress: %1").arg(double(APercent))); }
    // These calls are no-ops and are not recorded, so no expected event list contains them.
    void RefreshProgress() override { }
    void ShowDfuSuccess(const QString &AText) override
    {
        // DfuTargetText adds the target in front of the text, e.g. "Target 00: Upgrade successful
        // !".
        Add(QStringLiteral("success: ") + DfuTargetText(S.m_CurrentTarget, AText));
    }
    void ShowDfuFailure(const QString &AText) override
    {
        Add(QStringLiteral("failure: ") + DfuTargetText(S.m_CurrentTarget, AText));
    }
    void ReportDfuError(const DfuOperationContext &AContext) override
    {
        // The full report is kept apart in Reports, while Events gets only the one-line status
        // text.
        Reports << DfuErrorReport(AContext, S.m_CurrentTarget);
        Add(QStringLiteral("report: ") + DfuErrorStatusText(AContext, S.m_CurrentTarget));
    }
    // The colour is written in hexadecimal in a field 8 wide, e.g. 0xff0000ff gives "colour:
    // ff0000ff".
    void SetStatusColour(std::uint32_t AArgb) override { Add(QStringLiteral("colour: %1").arg(AArgb, 8, 16)); }
    void RepaintStatus() override { }
    void ProcessMessages() override { }
    void ShowWarningBox(const QString &AText) override { Add(QStringLiteral("warning: ") + AText); }
    void ShowErrorBox(const QString &AText) override { Add(QStringLiteral("error box: ") + AText); }
    void SetFirmwareNotices(const QString &AHeading, const QString &AExplanation) override
    {
        Add(QStringLiteral("notices: ") + AHeading + QStringLiteral(" | ") + AExplanation);
    }
    void Refresh() override { Add(QStringLiteral("refresh")); }
    void DeleteFirmwareFiles() override { Add(QStringLiteral("delete")); }

    // The events without progress values and sizes, percentages as N and
    // repeats folded: what a user follows.
    QStringList Milestones() const
    {
        // Any run of digits followed by % becomes N%, so "Erase Phase (37%)" and "Erase Phase
        // (100%)" fold into one milestone.
        static const QRegularExpression percent(QStringLiteral("\\d+%"));
        QStringList out;
        // e is a copy, so replace leaves Events itself unchanged.
        for (QString e : Events) {
            if (e.startsWith(QLatin1String("progress: ")) || e.startsWith(QLatin1String("size: ")))
                continue;
            e.replace(percent, QStringLiteral("N%"));
            // Only consecutive repeats are folded; the same text after a different event shows up
            // again.
            if (out.isEmpty() || out.last() != e)
                out << e;
        }
        return out;
    }

private:
    // The event is appended before the hook runs, so a hook that ticks, launches or replugs sees
    // Events already holding it; the nested-tick test relies on this for its snapshot.
    void Add(const QString &AEvent)
    {
        Events << AEvent;
        if (OnEvent)
            OnEvent(AEvent);
    }
    // This reference must outlive the view, which the fixture ensures by declaring State before
    // View.
    TDfuOperationState &S;
};

class DfuMonitorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The libusb transport is switched off for these tests.
        DfuTransports::SetLibusbEnabled(false);
        ASSERT_TRUE(FDir.isValid());
        // The monitor holds references to State and View, so it is created after both and
        // destroyed before them.
        Monitor = std::make_unique<TDfuMonitor>(State, View);
    }

    void TearDown() override
    {
        // The monitor is destroyed first, because its destructor is expected to release the
        // mapping and the buffered image checked next; only then is the device unplugged and leaks
        // checked.
        Monitor.reset();
        EXPECT_EQ(State.m_pMapping, nullptr);
        EXPECT_EQ(State.m_BufferedImage, DFU_NO_HANDLE);
        if (FSim)
            FSim->Unplug();
        FLeaks.ExpectNothingLeft();
    }

    TSimulatedBootloader &Plug(const TSimBootloaderConfig &AConfig = FastBootloader())
    {
        // Only one simulated device is plugged at a time; plugging again unplugs the old one,
        // which is how a test swaps the device in the middle of a run.
        if (FSim)
            FSim->Unplug();
        FSim = TSimulatedBootloader::Create(AConfig);
        FSim->Plug();
        return *FSim;
    }

    // A DFU file with these targets; the path goes to m_DownFileName.
    void UseFile(const std::vector<testsupport::TDfuFileTarget> &ATargets)
    {
        const QString path = FDir.filePath(QStringLiteral("firmware.dfu"));
        ASSERT_TRUE(testsupport::WriteDfuFile(path, ATargets));
        // encodeName turns the path into the 8-bit local form that the state keeps.
        State.m_DownFileName = QFile::encodeName(path);
    }

    // The device, its map and a file of two elements, ready to launch on target 0.
    void Ready(const TSimBootloaderConfig &AConfig = FastBootloader())
    {
        Plug(AConfig);
        // The two elements hold 0x6000 = 24576 and 3000 bytes, 27576 bytes in all, which the size
        // texts show as 26 KB.
        UseFile({{0, {{0x08000000, DfuPattern(0x6000, 1)}, {0x08020000, DfuPattern(3000, 2)}}}});
        State.m_CurrDFUName = QByteArray::fromStdString(FSim->InterfacePath());
        // The mapping is loaded from m_CurrDFUName, so that name is set first; the target is
        // chosen only after the load succeeds.
        ASSERT_TRUE(Monitor->LoadTargetMapping());
        State.m_CurrentTarget = 0;
    }

    // Ticks until the monitor is idle again.
    bool RunToIdle(int ATimeoutMs = 20000)
    {
        return testsupport::waitFor(
            [this] {
                Monitor->Tick();
                // A zero operation code means the monitor is idle; each Tick polls and may launch
                // the next phase.
                return State.m_OperationCode == 0;
            },
            ATimeoutMs);
    }

    // A long erase of the whole flash started beside the monitor, so that the
    // device has an operation running (the sim must model busy time).
    TDfuHandle StartForeignErase()
    {
        // A 1 MiB erase launched straight through STDFUPRT, outside the monitor, keeps the device
        // occupied so that monitor launches meet an operation that is already running; this needs
        // a config with busy times.
        TDfuImage whole;
        whole.Elements.push_back(TDfuElement{0x08000000, std::vector<std::uint8_t>(1024 * 1024, 0x11)});
        FForeignImage = DfuImageRegister(std::move(whole));
        DfuOperationContext c;
        EXPECT_TRUE(STDFUPRT_InitContext(c, DfuOperation::Erase, FForeignImage, FSim->InterfacePath()));
        TDfuHandle code = 0;
        EXPECT_EQ(STDFUPRT_LaunchOperation(&c, &code), STDFU_NOERROR);
        return code;
    }
    void StopForeign(TDfuHandle ACode)
    {
        DfuOperationContext c{};
        // The foreign operation is stopped before its image is destroyed, so the image is not
        // destroyed while that operation is still running.
        STDFUPRT_StopOperation(ACode, &c);
        STDFUFILES_DestroyImage(&FForeignImage);
    }

    // Counts exact matches only, so "progress: 100" does not count "progress: 100.5".
    int Count(const QString &AEvent) const { return int(View.Events.count(AEvent)); }

    // Declaration order matters: State comes before View and Monitor, which both refer to it, and
    // members are destroyed in reverse order.
    TDfuOperationState State;
    TRecordingView View{State};
    std::unique_ptr<TDfuMonitor> Monitor;
    std::shared_ptr<TSimulatedBootloader> FSim;
    QTemporaryDir FDir;
    TDfuHandle FForeignImage = DFU_NO_HANDLE;
    testsupport::TDfuLeakCheck FLeaks;
};

// The status colour set when the upgrade starts and when the verify starts.
const QString UpgradeColour = QStringLiteral("colour: ff0000ff");
const QString VerifyColour = QStringLiteral("colour: ff000000");

TEST_F(DfuMonitorTest, FullUpgradeVerifiedAndLeft)
{
    Ready();
    State.m_Verify = true;
    State.m_LeaveDFUMode = true;
    ASSERT_TRUE(Monitor->LaunchUpgrade());
    EXPECT_NE(State.m_OperationCode, 0u);
    // Before any progress, the monitor shows the total: 27576 bytes, of which 0 have been sent.
    EXPECT_EQ(View.Events.first(), QStringLiteral("size: 0 KB(0 Bytes) of 26 KB(27576 Bytes)"));
    ASSERT_TRUE(RunToIdle());

    EXPECT_EQ(View.Milestones(),
              (QStringList{
                  UpgradeColour,
                  "text: Target 00: Upgrading - Erase Phase (N%)...",
                  "text: Target 00: Upgrading - Download Phase (N%)...",
                  "success: Target 00: Upgrade successful !",
                  VerifyColour,
                  "text: Target 00: Uploading N%...",
                  "success: Target 00: Verify successful !",
                  "notices: Firmware Upgrade Completed | Your firmware has been successfully upgraded and verified...",
                  "text: Leaving DFU mode N%...",
                  // The target stays 0 after leaving DFU mode.
                  "success: Target 00: Successfully left DFU mode !",
                  // The temporary files go only once the device has left.
                  "delete",
                  "refresh",
              }));
    // Every phase ends at 100 % before its success text; sizes follow the download.
    EXPECT_GE(Count("progress: 100"), 4);
    // The size text reaching the full 27576 bytes shows that the download counted every byte of
    // both elements.
    EXPECT_TRUE(View.Events.contains("size: 26 KB(27576 Bytes) of 26 KB(27576 Bytes)"));
    EXPECT_TRUE(View.Reports.isEmpty());
    EXPECT_EQ(FSim->Memory(0x08000000, 0x6000), DfuPattern(0x6000, 1));
    EXPECT_EQ(FSim->Memory(0x08020000, 3000), DfuPattern(3000, 2));
    EXPECT_TRUE(FSim->Stats().LeftDfu);
    EXPECT_EQ(State.m_CurrentTarget, 0);
    EXPECT_EQ(State.m_BufferedImage, DFU_NO_HANDLE);
    // After the leave, the library holds no operation.
    EXPECT_EQ(STDFUPRT_OperationCount(), 0u);
}

TEST_F(DfuMonitorTest, ProgressRisesAndOnlyACompletedPhaseMovesOn)
{
    // A device with busy times and 128 KiB to program: many ticks per phase.
    Plug(TSimBootloaderConfig{});
    // One 128 KiB element with real busy times, so each phase spans many ticks and reports
    // intermediate values.
    UseFile({{0, {{0x08020000, DfuPattern(128 * 1024, 4)}}}});
    State.m_CurrDFUName = QByteArray::fromStdString(FSim->InterfacePath());
    ASSERT_TRUE(Monitor->LoadTargetMapping());
    State.m_CurrentTarget = 0;
    ASSERT_TRUE(Monitor->LaunchUpgrade());
    ASSERT_TRUE(RunToIdle());

    // Per phase: the values shown never fall, some lie between 0 and 100,
    // and the next phase (or the success text) follows only a 100.
    QString phase;
    // Starting each phase at -1 lets its first value pass the "never falls" check.
    double last = -1;
    int between = 0;
    for (const QString &e : View.Events) {
        if (e.startsWith("text: ")) {
            // The text before "(" names the phase without its percentage, so only a change of
            // phase resets the tracking.
            const QString now = e.section('(', 0, 0);
            if (now != phase) {
                // Moving to a new phase text needs the previous phase to have ended at 100.
                if (!phase.isEmpty()) {
                    EXPECT_EQ(last, 100) << phase.toStdString();
                }
                phase = now;
                last = -1;
            }
        } else if (e.startsWith("progress: ") && !phase.isEmpty()) {
            const double value = e.mid(10).toDouble();
            EXPECT_GE(value, last) << phase.toStdString();
            // Values strictly between 0 and 100 are counted; more than two shows that progress
            // arrived in steps and not only at the ends.
            between += value > 0 && value < 100;
            last = value;
        } else if (e.startsWith("success: ")) {
            EXPECT_EQ(last, 100);
        }
    }
    EXPECT_GT(between, 2);
    EXPECT_EQ(View.Milestones().last(), QStringLiteral("success: Target 00: Upgrade successful !"));
    EXPECT_EQ(FSim->Memory(0x08020000, 128 * 1024), DfuPattern(128 * 1024, 4));
}

TEST_F(DfuMonitorTest, OptionsDecideWhatFollowsTheDownload)
{
    const struct {
        bool Verify, Leave;
        QStringList Tail; // milestones after "Upgrade successful !"
        bool Left;
        int Target;
    } rows[] = {
        {false, false, {}, false, -1},
        {false,
         true,
         {"notices: Firmware Upgrade Completed | Your firmware has been successfully upgraded...",
          "text: Leaving DFU mode N%...", "success: Target 00: Successfully left DFU mode !", "delete", "refresh"},
         true,
         0},
        {true,
         false,
         {VerifyColour, "text: Target 00: Uploading N%...", "success: Target 00: Verify successful !",
          "notices: Firmware Upgrade Completed | Your firmware has been successfully upgraded and verified..."},
         false,
         -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::Message() << "verify " << row.Verify << " leave " << row.Leave);
        // Events are cleared for each row, and Ready plugs a fresh device so that every row starts
        // from erased, unleft flash.
        View.Events.clear();
        Ready();
        State.m_Verify = row.Verify;
        State.m_LeaveDFUMode = row.Leave;
        ASSERT_TRUE(Monitor->LaunchUpgrade());
        ASSERT_TRUE(RunToIdle());
        QStringList milestones = View.Milestones();
        // Only the milestones after the upgrade's success text are compared, since what comes
        // before is the same for every row.
        const qsizetype at = milestones.indexOf("success: Target 00: Upgrade successful !");
        ASSERT_GE(at, 0);
        EXPECT_EQ(milestones.mid(at + 1), row.Tail);
        EXPECT_EQ(FSim->Stats().LeftDfu, row.Left);
        EXPECT_EQ(State.m_CurrentTarget, row.Target);
        EXPECT_TRUE(View.Reports.isEmpty());
    }
}

TEST_F(DfuMonitorTest, VerificationFindsTheFirstDifference)
{
    Ready();
    // Reading byte 0x08000005 returns it with bit 0x01 flipped; this byte lies in the first
    // element.
    FSim->FlipBitOnRead(0x08000005, 0x01);
    State.m_Verify = true;
    State.m_LeaveDFUMode = true;
    ASSERT_TRUE(Monitor->LaunchUpgrade());
    ASSERT_TRUE(RunToIdle());
    // The expected file byte is byte 5 of a 6-byte pattern with the file's first seed, which the
    // check takes to equal byte 5 of the file's longer pattern.
    const std::uint8_t fileByte = DfuPattern(6, 1)[5];
    const QStringList milestones = View.Milestones();
    ASSERT_GE(milestones.size(), 3);
    EXPECT_EQ(milestones.mid(milestones.size() - 2),
              (QStringList{
                  "failure: Target 00: Verification Failed!",
                  QString::asprintf("error box: First Difference at address 0x08000005:\nFile  byte  is  0x%.2X.\n"
                                    "Read byte is 0x%.2X.",
                                    fileByte, fileByte ^ 0x01),
              }));
    // No notice, no leaving, no device check: the device stays in DFU mode.
    for (const QString &e : View.Events)
        EXPECT_FALSE(e.startsWith("notices") || e == "delete" || e == "refresh") << e.toStdString();
    EXPECT_FALSE(FSim->Stats().LeftDfu);
    // A failed verify ends with no current target (-1), as when the device never left.
    EXPECT_EQ(State.m_CurrentTarget, -1);
}

TEST_F(DfuMonitorTest, AnErrorStatusInEachPhaseIsDecoded)
{
    const struct {
        const char *Name;
        TSimPhase Phase;
        std::uint8_t Status;
        const char *StatusLine;
        const char *OperationLine; // "" for none
    } rows[] = {
        {"erase", TSimPhase::Erase, errERASE, "DFU Status: STATUS_errERASE\n", ""},
        {"download", TSimPhase::Download, errPROG, "DFU Status: STATUS_errPROG\n", "Operation: UPGRADE\n"},
        {"upload", TSimPhase::Upload, errVERIFY, "DFU Status: STATUS_errVERIFY\n", "Operation: UPLOAD\n"},
        {"leave", TSimPhase::Manifest, errFIRMWARE, "DFU Status: STATUS_errFIRMWARE\n", "Operation: RETURN\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        View.Events.clear();
        View.Reports.clear();
        Ready();
        // The chosen phase answers with the given error status; the earlier phases still succeed,
        // so each row fails a different phase of one upgrade-verify-leave run.
        FSim->FailInPhase(row.Phase, row.Status);
        State.m_Verify = true;
        State.m_LeaveDFUMode = true;
        ASSERT_TRUE(Monitor->LaunchUpgrade());
        ASSERT_TRUE(RunToIdle());
        const QStringList milestones = View.Milestones();
        ASSERT_GE(milestones.size(), 2);
        EXPECT_EQ(milestones.mid(milestones.size() - 2),
                  (QStringList{"report: Target 00: Error Code: DFU error", "refresh"}));
        ASSERT_EQ(View.Reports.size(), 1);
        const QString report = View.Reports.first();
        // The erase row expects no Operation line, so the report goes straight from the error code
        // to the transfer size.
        EXPECT_TRUE(report.startsWith("Target: 00\nError Code: DFU error\n" + QString::fromLatin1(row.OperationLine)
                                      + "TransferSize: "))
            << report.toStdString();
        EXPECT_TRUE(report.contains("DFU State: STATE_DFU_ERROR\n" + QString::fromLatin1(row.StatusLine)))
            << report.toStdString();
        EXPECT_EQ(State.m_CurrentTarget, -1);
        // After a failed erase the download's image waits for the next launch,
        // which replaces it; every later phase's images are released.
        EXPECT_EQ(State.m_BufferedImage != DFU_NO_HANDLE, row.Phase == TSimPhase::Erase);
        EXPECT_FALSE(FSim->Stats().LeftDfu);
    }
}

TEST_F(DfuMonitorTest, AnUnsupportedFeatureInEachPhaseOnlyWarns)
{
    // Bits of the DFU functional descriptor's attributes: can download, can upload and will
    // detach.
    constexpr std::uint8_t canDownload = 0x01, canUpload = 0x02, willDetach = 0x08;
    TSimBootloaderConfig noDownload = FastBootloader(), noUpload = FastBootloader();
    noDownload.Attributes = canUpload | willDetach;
    noUpload.Attributes = canDownload | willDetach;
    const struct {
        const char *Name;
        TSimBootloaderConfig Start;
        // When this event is seen, the device is replaced by one without download.
        const char *SwapAt;
    } rows[] = {
        {"erase", noDownload, nullptr},
        {"download", FastBootloader(), "text: Target 00: Upgrading - Erase Phase (100%)..."},
        {"upload", noUpload, nullptr},
        {"leave", FastBootloader(), "success: Target 00: Verify successful !"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        View.Events.clear();
        View.Reports.clear();
        Ready(row.Start);
        // A null SwapAt becomes an empty string, which never matches an event, so no swap happens.
        const QString swapAt = row.SwapAt ? QString::fromLatin1(row.SwapAt) : QString();
        // The swap happens inside the view callback, so the device changes between the event and
        // the monitor's next step.
        View.OnEvent = [&](const QString &e) {
            if (!swapAt.isEmpty() && e == swapAt)
                Plug(noDownload);
        };
        State.m_Verify = true;
        State.m_LeaveDFUMode = true;
        ASSERT_TRUE(Monitor->LaunchUpgrade());
        ASSERT_TRUE(RunToIdle());
        // The hook is cleared before swapAt goes out of scope, because it captures swapAt by
        // reference.
        View.OnEvent = nullptr;
        const QStringList milestones = View.Milestones();
        ASSERT_GE(milestones.size(), 2);
        EXPECT_EQ(milestones.mid(milestones.size() - 2),
                  (QStringList{"warning: This feature is not supported by this firmware.", "refresh"}));
        EXPECT_TRUE(View.Reports.isEmpty());
        EXPECT_EQ(State.m_CurrentTarget, -1);
    }
}

TEST_F(DfuMonitorTest, FailedLaunchesLeaveTheMonitorIdleAndReleaseTheirImages)
{
    // A device with busy times, so a foreign erase keeps it occupied.
    TSimBootloaderConfig slow;
    const QString alreadyRunning = QStringLiteral("report: Target 00: Error Code: DFU already running");

    // Upgrade, verify and leave launched while the device is occupied.
    const std::function<bool()> launches[] = {
        [this] { return Monitor->LaunchUpgrade(); },
        [this] { return Monitor->LaunchVerify(); },
        [this] { return Monitor->LaunchLeaveDfu(); },
    };
    for (const auto &launch : launches) {
        View.Events.clear();
        Ready(slow);
        // Taken after Ready, so only images added by the foreign erase or the refused launch show
        // up in the difference.
        const std::size_t images = DfuImageCount();
        const TDfuHandle foreign = StartForeignErase();
        EXPECT_FALSE(launch());
        EXPECT_EQ(State.m_OperationCode, 0u);
        EXPECT_EQ(State.m_BufferedImage, DFU_NO_HANDLE);
        // Of the new images, only the foreign one remains; the refused launch has released its
        // own.
        EXPECT_EQ(DfuImageCount(), images + 1); // the foreign image only
        EXPECT_TRUE(View.Events.contains(alreadyRunning)) << View.Events.join('\n').toStdString();
        // The foreign erase is stopped so that the next row's Ready starts with an idle device.
        StopForeign(foreign);
    }
    // A leave that never started keeps the temporary files for another try.
    EXPECT_FALSE(View.Events.contains("delete"));

    // The launch of the download phase, from inside the tick.
    View.Events.clear();
    Ready(slow);
    const std::size_t images = DfuImageCount();
    TDfuHandle foreign = DFU_NO_HANDLE;
    // The foreign erase starts when the erase reaches 100 %, so the download launched inside the
    // next tick meets a busy device.
    View.OnEvent = [&](const QString &e) {
        if (e == "text: Target 00: Upgrading - Erase Phase (100%)...")
            foreign = StartForeignErase();
    };
    ASSERT_TRUE(Monitor->LaunchUpgrade());
    ASSERT_TRUE(RunToIdle());
    View.OnEvent = nullptr;
    ASSERT_NE(foreign, DFU_NO_HANDLE);
    EXPECT_EQ(View.Milestones().last(), alreadyRunning);
    EXPECT_TRUE(View.Reports.last().contains("Operation: UPGRADE\n"));
    EXPECT_EQ(State.m_BufferedImage, DFU_NO_HANDLE);
    EXPECT_EQ(DfuImageCount(), images + 1);
    // Idle: further ticks poll nothing and show nothing.
    const QStringList before = View.Events;
    // Once idle, ticks launch no operation and poll none, so they record no events.
    for (int i = 0; i < 5; ++i)
        Monitor->Tick();
    EXPECT_EQ(View.Events, before);
    StopForeign(foreign);
}

TEST_F(DfuMonitorTest, ANestedTickDoesNothing)
{
    Ready();
    State.m_Verify = true;
    State.m_LeaveDFUMode = true;
    // Inside the launch and inside every tick, at each step that would
    // process events in the window.
    int nested = 0;
    // These events mark steps where a window would process messages; a Tick issued there must
    // record nothing, so a tick inside a tick does no work.
    View.OnEvent = [&](const QString &e) {
        if (e.startsWith("progress: ") || e.startsWith("success: ") || e.startsWith("colour: ")) {
            ++nested;
            const QStringList before = View.Events;
            Monitor->Tick();
            EXPECT_EQ(View.Events, before);
        }
    };
    ASSERT_TRUE(Monitor->LaunchUpgrade());
    ASSERT_TRUE(RunToIdle());
    View.OnEvent = nullptr;
    // More than four nested ticks shows that the hook ran inside the launch and across several
    // phases.
    EXPECT_GT(nested, 4);
    EXPECT_TRUE(View.Reports.isEmpty());
    EXPECT_EQ(Count("success: Target 00: Upgrade successful !"), 1);
    EXPECT_EQ(Count("success: Target 00: Verify successful !"), 1);
    EXPECT_EQ(Count("success: Target 00: Successfully left DFU mode !"), 1);
    EXPECT_TRUE(FSim->Stats().LeftDfu);
}

TEST_F(DfuMonitorTest, LaunchesWhileBusyAreRefusedAndSendNothing)
{
    Ready();
    State.m_Verify = false;
    State.m_LeaveDFUMode = false;
    ASSERT_TRUE(Monitor->LaunchUpgrade());
    // Kept to show that the refused launches below leave the running operation in place.
    const std::uint32_t code = State.m_OperationCode;
    // Let the erase end on the device, so its counters stand still.
    DfuOperationContext st{};
    // The library is polled directly, without Tick, so the erase reaches 100 % on the device while
    // the monitor still holds the operation.
    ASSERT_TRUE(testsupport::waitFor([&] {
        STDFUPRT_GetOperationStatus(code, &st);
        return st.Percent == 100;
    }));
    const TSimBootloaderStats stats = FSim->Stats();
    const std::size_t images = DfuImageCount();
    View.Events.clear();
    EXPECT_FALSE(Monitor->LaunchUpgrade());
    EXPECT_FALSE(Monitor->LaunchVerify());
    EXPECT_FALSE(Monitor->LaunchLeaveDfu());
    const QString busy = QStringLiteral("text: ") + DfuBusyText();
    EXPECT_EQ(View.Events, (QStringList{busy, busy, busy}));
    EXPECT_EQ(State.m_OperationCode, code);
    EXPECT_EQ(STDFUPRT_OperationCount(), 1u);
    EXPECT_EQ(DfuImageCount(), images);
    // Unchanged request counters show that refused launches send nothing to the device.
    EXPECT_EQ(FSim->Stats().GetStatusCount, stats.GetStatusCount);
    EXPECT_EQ(FSim->Stats().SetAddressCount, stats.SetAddressCount);

    // Inside a tick, between one operation and the next, a launch from
    // another handler is refused too.
    View.OnEvent = [&](const QString &e) {
        // This success text is raised inside a tick, after the download and before the monitor
        // goes idle; launches from this point are refused as busy too.
        if (e == "success: Target 00: Upgrade successful !") {
            EXPECT_FALSE(Monitor->LaunchUpgrade());
            EXPECT_FALSE(Monitor->LaunchLeaveDfu());
        }
    };
    ASSERT_TRUE(RunToIdle());
    View.OnEvent = nullptr;
    // With verify and leave off, the two busy texts are the last events: nothing follows the
    // upgrade's success.
    EXPECT_EQ(View.Events.mid(View.Events.size() - 2), (QStringList{busy, busy}));
    EXPECT_FALSE(View.Events.contains("delete"));
    EXPECT_FALSE(FSim->Stats().LeftDfu);
}

TEST_F(DfuMonitorTest, ADevicePathThatDoesNotFitIsRefused)
{
    Ready();
    const QByteArray real = State.m_CurrDFUName;
    const std::size_t images = DfuImageCount();
    const QString refused = QStringLiteral("failure: Target 00: ") + DfuPathTooLongText();
    for (const int length : {260, 300}) {
        SCOPED_TRACE(length);
        // The real path padded with X to exactly length characters, so the length check alone
        // decides.
        State.m_CurrDFUName = real + QByteArray(length - real.size(), 'X');
        View.Events.clear();
        EXPECT_FALSE(Monitor->LaunchUpgrade());
        EXPECT_FALSE(Monitor->LaunchVerify());
        EXPECT_FALSE(Monitor->LaunchLeaveDfu());
        EXPECT_EQ(View.Events, (QStringList{refused, refused, refused}));
    }
    // 259 characters fit: the leave launch looks for that device (none) and
    // stops silently at its map.
    State.m_CurrDFUName = real + QByteArray(259 - real.size(), 'X');
    View.Events.clear();
    EXPECT_FALSE(Monitor->LaunchLeaveDfu());
    EXPECT_TRUE(View.Events.isEmpty());
    EXPECT_EQ(FSim->Stats().GetStatusCount, 0);
    EXPECT_EQ(DfuImageCount(), images);
}

TEST_F(DfuMonitorTest, TheFileMustHoldTheTarget)
{
    Ready();
    // The new file holds only target 1, while target 0 is still selected.
    UseFile({{1, {{0x08000000, DfuPattern(64, 3)}}}});
    const std::size_t images = DfuImageCount();
    EXPECT_FALSE(Monitor->LaunchUpgrade());
    EXPECT_FALSE(Monitor->LaunchVerify());
    EXPECT_EQ(View.Events,
              (QStringList{
                  "failure: Target 00: Unable to find data for that device/target from the file ...",
                  "failure: Target 00: Unable to find data for that target in the dfu file...",
              }));
    EXPECT_EQ(DfuImageCount(), images);

    // A file that cannot be opened: the zero context's report, then the text.
    View.Events.clear();
    // Without a readable file, the report comes from a zero context, and the failure text is the
    // same as for a missing target.
    State.m_DownFileName = QFile::encodeName(FDir.filePath("missing.dfu"));
    EXPECT_FALSE(Monitor->LaunchUpgrade());
    EXPECT_EQ(View.Events,
              (QStringList{
                  "report: Target 00: Error Code: Unknown error 0x12341002.",
                  "failure: Target 00: Unable to find data for that device/target from the file ...",
              }));
    EXPECT_TRUE(View.Reports.first().contains("Operation: DETACH\n"));
    // The failed file read sends nothing to the device.
    EXPECT_EQ(FSim->Stats().GetStatusCount, 0);
}

TEST_F(DfuMonitorTest, ATargetWithoutAMapEntryIsRefusedByTheLibrary)
{
    Ready();
    UseFile({{1, {{0x08000000, DfuPattern(64, 3)}}}});
    State.m_CurrentTarget = 1; // the device has one alternate setting only
    // The monitor accepts the launch; the library refuses target 1 during the tick with Bad
    // parameter, before any sector is erased.
    ASSERT_TRUE(Monitor->LaunchUpgrade());
    ASSERT_TRUE(RunToIdle());
    EXPECT_EQ(View.Milestones().mid(View.Milestones().size() - 2),
              (QStringList{"report: Target 01: Error Code: Bad parameter", "refresh"}));
    EXPECT_TRUE(FSim->Stats().ErasedAddresses.empty());
}

TEST_F(DfuMonitorTest, LoadingAMapReleasesTheOneItReplaces)
{
    Ready();
    MAPPING *first = State.m_pMapping;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(State.m_NbAlternates, 1u);
    const std::uint32_t sectors = State.m_pMapping[0].NbSectors; // a packed field: copied out
    // The default simulated map's first entry has 12 sectors.
    EXPECT_EQ(sectors, 12u);
    ASSERT_TRUE(Monitor->LoadTargetMapping());
    // The first map is gone: the library no longer knows it.
    EXPECT_EQ(STDFUPRT_DestroyMapping(&first), STDFU_BADPARAMETER);

    MAPPING *second = State.m_pMapping;
    // A path to a device that is not plugged, so the load fails.
    State.m_CurrDFUName = "\\\\?\\USB#VID_0483&PID_DF11#NOSUCHDEVICE#{3FE809AB-FB91-4CB5-A643-69670D52366E}";
    EXPECT_FALSE(Monitor->LoadTargetMapping());
    EXPECT_EQ(State.m_pMapping, nullptr);
    EXPECT_EQ(State.m_NbAlternates, 0u);
    // A failed load releases the map it replaces as well, leaving no map and zero alternates.
    EXPECT_EQ(STDFUPRT_DestroyMapping(&second), STDFU_BADPARAMETER);
}

TEST_F(DfuMonitorTest, DestroyingTheMonitorStopsItsOperation)
{
    // Every phase: the monitor goes away while the phase's operation runs.
    for (const char *phase : {"erase", "download", "upload"}) {
        SCOPED_TRACE(phase);
        View.Events.clear();
        // Default config with busy times, so each phase is still running when the monitor is
        // replaced.
        Ready(TSimBootloaderConfig{});
        State.m_Verify = true;
        // An empty string means no waiting: the monitor is replaced right after the launch, during
        // the erase.
        const QString until = phase == std::string("erase") ? QString()
            : phase == std::string("download") ? QStringLiteral("text: Target 00: Upgrading - Download Phase")
                                               : QStringLiteral("text: Target 00: Uploading");
        ASSERT_TRUE(Monitor->LaunchUpgrade());
        if (!until.isEmpty()) {
            ASSERT_TRUE(testsupport::waitFor(
                [&] {
                    Monitor->Tick();
                    return !View.Events.filter(until).isEmpty();
                },
                20000));
        }
        // make_unique builds the new monitor before the assignment destroys the old one, so the
        // checks below see what the old monitor's destructor left in State.
        Monitor = std::make_unique<TDfuMonitor>(State, View); // the old one is destroyed
        EXPECT_EQ(State.m_OperationCode, 0u);
        EXPECT_EQ(State.m_BufferedImage, DFU_NO_HANDLE);
        EXPECT_EQ(State.m_pMapping, nullptr);
        EXPECT_EQ(STDFUPRT_OperationCount(), 0u);
    }
}

} // namespace
