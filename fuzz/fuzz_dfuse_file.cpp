// libFuzzer target: the DfuSe file reader on arbitrary bytes. An accepted file
// must survive a write and read back to the same content.
#include "firmware/uDfuSeFile.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize)
{
    TDfuSeContent content;
    TDfuSeInfo info;
    std::string error;
    if (!ParseDfuSe(AData, ASize, content, info, false, error)) {
        if (error.empty())
            std::abort();
        return 0;
    }
    std::vector<uint8_t> bytes;
    if (!BuildDfuSe(content, bytes, error))
        std::abort();
    TDfuSeContent again;
    if (!ParseDfuSe(bytes.data(), bytes.size(), again, info, true, error))
        std::abort();
    if (!(again.Images == content.Images) || again.Vid != content.Vid || again.Pid != content.Pid
        || again.Bcd != content.Bcd)
        std::abort();
    return 0;
}
