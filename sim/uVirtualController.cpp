/*
 * Emulates one serial controller on a pseudo-terminal. The constructor sets factory values and the
 * given options, opens a pty, and starts a thread running Run. Run polls three sources: the pty
 * master for command lines, an eventfd that wakes it for stops and queued bytes, and an inotify
 * watch that counts opens of the port and starts power-up noise. Each complete line goes to
 * HandleLine, which answers through Reply; a reply can be delayed, chunked or cut off to simulate
 * an unplug. FLock guards the settings and the received-data logs shared with the test thread.
 */
#include "sim/uVirtualController.h"

#include "sim/uFakeSysfs.h"

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The kind decides how WriteReply checks and normalizes a written value.
enum class TKind { Integer, Boolean, Double, Text };

struct TProperty {
    const char *Name;
    TKind Kind;
    bool Writable;
};

// GetInfo lists its lines in this order and PropertyNames follows it too. Read-only entries are
// filled from the options, never by ResetToFactory or Write_.
const TProperty Properties[] = {
    {"CAN_ID", TKind::Integer, true},
    {"IDLE_MODE", TKind::Boolean, true},
    {"CURRENT_LIMIT", TKind::Integer, true},
    {"LIMIT_SWITCH_LOW", TKind::Boolean, true},
    {"LIMIT_SWITCH_HIGH", TKind::Boolean, true},
    {"NORM_OC_LOW", TKind::Boolean, true},
    {"NORM_OC_HIGH", TKind::Boolean, true},
    {"AUTO_BOUNCE_LOW", TKind::Boolean, true},
    {"AUTO_BOUNCE_HIGH", TKind::Boolean, true},
    {"ENCODER_RESOLUTION", TKind::Double, true},
    {"S_CURVE_SENSITIVITY", TKind::Integer, true},
    {"KP_0_D", TKind::Double, true},
    {"KI_0_D", TKind::Double, true},
    {"KD_0_D", TKind::Double, true},
    {"KF_0_D", TKind::Double, true},
    {"KP_1_D", TKind::Double, true},
    {"KI_1_D", TKind::Double, true},
    {"KD_1_D", TKind::Double, true},
    {"KF_1_D", TKind::Double, true},
    {"KP_2_D", TKind::Double, true},
    {"KI_2_D", TKind::Double, true},
    {"KD_2_D", TKind::Double, true},
    {"KF_2_D", TKind::Double, true},
    {"KP_3_D", TKind::Double, true},
    {"KI_3_D", TKind::Double, true},
    {"KD_3_D", TKind::Double, true},
    {"KF_3_D", TKind::Double, true},
    {"KP_0_V", TKind::Double, true},
    {"KI_0_V", TKind::Double, true},
    {"KD_0_V", TKind::Double, true},
    {"KF_0_V", TKind::Double, true},
    {"KP_1_V", TKind::Double, true},
    {"KI_1_V", TKind::Double, true},
    {"KD_1_V", TKind::Double, true},
    {"KF_1_V", TKind::Double, true},
    {"KP_2_V", TKind::Double, true},
    {"KI_2_V", TKind::Double, true},
    {"KD_2_V", TKind::Double, true},
    {"KF_2_V", TKind::Double, true},
    {"KP_3_V", TKind::Double, true},
    {"KI_3_V", TKind::Double, true},
    {"KD_3_V", TKind::Double, true},
    {"KF_3_V", TKind::Double, true},
    {"SETPOINT", TKind::Double, true},
    {"RUN_MODE", TKind::Text, true},
    {"WHEEL_DIAMETER", TKind::Double, true},
    {"UNIQUE_ID", TKind::Text, false},
    {"FIRMWARE_VERSION", TKind::Text, false},
    {"HARDWARE_VERSION", TKind::Text, false},
    {"HARDWARE_TYPE", TKind::Text, false},
    {"PROTOCOL_VERSION", TKind::Text, false},
};

