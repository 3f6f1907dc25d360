// The serial port component against the virtual controller on a real
// pseudo-terminal.
#include "device/uSerialPortUtils.h"
#include "sim/uVirtualController.h"
#include "support/WaitFor.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using testsupport::waitFor;

// Every tcflush of this program passes through here, so a test can order
// its own writes against the component's purge of the input at the end of
// its discard period (see DiscardWindow below).
//
// Reads of the port during the period are made slow, which widens the gap
// between a read and the look at the discard flag that follows it: the
// component must keep the two together (under its lock), or the period
// ends inside that gap and a byte read in it is delivered.
namespace discardwindow {
std::mutex Lock;
bool Discarding = false; // under Lock
std::atomic<bool> SlowReads{false}; // mirrors Discarding, read without Lock
std::atomic<dev_t> PortDevice{0}; // the pseudo-terminal the port opens
std::thread::id PurgingThread; // the thread whose input purge ends it
} // namespace discardwindow

extern "C" ssize_t read(int Fd, void *Buffer, size_t Size)
{
    using TRead = ssize_t (*)(int, void *, size_t);
    static const TRead real = reinterpret_cast<TRead>(dlsym(RTLD_NEXT, "read"));
    const ssize_t result = real(Fd, Buffer, Size);
    if (result > 0 && discardwindow::SlowReads.load()) {
        struct stat st { };
        if (::fstat(Fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == discardwindow::PortDevice.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return result;
}

extern "C" int tcflush(int Fd, int Queue)
{
    using TFlush = int (*)(int, int);
    static const TFlush real = reinterpret_cast<TFlush>(dlsym(RTLD_NEXT, "tcflush"));
    std::lock_guard l(discardwindow::Lock);
    const int result = real(Fd, Queue);
    if (Queue == TCIFLUSH && std::this_thread::get_id() == discardwindow::PurgingThread) {
        discardwindow::Discarding = false;
        discardwindow::SlowReads = false;
    }
    return result;
}

namespace {

QByteArray GetInfoLine()
{
    return QByteArrayLiteral("GetInfo\r\n");
}

// Collects what reaches the main-thread handler.
struct TSink {
    QByteArray Data;
    int Calls = 0;
    void Attach(TACSerialPort &Port)
    {
        Port.OnReceivePacket = [this](QByteArray &RawData, bool &) {
            Data += RawData;
            ++Calls;
        };
    }
    bool Has(const QByteArray &Text) const { return Data.contains(Text); }
};

class SerialPortTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Ctrl.IsValid());
        Port.SetComPort(Ctrl.PortName());
        Sink.Attach(Port);
    }
    TVirtualController Ctrl;
    TACSerialPort Port;
    TSink Sink;
};

} // namespace

TEST_F(SerialPortTest, GetInfoGoesOutAsNineBytesAndTheWholeReplyComesBack)
{
    Port.SetConnected(true);
    ASSERT_TRUE(Port.Connected());
    Port.SendData(GetInfoLine());
    ASSERT_TRUE(waitFor([&] { return Sink.Has("EOR=\r\n"); }));
    EXPECT_EQ(Ctrl.ReceivedBytes(), QByteArrayLiteral("GetInfo\r\n"));
    // Raw mode: the reply arrives byte for byte, CR LF untouched.
    const QList<QByteArray> lines = Sink.Data.split('\n');
    ASSERT_EQ(lines.size(), 53); // 51 values, EOR=, and the empty tail
    EXPECT_EQ(lines.first(), QByteArrayLiteral("CAN_ID=42\r"));
    EXPECT_EQ(lines.at(51), QByteArrayLiteral("EOR=\r"));
    for (int i = 0; i < 52; ++i)
        EXPECT_TRUE(lines.at(i).endsWith('\r')) << lines.at(i).constData();
}

TEST_F(SerialPortTest, SendDataWhileClosedSendsNothing)
{
    EXPECT_NO_THROW(Port.SendData("FlashLED 1\r\n"));
    Port.SetConnected(true);
    Port.SendData(GetInfoLine());
    ASSERT_TRUE(waitFor([&] { return Sink.Has("EOR="); }));
    EXPECT_EQ(Ctrl.ReceivedLines(), QList<QByteArray>{"GetInfo"});
}

