#include "firmware/uDfuNames.h"

#include <iterator>

namespace {

struct TStateName {
    const char *Document;
    const char *Report;
};

// By bState value.
constexpr TStateName StateNames[] = {
    {"appIDLE", "STATE_IDLE"},
    {"appDETACH", "STATE_DETACH"},
    {"dfuIDLE", "STATE_DFU_IDLE"},
    {"dfuDNLOAD-SYNC", "STATE_DFU_DOWNLOAD_SYNC"},
    {"dfuDNBUSY", "STATE_DFU_DOWNLOAD_BUSY"},
    {"dfuDNLOAD-IDLE", "STATE_DFU_DOWNLOAD_IDLE"},
    {"dfuMANIFEST-SYNC", "STATE_DFU_MANIFEST_SYNC"},
    {"dfuMANIFEST", "STATE_DFU_MANIFEST"},
    {"dfuMANIFEST-WAIT-RESET", "STATE_DFU_MANIFEST_WAIT_RESET"},
    {"dfuUPLOAD-IDLE", "STATE_DFU_UPLOAD_IDLE"},
    {"dfuERROR", "STATE_DFU_ERROR"},
};

// By bStatus value.
constexpr const char *StatusNames[] = {
    "OK",         "errTARGET",  "errFILE",     "errWRITE",  "errERASE", "errCHECK_ERASE", "errPROG",    "errVERIFY",
    "errADDRESS", "errNOTDONE", "errFIRMWARE", "errVENDOR", "errUSBR",  "errPOR",         "errUNKNOWN", "errSTALLEDPKT",
};

// The library's request codes run from 0x02000000 to 0x16000000 in steps of
// 0x01000000; this table is indexed by the top byte minus 2.
constexpr const char *RequestDescriptions[] = {
    "Getting Device Descriptor",
    "Getting DFU Descriptor",
    "Getting String Descriptor",
    "Getting amount of configurations",
    "Getting Configuration Descriptor",
    "Getting amount of interfaces",
    "Getting amount of alternates",
    "Getting interface Descriptor",
    "Opening device",
    "Closing device",
    "Detach Request",
    "Download Request",
    "Upload Request",
    "Get Status Request",
    "Clear Status Request",
    "Get State Request",
    "Abort Request",
    "Selecting target",
    "Awaiting UNPLUG EVENT",
    "Awaiting PLUG EVENT",
    "Identifying device after reenumeration",
};

} // namespace

const char *DfuStateDocumentName(std::uint8_t AState)
{
    return AState < std::size(StateNames) ? StateNames[AState].Document : nullptr;
}

const char *DfuStateReportName(std::uint8_t AState)
{
    return AState < std::size(StateNames) ? StateNames[AState].Report : nullptr;
}

const char *DfuStatusDocumentName(std::uint8_t AStatus)
{
    return AStatus < std::size(StatusNames) ? StatusNames[AStatus] : nullptr;
}

const char *DfuRequestDescription(std::uint32_t ARequest)
{
    const std::uint32_t top = ARequest >> 24;
    if ((ARequest & 0x00FFFFFF) != 0 || top < 2 || top - 2 >= std::size(RequestDescriptions))
        return nullptr;
    return RequestDescriptions[top - 2];
}