// A linear search by exact, case-sensitive name; unknown names give nullptr.
const TProperty *FindProperty(const QString &Name)
{
    for (const TProperty &p : Properties) {
        if (Name == QLatin1String(p.Name))
            return &p;
    }
    return nullptr;
}

// Inclusive range of the integer settings the controller checks.
bool RangeOf(const QString &Name, int &Lo, int &Hi)
{
    // Only these three names are range-checked; any other name returns false and takes any int.
    if (Name == QLatin1String("CAN_ID")) {
        Lo = 0;
        Hi = 63;
    } else if (Name == QLatin1String("CURRENT_LIMIT")) {
        Lo = 0;
        Hi = 20;
    } else if (Name == QLatin1String("S_CURVE_SENSITIVITY")) {
        Lo = 0;
        Hi = 8;
    } else {
        return false;
    }
    return true;
}

// Numbers instances across the process, so default unique ids differ.
std::atomic<int> InstanceCounter{0};

} // namespace

const QStringList &TVirtualController::PropertyNames()
{
    // Built once, on the first call, from the table.
    static const QStringList names = [] {
        QStringList out;
        for (const TProperty &p : Properties)
            out << QLatin1String(p.Name);
        return out;
    }();
    return names;
}

bool TVirtualController::IsWritable(const QString &Name)
{
    const TProperty *p = FindProperty(Name);
    return p && p->Writable;
}

QString TVirtualController::FactoryValue(const QString &Name)
{
    // Three settings have non-zero defaults. Every other writable setting starts at "0", and
    // read-only or unknown names give an empty string.
    if (Name == QLatin1String("CAN_ID"))
        return QStringLiteral("42");
    if (Name == QLatin1String("CURRENT_LIMIT"))
        return QStringLiteral("20");
    if (Name == QLatin1String("ENCODER_RESOLUTION"))
        return QStringLiteral("732");
    const TProperty *p = FindProperty(Name);
    if (!p || !p->Writable)
        return {};
    return QStringLiteral("0"); // Booleans false, numbers 0, RUN_MODE "0"
}

TVirtualController::TVirtualController() : TVirtualController(TOptions{}) { }

TVirtualController::TVirtualController(const TOptions &Options)
{
    const int n = ++InstanceCounter;
    ResetToFactory();
    // Options.CanId overrides the factory value of 42 without a range check.
    FValues[QStringLiteral("CAN_ID")] = QString::number(Options.CanId);
    // The default unique id has 24 hex digits: the low 24 bits of the process id as 6 digits, then
    // the instance number as 18, in upper case. For example, process id 0x1A2B and instance 3 give
    // "001A2B000000000000000003".
    FValues[QStringLiteral("UNIQUE_ID")] = Options.UniqueId.isEmpty()
        ? QStringLiteral("%1%2")
              .arg(static_cast<qulonglong>(::getpid()) & 0xFFFFFF, 6, 16, QChar(u'0'))
              .arg(static_cast<qulonglong>(n), 18, 16, QChar(u'0'))
              .toUpper()
        : Options.UniqueId;
    FValues[QStringLiteral("FIRMWARE_VERSION")] = Options.FirmwareVersion;
    FValues[QStringLiteral("HARDWARE_VERSION")] = Options.HardwareVersion;
    FValues[QStringLiteral("HARDWARE_TYPE")] = Options.HardwareType;
    FValues[QStringLiteral("PROTOCOL_VERSION")] = Options.ProtocolVersion;

    int master = -1, slave = -1;
    char name[128] = {};
    // On failure no thread is started and the master stays unset, so later calls see no port.
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return;
    FMaster.Reset(master);
    FSlave.Reset(slave);
    // Raw on both sides from the start: no echo of what the device sends
    // before the application configures the port.
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    FPortName = QString::fromLocal8Bit(name);
    // The eventfd wakes Run's poll for outgoing bytes or a stop; the inotify watch on the slave's
    // path reports each open of the port.
    FWake.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    FInotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (FInotify)
        ::inotify_add_watch(FInotify.Get(), name, IN_OPEN);
    // Started last, once every descriptor is set, because Run polls them at once.
    FThread = std::thread([this] { Run(); });
}