TEST_F(SerialPortTest, PowerUpNoiseNeverReachesAHandler)
{
    std::atomic<bool> noiseInThread{false};
    Port.OnReceivePacketInThread = [&](QByteArray &RawData, bool &) {
        if (RawData.contains("NOISE"))
            noiseInThread = true;
    };
    // Noise for 200 ms after each open: well inside the 500 ms discard.
    Ctrl.SetPowerUpNoise("NOISE", 200);
    Port.SetConnected(true);
    EXPECT_GE(Ctrl.NoiseWrites(), 2); // the device did talk while we dropped
    Port.SendData(GetInfoLine());
    ASSERT_TRUE(waitFor([&] { return Sink.Has("EOR=\r\n"); }));
    EXPECT_FALSE(Sink.Has("NOISE"));
    EXPECT_FALSE(noiseInThread.load());
    EXPECT_TRUE(Sink.Data.startsWith("CAN_ID=42\r\n"));
}

TEST_F(SerialPortTest, ConnectedAndComPortSettersReopenOnlyOnRealChange)
{
    TVirtualController other;
    ASSERT_TRUE(other.IsValid());
    Port.SetConnected(true);
    ASSERT_EQ(Ctrl.OpenCount(), 1);

    Port.SetConnected(true); // same value: nothing
    Port.SetComPort(Ctrl.PortName()); // same name: nothing
    Port.SetBaudRate(Port.BaudRate()); // same line setting: nothing
    EXPECT_EQ(Ctrl.OpenCount(), 1);

    Port.SetBaudRate(115200); // a line setting: close and reopen
    EXPECT_TRUE(Port.Connected());
    EXPECT_EQ(Ctrl.OpenCount(), 2);

    Port.SetComPort(other.PortName()); // another port: reopens there
    EXPECT_TRUE(Port.Connected());
    EXPECT_EQ(other.OpenCount(), 1);
    Port.SendData(GetInfoLine());
    ASSERT_TRUE(waitFor([&] { return Sink.Has("EOR="); }));
    EXPECT_EQ(other.ReceivedLines(), QList<QByteArray>{"GetInfo"});
    EXPECT_TRUE(Ctrl.ReceivedBytes().isEmpty());

    // Names compare exactly: another spelling is another port (here one that
    // does not exist, so the reopen fails and leaves the port closed).
    EXPECT_THROW(Port.SetComPort(other.PortName().toUpper()), ESynaSerError);
    EXPECT_FALSE(Port.Connected());
    EXPECT_FALSE(Port.ReceiveThreadRunning());

    Port.SetConnected(false); // already closed: nothing
    EXPECT_FALSE(Port.Connected());
}

