// The STDFUFILES_ image functions: handles, elements, duplicates, images from
// a memory map and filtering for an operation.

#include "firmware/HexFixtures.h"
#include "firmware/STDFUFiles.h"
#include "firmware/uDfuSeFile.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

using namespace hexfixtures;

namespace {

// A handle to an image holding AElements (through a HEX file, the way the
// window gets its images).
TDfuHandle ImageOf(const std::vector<TDfuElement> &AElements, uint8_t AAlternate = 0)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("i.hex");
    WriteFile(path, HexText(AElements));
    TDfuHandle h = DFU_NO_HANDLE;
    EXPECT_EQ(STDFUFILES_ImageFromFile(path.toLocal8Bit().constData(), &h, AAlternate), STDFUFILES_NOERROR)
        << STDFUFILES_GetLastErrorText();
    return h;
}

std::vector<TDfuElement> ElementsOf(TDfuHandle AImage)
{
    std::vector<TDfuElement> out;
    uint32_t n = 0;
    EXPECT_EQ(STDFUFILES_GetImageNbElement(AImage, &n), STDFUFILES_NOERROR);
    for (uint32_t i = 0; i < n; ++i) {
        DfuImageElement e{};
        EXPECT_EQ(STDFUFILES_GetImageElement(AImage, i, &e), STDFUFILES_NOERROR);
        TDfuElement copy{e.Address, std::vector<uint8_t>(e.DataLength)};
        e.Data = copy.Data.data();
        EXPECT_EQ(STDFUFILES_GetImageElement(AImage, i, &e), STDFUFILES_NOERROR);
        out.push_back(copy);
    }
    return out;
}