bool TVirtualController::SetPortLocked(bool Locked)
{
    int lock = Locked ? 1 : 0;
    // TIOCSPTLCK with 1 locks the slave so it cannot be opened, and 0 unlocks it. Returns false
    // when there is no master or the ioctl fails.
    return FMaster.Valid() && ::ioctl(FMaster.Get(), TIOCSPTLCK, &lock) == 0;
}

TVirtualController::~TVirtualController()
{
    Unplug();
}

QString TVirtualController::DevName() const
{
    // "/dev/pts/3" gives "pts/3"; a name without the prefix is returned as it stands.
    return FPortName.startsWith(QStringLiteral("/dev/")) ? FPortName.mid(5) : FPortName;
}

QString TVirtualController::UniqueId() const
{
    return Value(QStringLiteral("UNIQUE_ID"));
}

QString TVirtualController::Value(const QString &Name) const
{
    std::lock_guard l(FLock);
    return FValues.value(Name);
}

void TVirtualController::SetValue(const QString &Name, const QString &Value)
{
    std::lock_guard l(FLock);
    FValues[Name] = Value;
}

QByteArray TVirtualController::ReceivedBytes() const
{
    std::lock_guard l(FLock);
    return FReceived;
}

QList<QByteArray> TVirtualController::ReceivedLines() const
{
    std::lock_guard l(FLock);
    return FLines;
}

void TVirtualController::ClearReceived()
{
    std::lock_guard l(FLock);
    FReceived.clear();
    FLines.clear();
}

bool TVirtualController::WaitForLines(int Count, int TimeoutMs) const
{
    // Checks every millisecond until Count lines are logged. Returns true at once if they already
    // are, and false once TimeoutMs has passed.
    const auto deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    for (;;) {
        {
            std::lock_guard l(FLock);
            if (FLines.size() >= Count)
                return true;
        }
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void TVirtualController::SetChunkSize(int Bytes, int GapMs)
{
    // A Bytes of 0 or less sends each reply in one write; otherwise Reply writes Bytes at a time
    // with GapMs between pieces.
    FChunkSize = Bytes;
    FChunkGapMs = GapMs;
}

void TVirtualController::SetPowerUpNoise(const QByteArray &Noise, int DurationMs)
{
    std::lock_guard l(FLock);
    FNoise = Noise;
    FNoiseDurationMs = DurationMs;
}

void TVirtualController::SetRefusal(const QString &Name, const QString &Reason)
{
    std::lock_guard l(FLock);
    // An empty Reason lifts the refusal; otherwise every Write_ of Name answers with Reason and
    // stores nothing.
    if (Reason.isEmpty())
        FRefusals.remove(Name);
    else
        FRefusals[Name] = Reason;
}

void TVirtualController::SetKeepSetting(const QString &Name, bool Keep)
{
    std::lock_guard l(FLock);
    // Removing first keeps each name in the list at most once.
    FKept.removeAll(Name);
    if (Keep)
        FKept << Name;
}

void TVirtualController::Send(const QByteArray &Bytes)
{
    {
        std::lock_guard l(FLock);
        // The bytes are queued and the eventfd bumped, and Run's thread writes them, so Send
        // itself never waits on the pty.
        FOutgoing += Bytes;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWake.Get(), &one, sizeof one);
}

QByteArray TVirtualController::PortSettings() const
{
    std::lock_guard l(FLock);
    termios tio;
    std::memset(&tio, 0, sizeof tio); // padding compares equal too
    // Empty when there is no master or tcgetattr fails; otherwise the raw termios bytes of the
    // pty, for byte-wise comparison.
    if (!FMaster || ::tcgetattr(FMaster.Get(), &tio) != 0)
        return {};
    return QByteArray(reinterpret_cast<const char *>(&tio), sizeof tio);
}

void TVirtualController::Unplug()
{
    // The order is stop flag, wake, join, then close, so descriptors are not closed under Run's
    // poll. On the controller's own thread the join is skipped, and Run's closing CloseDevice does
    // the work.
    FStop = true;
    if (FWake) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(FWake.Get(), &one, sizeof one);
    }
    if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id())
        FThread.join();
    CloseDevice();
}

