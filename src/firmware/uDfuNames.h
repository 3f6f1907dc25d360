#pragma once
// The one table of names for what a DFU device and our library report:
// device states (bState), status codes (bStatus) and the library's request
// codes (CurrentRequest). The one-line failure texts and the window's error
// report both read their names from here.
#include <cstdint>

// A DFU 1.1 state: its name in the DFU 1.1 document ("dfuIDLE") and the name
// the window's error report gives it ("STATE_DFU_IDLE"); null for values
// DFU 1.1 does not define.
const char *DfuStateDocumentName(std::uint8_t AState);
const char *DfuStateReportName(std::uint8_t AState);

// A DFU 1.1 status: its name in the DFU 1.1 document ("errVENDOR"); the
// error report prefixes it with "STATUS_". Null for undefined values.
const char *DfuStatusDocumentName(std::uint8_t AStatus);

// What the library was doing when it reported a request code
// ("Download Request"); null for 0 and codes the library does not give.
const char *DfuRequestDescription(std::uint32_t ARequest);
