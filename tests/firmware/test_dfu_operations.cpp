// DFU operations through the public STDFU_/STDFUPRT_ functions against the
// simulated STM32 bootloader plugged in at the USB control-transfer seam.
#include "firmware/STDFU.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuDevice.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuOperations.h"
#include "firmware/uDfuVerify.h"
#include "firmware/uDfuTransport.h"
#include "sim/uSimulatedBootloader.h"
#include "tests/firmware/SimulatedDfuFixture.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>

namespace {

constexpr std::uint8_t errERASE = 4, errPROG = 6, errVERIFY = 7, errFIRMWARE = 10;
constexpr std::uint8_t stateError = 10;

using simdfu::FastBootloader;
using simdfu::Pattern;

class DfuOperations : public simdfu::SimulatedDfuTest { };

// A full round trip in which each step works on the flash the previous one left: erase, program,
// read back into a blank copy, compare, then leave DFU mode.
TEST_F(DfuOperations, EraseDownloadReadBackAndLeave)
{
    TSimulatedBootloader &sim = Plug();
    // One element across the boundary of sectors 0 and 1, one inside sector 5.
    const std::uint32_t image = Image({{0x08003F00, Pattern(0x300, 1)}, {0x08020000, Pattern(5000, 2)}});

    // The element at 0x08003F00 is 0x300 bytes long and ends at 0x08004200, so it crosses from the
    // sector at 0x08000000 into the one at 0x08004000. The 5000-byte element sits in the sector at
    // 0x08020000. That gives three erase addresses, in order, with no sector erased twice.
    DfuOperationContext st = Run(DfuOperation::Erase, image);
    EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(+st.Percent, 100);
    EXPECT_EQ(sim.Stats().ErasedAddresses, (std::vector<std::uint32_t>{0x08000000, 0x08004000, 0x08020000}));

    st = Run(DfuOperation::Upgrade, image);
    EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR);
    // With 2048-byte transfers, the 5000-byte element goes out as 2048 + 2048 + 904 bytes.
    EXPECT_EQ(+st.TransferSize, 2048);
    // The flash starts as 0x00: only erased-then-programmed bytes read back right.
    EXPECT_EQ(sim.Memory(0x08003F00, 0x300), Pattern(0x300, 1));
    EXPECT_EQ(sim.Memory(0x08020000, 5000), Pattern(5000, 2));
    // The bytes just past the second element read 0xFF because the erase blanked its whole sector,
    // not just the programmed range.
    EXPECT_EQ(sim.Memory(0x08020000 + 5000, 16), std::vector<std::uint8_t>(16, 0xFF));
    EXPECT_EQ(sim.Memory(0x08008000, 16), std::vector<std::uint8_t>(16, 0x00)); // untouched sector
    // 1 block for the first element (768 bytes), 3 for the second, one
    // address each, and one more for the second element's short last block.
    EXPECT_EQ(sim.Stats().DownloadBlocks, 4);
    EXPECT_EQ(sim.Stats().SetAddressCount, 3);

    // BlankCopy gives the same element layout for Upload to fill. CompareDfuImages then reports
    // Equal, or the first differing address, which is printed in hex if the check fails.
    const std::uint32_t readBack = BlankCopy(image);
    st = Run(DfuOperation::Upload, readBack);
    EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR);
    const TDfuVerifyResult same = CompareDfuImages(image, readBack);
    EXPECT_EQ(same.Kind, TDfuVerifyResult::TKind::Equal) << std::hex << same.Address;

    // Return works on the device alone, so no image is passed. Once the device has left DFU mode
    // it is no longer listed.
    st = Run(DfuOperation::Return, DFU_NO_HANDLE);
    EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR);
    EXPECT_TRUE(sim.Stats().LeftDfu);
    EXPECT_TRUE(STDFU_ListDevices().empty());
}

