#include "simbus/uDfuTransportSimBus.h"

#include <QDir>
#include <QFileInfo>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "simbus/uSimulatedBus.h"

namespace {

std::atomic<int> RequestTimeout{DfuRequestTimeoutMs};
std::atomic<int> ListingTimeout{1000};

constexpr int LIBUSB_IO = -1, LIBUSB_NO_DEVICE = -4, LIBUSB_TIMEOUT = -7, LIBUSB_PIPE = -9;
constexpr std::uint8_t SET_INTERFACE = 11, GET_DESCRIPTOR = 6;

TDfuResult MapResult(int rc)
{
    switch (rc) {
    case LIBUSB_PIPE: return STDFU_STALLED;
    case LIBUSB_NO_DEVICE: return STDFU_DEVICEGONE;
    default: return STDFU_TRANSFERERROR;
    }
}

void PutSetup(std::uint8_t *s, std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
              std::uint16_t length)
{
    s[0] = type;
    s[1] = request;
    s[2] = static_cast<std::uint8_t>(value);
    s[3] = static_cast<std::uint8_t>(value >> 8);
    s[4] = static_cast<std::uint8_t>(index);
    s[5] = static_cast<std::uint8_t>(index >> 8);
    s[6] = static_cast<std::uint8_t>(length);
    s[7] = static_cast<std::uint8_t>(length >> 8);
}

bool HasDfuModeInterface(const std::vector<std::uint8_t> &config)
{
    for (std::size_t at = 0; at + 2 <= config.size();) {
        const std::uint8_t len = config[at];
        if (len < 2 || at + len > config.size())
            return false;
        if (config[at + 1] == 4 && len >= 9 && config[at + 5] == 0xFE && config[at + 6] == 0x01
            && config[at + 7] == 0x02)
            return true;
        at += len;
    }
    return false;
}

// The configuration descriptor of the device behind an ep0 socket, read with
// a connection of its own; empty when the device does not answer in time.
std::vector<std::uint8_t> ReadConfiguration(const std::string &socketPath, int timeoutMs)
{
    const TUniqueFd fd = SimBusConnect(socketPath);
    if (!fd)
        return {};
    std::vector<std::uint8_t> config(9);
    std::uint8_t setup[8];
    PutSetup(setup, USB_REQ_IN_STANDARD_DEVICE, GET_DESCRIPTOR, 0x0200, 0, 9);
    int n = SimBusControlRequest(fd.Get(), setup, nullptr, config.data(), timeoutMs);
    if (n >= 4 && config[1] == 2) {
        const std::uint16_t total = static_cast<std::uint16_t>(config[2] | (config[3] << 8));
        config.assign(total, 0);
        PutSetup(setup, USB_REQ_IN_STANDARD_DEVICE, GET_DESCRIPTOR, 0x0200, 0, total);
        n = SimBusControlRequest(fd.Get(), setup, nullptr, config.data(), timeoutMs);
    } else {
        n = -1;
    }
    if (n < 9)
        return {};
    config.resize(static_cast<std::size_t>(n));
    return config;
}

class TDfuSimBusTransport : public TDfuTransport {
public:
    TDfuSimBusTransport(std::string socketPath, TDfuDeviceIdentity identity)
        : FSocketPath(std::move(socketPath)), FIdentity(std::move(identity))
    {
    }
    ~TDfuSimBusTransport() override { Close(); }

    TDfuDeviceIdentity Identity() const override { return FIdentity; }

    TDfuResult Open() override
    {
        if (FFd)
            return STDFU_NOERROR;
        FFd = SimBusConnect(FSocketPath);
        if (!FFd)
            return QFileInfo::exists(QString::fromStdString(FSocketPath)) ? STDFU_OPENFAILED : STDFU_DEVICEGONE;
        FOpen = true;
        return STDFU_NOERROR;
    }

    void Close() override
    {
        FOpen = false;
        FAlternateSet = false;
        Disconnect();
    }

    TDfuResult SetAlternate(std::uint8_t interfaceNumber, std::uint8_t alternate) override
    {
        if (!FOpen)
            return STDFU_OPENFAILED;
        std::uint8_t setup[8];
        PutSetup(setup, 0x01, SET_INTERFACE, alternate, interfaceNumber, 0);
        const int rc = Request(setup, nullptr, nullptr);
        if (rc < 0)
            return rc == -6 ? STDFU_OPENFAILED : MapResult(rc);
        FAlternateSet = true;
        FInterface = interfaceNumber;
        FAlternate = alternate;
        return STDFU_NOERROR;
    }

