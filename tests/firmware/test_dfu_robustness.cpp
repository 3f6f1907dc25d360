// A device that behaves like a real ROM rather than a kind simulator: stays
// busy, does not answer while busy, has its DFU interface at another number,
// keeps an error across SET_INTERFACE; and a caller that stops an operation
// from two threads at once.
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuMessages.h"
#include "firmware/uDfuOperations.h"

#include <future>

using namespace simdfu;

namespace {

constexpr std::uint8_t errPROG = 6;

class DfuRobustness : public SimulatedDfuTest { };

TEST_F(DfuRobustness, ADeviceStuckBusyIsGivenUpAfterTheDeadline)
{
    SetDfuBusyDeadlineMs(300);
    for (const int pollMs : {0, 7}) {
        SCOPED_TRACE(pollMs);
        TSimulatedBootloader &sim = Plug();
        sim.StickBusy(pollMs);
        const std::uint32_t image = Image({{0x08000000, Pattern(100, 1)}});
        const DfuOperationContext st = Run(DfuOperation::Erase, image, 10000);
        EXPECT_EQ(+st.ErrorCode, STDFUPRT_RETRYERROR);
        EXPECT_EQ(+st.LastStatus.bState, DfuState::dfuDNBUSY);
        EXPECT_EQ(+st.LastStatus.bStatus, 0);
        EXPECT_EQ(+st.CurrentRequest, DfuRequestCode::GetStatus);
        const std::string text = DfuFailureText(st);
        EXPECT_NE(text.find("stayed busy"), std::string::npos) << text;
        EXPECT_NE(text.find("Get Status Request"), std::string::npos) << text;
        // Asked again and again, but not without end.
        EXPECT_GT(sim.Stats().BusyReports, 1);
    }
}

TEST_F(DfuRobustness, ADeviceThatAnswersOnlyWhenDoneIsWaitedFor)
{
    // The device works longer than the bwPollTimeout it reports; status
    // requests sent meanwhile are held, or get no answer at all.
    for (const TSimBusyStatus mode : {TSimBusyStatus::AnswerWhenDone, TSimBusyStatus::TimeOut}) {
        SCOPED_TRACE(static_cast<int>(mode));
        TSimBootloaderConfig config;
        config.EraseMsPerKiB = 0.25;
        config.ProgramMsPerKiB = 1.0;
        config.BusyStatus = mode;
        config.ExtraBusyMs = 15;
        TSimulatedBootloader &sim = Plug(config);
        const std::uint32_t image = Image({{0x08000000, Pattern(5000, 2)}});
        EXPECT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
        EXPECT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
        EXPECT_EQ(sim.Memory(0x08000000, 5000), Pattern(5000, 2));
        EXPECT_GT(sim.Stats().EarlyPolls, 0);
        // Each command was sent once: waiting was not mistaken for failure.
        EXPECT_EQ(sim.Stats().ErasedAddresses.size(), 1u);
        EXPECT_EQ(sim.Stats().DownloadBlocks, 3);
        EXPECT_EQ(sim.Stats().Stalls, 0);
    }
}

TEST_F(DfuRobustness, RequestsGoToTheDfuInterfaceWhateverItsNumber)
{
    TSimBootloaderConfig config = FastBootloader();
    config.InterfaceNumber = 2;
    TSimulatedBootloader &sim = Plug(config);
    const std::uint32_t image = Image({{0x08000000, Pattern(3000, 3)}});
    EXPECT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    const std::uint32_t readBack = BlankCopy(image);
    EXPECT_EQ(+Run(DfuOperation::Upload, readBack).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(DfuImageSnapshot(readBack)->Elements[0].Data, Pattern(3000, 3));
    EXPECT_EQ(+Run(DfuOperation::Return, DFU_NO_HANDLE).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(sim.Stats().WrongInterface, 0);
    EXPECT_TRUE(sim.Stats().LeftDfu);
}

TEST_F(DfuRobustness, AnErrorLeftByAFailedOperationIsClearedNotAborted)
{
    // The second download rewrites what the first wrote, without an erase:
    // a flash that takes any byte again (F2/F4/F7).
    TSimBootloaderConfig config = FastBootloader();
    config.WordSize = 1;
    TSimulatedBootloader &sim = Plug(config);
    const std::uint32_t image = Image({{0x08000000, Pattern(6000, 4)}});
    ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    sim.FailInPhase(TSimPhase::Download, errPROG, 2);
    const DfuOperationContext failed = Run(DfuOperation::Upgrade, image);
    ASSERT_EQ(+failed.ErrorCode, STDFUPRT_DFUERROR);
    EXPECT_EQ(+failed.LastStatus.bState, DfuState::dfuERROR);
    // The device is still in dfuERROR (selecting the alternate keeps it);
    // the next operation clears it and runs.
    const int clearsBefore = sim.Stats().ClearStatus;
    EXPECT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(sim.Stats().ClearStatus, clearsBefore + 1);
    EXPECT_EQ(sim.Memory(0x08000000, 6000), Pattern(6000, 4));
}

TEST_F(DfuRobustness, StoppingFromTwoThreadsAtOnceIsSafe)
{
    TSimBootloaderConfig config;
    config.EraseMsPerKiB = 3000.0; // every erase reports a long busy time
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TSimulatedBootloader &sim = Plug(config);
        const std::uint32_t image = Image({{0x08000000, Pattern(100, 5)}});
        DfuOperationContext ctx = Context(DfuOperation::Erase, image);
        TDfuHandle code = 0;
        ASSERT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);
        ASSERT_TRUE(testsupport::waitFor([&] { return sim.Stats().BusyReports >= 1; }));
        std::promise<void> go;
        std::shared_future<void> start = go.get_future().share();
        auto stop = [&] {
            start.wait();
            DfuOperationContext out{};
            return STDFUPRT_StopOperation(code, &out);
        };
        auto a = std::async(std::launch::async, stop);
        auto b = std::async(std::launch::async, stop);
        go.set_value();
        const TDfuResult ra = a.get(), rb = b.get();
        // Each either stopped it or found it already forgotten.
        for (const TDfuResult r : {ra, rb})
            EXPECT_TRUE(r == STDFU_NOERROR || r == STDFUPRT_BADPARAMETER) << std::hex << r;
        EXPECT_TRUE(ra == STDFU_NOERROR || rb == STDFU_NOERROR);
        EXPECT_EQ(STDFUPRT_OperationCount(), 0u);
    }
}

TEST_F(DfuRobustness, FailureTextsNameTheRequestThatFailed)
{
    struct TCase {
        const char *What;
        std::function<void(TSimulatedBootloader &)> Arm;
        std::uint32_t Operation;
        std::uint32_t Request;
        const char *Text;
    };
    const TCase cases[] = {
        {"stalled block", [](TSimulatedBootloader &s) { s.StallDownloadBlock(3, -1); }, DfuOperation::Upgrade,
         DfuRequestCode::Download, "request: Download Request, block 3"},
        {"status error on upload", [](TSimulatedBootloader &s) { s.FailInPhase(TSimPhase::Upload, 7); },
         DfuOperation::Upload, DfuRequestCode::Upload, "request: Upload Request, block 2"},
        {"device gone while erasing", [](TSimulatedBootloader &s) { s.GoneInPhase(TSimPhase::Erase, 1); },
         DfuOperation::Erase, DfuRequestCode::Download, "request: Download Request"},
        {"stuck busy", [](TSimulatedBootloader &s) { s.StickBusy(1); }, DfuOperation::Erase, DfuRequestCode::GetStatus,
         "request: Get Status Request"},
    };
    SetDfuBusyDeadlineMs(200);
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        TSimulatedBootloader &sim = Plug();
        const std::uint32_t image = Image({{0x08000000, Pattern(8000, 6)}});
        if (c.Operation != DfuOperation::Erase) {
            ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
        }
        if (c.Operation == DfuOperation::Upload) {
            ASSERT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
        }
        c.Arm(sim);
        const DfuOperationContext st = Run(c.Operation, image);
        EXPECT_NE(+st.ErrorCode, STDFU_NOERROR);
        EXPECT_EQ(+st.CurrentRequest, c.Request);
        const std::string text = DfuFailureText(st);
        EXPECT_NE(text.find(c.Text), std::string::npos) << text;
    }
    // An operation on a device that cannot be opened names the opening.
    TSimBootloaderConfig denied = FastBootloader();
    denied.DenyAccess = true;
    Plug(denied);
    const DfuOperationContext st = Run(DfuOperation::Return, DFU_NO_HANDLE);
    EXPECT_EQ(+st.CurrentRequest, DfuRequestCode::OpenDevice);
    EXPECT_NE(DfuFailureText(st).find("Opening device"), std::string::npos) << DfuFailureText(st);
}

} // namespace
