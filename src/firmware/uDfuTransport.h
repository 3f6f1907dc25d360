#pragma once
// The seam between our DFU protocol code and a USB device: control transfers
// on endpoint 0, alternate-setting selection, and the identity the device is
// listed and found again by. The libusb backend talks to real hardware; the
// simulated bootloader plugs in here for tests, benchmarks and the tool's
// --simulated mode, and the simulated bus's source (simbus/) registers here
// in the programs that carry it.
#include "firmware/STDFUTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// How a DFU device is listed: the interface path handed to callers is built
// from these fields, and opening a path finds the device again by them.
struct TDfuDeviceIdentity {
    std::uint16_t VendorId = 0;
    std::uint16_t ProductId = 0;
    std::string Serial; // USB serial string, may be empty
    std::string PortPath; // "bus-port.port..." as a fallback key
    std::string DeviceNode; // "/dev/bus/usb/BBB/DDD" where the device has one, else empty

    // \\?\USB#VID_0483&PID_DF11#<serial or port path>#{3FE809AB-...}
    std::string InterfacePath() const;
};

// bmRequestType values of the requests we send.
inline constexpr std::uint8_t USB_REQ_IN_STANDARD_DEVICE = 0x80;
inline constexpr std::uint8_t USB_REQ_OUT_CLASS_INTERFACE = 0x21;
inline constexpr std::uint8_t USB_REQ_IN_CLASS_INTERFACE = 0xA1;

// How long one control request may take before it counts as timed out, on
// every transport (a busy device answers within its poll time-out).
inline constexpr int DfuRequestTimeoutMs = 5000;

class TDfuTransport {
public:
    virtual ~TDfuTransport() = default;

    virtual TDfuDeviceIdentity Identity() const = 0;

    // Claims the device for exclusive use; Close releases it. Close is safe to
    // call twice. STDFU_ACCESSDENIED when the user may not open the device.
    virtual TDfuResult Open() = 0;
    virtual void Close() = 0;

    // Selects an alternate setting of an interface (claims the interface).
    virtual TDfuResult SetAlternate(std::uint8_t interfaceNumber, std::uint8_t alternate) = 0;

    // Control transfers. Results: STDFU_NOERROR, STDFU_STALLED (the device
    // refused the request), STDFU_DEVICEGONE (it is no longer there),
    // STDFU_TRANSFERERROR (anything else, e.g. a time-out).
    virtual TDfuResult ControlIn(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                 std::uint16_t wIndex, std::uint8_t *data, std::uint16_t wLength,
                                 std::uint32_t &transferred)
        = 0;
    virtual TDfuResult ControlOut(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue,
                                  std::uint16_t wIndex, const std::uint8_t *data, std::uint16_t wLength)
        = 0;
};

// A device in DFU mode offers an interface of class 0xFE, subclass 0x01,
// protocol 0x02; protocol 0x01 is the run-time interface of an application.
inline constexpr std::uint8_t DFU_INTERFACE_CLASS = 0xFE, DFU_INTERFACE_SUBCLASS = 0x01,
                              DFU_INTERFACE_PROTOCOL_DFU_MODE = 0x02;
// True when the configuration descriptor (as read from the device, all of
// it) holds an interface descriptor in DFU mode. Sources list only such
// devices.
bool ConfigurationHasDfuModeInterface(const std::uint8_t *config, std::size_t length);

// A place DFU devices come from: the libusb bus, a simulated bus, or a
// simulated device.
class TDfuTransportSource {
public:
    virtual ~TDfuTransportSource() = default;
    // Devices present now that are in DFU mode (see above).
    virtual std::vector<TDfuDeviceIdentity> Enumerate() = 0;
    // A transport for one of the listed devices (not yet opened), or null.
    virtual std::unique_ptr<TDfuTransport> Create(const TDfuDeviceIdentity &identity) = 0;
};

// The registry of sources the device list and STDFU_Open look in. The libusb
// source is built in and enabled by default; tests that want a known set of
// devices switch it off.
namespace DfuTransports {
// Returns a registration id (> 0) for Unregister.
int Register(std::shared_ptr<TDfuTransportSource> source);
void Unregister(int id);
void SetLibusbEnabled(bool enabled);

struct TEntry {
    TDfuDeviceIdentity Identity;
    std::shared_ptr<TDfuTransportSource> Source;
};
// Every device of every source, in registration order (libusb first).
std::vector<TEntry> EnumerateAll();
// A transport (not yet opened) for the device whose interface path matches
// (case-insensitive); null and a result code when there is none.
std::unique_ptr<TDfuTransport> CreateByPath(const std::string &path, TDfuResult &result);
// Splits an interface path into its fields; false when it is not one.
bool ParseInterfacePath(const std::string &path, TDfuDeviceIdentity &identity, std::string &key);
} // namespace DfuTransports
