#pragma once
// The controllers in DFU mode among the DFU devices present. Only an STM32
// system-memory bootloader (0483:DF11) is one; a DFU device of another maker
// (a keyboard being updated, a debug probe) is listed apart and never
// opened, so it neither hides the controller nor is taken for it.
//
// Both scans ask the buses afresh; CheckDfuBootloaders also opens each
// bootloader to read its device descriptor (transfers of up to
// DfuRequestTimeoutMs each), so it belongs on a worker thread.
#include <string>
#include <vector>

#include "firmware/STDFUTypes.h"
#include "firmware/uDfuTransport.h"

bool IsStm32Bootloader(const TDfuDeviceIdentity &Identity);

struct TDfuBootloader {
    // Interface path, upper case (as the device list gives it).
    std::string Path;
    // USB serial string; the port path when the device has none.
    std::string Serial;
    // Set by CheckDfuBootloaders: what opening it gave, and its descriptor
    // when DescriptorRead.
    TDfuResult OpenResult = STDFU_NOERROR;
    bool DescriptorRead = false;
    USB_DEVICE_DESCRIPTOR Descriptor{};
};

struct TDfuBootloaderScan {
    std::vector<TDfuBootloader> Bootloaders;
    // Interface paths (upper case) of the other DFU devices, ignored.
    std::vector<std::string> Ignored;
};

// The DFU devices present, in listing order; nothing is opened.
TDfuBootloaderScan ListDfuBootloaders();
// ListDfuBootloaders, then each bootloader's device descriptor (the handle
// is closed again at once).
TDfuBootloaderScan CheckDfuBootloaders();
