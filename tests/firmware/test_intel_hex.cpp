// Intel HEX reader: refused inputs with the line they name, accepted inputs
// with the elements they give, and a cross-check against an independent writer.

#include "firmware/HexFixtures.h"
#include "firmware/uIntelHex.h"

#include <QDir>

#include <algorithm>
#include <functional>
#include <random>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace hexfixtures;

namespace {

std::string Lines(std::initializer_list<std::string> ALines, const std::string &AEol = "\n")
{
    std::string text;
    for (const std::string &l : ALines)
        text += l + AEol;
    return text;
}

const std::vector<uint8_t> D4 = {0x01, 0x02, 0x03, 0x04};

struct TBadCase {
    const char *Name;
    std::string Text;
    std::string Error; // the whole message must start with this
};

std::vector<TBadCase> BadCases()
{
    return {
        {"checksum", Lines({Record(0, 0x100, D4), Record(0, 0x104, D4, 1), Eof()}), "line 2: checksum mismatch"},
        {"checksum_of_eof", Lines({Record(0, 0, D4), ":00000001FE"}), "line 2: checksum mismatch"},
        {"bad_hex_digit", Lines({":04010000010G030402", Eof()}), "line 1: invalid hex digit 'G'"},
        {"control_char",
         Lines({std::string(":0401000001\x01"
                            "0304EB"),
                Eof()}),
         "line 1: invalid hex digit 0x01"},
        {"no_colon", Lines({Record(0, 0, D4), Record(0, 4, D4).substr(1), Eof()}),
         "line 2: record does not start with ':'"},
        {"leading_space", Lines({" " + Record(0, 0, D4), Eof()}), "line 1: record does not start with ':'"},
        {"short_record", Lines({":000000", Eof()}), "line 1: record too short"},
        {"odd_digits", Lines({Record(0, 0, D4) + "0", Eof()}), "line 1: odd number of hex digits"},
        {"length_says_more", Lines({":0500000001020304EE", Eof()}),
         "line 1: record length 5 does not match its 4 data bytes"},
        {"length_says_less", Lines({":030000000102030400F2", Eof()}),
         "line 1: record length 3 does not match its 5 data bytes"},
        {"unknown_type", Lines({Record(0x06, 0, {}), Eof()}), "line 1: unknown record type 06"},
        {"eof_with_data", Lines({Record(0, 0, D4), Record(0x01, 0, {0x00})}),
         "line 2: record type 01 needs 0 data bytes, has 1"},
        {"segment_length", Lines({Record(0x02, 0, {0x10}), Eof()}), "line 1: record type 02 needs 2 data bytes, has 1"},
        {"start_segment_length", Lines({Record(0x03, 0, {1, 2}), Eof()}),
         "line 1: record type 03 needs 4 data bytes, has 2"},
        {"linear_length", Lines({Record(0x04, 0, {0x08, 0x00, 0x00}), Eof()}),
         "line 1: record type 04 needs 2 data bytes, has 3"},
        {"start_linear_length", Lines({Record(0x05, 0, {1, 2, 3}), Eof()}),
         "line 1: record type 05 needs 4 data bytes, has 3"},
        {"overlap_same_address", Lines({Record(0, 0x100, D4), Record(0, 0x200, D4), Record(0, 0x102, D4), Eof()}),
         "line 3: data at 0x00000102 overlaps earlier data"},
        {"overlap_from_below", Lines({Record(0, 0x100, D4), Record(0, 0x0FE, D4), Eof()}),
         "line 2: data at 0x000000FE overlaps earlier data"},
        // 0x00010000 reached once through a linear and once through a segment base.
        // The second record joins the first's range from below; the third
        // lands inside the joined range.
        {"overlap_after_joining_from_below",
         Lines({Record(0, 0x104, D4), Record(0, 0x100, D4), Record(0, 0x106, {1}), Eof()}),
         "line 3: data at 0x00000106 overlaps earlier data"},
        // The third record fills the gap and joins both neighbours; the fourth
        // lands at the far end of the joined range.
        {"overlap_after_filling_a_gap",
         Lines({Record(0, 0x100, D4), Record(0, 0x108, D4), Record(0, 0x104, D4), Record(0, 0x10B, {1}), Eof()}),
         "line 4: data at 0x0000010B overlaps earlier data"},
        // Continues the last record's range but runs one byte into the next.
        {"overlap_continuing_into_next",
         Lines({Record(0, 0x108, D4), Record(0, 0x100, D4), Record(0, 0x104, {1, 2, 3, 4, 5}), Eof()}),
         "line 3: data at 0x00000104 overlaps earlier data"},
        {"overlap_reported_before_a_later_checksum",
         Lines({Record(0, 0x200, D4), Record(0, 0x100, D4), Record(0, 0x1FE, D4), Record(0, 0x300, D4, 1), Eof()}),
         "line 3: data at 0x000001FE overlaps earlier data"},
        {"overlap_across_bases",
         Lines({Record(0x04, 0, {0x00, 0x01}), Record(0, 0x0000, D4), Record(0x02, 0, {0x10, 0x00}),
                Record(0, 0x0002, D4), Eof()}),
         "line 4: data at 0x00010002 overlaps earlier data"},
        {"segment_wrap", Lines({Record(0x02, 0, {0x10, 0x00}), Record(0, 0xFFFE, D4), Eof()}),
         "line 2: record crosses a 64 KiB segment boundary"},
        {"past_4_gib", Lines({Record(0x04, 0, {0xFF, 0xFF}), Record(0, 0xFFFE, D4), Eof()}),
         "line 2: data passes the 4 GiB address limit"},
        {"missing_eof", Lines({Record(0, 0, D4), Record(0, 4, D4)}), "line 2: missing end-of-file record"},
        {"empty_file", "", "empty file: no records"},
        {"blank_lines_only", "\n\r\n  \n", "empty file: no records"},
        {"data_after_eof", Lines({Record(0, 0, D4), Eof(), Record(0, 4, D4)}),
         "line 3: data after the end-of-file record"},
        {"second_eof", Lines({Record(0, 0, D4), Eof(), Eof()}), "line 3: data after the end-of-file record"},
        {"eof_line_counted_after_blank", Lines({Record(0, 0, D4), "", Record(0, 4, D4, -1), Eof()}),
         "line 3: checksum mismatch"},
    };
}

TEST(IntelHex, RefusesBadInputNamingTheLine)
{
    for (const TBadCase &c : BadCases()) {
        SCOPED_TRACE(c.Name);
        TIntelHexData data;
        data.StartLinearAddress = 7; // must be cleared on failure
        std::string error;
        EXPECT_FALSE(ParseIntelHex(c.Text, data, error));
        EXPECT_EQ(error.substr(0, c.Error.size()), c.Error) << "whole message: " << error;
        EXPECT_TRUE(data.Elements.empty());
        EXPECT_FALSE(data.StartLinearAddress.has_value());
    }
}

TEST(IntelHex, ChecksumMessageGivesBothValues)
{
    TIntelHexData data;
    std::string error;
    ASSERT_FALSE(ParseIntelHex(Lines({":0400000001020304F1", Eof()}), data, error));
    EXPECT_EQ(error, "line 1: checksum mismatch (record has 0xF1, expected 0xF2)");
}

struct TGoodCase {
    const char *Name;
    std::string Text;
    std::vector<TDfuElement> Elements;
    std::optional<uint32_t> StartSegment;
    std::optional<uint32_t> StartLinear;
};

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<TGoodCase> GoodCases()
{
    const std::vector<uint8_t> E4 = {0xA0, 0xB0, 0xC0, 0xD0};
    return {
        {"contiguous_records_merge",
         Lines({Record(0, 0x100, D4), Record(0, 0x104, E4), Eof()}),
         {{0x100, Cat(D4, E4)}},
         {},
         {}},
        {"gap_starts_new_element",
         Lines({Record(0, 0x100, D4), Record(0, 0x105, E4), Eof()}),
         {{0x100, D4}, {0x105, E4}},
         {},
         {}},
        {"descending_adjacent_records_merge",
         Lines({Record(0, 0x104, E4), Record(0, 0x100, D4), Eof()}),
         {{0x100, Cat(D4, E4)}},
         {},
         {}},
        {"gap_filled_after_descending_records",
         Lines({Record(0, 0x108, D4), Record(0, 0x100, D4), Record(0, 0x104, E4), Eof()}),
         {{0x100, Cat(Cat(D4, E4), D4)}},
         {},
         {}},
        {"record_fills_gap_between_elements",
         Lines({Record(0, 0x100, D4), Record(0, 0x108, D4), Record(0, 0x104, E4), Eof()}),
         {{0x100, Cat(Cat(D4, E4), D4)}},
         {},
         {}},
        {"extended_linear_address",
         Lines({Record(0x04, 0, {0x08, 0x00}), Record(0, 0x0010, D4), Eof()}),
         {{0x08000010, D4}},
         {},
         {}},
        {"extended_segment_address",
         Lines({Record(0x02, 0, {0x12, 0x34}), Record(0, 0x0010, D4), Eof()}),
         {{0x12340 + 0x10, D4}},
         {},
         {}},
        {"linear_pages_join",
         Lines({Record(0x04, 0, {0x08, 0x00}), Record(0, 0xFFFC, D4), Record(0x04, 0, {0x08, 0x01}),
                Record(0, 0x0000, E4), Eof()}),
         {{0x0800FFFC, Cat(D4, E4)}},
         {},
         {}},
        {"linear_record_runs_into_next_page",
         Lines({Record(0x04, 0, {0x08, 0x00}), Record(0, 0xFFFE, D4), Eof()}),
         {{0x0800FFFE, D4}},
         {},
         {}},
        {"last_bytes_below_4_gib",
         Lines({Record(0x04, 0, {0xFF, 0xFF}), Record(0, 0xFFFC, D4), Eof()}),
         {{0xFFFFFFFC, D4}},
         {},
         {}},
        {"crlf_and_trailing_blank_lines",
         Lines({Record(0, 0x0, D4), Eof(), "", "", "   "}, "\r\n"),
         {{0x0, D4}},
         {},
         {}},
        {"no_final_newline", Lines({Record(0, 0x0, D4)}) + Eof(), {{0x0, D4}}, {}, {}},
        {"lower_case_digits",
         Lines({QString::fromStdString(Record(0, 0xAB, E4)).toLower().toStdString(), Eof()}),
         {{0xAB, E4}},
         {},
         {}},
        {"zero_length_data_record", Lines({Record(0, 0x40, {}), Record(0, 0x0, D4), Eof()}), {{0x0, D4}}, {}, {}},
        {"start_addresses_kept",
         Lines({Record(0x03, 0, {0x12, 0x34, 0x56, 0x78}), Record(0x05, 0, {0x08, 0x00, 0x01, 0xC1}),
                Record(0, 0x0, D4), Eof()}),
         {{0x0, D4}},
         0x12345678u,
         0x080001C1u},
        {"only_eof", Lines({Eof()}), {}, {}, {}},
    };
}

TEST(IntelHex, AcceptsGoodInput)
{
    for (const TGoodCase &c : GoodCases()) {
        SCOPED_TRACE(c.Name);
        TIntelHexData data;
        std::string error;
        ASSERT_TRUE(ParseIntelHex(c.Text, data, error)) << error;
        EXPECT_EQ(data.Elements, c.Elements);
        EXPECT_EQ(data.StartSegmentAddress, c.StartSegment);
        EXPECT_EQ(data.StartLinearAddress, c.StartLinear);
    }
}

// HEX text with one record per ARecordSize bytes of AElements, written in the
// order AOrder gives the records (indexes into the ascending list); an
// extended linear address record precedes every record whose upper address
// differs from the one given last.
std::string RecordsInOrder(const std::vector<TDfuElement> &AElements, size_t ARecordSize,
                           const std::function<void(std::vector<size_t> &)> &AOrder)
{
    struct TPiece {
        uint32_t Address;
        std::vector<uint8_t> Data;
    };
    std::vector<TPiece> pieces;
    for (const TDfuElement &e : AElements)
        for (size_t i = 0; i < e.Data.size();) {
            const uint32_t address = e.Address + uint32_t(i);
            size_t n = std::min(ARecordSize, e.Data.size() - i);
            n = std::min<size_t>(n, 0x10000 - (address & 0xFFFF));
            pieces.push_back({address, {e.Data.begin() + long(i), e.Data.begin() + long(i + n)}});
            i += n;
        }
    std::vector<size_t> order(pieces.size());
    for (size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    AOrder(order);
    std::string text;
    int64_t upper = -1;
    for (size_t k : order) {
        const TPiece &piece = pieces[k];
        if (int64_t(piece.Address >> 16) != upper) {
            upper = piece.Address >> 16;
            text += Record(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)}) + "\n";
        }
        text += Record(0x00, uint16_t(piece.Address), piece.Data) + "\n";
    }
    return text + Eof() + "\n";
}