// The busy time the simulator reports per command is summed into BusyMsTotal. EarlyPolls counts
// status requests sent before that time had passed.
TEST_F(DfuOperations, PollTimeoutIsWaitedOutExactlyOncePerCommand)
{
    TSimBootloaderConfig config;
    config.EraseMsPerKiB = 0.5; // 8 ms per 16 KiB sector
    config.ProgramMsPerKiB = 2.0; // 4 ms per block
    config.CommandMs = 2;
    TSimulatedBootloader &sim = Plug(config);
    // 40000 bytes from 0x08000000 reach into the third 16 KiB sector, which gives 3 erases. At
    // 2048 bytes per block that is 19 full blocks plus 1088 bytes, so 20 download blocks.
    const std::uint32_t image = Image({{0x08000000, Pattern(40000, 3)}});

    ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    ASSERT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    const TSimBootloaderStats s = sim.Stats();
    // Every request that makes the device busy: each sector erase, each set-address and each
    // download block.
    const int commands = static_cast<int>(s.ErasedAddresses.size()) + s.SetAddressCount + s.DownloadBlocks;
    EXPECT_EQ(s.ErasedAddresses.size(), 3u);
    EXPECT_EQ(s.DownloadBlocks, 20);
    // Every command: one GETSTATUS that reports busy with its bwPollTimeout,
    // one after waiting it out. A host that polled early would see busy again.
    EXPECT_EQ(s.EarlyPolls, 0);
    EXPECT_EQ(s.BusyReports, commands);
    EXPECT_GE(s.GetStatusCount, 2 * commands);
    EXPECT_LE(s.GetStatusCount, 2 * commands + 4); // plus the state checks before each operation
    // 19 full blocks of 4 ms, the last 1088 bytes 3 ms (rounded up).
    EXPECT_EQ(s.BusyMsTotal, 3u * 8 + 19u * 4 + 3u + 2u * s.SetAddressCount);
}

TEST_F(DfuOperations, ErrorStatusInEachPhaseIsADfuError)
{
    // Nth picks which command of the phase the simulator fails. Request and Block are what the
    // context must record as in flight when the error status came back.
    struct TCase {
        TSimPhase Phase;
        std::uint8_t Status;
        int Nth;
        std::uint32_t Operation;
        std::uint32_t Request;
        std::uint32_t Block;
    };
    const TCase cases[] = {
        {TSimPhase::Erase, errERASE, 2, DfuOperation::Erase, DfuRequestCode::Download, 0},
        {TSimPhase::Download, errPROG, 3, DfuOperation::Upgrade, DfuRequestCode::Download, 4},
        {TSimPhase::Upload, errVERIFY, 1, DfuOperation::Upload, DfuRequestCode::Upload, 2},
        {TSimPhase::Manifest, errFIRMWARE, 1, DfuOperation::Return, DfuRequestCode::GetStatus, 0},
    };
    // Each phase runs on its own, the download without an erase before it:
    // a flash that takes any byte (F2/F4/F7), so only the armed fault fails.
    TSimBootloaderConfig config = FastBootloader();
    config.WordSize = 1;
    for (const TCase &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.Phase));
        // Each case plugs a fresh simulator and unplugs it at the end, so a fault armed for one
        // case cannot carry over to the next.
        TSimulatedBootloader &sim = Plug(config);
        const std::uint32_t image = Image({{0x08000000, Pattern(40000, 4)}});
        sim.FailInPhase(c.Phase, c.Status, c.Nth);
        const DfuOperationContext st = Run(c.Operation, image);
        EXPECT_EQ(+st.ErrorCode, STDFUPRT_DFUERROR);
        EXPECT_EQ(+st.LastStatus.bStatus, c.Status);
        EXPECT_EQ(+st.LastStatus.bState, stateError);
        EXPECT_EQ(+st.CurrentRequest, c.Request);
        EXPECT_EQ(+st.CurrentNBlock, c.Block);
        // A Percent below 100 shows the operation ended at the fault rather than running on.
        EXPECT_LT(+st.Percent, 100);
        FSim->Unplug();
    }
}

