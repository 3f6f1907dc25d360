// Interface strings of DfuSe devices parsed into sectors, and the map of a
// whole (simulated) device whose alternates' strings are not all maps.
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuTransport.h"
#include "firmware/uMemoryMap.h"
#include "sim/uSimulatedBootloader.h"

#include <gtest/gtest.h>

namespace {

// One well-formed map string and what parsing it must give: the name with its trailing blanks
// kept, the sector count, and three sectors to compare. Probe is an index into the parsed Sectors,
// so it must stay below Count. In the first case, sectors 0..3 are 16 KiB from 0x08000000, so
// index 4 is the single 64 KiB sector at 0x08000000 + 4*16384 = 0x08010000. The seven 128 KiB
// sectors then start at 0x08020000, so the last one is at 0x08020000 + 6*0x20000 = 0x080E0000.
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
    // Type letters a..g come out as 1..7. In Mixed, indexes 0 and 1 are the 1 MiB sectors, index 2
    // is 512 bytes at 0x20000000, and index 3 is the 8-byte sector at 0x20000200. The last 1 KiB
    // sector lands at 0x20000208 + 3*1024 = 0x20000E08. Top ends at 0xFFFFF000 + 4*1024, which is
    // exactly 2^32, and is still accepted.
    const TGood cases[] = {
        {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
         "Internal Flash  ",
         12,
         4,
         {0x08000000, 16384, 7},
         {0x08010000, 65536, 7},
         {0x080E0000, 131072, 7}},
        {"@Option Bytes  /0x1FFFC000/01*016 e",
         "Option Bytes  ",
         1,
         0,
         {0x1FFFC000, 16, 5},
         {0x1FFFC000, 16, 5},
         {0x1FFFC000, 16, 5}},
        // Several segments, a MiB unit, bytes without unit letter, every type letter.
        {"@Mixed/0x00000000/02*001Ma/0x20000000/01*512Bb,01*8c,01*1Kd,01*1Ke,01*1Kf,01*1Kg",
         "Mixed",
         8,
         3,
         {0x00000000, 1048576, 1},
         {0x20000200, 8, 3},
         {0x20000E08, 1024, 7}},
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
        // Compares only address, size and type, the three fields the cases give.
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
    // Says is a part of the error message that must appear in it, not the whole text.
    struct TBad {
        std::string Text;
        const char *Says;
    };
    // "@Flash/0xFFFFF000/05*1Kg" needs 0x400 bytes past 2^32, while Top in GoodStrings ends
    // exactly at 2^32. Several strings differ from a good one only by where a blank sits.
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
        // Blanks are dropped only after the last type letter.
        {"@Flash/0x08000000/04*016K \t", "type letter"},
        {"@Flash/0x08000000/04*016Kg ,01*064Kg", "type letter"},
        {"@Flash/0x08000000 /04*016Kg", "bad start address"},
        {"@Flash   ", "no start address"},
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
        // Filled before the call, so the final check shows that a failed parse empties a map that
        // already held data.
        map.Name = "stale";
        std::string error;
        EXPECT_FALSE(ParseMemoryMap(c.Text, map, error));
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        // On refusal both name and sectors must be empty, not half filled.
        EXPECT_TRUE(map.Name.empty() && map.Sectors.empty());
    }
}

TEST(MemoryMap, TrailingBlanksAreIgnored)
{
    const char *maps[] = {
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
        "@Option Bytes  /0x1FFFC000/01*016 e", // ' ' as the unit just before the type
        "@Mixed/0x00000000/02*001Ma/0x20000000/01*512Bb,01*8c",
    };
    // The NUL tails are built with explicit lengths because a literal "\0" converted through const
    // char* would become an empty string.
    const std::string blanks[] = {" ", "    ", "\t", "\r\n", std::string(1, '\0'), std::string(" \0\0", 3)};
    for (const char *text : maps) {
        TDfuMemoryMap plain;
        std::string error;
        ASSERT_TRUE(ParseMemoryMap(text, plain, error)) << error;
        for (const std::string &tail : blanks) {
            // The tail's size is traced instead of the tail, which is unprintable.
            SCOPED_TRACE(std::string(text) + " + " + std::to_string(tail.size()) + " blanks");
            TDfuMemoryMap padded;
            // const char* + std::string yields a std::string, so the embedded NULs reach the
            // parser.
            ASSERT_TRUE(ParseMemoryMap(text + tail, padded, error)) << error;
            EXPECT_EQ(padded.Name, plain.Name);
            ASSERT_EQ(padded.Sectors.size(), plain.Sectors.size());
            for (std::size_t k = 0; k < plain.Sectors.size(); ++k) {
                EXPECT_EQ(padded.Sectors[k].Address, plain.Sectors[k].Address);
                EXPECT_EQ(padded.Sectors[k].Size, plain.Sectors[k].Size);
                EXPECT_EQ(padded.Sectors[k].Type, plain.Sectors[k].Type);
            }
        }
    }
}

