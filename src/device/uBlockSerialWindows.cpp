// Win32 backend of TBlockSerial: a COM port opened for overlapped I/O.
// Compiled only on Windows.
#include "device/uBlockSerial.h"

#include <windows.h>

#include <algorithm>
#include <vector>

// Asks the system for the text of a Win32 code and frees the buffer FormatMessageW allocated; an
// unknown code gives an empty string.
QString SystemErrorText(int ErrorCode)
{
    wchar_t *buffer = nullptr;
    const DWORD n
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(ErrorCode), 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buffer, static_cast<int>(n)).trimmed() : QString();
    if (buffer)
        LocalFree(buffer);
    return text;
}

bool TBlockSerial::IsAccessDenied(int)
{
    return false;
}

namespace {

// Queue size in bytes requested from SetupComm for input and output alike.
constexpr DWORD InputQueueSize = 4096;
constexpr qsizetype MaxChunk = 1 << 20;

HANDLE AsHandle(void *H)
{
    return static_cast<HANDLE>(H);
}

// Waits for an overlapped operation; cancels it on time-out.
// Returns ERROR_SUCCESS, WAIT_TIMEOUT or the operation's error.
DWORD FinishOverlapped(HANDLE H, OVERLAPPED &Ov, DWORD TimeoutMs, DWORD &Transferred)
{
    // After a time-out the operation is cancelled and then waited out, so the driver no longer
    // uses the OVERLAPPED or its buffer once the caller's frame ends.
    const DWORD w = WaitForSingleObject(Ov.hEvent, TimeoutMs);
    if (w == WAIT_TIMEOUT) {
        CancelIoEx(H, &Ov);
        GetOverlappedResult(H, &Ov, &Transferred, TRUE);
        return WAIT_TIMEOUT;
    }
    if (!GetOverlappedResult(H, &Ov, &Transferred, TRUE))
        return GetLastError();
    return ERROR_SUCCESS;
}

} // namespace

// Both events are manual-reset: the cancel event stays set until ResetCancel, and FReadEvent,
// shared by every RecvPacket read, is reset before each use.
TBlockSerial::TBlockSerial()
{
    FCancelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FReadEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

TBlockSerial::~TBlockSerial()
{
    // Closing with RaiseExcept off keeps the destructor from throwing; the previous value is
    // restored afterwards.
    const bool raise = RaiseExcept;
    RaiseExcept = false;
    if (FHandle.load())
        CloseSocket();
    RaiseExcept = raise;
    if (FCancelEvent)
        CloseHandle(AsHandle(FCancelEvent));
    if (FReadEvent)
        CloseHandle(AsHandle(FReadEvent));
}

bool TBlockSerial::InstanceActive() const
{
    return FHandle.load() != nullptr;
}

void TBlockSerial::Connect(const QString &Port)
{
    if (FHandle.load()) {
        RaiseError(ErrAlreadyInUse);
        return;
    }
    ResetLastError();
    FBuffer.clear();
    FDevice = Port;
    // COM1..COM9 also open by plain name; the device path form works for all.
    const QString path = Port.startsWith(QStringLiteral("\\\\.\\")) ? Port : QStringLiteral("\\\\.\\") + Port;
    // Share mode 0 refuses a port another handle holds; overlapped mode lets reads, writes and
    // event waits be bounded and cancelled.
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), GENERIC_READ | GENERIC_WRITE,
                           0 /* exclusive */, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        RaiseError(static_cast<int>(GetLastError()));
        return;
    }
    // Closes the half-set-up handle before RaiseError, which may throw, so a failed open leaves
    // FHandle null.
    auto fail = [&](DWORD Error) {
        CloseHandle(h);
        RaiseError(static_cast<int>(Error));
    };
    if (!SetupComm(h, InputQueueSize, InputQueueSize))
        return fail(GetLastError());
    // Reads return at once with what the driver holds.
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    // No driver write time-out: SendString bounds the write itself with DeadlockTimeout.
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
    if (!SetCommTimeouts(h, &timeouts))
        return fail(GetLastError());
    if (!SetCommMask(h, EV_RXCHAR | EV_ERR))
        return fail(GetLastError());
    EscapeCommFunction(h, SETRTS);
    EscapeCommFunction(h, SETDTR);
    PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    // Published only after setup, so other threads never see a half-configured handle.
    FHandle = h;
    DoStatus(HR_Connect, Port);
}