// Memory map of a small part: 4 x 16 KiB writable flash, one 64 KiB sector,
// a read-only 2 KiB system area and 16 bytes of erasable but not writable
// option bytes, listed out of address order.
struct TMap {
    std::vector<MAPPINGSECTOR> Sectors;
    MAPPING Map{};
    TMap()
    {
        const uint32_t g = DFU_SECTOR_READABLE | DFU_SECTOR_ERASABLE | DFU_SECTOR_WRITABLE;
        Sectors = {{0x08010000, 0, 4, 0x10000, uint8_t(g), 7},
                   {0x08000000, 0, 0, 0x4000, uint8_t(g), 7},
                   {0x08004000, 0, 1, 0x4000, uint8_t(g), 7},
                   {0x08008000, 0, 2, 0x4000, uint8_t(g), 7},
                   {0x0800C000, 0, 3, 0x4000, uint8_t(g), 7},
                   {0x1FFF0000, 0, 0, 0x800, DFU_SECTOR_READABLE, 7},
                   {0x1FFFC000, 0, 0, 16, DFU_SECTOR_READABLE | DFU_SECTOR_ERASABLE, 7}};
        Map.nAlternate = 0;
        std::strcpy(Map.Name, "Internal Flash  ");
        Map.NbSectors = uint32_t(Sectors.size());
        Map.pSectors = Sectors.data();
    }
    std::vector<uint32_t> Marked() const
    {
        std::vector<uint32_t> out;
        for (const MAPPINGSECTOR &s : Sectors)
            if (s.UseForOperation)
                out.push_back(uint32_t{s.dwStartAddress});
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(Images, UnknownHandlesAreRefused)
{
    const TDfuHandle image = ImageOf({{0x08000000, {1, 2, 3}}});
    TDfuHandle gone = ImageOf({{0x08000000, {1}}});
    const TDfuHandle goneValue = gone;
    ASSERT_EQ(STDFUFILES_DestroyImage(&gone), STDFUFILES_NOERROR);
    EXPECT_EQ(gone, DFU_NO_HANDLE);

    QTemporaryDir dir;
    TDfuHandle file = DFU_NO_HANDLE;
    ASSERT_EQ(STDFUFILES_CreateNewDFUFile(dir.filePath("f.dfu").toLocal8Bit().constData(), &file, 1, 2, 3),
              STDFUFILES_NOERROR);

    TMap map;
    // Zero, a destroyed handle, a file handle where an image belongs, a value never given.
    for (const TDfuHandle bad : {DFU_NO_HANDLE, goneValue, file, TDfuHandle(0xDEADBEEF)}) {
        SCOPED_TRACE(bad);
        uint8_t alt = 0;
        uint32_t n = 0;
        DfuImageElement e{};
        TDfuHandle out = DFU_NO_HANDLE;
        EXPECT_EQ(STDFUFILES_SetImageName(bad, "x"), STDFUFILES_BADPARAMETER);
        EXPECT_EQ(STDFUFILES_GetImageAlternate(bad, &alt), STDFUFILES_BADPARAMETER);
        EXPECT_EQ(STDFUFILES_GetImageNbElement(bad, &n), STDFUFILES_BADPARAMETER);
        EXPECT_EQ(STDFUFILES_GetImageElement(bad, 0, &e), STDFUFILES_BADPARAMETER);
        EXPECT_EQ(STDFUFILES_GetImageSize(bad), 0u);
        EXPECT_EQ(STDFUFILES_DuplicateImage(bad, &out), STDFUFILES_BADPARAMETER);
        EXPECT_EQ(out, DFU_NO_HANDLE);
        EXPECT_EQ(STDFUFILES_FilterImageForOperation(bad, &map.Map, DfuOperation::Upgrade, false),
                  STDFUFILES_BADPARAMETER);
        if (bad != file) {
            EXPECT_EQ(STDFUFILES_AppendImageToDFUFile(file, bad), STDFUFILES_BADPARAMETER);
            TDfuHandle copy = bad;
            EXPECT_EQ(STDFUFILES_DestroyImage(&copy),
                      bad == DFU_NO_HANDLE ? STDFUFILES_NOERROR : STDFUFILES_BADPARAMETER);
        }
    }
    // An image handle where a file belongs.
    EXPECT_EQ(STDFUFILES_AppendImageToDFUFile(image, image), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(STDFUFILES_CloseDFUFile(image), STDFUFILES_BADPARAMETER);
    EXPECT_FALSE(STDFUFILES_GetLastErrorText().empty());

    EXPECT_EQ(STDFUFILES_CloseDFUFile(file), STDFUFILES_NOERROR);
    EXPECT_EQ(STDFUFILES_CloseDFUFile(file), STDFUFILES_BADPARAMETER); // closed means gone
    TDfuHandle h = image;
    EXPECT_EQ(STDFUFILES_DestroyImage(&h), STDFUFILES_NOERROR);
    EXPECT_EQ(STDFUFILES_DestroyImage(nullptr), STDFUFILES_BADPARAMETER);
}

TEST(Images, ElementAccessWithAndWithoutBuffer)
{
    const std::vector<uint8_t> a = RandomBytes(300, 1), b = RandomBytes(5, 2);
    TDfuHandle h = ImageOf({{0x08000000, a}, {0x08001000, b}});
    EXPECT_EQ(STDFUFILES_GetImageSize(h), 305u);
    EXPECT_EQ(ElementsOf(h), (std::vector<TDfuElement>{{0x08000000, a}, {0x08001000, b}}));

    DfuImageElement e{};
    ASSERT_EQ(STDFUFILES_GetImageElement(h, 1, &e), STDFUFILES_NOERROR);
    EXPECT_EQ(e.Address, 0x08001000u);
    EXPECT_EQ(e.DataLength, 5u);
    EXPECT_EQ(STDFUFILES_GetImageElement(h, 2, &e), STDFUFILES_BADPARAMETER);

    // A buffer smaller than the element gets nothing written, not even past its end.
    std::vector<uint8_t> buffer(300, 0xAA);
    e = DfuImageElement{0, 100, buffer.data()};
    EXPECT_EQ(STDFUFILES_GetImageElement(h, 0, &e), STDFUFILES_BUFFERTOOSMALL);
    EXPECT_EQ(e.DataLength, 300u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(300, 0xAA));
    // A larger buffer gets the element and the length it holds.
    e = DfuImageElement{0, 300, buffer.data()};
    ASSERT_EQ(STDFUFILES_GetImageElement(h, 1, &e), STDFUFILES_NOERROR);
    EXPECT_EQ(e.DataLength, 5u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), buffer.begin()));
    EXPECT_EQ(buffer[5], 0xAA);
    STDFUFILES_DestroyImage(&h);
}

TEST(Images, DuplicateIsIndependent)
{
    const std::vector<uint8_t> a = RandomBytes(64, 3);
    TDfuHandle original = ImageOf({{0x08000000, a}}, 2);
    ASSERT_EQ(STDFUFILES_SetImageName(original, "ST..."), STDFUFILES_NOERROR);
    TDfuHandle copy = DFU_NO_HANDLE;
    ASSERT_EQ(STDFUFILES_DuplicateImage(original, &copy), STDFUFILES_NOERROR);
    EXPECT_NE(copy, original);
    EXPECT_EQ(DfuImageSnapshot(copy), DfuImageSnapshot(original));

    // Writing read-back data into the copy and renaming it leave the original as it was.
    const std::vector<uint8_t> z(64, 0);
    ASSERT_TRUE(DfuImageSetElementData(copy, 0, z.data(), z.size()));
    ASSERT_EQ(STDFUFILES_SetImageName(copy, "other"), STDFUFILES_NOERROR);
    EXPECT_EQ(ElementsOf(original), (std::vector<TDfuElement>{{0x08000000, a}}));
    EXPECT_EQ(DfuImageSnapshot(original)->Name, "ST...");
    uint8_t alt = 0;
    ASSERT_EQ(STDFUFILES_GetImageAlternate(copy, &alt), STDFUFILES_NOERROR);
    EXPECT_EQ(alt, 2);
    // Destroying the original leaves the copy usable.
    STDFUFILES_DestroyImage(&original);
    EXPECT_EQ(ElementsOf(copy), (std::vector<TDfuElement>{{0x08000000, z}}));
    STDFUFILES_DestroyImage(&copy);
}

struct TFilterCase {
    const char *Name;
    std::vector<TDfuElement> Elements;
    uint32_t Operation;
    bool Ok;
    std::vector<uint32_t> Marked; // sector starts marked on success
};

TEST(Images, FilterKeepsDataInUsableSectorsAndRefusesTheRest)
{
    const std::vector<uint8_t> d16 = RandomBytes(16, 4);
    const std::vector<TFilterCase> cases = {
        {"download_in_one_sector", {{0x08000010, d16}}, DfuOperation::Upgrade, true, {0x08000000}},
        {"download_across_sectors",
         {{0x08003FF8, d16}, {0x08010000, d16}},
         DfuOperation::Upgrade,
         true,
         {0x08000000, 0x08004000, 0x08010000}},
        {"download_into_read_only_area", {{0x08000000, d16}, {0x1FFF0000, d16}}, DfuOperation::Upgrade, false, {}},
        {"download_past_the_flash", {{0x0801FFF8, d16}}, DfuOperation::Upgrade, false, {}},
        {"download_outside_any_sector", {{0x20000000, d16}}, DfuOperation::Upgrade, false, {}},
        {"download_into_option_bytes", {{0x1FFFC000, d16}}, DfuOperation::Upgrade, false, {}},
        {"erase_option_bytes", {{0x1FFFC000, d16}}, DfuOperation::Erase, true, {0x1FFFC000}},
        {"erase_read_only_area", {{0x1FFF0000, d16}}, DfuOperation::Erase, false, {}},
        {"upload_read_only_area",
         {{0x0800C000, d16}, {0x1FFF0000, d16}},
         DfuOperation::Upload,
         true,
         {0x0800C000, 0x1FFF0000}},
        {"leave_needs_a_mapped_address", {{0x08000000, d16}}, DfuOperation::Return, true, {0x08000000}},
        {"leave_outside_the_map", {{0x30000000, d16}}, DfuOperation::Return, false, {}},
        {"unknown_operation", {{0x08000000, d16}}, 9, false, {}},
    };
    for (const TFilterCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TMap map;
        TDfuHandle h = ImageOf(c.Elements);
        const TDfuResult r = STDFUFILES_FilterImageForOperation(h, &map.Map, c.Operation, false);
        const std::optional<TDfuImage> after = DfuImageSnapshot(h);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->Elements, c.Elements); // never dropped, never changed
        if (c.Ok) {
            EXPECT_EQ(r, STDFUFILES_NOERROR) << STDFUFILES_GetLastErrorText();
            EXPECT_EQ(map.Marked(), c.Marked);
            std::vector<uint32_t> sectors;
            for (const TDfuImageSector &s : after->Sectors)
                sectors.push_back(s.StartAddress);
            EXPECT_EQ(sectors, c.Marked);
            EXPECT_EQ(after->FilteredFor, int(c.Operation));
        } else {
            EXPECT_EQ(r, STDFUFILES_BADPARAMETER);
            EXPECT_FALSE(STDFUFILES_GetLastErrorText().empty());
            EXPECT_EQ(map.Marked().size(), map.Sectors.size()); // marks untouched (all were set)
            EXPECT_TRUE(after->Sectors.empty());
        }
        STDFUFILES_DestroyImage(&h);
    }
}

