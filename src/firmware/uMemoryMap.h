#pragma once
// The memory map a DfuSe device describes in each alternate setting's
// interface string:
//   @Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg
// '@', the target name up to the first '/', then one or more segments: a
// start address in hex and comma separated groups of COUNT*SIZE[M]T, where M
// is a multiplier (' ' or 'B' bytes, 'K' KiB, 'M' MiB) and T a sector type
// letter 'a'..'g' (bits: readable 1, erasable 2, writable 4). Blanks (space,
// tab, CR, LF, NUL) after the last type letter are ignored.
#include "firmware/STDFUTypes.h"

#include <cstdint>
#include <string>
#include <vector>

struct TDfuSector {
    std::uint32_t Address = 0;
    std::uint32_t Size = 0;
    std::uint8_t Type = 0; // DFU_SECTOR_* bits
};

struct TDfuMemoryMap {
    std::string Name; // as written, trailing blanks kept
    std::vector<TDfuSector> Sectors; // in the order listed
};

inline constexpr std::size_t DFU_MAX_MAP_TEXT = 4096;
inline constexpr std::size_t DFU_MAX_SECTORS = 8192;

// Parses text into map. On failure returns false and says what was wrong in
// error; map is then left empty.
bool ParseMemoryMap(const std::string &text, TDfuMemoryMap &map, std::string &error);