TEST_F(DfuOperations, StalledTransfersAreRetriedABoundedNumberOfTimes)
{
    struct TCase {
        int Stalls;
        std::uint32_t Error;
        int SeenStalls;
    };
    // The last case expects exactly kMaxAttempts stalls and a retry error, so the operation gives
    // up after that many attempts at the same block. The other two recover within the limit.
    for (const TCase c : {TCase{1, STDFU_NOERROR, 1},
                          TCase{TDfuOperation::kMaxAttempts - 1, STDFU_NOERROR, TDfuOperation::kMaxAttempts - 1},
                          TCase{-1, STDFUPRT_RETRYERROR, TDfuOperation::kMaxAttempts}}) {
        SCOPED_TRACE(c.Stalls);
        TSimulatedBootloader &sim = Plug();
        const std::uint32_t image = Image({{0x08000000, Pattern(8192, 5)}});
        // The erase runs before the stall is armed, so only the download sees it. The 8192-byte
        // image is four 2048-byte blocks.
        ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
        sim.StallDownloadBlock(3, c.Stalls);
        const DfuOperationContext st = Run(DfuOperation::Upgrade, image);
        EXPECT_EQ(+st.ErrorCode, c.Error);
        EXPECT_EQ(sim.Stats().Stalls, c.SeenStalls);
        if (c.Error == STDFU_NOERROR) {
            // After the retries, the stalled block must still have landed at its own address, so
            // the whole range is compared.
            EXPECT_EQ(sim.Memory(0x08000000, 8192), Pattern(8192, 5));
        } else {
            EXPECT_EQ(+st.CurrentNBlock, 3u);
            EXPECT_EQ(+st.LastStatus.bStatus, 0x0F); // errSTALLEDPKT
        }
        FSim->Unplug();
    }
}

TEST_F(DfuOperations, DeviceGoneMidOperationEndsIt)
{
    TSimulatedBootloader &sim = Plug();
    // 20000 bytes are ten 2048-byte blocks, so the device vanishes well before the end.
    const std::uint32_t image = Image({{0x08000000, Pattern(20000, 6)}});
    ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    sim.GoneInPhase(TSimPhase::Download, 4);
    const DfuOperationContext st = Run(DfuOperation::Upgrade, image);
    EXPECT_EQ(+st.ErrorCode, STDFUPRT_UNEXPECTED);
    EXPECT_EQ(+st.CurrentNBlock, 5u);
    EXPECT_LT(+st.Percent, 100);
    // A device that vanished mid-transfer is dropped from the device list as well.
    EXPECT_TRUE(STDFU_ListDevices().empty());
}

TEST_F(DfuOperations, FlippedBitOnReadBackIsFoundAtItsAddress)
{
    TSimulatedBootloader &sim = Plug();
    // The second element starts at 0x08004000, so its byte 5 is at 0x08004005, the address whose
    // bit is flipped below.
    const std::uint32_t image = Image({{0x08000000, Pattern(3000, 7)}, {0x08004000, Pattern(100, 8)}});
    ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    ASSERT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    // The flip happens only on read, so the flash holds the right byte and the difference can come
    // only from the upload path.
    sim.FlipBitOnRead(0x08004005, 0x10);
    const std::uint32_t readBack = BlankCopy(image);
    ASSERT_EQ(+Run(DfuOperation::Upload, readBack).ErrorCode, STDFU_NOERROR);
    const TDfuVerifyResult diff = CompareDfuImages(image, readBack);
    ASSERT_EQ(diff.Kind, TDfuVerifyResult::TKind::Different);
    EXPECT_EQ(diff.Address, 0x08004005u);
    EXPECT_EQ(diff.FileByte, Pattern(100, 8)[5]);
    // ReadByte is the file byte XOR 0x10, which proves the compare reports the byte as read, not
    // as stored.
    EXPECT_EQ(diff.ReadByte, std::uint8_t(Pattern(100, 8)[5] ^ 0x10));
}

