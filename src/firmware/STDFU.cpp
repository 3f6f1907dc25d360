/*
 * Keeps opened DFU devices in one process-wide handle table and answers queries about them by
 * handle. STDFU_Open builds a transport from the interface path, wraps it in a TDfuDevice, opens
 * it once so it reads its descriptors, closes it again, and only then registers it. The getters
 * look the handle up and return what was read on opening: the device descriptor, the functional
 * descriptor's attributes and the alternate settings' strings. Each getter checks its out-pointers
 * before the handle, so a null pointer gives STDFU_BADPARAMETER even for an unknown handle.
 */
#include "firmware/STDFU.h"

#include "firmware/uDfuDevice.h"
#include "firmware/uDfuTransport.h"

#include "firmware/uHandleTable.h"

#include <memory>

namespace {

THandleTable<TDfuDevice> &Devices()
{
    // Built on first use, so every call shares one table whatever the order of static
    // initialisation.
    static THandleTable<TDfuDevice> table;
    return table;
}

// Returns a shared owner, so a device closed by another call meanwhile stays alive until the
// caller drops it.
std::shared_ptr<TDfuDevice> Find(TDfuHandle h)
{
    return Devices().Find(h);
}

} // namespace

std::vector<TDfuDeviceListEntry> STDFU_ListDevices()
{
    std::vector<TDfuDeviceListEntry> out;
    for (const auto &e : DfuTransports::EnumerateAll())
        out.push_back(TDfuDeviceListEntry{e.Identity.InterfacePath(), e.Identity.VendorId, e.Identity.ProductId,
                                          e.Identity.Serial, e.Identity.DeviceNode});
    return out;
}

TDfuResult STDFU_Open(const char *szDevicePath, TDfuHandle *phDevice)
{
    if (!szDevicePath || !phDevice)
        return STDFU_BADPARAMETER;
    *phDevice = DFU_NO_HANDLE;
    // *phDevice was reset just above, so any failure from here on leaves the caller holding no
    // handle; CreateByPath fills r when it gives no transport.
    TDfuResult r = STDFU_NOERROR;
    auto transport = DfuTransports::CreateByPath(szDevicePath, r);
    if (!transport)
        return r;
    auto device = std::make_shared<TDfuDevice>(std::move(transport));
    // Everything the handle answers is read here; the device is then let go
    // at once, so a handle kept open (the device check keeps its own) never
    // stands in the way of the operations and maps that open the device.
    r = device->Open(false);
    device->Close();
    if (r != STDFU_NOERROR)
        return r;
    *phDevice = Devices().Add(std::move(device));
    return STDFU_NOERROR;
}

TDfuResult STDFU_Close(TDfuHandle *phDevice)
{
    if (!phDevice)
        return STDFU_BADPARAMETER;
    if (*phDevice == DFU_NO_HANDLE)
        return STDFU_NOERROR;
    // Take removes the entry before the device is closed, so a copy of the handle kept elsewhere
    // becomes unknown from now on.
    const std::shared_ptr<TDfuDevice> device = Devices().Take(*phDevice);
    if (!device)
        return STDFU_UNKNOWNHANDLE;
    device->Close();
    *phDevice = DFU_NO_HANDLE;
    return STDFU_NOERROR;
}

TDfuResult STDFU_GetDeviceDescriptor(TDfuHandle hDevice, USB_DEVICE_DESCRIPTOR *pDesc)
{
    if (!pDesc)
        return STDFU_BADPARAMETER;
    const auto device = Find(hDevice);
    if (!device)
        return STDFU_UNKNOWNHANDLE;
    *pDesc = device->DeviceDescriptor();
    return STDFU_NOERROR;
}

TDfuResult STDFU_GetDfuAttributes(TDfuHandle hDevice, std::uint16_t *pTransferSize, std::uint8_t *pAttributes)
{
    if (!pTransferSize || !pAttributes)
        return STDFU_BADPARAMETER;
    const auto device = Find(hDevice);
    if (!device)
        return STDFU_UNKNOWNHANDLE;
    *pTransferSize = device->Functional().wTransferSize;
    *pAttributes = device->Functional().bmAttributes;
    return STDFU_NOERROR;
}

TDfuResult STDFU_GetAlternateString(TDfuHandle hDevice, std::uint32_t nAlternate, std::string *pText)
{
    if (!pText)
        return STDFU_BADPARAMETER;
    const auto device = Find(hDevice);
    if (!device)
        return STDFU_UNKNOWNHANDLE;
    // Alternates are counted from 0; an index equal to the count or more is refused rather than
    // read.
    if (nAlternate >= device->Alternates().size())
        return STDFU_BADPARAMETER;
    *pText = device->Alternates()[nAlternate].Text;
    return STDFU_NOERROR;
}

TDfuResult STDFU_GetAlternateCount(TDfuHandle hDevice, std::uint32_t *pCount)
{
    if (!pCount)
        return STDFU_BADPARAMETER;
    const auto device = Find(hDevice);
    if (!device)
        return STDFU_UNKNOWNHANDLE;
    *pCount = static_cast<std::uint32_t>(device->Alternates().size());
    return STDFU_NOERROR;
}

std::size_t STDFU_OpenDeviceCount()
{
    return Devices().Count();
}
