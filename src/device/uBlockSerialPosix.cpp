// POSIX backend of TBlockSerial: termios in raw mode, poll() for time-outs.
#include "device/uBlockSerial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

QString SystemErrorText(int ErrorCode)
{
    return QString::fromLocal8Bit(std::strerror(ErrorCode));
}

bool TBlockSerial::IsAccessDenied(int ErrorCode)
{
    return ErrorCode == EACCES || ErrorCode == EPERM;
}

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point Deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Modem-line ioctls are not supported everywhere (a pseudo-terminal answers
// ENOTTY or EINVAL); those answers are not errors for us.
bool IsUnsupported(int Error)
{
    return Error == ENOTTY || Error == EINVAL || Error == ENOTSUP || Error == EOPNOTSUPP;
}

// Largest single read: what one chunk may hold at most. The driver's queue is
// far smaller, so in practice a chunk is what the driver held.
constexpr qsizetype MaxChunk = 1 << 20;

} // namespace

TBlockSerial::TBlockSerial()
{
#ifdef __linux__
    FCancelFd.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
#else
    int fds[2];
    if (::pipe(fds) == 0) {
        FCancelFd.Reset(fds[0]);
        FCancelWriteFd.Reset(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    }
#endif
}

TBlockSerial::~TBlockSerial()
{
    const bool raise = RaiseExcept;
    RaiseExcept = false;
    if (FHandle.load() >= 0)
        CloseSocket();
    RaiseExcept = raise;
}

bool TBlockSerial::InstanceActive() const
{
    return FHandle.load() >= 0;
}

void TBlockSerial::Connect(const QString &Port)
{
    if (FHandle.load() >= 0) {
        RaiseError(ErrAlreadyInUse);
        return;
    }
    ResetLastError();
    FBuffer.clear();
    FDevice = Port;
    if (Port.isEmpty()) {
        RaiseError(ENOENT);
        return;
    }
    const QByteArray path = Port.toLocal8Bit();
    TUniqueFd port(::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!port) {
        RaiseError(errno);
        return;
    }
    const int fd = port.Get();
    // Closes the port before raising: RaiseError may throw.
    auto fail = [&](int Error) {
        port.Reset();
        RaiseError(Error);
    };
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return fail(errno);
    // Exclusive access: TIOCEXCL keeps others from opening the terminal, but
    // not a privileged process; the advisory lock covers that case too.
    if (::ioctl(fd, TIOCEXCL) != 0 && !IsUnsupported(errno))
        return fail(errno);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = (errno == EWOULDBLOCK) ? EBUSY : errno;
        ::ioctl(fd, TIOCNXCL);
        return fail(error);
    }
    // Raw bytes: no echo, no line editing, no CR/LF translation. The speed
    // stays as the driver holds it.
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // VMIN 1: an empty non-blocking read answers EAGAIN, so that a read of
    // 0 bytes means the other end hung up (with VMIN 0 it means "nothing").
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int error = errno;
        ::ioctl(fd, TIOCNXCL);
        return fail(error);
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && !IsUnsupported(errno)) {
        const int error = errno;
        ::ioctl(fd, TIOCNXCL);
        return fail(error);
    }
    ::tcflush(fd, TCIOFLUSH);
    FHandle = port.Release();
    DoStatus(HR_Connect, Port);
}

void TBlockSerial::CloseSocket()
{
    // Taken out of FHandle first, so no other path can close it as well.
    if (const TUniqueFd port(FHandle.exchange(-1)); port) {
        const int fd = port.Get();
        ::tcflush(fd, TCIOFLUSH);
        int lines = TIOCM_DTR | TIOCM_RTS;
        ::ioctl(fd, TIOCMBIC, &lines);
        // Exclusive mode belongs to the terminal, not to our descriptor: clear
        // it, or the next open fails while anyone else keeps it open.
        ::ioctl(fd, TIOCNXCL);
    }
    FBuffer.clear();
    DoStatus(HR_SerialClose, FDevice);
}

int TBlockSerial::WaitingDataEx()
{
    if (!FBuffer.isEmpty())
        return static_cast<int>(FBuffer.size());
    const int fd = FHandle.load();
    if (fd < 0) {
        RaiseError(ErrPortNotOpen);
        return 0;
    }
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0) {
        RaiseError(errno);
        return 0;
    }
    return count;
}

