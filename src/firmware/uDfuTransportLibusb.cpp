/*
 * Lists and opens DFU-mode USB devices through libusb. TDfuLibusbSource creates one libusb context
 * on first use and shares it through shared_ptr with every transport it makes, so the context is
 * freed only after the last of them. ForEachDfuDevice walks the current device list, keeping
 * devices whose active or first configuration has a DFU-mode interface; Enumerate builds
 * identities from them and caches serial strings per bus, address and port path, while Create
 * finds a device again by vendor, product and port path. Each transport owns one device reference
 * and, after Open, one handle and at most one claimed interface.
 */
#include "firmware/uDfuTransportLibusb.h"

#include <libusb.h>

#include <cstdio>
#include <memory>
#include <set>

// A libusb_init failure leaves Ctx null, and ForEachDfuDevice then lists nothing, so no devices
// appear rather than an error.
struct TLibusbContext {
    libusb_context *Ctx = nullptr;
    TLibusbContext()
    {
        if (libusb_init(&Ctx) != 0)
            Ctx = nullptr;
    }
    ~TLibusbContext()
    {
        if (Ctx)
            libusb_exit(Ctx);
    }
    TLibusbContext(const TLibusbContext &) = delete;
    TLibusbContext &operator=(const TLibusbContext &) = delete;
};

namespace {

// Owners of what libusb hands out: each is released once, by its owner.
struct TLibusbRelease {
    void operator()(libusb_device *d) const { libusb_unref_device(d); }
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
    void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
    // The 1 passed to libusb_free_device_list also drops the list's reference on every device, so
    // a device kept past the list needs its own reference, which the transport takes with
    // libusb_ref_device.
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};
using TDeviceRef = std::unique_ptr<libusb_device, TLibusbRelease>;
using TDeviceHandle = std::unique_ptr<libusb_device_handle, TLibusbRelease>;
using TConfigDescriptor = std::unique_ptr<libusb_config_descriptor, TLibusbRelease>;
using TDeviceList = std::unique_ptr<libusb_device *, TLibusbRelease>;

// Opens a device; null with rc set when it cannot be opened.
TDeviceHandle OpenDevice(libusb_device *dev, int &rc)
{
    libusb_device_handle *h = nullptr;
    rc = libusb_open(dev, &h);
    return TDeviceHandle(rc == 0 ? h : nullptr);
}

// A stall (LIBUSB_ERROR_PIPE) is the device refusing a request; NO_DEVICE and NOT_FOUND both mean
// the device is gone; every other code counts as a transfer error.
TDfuResult MapError(int rc)
{
    switch (rc) {
    case LIBUSB_ERROR_PIPE: return STDFU_STALLED;
    case LIBUSB_ERROR_NO_DEVICE: return STDFU_DEVICEGONE;
    case LIBUSB_ERROR_NOT_FOUND: return STDFU_DEVICEGONE;
    case LIBUSB_ERROR_ACCESS: return STDFU_ACCESSDENIED;
    default: return STDFU_TRANSFERERROR;
    }
}

bool InDfuMode(libusb_device *dev)
{
    libusb_config_descriptor *raw = nullptr;
    // When the active configuration cannot be read, configuration index 0 is tried; if both reads
    // fail the device is not listed.
    if (libusb_get_active_config_descriptor(dev, &raw) != 0 && libusb_get_config_descriptor(dev, 0, &raw) != 0)
        return false;
    const TConfigDescriptor config(raw);
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &itf = config->interface[i];
        for (int a = 0; a < itf.num_altsetting; ++a) {
            const libusb_interface_descriptor &d = itf.altsetting[a];
            if (d.bInterfaceClass == DFU_INTERFACE_CLASS && d.bInterfaceSubClass == DFU_INTERFACE_SUBCLASS
                && d.bInterfaceProtocol == DFU_INTERFACE_PROTOCOL_DFU_MODE)
                return true;
        }
    }
    return false;
}

std::string PortPathOf(libusb_device *dev)
{
    // libusb_get_port_numbers fills at most 8 ports; on failure n is negative and the path is the
    // bus number alone. Bus 1 behind ports 2 then 3 gives "1-2.3".
    std::uint8_t ports[8];
    const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < n; ++i) {
        path.push_back(i == 0 ? '-' : '.');
        path.append(std::to_string(ports[i]));
    }
    return path;
}

std::string DeviceNodeOf(libusb_device *dev)
{
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned(libusb_get_bus_number(dev)),
                  unsigned(libusb_get_device_address(dev)));
    return node;
}