    TDfuResult ControlIn(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                         std::uint8_t *data, std::uint16_t wLength, std::uint32_t &transferred) override
    {
        transferred = 0;
        if (!FOpen)
            return STDFU_OPENFAILED;
        std::uint8_t setup[8];
        PutSetup(setup, static_cast<std::uint8_t>(bmRequestType | 0x80), bRequest, wValue, wIndex, wLength);
        const int rc = Request(setup, nullptr, data);
        if (rc < 0)
            return MapResult(rc);
        transferred = static_cast<std::uint32_t>(rc);
        return STDFU_NOERROR;
    }

    TDfuResult ControlOut(std::uint8_t bmRequestType, std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                          const std::uint8_t *data, std::uint16_t wLength) override
    {
        if (!FOpen)
            return STDFU_OPENFAILED;
        if (wLength > 0 && !data)
            return STDFU_BADPARAMETER;
        std::uint8_t setup[8];
        PutSetup(setup, static_cast<std::uint8_t>(bmRequestType & 0x7F), bRequest, wValue, wIndex, wLength);
        const int rc = Request(setup, data, nullptr);
        if (rc < 0)
            return MapResult(rc);
        return rc == wLength ? STDFU_NOERROR : STDFU_TRANSFERERROR;
    }

private:
    // A connection closed after a time-out is made again for the next
    // request, with the alternate setting chosen before.
    int Request(const std::uint8_t setup[8], const std::uint8_t *out, std::uint8_t *in)
    {
        if (!FFd) {
            FFd = SimBusConnect(FSocketPath);
            if (!FFd)
                return LIBUSB_NO_DEVICE;
            if (FAlternateSet && setup[1] != SET_INTERFACE) {
                std::uint8_t alt[8];
                PutSetup(alt, 0x01, SET_INTERFACE, FAlternate, FInterface, 0);
                const int rc = Exchange(alt, nullptr, nullptr);
                if (rc < 0)
                    return rc;
            }
        }
        return Exchange(setup, out, in);
    }

    int Exchange(const std::uint8_t setup[8], const std::uint8_t *out, std::uint8_t *in)
    {
        const int rc = SimBusControlRequest(FFd.Get(), setup, out, in, RequestTimeout.load());
        // After a time-out or a closed connection this one is done with: a
        // late reply must not answer the next request.
        if (rc == LIBUSB_TIMEOUT || rc == LIBUSB_NO_DEVICE)
            Disconnect();
        return rc;
    }

    void Disconnect() { FFd.Reset(); }

    std::string FSocketPath;
    TDfuDeviceIdentity FIdentity;
    TUniqueFd FFd; // the connection: one open device handle
    bool FOpen = false;
    bool FAlternateSet = false;
    std::uint8_t FInterface = 0;
    std::uint8_t FAlternate = 0;
};

bool ParseHexId(const QString &text, std::uint16_t &value)
{
    bool ok = false;
    const uint v = text.toUInt(&ok, 16);
    if (!ok || v > 0xFFFF)
        return false;
    value = static_cast<std::uint16_t>(v);
    return true;
}

} // namespace

