#include "firmware/uIntelHex.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>

namespace {

constexpr uint8_t NotHex = 0xFF;

constexpr std::array<uint8_t, 256> MakeHexTable()
{
    std::array<uint8_t, 256> table{};
    for (auto &v : table)
        v = NotHex;
    for (int c = '0'; c <= '9'; ++c)
        table[size_t(c)] = uint8_t(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[size_t(c)] = uint8_t(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[size_t(c)] = uint8_t(c - 'a' + 10);
    return table;
}

constexpr std::array<uint8_t, 256> HexTable = MakeHexTable();

std::string Fmt(const char *AFormat, auto... AArgs)
{
    char buf[160];
    std::snprintf(buf, sizeof buf, AFormat, AArgs...);
    return buf;
}

std::string LineError(size_t ALine, const std::string &AText)
{
    return "line " + std::to_string(ALine) + ": " + AText;
}

std::string CharText(char AChar)
{
    const auto c = static_cast<unsigned char>(AChar);
    if (c >= 0x21 && c < 0x7F)
        return Fmt("'%c'", c);
    return Fmt("0x%02X", unsigned(c));
}

bool IsBlank(char AChar)
{
    return AChar == ' ' || AChar == '\t' || AChar == '\r';
}

// Data records as they are read: the bytes go to one pool in file order, and
// a chunk says where a run of contiguous records sits in it. The address
// ranges taken so far are kept merged in a tree, so each record is checked for
// overlap in O(log n) whatever order the records come in; the elements are
// built once at the end from the chunks sorted by address.
class TDataCollector {
public:
    explicit TDataCollector(size_t ATextSize)
    {
        // Two hex digits per data byte at the least.
        FPool.reserve(ATextSize / 2);
    }

    // False when [AAddress, AAddress + ACount) overlaps data already added.
    bool Add(uint32_t AAddress, const uint8_t *AData, size_t ACount)
    {
        const uint64_t end = uint64_t(AAddress) + ACount;
        if (!TakeRange(AAddress, end))
            return false;
        if (!FChunks.empty() && FChunks.back().End() == AAddress) {
            FChunks.back().Length += ACount;
        } else {
            if (!FChunks.empty() && AAddress < FChunks.back().Address)
                FSorted = false;
            FChunks.push_back(TChunk{AAddress, ACount, FPool.size()});
        }
        FPool.insert(FPool.end(), AData, AData + ACount);
        return true;
    }

    // The data as sorted, disjoint, non-touching elements.
    std::vector<TDfuElement> Elements()
    {
        std::vector<TDfuElement> elements;
        if (FChunks.size() == 1) {
            // One run in file order (the usual image): the pool is its data.
            FPool.resize(FChunks[0].Length);
            elements.push_back(TDfuElement{FChunks[0].Address, std::move(FPool)});
            return elements;
        }
        if (!FSorted)
            std::sort(FChunks.begin(), FChunks.end(),
                      [](const TChunk &a, const TChunk &b) { return a.Address < b.Address; });
        elements.reserve(FRanges.size());
        auto range = FRanges.begin();
        for (const TChunk &c : FChunks) {
            if (elements.empty() || elements.back().End() != c.Address) {
                // Ranges and runs of chunks are the same address intervals, in order.
                TDfuElement e;
                e.Address = c.Address;
                e.Data.reserve(size_t(range->second - range->first));
                ++range;
                elements.push_back(std::move(e));
            }
            const auto from = FPool.begin() + std::ptrdiff_t(c.Offset);
            elements.back().Data.insert(elements.back().Data.end(), from, from + std::ptrdiff_t(c.Length));
        }
        return elements;
    }

private:
    struct TChunk {
        uint32_t Address;
        size_t Length;
        size_t Offset; // into FPool
        uint64_t End() const { return uint64_t(Address) + Length; }
    };

    // Records [AStart, AEnd) in FRanges (start -> end, merged), or refuses it
    // when it overlaps a range there.
    bool TakeRange(uint32_t AStart, uint64_t AEnd)
    {
        // The usual case: straight after the range the last record went into,
        // not reaching the next one.
        if (FLast != FRanges.end() && FLast->second == AStart && AEnd < FNextStart) {
            FLast->second = AEnd;
            return true;
        }
        auto next = FRanges.upper_bound(AStart); // first range starting above AStart
        if (next != FRanges.end() && next->first < AEnd)
            return false;
        auto prev = next == FRanges.begin() ? FRanges.end() : std::prev(next);
        if (prev != FRanges.end() && prev->second > AStart)
            return false;
        const bool joinsNext = next != FRanges.end() && next->first == AEnd;
        if (prev != FRanges.end() && prev->second == AStart) {
            prev->second = joinsNext ? next->second : AEnd;
            if (joinsNext)
                FRanges.erase(next);
            FLast = prev;
        } else if (joinsNext) {
            const uint64_t end = next->second;
            FLast = FRanges.emplace_hint(FRanges.erase(next), AStart, end);
        } else {
            FLast = FRanges.emplace_hint(next, AStart, AEnd);
        }
        const auto after = std::next(FLast);
        FNextStart = after == FRanges.end() ? NoRange : after->first;
        return true;
    }

    static constexpr uint64_t NoRange = uint64_t(1) << 33;

    std::vector<uint8_t> FPool;
    std::vector<TChunk> FChunks;
    bool FSorted = true;
    std::map<uint32_t, uint64_t> FRanges;
    std::map<uint32_t, uint64_t>::iterator FLast = FRanges.end();
    uint64_t FNextStart = NoRange; // start of the range after FLast
};

} // namespace

bool ParseIntelHex(std::string_view AText, TIntelHexData &AData, std::string &AError)
{
    AData = TIntelHexData{};
    TDataCollector collected(AText.size());

    uint32_t base = 0; // upper address bits from record 02 or 04
    bool segmentMode = false; // record 02 in force: offsets wrap at 64 KiB
    bool sawEof = false;
    bool sawRecord = false;
    size_t lineNo = 0;
    uint8_t bytes[5 + 255];

    auto fail = [&](const std::string &AMessage) {
        AData = TIntelHexData{};
        AError = AMessage;
        return false;
    };

    const char *p = AText.data();
    const char *const end = p + AText.size();
    while (p < end) {
        ++lineNo;
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', size_t(end - p)));
        const char *lineEnd = nl ? nl : end;
        const char *lineStart = p;
        p = nl ? nl + 1 : end;
        while (lineEnd > lineStart && IsBlank(lineEnd[-1]))
            --lineEnd;
        if (lineEnd == lineStart)
            continue; // blank line
        if (sawEof)
            return fail(LineError(lineNo, "data after the end-of-file record"));
        if (*lineStart != ':')
            return fail(LineError(lineNo, "record does not start with ':'"));
        sawRecord = true;

        const char *digits = lineStart + 1;
        const size_t nDigits = size_t(lineEnd - digits);
        if (nDigits < 10)
            return fail(LineError(lineNo, "record too short"));
        if (nDigits > 2 * sizeof bytes)
            return fail(LineError(lineNo, "record too long"));
        for (size_t i = 0; i < nDigits; ++i)
            if (HexTable[static_cast<unsigned char>(digits[i])] == NotHex)
                return fail(LineError(lineNo, "invalid hex digit " + CharText(digits[i])));
        if (nDigits % 2 != 0)
            return fail(LineError(lineNo, "odd number of hex digits"));

        const size_t nBytes = nDigits / 2;
        uint8_t sum = 0;
        for (size_t i = 0; i < nBytes; ++i) {
            bytes[i] = uint8_t(HexTable[static_cast<unsigned char>(digits[2 * i])] << 4
                               | HexTable[static_cast<unsigned char>(digits[2 * i + 1])]);
            sum = uint8_t(sum + bytes[i]);
        }
        const size_t count = bytes[0];
        if (nBytes != count + 5)
            return fail(
                LineError(lineNo, Fmt("record length %zu does not match its %zu data bytes", count, nBytes - 5)));
        if (sum != 0) {
            const uint8_t stated = bytes[nBytes - 1];
            const uint8_t computed = uint8_t(stated - sum);
            return fail(LineError(
                lineNo,
                Fmt("checksum mismatch (record has 0x%02X, expected 0x%02X)", unsigned(stated), unsigned(computed))));
        }

        const uint32_t offset = uint32_t(bytes[1]) << 8 | bytes[2];
        const uint8_t type = bytes[3];
        const uint8_t *data = bytes + 4;
        auto needLength = [&](size_t AWant) {
            if (count == AWant)
                return true;
            AError = LineError(lineNo,
                               Fmt("record type %02X needs %zu data bytes, has %zu", unsigned(type), AWant, count));
            AData = TIntelHexData{};
            return false;
        };

        switch (type) {
        case 0x00: {
            if (count == 0)
                break;
            if (segmentMode && offset + count > 0x10000)
                return fail(LineError(lineNo, "record crosses a 64 KiB segment boundary"));
            const uint64_t address = uint64_t(base) + offset;
            if (address + count > (uint64_t(1) << 32))
                return fail(LineError(lineNo, "data passes the 4 GiB address limit"));
            const uint32_t a = uint32_t(address);
            if (!collected.Add(a, data, count))
                return fail(LineError(lineNo, Fmt("data at 0x%08X overlaps earlier data", unsigned(a))));
            break;
        }
        case 0x01:
            if (!needLength(0))
                return false;
            sawEof = true;
            break;
        case 0x02:
            if (!needLength(2))
                return false;
            base = (uint32_t(data[0]) << 8 | data[1]) << 4;
            segmentMode = true;
            break;
        case 0x03:
            if (!needLength(4))
                return false;
            AData.StartSegmentAddress
                = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
            break;
        case 0x04:
            if (!needLength(2))
                return false;
            base = (uint32_t(data[0]) << 8 | data[1]) << 16;
            segmentMode = false;
            break;
        case 0x05:
            if (!needLength(4))
                return false;
            AData.StartLinearAddress
                = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
            break;
        default: return fail(LineError(lineNo, Fmt("unknown record type %02X", unsigned(type))));
        }
    }

    if (!sawRecord)
        return fail("empty file: no records");
    if (!sawEof)
        return fail(LineError(lineNo, "missing end-of-file record"));
    AData.Elements = collected.Elements();
    AError.clear();
    return true;
}

bool ReadWholeFile(const std::string &APath, uint64_t AMaxBytes, std::string &AText, std::string &AError)
{
    AText.clear();
    std::FILE *f = std::fopen(APath.c_str(), "rb");
    if (!f) {
        AError = "cannot open " + APath + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size > 0 && uint64_t(size) <= AMaxBytes)
            AText.reserve(size_t(size));
        std::rewind(f);
    }
    char buf[1 << 16];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n > 0) {
            if (AText.size() + n > AMaxBytes) {
                AError = APath + ": file larger than " + std::to_string(AMaxBytes) + " bytes";
                ok = false;
                break;
            }
            AText.append(buf, n);
        }
        if (n < sizeof buf) {
            if (std::ferror(f)) {
                AError = "cannot read " + APath + ": " + std::strerror(errno);
                ok = false;
            }
            break;
        }
    }
    std::fclose(f);
    if (!ok)
        AText.clear();
    return ok;
}

bool ReadIntelHexFile(const std::string &APath, TIntelHexData &AData, std::string &AError)
{
    AData = TIntelHexData{};
    std::string text;
    if (!ReadWholeFile(APath, INTEL_HEX_MAX_FILE_BYTES, text, AError))
        return false;
    return ParseIntelHex(text, AData, AError);
}
