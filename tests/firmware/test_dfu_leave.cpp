// Leaving DFU mode: set address, zero-length download, and the final status
// request that the device often cannot answer any more because it is
// already resetting into the application.
#include "firmware/STDFUFiles.h"
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuMessages.h"

using namespace simdfu;

namespace {

// No members of its own: Plug, Run, Image and FImages come from SimulatedDfuTest.
class DfuLeave : public SimulatedDfuTest { };

TEST_F(DfuLeave, TheFinalStatusTellsWhetherTheDeviceLeft)
{
    // Reply chooses how the simulated device answers the final status request; Error and Left are
    // the outcomes expected for that answer.
    struct TCase {
        const char *What;
        TSimLeaveReply Reply;
        std::uint32_t Error;
        bool Left;
    };
    // Every reply except StayIdle leaves the device off the list afterwards, so a stall, an I/O
    // error, a timeout or a vanished device all count as having left.
    const TCase cases[] = {
        {"answers dfuMANIFEST", TSimLeaveReply::Manifest, STDFU_NOERROR, true},
        {"answers dfuMANIFEST-WAIT-RESET", TSimLeaveReply::ManifestWaitReset, STDFU_NOERROR, true},
        {"stalls the status request", TSimLeaveReply::Stall, STDFU_NOERROR, true},
        {"I/O error on the status request", TSimLeaveReply::IoError, STDFU_NOERROR, true},
        {"status request times out", TSimLeaveReply::TimeOut, STDFU_NOERROR, true},
        {"gone during the status request", TSimLeaveReply::Gone, STDFU_NOERROR, true},
        {"stays in dfuIDLE", TSimLeaveReply::StayIdle, STDFUPRT_BADSTATEMACHINE, false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        // Each case plugs a fresh fast bootloader, and Plug replaces the device of the case
        // before.
        TSimBootloaderConfig config = FastBootloader();
        config.LeaveReply = c.Reply;
        TSimulatedBootloader &sim = Plug(config);
        const DfuOperationContext st = Run(DfuOperation::Return, DFU_NO_HANDLE);
        EXPECT_EQ(+st.ErrorCode, c.Error);
        // A leave that is not confirmed stops at 50 %, at the final status request, and reaching
        // 100 % means the device left.
        EXPECT_EQ(+st.Percent, c.Left ? 100 : 50);
        EXPECT_EQ(sim.Stats().LeftDfu, c.Left);
        EXPECT_EQ(STDFU_ListDevices().empty(), c.Left);
        if (c.Left) {
            EXPECT_TRUE(sim.Stats().HasJumped);
            // With no image given, the jump goes to 0x08000000, the first sector of the default
            // map.
            EXPECT_EQ(sim.Stats().JumpAddress, 0x08000000u);
        } else {
            EXPECT_EQ(+st.LastStatus.bState, DfuState::dfuIDLE);
            EXPECT_EQ(+st.CurrentRequest, DfuRequestCode::GetStatus);
        }
    }

    // An error status in answer means it did not leave either.
    TSimulatedBootloader &sim = Plug();
    // The failure is injected into the manifest phase, so the device answers with an error status
    // instead of resetting.
    sim.FailInPhase(TSimPhase::Manifest, 10 /* errFIRMWARE */);
    const DfuOperationContext st = Run(DfuOperation::Return, DFU_NO_HANDLE);
    EXPECT_EQ(+st.ErrorCode, STDFUPRT_DFUERROR);
    EXPECT_FALSE(sim.Stats().LeftDfu);
    EXPECT_EQ(STDFU_ListDevices().size(), 1u);
}

TEST_F(DfuLeave, ADeviceThatStaysOnTheBusHasNotLeft)
{
    // Whatever the final status request got, a device still listed 2 s
    // later is still in DFU mode: the leave fails with what it then says.
    struct TCase {
        const char *What;
        TSimLeaveReply Reply;
        std::uint32_t Error;
        std::uint8_t State;
        const char *Text;
    };
    const TCase cases[] = {
        {"stalls the status request", TSimLeaveReply::StallAndStay, STDFUPRT_DFUERROR, DfuState::dfuERROR,
         "the device reported errSTALLEDPKT"},
        {"lets the status request time out", TSimLeaveReply::TimeOutAndStay, STDFUPRT_BADSTATEMACHINE,
         DfuState::dfuDNLOAD_IDLE, "the device is in a state it should not be in"},
        {"answers dfuMANIFEST", TSimLeaveReply::ManifestAndStay, STDFUPRT_BADSTATEMACHINE, DfuState::dfuMANIFEST,
         "the device is in a state it should not be in (dfuMANIFEST"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        TSimBootloaderConfig config = FastBootloader();
        config.LeaveReply = c.Reply;
        TSimulatedBootloader &sim = Plug(config);
        const DfuOperationContext st = Run(DfuOperation::Return, DFU_NO_HANDLE);
        EXPECT_EQ(+st.ErrorCode, c.Error);
        EXPECT_EQ(+st.Percent, 50);
        EXPECT_FALSE(sim.Stats().LeftDfu);
        EXPECT_EQ(STDFU_ListDevices().size(), 1u);
        EXPECT_EQ(+st.CurrentRequest, DfuRequestCode::GetStatus);
        // The timeout case gets no status answer, so its bState is left unchecked and only the
        // failure text is compared.
        if (c.Reply != TSimLeaveReply::TimeOutAndStay) {
            EXPECT_EQ(+st.LastStatus.bState, c.State);
        }
        // The failure text must name both the reason and the request that was pending, i.e. the
        // Get Status request.
        const std::string text = DfuFailureText(st);
        EXPECT_NE(text.find(c.Text), std::string::npos) << text;
        EXPECT_NE(text.find("request: Get Status Request"), std::string::npos) << text;
    }
}

TEST_F(DfuLeave, TheApplicationStartsAtTheFirstSectorUnlessTheCallerSaysOtherwise)
{
    TSimBootloaderConfig config = FastBootloader();
    // The map starts at 0x08004000, with three 16 K sectors followed by one 64 K sector, so the
    // first sector does not start at 0x08000000.
    config.MemoryMaps = {"@Internal Flash  /0x08004000/03*016Kg,01*064Kg"};
    TSimulatedBootloader &sim = Plug(config);
    // Given no image, the leave takes the start address from the device's map, here 0x08004000.
    ASSERT_EQ(+Run(DfuOperation::Return, DFU_NO_HANDLE).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(sim.Stats().JumpAddress, 0x08004000u);

    // The window's way: an image made from the target's map.
    TSimulatedBootloader &second = Plug(config);
    MAPPING *map = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(STDFUPRT_CreateMappingFromDevice(second.InterfacePath().c_str(), &map, &count), STDFU_NOERROR);
    TDfuHandle fromMap = 0;
    // An image built from entry 0 of the device's map and filtered for the Return operation; it
    // goes into FImages so the fixture releases it, and only the mapping is destroyed here.
    ASSERT_EQ(STDFUFILES_CreateImageFromMapping(&fromMap, &map[0]), STDFU_NOERROR);
    FImages.push_back(fromMap);
    STDFUFILES_FilterImageForOperation(fromMap, &map[0], DfuOperation::Return, false);
    STDFUPRT_DestroyMapping(&map);
    ASSERT_EQ(+Run(DfuOperation::Return, fromMap).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(second.Stats().JumpAddress, 0x08004000u);

    // A caller that names another start address.
    TSimulatedBootloader &third = Plug(config);
    // The element's address is what picks the start address; its four pattern bytes only make the
    // element non-empty.
    ASSERT_EQ(+Run(DfuOperation::Return, Image({{0x08010000, Pattern(4, 1)}})).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(third.Stats().JumpAddress, 0x08010000u);
}

} // namespace