TEST(IntelHex, RecordsInAnyOrderGiveTheSameImage)
{
    // Ranges with gaps of one byte and more, one crossing a 64 KiB page, one
    // ending where the next page starts, and odd sizes so records vary in length.
    const std::vector<TDfuElement> image = {
        {0x0800FF00, RandomBytes(0x1F3, 11)}, {0x080100F4, RandomBytes(777, 12)},  {0x080103FE, RandomBytes(3, 13)},
        {0x0801FFF0, RandomBytes(16, 14)},    {0x08030001, RandomBytes(4097, 15)}, {0x20000000, RandomBytes(1, 16)},
    };
    using TOrder = std::function<void(std::vector<size_t> &)>;
    auto shuffled = [](uint32_t ASeed) -> TOrder {
        return [ASeed](std::vector<size_t> &o) { std::shuffle(o.begin(), o.end(), std::mt19937(ASeed)); };
    };
    const std::pair<const char *, TOrder> orders[] = {
        {"ascending", [](std::vector<size_t> &) {}},
        {"descending", [](std::vector<size_t> &o) { std::reverse(o.begin(), o.end()); }},
        {"odd_then_even",
         [](std::vector<size_t> &o) {
             std::stable_partition(o.begin(), o.end(), [](size_t k) { return k % 2 == 1; });
         }},
        {"halves_swapped",
         [](std::vector<size_t> &o) { std::rotate(o.begin(), o.begin() + long(o.size() / 2), o.end()); }},
        {"shuffled_1", shuffled(1)},
        {"shuffled_2", shuffled(2)},
        {"shuffled_3", shuffled(3)},
    };
    for (size_t recordSize : {16u, 7u}) {
        for (const auto &[name, order] : orders) {
            SCOPED_TRACE(std::string(name) + ", record size " + std::to_string(recordSize));
            TIntelHexData data;
            std::string error;
            ASSERT_TRUE(ParseIntelHex(RecordsInOrder(image, recordSize, order), data, error)) << error;
            EXPECT_EQ(data.Elements, image);
        }
    }
}

