// libFuzzer target: the Intel HEX reader on arbitrary text. Every accepted
// input must give sorted, disjoint, non-touching elements inside 4 GiB.
#include "firmware/uIntelHex.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize) {
  TIntelHexData data;
  std::string error;
  const std::string_view text(reinterpret_cast<const char *>(AData), ASize);
  if (!ParseIntelHex(text, data, error)) {
    if (error.empty() || !data.Elements.empty()) std::abort();
    return 0;
  }
  for (size_t i = 0; i < data.Elements.size(); ++i) {
    const TDfuElement &e = data.Elements[i];
    if (e.Data.empty() || e.End() > (uint64_t(1) << 32)) std::abort();
    if (i > 0 && data.Elements[i - 1].End() >= e.Address) std::abort();
  }
  return 0;
}