void TBlockSerial::CloseSocket()
{
    // exchange empties FHandle in one step, so a concurrent CanRead sees the port closed and a
    // repeated CloseSocket closes nothing; the status report is sent either way.
    HANDLE h = AsHandle(FHandle.exchange(nullptr));
    if (h) {
        PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        EscapeCommFunction(h, CLRDTR);
        EscapeCommFunction(h, CLRRTS);
        CloseHandle(h);
    }
    FBuffer.clear();
    DoStatus(HR_SerialClose, FDevice);
}

int TBlockSerial::WaitingDataEx()
{
    if (!FBuffer.isEmpty())
        return static_cast<int>(FBuffer.size());
    HANDLE h = AsHandle(FHandle.load());
    if (!h) {
        RaiseError(ErrPortNotOpen);
        return 0;
    }
    // ClearCommError also resets the line-error state; cbInQue is the byte count waiting in the
    // driver's input queue.
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h, &errors, &stat)) {
        RaiseError(static_cast<int>(GetLastError()));
        return 0;
    }
    return static_cast<int>(stat.cbInQue);
}

QByteArray TBlockSerial::RecvPacket(int Timeout)
{
    ResetLastError();
    // Read-ahead bytes are returned whole by swapping, which leaves FBuffer empty, without
    // touching the port.
    if (!FBuffer.isEmpty()) {
        QByteArray out;
        out.swap(FBuffer);
        return out;
    }
    HANDLE h = AsHandle(FHandle.load());
    if (!h) {
        RaiseError(ErrPortNotOpen);
        return {};
    }
    // A zero or negative Timeout checks the queue once: an empty queue then raises ErrTimeout
    // straight away.
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(Timeout < 0 ? 0 : Timeout);
    for (;;) {
        DWORD errors = 0;
        COMSTAT stat{};
        if (!ClearCommError(h, &errors, &stat)) {
            RaiseError(static_cast<int>(GetLastError()));
            return {};
        }
        if (stat.cbInQue > 0) {
            // Asks for exactly the queued count, capped at MaxChunk: 300 queued bytes give a
            // 300-byte read.
            QByteArray out(std::min<qsizetype>(stat.cbInQue, MaxChunk), Qt::Uninitialized);
            OVERLAPPED ov{};
            ov.hEvent = AsHandle(FReadEvent);
            // Cleared first so a signal left by an earlier read cannot end this wait early.
            ResetEvent(ov.hEvent);
            DWORD got = 0;
            if (!ReadFile(h, out.data(), static_cast<DWORD>(out.size()), &got, &ov)) {
                const DWORD e = GetLastError();
                if (e != ERROR_IO_PENDING) {
                    RaiseError(static_cast<int>(e));
                    return {};
                }
                const DWORD r = FinishOverlapped(h, ov, INFINITE, got);
                if (r != ERROR_SUCCESS) {
                    RaiseError(static_cast<int>(r));
                    return {};
                }
            }
            // A read that returned nothing falls through to the deadline check, and the loop polls
            // again.
            out.truncate(got);
            if (!out.isEmpty())
                return out;
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) {
            RaiseError(ErrTimeout);
            return {};
        }
        // Not CanRead: that one answers to CancelWait, this wait must not.
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 5)));
    }
}