TEST_F(DfuOperations, StopMidOperationJoinsAndLeavesTheDeviceUsable)
{
    TSimBootloaderConfig config;
    // A 1 MiB image makes the erase long enough to stop part way through.
    config.EraseMsPerKiB = 1.0; // the 128 KiB sectors take 128 ms each
    TSimulatedBootloader &sim = Plug(config);
    const std::uint32_t image = Image({{0x08000000, Pattern(1024 * 1024, 9)}});
    DfuOperationContext ctx = Context(DfuOperation::Erase, image);
    TDfuHandle code = 0;
    // The launch returns at once with a code. Progress is then read through that code until
    // StopOperation.
    ASSERT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);

    // A second operation on the same device is refused while this one runs.
    DfuOperationContext second = Context(DfuOperation::Upgrade, image);
    TDfuHandle code2 = 0;
    // A refused launch also sets its code to DFU_NO_HANDLE, so a caller cannot mistake it for a
    // running operation.
    EXPECT_EQ(STDFUPRT_LaunchOperation(&second, &code2), STDFUPRT_ALREADYRUNNING);
    EXPECT_EQ(code2, DFU_NO_HANDLE);

    // Waiting for two erased sectors makes sure the stop lands mid-operation, not before the first
    // command.
    ASSERT_TRUE(testsupport::waitFor([&] { return sim.Stats().ErasedAddresses.size() >= 2; }));
    DfuOperationContext final{};
    // A stop is not an error. The final context is copied out, and the stop ends the operation.
    ASSERT_EQ(STDFUPRT_StopOperation(code, &final), STDFU_NOERROR);
    EXPECT_EQ(+final.ErrorCode, STDFU_NOERROR);
    EXPECT_LT(+final.Percent, 100);
    // Fewer than 12 erase addresses shows the stop cut the erase short.
    EXPECT_LT(sim.Stats().ErasedAddresses.size(), 12u);
    // The stopped operation is no longer counted.
    EXPECT_EQ(STDFUPRT_OperationCount(), 0u);
    // The code is forgotten.
    EXPECT_EQ(STDFUPRT_GetOperationStatus(code, &final), STDFUPRT_BADPARAMETER);
    // The device was left idle: the next operation runs.
    const std::uint32_t small = Image({{0x08000000, Pattern(100, 1)}});
    EXPECT_EQ(+Run(DfuOperation::Erase, small).ErrorCode, STDFU_NOERROR);
    // Stopped while the device was erasing: it was left to finish, not aborted.
    EXPECT_EQ(sim.Stats().AbortsRefused, 0);
}

TEST_F(DfuOperations, StopDuringALongBusyWaitDoesNotWaitItOut)
{
    TSimBootloaderConfig config;
    config.EraseMsPerKiB = 3000.0; // the first 16 KiB sector reports 48 s of busy time
    TSimulatedBootloader &sim = Plug(config);
    const std::uint32_t image = Image({{0x08000000, Pattern(100, 3)}});
    DfuOperationContext ctx = Context(DfuOperation::Erase, image);
    TDfuHandle code = 0;
    ASSERT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);
    // Waiting for the first busy report places the stop inside the device's requested wait.
    ASSERT_TRUE(testsupport::waitFor([&] { return sim.Stats().BusyReports >= 1; }));

    DfuOperationContext final{};
    // The stop runs on its own thread so the test can bound how long it takes instead of blocking
    // on it.
    auto stopped = std::async(std::launch::async, [&] { return STDFUPRT_StopOperation(code, &final); });
    // Far less than the device asked to wait: the stop cuts the wait short.
    EXPECT_TRUE(testsupport::waitFor(
        [&] { return stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000));
    EXPECT_EQ(stopped.get(), STDFU_NOERROR);
    EXPECT_EQ(+final.ErrorCode, STDFU_NOERROR);
    EXPECT_LT(+final.Percent, 100);
    // Only the first sector's erase was ever sent.
    EXPECT_EQ(sim.Stats().ErasedAddresses, std::vector<std::uint32_t>{0x08000000});
}

