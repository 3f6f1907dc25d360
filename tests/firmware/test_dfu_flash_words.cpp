// Flashing parts whose flash words can be programmed once after their erase
// (8, 16 or 32 bytes): whatever the image's layout, every word is written
// once, the flash ends up holding the image and 0xFF around it, and a block
// whose transfer failed half-way is never written twice.
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuMessages.h"
#include "firmware/uDfuOperations.h"

#include <map>

using namespace simdfu;

namespace {

class DfuFlashWords : public SimulatedDfuTest {
protected:
    // Returns a copy of the configuration with ZeroLatency set, so the device is never still busy
    // when it is asked again.
    static TSimBootloaderConfig Fast(TSimBootloaderConfig config)
    {
        config.ZeroLatency = true;
        return config;
    }

    // What the flash must hold over [from, to): the elements' bytes, 0xFF
    // elsewhere.
    static std::vector<std::uint8_t> Expected(const std::vector<TDfuElement> &elements, std::uint32_t from,
                                              std::uint32_t to)
    {
        // Each element is copied at offset Address - from, so every element must lie inside [from,
        // to). For example, 5000 bytes at 0x08000005 with from = 0x08000000 fill bytes 5 to 5004,
        // and the rest stays 0xFF.
        std::vector<std::uint8_t> out(to - from, 0xFF);
        for (const TDfuElement &e : elements)
            std::copy(e.Data.begin(), e.Data.end(), out.begin() + (e.Address - from));
        return out;
    }

    // Start addresses of the pages of `pageSize` the elements' bytes touch.
    static std::vector<std::uint32_t> PagesTouched(const std::vector<TDfuElement> &elements, std::uint32_t pageSize)
    {
        // Each element's start is rounded down to a page, then the loop steps by pageSize while
        // below End(). A page is appended only if it is above the last one, which gives an
        // ascending list without duplicates as long as the elements come in address order. For
        // example, 40 bytes at 0x080007F0 with 2048-byte pages end at 0x08000818 and touch
        // 0x08000000 and 0x08000800.
        std::vector<std::uint32_t> pages;
        for (const TDfuElement &e : elements)
            for (std::uint64_t p = e.Address / pageSize * pageSize; p < e.End(); p += pageSize)
                if (pages.empty() || pages.back() < p)
                    pages.push_back(static_cast<std::uint32_t>(p));
        return pages;
    }
};

TEST_F(DfuFlashWords, EveryLayoutIsWrittenOnceAWordForEachWordSize)
{
    struct TCase {
        const char *What;
        std::vector<TDfuElement> Elements;
    };
    const TCase cases[] = {
        {"element off a word boundary", {{0x08000005, Pattern(5000, 1)}}},
        {"gap shorter than a word", {{0x08000000, Pattern(100, 2)}, {0x08000066, Pattern(300, 3)}}},
        {"block boundary inside a word", {{0x08000810, Pattern(6000, 4)}}},
        {"a single byte", {{0x08000801, {0x5A}}}},
        {"two elements in one page", {{0x08001000, Pattern(64, 5)}, {0x08001403, Pattern(61, 6)}}},
        {"elements a word apart across blocks",
         {{0x08000004, Pattern(2050, 7)}, {0x08000820, Pattern(10, 8)}, {0x0800083F, Pattern(2100, 9)}}},
    };
    for (const std::uint32_t word : {8u, 16u, 32u}) {
        for (const TCase &c : cases) {
            // Each word size runs every layout on a freshly plugged L4 device, erased and then
            // upgraded. A WordsReprogrammed of 0 shows each word was programmed once, and the
            // erase list must equal exactly the 2 KiB pages the bytes touch.
            SCOPED_TRACE(std::string(c.What) + ", " + std::to_string(word) + "-byte words");
            TSimBootloaderConfig config = Fast(TSimBootloaderConfig::L4());
            config.WordSize = word;
            TSimulatedBootloader &sim = Plug(config);
            const std::uint32_t image = Image(c.Elements);
            ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
            const DfuOperationContext st = Run(DfuOperation::Upgrade, image);
            EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR) << DfuFailureText(st);
            EXPECT_EQ(sim.Stats().WordsReprogrammed, 0);
            const std::vector<std::uint32_t> pages = PagesTouched(c.Elements, 2048);
            EXPECT_EQ(sim.Stats().ErasedAddresses, pages);
            // The checked span runs from the first touched page to the end of the last one, so
            // 0xFF padding around and between the elements is verified too.
            const std::uint32_t from = pages.front(), to = pages.back() + 2048;
            EXPECT_EQ(sim.Memory(from, to - from), Expected(c.Elements, from, to));
            // The image itself keeps the file's bytes.
            EXPECT_EQ(DfuImageSnapshot(image)->Elements, c.Elements);
        }
    }
}