TEST(SerialPortLineSettings, StoredOnlyAndAChangeWhileOpenReopensWithAFreshDiscard)
{
    // Each line setting: its initial value, another value, and access as text.
    struct TSetting {
        const char *Name;
        QString Initial;
        QString Other;
        std::function<QString(const TACSerialPort &)> Get;
        std::function<void(TACSerialPort &, bool)> Set; // true: the other value
    };
    const TSetting settings[] = {
        {"BaudRate", "9600", "115200", [](const TACSerialPort &P) { return QString::number(P.BaudRate()); },
         [](TACSerialPort &P, bool O) { P.SetBaudRate(O ? 115200 : 9600); }},
        {"Bits", "8", "7", [](const TACSerialPort &P) { return QString::number(P.Bits()); },
         [](TACSerialPort &P, bool O) { P.SetBits(O ? 7 : 8); }},
        {"Parity", "N", "E", [](const TACSerialPort &P) { return QString(QLatin1Char(P.Parity())); },
         [](TACSerialPort &P, bool O) { P.SetParity(O ? 'E' : 'N'); }},
        {"StopBit", "0", "2", [](const TACSerialPort &P) { return QString::number(P.StopBit()); },
         [](TACSerialPort &P, bool O) { P.SetStopBit(O ? 2 : 0); }},
        {"SoftFlow", "0", "1", [](const TACSerialPort &P) { return QString::number(P.SoftFlow()); },
         [](TACSerialPort &P, bool O) { P.SetSoftFlow(O); }},
        {"HardFlow", "0", "1", [](const TACSerialPort &P) { return QString::number(P.HardFlow()); },
         [](TACSerialPort &P, bool O) { P.SetHardFlow(O); }},
    };
    for (const TSetting &setting : settings) {
        SCOPED_TRACE(setting.Name);
        TVirtualController ctrl;
        ASSERT_TRUE(ctrl.IsValid());
        ctrl.SetPowerUpNoise("NOISE", 200);
        TACSerialPort port;
        TSink sink;
        sink.Attach(port);
        port.SetComPort(ctrl.PortName());
        EXPECT_EQ(setting.Get(port), setting.Initial);

        // Closed: the value is stored, nothing opens.
        setting.Set(port, true);
        EXPECT_EQ(setting.Get(port), setting.Other);
        setting.Set(port, false);
        EXPECT_EQ(setting.Get(port), setting.Initial);
        EXPECT_FALSE(port.Connected());
        EXPECT_EQ(ctrl.OpenCount(), 0);

        port.SetConnected(true);
        ASSERT_EQ(ctrl.OpenCount(), 1);
        const QByteArray lineSettings = ctrl.PortSettings();
        ASSERT_FALSE(lineSettings.isEmpty());
        const int noise = ctrl.NoiseWrites();

        setting.Set(port, false); // the same value: no reopen
        EXPECT_EQ(ctrl.OpenCount(), 1);

        setting.Set(port, true); // another value: close and reopen
        EXPECT_TRUE(port.Connected());
        EXPECT_EQ(ctrl.OpenCount(), 2);
        EXPECT_EQ(setting.Get(port), setting.Other);
        // The port itself keeps the line settings its driver holds.
        EXPECT_EQ(ctrl.PortSettings(), lineSettings);
        // The device talked again after the reopen; none of it is delivered.
        EXPECT_GT(ctrl.NoiseWrites(), noise);
        port.SendData(GetInfoLine());
        ASSERT_TRUE(waitFor([&] { return sink.Has("EOR=\r\n"); }));
        EXPECT_FALSE(sink.Has("NOISE"));
        EXPECT_TRUE(sink.Data.startsWith("CAN_ID=42\r\n"));
    }
}

TEST(SerialPortOpen, FailedOpenRaisesAndLeavesThePortClosed)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plainFile = dir.filePath(QStringLiteral("not-a-tty"));
    {
        QFile f(plainFile);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    struct TCase {
        QString Port;
        const char *Message;
    };
    const TCase cases[] = {
        {dir.filePath(QStringLiteral("missing")), "Communication error 2: No such file or directory"},
        {QString(), "Communication error 2: No such file or directory"},
        {plainFile, "Communication error 25: Inappropriate ioctl for device"},
    };
    TVirtualController ctrl;
    for (const TCase &c : cases) {
        TACSerialPort port;
        port.SetComPort(c.Port);
        try {
            port.SetConnected(true);
            ADD_FAILURE() << "opened " << c.Port.toStdString();
        } catch (const ESynaSerError &e) {
            EXPECT_STREQ(e.what(), c.Message);
        }
        EXPECT_FALSE(port.Connected());
        EXPECT_FALSE(port.ReceiveThreadRunning());
        // A later open of a valid port works.
        port.SetComPort(ctrl.PortName());
        port.SetConnected(true);
        EXPECT_TRUE(port.Connected());
    }
}

TEST_F(SerialPortTest, SecondOpenOfTheSamePortFailsUntilTheFirstCloses)
{
    Port.SetConnected(true);
    TACSerialPort second;
    second.SetComPort(Ctrl.PortName());
    try {
        second.SetConnected(true);
        ADD_FAILURE() << "the port opened twice";
    } catch (const ESynaSerError &e) {
        EXPECT_STREQ(e.what(), "Communication error 16: Device or resource busy");
    }
    EXPECT_FALSE(second.Connected());
    // The first one still talks.
    Port.SendData(GetInfoLine());
    ASSERT_TRUE(waitFor([&] { return Sink.Has("EOR="); }));

    Port.SetConnected(false);
    second.SetConnected(true);
    EXPECT_TRUE(second.Connected());
}