bool SimBusSocketAddress(const std::string &socketPath, sockaddr_un &addr, TUniqueFd &dirFd)
{
    addr = {};
    addr.sun_family = AF_UNIX;
    dirFd.Reset();
    std::string path = socketPath;
    if (path.size() >= sizeof addr.sun_path) {
        // Too long for the address: reach the socket through its folder.
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return false;
        TUniqueFd dir(::open(path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            return false;
        path = "/proc/self/fd/" + std::to_string(dir.Get()) + path.substr(slash);
        if (path.size() >= sizeof addr.sun_path)
            return false;
        dirFd = std::move(dir);
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

TUniqueFd SimBusConnect(const std::string &socketPath)
{
    sockaddr_un addr;
    TUniqueFd dirFd;
    if (!SimBusSocketAddress(socketPath, addr, dirFd))
        return {};
    TUniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    int rc;
    do {
        rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return {};
    return fd;
}

int SimBusControlRequest(int socketFd, const std::uint8_t setup[8], const std::uint8_t *out, std::uint8_t *in,
                         int timeoutMs)
{
    const bool deviceToHost = (setup[0] & 0x80) != 0;
    const std::uint16_t wLength = static_cast<std::uint16_t>(setup[6] | (setup[7] << 8));
    std::vector<std::uint8_t> message(setup, setup + 8);
    if (!deviceToHost && wLength > 0)
        message.insert(message.end(), out, out + wLength);
    ssize_t sent;
    do {
        sent = ::send(socketFd, message.data(), message.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0)
        return errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN ? LIBUSB_NO_DEVICE : LIBUSB_IO;
    if (static_cast<std::size_t>(sent) != message.size())
        return LIBUSB_IO;

    pollfd p{socketFd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0)
        return LIBUSB_TIMEOUT;
    if (ready < 0)
        return LIBUSB_IO;

    // One byte more than a valid reply can hold shows an over-long one.
    std::vector<std::uint8_t> reply(4 + (deviceToHost ? wLength : 0) + 1);
    ssize_t n;
    do {
        n = ::recv(socketFd, reply.data(), reply.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE)))
        return LIBUSB_NO_DEVICE;
    if (n < 4)
        return LIBUSB_IO;
    const std::int32_t result = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(reply[0]) | (static_cast<std::uint32_t>(reply[1]) << 8)
        | (static_cast<std::uint32_t>(reply[2]) << 16) | (static_cast<std::uint32_t>(reply[3]) << 24));
    const std::size_t data = static_cast<std::size_t>(n) - 4;
    if (result < 0)
        return data == 0 ? result : LIBUSB_IO;
    if (result > wLength)
        return LIBUSB_IO;
    if (deviceToHost) {
        if (data != static_cast<std::size_t>(result))
            return LIBUSB_IO;
        if (data > 0)
            std::memcpy(in, reply.data() + 4, data);
    } else if (data != 0) {
        return LIBUSB_IO;
    }
    return result;
}

void TDfuSimBusSource::SetTimeouts(int requestMs, int listingMs)
{
    RequestTimeout = requestMs;
    ListingTimeout = listingMs;
}

int TDfuSimBusSource::RequestTimeoutMs()
{
    return RequestTimeout.load();
}
int TDfuSimBusSource::ListingTimeoutMs()
{
    return ListingTimeout.load();
}

std::vector<TDfuDeviceIdentity> TDfuSimBusSource::Enumerate()
{
    std::vector<TDfuDeviceIdentity> out;
    const QString root = SimulatedBus::Root();
    if (root.isEmpty())
        return out;
    const QString devices = SimulatedBus::DevicesFolder(root);
    for (const QString &name : SimulatedBus::DeviceFolderNames(root)) {
        const QString folder = devices + u'/' + name;
        const QString ep0 = folder + QStringLiteral("/ep0");
        if (!QFileInfo::exists(ep0))
            continue;
        TUsbDeviceIdentity usb;
        TDfuDeviceIdentity id;
        if (!SimulatedBus::ReadDevice(folder, usb) || !ParseHexId(usb.Vendor, id.VendorId)
            || !ParseHexId(usb.Product, id.ProductId))
            continue;
        if (!HasDfuModeInterface(ReadConfiguration(ep0.toStdString(), ListingTimeout.load())))
            continue;
        id.Serial = usb.Serial.toStdString();
        id.PortPath = usb.PortPath.toStdString();
        out.push_back(std::move(id));
    }
    return out;
}

std::unique_ptr<TDfuTransport> TDfuSimBusSource::Create(const TDfuDeviceIdentity &identity)
{
    const QString root = SimulatedBus::Root();
    if (root.isEmpty() || identity.PortPath.empty() || identity.PortPath.find('/') != std::string::npos)
        return nullptr;
    const QString folder = SimulatedBus::DevicesFolder(root) + u'/' + QString::fromStdString(identity.PortPath);
    TUsbDeviceIdentity usb;
    std::uint16_t vendor = 0, product = 0;
    if (!SimulatedBus::ReadDevice(folder, usb) || !ParseHexId(usb.Vendor, vendor) || !ParseHexId(usb.Product, product)
        || vendor != identity.VendorId || product != identity.ProductId)
        return nullptr;
    return std::make_unique<TDfuSimBusTransport>((folder + QStringLiteral("/ep0")).toStdString(), identity);
}