void TBlockSerial::SendString(const QByteArray &Data)
{
    ResetLastError();
    HANDLE h = AsHandle(FHandle.load());
    if (!h) {
        RaiseError(ErrPortNotOpen);
        return;
    }
    if (Data.isEmpty())
        return;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) {
        RaiseError(static_cast<int>(GetLastError()));
        return;
    }
    DWORD written = 0;
    DWORD result = ERROR_SUCCESS;
    // All bytes go in one WriteFile; with no write time-out it completes when the driver has taken
    // them, and FinishOverlapped limits the wait to DeadlockTimeout.
    if (!WriteFile(h, Data.constData(), static_cast<DWORD>(Data.size()), &written, &ov)) {
        result = GetLastError();
        if (result == ERROR_IO_PENDING)
            result = FinishOverlapped(h, ov, static_cast<DWORD>(DeadlockTimeout), written);
    }
    CloseHandle(ov.hEvent);
    // The unsent rest is dropped from the output queue so it cannot go out after the caller has
    // seen the failure.
    if (result == WAIT_TIMEOUT) {
        PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR);
        RaiseError(ErrTimeout);
        return;
    }
    if (result != ERROR_SUCCESS) {
        RaiseError(static_cast<int>(result));
        return;
    }
    if (written != static_cast<DWORD>(Data.size()))
        RaiseError(ErrTimeout);
}

bool TBlockSerial::CanRead(int Timeout)
{
    HANDLE h = AsHandle(FHandle.load());
    if (!h) {
        RaiseError(ErrPortNotOpen);
        return false;
    }
    // A zero-time test leaves the manual-reset event set, so a pending CancelWait keeps every
    // later call returning false.
    if (WaitForSingleObject(AsHandle(FCancelEvent), 0) == WAIT_OBJECT_0)
        return false;
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(h, &errors, &stat)) {
        RaiseError(static_cast<int>(GetLastError()));
        return false;
    }
    if (stat.cbInQue > 0)
        return true;
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) {
        RaiseError(static_cast<int>(GetLastError()));
        return false;
    }
    DWORD mask = 0;
    bool readable = false;
    DWORD error = ERROR_SUCCESS;
    // WaitCommEvent stores the fired events in mask when it completes, either at once here or
    // after the wait below.
    if (WaitCommEvent(h, &mask, &ov)) {
        readable = (mask & EV_RXCHAR) != 0;
    } else if (GetLastError() == ERROR_IO_PENDING) {
        HANDLE events[2] = {ov.hEvent, AsHandle(FCancelEvent)};
        // Waits on the comm event and the cancel event together; a cancel, a time-out or a failed
        // wait all take the else branch and return false.
        const DWORD w = WaitForMultipleObjects(2, events, FALSE, static_cast<DWORD>(Timeout < 0 ? 0 : Timeout));
        DWORD dummy = 0;
        if (w == WAIT_OBJECT_0) {
            if (GetOverlappedResult(h, &ov, &dummy, FALSE))
                readable = (mask & EV_RXCHAR) != 0;
            else
                error = GetLastError();
        } else {
            // The pending WaitCommEvent still writes to ov and mask in this frame, so it is
            // cancelled and waited out before returning.
            CancelIoEx(h, &ov);
            GetOverlappedResult(h, &ov, &dummy, TRUE);
        }
    } else {
        error = GetLastError();
    }
    CloseHandle(ov.hEvent);
    // ERROR_OPERATION_ABORTED, as from a cancelled wait, returns false without raising.
    if (error != ERROR_SUCCESS && error != ERROR_OPERATION_ABORTED) {
        RaiseError(static_cast<int>(error));
        return false;
    }
    return readable;
}

void TBlockSerial::CancelWait()
{
    SetEvent(AsHandle(FCancelEvent));
}

void TBlockSerial::ResetCancel()
{
    ResetEvent(AsHandle(FCancelEvent));
}

void TBlockSerial::PurgeInput()
{
    // FBuffer is cleared even with the port closed; the driver's queue is purged only when a
    // handle exists.
    FBuffer.clear();
    HANDLE h = AsHandle(FHandle.load());
    if (h)
        PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR);
}