TEST_F(SerialPortTest, DeviceGoneEndsTheThreadButConnectedStaysUntilClosed)
{
    struct TCase {
        const char *Name;
        int UnplugAfterBytes; // -1: unplug while idle
    };
    const TCase cases[] = {{"idle", -1}, {"mid-reply", 100}};
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TVirtualController ctrl;
        TACSerialPort port;
        TSink sink;
        sink.Attach(port);
        port.SetComPort(ctrl.PortName());
        port.SetConnected(true);
        ASSERT_TRUE(port.ReceiveThreadRunning());
        if (c.UnplugAfterBytes < 0) {
            ctrl.Unplug();
        } else {
            ctrl.SetUnplugAfterBytes(c.UnplugAfterBytes);
            port.SendData(GetInfoLine());
        }
        ASSERT_TRUE(waitFor([&] { return !port.ReceiveThreadRunning(); }));
        EXPECT_TRUE(port.Connected());
        if (c.UnplugAfterBytes >= 0) {
            EXPECT_EQ(sink.Data, ctrl.ReceivedBytes().isEmpty() ? QByteArray() : sink.Data);
            EXPECT_LE(sink.Data.size(), c.UnplugAfterBytes);
            EXPECT_FALSE(sink.Has("EOR="));
        }
        // Writing to the vanished device fails to the caller.
        EXPECT_THROW(port.SendData(GetInfoLine()), ESynaSerError);
        EXPECT_TRUE(port.Connected());
        port.SetConnected(false);
        EXPECT_FALSE(port.Connected());
    }
}

TEST_F(SerialPortTest, ChunksArriveInOrderOneAtATimeWhileTheHandlerProcessesEventsAndSends)
{
    Ctrl.SetChunkSize(64, 1);
    int depth = 0, maxDepth = 0, timerShots = 0;
    bool sentWrite = false;
    Port.OnReceivePacket = [&](QByteArray &RawData, bool &) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        Sink.Data += RawData;
        if (!sentWrite) {
            sentWrite = true;
            Port.SendData("Write_CURRENT_LIMIT 15\r\n"); // from inside the handler
        }
        // Nested event processing: timers run, the next chunk does not.
        QTimer::singleShot(0, [&] { ++timerShots; });
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        --depth;
    };
    Port.SetConnected(true);
    Port.SendData(GetInfoLine());
    ASSERT_TRUE(waitFor([&] { return Sink.Data.count("EOR=") == 2; }));
    EXPECT_EQ(maxDepth, 1);
    EXPECT_GT(timerShots, 0);
    EXPECT_TRUE(Sink.Data.startsWith("CAN_ID=42\r\nIDLE_MODE=0\r\nCURRENT_LIMIT=20\r\n"));
    EXPECT_TRUE(Sink.Data.endsWith("EOR=\r\nEOR=\r\n"));
    EXPECT_EQ(Ctrl.ReceivedLines(), (QList<QByteArray>{"GetInfo", "Write_CURRENT_LIMIT 15"}));
    EXPECT_EQ(Ctrl.Value(QStringLiteral("CURRENT_LIMIT")), QStringLiteral("15"));
}

TEST_F(SerialPortTest, InThreadHandlerThatHandlesAChunkKeepsItFromTheMainThread)
{
    std::atomic<int> inThreadCalls{0};
    std::atomic<bool> onMainThread{false};
    const auto mainThread = std::this_thread::get_id();
    Port.OnReceivePacketInThread = [&](QByteArray &RawData, bool &Handled) {
        onMainThread = onMainThread || std::this_thread::get_id() == mainThread;
        ++inThreadCalls;
        Handled = RawData.startsWith("skip");
    };
    Port.SetConnected(true);
    Ctrl.Send("skip-me");
    ASSERT_TRUE(waitFor([&] { return inThreadCalls.load() == 1; }));
    Ctrl.Send("deliver-me");
    ASSERT_TRUE(waitFor([&] { return Sink.Has("deliver-me"); }));
    EXPECT_FALSE(Sink.Has("skip-me"));
    EXPECT_EQ(inThreadCalls.load(), 2);
    EXPECT_FALSE(onMainThread.load());
}

TEST_F(SerialPortTest, HandlerExceptionEndsTheThreadSilently)
{
    Port.OnReceivePacket = [&](QByteArray &, bool &) { throw std::runtime_error("handler failed"); };
    Port.SetConnected(true);
    Ctrl.Send("x");
    ASSERT_TRUE(waitFor([&] { return !Port.ReceiveThreadRunning(); }));
    EXPECT_TRUE(Port.Connected());
    Port.SetConnected(false);
    EXPECT_FALSE(Port.Connected());
}