QByteArray TBlockSerial::RecvPacket(int Timeout)
{
    ResetLastError();
    if (!FBuffer.isEmpty()) {
        QByteArray out;
        out.swap(FBuffer);
        return out;
    }
    const int fd = FHandle.load();
    if (fd < 0) {
        RaiseError(ErrPortNotOpen);
        return {};
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(Timeout < 0 ? 0 : Timeout);
    for (;;) {
        // One read takes everything the driver holds (up to MaxChunk).
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0)
            queued = 0;
        QByteArray out(std::clamp<qsizetype>(queued, 4096, MaxChunk), Qt::Uninitialized);
        const ssize_t n = ::read(fd, out.data(), static_cast<size_t>(out.size()));
        if (n > 0) {
            out.truncate(n);
            return out;
        }
        if (n == 0) {
            // End of file on a terminal (VMIN 1): the other end hung up.
            RaiseError(ErrNotRead);
            return {};
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK) {
            RaiseError(error);
            return {};
        }
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, RemainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            RaiseError(errno);
            return {};
        }
        if (r == 0) {
            RaiseError(ErrTimeout);
            return {};
        }
        if (p.revents & POLLNVAL) {
            RaiseError(ErrPortNotOpen);
            return {};
        }
        // POLLIN or POLLHUP/POLLERR: the next read tells which.
    }
}

void TBlockSerial::SendString(const QByteArray &Data)
{
    ResetLastError();
    const int fd = FHandle.load();
    if (fd < 0) {
        RaiseError(ErrPortNotOpen);
        return;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(DeadlockTimeout);
    qsizetype done = 0;
    while (done < Data.size()) {
        const ssize_t n = ::write(fd, Data.constData() + done, static_cast<size_t>(Data.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        const int error = (n < 0) ? errno : EIO;
        if (n < 0 && error == EINTR)
            continue;
        if (n < 0 && error != EAGAIN && error != EWOULDBLOCK) {
            RaiseError(error);
            return;
        }
        pollfd p{fd, POLLOUT, 0};
        const int left = RemainingMs(deadline);
        const int r = left > 0 ? ::poll(&p, 1, left) : 0;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            RaiseError(errno);
            return;
        }
        if (r == 0) {
            ::tcflush(fd, TCOFLUSH);
            RaiseError(ErrTimeout);
            return;
        }
        if (p.revents & POLLNVAL) {
            RaiseError(ErrPortNotOpen);
            return;
        }
        if ((p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT)) {
            RaiseError(EIO);
            return;
        }
    }
}

bool TBlockSerial::CanRead(int Timeout)
{
    const int fd = FHandle.load();
    if (fd < 0) {
        RaiseError(ErrPortNotOpen);
        return false;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(Timeout < 0 ? 0 : Timeout);
    for (;;) {
        pollfd p[2] = {{FCancelFd.Get(), POLLIN, 0}, {fd, POLLIN, 0}};
        const int r = ::poll(p, 2, RemainingMs(deadline));
        if (r < 0) {
            if (errno == EINTR)
                continue;
            RaiseError(errno);
            return false;
        }
        if (r == 0)
            return false;
        if (p[0].revents & POLLIN)
            return false;
        if (p[1].revents & POLLIN)
            return true;
        if (p[1].revents & POLLNVAL) {
            RaiseError(ErrPortNotOpen);
            return false;
        }
        if (p[1].revents & (POLLHUP | POLLERR)) {
            RaiseError(EIO);
            return false;
        }
    }
}

void TBlockSerial::CancelWait()
{
#ifdef __linux__
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FCancelFd.Get(), &one, sizeof one);
#else
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FCancelWriteFd.Get(), &one, 1);
#endif
}

void TBlockSerial::ResetCancel()
{
    char buf[64];
    while (::read(FCancelFd.Get(), buf, sizeof buf) > 0) { }
}

void TBlockSerial::PurgeInput()
{
    FBuffer.clear();
    const int fd = FHandle.load();
    if (fd >= 0)
        ::tcflush(fd, TCIFLUSH);
}