TEST_F(DfuFlashWords, WideningStaysInsideSectorsSmallerThanAWord)
{
    // Sector 0x1FFF7800 is only 16 bytes, so widening to a 32-byte word there must stop at the
    // sector's end.
    const std::vector<TDfuSector> sectors = {{0x08000000, 0x800, 7}, {0x1FFF7800, 16, 7}};
    struct TCase {
        const char *What;
        std::vector<TDfuElement> In;
        std::vector<TDfuElement> Out;
    };
    const std::vector<std::uint8_t> ff(32, 0xFF);
    // Returns a copy of v with bytes placed starting at offset at.
    auto with = [](std::vector<std::uint8_t> v, std::size_t at, std::vector<std::uint8_t> bytes) {
        std::copy(bytes.begin(), bytes.end(), v.begin() + at);
        return v;
    };
    // Widening rounds each element out to whole 32-byte words and pads with 0xFF. Elements that
    // share a word, or whose words are adjacent (0x1F and 0x21 fall in consecutive words), become
    // one element. Elements with a full word between them, such as 0x00 and 0x40, stay separate.
    const TCase cases[] = {
        {"option bytes: 16 of 32",
         {{0x1FFF7804, {1, 2}}},
         {{0x1FFF7800, with(std::vector<std::uint8_t>(16, 0xFF), 4, {1, 2})}}},
        {"two elements in one word joined",
         {{0x08000001, {1}}, {0x0800001F, {2}}},
         {{0x08000000, with(with(ff, 1, {1}), 31, {2})}}},
        {"elements whose words touch joined",
         {{0x0800001F, {1}}, {0x08000020, {}}, {0x08000021, {2}}},
         {{0x08000000, with(with(std::vector<std::uint8_t>(64, 0xFF), 31, {1}), 33, {2})}}},
        {"a word apart stays apart",
         {{0x08000000, {1}}, {0x08000040, {2}}},
         {{0x08000000, with(ff, 0, {1})}, {0x08000040, with(ff, 0, {2})}}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_EQ(DfuWidenToWords(c.In, sectors, 32), c.Out);
    }
}

TEST_F(DfuFlashWords, ATransferSizeThatCutsWordsIsRefusedBeforeErasing)
{
    TSimBootloaderConfig config = Fast(TSimBootloaderConfig::L4());
    // 1000 is not a multiple of the L4 profile's 32-byte word (1000 / 32 = 31.25), so a block
    // would end inside a word.
    config.TransferSize = 1000;
    TSimulatedBootloader &sim = Plug(config);
    const std::uint32_t image = Image({{0x08000000, Pattern(3000, 1)}});
    for (const std::uint32_t op : {DfuOperation::Erase, DfuOperation::Upgrade}) {
        SCOPED_TRACE(op);
        const DfuOperationContext st = Run(op, image);
        EXPECT_EQ(+st.ErrorCode, STDFUPRT_UNSUPPORTEDFEATURE);
        EXPECT_NE(DfuFailureText(st).find("transfer size (1000 bytes) is not a multiple of the 32-byte flash word"),
                  std::string::npos)
            << DfuFailureText(st);
    }
    // The refusal must come before any device work: no erase and no data block.
    EXPECT_TRUE(sim.Stats().ErasedAddresses.empty());
    EXPECT_EQ(sim.Stats().DownloadBlocks, 0);
}

TEST_F(DfuFlashWords, AFamilysPagesAreErasedExactlyWhereTheImageIs)
{
    struct TCase {
        const char *What;
        TSimBootloaderConfig Config;
        std::vector<TDfuElement> Elements;
        std::vector<std::uint32_t> Erased;
    };
    // Each family erases its own page or sector sizes. For L4, 0x08003001 plus 3000 bytes ends at
    // 0x08003BB9 and spans 0x08003000 and 0x08003800. For F7, 2 bytes at 0x08007FFF cross into the
    // 32 KiB sector at 0x08008000. For U5, 8201 bytes from 0x08001FF8 end at 0x08004001 and touch
    // three 8 KiB pages.
    const TCase cases[] = {
        {"L4, 2 KiB pages",
         TSimBootloaderConfig::L4(),
         {{0x080007F0, Pattern(40, 1)}, {0x08003001, Pattern(3000, 2)}},
         {0x08000000, 0x08000800, 0x08003000, 0x08003800}},
        {"G4, 2 KiB pages", TSimBootloaderConfig::G4(), {{0x0807F800, Pattern(2048, 3)}}, {0x0807F800}},
        {"H7, 128 KiB sectors in two banks",
         TSimBootloaderConfig::H7(),
         {{0x0801FFF0, Pattern(32, 4)}, {0x08100010, Pattern(100, 5)}},
         {0x08000000, 0x08020000, 0x08100000}},
        {"F7, 32/128/256 KiB sectors",
         TSimBootloaderConfig::F7(),
         {{0x08007FFF, Pattern(2, 6)}, {0x08020000, Pattern(100, 7)}, {0x0807FFFF, {1}}},
         {0x08000000, 0x08008000, 0x08020000, 0x08040000}},
        {"U5, 8 KiB pages",
         TSimBootloaderConfig::U5(),
         {{0x08001FF8, Pattern(8201, 8)}},
         {0x08000000, 0x08002000, 0x08004000}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        TSimulatedBootloader &sim = Plug(Fast(c.Config));
        const std::uint32_t image = Image(c.Elements);
        ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
        EXPECT_EQ(sim.Stats().ErasedAddresses, c.Erased);
        const DfuOperationContext st = Run(DfuOperation::Upgrade, image);
        EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR) << DfuFailureText(st);
        EXPECT_EQ(sim.Stats().WordsReprogrammed, 0);
        for (const TDfuElement &e : c.Elements)
            EXPECT_EQ(sim.Memory(e.Address, static_cast<std::uint32_t>(e.Data.size())), e.Data);
    }
}

TEST_F(DfuFlashWords, ABlockThatMayHaveBeenTakenIsNeverWrittenTwice)
{
    // 6000 bytes from the middle of page 0x08000000: block 2 runs from
    // 0x08000C00 into the next page.
    const std::vector<TDfuElement> elements = {{0x08000400, Pattern(6000, 1)}};
    struct TCase {
        const char *What;
        TSimAmbiguity How;
        bool Latency; // the device still busy when asked again
        int ReadBacks; // blocks read back to decide
        int Blocks; // data blocks the device wrote
        std::vector<std::uint32_t> ExtraErases;
    };
    // ReadBacks counts the upload blocks used to decide whether the ambiguous block landed, and
    // Blocks counts the downloads. In the half-written case, erasing 0x08000800 and 0x08001000
    // costs two downloads beyond the three blocks, 5 in all.
    const TCase cases[] = {
        {"answer to the status lost: asked again", TSimAmbiguity::StatusLost, false, 0, 3, {}},
        {"answer lost, device still busy: waited for", TSimAmbiguity::StatusLost, true, 0, 3, {}},
        {"request failed after the device took it", TSimAmbiguity::TakenRequestFails, false, 0, 3, {}},
        {"written, device left in dfuERROR: read back equal", TSimAmbiguity::StatusLostThenError, false, 1, 3, {}},
        {"never arrived: read back blank, sent again", TSimAmbiguity::RequestLost, false, 1, 3, {}},
        {"half written: its pages erased and written again",
         TSimAmbiguity::StatusLostHalfWritten,
         false,
         1,
         5,
         {0x08000800, 0x08001000}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.What);
        TSimBootloaderConfig config = TSimBootloaderConfig::L4();
        config.ZeroLatency = !c.Latency;
        config.EraseMsPerPage = 1;
        config.ProgramMsPerKiB = 10;
        TSimulatedBootloader &sim = Plug(config);
        const std::uint32_t image = Image(elements);
        ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
        // Clearing the stats after the erase leaves ErasedAddresses holding only the erases done
        // during the upgrade itself.
        sim.ResetStats();
        sim.AmbiguousBlock(2, c.How);
        const DfuOperationContext st = Run(DfuOperation::Upgrade, image);
        EXPECT_EQ(+st.ErrorCode, STDFU_NOERROR) << DfuFailureText(st);
        const TSimBootloaderStats s = sim.Stats();
        EXPECT_EQ(s.WordsReprogrammed, 0);
        EXPECT_EQ(s.AbortsRefused, 0);
        EXPECT_EQ(s.UploadBlocks, c.ReadBacks);
        EXPECT_EQ(s.DownloadBlocks, c.Blocks);
        EXPECT_EQ(s.ErasedAddresses, c.ExtraErases);
        EXPECT_EQ(sim.Memory(0x08000000, 0x2000), Expected(elements, 0x08000000, 0x08002000));
    }
}

TEST_F(DfuFlashWords, ABlockThatKeepsFailingIsGivenUpWithItsMessage)
{
    // The block never arrives, again and again: read back blank each time,
    // sent again at most four times, then given up. Nothing was written twice.
    TSimulatedBootloader &sim = Plug(Fast(TSimBootloaderConfig::L4()));
    const std::uint32_t image = Image({{0x08000000, Pattern(5000, 2)}});
    ASSERT_EQ(+Run(DfuOperation::Erase, image).ErrorCode, STDFU_NOERROR);
    // Every attempt at block 3 stalls and is followed by one read-back. Stalls and UploadBlocks
    // therefore both equal kMaxAttempts when the operation gives up with RETRYERROR. Block 3 sits
    // at 0x08000800, so that page must still be blank.
    sim.StallDownloadBlock(3, -1);
    const DfuOperationContext st = Run(DfuOperation::Upgrade, image);
    EXPECT_EQ(+st.ErrorCode, STDFUPRT_RETRYERROR);
    EXPECT_EQ(DfuFailureText(st),
              "transfers kept failing (dfuERROR, errSTALLEDPKT); request: Download Request, block 3");
    EXPECT_EQ(sim.Stats().Stalls, TDfuOperation::kMaxAttempts);
    EXPECT_EQ(sim.Stats().UploadBlocks, TDfuOperation::kMaxAttempts);
    EXPECT_EQ(sim.Stats().WordsReprogrammed, 0);
    EXPECT_EQ(sim.Memory(0x08000800, 2048), std::vector<std::uint8_t>(2048, 0xFF));
}

TEST_F(DfuFlashWords, ClassRequestsNeedTheClaim)
{
    TSimulatedBootloader &sim = Plug();
    TDfuResult r = STDFU_NOERROR;
    TDfuDevice device(DfuTransports::CreateByPath(sim.InterfacePath(), r));
    // Opened with false, the interface stays unclaimed: GetStatus fails with TRANSFERERROR and the
    // simulator counts one unclaimed request. After SelectAlternate(0), the same request succeeds
    // and reports state 2.
    ASSERT_EQ(device.Open(false), STDFU_NOERROR);
    DFUSTATUS st{};
    EXPECT_EQ(device.GetStatus(st), STDFU_TRANSFERERROR);
    EXPECT_EQ(sim.Stats().Unclaimed, 1);
    ASSERT_EQ(device.SelectAlternate(0), STDFU_NOERROR);
    EXPECT_EQ(device.GetStatus(st), STDFU_NOERROR);
    EXPECT_EQ(+st.bState, 2); // dfuIDLE
    device.Close();
}

} // namespace
