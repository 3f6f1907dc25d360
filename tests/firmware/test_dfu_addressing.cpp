// Where data blocks land: a device computes a block's address as pointer +
// (wBlockNum - 2) x size, reading size either as the descriptor's
// wTransferSize or as the request's length. Flashing, reading back and
// leaving must come out right under either reading.
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuOperations.h"
#include "firmware/uDfuVerify.h"

using namespace simdfu;

namespace {

class DfuAddressing : public SimulatedDfuTest, public ::testing::WithParamInterface<TSimAddressReading> { };

TEST_P(DfuAddressing, FullCycleLandsEveryByteWhereItBelongs)
{
    TSimBootloaderConfig config = FastBootloader();
    config.AddressReading = GetParam();
    TSimulatedBootloader &sim = Plug(config);
    // Short last blocks after full ones (5000 = 2 x 2048 + 904; 6244 = 3 x
    // 2048 + 100), a single short block, and one element of whole blocks.
    const std::uint32_t image = Image({{0x08000000, Pattern(5000, 1)},
                                       {0x08004000, Pattern(3 * 2048 + 100, 2)},
                                       {0x08008000, Pattern(700, 3)},
                                       {0x08010000, Pattern(4096, 4)}});

    ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    ASSERT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    EXPECT_EQ(sim.Memory(0x08000000, 5000), Pattern(5000, 1));
    EXPECT_EQ(sim.Memory(0x08004000, 3 * 2048 + 100), Pattern(3 * 2048 + 100, 2));
    EXPECT_EQ(sim.Memory(0x08008000, 700), Pattern(700, 3));
    EXPECT_EQ(sim.Memory(0x08010000, 4096), Pattern(4096, 4));
    // Nothing was written past the ends (erased flash reads 0xFF).
    EXPECT_EQ(sim.Memory(0x08000000 + 5000, 2048), std::vector<std::uint8_t>(2048, 0xFF));
    EXPECT_EQ(sim.Memory(0x08004000 + 3 * 2048 + 100, 2048), std::vector<std::uint8_t>(2048, 0xFF));

    // A read-back of a device whose flash holds other bytes just past each
    // element: a short block read at the wrong address would pick them up.
    const std::uint32_t readBack = BlankCopy(image);
    const DfuOperationContext st = Run(DfuOperation::Upload, readBack);
    ASSERT_EQ(+st.ErrorCode, STDFU_NOERROR);
    const TDfuVerifyResult diff = CompareDfuImages(image, readBack);
    EXPECT_EQ(diff.Kind, TDfuVerifyResult::TKind::Equal) << "first difference at 0x" << std::hex << diff.Address;

    ASSERT_EQ(+Run(DfuOperation::Return, DFU_NO_HANDLE).ErrorCode, STDFU_NOERROR);
    EXPECT_TRUE(sim.Stats().HasJumped);
    EXPECT_EQ(sim.Stats().JumpAddress, 0x08000000u);
}

TEST_P(DfuAddressing, ReadBackOfAShortLastBlockReadsItsOwnAddress)
{
    TSimBootloaderConfig config = FastBootloader();
    config.AddressReading = GetParam();
    TSimulatedBootloader &sim = Plug(config);
    // The device's flash: a distinct pattern everywhere, read without writing.
    const std::vector<std::uint8_t> flash = Pattern(16384, 9);
    sim.SetMemory(0x08000000, flash);
    const std::uint32_t window = Image({{0x08000100, std::vector<std::uint8_t>(2 * 2048 + 10, 0)}});
    ASSERT_EQ(+Run(DfuOperation::Upload, window).ErrorCode, STDFU_NOERROR);
    const std::vector<std::uint8_t> read = DfuImageSnapshot(window)->Elements[0].Data;
    EXPECT_EQ(read, std::vector<std::uint8_t>(flash.begin() + 0x100, flash.begin() + 0x100 + 2 * 2048 + 10));
}

INSTANTIATE_TEST_SUITE_P(BothReadings, DfuAddressing,
                         ::testing::Values(TSimAddressReading::TransferSize, TSimAddressReading::RequestLength),
                         [](const auto &info) {
                             return info.param == TSimAddressReading::TransferSize ? std::string("TransferSize")
                                                                                   : std::string("RequestLength");
                         });

} // namespace
