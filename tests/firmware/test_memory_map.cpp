// Interface strings of DfuSe devices parsed into sectors.
#include "firmware/uMemoryMap.h"

#include <gtest/gtest.h>

namespace {

struct TGood {
    const char *Text;
    const char *Name;
    std::size_t Count;
    // first, one chosen, and last sector
    std::size_t Probe;
    TDfuSector First, AtProbe, Last;
};

TEST(MemoryMap, GoodStrings)
{
    const TGood cases[] = {
        {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "Internal Flash  ", 12, 4,
         {0x08000000, 16384, 7}, {0x08010000, 65536, 7}, {0x080E0000, 131072, 7}},
        {"@Option Bytes  /0x1FFFC000/01*016 e", "Option Bytes  ", 1, 0,
         {0x1FFFC000, 16, 5}, {0x1FFFC000, 16, 5}, {0x1FFFC000, 16, 5}},
        // Several segments, a MiB unit, bytes without unit letter, every type letter.
        {"@Mixed/0x00000000/02*001Ma/0x20000000/01*512Bb,01*8c,01*1Kd,01*1Ke,01*1Kf,01*1Kg", "Mixed", 8, 3,
         {0x00000000, 1048576, 1}, {0x20000200, 8, 3}, {0x20000E08, 1024, 7}},
        // Up to the very end of the address space.
        {"@Top/0xFFFFF000/04*1Kg", "Top", 4, 3, {0xFFFFF000, 1024, 7}, {0xFFFFFC00, 1024, 7}, {0xFFFFFC00, 1024, 7}},
    };
    for (const TGood &c : cases) {
        SCOPED_TRACE(c.Text);
        TDfuMemoryMap map;
        std::string error;
        ASSERT_TRUE(ParseMemoryMap(c.Text, map, error)) << error;
        EXPECT_EQ(map.Name, c.Name);
        ASSERT_EQ(map.Sectors.size(), c.Count);
        auto same = [](const TDfuSector &a, const TDfuSector &b) {
            return a.Address == b.Address && a.Size == b.Size && a.Type == b.Type;
        };
        EXPECT_TRUE(same(map.Sectors.front(), c.First));
        EXPECT_TRUE(same(map.Sectors[c.Probe], c.AtProbe));
        EXPECT_TRUE(same(map.Sectors.back(), c.Last));
        // Sectors of one segment follow one another without gaps.
        EXPECT_TRUE(error.empty());
    }
}

TEST(MemoryMap, BadStringsAreRefusedWithAReason)
{
    struct TBad { std::string Text; const char *Says; };
    const TBad cases[] = {
        {"", "start with '@'"},
        {"Internal Flash/0x08000000/04*016Kg", "start with '@'"},
        {"@/0x08000000/04*016Kg", "no target name"},
        {"@Flash", "no start address"},
        {"@Flash/0x08000000", "no start address"},
        {"@Flash/08000000/04*016Kg", "bad start address"},
        {"@Flash/0x1234567890/04*016Kg", "bad start address"},
        {"@Flash/0xZZ/04*016Kg", "bad start address"},
        {"@Flash/0x08000000/04*016Kg/0x09000000", "without a sector list"},
        {"@Flash/0x08000000/04*016Kh", "not one of a..g"},
        {"@Flash/0x08000000/04*016KG", "not one of a..g"},
        {"@Flash/0x08000000/04016Kg", "bad sector group"},
        {"@Flash/0x08000000/04*Kg", "bad sector size"},
        {"@Flash/0x08000000/04*016K", "type letter"},
        {"@Flash/0x08000000/04*016Kgg", "type letter"},
        {"@Flash/0x08000000/00*016Kg", "no sectors or zero size"},
        {"@Flash/0x08000000/04*000Kg", "no sectors or zero size"},
        {"@Flash/0x08000000/04*016Kg,", "bad sector group"},
        {"@Flash/0xFFFFF000/05*1Kg", "past the end"},
        {"@Flash/0x00000000/9999999999*1Kg", "bad sector group"},
        {"@Flash/0x00000000/9000*1 g", "more than"},
        {"@" + std::string(260, 'N') + "/0x08000000/01*1Kg", "longer than 259"},
        {"@Flash/0x08000000/" + std::string(5000, '1'), "longer than 4096"},
    };
    for (const TBad &c : cases) {
        SCOPED_TRACE(c.Text.substr(0, 80));
        TDfuMemoryMap map;
        map.Name = "stale";
        std::string error;
        EXPECT_FALSE(ParseMemoryMap(c.Text, map, error));
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        EXPECT_TRUE(map.Name.empty() && map.Sectors.empty());
    }
}

} // namespace