std::string CacheKeyOf(libusb_device *dev)
{
    // Bus, address and port path together, e.g. "1/5/1-2.3"; a device that comes back with a
    // different address gets a new key, so its serial is read afresh.
    return std::to_string(libusb_get_bus_number(dev)) + "/" + std::to_string(libusb_get_device_address(dev)) + "/"
        + PortPathOf(dev);
}

class TDfuLibusbTransport : public TDfuTransport {
public:
    // The transport takes its own device reference, so dev stays valid after the enumeration list
    // it came from is freed.
    TDfuLibusbTransport(std::shared_ptr<TLibusbContext> context, libusb_device *dev, TDfuDeviceIdentity id)
        : FContext(std::move(context)), FDevice(libusb_ref_device(dev)), FIdentity(std::move(id))
    {
    }
    // Close runs before any member is destroyed, so the interface is released and the handle
    // closed while FContext still holds the libusb context.
    ~TDfuLibusbTransport() override { Close(); }
    TDfuLibusbTransport(const TDfuLibusbTransport &) = delete;
    TDfuLibusbTransport &operator=(const TDfuLibusbTransport &) = delete;

    TDfuDeviceIdentity Identity() const override { return FIdentity; }

    TDfuResult Open() override
    {
        if (FHandle)
            return STDFU_NOERROR;
        int rc = 0;
        FHandle = OpenDevice(FDevice.get(), rc);
        if (!FHandle) {
            return rc == LIBUSB_ERROR_NO_DEVICE ? STDFU_DEVICEGONE
                : rc == LIBUSB_ERROR_ACCESS     ? STDFU_ACCESSDENIED
                                                : STDFU_OPENFAILED;
        }
        return STDFU_NOERROR;
    }

    void Close() override
    {
        if (!FHandle)
            return;
        // The interface is released before the handle is closed, since releasing needs the open
        // handle; FClaimed is reset so a second Close or a later Open starts with nothing claimed.
        if (FClaimed >= 0)
            libusb_release_interface(FHandle.get(), FClaimed);
        FClaimed = -1;
        FHandle.reset();
    }

    TDfuResult SetAlternate(std::uint8_t interfaceNumber, std::uint8_t alternate) override
    {
        if (!FHandle)
            return STDFU_OPENFAILED;
        // The interface is claimed only when it changes, so switching alternates on the same
        // interface costs one set-alternate request; a failed claim leaves no interface claimed.
        if (FClaimed != interfaceNumber) {
            if (FClaimed >= 0)
                libusb_release_interface(FHandle.get(), FClaimed);
            FClaimed = -1;
            // With auto-detach, libusb detaches a kernel driver bound to the interface when it is
            // claimed and reattaches it on release.
            libusb_set_auto_detach_kernel_driver(FHandle.get(), 1);
            const int rc = libusb_claim_interface(FHandle.get(), interfaceNumber);
            if (rc != 0)
                return MapError(rc);
            FClaimed = interfaceNumber;
        }
        const int rc = libusb_set_interface_alt_setting(FHandle.get(), interfaceNumber, alternate);
        return rc == 0 ? STDFU_NOERROR : MapError(rc);
    }

    TDfuResult ControlIn(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                         std::uint8_t *data, std::uint16_t wLength, std::uint32_t &transferred) override
    {
        transferred = 0;
        if (!FHandle)
            return STDFU_OPENFAILED;
        const int rc = libusb_control_transfer(FHandle.get(), bmRequestType, bRequest, wValue, wIndex, data, wLength,
                                               DfuRequestTimeoutMs);
        if (rc < 0)
            return MapError(rc);
        // A short reply is not an error: transferred tells the caller how many of the wLength
        // bytes came back.
        transferred = static_cast<std::uint32_t>(rc);
        return STDFU_NOERROR;
    }

    TDfuResult ControlOut(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                          const std::uint8_t *data, std::uint16_t wLength) override
    {
        if (!FHandle)
            return STDFU_OPENFAILED;
        // libusb's transfer call takes a non-const buffer; for an OUT request the data is only
        // sent.
        const int rc = libusb_control_transfer(FHandle.get(), bmRequestType, bRequest, wValue, wIndex,
                                               const_cast<std::uint8_t *>(data), wLength, DfuRequestTimeoutMs);
        if (rc < 0)
            return MapError(rc);
        // Fewer bytes sent than wLength counts as a transfer error.
        return rc == wLength ? STDFU_NOERROR : STDFU_TRANSFERERROR;
    }

private:
    std::shared_ptr<TLibusbContext> FContext; // outlives the device and handle below
    TDeviceRef FDevice;
    TDeviceHandle FHandle;
    int FClaimed = -1;
    TDfuDeviceIdentity FIdentity;
};

