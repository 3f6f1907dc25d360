#include "firmware/uDfuTransportLibusb.h"

#include <libusb.h>

#include <mutex>

namespace {

libusb_context *SharedContext()
{
    static std::once_flag once;
    static libusb_context *ctx = nullptr;
    std::call_once(once, [] {
        if (libusb_init(&ctx) != 0)
            ctx = nullptr;
    });
    return ctx;
}

TDfuResult MapError(int rc)
{
    switch (rc) {
    case LIBUSB_ERROR_PIPE: return STDFU_STALLED;
    case LIBUSB_ERROR_NO_DEVICE: return STDFU_DEVICEGONE;
    case LIBUSB_ERROR_NOT_FOUND: return STDFU_DEVICEGONE;
    default: return STDFU_TRANSFERERROR;
    }
}

bool HasDfuInterface(libusb_device *dev)
{
    libusb_config_descriptor *config = nullptr;
    if (libusb_get_active_config_descriptor(dev, &config) != 0
        && libusb_get_config_descriptor(dev, 0, &config) != 0)
        return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a)
            if (itf.altsetting[a].bInterfaceClass == 0xFE && itf.altsetting[a].bInterfaceSubClass == 0x01)
                found = true;
    }
    libusb_free_config_descriptor(config);
    return found;
}

std::string PortPathOf(libusb_device *dev)
{
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < n; ++i) {
        path.push_back(i == 0 ? '-' : '.');
        path.append(std::to_string(ports[i]));
    }
    return path;
}

TDfuDeviceIdentity IdentityOf(libusb_device *dev, const libusb_device_descriptor &desc)
{
    TDfuDeviceIdentity id;
    id.VendorId = desc.idVendor;
    id.ProductId = desc.idProduct;
    id.PortPath = PortPathOf(dev);
    if (desc.iSerialNumber != 0) {
        libusb_device_handle *h = nullptr;
        if (libusb_open(dev, &h) == 0) {
            unsigned char buf[128] = {};
            const int n = libusb_get_string_descriptor_ascii(h, desc.iSerialNumber, buf, sizeof buf - 1);
            if (n > 0)
                id.Serial.assign(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(n));
            libusb_close(h);
        }
    }
    return id;
}

class TDfuLibusbTransport : public TDfuTransport {
public:
    TDfuLibusbTransport(libusb_device *dev, TDfuDeviceIdentity id) : FDevice(libusb_ref_device(dev)), FIdentity(std::move(id)) {}
    ~TDfuLibusbTransport() override
    {
        Close();
        libusb_unref_device(FDevice);
    }

    TDfuDeviceIdentity Identity() const override { return FIdentity; }

    TDfuResult Open() override
    {
        if (FHandle)
            return STDFU_NOERROR;
        const int rc = libusb_open(FDevice, &FHandle);
        if (rc != 0) {
            FHandle = nullptr;
            return rc == LIBUSB_ERROR_NO_DEVICE ? STDFU_DEVICEGONE : STDFU_OPENFAILED;
        }
        return STDFU_NOERROR;
    }

    void Close() override
    {
        if (!FHandle)
            return;
        if (FClaimed >= 0)
            libusb_release_interface(FHandle, FClaimed);
        FClaimed = -1;
        libusb_close(FHandle);
        FHandle = nullptr;
    }

    TDfuResult SetAlternate(std::uint8_t interfaceNumber, std::uint8_t alternate) override
    {
        if (!FHandle)
            return STDFU_OPENFAILED;
        if (FClaimed != interfaceNumber) {
            if (FClaimed >= 0)
                libusb_release_interface(FHandle, FClaimed);
            FClaimed = -1;
            libusb_set_auto_detach_kernel_driver(FHandle, 1);
            const int rc = libusb_claim_interface(FHandle, interfaceNumber);
            if (rc != 0)
                return MapError(rc);
            FClaimed = interfaceNumber;
        }
        const int rc = libusb_set_interface_alt_setting(FHandle, interfaceNumber, alternate);
        return rc == 0 ? STDFU_NOERROR : MapError(rc);
    }

    TDfuResult ControlIn(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                         std::uint16_t wIndex, std::uint8_t *data, std::uint16_t wLength,
                         std::uint32_t &transferred) override
    {
        transferred = 0;
        if (!FHandle)
            return STDFU_OPENFAILED;
        const int rc = libusb_control_transfer(FHandle, bmRequestType, bRequest, wValue, wIndex, data, wLength, kTimeoutMs);
        if (rc < 0)
            return MapError(rc);
        transferred = static_cast<std::uint32_t>(rc);
        return STDFU_NOERROR;
    }

    TDfuResult ControlOut(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                          std::uint16_t wIndex, const std::uint8_t *data, std::uint16_t wLength) override
    {
        if (!FHandle)
            return STDFU_OPENFAILED;
        const int rc = libusb_control_transfer(FHandle, bmRequestType, bRequest, wValue, wIndex,
                                               const_cast<std::uint8_t *>(data), wLength, kTimeoutMs);
        if (rc < 0)
            return MapError(rc);
        return rc == wLength ? STDFU_NOERROR : STDFU_TRANSFERERROR;
    }

private:
    static constexpr unsigned kTimeoutMs = 5000;
    libusb_device *FDevice;
    libusb_device_handle *FHandle = nullptr;
    int FClaimed = -1;
    TDfuDeviceIdentity FIdentity;
};

template <typename F>
void ForEachDfuDevice(F &&f)
{
    libusb_context *ctx = SharedContext();
    if (!ctx)
        return;
    libusb_device **list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(list[i], &desc) != 0)
            continue;
        const bool dfuIds = desc.idVendor == 0x0483 && desc.idProduct == 0xDF11;
        if (!dfuIds && !HasDfuInterface(list[i]))
            continue;
        if (f(list[i], desc))
            break;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
}

} // namespace

std::vector<TDfuDeviceIdentity> TDfuLibusbSource::Enumerate()
{
    std::vector<TDfuDeviceIdentity> out;
    ForEachDfuDevice([&](libusb_device *dev, const libusb_device_descriptor &desc) {
        out.push_back(IdentityOf(dev, desc));
        return false;
    });
    return out;
}

std::unique_ptr<TDfuTransport> TDfuLibusbSource::Create(const TDfuDeviceIdentity &identity)
{
    std::unique_ptr<TDfuTransport> found;
    ForEachDfuDevice([&](libusb_device *dev, const libusb_device_descriptor &desc) {
        if (desc.idVendor != identity.VendorId || desc.idProduct != identity.ProductId)
            return false;
        if (PortPathOf(dev) != identity.PortPath)
            return false;
        found = std::make_unique<TDfuLibusbTransport>(dev, identity);
        return true;
    });
    return found;
}
