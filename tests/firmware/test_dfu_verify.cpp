// Comparing a read-back image with the file's image through the element
// calls: the first differing address, elements of unequal length or number,
// images the library cannot give, and the box text.
#include "firmware/uDfuVerify.h"

#include "firmware/STDFUFiles.h"
#include "firmware/uDfuImage.h"

#include <gtest/gtest.h>

#include "support/QStringPrinters.h"

#include <vector>

namespace {

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint8_t(seed + i * 7);
    return v;
}

class DfuVerify : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (std::uint32_t h : FImages)
            DfuImageRelease(h);
    }
    std::uint32_t Image(std::vector<TDfuElement> elements)
    {
        TDfuImage image;
        image.Elements = std::move(elements);
        FImages.push_back(DfuImageRegister(std::move(image)));
        return FImages.back();
    }
    std::vector<std::uint32_t> FImages;
};

using TKind = TDfuVerifyResult::TKind;
using std::nullopt;
using std::optional;

TEST_F(DfuVerify, FirstDifferenceOverElementsOfEveryShape)
{
    const auto a = Bytes(300, 1), b = Bytes(40, 9);
    auto changed = a;
    changed[5] ^= 0x10;
    auto changedLate = b;
    changedLate[39] = 0x00;
    const auto shortA = std::vector<std::uint8_t>(a.begin(), a.begin() + 100);

    const struct {
        const char *Name;
        std::vector<TDfuElement> File, Read;
        TKind Kind;
        std::uint32_t Address;
        optional<std::uint8_t> FileByte, ReadByte;
    } rows[] = {
        {"equal",
         {{0x08000000, a}, {0x08020000, b}},
         {{0x08000000, a}, {0x08020000, b}},
         TKind::Equal,
         0,
         nullopt,
         nullopt},
        {"offset 5", {{0x08000000, a}}, {{0x08000000, changed}}, TKind::Different, 0x08000005, a[5], changed[5]},
        {"last byte of the second element",
         {{0x08000000, a}, {0x08020000, b}},
         {{0x08000000, a}, {0x08020000, changedLate}},
         TKind::Different,
         0x08020027,
         b[39],
         0x00},
        {"read element shorter",
         {{0x08000000, a}},
         {{0x08000000, shortA}},
         TKind::Different,
         0x08000064,
         a[100],
         nullopt},
        {"file element shorter",
         {{0x08000000, shortA}},
         {{0x08000000, a}},
         TKind::Different,
         0x08000064,
         nullopt,
         a[100]},
        {"file lacks the second element",
         {{0x08000000, a}},
         {{0x08000000, a}, {0x08020000, b}},
         TKind::Different,
         0x08020000,
         nullopt,
         b[0]},
        {"read lacks the second element",
         {{0x08000000, a}, {0x08020000, b}},
         {{0x08000000, a}},
         TKind::Different,
         0x08020000,
         b[0],
         nullopt},
        {"read element starts later",
         {{0x08000000, a}},
         {{0x08000010, a}},
         TKind::Different,
         0x08000000,
         a[0],
         nullopt},
        {"read element starts earlier",
         {{0x08000010, a}},
         {{0x08000000, a}},
         TKind::Different,
         0x08000000,
         nullopt,
         a[0]},
        {"empty elements compare nothing", {{0x08000000, {}}}, {{0x08000000, {}}}, TKind::Equal, 0, nullopt, nullopt},
        {"no elements", {}, {}, TKind::Equal, 0, nullopt, nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.Name);
        const TDfuVerifyResult r = CompareDfuImages(Image(row.File), Image(row.Read));
        EXPECT_EQ(r.Kind, row.Kind);
        if (row.Kind != TKind::Different)
            continue;
        EXPECT_EQ(r.Address, row.Address);
        EXPECT_EQ(r.FileByte, row.FileByte);
        EXPECT_EQ(r.ReadByte, row.ReadByte);
    }
}

TEST_F(DfuVerify, ImagesTheLibraryCannotGive)
{
    const std::uint32_t good = Image({{0x08000000, Bytes(16, 3)}});
    const std::uint32_t gone = DfuImageRegister(TDfuImage{});
    DfuImageRelease(gone);
    EXPECT_EQ(CompareDfuImages(good, gone).Kind, TKind::ReadElementsUnavailable);
    EXPECT_EQ(CompareDfuImages(gone, good).Kind, TKind::SourceDataUnavailable);
    EXPECT_EQ(CompareDfuImages(good, DFU_NO_HANDLE).Kind, TKind::ReadElementsUnavailable);
}

TEST_F(DfuVerify, ALargeImageIsComparedWhole)
{
    auto big = Bytes(1024 * 1024, 5);
    auto read = big;
    read.back() ^= 1;
    const TDfuVerifyResult r = CompareDfuImages(Image({{0x08000000, big}}), Image({{0x08000000, read}}));
    EXPECT_EQ(r.Kind, TKind::Different);
    EXPECT_EQ(r.Address, 0x08000000u + 1024 * 1024 - 1);
}

TEST(DfuVerifyText, BoxText)
{
    TDfuVerifyResult r;
    r.Kind = TKind::Different;
    r.Address = 0x08000005;
    r.FileByte = 0x5A;
    r.ReadByte = 0x4A;
    EXPECT_EQ(DfuDifferenceText(r),
              QStringLiteral("First Difference at address 0x08000005:\nFile  byte  is  0x5A.\nRead byte is 0x4A."));
    r.ReadByte.reset();
    EXPECT_EQ(DfuDifferenceText(r),
              QStringLiteral("First Difference at address 0x08000005:\nFile  byte  is  0x5A.\nRead byte is missing."));
    r.FileByte.reset();
    r.ReadByte = 0;
    EXPECT_EQ(DfuDifferenceText(r),
              QStringLiteral("First Difference at address 0x08000005:\nFile  byte  is  missing.\nRead byte is 0x00."));
}

} // namespace