TEST_F(DfuOperations, AnOpenDeviceHandleDoesNotStandInTheWay)
{
    TSimulatedBootloader &sim = Plug();
    // The device check opens the device and may keep its handle.
    TDfuHandle device = DFU_NO_HANDLE;
    // This handle stays open through the operations below and is closed only at the end.
    ASSERT_EQ(STDFU_Open(FSim->InterfacePath().c_str(), &device), STDFU_NOERROR);

    MAPPING *map = nullptr;
    std::uint32_t count = 0;
    // The map is read while the first handle is still open. One memory-map string gives one
    // mapping.
    EXPECT_EQ(STDFUPRT_CreateMappingFromDevice(FSim->InterfacePath().c_str(), &map, &count), STDFU_NOERROR);
    EXPECT_EQ(count, 1u);
    STDFUPRT_DestroyMapping(&map);
    const std::uint32_t image = Image({{0x08000000, Pattern(3000, 4)}});
    EXPECT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(sim.Memory(0x08000000, 3000), Pattern(3000, 4));

    // And the device can be opened again while an operation holds it.
    TSimBootloaderConfig slow;
    slow.EraseMsPerKiB = 3000.0;
    // The device is replugged with a slow erase so the next operation is still running while the
    // checks below are made.
    FSim->Unplug();
    TSimulatedBootloader &busy = Plug(slow);
    DfuOperationContext ctx = Context(DfuOperation::Erase, image);
    TDfuHandle code = 0;
    ASSERT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);
    ASSERT_TRUE(testsupport::waitFor([&] { return busy.Stats().BusyReports >= 1; }));
    TDfuHandle second = DFU_NO_HANDLE;
    // Opening the device while an operation holds it still succeeds, and its descriptor can be
    // read.
    EXPECT_EQ(STDFU_Open(FSim->InterfacePath().c_str(), &second), STDFU_NOERROR);
    USB_DEVICE_DESCRIPTOR desc{};
    EXPECT_EQ(STDFU_GetDeviceDescriptor(second, &desc), STDFU_NOERROR);
    EXPECT_EQ(desc.idProduct, 0xDF11);
    // Its map can be read too; a second launch is then refused as running.
    EXPECT_EQ(STDFUPRT_CreateMappingFromDevice(FSim->InterfacePath().c_str(), &map, &count), STDFU_NOERROR);
    EXPECT_EQ(count, 1u);
    STDFUPRT_DestroyMapping(&map);
    DfuOperationContext again = Context(DfuOperation::Upgrade, image);
    TDfuHandle code2 = 0;
    EXPECT_EQ(STDFUPRT_LaunchOperation(&again, &code2), STDFUPRT_ALREADYRUNNING);
    // A null context pointer on stop means the final context is not wanted.
    EXPECT_EQ(STDFUPRT_StopOperation(code, nullptr), STDFU_NOERROR);
    EXPECT_EQ(STDFU_Close(&second), STDFU_NOERROR);
    EXPECT_EQ(STDFU_Close(&device), STDFU_NOERROR);
}