TEST(IntelHex, LargeImageRoundTripsThroughOurWriterFixture)
{
    // 1 MiB in three ranges, 32-byte records.
    std::vector<TDfuElement> elements = {{0x08000000, RandomBytes(768 * 1024, 1)},
                                         {0x08100000, RandomBytes(256 * 1024 - 7, 2)},
                                         {0x1FFF7800, RandomBytes(7, 3)}};
    TIntelHexData data;
    std::string error;
    ASSERT_TRUE(ParseIntelHex(HexText(elements, 32), data, error)) << error;
    EXPECT_EQ(data.Elements, elements);
}

TEST(IntelHex, MatchesAnIndependentWriter)
{
    if (::system("/usr/bin/python3 -c 'import intelhex' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-intelhex is not installed (scripts/common.sh installs it)";
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString hex = dir.filePath("ref.hex");
    // Three ranges, one crossing a 64 KiB page, and a start address; the
    // writer also emits the expected bytes as raw binaries.
    const QString script = QStringLiteral(R"(
import sys, random
from intelhex import IntelHex
random.seed(7)
ih = IntelHex()
ranges = [(0x08000000, 70000), (0x08020000, 33), (0x20000000, 5)]
for start, n in ranges:
    for i in range(n):
        ih[start + i] = random.randrange(256)
ih.start_addr = {'EIP': 0x08000199}
ih.write_hex_file(sys.argv[1])
for k, (start, n) in enumerate(ranges):
    open(sys.argv[1] + '.%d.bin' % k, 'wb').write(bytes(ih.tobinarray(start=start, size=n)))
)");
    const TRunResult run = RunTool("/usr/bin/python3", {"-c", script, hex});
    ASSERT_TRUE(run.Started);
    ASSERT_EQ(run.ExitCode, 0) << run.Output.toStdString();

    TIntelHexData data;
    std::string error;
    ASSERT_TRUE(ReadIntelHexFile(hex.toStdString(), data, error)) << error;
    const uint32_t starts[] = {0x08000000, 0x08020000, 0x20000000};
    ASSERT_EQ(data.Elements.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const QByteArray expected = ReadFile(hex + QString(".%1.bin").arg(k));
        EXPECT_EQ(data.Elements[size_t(k)].Address, starts[k]);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char *>(data.Elements[size_t(k)].Data.data()),
                             qsizetype(data.Elements[size_t(k)].Data.size())),
                  expected);
    }
    EXPECT_EQ(data.StartLinearAddress, 0x08000199u);
}

TEST(IntelHex, FileErrorsSayWhatFailed)
{
    QTemporaryDir dir;
    TIntelHexData data;
    std::string error;
    EXPECT_FALSE(ReadIntelHexFile(dir.filePath("missing.hex").toStdString(), data, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
    EXPECT_FALSE(ReadIntelHexFile(dir.path().toStdString(), data, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
