#pragma once
// Intel HEX reader: record types 00 (data), 01 (end of file), 02 (extended
// segment address), 03 (start segment address), 04 (extended linear address)
// and 05 (start linear address). Every checksum is verified, overlapping data
// is refused and the end-of-file record is required. Lines end in LF or CR LF;
// blank lines are ignored. Errors name the line: "line 12: checksum mismatch".
// Records may come in any address order; reading takes O(n log n) in the
// number of records whatever the order.

#include "firmware/uDfuImage.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TIntelHexData {
    // Contiguous data ranges, sorted by address; adjacent records are merged.
    std::vector<TDfuElement> Elements;
    // Record 03: CS in the high 16 bits, IP in the low 16 bits.
    std::optional<uint32_t> StartSegmentAddress;
    // Record 05: the 32-bit entry point.
    std::optional<uint32_t> StartLinearAddress;
};

// Largest HEX file the reader accepts (a 16 MiB image is about 45 MiB of text).
constexpr uint64_t INTEL_HEX_MAX_FILE_BYTES = 256ull * 1024 * 1024;

// Parses AText into AData. On failure AData is left empty and AError says what
// is wrong and on which line.
bool ParseIntelHex(std::string_view AText, TIntelHexData &AData, std::string &AError);

// Reads and parses the file at APath (8-bit path, as the file library takes it).
bool ReadIntelHexFile(const std::string &APath, TIntelHexData &AData, std::string &AError);

// Reads a whole file into AText, refusing files above AMaxBytes.
bool ReadWholeFile(const std::string &APath, uint64_t AMaxBytes, std::string &AText, std::string &AError);
