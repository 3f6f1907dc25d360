#pragma once
// A blocking serial port: open by name with exclusive access, raw bytes in
// and out with time-outs, errors as exceptions. POSIX backend in
// uBlockSerialPosix.cpp (termios), Win32 backend in uBlockSerialWindows.cpp.
//
// Errors carry a number and a text and read "Communication error %d: %s".
// Numbers from 9991 up are this class's own (see the constants below); any
// other number is the operating system's error code (errno on POSIX,
// GetLastError on Windows) with the system's text for it.
//
// Thread safety: the object is not thread-safe; callers serialise every call
// with their own lock, except CanRead, CancelWait and Handle, which may run
// concurrently with the other calls (they never change the object's state).
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>

#ifndef _WIN32
#include "device/uUniqueFd.h"
#endif

// Reasons given to the status callback.
enum THookSerialReason {
    HR_SerialClose, // after every close
    HR_Connect, // after a successful open
    HR_CanRead,
    HR_CanWrite,
    HR_ReadCount,
    HR_WriteCount,
    HR_Wait
};

class TBlockSerial;
using THookSerialStatus = std::function<void(TBlockSerial *Sender, THookSerialReason Reason, const QString &Value)>;

// The exception every failing call raises (when RaiseExcept is on).
class ESynaSerError : public std::runtime_error {
public:
    ESynaSerError(int ErrorCode, const QString &ErrorMessage);
    int ErrorCode;
    QString ErrorMessage; // the description alone, without the prefix
};

class TBlockSerial {
public:
    // This class's own error numbers.
    static constexpr int sOK = 0;
    static constexpr int ErrAlreadyOwned = 9991;
    static constexpr int ErrAlreadyInUse = 9992;
    static constexpr int ErrWrongParameter = 9993;
    static constexpr int ErrPortNotOpen = 9994;
    static constexpr int ErrNoDeviceAnswer = 9995;
    static constexpr int ErrMaxBuffer = 9996;
    static constexpr int ErrTimeout = 9997;
    static constexpr int ErrNotRead = 9998;
    static constexpr int ErrFrame = 9999;
    static constexpr int ErrOverrun = 10000;
    static constexpr int ErrRxOver = 10001;
    static constexpr int ErrRxParity = 10002;
    static constexpr int ErrTxFull = 10003;

    TBlockSerial();
    ~TBlockSerial();
    TBlockSerial(const TBlockSerial &) = delete;
    TBlockSerial &operator=(const TBlockSerial &) = delete;

    // Atomic: the owner switches it off around a close under its lock while
    // CanRead may be running in the receive thread without that lock.
    std::atomic<bool> RaiseExcept{true};
    int AtTimeout = 1000; // read time-out the owner uses, ms
    int DeadlockTimeout = 30000; // a write gives up after this, ms
    THookSerialStatus OnStatus;

    // Opens the port by name (a device path such as /dev/ttyACM0 on POSIX;
    // COMn on Windows) with exclusive access, raw bytes, DTR and RTS raised,
    // both queues purged. Line speed and framing are left as the driver holds
    // them. On failure raises and leaves the port closed.
    // ErrAlreadyInUse: this object already holds an open port.
    void Connect(const QString &Port);
    // Purges, drops DTR and RTS, closes. Never raises when RaiseExcept is off.
    void CloseSocket();
    bool InstanceActive() const;
    QString Device() const { return FDevice; }

    // Bytes ready to read: this object's own buffer if any, else the driver's
    // input queue count.
    int WaitingDataEx();
    // Everything available at once; when nothing is, waits up to Timeout ms
    // for data and raises ErrTimeout if none comes. A vanished device (the
    // other end hung up) raises ErrNotRead or the system error.
    QByteArray RecvPacket(int Timeout);
    // Writes all bytes, waiting up to DeadlockTimeout for the driver to take
    // them (then purges the output and raises ErrTimeout).
    void SendString(const QByteArray &Data);

    // Waits up to Timeout ms until data can be read. Returns false on time-out
    // or when CancelWait was called; raises when the port is gone or closed.
    bool CanRead(int Timeout);
    // Wakes a CanRead running in another thread and makes further CanRead
    // calls return false at once, until ResetCancel.
    void CancelWait();
    void ResetCancel();
    // Drops everything received and not yet read.
    void PurgeInput();

    int LastError() const { return FLastError.load(); }
    static QString GetErrorDesc(int ErrorCode);
    // The error of an open refused for lack of permission on the device
    // node (the user may not use the port). Always false on Windows, where
    // "access denied" means another program holds the port.
    static bool IsAccessDenied(int ErrorCode);

private:
    // Records the error and raises it when RaiseExcept is on.
    void RaiseError(int ErrorCode);
    void ResetLastError() { FLastError = sOK; }
    void DoStatus(THookSerialReason Reason, const QString &Value);

    QString FDevice;
    std::atomic<int> FLastError{sOK};
    QByteArray FBuffer; // bytes read ahead, handed out first
#ifdef _WIN32
    std::atomic<void *> FHandle{nullptr};
    void *FCancelEvent = nullptr;
    void *FReadEvent = nullptr;
#else
    // The port's descriptor, owned by this object: atomic, because other
    // threads read it while the owner closes the port (CloseSocket).
    std::atomic<int> FHandle{-1};
    TUniqueFd FCancelFd; // readable end: wakes CanRead
#ifndef __linux__
    TUniqueFd FCancelWriteFd;
#endif
#endif
};