TEST(Images, FilterCanPadToWholeSectors)
{
    TMap map;
    TDfuHandle h = ImageOf({{0x08004002, {0x11, 0x22}}});
    ASSERT_EQ(STDFUFILES_FilterImageForOperation(h, &map.Map, DfuOperation::Upgrade, true), STDFUFILES_NOERROR);
    std::vector<uint8_t> expected(0x4000, 0xFF);
    expected[2] = 0x11;
    expected[3] = 0x22;
    EXPECT_EQ(ElementsOf(h), (std::vector<TDfuElement>{{0x08004000, expected}}));
    STDFUFILES_DestroyImage(&h);
}

TEST(Images, ImageFromMappingCoversTheMap)
{
    TMap map;
    TDfuHandle h = DFU_NO_HANDLE;
    ASSERT_EQ(STDFUFILES_CreateImageFromMapping(&h, &map.Map), STDFUFILES_NOERROR);
    const std::optional<TDfuImage> image = DfuImageSnapshot(h);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Name, "Internal Flash  ");
    EXPECT_EQ(image->Alternate, 0);
    // Flash is one run of sectors; the two system areas are apart.
    ASSERT_EQ(image->Elements.size(), 3u);
    EXPECT_EQ(image->Elements[0].Address, 0x08000000u);
    EXPECT_EQ(image->Elements[0].Data, std::vector<uint8_t>(0x20000, 0xFF));
    EXPECT_EQ(image->Elements[1].Address, 0x1FFF0000u);
    EXPECT_EQ(image->Elements[2].Address, 0x1FFFC000u);
    EXPECT_EQ(STDFUFILES_GetImageSize(h), 0x20000u + 0x800u + 16u);
    // Leaving DFU mode filters it with the same map: accepted.
    EXPECT_EQ(STDFUFILES_SetImageName(h, "Internal Flash  "), STDFUFILES_NOERROR);
    EXPECT_EQ(STDFUFILES_FilterImageForOperation(h, &map.Map, DfuOperation::Return, false), STDFUFILES_NOERROR);
    STDFUFILES_DestroyImage(&h);

    // Bad maps: overlapping sectors, a sector past 4 GiB, sectors without a table.
    for (int bad = 0; bad < 3; ++bad) {
        SCOPED_TRACE(bad);
        TMap m;
        if (bad == 0)
            m.Sectors[2].dwStartAddress = 0x08003000;
        if (bad == 1)
            m.Sectors[0].dwStartAddress = 0xFFFFF000;
        if (bad == 2)
            m.Map.pSectors = nullptr;
        TDfuHandle x = DFU_NO_HANDLE;
        EXPECT_EQ(STDFUFILES_CreateImageFromMapping(&x, &m.Map), STDFUFILES_BADPARAMETER);
        EXPECT_EQ(x, DFU_NO_HANDLE);
    }
}