void TVirtualController::CloseDevice()
{
    std::lock_guard l(FLock);
    if (FMaster) {
        FMaster.Reset();
        // FUnplugged is set only when a master was open, marking a controller that was running and
        // then closed.
        FUnplugged = true;
    }
    FSlave.Reset();
    FInotify.Reset();
    // The fake sysfs entry goes with the device, so readers stop finding the port.
    if (FSysfs) {
        FSysfs->Remove(FSysfsName);
        FSysfs = nullptr;
    }
}

bool TVirtualController::RegisterInSysfs(TFakeSysfs &Sysfs, const QString &TtyName, const QString &Serial)
{
    TFakeSysfs::TEntry e;
    e.TtyName = TtyName;
    // An empty Serial falls back to the unique id.
    e.Serial = Serial.isEmpty() ? UniqueId() : Serial;
    e.DevName = DevName();
    // The sysfs pointer is kept only after Add succeeds, so CloseDevice removes only an entry this
    // controller added.
    if (!Sysfs.Add(e))
        return false;
    std::lock_guard l(FLock);
    FSysfs = &Sysfs;
    FSysfsName = TtyName;
    return true;
}

void TVirtualController::ResetToFactory()
{
    // Only writable settings are reset; read-only identity values and the logs stay.
    for (const TProperty &p : Properties) {
        if (p.Writable)
            FValues[QLatin1String(p.Name)] = FactoryValue(QLatin1String(p.Name));
    }
}

bool TVirtualController::WaitMs(int Ms)
{
    // Returns false only when a stop was requested before or during the wait; an Ms of zero or
    // less does not wait.
    if (Ms <= 0)
        return !FStop;
    pollfd p{FWake.Get(), POLLIN, 0};
    const auto deadline = Clock::now() + std::chrono::milliseconds(Ms);
    while (!FStop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return true;
        // A wake for outgoing bytes is not a stop; only FStop ends the wait.
        ::poll(&p, 1, static_cast<int>(left));
    }
    return false;
}