TEST_F(DfuOperations, TheDownloadIsLaunchedFromTheContextTheEraseReturned)
{
    TSimulatedBootloader &sim = Plug();
    const std::uint32_t source = Image({{0x08000000, Pattern(6000, 5)}});
    // Both images hold the same data, but the second is a separate image number, so the test can
    // see which one the relaunch recorded.
    const std::uint32_t buffered = Image({{0x08000000, Pattern(6000, 5)}});
    DfuOperationContext ctx = Context(DfuOperation::Erase, source);
    // Taken before the launch, so it holds the fields exactly as the caller set them.
    const DfuOperationContext launched = ctx;
    TDfuHandle code = 0;
    ASSERT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);
    ASSERT_TRUE(testsupport::waitFor([&] {
        // The context is zeroed before each poll, so any field seen afterwards was written by the
        // status call and is not a leftover.
        std::memset(&ctx, 0, sizeof ctx);
        STDFUPRT_GetOperationStatus(code, &ctx);
        return ctx.Percent == 100 || ctx.ErrorCode != STDFU_NOERROR;
    }));
    // The status is a copy of the whole context: the launch fields come back.
    EXPECT_EQ(+ctx.ErrorCode, STDFU_NOERROR);
    // The bytes before Reserved1 include the launch fields. They must equal the pre-launch copy
    // even after the operation has run.
    EXPECT_EQ(0, std::memcmp(&ctx, &launched, offsetof(DfuOperationContext, Reserved1)));
    ASSERT_EQ(STDFUPRT_StopOperation(code, &ctx), STDFU_NOERROR);
    EXPECT_EQ(+ctx.Percent, 100);

    // Same context, every status field as returned; only Operation and Image change.
    ctx.Operation = DfuOperation::Upgrade;
    ctx.Image = buffered;
    ASSERT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);
    DfuOperationContext st{};
    ASSERT_TRUE(testsupport::waitFor([&] {
        STDFUPRT_GetOperationStatus(code, &st);
        return st.Percent == 100 || st.ErrorCode != STDFU_NOERROR;
    }));
    EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(+st.Operation, DfuOperation::Upgrade);
    EXPECT_EQ(+st.Image, buffered);
    ASSERT_EQ(STDFUPRT_StopOperation(code, &st), STDFU_NOERROR);
    EXPECT_EQ(sim.Memory(0x08000000, 6000), Pattern(6000, 5));
}

TEST_F(DfuOperations, DataOutsideWritableSectorsIsRefusedBeforeAnythingIsErased)
{
    TSimBootloaderConfig config = FastBootloader();
    // Four 16 KiB sectors end the flash at 0x08010000. The segment at 0x1FFF0000 is the read-only
    // case below.
    config.MemoryMaps = {"@Internal Flash  /0x08000000/04*016Kg/0x1FFF0000/01*016Ka"};
    struct TCase {
        const char *What;
        std::uint32_t Address;
    };
    // 0x08010000 is one byte past the last flash sector, 0x1FFF0000 is the read-only sector, and
    // 0x10000000 lies in no segment.
    for (const TCase c : {TCase{"past the end of flash", 0x08010000}, TCase{"read-only sector", 0x1FFF0000},
                          TCase{"between segments", 0x10000000}}) {
        for (std::uint32_t op : {DfuOperation::Erase, DfuOperation::Upgrade}) {
            SCOPED_TRACE(std::string(c.What) + " op " + std::to_string(op));
            TSimulatedBootloader &sim = Plug(config);
            // The first element is valid, so the refusal must come from checking every element
            // before any command is sent.
            const std::uint32_t image = Image({{0x08000000, Pattern(100, 1)}, {c.Address, Pattern(64, 2)}});
            const DfuOperationContext st = Run(op, image);
            EXPECT_EQ(+st.ErrorCode, STDFUPRT_BADPARAMETER);
            const TSimBootloaderStats s = sim.Stats();
            EXPECT_TRUE(s.ErasedAddresses.empty());
            EXPECT_EQ(s.SetAddressCount, 0);
            EXPECT_EQ(s.DownloadBlocks, 0);
            // The flash still reads 0x00, the simulator's starting value, so nothing was erased or
            // programmed.
            EXPECT_EQ(sim.Memory(0x08000000, 4), std::vector<std::uint8_t>(4, 0x00));
            FSim->Unplug();
        }
    }
}