TEST(Images, DfuFileRoundTripThroughTheApi)
{
    QTemporaryDir dir;
    const QByteArray path = dir.filePath("two.dfu").toLocal8Bit();
    const std::vector<TDfuElement> e0 = {{0x08000000, RandomBytes(1000, 5)}};
    const std::vector<TDfuElement> e1 = {{0x1FFFC000, RandomBytes(16, 6)}};
    TDfuHandle i0 = ImageOf(e0, 0), i1 = ImageOf(e1, 1);
    STDFUFILES_SetImageName(i0, "ST...");
    TDfuHandle file = DFU_NO_HANDLE;
    ASSERT_EQ(STDFUFILES_CreateNewDFUFile(path.constData(), &file, 0x0483, 0xDF11, 0x2200), STDFUFILES_NOERROR);
    ASSERT_EQ(STDFUFILES_AppendImageToDFUFile(file, i1), STDFUFILES_NOERROR);
    ASSERT_EQ(STDFUFILES_AppendImageToDFUFile(file, i0), STDFUFILES_NOERROR);
    STDFUFILES_DestroyImage(&i0); // the file keeps its own copy
    STDFUFILES_DestroyImage(&i1);
    ASSERT_EQ(STDFUFILES_CloseDFUFile(file), STDFUFILES_NOERROR);

    // Without the optional identity out-parameters, and with them.
    uint8_t count = 0;
    TDfuHandle in = DFU_NO_HANDLE;
    ASSERT_EQ(STDFUFILES_OpenExistingDFUFile(path.constData(), &in, nullptr, nullptr, nullptr, &count),
              STDFUFILES_NOERROR);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(STDFUFILES_AppendImageToDFUFile(in, ImageOf(e0)), STDFUFILES_WRONGMODE);
    TDfuHandle r1 = DFU_NO_HANDLE, r0 = DFU_NO_HANDLE, none = DFU_NO_HANDLE;
    ASSERT_EQ(STDFUFILES_ReadImageFromDFUFile(in, 0, &r1), STDFUFILES_NOERROR);
    ASSERT_EQ(STDFUFILES_ReadImageFromDFUFile(in, 1, &r0), STDFUFILES_NOERROR);
    EXPECT_EQ(STDFUFILES_ReadImageFromDFUFile(in, 2, &none), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(STDFUFILES_ReadImageFromDFUFile(in, -1, &none), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(STDFUFILES_CloseDFUFile(in), STDFUFILES_NOERROR);
    uint8_t alt = 9;
    ASSERT_EQ(STDFUFILES_GetImageAlternate(r1, &alt), STDFUFILES_NOERROR);
    EXPECT_EQ(alt, 1);
    ASSERT_EQ(STDFUFILES_GetImageAlternate(r0, &alt), STDFUFILES_NOERROR);
    EXPECT_EQ(alt, 0);
    EXPECT_EQ(ElementsOf(r0), e0);
    EXPECT_EQ(ElementsOf(r1), e1);
    EXPECT_EQ(DfuImageSnapshot(r0)->Name, "ST...");

    uint16_t vid = 0, pid = 0, bcd = 0;
    ASSERT_EQ(STDFUFILES_OpenExistingDFUFile(path.constData(), &in, &vid, &pid, &bcd, &count), STDFUFILES_NOERROR);
    EXPECT_EQ(vid, 0x0483);
    EXPECT_EQ(pid, 0xDF11);
    EXPECT_EQ(bcd, 0x2200);
    STDFUFILES_CloseDFUFile(in);

    // A damaged file is refused with a code that says why.
    QByteArray bytes = ReadFile(dir.filePath("two.dfu"));
    bytes[400] = char(bytes[400] ^ 0x10);
    WriteFile(dir.filePath("bad.dfu"), bytes.toStdString());
    EXPECT_EQ(STDFUFILES_OpenExistingDFUFile(dir.filePath("bad.dfu").toLocal8Bit().constData(), &in, nullptr, nullptr,
                                             nullptr, &count),
              STDFUFILES_BADCRC);
    EXPECT_EQ(STDFUFILES_OpenExistingDFUFile(dir.filePath("none.dfu").toLocal8Bit().constData(), &in, nullptr, nullptr,
                                             nullptr, &count),
              STDFUFILES_OPENFAILED);
    WriteFile(dir.filePath("short.dfu"), bytes.left(20).toStdString());
    EXPECT_EQ(STDFUFILES_OpenExistingDFUFile(dir.filePath("short.dfu").toLocal8Bit().constData(), &in, nullptr, nullptr,
                                             nullptr, &count),
              STDFUFILES_BADFORMAT);
    STDFUFILES_DestroyImage(&r0);
    STDFUFILES_DestroyImage(&r1);
}

TEST(Images, HandlesStayUniqueAcrossThreads)
{
    const size_t before = DfuImageCount();
    constexpr int Threads = 4, PerThread = 2000;
    std::vector<std::vector<TDfuHandle>> seen(Threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t)
        workers.emplace_back([t, &seen] {
            for (int i = 0; i < PerThread; ++i) {
                TDfuImage image;
                image.Elements = {{uint32_t(i), {uint8_t(t)}}};
                TDfuHandle h = DfuImageRegister(image);
                seen[size_t(t)].push_back(h);
                // Read it back: it must be ours, not another thread's.
                DfuImageRead(h, [&](const TDfuImage &img) { seen[size_t(t)].push_back(img.Elements[0].Data[0] == t); });
                if (i % 2)
                    STDFUFILES_DestroyImage(&h);
            }
        });
    for (std::thread &w : workers)
        w.join();
    std::set<TDfuHandle> unique;
    for (const auto &v : seen)
        for (size_t i = 0; i < v.size(); i += 2) {
            EXPECT_NE(v[i], DFU_NO_HANDLE);
            EXPECT_EQ(v[i + 1], 1u) << "image read back from another thread";
            unique.insert(v[i]);
        }
    EXPECT_EQ(unique.size(), size_t(Threads * PerThread));
    for (const auto &v : seen)
        for (size_t i = 0; i < v.size(); i += 4) {
            TDfuHandle h = v[i];
            STDFUFILES_DestroyImage(&h);
        }
    EXPECT_EQ(DfuImageCount(), before);
}

} // namespace
