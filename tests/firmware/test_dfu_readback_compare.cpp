// Verification that cannot be fooled by a short or missing read-back, and
// erasing that stops exactly at an element's end.
#include "firmware/STDFUFiles.h"
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuVerify.h"

using namespace simdfu;

namespace {

// Adds nothing to SimulatedDfuTest, so each TEST_F below starts from that fixture's setup
// unchanged.
class DfuVerify : public SimulatedDfuTest { };

TEST(DfuImageCompare, ShortOrMissingReadBackReportsTheFirstMissingAddress)
{
    const std::vector<std::uint8_t> a = Pattern(300, 1), b = Pattern(64, 2);
    auto image = [](std::vector<TDfuElement> elements) {
        TDfuImage i;
        i.Elements = std::move(elements);
        return i;
    };
    const TDfuImage file = image({{0x08000000, a}, {0x08004000, b}});
    struct TCase {
        const char *What;
        TDfuImage Read;
        bool Equal;
        std::uint32_t Address;
    };
    // Element a has 300 bytes, so dropping one leaves offset 299 unread: 0x08000000 + 299. Element
    // b has 64, so a 65-byte read first goes past it at 0x08004000 + 64 = 0x08004040. An empty or
    // missing element is reported at its own start, and an empty read at the first element's
    // start.
    const TCase cases[] = {
        {"identical", file, true, 0},
        {"first element short by one",
         image({{0x08000000, std::vector<std::uint8_t>(a.begin(), a.end() - 1)}, {0x08004000, b}}), false,
         0x08000000 + 299},
        {"second element empty", image({{0x08000000, a}, {0x08004000, {}}}), false, 0x08004000},
        {"second element missing", image({{0x08000000, a}}), false, 0x08004000},
        {"nothing read", image({}), false, 0x08000000},
        {"read longer than the file", image({{0x08000000, a}, {0x08004000, Pattern(65, 2)}}), false, 0x08004040},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        const TDfuVerifyResult diff = CompareDfuImages(file, c.Read);
        // Address is compared only for unequal rows; the identical row's value is never read.
        EXPECT_EQ(diff.Kind == TDfuVerifyResult::TKind::Equal, c.Equal);
        if (!c.Equal) {
            EXPECT_EQ(diff.Address, c.Address);
        }
    }
}

TEST_F(DfuVerify, AnElementEndingOnASectorBoundaryErasesNothingBeyondIt)
{
    struct TCase {
        const char *What;
        std::uint32_t Address;
        std::uint32_t Length;
        std::vector<std::uint32_t> Erased;
        bool NextByteKept; // the byte after the element lies in a sector not erased
    };
    // Sectors here are 0x4000 long, as the rows' start addresses show. 0x08003000 + 0x1000 ends at
    // 0x08004000, sector 1's first byte, yet marks only sector 0. One byte over, 0x08003FFF + 2
    // touches 0x08004000, so sector 1 is erased too and the byte after the element, 0x08004001,
    // reads 0xFF.
    const TCase cases[] = {
        {"exactly sector 0", 0x08000000, 0x4000, {0x08000000}, true},
        {"tail of sector 0", 0x08003000, 0x1000, {0x08000000}, true},
        {"sectors 1 to 3 exactly", 0x08004000, 0xC000, {0x08004000, 0x08008000, 0x0800C000}, true},
        {"one byte over", 0x08003FFF, 2, {0x08000000, 0x08004000}, false},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        TSimulatedBootloader &sim = Plug();
        // A 0x42 at the first byte past the element survives only if that byte's sector was not
        // erased.
        sim.SetMemory(c.Address + c.Length, {0x42});
        const std::uint32_t image = Image({{c.Address, Pattern(c.Length, 3)}});

        // The map entries the file library marks for the erase agree.
        MAPPING *map = nullptr;
        std::uint32_t count = 0;
        ASSERT_EQ(STDFUPRT_CreateMappingFromDevice(sim.InterfacePath().c_str(), &map, &count), STDFU_NOERROR);
        // The library's sector marking is checked before the device erases anything, then compared
        // with the sectors the simulated device reports erasing.
        ASSERT_EQ(STDFUFILES_FilterImageForOperation(image, &map[0], DfuOperation::Erase, false), STDFU_NOERROR);
        std::vector<std::uint32_t> marked;
        for (std::uint32_t i = 0; i < map[0].NbSectors; ++i)
            if (map[0].pSectors[i].UseForOperation)
                marked.push_back(+map[0].pSectors[i].dwStartAddress); // a copy: the record is packed
        STDFUPRT_DestroyMapping(&map);
        EXPECT_EQ(marked, c.Erased);

        ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
        EXPECT_EQ(sim.Stats().ErasedAddresses, c.Erased);
        EXPECT_EQ(sim.Memory(c.Address + c.Length, 1)[0], c.NextByteKept ? 0x42 : 0xFF);
    }
}

// The partial upload leaves the file's offset 4000 without a counterpart, and that is the address
// reported. The full upload differs only where bit 0 of the last byte is flipped.
TEST_F(DfuVerify, ReadBackThroughTheLibraryCatchesAFlippedBitAndAShortElement)
{
    TSimulatedBootloader &sim = Plug();
    const std::uint32_t image = Image({{0x08000000, Pattern(5000, 4)}});
    ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    ASSERT_EQ(+Run(DfuOperation::Upgrade, image).ErrorCode, STDFU_NOERROR);
    // Read back only the first 4000 bytes: the comparison must not call
    // that equal.
    const std::uint32_t partial = Image({{0x08000000, std::vector<std::uint8_t>(4000, 0)}});
    ASSERT_EQ(+Run(DfuOperation::Upload, partial).ErrorCode, STDFU_NOERROR);
    TDfuVerifyResult diff = CompareDfuImages(image, partial);
    EXPECT_EQ(diff.Kind, TDfuVerifyResult::TKind::Different);
    EXPECT_EQ(diff.Address, 0x08000000u + 4000);
    // Armed after the partial upload, so only the full upload sees the flipped bit.
    sim.FlipBitOnRead(0x08000000 + 4999, 0x01);
    const std::uint32_t full = BlankCopy(image);
    ASSERT_EQ(+Run(DfuOperation::Upload, full).ErrorCode, STDFU_NOERROR);
    diff = CompareDfuImages(image, full);
    EXPECT_EQ(diff.Kind, TDfuVerifyResult::TKind::Different);
    EXPECT_EQ(diff.Address, 0x08000000u + 4999);
}

} // namespace