TEST_F(SerialPortTest, DisconnectServesAPendingHandOffAndDestructionDropsIt)
{
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "disconnect");
        TVirtualController ctrl;
        auto port = std::make_unique<TACSerialPort>();
        std::atomic<int> seenInThread{0};
        int mainCalls = 0;
        port->OnReceivePacketInThread = [&](QByteArray &, bool &) { ++seenInThread; };
        port->OnReceivePacket = [&](QByteArray &, bool &) { ++mainCalls; };
        port->SetComPort(ctrl.PortName());
        port->SetConnected(true);
        ctrl.Send("pending");
        // The receive thread now waits for the main thread, which does not
        // run its event loop.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seenInThread.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(seenInThread.load(), 1);
        if (destroy) {
            port.reset();
            EXPECT_EQ(mainCalls, 0);
        } else {
            port->SetConnected(false);
            EXPECT_EQ(mainCalls, 1);
            EXPECT_FALSE(port->Connected());
        }
        QCoreApplication::processEvents(); // a stale request finds nothing
        EXPECT_EQ(mainCalls, destroy ? 0 : 1);
    }
}

// A close serves the hand-off still pending; the handler it runs may try to
// open the port again (an arrival seen there). That open is refused: it would
// replace the receive thread the close is joining.
TEST_F(SerialPortTest, AHandlerServedByACloseCannotReopenThePort)
{
    std::atomic<int> seenInThread{0};
    int mainCalls = 0;
    bool refused = false;
    Port.OnReceivePacketInThread = [&](QByteArray &, bool &) { ++seenInThread; };
    Port.OnReceivePacket = [&](QByteArray &, bool &) {
        ++mainCalls;
        EXPECT_TRUE(Port.Closing());
        try {
            Port.SetConnected(true);
        } catch (const std::exception &) {
            refused = true;
        }
    };
    Port.SetConnected(true);
    Ctrl.Send("pending");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seenInThread.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_EQ(seenInThread.load(), 1);
    const int opens = Ctrl.OpenCount();
    Port.SetConnected(false);
    EXPECT_EQ(mainCalls, 1);
    EXPECT_TRUE(refused);
    EXPECT_EQ(Ctrl.OpenCount(), opens);
    EXPECT_FALSE(Port.Connected());
    EXPECT_FALSE(Port.Closing());
    EXPECT_FALSE(Port.ReceiveThreadRunning());
    // The port opens normally once the close has returned.
    Port.OnReceivePacket = nullptr;
    Port.SetConnected(true);
    EXPECT_TRUE(Port.Connected());
    EXPECT_TRUE(Port.ReceiveThreadRunning());
}

TEST_F(SerialPortTest, ClosingFromInsideTheHandlerDoesNotHang)
{
    Port.OnReceivePacket = [&](QByteArray &RawData, bool &) {
        Sink.Data += RawData;
        Port.SetConnected(false);
    };
    Port.SetConnected(true);
    Ctrl.Send("bye");
    ASSERT_TRUE(waitFor([&] { return Sink.Has("bye"); }));
    EXPECT_FALSE(Port.Connected());
    EXPECT_FALSE(Port.ReceiveThreadRunning());
    // The component is usable again afterwards.
    Port.OnReceivePacket = [&](QByteArray &RawData, bool &) { Sink.Data += RawData; };
    Port.SetConnected(true);
    Port.SendData(GetInfoLine());
    EXPECT_TRUE(waitFor([&] { return Sink.Has("EOR="); }));
}

TEST(SerialPortLifetime, DestroyingWhileDataFlowsCompletes)
{
    TVirtualController ctrl;
    ctrl.SetChunkSize(8, 20); // the reply takes well over a second
    int calls = 0;
    {
        TACSerialPort port;
        port.OnReceivePacket = [&](QByteArray &, bool &) { ++calls; };
        port.SetComPort(ctrl.PortName());
        port.SetConnected(true);
        port.SendData(GetInfoLine());
        ASSERT_TRUE(waitFor([&] { return calls >= 1; }));
    }
    // The device still sends; the next client gets the port and a reply.
    ctrl.SetChunkSize(0);
    TACSerialPort again;
    QByteArray data;
    again.OnReceivePacket = [&](QByteArray &RawData, bool &) { data += RawData; };
    again.SetComPort(ctrl.PortName());
    again.SetConnected(true);
    again.SendData(GetInfoLine());
    EXPECT_TRUE(waitFor([&] { return data.contains("EOR=\r\n"); }, 10000));
    EXPECT_EQ(ctrl.ReceivedLines(), (QList<QByteArray>{"GetInfo", "GetInfo"}));
}