bool TVirtualController::WriteAll(const char *Data, qsizetype Size)
{
    qsizetype done = 0;
    while (done < Size) {
        if (FStop)
            return false;
        const ssize_t n = ::write(FMaster.Get(), Data + done, static_cast<size_t>(Size - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd p[2] = {{FMaster.Get(), POLLOUT, 0}, {FWake.Get(), POLLIN, 0}};
        ::poll(p, 2, 50);
    }
    return true;
}

bool TVirtualController::Reply(const QByteArray &Bytes)
{
    if (!WaitMs(FReplyDelayMs))
        return false;
    QByteArray data = Bytes;
    // exchange(-1) makes an armed unplug fire once. With 10 armed and a 25-byte reply, only 10
    // bytes go out, FStop is set and false is returned. A limit at or beyond the reply length
    // sends the whole reply and disarms.
    const int unplugAfter = FUnplugAfterBytes.exchange(-1);
    const bool unplug = unplugAfter >= 0 && unplugAfter < data.size();
    if (unplug)
        data.truncate(unplugAfter);
    const int chunk = FChunkSize;
    if (chunk <= 0) {
        if (!WriteAll(data.constData(), data.size()))
            return false;
    } else {
        // For example, 10 bytes with a chunk size of 4 go out as 4, 4 and 2, with a gap before the
        // second and third pieces.
        for (qsizetype at = 0; at < data.size(); at += chunk) {
            if (at > 0 && !WaitMs(FChunkGapMs))
                return false;
            if (!WriteAll(data.constData() + at, std::min<qsizetype>(chunk, data.size() - at)))
                return false;
        }
    }
    if (unplug) {
        FStop = true;
        return false;
    }
    return true;
}

QByteArray TVirtualController::WriteReply(const QString &Name, const QString &Value)
{
    // The checks run in order: unknown name, read-only, refusal, empty value, then kind. The first
    // failing check's text is the reply and nothing is stored; an empty reply means the value was
    // accepted.
    const TProperty *p = FindProperty(Name);
    if (!p)
        return "Unknown setting";
    if (!p->Writable)
        return "Read-only setting";
    std::lock_guard l(FLock);
    if (FRefusals.contains(Name))
        return FRefusals.value(Name).toUtf8();
    if (Value.isEmpty() && p->Kind != TKind::Text)
        return "Missing value";
    QString stored = Value;
    switch (p->Kind) {
    case TKind::Integer: {
        bool ok = false;
        const int v = Value.toInt(&ok);
        if (!ok)
            return "Invalid value";
        int lo, hi;
        // CAN_ID is range-checked only when FCanIdRangeCheck is set. For example, "64" is "Value
        // out of range" with the check on, and is stored as 64 with it off.
        const bool checked = Name != QLatin1String("CAN_ID") || FCanIdRangeCheck;
        if (checked && RangeOf(Name, lo, hi) && (v < lo || v > hi))
            return "Value out of range";
        // The value is stored normalized, so "007" is stored as "7".
        stored = QString::number(v);
        break;
    }
    case TKind::Boolean:
        if (Value != QLatin1String("0") && Value != QLatin1String("1"))
            return "Invalid value";
        break;
    case TKind::Double: {
        bool ok = false;
        const double v = Value.toDouble(&ok);
        if (!ok || !std::isfinite(v))
            return "Invalid value";
        // The value is stored with up to 15 significant digits, so "1.50" becomes "1.5".
        stored = QString::number(v, 'g', 15);
        break;
    }
    case TKind::Text: break;
    }
    // A kept setting still answers as accepted but holds its old value.
    if (!FKept.contains(Name))
        FValues[Name] = stored;
    return {};
}

void TVirtualController::HandleLine(const QByteArray &Line)
{
    // The word is everything before the first space and the argument everything after it, read as
    // Latin-1. For example, "Write_CAN_ID 5" gives word "Write_CAN_ID" and argument "5".
    const qsizetype space = Line.indexOf(' ');
    const QByteArray word = space < 0 ? Line : Line.left(space);
    const QString arg = space < 0 ? QString() : QString::fromLatin1(Line.mid(space + 1));
    if (word == "GetInfo") {
        QByteArray out;
        {
            std::lock_guard l(FLock);
            // Writes one "NAME=value" line per table entry, then an "EOR=" line ends the reply
            // unless FOmitEor is set.
            for (const TProperty &p : Properties)
                out += QByteArray(p.Name) + '=' + FValues.value(QLatin1String(p.Name)).toUtf8() + "\r\n";
        }
        if (!FOmitEor)
            out += "EOR=\r\n";
        Reply(out);
    } else if (word.startsWith("Write_")) {
        const QByteArray reason = WriteReply(QString::fromLatin1(word.mid(6)), arg);
        // An accepted write answers with a bare "EOR=", and a refused one with "EOR=" followed by
        // the reason.
        if (!FOmitEor)
            Reply("EOR=" + reason + "\r\n");
    } else if (word == "FlashLED") {
        // FlashLED, format and switchtodfu send no reply.
        FLedOn = (arg == QLatin1String("1"));
    } else if (word == "format") {
        std::lock_guard l(FLock);
        ResetToFactory();
        ++FFormatCount;
    } else if (word == "switchtodfu") {
        FDfuRequested = true;
        // The callback runs on this controller's thread, before any stop that follows.
        if (OnSwitchToDfu)
            OnSwitchToDfu();
        if (FUnplugOnDfu)
            FStop = true;
    } else if (!FOmitEor) {
        Reply("EOR=Unknown command\r\n");
    }
}

void TVirtualController::Run()
{
    QByteArray pending; // a command line not yet complete
    Clock::time_point noiseUntil{};
    Clock::time_point nextNoise{};
    while (!FStop) {
        // The poll waits indefinitely unless noise is running; then it waits only until the next
        // noise write is due.
        int timeout = -1;
        const auto now = Clock::now();
        if (now < noiseUntil)
            timeout = static_cast<int>(
                std::max<qint64>(0, std::chrono::duration_cast<std::chrono::milliseconds>(nextNoise - now).count()));
        pollfd p[3] = {{FMaster.Get(), POLLIN, 0}, {FWake.Get(), POLLIN, 0}, {FInotify.Get(), POLLIN, 0}};
        // The inotify descriptor is polled only when it exists.
        const int r = ::poll(p, FInotify ? 3 : 2, timeout);
        if (r < 0 && errno != EINTR)
            break;
        if (FStop)
            break;
        // Wakes are handled first, so queued Send bytes go out before new input is read.
        if (p[1].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] const ssize_t n = ::read(FWake.Get(), &v, sizeof v);
            QByteArray out;
            {
                std::lock_guard l(FLock);
                out.swap(FOutgoing);
            }
            if (!out.isEmpty() && !WriteAll(out.constData(), out.size()))
                break;
        }
        if (FInotify && (p[2].revents & POLLIN)) {
            alignas(inotify_event) char buf[4096];
            const ssize_t n = ::read(FInotify.Get(), buf, sizeof buf);
            // Walks the packed events; each one is a header followed by ev->len name bytes.
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
                if (ev->mask & IN_OPEN) {
                    ++FOpenCount;
                    std::lock_guard l(FLock);
                    // Each open restarts the noise window: the noise is written at once, then
                    // every 20 ms for FNoiseDurationMs.
                    if (!FNoise.isEmpty() && FNoiseDurationMs > 0) {
                        noiseUntil = Clock::now() + std::chrono::milliseconds(FNoiseDurationMs);
                        nextNoise = Clock::now();
                    }
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            }
        }
        if (Clock::now() < noiseUntil && Clock::now() >= nextNoise) {
            QByteArray noise;
            {
                std::lock_guard l(FLock);
                noise = FNoise;
            }
            if (!WriteAll(noise.constData(), noise.size()))
                break;
            ++FNoiseWrites;
            nextNoise = Clock::now() + std::chrono::milliseconds(20);
        }
        if (p[0].revents & POLLIN) {
            char buf[4096];
            const ssize_t n = ::read(FMaster.Get(), buf, sizeof buf);
            if (n > 0) {
                const QByteArray bytes(buf, n);
                {
                    std::lock_guard l(FLock);
                    FReceived += bytes;
                }
                pending += bytes;
                // Lines end at CR LF, a lone CR or a lone LF.
                for (;;) {
                    const qsizetype cr = pending.indexOf('\r');
                    const qsizetype lf = pending.indexOf('\n');
                    // For example, "A\r\nB\rC\n" yields A, B and C. A CR followed by an LF counts
                    // as one ending, and the empty lines that doubled endings leave are skipped.
                    qsizetype end = (cr < 0) ? lf : (lf < 0 ? cr : std::min(cr, lf));
                    if (end < 0)
                        break;
                    const QByteArray line = pending.left(end);
                    qsizetype skip = end + 1;
                    if (pending[end] == '\r' && end + 1 < pending.size() && pending[end + 1] == '\n')
                        skip = end + 2;
                    pending.remove(0, skip);
                    if (line.isEmpty())
                        continue;
                    {
                        std::lock_guard l(FLock);
                        FLines << line;
                    }
                    HandleLine(line);
                    // When a line stops the controller, the lines after it are not handled.
                    if (FStop)
                        break;
                }
                // A runaway line without an end is dropped, not kept forever.
                if (pending.size() > 64 * 1024)
                    pending.clear();
            }
        }
    }
    // Also closes here when the thread ended by itself, through an unplug in Reply, switchtodfu or
    // a write error.
    CloseDevice();
}
