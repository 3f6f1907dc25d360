#pragma once
// DFU transport backend for devices on a simulated USB bus (SYSFS_PATH naming
// a tree other than /sys): a device folder bus/usb/devices/<bus>-<port> that
// holds an ep0 socket is listed when its configuration has a DFU-mode
// interface (class FE, subclass 01, protocol 02), and its control transfers
// travel over that socket.
//
// The ep0 socket (Unix, SOCK_SEQPACKET): one connection is one open device
// handle. A request is one message: the 8-byte setup packet as on the wire
// (16-bit fields little-endian), followed for host-to-device requests by the
// wLength data bytes. A reply is one message: a little-endian signed 32-bit
// result (>= 0 bytes transferred, < 0 a libusb error code: -1 I/O, -2 bad
// message, -4 no device, -7 time-out, -9 stall), followed for device-to-host
// requests by that many data bytes. A request not answered within the
// time-out counts as -7 and its connection is closed, so a late reply is
// never taken for the next request's.
#include "device/uUniqueFd.h"
#include "firmware/uDfuTransport.h"

#include <cstdint>
#include <string>

class TDfuSimBusSource : public TDfuTransportSource {
public:
    // Lists nothing unless SYSFS_PATH names a simulated bus (read on each call).
    std::vector<TDfuDeviceIdentity> Enumerate() override;
    std::unique_ptr<TDfuTransport> Create(const TDfuDeviceIdentity &identity) override;

    // How long a request may wait for its reply, and how long listing waits
    // for each device's configuration (a silent device delays the list by
    // that much, then is left out).
    static void SetTimeouts(int requestMs, int listingMs);
    static int RequestTimeoutMs();
    static int ListingTimeoutMs();
};

// One request over an ep0 socket, for the transport and for tests: returns
// the reply's result (or -7 after timeoutMs without a reply, -1 for a broken
// or malformed reply, -4 when the device closed the connection); for
// device-to-host requests the data goes to in (at most wLength bytes).
int SimBusControlRequest(int socketFd, const std::uint8_t setup[8], const std::uint8_t *out, std::uint8_t *in,
                         int timeoutMs);

// Connects to an ep0 socket (paths longer than a socket address holds work
// too); an empty descriptor on failure.
TUniqueFd SimBusConnect(const std::string &socketPath);

struct sockaddr_un;
// The address of an ep0 socket, for connecting and for serving. A path longer
// than an address holds is reached through its folder, opened into dirFd,
// which must stay open until the address has been used (left empty when no
// folder was opened). False when the path cannot be addressed at all.
bool SimBusSocketAddress(const std::string &socketPath, sockaddr_un &addr, TUniqueFd &dirFd);