TEST_F(DfuOperations, RefusedLaunchesAndUnsupportedFeatures)
{
    TSimBootloaderConfig config = FastBootloader();
    // Without the upload attribute, Upload must be refused before any upload request is sent.
    config.Attributes = DFU_ATTR_CAN_DNLOAD | DFU_ATTR_WILL_DETACH; // no upload
    TSimulatedBootloader &sim = Plug(config);
    const std::uint32_t image = Image({{0x08000000, Pattern(100, 1)}});

    EXPECT_EQ(+Run(DfuOperation::Upload, image).ErrorCode, STDFUPRT_UNSUPPORTEDFEATURE);
    EXPECT_EQ(sim.Stats().UploadBlocks, 0);

    // The code starts at a non-handle value so the test can see each refused launch reset it to
    // DFU_NO_HANDLE.
    TDfuHandle code = 5;
    // No image has this number, so the launch is refused before it starts.
    DfuOperationContext ctx = Context(DfuOperation::Upgrade, 0x7FFFFFF0); // no such image
    EXPECT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFUPRT_BADPARAMETER);
    ctx = Context(DfuOperation::Erase, DFU_NO_HANDLE);
    EXPECT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFUPRT_BADPARAMETER);
    // 7 is not an operation the launch accepts.
    ctx = Context(7, image);
    EXPECT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFUPRT_BADPARAMETER);
    EXPECT_EQ(STDFUPRT_LaunchOperation(nullptr, &code), STDFUPRT_BADPARAMETER);
    EXPECT_EQ(code, DFU_NO_HANDLE);
    DfuOperationContext out{};
    // Neither 0 nor 424242 was returned by a launch, so both calls are refused.
    EXPECT_EQ(STDFUPRT_GetOperationStatus(0, &out), STDFUPRT_BADPARAMETER);
    EXPECT_EQ(STDFUPRT_StopOperation(424242, &out), STDFUPRT_BADPARAMETER);

    // A device that is not there: the operation starts and reports it.
    ctx = Context(DfuOperation::Return, DFU_NO_HANDLE);
    // The path names a device that is not plugged in. The launch still succeeds, and the failure
    // is reported through the status, with OpenDevice as the request in flight.
    ASSERT_TRUE(
        STDFUPRT_SetContextPath(ctx, "\\\\?\\USB#VID_0483&PID_DF11#NOSUCH#{3FE809AB-FB91-4CB5-A643-69670D52366E}"));
    ASSERT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);
    ASSERT_TRUE(testsupport::waitFor([&] {
        STDFUPRT_GetOperationStatus(code, &out);
        return out.ErrorCode != STDFU_NOERROR;
    }));
    EXPECT_EQ(+out.ErrorCode, STDFUPRT_UNEXPECTED);
    EXPECT_EQ(+out.CurrentRequest, DfuRequestCode::OpenDevice);
    EXPECT_EQ(STDFUPRT_StopOperation(code, nullptr), STDFU_NOERROR);
}

TEST_F(DfuOperations, DeviceListOpenAndDescriptor)
{
    TSimBootloaderConfig config = FastBootloader();
    // With an empty serial, the listed path carries the port path 3-1.4 in that place.
    config.Serial = "";
    config.PortPath = "3-1.4";
    Plug(config);
    const auto list = STDFU_ListDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Path, "\\\\?\\USB#VID_0483&PID_DF11#3-1.4#{3FE809AB-FB91-4CB5-A643-69670D52366E}");

    struct TCase {
        std::string Path;
        TDfuResult Result;
    };
    // In order: the listed path; the same path in lower case, which is accepted; another port;
    // another product ID; another GUID part, which is refused as a bad parameter rather than not
    // found; and a path outside this format.
    const TCase cases[] = {
        {list[0].Path, STDFU_NOERROR},
        {"\\\\?\\usb#vid_0483&pid_df11#3-1.4#{3fe809ab-fb91-4cb5-a643-69670d52366e}", STDFU_NOERROR},
        {"\\\\?\\USB#VID_0483&PID_DF11#3-1.5#{3FE809AB-FB91-4CB5-A643-69670D52366E}", STDFU_DEVICENOTFOUND},
        {"\\\\?\\USB#VID_0483&PID_5740#3-1.4#{3FE809AB-FB91-4CB5-A643-69670D52366E}", STDFU_DEVICENOTFOUND},
        {"\\\\?\\USB#VID_0483&PID_DF11#3-1.4#{A5DCBF10-6530-11D2-901F-00C04FB951ED}", STDFU_BADPARAMETER},
        {"/dev/bus/usb/003/004", STDFU_BADPARAMETER},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Path);
        // The handle starts as 99 so a failed open is seen to reset it.
        TDfuHandle device = 99;
        ASSERT_EQ(STDFU_Open(c.Path.c_str(), &device), c.Result);
        if (c.Result != STDFU_NOERROR) {
            EXPECT_EQ(device, DFU_NO_HANDLE);
            continue;
        }
        USB_DEVICE_DESCRIPTOR desc{};
        ASSERT_EQ(STDFU_GetDeviceDescriptor(device, &desc), STDFU_NOERROR);
        EXPECT_EQ(desc.idVendor, 0x0483);
        EXPECT_EQ(desc.idProduct, 0xDF11);
        EXPECT_EQ(desc.bcdDevice, 0x2200);
        EXPECT_EQ(STDFU_Close(&device), STDFU_NOERROR);
        // Close resets the handle, and an unknown handle is refused.
        EXPECT_EQ(device, DFU_NO_HANDLE);
        EXPECT_EQ(STDFU_GetDeviceDescriptor(1234567, &desc), STDFU_UNKNOWNHANDLE);
    }
}

