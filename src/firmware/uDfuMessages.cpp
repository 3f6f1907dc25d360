/*
 * Turns the library's failure context and USB device details into one-line user messages. Request,
 * status and state names come from lookup tables, with a hex fallback for unknown codes.
 * DfuFailureText picks a sentence by ErrorCode, then adds the device state and status for state
 * and retry errors and the request in progress. The access-denied text adds udev setup advice only
 * for the bootloader's vendor and product IDs, looking the device up by path when only a path is
 * given.
 */
#include "firmware/uDfuMessages.h"

#include "device/uUsbIds.h"
#include "firmware/uDfuDevice.h"
#include "firmware/uDfuNames.h"
#include "firmware/uDfuTransport.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

std::string Hex(std::uint32_t v, int digits)
{
    char buf[16];
    // Zero-padded to the given width: Hex(0x1A, 2) gives "0x1A", Hex(5, 8) gives "0x00000005"; 16
    // bytes fit "0x", eight digits and the terminator.
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

} // namespace

std::string DfuRequestName(std::uint32_t request)
{
    const char *description = DfuRequestDescription(request);
    // Empty when the request has no description; DfuFailureText then leaves out the request part.
    return description ? description : std::string();
}

std::string DfuStatusName(std::uint8_t bStatus)
{
    const char *name = DfuStatusDocumentName(bStatus);
    // An unknown status prints its code, e.g. 0x2A as "status 0x2A".
    return name ? name : "status " + Hex(bStatus, 2);
}

std::string DfuStateName(std::uint8_t bState)
{
    const char *name = DfuStateDocumentName(bState);
    return name ? name : "state " + Hex(bState, 2);
}

bool DfuIsReadProtected(const DfuOperationContext &context)
{
    // Read protection is recognised only as a DFU error whose last status is errVENDOR.
    return context.ErrorCode == STDFUPRT_DFUERROR && context.LastStatus.bStatus == DfuStatus::errVENDOR;
}

std::string DfuFailureText(const DfuOperationContext &context)
{
    const std::uint8_t state = context.LastStatus.bState, status = context.LastStatus.bStatus;
    const bool busy = state == DfuState::dfuDNBUSY || state == DfuState::dfuMANIFEST;
    std::string text;
    switch (context.ErrorCode) {
    case STDFUPRT_THREADPROBLEM: text = "unable to launch the operation (thread problem)"; break;
    case STDFUPRT_ALREADYRUNNING: text = "another operation is running on this device"; break;
    case STDFUPRT_BADPARAMETER: text = "bad parameter (the image does not fit the device's memory?)"; break;
    case STDFUPRT_BADSTATEMACHINE: text = "the device is in a state it should not be in"; break;
    case STDFUPRT_UNEXPECTED: text = "the device could not be opened or has gone"; break;
    case STDFUPRT_UNSUPPORTEDFEATURE:
        // A transfer size that is not a whole number of flash words is named as the reason;
        // otherwise the feature is simply unsupported.
        text = context.TransferSize % kDfuFlashWordBytes != 0 ? "the device's transfer size ("
                + std::to_string(context.TransferSize) + " bytes) is not a multiple of the "
                + std::to_string(kDfuFlashWordBytes) + "-byte flash word: it cannot be flashed in whole words"
                                                              : "the device does not support this";
        break;
    case STDFUPRT_DFUERROR:
        text = DfuIsReadProtected(context)
            ? "the device's flash is read-protected (errVENDOR); removing the protection erases it"
            : "the device reported " + DfuStatusName(status);
        break;
    case STDFUPRT_RETRYERROR:
        // Only a busy state with status 0 is read as a timeout; the deadline is shown in whole
        // seconds, truncated.
        text = busy && status == 0
            ? "the device stayed busy for more than " + std::to_string(DfuBusyDeadlineMs() / 1000) + " s"
            : "transfers kept failing";
        break;
    default: text = "error " + Hex(context.ErrorCode, 8);
    }
    // State and status are appended only for these two errors and only when either is nonzero.
    if (context.ErrorCode == STDFUPRT_BADSTATEMACHINE || context.ErrorCode == STDFUPRT_RETRYERROR)
        if (state != 0 || status != 0)
            text += " (" + DfuStateName(state) + ", " + DfuStatusName(status) + ")";
    const std::string request = DfuRequestName(context.CurrentRequest);
    if (!request.empty()) {
        text += "; request: " + request;
        // The block number is shown only for download and upload requests, and only from block 2
        // up.
        if ((context.CurrentRequest == DfuRequestCode::Download || context.CurrentRequest == DfuRequestCode::Upload)
            && context.CurrentNBlock >= 2)
            text += ", block " + std::to_string(context.CurrentNBlock);
    }
    return text;
}

std::string DfuAccessDeniedText(const TDfuDeviceListEntry &device)
{
    // The device node is preferred; the interface path is the fallback when there is none.
    const std::string node = device.DeviceNode.empty() ? device.Path : device.DeviceNode;
    std::string text = "cannot open " + node + ": permission denied.";
    if (device.VendorId == StmVendorId && device.ProductId == DfuBootloaderProductId)
        text += " Install the package's udev rules (70-korvane.rules in /lib/udev/rules.d, then run"
                " 'udevadm control --reload' and plug the controller in again): they give access to the"
                " user at the desktop and to the plugdev group (add your user to it and log in again"
                " to use the controller from elsewhere, e.g. over ssh).";
    return text;
}

std::string DfuAccessDeniedText(const std::string &devicePath)
{
    for (const TDfuDeviceListEntry &e : STDFU_ListDevices())
        if (e.Path.size() == devicePath.size()
            && std::equal(e.Path.begin(), e.Path.end(), devicePath.begin(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
               }))
            return DfuAccessDeniedText(e);
    // An unlisted device still gets its IDs from the path when it parses, so the udev advice can
    // appear; otherwise the entry keeps its default IDs.
    TDfuDeviceListEntry unknown;
    unknown.Path = devicePath;
    TDfuDeviceIdentity identity;
    std::string key;
    if (DfuTransports::ParseInterfacePath(devicePath, identity, key)) {
        unknown.VendorId = identity.VendorId;
        unknown.ProductId = identity.ProductId;
    }
    return DfuAccessDeniedText(unknown);
}