// Data flows without a pause while the port is opened again and again. A
// byte written before the purge that ends the discard period belongs to that
// period, and none of them may reach the handler, however the reads and the
// end of the period interleave.
TEST(SerialPortDiscard, NothingFromTheDiscardPeriodIsDeliveredWhileDataFlows)
{
    int master = -1, slave = -1;
    char name[128] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    struct stat st { };
    ASSERT_EQ(::stat(name, &st), 0);
    discardwindow::PortDevice = st.st_rdev;

    // 'D' marks bytes written during the discard period, 'L' the others;
    // the tag is chosen and written under the same lock as the purge.
    std::atomic<bool> stop{false};
    std::atomic<qint64> written{0};
    std::thread sender([&] {
        while (!stop) {
            {
                std::lock_guard l(discardwindow::Lock);
                const QByteArray burst(16, discardwindow::Discarding ? 'D' : 'L');
                if (::write(master, burst.constData(), size_t(burst.size())) > 0)
                    ++written;
            }
            std::this_thread::yield();
        }
    });

    TACSerialPort port;
    QByteArray delivered;
    port.OnReceivePacket = [&](QByteArray &RawData, bool &) { delivered += RawData; };
    port.SetComPort(QString::fromLocal8Bit(name));
    discardwindow::PurgingThread = std::this_thread::get_id();
    constexpr int Rounds = 8;
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard l(discardwindow::Lock);
            discardwindow::Discarding = true;
            discardwindow::SlowReads = true;
        }
        delivered.clear();
        const qint64 before = written;
        port.SetConnected(true);
        ASSERT_TRUE(port.Connected());
        {
            std::lock_guard l(discardwindow::Lock);
            ASSERT_FALSE(discardwindow::Discarding) << "the discard period ends with a purge of the input";
        }
        EXPECT_GT(written - before, 0) << "data must flow during the discard period";
        // Data flows on after the period, and is delivered.
        ASSERT_TRUE(waitFor([&] { return delivered.count('L') >= 4096; }, 10000));
        port.SetConnected(false);
        EXPECT_EQ(delivered.count('D'), 0);
    }
    stop = true;
    sender.join();
    discardwindow::PurgingThread = {};
    discardwindow::PortDevice = 0;
    ::close(slave);
    ::close(master);
}

// A handler that waits for something else (a box) lets the thread go on:
// the next chunks arrive nested in it, in order, and closing the port from
// inside it neither hangs nor loses the component.
TEST_F(SerialPortTest, AHandlerThatReleasesTheHandOffGetsTheNextChunksNested)
{
    int depth = 0;
    int maxDepth = 0;
    bool closedInside = false;
    Port.OnReceivePacket = [&](QByteArray &RawData, bool &) {
        ++depth;
        maxDepth = std::max(maxDepth, depth);
        Sink.Data += RawData;
        if (RawData.startsWith("first")) {
            Port.ReleaseHandOff();
            Ctrl.Send("second");
            EXPECT_TRUE(waitFor([&] { return Sink.Has("second"); }));
            Ctrl.Send("third");
            EXPECT_TRUE(waitFor([&] { return Sink.Has("third"); }));
            Port.SetConnected(false);
            closedInside = true;
        }
        --depth;
    };
    Port.SetConnected(true);
    Ctrl.Send("first");
    ASSERT_TRUE(waitFor([&] { return closedInside; }));
    EXPECT_EQ(maxDepth, 2);
    EXPECT_EQ(Sink.Data, QByteArray("firstsecondthird"));
    EXPECT_FALSE(Port.Connected());
    EXPECT_FALSE(Port.ReceiveThreadRunning());

    // Outside a handler releasing does nothing, and the port works again.
    Port.ReleaseHandOff();
    Port.OnReceivePacket = [&](QByteArray &RawData, bool &) { Sink.Data += RawData; };
    Port.SetConnected(true);
    Port.SendData(GetInfoLine());
    EXPECT_TRUE(waitFor([&] { return Sink.Has("EOR="); }));
}