TEST_F(DfuOperations, MappingFromDevice)
{
    TSimBootloaderConfig config = FastBootloader();
    // 4×16K + 1×64K + 7×128K gives 12 sectors. Sector 4 starts at 0x08000000 + 4×0x4000 =
    // 0x08010000. Sector 11 starts at 0x08020000 + 6×0x20000 = 0x080E0000. The option-byte size
    // has no K, so it is 16 bytes.
    config.MemoryMaps
        = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "@Option Bytes  /0x1FFFC000/01*016 e"};
    Plug(config);
    MAPPING *map = nullptr;
    std::uint32_t count = 0;
    ASSERT_EQ(STDFUPRT_CreateMappingFromDevice(FSim->InterfacePath().c_str(), &map, &count), STDFU_NOERROR);
    ASSERT_EQ(count, 2u);
    // The name keeps its trailing spaces as given in the map string.
    EXPECT_STREQ(map[0].Name, "Internal Flash  ");
    EXPECT_EQ(+map[0].nAlternate, 0);
    ASSERT_EQ(+map[0].NbSectors, 12u);
    EXPECT_EQ(+map[0].pSectors[4].dwStartAddress, 0x08010000u);
    EXPECT_EQ(+map[0].pSectors[4].dwSectorSize, 65536u);
    EXPECT_EQ(+map[0].pSectors[4].dwSectorIndex, 4u);
    EXPECT_EQ(+map[0].pSectors[4].bSectorType, 7);
    EXPECT_EQ(+map[0].pSectors[11].dwStartAddress, 0x080E0000u);
    EXPECT_STREQ(map[1].Name, "Option Bytes  ");
    // nAlternate follows the order of the map strings.
    EXPECT_EQ(+map[1].nAlternate, 1);
    ASSERT_EQ(+map[1].NbSectors, 1u);
    EXPECT_EQ(+map[1].pSectors[0].dwSectorSize, 16u);
    EXPECT_EQ(+map[1].pSectors[0].bSectorType, DFU_SECTOR_READABLE | DFU_SECTOR_WRITABLE);
    EXPECT_EQ(STDFUPRT_DestroyMapping(&map), STDFU_NOERROR);
    EXPECT_EQ(map, nullptr);
    // A mapping not made by CreateMappingFromDevice is refused.
    MAPPING bogus{};
    MAPPING *pBogus = &bogus;
    EXPECT_EQ(STDFUPRT_DestroyMapping(&pBogus), STDFU_BADPARAMETER);
    FSim->Unplug();

    // z is not a valid sector-type letter. Parsing fails, the error text names the allowed range,
    // and the map and count are reset.
    config.MemoryMaps = {"@Internal Flash  /0x08000000/04*016Kz"};
    Plug(config);
    EXPECT_EQ(STDFUPRT_CreateMappingFromDevice(FSim->InterfacePath().c_str(), &map, &count), STDFU_BADMEMORYMAP);
    EXPECT_NE(STDFUPRT_GetLastErrorText().find("not one of a..g"), std::string::npos) << STDFUPRT_GetLastErrorText();
    EXPECT_EQ(map, nullptr);
    EXPECT_EQ(count, 0u);
}

} // namespace