template <typename F>
void ForEachDfuDevice(libusb_context *ctx, F &&f)
{
    if (!ctx)
        return;
    libusb_device **raw = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &raw);
    if (n < 0)
        return;
    const TDeviceList list(raw);
    // f returns true to stop the walk early, as Create does on its first match; devices whose
    // descriptor cannot be read are skipped like those not in DFU mode.
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device *dev = list.get()[i];
        libusb_device_descriptor desc{};
        if (libusb_get_device_descriptor(dev, &desc) != 0 || !InDfuMode(dev))
            continue;
        if (f(dev, desc))
            break;
    }
}

} // namespace

TDfuLibusbSource::TDfuLibusbSource() = default;
TDfuLibusbSource::~TDfuLibusbSource() = default;

// Created lazily under FLock; each caller gets a shared pointer, so the context outlives any
// transport still using it.
std::shared_ptr<TLibusbContext> TDfuLibusbSource::Context()
{
    std::lock_guard<std::mutex> guard(FLock);
    if (!FContext)
        FContext = std::make_shared<TLibusbContext>();
    return FContext;
}

std::vector<TDfuDeviceIdentity> TDfuLibusbSource::Enumerate()
{
    const std::shared_ptr<TLibusbContext> context = Context();
    std::vector<TDfuDeviceIdentity> out;
    std::set<std::string> present;
    ForEachDfuDevice(context->Ctx, [&](libusb_device *dev, const libusb_device_descriptor &desc) {
        TDfuDeviceIdentity id;
        id.VendorId = desc.idVendor;
        id.ProductId = desc.idProduct;
        id.PortPath = PortPathOf(dev);
        id.DeviceNode = DeviceNodeOf(dev);
        // A serial read once for this key is reused on later enumerations as long as the key stays
        // present.
        const std::string key = CacheKeyOf(dev);
        present.insert(key);
        bool known = false;
        {
            std::lock_guard<std::mutex> guard(FLock);
            const auto it = FSerials.find(key);
            if (it != FSerials.end()) {
                id.Serial = it->second;
                known = true;
            }
        }
        if (!known && desc.iSerialNumber != 0) {
            // A device we may not open (no permission yet) is listed by its
            // port path; its serial is asked for again next time.
            int rc = 0;
            if (TDeviceHandle h = OpenDevice(dev, rc)) {
                unsigned char buf[128] = {};
                // The handle is closed right after the read; n is the number of characters
                // written, or a negative libusb error.
                const int n = libusb_get_string_descriptor_ascii(h.get(), desc.iSerialNumber, buf, sizeof buf - 1);
                h.reset();
                if (n > 0)
                    id.Serial.assign(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(n));
                // A successful read, even of an empty string, is cached; a failed read or a failed
                // open is not, so the serial is tried again next time.
                if (n >= 0) {
                    std::lock_guard<std::mutex> guard(FLock);
                    FSerials[key] = id.Serial;
                }
            }
        } else if (!known) {
            std::lock_guard<std::mutex> guard(FLock);
            FSerials[key] = std::string();
        }
        out.push_back(std::move(id));
        return false;
    });
    // Cache entries whose device is no longer listed are dropped, so the map holds only keys seen
    // in this pass.
    std::lock_guard<std::mutex> guard(FLock);
    for (auto it = FSerials.begin(); it != FSerials.end();)
        it = present.count(it->first) ? std::next(it) : FSerials.erase(it);
    return out;
}

std::unique_ptr<TDfuTransport> TDfuLibusbSource::Create(const TDfuDeviceIdentity &identity)
{
    const std::shared_ptr<TLibusbContext> context = Context();
    std::unique_ptr<TDfuTransport> found;
    ForEachDfuDevice(context->Ctx, [&](libusb_device *dev, const libusb_device_descriptor &desc) {
        if (desc.idVendor != identity.VendorId || desc.idProduct != identity.ProductId)
            return false;
        // Only vendor, product and port path are compared; the serial and device node in identity
        // play no part, and found stays null when nothing matches.
        if (PortPathOf(dev) != identity.PortPath)
            return false;
        found = std::make_unique<TDfuLibusbTransport>(context, dev, identity);
        return true;
    });
    return found;
}
