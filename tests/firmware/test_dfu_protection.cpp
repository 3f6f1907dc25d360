// Mass erase, and a device whose flash is read-protected: what an upload
// reports, and the read-unprotect command that erases it and resets it.
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuMessages.h"

using namespace simdfu;

namespace {

constexpr std::uint8_t errVENDOR = 0x0B;

class DfuProtection : public SimulatedDfuTest { };

TEST_F(DfuProtection, MassEraseErasesEveryErasableSectorWithOneCommand)
{
    TSimBootloaderConfig config = FastBootloader();
    config.MemoryMaps = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg/0x1FFF0000/01*016Ka"};
    TSimulatedBootloader &sim = Plug(config);
    sim.SetMemory(0x1FFF0000, Pattern(16, 1));
    const DfuOperationContext st = Run(DfuOperation::MassErase, DFU_NO_HANDLE);
    EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(+st.Percent, 100);
    EXPECT_EQ(sim.Stats().MassErases, 1);
    EXPECT_TRUE(sim.Stats().ErasedAddresses.empty());
    EXPECT_EQ(sim.Memory(0x08000000, 128 * 1024), std::vector<std::uint8_t>(128 * 1024, 0xFF));
    EXPECT_EQ(sim.Memory(0x1FFF0000, 16), Pattern(16, 1)); // read-only: untouched
    // Programming then works without a sector erase.
    const std::uint32_t image = Image({{0x08004000, Pattern(3000, 2)}});
    EXPECT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(sim.Memory(0x08004000, 3000), Pattern(3000, 2));
}

TEST_F(DfuProtection, AProtectedDeviceSaysSoInsteadOfAPlainDfuError)
{
    TSimBootloaderConfig config = FastBootloader();
    config.ReadProtected = true;
    TSimulatedBootloader &sim = Plug(config);
    sim.SetMemory(0x08000000, Pattern(100, 3));
    const std::uint32_t image = Image({{0x08000000, std::vector<std::uint8_t>(100, 0)}});
    for (const std::uint32_t op : {DfuOperation::Upload, DfuOperation::Erase, DfuOperation::MassErase}) {
        SCOPED_TRACE(op);
        const DfuOperationContext st = Run(op, image);
        EXPECT_EQ(+st.ErrorCode, STDFUPRT_DFUERROR);
        EXPECT_EQ(+st.LastStatus.bStatus, errVENDOR);
        EXPECT_TRUE(DfuIsReadProtected(st));
        const std::string text = DfuFailureText(st);
        EXPECT_NE(text.find("read-protected"), std::string::npos) << text;
    }
    EXPECT_EQ(sim.Memory(0x08000000, 100), Pattern(100, 3));
    EXPECT_EQ(DfuImageSnapshot(image)->Elements[0].Data, std::vector<std::uint8_t>(100, 0));
    // A plain status error is not taken for protection.
    TSimulatedBootloader &plain = Plug();
    plain.FailInPhase(TSimPhase::Upload, 7 /* errVERIFY */);
    const DfuOperationContext st = Run(DfuOperation::Upload, image);
    EXPECT_EQ(+st.ErrorCode, STDFUPRT_DFUERROR);
    EXPECT_FALSE(DfuIsReadProtected(st));
}

TEST_F(DfuProtection, ReadUnprotectErasesTheFlashAndResetsTheDevice)
{
    // The device answers the status request that follows the command, or is
    // already resetting and does not.
    for (const TSimLeaveReply reply :
         {TSimLeaveReply::Manifest, TSimLeaveReply::Stall, TSimLeaveReply::TimeOut, TSimLeaveReply::Gone}) {
        SCOPED_TRACE(static_cast<int>(reply));
        TSimBootloaderConfig config = FastBootloader();
        config.ReadProtected = true;
        config.LeaveReply = reply;
        TSimulatedBootloader &sim = Plug(config);
        sim.SetMemory(0x08000000, Pattern(100, 4));
        const DfuOperationContext st = Run(DfuOperation::ReadUnprotect, DFU_NO_HANDLE);
        EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR);
        EXPECT_TRUE(sim.Stats().Unprotected);
        EXPECT_TRUE(sim.Stats().Gone);
        EXPECT_FALSE(sim.Stats().LeftDfu);
        EXPECT_EQ(sim.Memory(0x08000000, 100), std::vector<std::uint8_t>(100, 0xFF));
        EXPECT_TRUE(STDFU_ListDevices().empty());
    }
}

TEST_F(DfuProtection, ADeviceThatDoesNotResetAfterReadUnprotectIsAFailure)
{
    // The command was taken and the flash erased, but without the reset the
    // protection stays: that is not reported as removed.
    for (const TSimLeaveReply reply : {TSimLeaveReply::StallAndStay, TSimLeaveReply::TimeOutAndStay}) {
        SCOPED_TRACE(static_cast<int>(reply));
        TSimBootloaderConfig config = FastBootloader();
        config.ReadProtected = true;
        config.LeaveReply = reply;
        TSimulatedBootloader &sim = Plug(config);
        const DfuOperationContext st = Run(DfuOperation::ReadUnprotect, DFU_NO_HANDLE);
        EXPECT_NE(+st.ErrorCode, STDFU_NOERROR);
        EXPECT_FALSE(sim.Stats().Gone);
        EXPECT_FALSE(STDFU_ListDevices().empty());
        sim.Unplug();
    }
}

} // namespace
