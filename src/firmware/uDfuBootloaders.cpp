#include "firmware/uDfuBootloaders.h"

#include "device/uUsbIds.h"
#include "firmware/STDFU.h"
#include "firmware/uDfuOwners.h"

namespace {

std::string UpperAscii(std::string Text)
{
    for (char &c : Text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return Text;
}

} // namespace

bool IsStm32Bootloader(const TDfuDeviceIdentity &Identity)
{
    return Identity.VendorId == StmVendorId && Identity.ProductId == DfuBootloaderProductId;
}

TDfuBootloaderScan ListDfuBootloaders()
{
    TDfuBootloaderScan scan;
    for (const DfuTransports::TEntry &entry : DfuTransports::EnumerateAll()) {
        const std::string path = UpperAscii(entry.Identity.InterfacePath());
        if (!IsStm32Bootloader(entry.Identity)) {
            scan.Ignored.push_back(path);
            continue;
        }
        TDfuBootloader bootloader;
        bootloader.Path = path;
        bootloader.Serial = entry.Identity.Serial.empty() ? entry.Identity.PortPath : entry.Identity.Serial;
        scan.Bootloaders.push_back(std::move(bootloader));
    }
    return scan;
}

TDfuBootloaderScan CheckDfuBootloaders()
{
    TDfuBootloaderScan scan = ListDfuBootloaders();
    for (TDfuBootloader &bootloader : scan.Bootloaders) {
        TDfuDeviceOwner device;
        bootloader.OpenResult = STDFU_Open(bootloader.Path.c_str(), device.Receive());
        if (bootloader.OpenResult != STDFU_NOERROR)
            continue;
        bootloader.DescriptorRead = STDFU_GetDeviceDescriptor(device.Get(), &bootloader.Descriptor) == STDFU_NOERROR;
    }
    return scan;
}
