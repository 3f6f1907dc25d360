#include "firmware/uMemoryMap.h"

#include <cctype>

namespace {

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Some bootloaders pad their interface strings; the last group ends in a type
// letter, so nothing after it can be part of the map.
bool IsTrailingBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0';
}

bool ParseHexAddress(const std::string &s, std::uint32_t &value)
{
    if (s.size() < 3 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || s.size() > 10)
        return false;
    std::uint32_t v = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (!std::isxdigit(c))
            return false;
        v = v * 16 + static_cast<std::uint32_t>(IsDigit(s[i]) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    value = v;
    return true;
}

// Decimal number of at most 9 digits at s[pos]; advances pos.
bool ParseDecimal(const std::string &s, std::size_t &pos, std::uint64_t &value)
{
    const std::size_t start = pos;
    value = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
        if (pos - start >= 9)
            return false;
        value = value * 10 + static_cast<std::uint64_t>(s[pos] - '0');
        ++pos;
    }
    return pos > start;
}

std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos)
            return parts;
        start = p + 1;
    }
}

bool ParseGroup(const std::string &g, std::uint64_t &count, std::uint64_t &size, std::uint8_t &type, std::string &error)
{
    std::size_t pos = 0;
    if (!ParseDecimal(g, pos, count) || pos >= g.size() || g[pos] != '*') {
        error = "bad sector group '" + g + "' (expected COUNT*SIZE followed by a unit and a type letter)";
        return false;
    }
    ++pos;
    if (!ParseDecimal(g, pos, size)) {
        error = "bad sector size in group '" + g + "'";
        return false;
    }
    std::uint64_t unit = 1;
    if (pos < g.size() && (g[pos] == 'K' || g[pos] == 'M' || g[pos] == 'B' || g[pos] == ' ')) {
        unit = g[pos] == 'K' ? 1024u : g[pos] == 'M' ? 1024u * 1024u : 1u;
        ++pos;
    }
    if (pos + 1 != g.size()) {
        error = "bad sector group '" + g + "' (expected one type letter a..g at the end)";
        return false;
    }
    const char t = g[pos];
    if (t < 'a' || t > 'g') {
        error = std::string("sector type '") + t + "' in group '" + g + "' is not one of a..g";
        return false;
    }
    if (count == 0 || size == 0) {
        error = "sector group '" + g + "' has no sectors or zero size";
        return false;
    }
    size *= unit;
    type = static_cast<std::uint8_t>(t - 'a' + 1);
    return true;
}

} // namespace

bool ParseMemoryMap(const std::string &fullText, TDfuMemoryMap &map, std::string &error)
{
    map = TDfuMemoryMap{};
    TDfuMemoryMap result;
    if (fullText.size() > DFU_MAX_MAP_TEXT) {
        error = "memory map text is longer than " + std::to_string(DFU_MAX_MAP_TEXT) + " characters";
        return false;
    }
    std::size_t length = fullText.size();
    while (length > 0 && IsTrailingBlank(fullText[length - 1]))
        --length;
    const std::string text = fullText.substr(0, length);
    if (text.empty() || text[0] != '@') {
        error = "memory map does not start with '@'";
        return false;
    }
    const std::vector<std::string> parts = Split(text.substr(1), '/');
    result.Name = parts[0];
    if (result.Name.find_first_not_of(' ') == std::string::npos) {
        error = "memory map has no target name";
        return false;
    }
    if (result.Name.size() >= DFU_NAME_SIZE) {
        error = "target name is longer than " + std::to_string(DFU_NAME_SIZE - 1) + " characters";
        return false;
    }
    if (parts.size() < 3) {
        error = "memory map '" + text + "' has no start address and sector list";
        return false;
    }
    if (parts.size() % 2 != 1) {
        error = "memory map has a start address without a sector list";
        return false;
    }
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
        std::uint32_t start = 0;
        if (!ParseHexAddress(parts[i], start)) {
            error = "bad start address '" + parts[i] + "' (expected 0x and up to 8 hex digits)";
            return false;
        }
        std::uint64_t address = start;
        for (const std::string &g : Split(parts[i + 1], ',')) {
            std::uint64_t count = 0, size = 0;
            std::uint8_t type = 0;
            if (!ParseGroup(g, count, size, type, error))
                return false;
            if (count > DFU_MAX_SECTORS || result.Sectors.size() + count > DFU_MAX_SECTORS) {
                error = "memory map lists more than " + std::to_string(DFU_MAX_SECTORS) + " sectors";
                return false;
            }
            if (address + count * size > 0x100000000ull) {
                error = "sectors of group '" + g + "' run past the end of the 32-bit address space";
                return false;
            }
            for (std::uint64_t k = 0; k < count; ++k) {
                result.Sectors.push_back(
                    TDfuSector{static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(size), type});
                address += size;
            }
        }
    }
    map = std::move(result);
    error.clear();
    return true;
}