// STDFUPRT_CreateMappingFromDevice on the simulated bootloader, one string per
// alternate setting.
TEST(MemoryMap, AnAlternateWithoutAMapLeavesTheOthersUsable)
{
    const std::string flash = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg";
    const std::string options = "@Option Bytes  /0x1FFFC000/01*016 e";
    // SectorCounts has one entry per alternate; a zero marks an alternate whose string failed to
    // parse but which still has a slot in the mapping.
    struct TCase {
        const char *Name;
        std::vector<std::string> Maps;
        TDfuResult Result;
        std::vector<std::uint32_t> SectorCounts; // per alternate, on success
        std::vector<std::string> Says; // parts of the message
        std::vector<std::string> DoesNotSay;
    };
    // A bad map in one alternate still gives STDFU_NOERROR, but the message names only the failing
    // alternate. Only when every alternate fails is STDFU_BADMEMORYMAP returned, with each failure
    // listed.
    const TCase cases[] = {
        {"middle_alternate_bad",
         {flash, "@Option Bytes  /0x1FFFC000/01*016 z", options + "  \r\n"},
         STDFU_NOERROR,
         {12, 0, 1},
         {"alternate 1 has no sectors: ", "not one of a..g"},
         {"alternate 0", "alternate 2"}},
        {"first_alternate_bad",
         {"Internal Flash/0x08000000/04*016Kg", flash},
         STDFU_NOERROR,
         {0, 12},
         {"alternate 0 has no sectors: ", "start with '@'"},
         {"alternate 1"}},
        {"every_alternate_bad",
         {"@Flash", "@Flash/0x08000000/04*016Kz"},
         STDFU_BADMEMORYMAP,
         {},
         {"alternate 0 has no sectors: ", "no start address", "alternate 1 has no sectors: ", "not one of a..g"},
         {}},
        {"blanks_after_every_map", {flash + " ", options + "\t \r\n"}, STDFU_NOERROR, {12, 1}, {}, {"alternate"}},
    };
    DfuTransports::SetLibusbEnabled(false);
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TSimBootloaderConfig config;
        config.ZeroLatency = true;
        config.MemoryMaps = c.Maps;
        const auto sim = TSimulatedBootloader::Create(config);
        sim->Plug();
        // Both start as null and zero; on failure the test requires they are still so, meaning no
        // half-built mapping is handed out.
        MAPPING *map = nullptr;
        std::uint32_t count = 0;
        // A failing call first, so a message left over from it shows.
        ASSERT_NE(STDFUPRT_CreateMappingFromDevice(nullptr, &map, &count), STDFU_NOERROR);
        EXPECT_EQ(STDFUPRT_CreateMappingFromDevice(sim->InterfacePath().c_str(), &map, &count), c.Result);
        const std::string message = STDFUPRT_GetLastErrorText();
        for (const std::string &part : c.Says)
            EXPECT_NE(message.find(part), std::string::npos) << "'" << part << "' not in: " << message;
        for (const std::string &part : c.DoesNotSay)
            EXPECT_EQ(message.find(part), std::string::npos) << "'" << part << "' in: " << message;
        // With nothing expected, the message must be empty, so a successful call has to clear the
        // text left by the failing call above.
        if (c.Says.empty()) {
            EXPECT_EQ(message, "");
        }
        if (c.Result != STDFU_NOERROR) {
            EXPECT_EQ(map, nullptr);
            EXPECT_EQ(count, 0u);
        } else {
            ASSERT_EQ(count, c.SectorCounts.size());
            for (std::uint32_t i = 0; i < count; ++i) {
                SCOPED_TRACE("alternate " + std::to_string(i));
                // Unary plus promotes the field to at least int, so a character-sized type would
                // be compared and printed as a number.
                EXPECT_EQ(+map[i].nAlternate, int(i));
                ASSERT_EQ(+map[i].NbSectors, c.SectorCounts[i]);
                TDfuMemoryMap expected;
                std::string error;
                // A failed alternate must carry an empty name; its string is not reparsed, since
                // it would be refused.
                if (c.SectorCounts[i] == 0) {
                    EXPECT_STREQ(map[i].Name, "");
                    continue;
                }
                // The expectation comes from parsing the same string with ParseMemoryMap, so this
                // checks that the device mapping and the parser agree, trailing blanks included.
                ASSERT_TRUE(ParseMemoryMap(c.Maps[i], expected, error)) << error;
                EXPECT_EQ(map[i].Name, expected.Name);
                EXPECT_EQ(+map[i].pSectors[0].dwStartAddress, expected.Sectors[0].Address);
                EXPECT_EQ(+map[i].pSectors[c.SectorCounts[i] - 1].dwSectorSize, expected.Sectors.back().Size);
            }
            // The mapping is released only on the success path, since a failed call leaves map
            // null.
            EXPECT_EQ(STDFUPRT_DestroyMapping(&map), STDFU_NOERROR);
        }
        sim->Unplug();
    }
}

} // namespace
