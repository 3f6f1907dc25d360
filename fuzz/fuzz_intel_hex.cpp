// libFuzzer target: the Intel HEX reader on arbitrary text. Every accepted
// input must give sorted, disjoint, non-touching elements inside 4 GiB, and
// the same elements written back with their records in reverse address order
// must read back equal.
#include "firmware/uIntelHex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

std::string Record(uint8_t AType, uint16_t AAddress, const uint8_t *AData, size_t ACount)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, ":%02X%04X%02X", unsigned(ACount), unsigned(AAddress), unsigned(AType));
    std::string line = buf;
    uint8_t sum = uint8_t(ACount + (AAddress >> 8) + AAddress + AType);
    for (size_t i = 0; i < ACount; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", unsigned(AData[i]));
        line += buf;
        sum = uint8_t(sum + AData[i]);
    }
    std::snprintf(buf, sizeof buf, "%02X\n", unsigned(uint8_t(-sum)));
    return line + buf;
}

// Records of up to 16 bytes that never cross a 64 KiB page, last one first.
std::string ReversedHex(const std::vector<TDfuElement> &AElements)
{
    std::vector<std::pair<uint32_t, std::pair<const uint8_t *, size_t>>> records;
    for (const TDfuElement &e : AElements)
        for (size_t i = 0; i < e.Data.size();) {
            const uint32_t address = e.Address + uint32_t(i);
            size_t n = std::min<size_t>(16, e.Data.size() - i);
            n = std::min<size_t>(n, 0x10000 - (address & 0xFFFF));
            records.push_back({address, {e.Data.data() + i, n}});
            i += n;
        }
    std::string text;
    for (auto r = records.rbegin(); r != records.rend(); ++r) {
        const uint8_t upper[2] = {uint8_t(r->first >> 24), uint8_t(r->first >> 16)};
        text += Record(0x04, 0, upper, 2);
        text += Record(0x00, uint16_t(r->first), r->second.first, r->second.second);
    }
    return text + Record(0x01, 0, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize)
{
    TIntelHexData data;
    std::string error;
    const std::string_view text(reinterpret_cast<const char *>(AData), ASize);
    if (!ParseIntelHex(text, data, error)) {
        if (error.empty() || !data.Elements.empty())
            std::abort();
        return 0;
    }
    for (size_t i = 0; i < data.Elements.size(); ++i) {
        const TDfuElement &e = data.Elements[i];
        if (e.Data.empty() || e.End() > (uint64_t(1) << 32))
            std::abort();
        if (i > 0 && data.Elements[i - 1].End() >= e.Address)
            std::abort();
    }
    TIntelHexData again;
    if (!ParseIntelHex(ReversedHex(data.Elements), again, error))
        std::abort();
    if (again.Elements != data.Elements)
        std::abort();
    return 0;
}
