#include "sim/uEp0Server.h"

#include "simbus/uDfuTransportSimBus.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr std::int32_t LIBUSB_IO = -1, LIBUSB_INVALID_PARAM = -2, LIBUSB_NO_DEVICE = -4, LIBUSB_BUSY = -6,
                       LIBUSB_PIPE = -9;
constexpr std::uint8_t SET_INTERFACE = 11;
// A setup packet and the longest data stage, and one byte to spot more.
constexpr std::size_t MaxMessage = 8 + 0xFFFF + 1;

std::int32_t ResultCode(TDfuResult r)
{
    switch (r) {
    case STDFU_NOERROR: return 0;
    case STDFU_STALLED: return LIBUSB_PIPE;
    case STDFU_DEVICEGONE: return LIBUSB_NO_DEVICE;
    case STDFU_OPENFAILED: return LIBUSB_BUSY;
    default: return LIBUSB_IO;
    }
}

std::string Reply(std::int32_t result, const std::uint8_t *data = nullptr, std::size_t size = 0)
{
    std::string out(4, '\0');
    const auto u = static_cast<std::uint32_t>(result);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<char>(u >> (8 * i));
    out.append(reinterpret_cast<const char *>(data), size);
    return out;
}

} // namespace

struct TEp0Server::TConnection {
    TUniqueFd Fd;
    bool Claimed = false; // this handle selected an alternate setting
};

TEp0Server::TEp0Server(std::shared_ptr<TSimulatedBootloader> Device) : FDevice(std::move(Device)) { }

TEp0Server::~TEp0Server()
{
    Stop();
}

bool TEp0Server::Start(const std::string &SocketPath, std::string &Error)
{
    if (FListen) {
        Error = "already serving";
        return false;
    }
    sockaddr_un addr;
    TUniqueFd dirFd;
    if (!SimBusSocketAddress(SocketPath, addr, dirFd)) {
        Error = "socket path too long: " + SocketPath;
        return false;
    }
    TUniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const bool ok = listener && ::bind(listener.Get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0
        && ::listen(listener.Get(), 16) == 0;
    if (!ok) {
        Error = "cannot serve " + SocketPath + ": " + std::strerror(errno);
        return false;
    }
    FListen = std::move(listener);
    FWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    FStop = false;
    FThread = std::thread([this] { Run(); });
    return true;
}

void TEp0Server::Stop()
{
    std::lock_guard<std::mutex> guard(FStopLock);
    FStop = true;
    if (FWake) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWake.Get(), &one, sizeof one);
    }
    if (FThread.joinable()) {
        if (FThread.get_id() == std::this_thread::get_id())
            return; // from OnReset: the loop ends when the handler returns
        FThread.join();
    }
    FListen.Reset();
    FWake.Reset();
}

void TEp0Server::CloseConnection(TConnection &Connection)
{
    if (Connection.Claimed) {
        // As the kernel does when an interface is released.
        FDevice->HandleSetAlternate(&Connection, 0, 0);
        FDevice->ReleaseClaim(&Connection);
    }
    Connection.Fd.Reset();
    --FConnections;
}

std::string TEp0Server::Handle(TConnection &Connection, const std::uint8_t *Message, std::size_t Size)
{
    if (Size < 8)
        return Reply(LIBUSB_INVALID_PARAM);
    const std::uint8_t type = Message[0], request = Message[1];
    const std::uint16_t value = static_cast<std::uint16_t>(Message[2] | (Message[3] << 8));
    const std::uint16_t index = static_cast<std::uint16_t>(Message[4] | (Message[5] << 8));
    const std::uint16_t length = static_cast<std::uint16_t>(Message[6] | (Message[7] << 8));
    const bool deviceToHost = (type & 0x80) != 0;
    if (deviceToHost ? Size != 8 : Size != 8u + length)
        return Reply(LIBUSB_INVALID_PARAM);

    if (deviceToHost) {
        std::vector<std::uint8_t> data(length);
        std::uint32_t transferred = 0;
        const TDfuResult r
            = FDevice->HandleIn(&Connection, type, request, value, index, data.data(), length, transferred);
        if (r != STDFU_NOERROR)
            return Reply(ResultCode(r));
        transferred = std::min<std::uint32_t>(transferred, length);
        return Reply(static_cast<std::int32_t>(transferred), data.data(), transferred);
    }
    if (type == 0x01 && request == SET_INTERFACE && length == 0) {
        const TDfuResult r = FDevice->HandleSetAlternate(&Connection, static_cast<std::uint8_t>(index),
                                                         static_cast<std::uint8_t>(value));
        if (r == STDFU_NOERROR)
            Connection.Claimed = true;
        return Reply(ResultCode(r));
    }
    const TDfuResult r
        = FDevice->HandleOut(&Connection, type, request, value, index, length ? Message + 8 : nullptr, length);
    return Reply(r == STDFU_NOERROR ? length : ResultCode(r));
}

void TEp0Server::Run()
{
    std::list<TConnection> connections;
    std::vector<std::uint8_t> buffer(MaxMessage);
    bool reset = false;
    while (!FStop && !reset) {
        std::vector<pollfd> fds{{FListen.Get(), POLLIN, 0}, {FWake.Get(), POLLIN, 0}};
        for (const TConnection &c : connections)
            fds.push_back({c.Fd.Get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            TUniqueFd fd(::accept4(FListen.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (fd) {
                connections.push_back(TConnection{std::move(fd), false});
                ++FConnections;
            }
        }
        std::size_t i = 2;
        for (auto it = connections.begin(); it != connections.end(); ++i) {
            if (i >= fds.size() || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ++it;
                continue;
            }
            const ssize_t n = ::recv(it->Fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                ++it;
                continue;
            }
            if (n <= 0) {
                CloseConnection(*it);
                it = connections.erase(it);
                continue;
            }
            ++FRequests;
            const TFault fault = FFault.load();
            std::string reply;
            if (fault == TFault::Garbage)
                reply = std::string("\x5a\xa5\x01", 3);
            else if (fault == TFault::None)
                reply = Handle(*it, buffer.data(), static_cast<std::size_t>(n));
            if (const int delay = FReplyDelayMs.load(); delay > 0 && !reply.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            if (!reply.empty())
                ::send(it->Fd.Get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (FDevice->IsGone()) {
                reset = true;
                break;
            }
            ++it;
        }
    }
    for (TConnection &c : connections)
        CloseConnection(c);
    connections.clear();
    if (reset && !FStop && OnReset)
        OnReset();
}
