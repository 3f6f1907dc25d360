#pragma once
// Serves a simulated DFU bootloader's control pipe on an ep0 socket of a
// simulated USB bus device folder (Unix SOCK_SEQPACKET; message formats in
// simbus/uDfuTransportSimBus.h). One connection is one open device handle:
// SET_INTERFACE claims the DFU interface for it, and closing it puts the
// device back to alternate setting 0 and releases the claim. When the device
// resets (leaves DFU mode, or is detached) every connection is closed and
// OnReset runs; the owner then removes the device folder.
#include "device/uUniqueFd.h"
#include "sim/uSimulatedBootloader.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TEp0Server {
public:
    enum class TFault {
        None,
        Silent, // requests are read but never answered
        Garbage, // every reply is three bytes of noise
    };

    explicit TEp0Server(std::shared_ptr<TSimulatedBootloader> Device);
    ~TEp0Server();
    TEp0Server(const TEp0Server &) = delete;
    TEp0Server &operator=(const TEp0Server &) = delete;

    // Binds the socket at SocketPath (a long path is reached through its
    // folder) and starts serving; false with Error set when it cannot.
    bool Start(const std::string &SocketPath, std::string &Error);
    // Closes every connection and the socket; joins the serving thread
    // (from OnReset it only asks it to end).
    void Stop();

    // Runs on the serving thread once the device has reset, after its
    // connections were closed.
    std::function<void()> OnReset;

    void SetFault(TFault Fault) { FFault = Fault; }
    // Every reply goes out this much later (a slow device).
    void SetReplyDelayMs(int Ms) { FReplyDelayMs = Ms; }
    int ConnectionCount() const { return FConnections.load(); }
    int RequestCount() const { return FRequests.load(); }
    std::shared_ptr<TSimulatedBootloader> Device() const { return FDevice; }

private:
    struct TConnection;
    void Run();
    // Handles one request message; returns the reply message.
    std::string Handle(TConnection &Connection, const std::uint8_t *Message, std::size_t Size);
    void CloseConnection(TConnection &Connection);

    std::shared_ptr<TSimulatedBootloader> FDevice;
    TUniqueFd FListen;
    TUniqueFd FWake; // an eventfd: wakes the serving thread to stop
    std::thread FThread;
    std::atomic<bool> FStop{false};
    std::atomic<TFault> FFault{TFault::None};
    std::atomic<int> FConnections{0};
    std::atomic<int> FRequests{0};
    std::atomic<int> FReplyDelayMs{0};
    std::mutex FStopLock;
};
