#pragma once
// Device level of our DFU library: the list of DFU devices, opening one by
// its interface path and reading its device descriptor.
#include "firmware/STDFUTypes.h"

#include <cstdint>
#include <string>
#include <vector>

struct TDfuDeviceListEntry {
    std::string Path; // \\?\USB#VID_0483&PID_DF11#<serial>#{3FE809AB-FB91-4CB5-A643-69670D52366E}
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::string Serial;
    std::string DeviceNode; // "/dev/bus/usb/BBB/DDD", empty where there is none
};

// DFU devices present now, from every registered transport source.
std::vector<TDfuDeviceListEntry> STDFU_ListDevices();

// Opens the device with that interface path; *phDevice gets a device handle.
// STDFU_BADPARAMETER for a null argument or a string that is not such a path,
// STDFU_DEVICENOTFOUND when no listed device has that path, STDFU_ACCESSDENIED
// when the user may not open it (DfuAccessDeniedText says what to do). The handle keeps
// the descriptors read on opening; it claims nothing, so operations and maps
// work on the device while the handle is open.
TDfuResult STDFU_Open(const char *szDevicePath, TDfuHandle *phDevice);
// Closes and forgets the handle, zeroing the variable (0 is accepted).
TDfuResult STDFU_Close(TDfuHandle *phDevice);
TDfuResult STDFU_GetDeviceDescriptor(TDfuHandle hDevice, USB_DEVICE_DESCRIPTOR *pDesc);
// wTransferSize and bmAttributes of the DFU functional descriptor.
TDfuResult STDFU_GetDfuAttributes(TDfuHandle hDevice, std::uint16_t *pTransferSize, std::uint8_t *pAttributes);
// Interface string of an alternate setting (DfuSe devices: the memory map).
TDfuResult STDFU_GetAlternateString(TDfuHandle hDevice, std::uint32_t nAlternate, std::string *pText);
TDfuResult STDFU_GetAlternateCount(TDfuHandle hDevice, std::uint32_t *pCount);

// Number of open device handles (for leak checks in tests).
std::size_t STDFU_OpenDeviceCount();
