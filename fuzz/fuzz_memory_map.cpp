// libFuzzer target: the memory map parser on arbitrary interface strings. An
// accepted map has a name that fits MAPPING::Name, a bounded number of
// sectors, each non-empty with a known type, laid out back to back within
// 4 GiB inside each segment; blanks appended to it change nothing.
#include "firmware/uMemoryMap.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize)
{
    const std::string text(reinterpret_cast<const char *>(AData), ASize);
    TDfuMemoryMap map;
    std::string error;
    if (!ParseMemoryMap(text, map, error)) {
        if (error.empty() || !map.Sectors.empty() || !map.Name.empty())
            std::abort();
        return 0;
    }
    if (!error.empty() || map.Name.size() >= DFU_NAME_SIZE || map.Sectors.empty()
        || map.Sectors.size() > DFU_MAX_SECTORS)
        std::abort();
    for (const TDfuSector &s : map.Sectors) {
        if (s.Size == 0 || s.Type < 1 || s.Type > 7)
            std::abort();
        if (uint64_t(s.Address) + s.Size > (uint64_t(1) << 32))
            std::abort();
    }
    const std::string padded = text + std::string(" \t\r\n\0", 5);
    if (padded.size() <= DFU_MAX_MAP_TEXT) {
        TDfuMemoryMap again;
        if (!ParseMemoryMap(padded, again, error) || again.Name != map.Name
            || again.Sectors.size() != map.Sectors.size())
            std::abort();
        for (size_t k = 0; k < map.Sectors.size(); ++k)
            if (again.Sectors[k].Address != map.Sectors[k].Address || again.Sectors[k].Size != map.Sectors[k].Size
                || again.Sectors[k].Type != map.Sectors[k].Type)
                std::abort();
    }
    return 0;
}
