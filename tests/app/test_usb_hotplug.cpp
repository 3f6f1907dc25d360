// The main window's USB hot-plug handling, driven by a simulated USB bus in
// the window's sysfs tree: controllers are real pseudo-terminals, arrivals
// and removals come from the real notifier.
#include "firmware/uDfuDevice.h"
#include "firmware/uDfuDeviceList.h"
#include "firmware/uDfuTransport.h"
#include "device/uSerialPortUtils.h"
#include "device/uUsbNotifier.h"
#include "sim/uEp0Server.h"
#include "sim/uSimulatedBootloader.h"
#include "sim/uSimulatedControllerBus.h"
#include "support/RecordingMessageBox.h"
#include "support/WindowFixture.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using testsupport::waitFor;

// Appended to every device path the tests build, in PathOf and in the DFU paths, and matched as
// part of the logged "USB Attached" and "USB Detached" texts.
const QString UsbGuid = QStringLiteral("#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");

// Each test gets the window fixture's sysfs tree plus a simulated controller bus rooted in it.
// Controllers plugged before MakeWindow are found by the start-up enumeration, and those plugged
// after it can only reach the window through hot-plug.
class UsbHotplugTest : public testsupport::TWindowFixture {
protected:
    void SetUp() override
    {
        TWindowFixture::SetUp();
        // The bus is built on the fixture's sysfs root, so the window's port list and notifier see
        // whatever the bus plugs.
        Ctl = std::make_unique<TSimulatedControllerBus>(Sysfs.Root());
        ASSERT_TRUE(Ctl->IsValid());
        // The libusb transport is off for the length of each test and is switched back on in
        // TearDown.
        DfuTransports::SetLibusbEnabled(false);
    }
    void TearDown() override
    {
        // The window fixture is torn down first, then the bus, then the DFU servers, so the window
        // is gone before the simulated ports and DFU endpoints are.
        TWindowFixture::TearDown();
        Ctl.reset();
        DfuServers.clear();
        DfuTransports::SetLibusbEnabled(true);
    }

    // A controller plugged in; it returns once its port is there (the tty
    // entry follows the device folder, as on a real kernel).
    QString Plug(int CanId, const QString &HardwareType = QStringLiteral("1"))
    {
        TVirtualController::TOptions o;
        o.CanId = CanId;
        // The default type "1" is listed as "Morak Quad" and "2" as "Morak Small" in the
        // expectations below.
        o.HardwareType = HardwareType;
        const QString port = Ctl->Plug(o);
        EXPECT_FALSE(port.isEmpty());
        // The wait is on the system port list, not on the window, so each caller decides whether
        // the window should already have noticed the controller.
        EXPECT_TRUE(waitFor([&] { return PortListed(port); }));
        return port;
    }
    static bool PortListed(const QString &Port)
    {
        // Port list lines have the form "port=...", so matching on the port followed by '=' keeps
        // /dev/ttyACM1 from matching a /dev/ttyACM10 line.
        for (const QString &line : TACSerialPort::GetComPortList())
            if (line.startsWith(Port + u'='))
                return true;
        return false;
    }
    QString PathOf(const QString &Port) const
    {
        // Builds the upper-case path the notifier reports for a controller, e.g. unique id ABC
        // gives \\?\USB#VID_0483&PID_5740#ABC followed by UsbGuid. It looks the controller up on
        // the bus, so it must be called before that controller is unplugged.
        return QStringLiteral("\\\\?\\USB#VID_0483&PID_5740#") + Ctl->Controller(Port)->UniqueId() + UsbGuid;
    }
    bool Logged(TFmxLoggerLogLevel Level, const QString &Text, int TimeoutMs = 5000)
    {
        // Polls for an exact text at the given level until it appears or TimeoutMs runs out;
        // unlike Count, it waits.
        return waitFor([&] { return LogTexts(Level).contains(Text); }, TimeoutMs);
    }
    int Count(TFmxLoggerLogLevel Level, const QString &Prefix) const
    {
        // Counts entries beginning with Prefix at this moment, without waiting; used to show that
        // something did not happen, usually after Log.clear().
        int n = 0;
        for (const QString &t : LogTexts(Level))
            n += t.startsWith(Prefix) ? 1 : 0;
        return n;
    }
    bool WaitSelector(const QStringList &Entries, int TimeoutMs = 10000)
    {
        // Both conditions are needed: the entries can already equal the expected list while an
        // enumeration is still running and could change them.
        return waitFor([&] { return !W->FEnumerationInProgress && SelectorEntries() == Entries; }, TimeoutMs);
    }
    void ConnectTo(int Index)
    {
        W->cmbComPorts->setCurrentIndex(Index);
        W->btnConnectDisconnect->click();
        // The port must be connected as soon as the click returns; the wait then lets the command
        // sent on connecting finish, so later checks start with no command pending.
        ASSERT_TRUE(W->FSerialPort->Connected());
        ASSERT_TRUE(waitFor([&] { return W->FLastCommand.isEmpty(); }));
    }
    // A bootloader in DFU mode on the bus, as a controller turns into.
    TEp0Server &PlugDfu(const QString &BusPort, const QString &Serial)
    {
        TSimBootloaderConfig config;
        config.Serial = Serial.toStdString();
        // The server stays in DfuServers for the rest of the test; the returned reference survives
        // later pushes because the vector holds pointers.
        DfuServers.push_back(std::make_unique<TEp0Server>(TSimulatedBootloader::Create(config)));
        TSimulatedUsbBus::TDevice d;
        // Product DF11 makes the device appear under PID_DF11, with Serial as the last part of its
        // path.
        d.Product = QStringLiteral("DF11");
        d.Bcd = QStringLiteral("2200");
        d.Serial = Serial;
        EXPECT_TRUE(Ctl->Bus().PlugDfuDevice(BusPort, d, *DfuServers.back()));
        return *DfuServers.back();
    }
    static int DfuDeviceCount()
    {
        // A fresh list each call, so the count reflects the bus at that moment and not the
        // window's view of it.
        TDeviceList list;
        list.EnumerateDevices();
        return list.Count();
    }

    // Owns the simulated bus; released in TearDown after the window.
    std::unique_ptr<TSimulatedControllerBus> Ctl;
    // Bootloader servers from PlugDfu, in plugging order, so front() is the first one plugged.
    std::vector<std::unique_ptr<TEp0Server>> DfuServers;
};

TEST_F(UsbHotplugTest, ControllerPluggedInWhileNoPortIsOpenIsReadAndListed)
{
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    // No handler is called directly in this test: the arrival can only reach the window through
    // this notifier.
    EXPECT_TRUE(W->UsbNotifier && W->UsbNotifier->Watching());
    EXPECT_TRUE(SelectorEntries().isEmpty());

    // Plugged after the first enumeration has finished, so only the arrival can make the window
    // find it.
    const QString port = Plug(42);
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Trace).contains(QStringLiteral("USB Attached [") + PathOf(port) + "]"));
    // The newcomer is read with a single GetInfo, and the window does not stay connected to it.
    EXPECT_EQ(Ctl->Controller(port)->ReceivedLines(), QList<QByteArray>{"GetInfo"});
    EXPECT_FALSE(W->FSerialPort->Connected());
}

TEST_F(UsbHotplugTest, SecondControllerPluggedInWhileConnectedOnlyLogs)
{
    // Plugged before MakeWindow, so the start-up enumeration finds it and it becomes index 0.
    Plug(42);
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ConnectTo(0);
    const QStringList before = SelectorEntries();
    // Cleared so the counts below only see what the second arrival caused.
    Log.clear();

    const QString second = Plug(7, QStringLiteral("2"));
    ASSERT_TRUE(Logged(TFmxLoggerLogLevel::Trace, QStringLiteral("USB Attached [") + PathOf(second) + "]"));
    // No "USB COM port count" line means the arrival started no enumeration while a port was open.
    EXPECT_EQ(Count(TFmxLoggerLogLevel::Trace, QStringLiteral("USB COM port count")), 0);
    EXPECT_FALSE(W->FEnumerationInProgress);
    EXPECT_TRUE(W->FSerialPort->Connected());
    EXPECT_EQ(SelectorEntries(), before);
    // The newcomer is left untouched while the window is connected.
    EXPECT_TRUE(Ctl->Controller(second)->ReceivedLines().isEmpty());

    // Once the user disconnects, the controller that came meanwhile is read.
    W->btnConnectDisconnect->click();
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Connect"));
    EXPECT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 7 Morak Small")}))
        << SelectorEntries().join(", ").toStdString();
    // Read exactly once, by the enumeration that followed the disconnect.
    EXPECT_EQ(Ctl->Controller(second)->ReceivedLines(), QList<QByteArray>{"GetInfo"});
}

// A controller's port comes after its USB device, and may refuse to open for
// a moment (its access rule not applied yet): the window lists it once the
// port is usable, without an error box, and Connect reads it.
struct TLatePortCase {
    // Case label, printed through PrintTo as the parameter's name.
    const char *Name;
    // Delay between the device folder and its tty entry, applied through Ctl->TtyDelayMs.
    int TtyDelayMs;
    // How long the port refuses to open after it appears; 0 means it opens at once.
    int UnopenableMs;
};

// gtest calls this to print a parameter, so failures name the case instead of dumping its bytes.
void PrintTo(const TLatePortCase &c, std::ostream *os)
{
    *os << c.Name;
}

class UsbLatePortTest : public UsbHotplugTest, public ::testing::WithParamInterface<TLatePortCase> { };

TEST_P(UsbLatePortTest, TheControllerIsListedWithoutABoxAndConnectReadsIt)
{
    const TLatePortCase &c = GetParam();
    // Records every message box the window would show, so the test can assert that none appeared.
    testsupport::TRecordingMessageBox boxes;
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    // Set after the first enumeration, so only the controller plugged below gets the late or
    // unopenable port.
    Ctl->TtyDelayMs = c.TtyDelayMs;
    Ctl->TtyUnopenableMs = c.UnopenableMs;
    TVirtualController::TOptions o;
    o.CanId = 33;
    // Plugged through the bus directly, not through Plug(), which would wait for the port itself;
    // here the window alone has to cope with the delay.
    const QString port = Ctl->Plug(o);
    ASSERT_FALSE(port.isEmpty());

    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 33 Morak Quad")}, 10000))
        << SelectorEntries().join(", ").toStdString();
    EXPECT_EQ(boxes.Count(), 0);
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Error).isEmpty())
        << LogTexts(TFmxLoggerLogLevel::Error).join('\n').toStdString();
    // Reported once, when its port came.
    EXPECT_EQ(Count(TFmxLoggerLogLevel::Trace, QStringLiteral("USB Attached [") + PathOf(port)), 1);
    // The "not ready" debug line appears exactly in the case with an unopenable period, 600 ms in
    // the third case, and never in the two delay-only cases.
    EXPECT_EQ(LogTexts(TFmxLoggerLogLevel::Debug).filter(QStringLiteral("not ready")).isEmpty(), c.UnopenableMs == 0);

    ConnectTo(0);
    EXPECT_EQ(W->FSerialPort->ComPort(), port);
    EXPECT_EQ(W->txtCanId->value(), 33);
    // Two GetInfo lines: one from the listing, one from Connect.
    EXPECT_EQ(Ctl->Controller(port)->ReceivedLines(), (QList<QByteArray>{"GetInfo", "GetInfo"}));
    EXPECT_EQ(boxes.Count(), 0);
}

// Two cases only delay the tty entry, by 0.4 s and 1.5 s; the third brings it after 20 ms but
// keeps it unopenable for 0.6 s.
INSTANTIATE_TEST_SUITE_P(Cases, UsbLatePortTest,
                         ::testing::Values(TLatePortCase{"port 0.4 s after the device", 400, 0},
                                           TLatePortCase{"port 1.5 s after the device", 1500, 0},
                                           TLatePortCase{"port unopenable for 0.6 s", 20, 600}));

// Disconnect closes the port while the receive thread hands over a chunk; the
// close serves it, and the packet handler sees a controller arriving. No port
// may be opened inside that close: the arrival is read once it has returned.
TEST_F(UsbHotplugTest, AnArrivalSeenInsideTheCloseIsReadAfterIt)
{
    const QString quad = Plug(42);
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectTo(0);

    // The second controller is there whole; the window has not looked yet.
    Ctl->TtyDelayMs = 0;
    TVirtualController::TOptions o;
    o.CanId = 7;
    o.HardwareType = QStringLiteral("2");
    const QString small = Ctl->Plug(o);
    ASSERT_FALSE(small.isEmpty());
    // A chunk the receive thread hands over while this thread is busy.
    std::atomic<int> read{0};
    // Runs on the receive thread and only counts chunks; the atomic is read from this thread in
    // the loop below.
    W->FSerialPort->OnReceivePacketInThread = [&](QByteArray &, bool &) { ++read; };
    // One line from the connected controller; the loop spins until the receive thread has handed
    // it over or 5 s pass.
    Ctl->Controller(quad)->Send("X\r\n");
    const QDeadlineTimer deadline(5000);
    while (read.load() == 0 && !deadline.hasExpired())
        std::this_thread::yield();
    ASSERT_EQ(read.load(), 1);

    // The click closes the port with that chunk handed over; when it returns the port must be
    // fully closed, not still closing.
    W->btnConnectDisconnect->click();
    EXPECT_FALSE(W->FSerialPort->Connected());
    EXPECT_FALSE(W->FSerialPort->Closing());
    // The arrival is logged and the newcomer read only after the close, and the window stays
    // disconnected afterwards.
    EXPECT_TRUE(Logged(TFmxLoggerLogLevel::Trace, QStringLiteral("USB Attached [") + PathOf(small) + "]"));
    EXPECT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 7 Morak Small")}))
        << SelectorEntries().join(", ").toStdString();
    EXPECT_FALSE(W->FSerialPort->Connected());
    // The hook captures the local counter, so it is cleared before this test's frame goes away.
    W->FSerialPort->OnReceivePacketInThread = nullptr;
    // On failure the whole log is printed, to follow the order of events.
    if (HasFailure())
        for (const auto &line : Log)
            std::cerr << line.Text.toStdString() << "\n";
}

TEST_F(UsbHotplugTest, UnpluggingTheConnectedControllerDisconnectsAndRebuildsTheSelector)
{
    const QString quad = Plug(42);
    Plug(7, QStringLiteral("2"));
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 7 Morak Small")}));
    ConnectTo(0);
    ASSERT_EQ(W->FSerialPort->ComPort(), quad);
    // Taken before the unplug, because PathOf looks the controller up on the bus.
    const QString path = PathOf(quad);

    ASSERT_TRUE(Ctl->Unplug(quad));
    // Waits for the disconnect line; the detach line is checked without waiting once it is there.
    ASSERT_TRUE(Logged(TFmxLoggerLogLevel::Debug, QStringLiteral("Disconnecting from [") + quad + "]"));
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Trace).contains(QStringLiteral("USB Detached [") + path + "]"));
    EXPECT_FALSE(W->FSerialPort->Connected());
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Connect"));
    // The CAN id field is disabled when no port is open.
    EXPECT_FALSE(W->txtCanId->isEnabled());
    EXPECT_EQ(SelectorEntries(), QStringList{QStringLiteral("ID 7 Morak Small")});
    // Only the remaining controller keeps its shared-data record.
    EXPECT_EQ(SharedDataList->Count(), 1);
}

TEST_F(UsbHotplugTest, UnpluggingAnotherControllerKeepsTheConnection)
{
    Plug(42);
    const QString small = Plug(7, QStringLiteral("2"));
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 7 Morak Small")}));
    ConnectTo(0);
    // Computed while the controller is still on the bus.
    const QString path = PathOf(small);
    Log.clear();

    ASSERT_TRUE(Ctl->Unplug(small));
    ASSERT_TRUE(Logged(TFmxLoggerLogLevel::Trace, QStringLiteral("USB Detached [") + path + "]"));
    EXPECT_TRUE(W->FSerialPort->Connected());
    // Neither a disconnect nor a new enumeration follows the removal of a controller that is not
    // the open one.
    EXPECT_EQ(Count(TFmxLoggerLogLevel::Debug, QStringLiteral("Disconnecting")), 0);
    EXPECT_EQ(Count(TFmxLoggerLogLevel::Trace, QStringLiteral("USB COM port count")), 0);
    // The selector keeps listing the unplugged controller while another port is open.
    EXPECT_EQ(SelectorEntries(), (QStringList{QStringLiteral("ID 42 Morak Quad"), QStringLiteral("ID 7 Morak Small")}));
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Disconnect"));
}

TEST_F(UsbHotplugTest, LowerCasePathsAreTreatedLikeUpperCase)
{
    const QString quad = Plug(42);
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectTo(0);
    // Events from the bus are set aside: the window gets the lower-case forms.
    W->UsbNotifier->OnUsbArrival = nullptr;
    W->UsbNotifier->OnUsbRemoval = nullptr;

    W->SetFirmwareNotices(QStringLiteral("Heading"), QStringLiteral("Explanation"));
    // A lower-case DFU device path, with a suffix other than UsbGuid, still clears both notices.
    W->UsbArrived(nullptr, QStringLiteral("\\\\?\\usb#vid_0483&pid_df11#abc#{3fe809ab-fb91-4cb5-a643-69670d52366e}"));
    EXPECT_TRUE(W->lblFirmwareNotice->text().isEmpty());
    EXPECT_TRUE(W->lblFirmwareNotice2->text().isEmpty());

    // Set by hand so the removal has something to clear.
    W->FInDFUMode = true;
    W->UsbRemoved(nullptr, QStringLiteral("\\\\?\\usb#vid_0483&pid_df11#abc#{3fe809ab-fb91-4cb5-a643-69670d52366e}"));
    EXPECT_FALSE(W->FInDFUMode);

    // Lower-cased before the unplug, since PathOf needs the controller on the bus.
    const QString lower = PathOf(quad).toLower();
    ASSERT_TRUE(Ctl->Unplug(quad));
    // The lower-case removal path is matched to the open port and disconnects it.
    W->UsbRemoved(nullptr, lower);
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Debug).contains(QStringLiteral("Disconnecting from [") + quad + "]"));
    EXPECT_FALSE(W->FSerialPort->Connected());

    // Plug only waits for the port list; the window hears of the controller from the lower-case
    // arrival below.
    const QString again = Plug(9);
    W->UsbArrived(nullptr, PathOf(again).toLower());
    EXPECT_TRUE(WaitSelector({QStringLiteral("ID 9 Morak Quad")}));

    // Other vendors' devices only get the log line.
    Log.clear();
    // Vendor 1234 and product 5741 are not the controllers' ids, so each call leaves only its own
    // log line and starts no enumeration, giving exactly 2 entries.
    W->UsbArrived(nullptr, QStringLiteral("\\\\?\\USB#VID_1234&PID_5740#X") + UsbGuid);
    W->UsbRemoved(nullptr, QStringLiteral("\\\\?\\USB#VID_0483&PID_5741#X") + UsbGuid);
    EXPECT_EQ(Count(TFmxLoggerLogLevel::Trace, QStringLiteral("USB COM port count")), 0);
    EXPECT_EQ(Log.size(), 2);
}

TEST_F(UsbHotplugTest, DfuDeviceArrivalClearsTheNoticesAndIsFound)
{
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    // Notices set as during a switch to DFU mode, so the arrival has something to clear.
    W->SetFirmwareNotices(QStringLiteral("Attempting to switch to DFU Mode..."), QStringLiteral("Wait."));
    // Bus port 1-7 and serial BOOT1; the logged path ends in that serial followed by UsbGuid.
    PlugDfu(QStringLiteral("1-7"), QStringLiteral("BOOT1"));
    ASSERT_TRUE(waitFor([&] { return W->lblFirmwareNotice->text().isEmpty(); }));
    EXPECT_TRUE(W->lblFirmwareNotice2->text().isEmpty());
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Trace)
                    .contains(QStringLiteral("USB Attached [\\\\?\\USB#VID_0483&PID_DF11#BOOT1") + UsbGuid + "]"));
    // Counted by a fresh device list, independently of the window.
    EXPECT_EQ(DfuDeviceCount(), 1);
    // A second bootloader on another bus port is counted as well.
    PlugDfu(QStringLiteral("1-8"), QStringLiteral("BOOT2"));
    EXPECT_EQ(DfuDeviceCount(), 2);
}

TEST_F(UsbHotplugTest, DfuDeviceRemovalWhileConnectedLeavesTheUpgradeButton)
{
    Plug(42);
    // A controller and a bootloader are both on the bus before the window starts.
    PlugDfu(QStringLiteral("1-7"), QStringLiteral("BOOT1"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    ConnectTo(0);
    // Set by hand so the removal has something to clear.
    W->FInDFUMode = true;
    // Button state taken before the removal, to show that the removal leaves it as it was.
    const bool enabled = W->btnUpgrade->isEnabled();
    const QString text = W->btnUpgrade->text();
    // The callback stops the bootloader's server as part of the unplug.
    Ctl->Bus().Unplug(QStringLiteral("1-7"), [this] { DfuServers.front()->Stop(); });
    ASSERT_TRUE(waitFor([&] { return !W->FInDFUMode; }));
    EXPECT_EQ(W->btnUpgrade->isEnabled(), enabled);
    EXPECT_EQ(W->btnUpgrade->text(), text);
    EXPECT_TRUE(W->FSerialPort->Connected());
}

TEST_F(UsbHotplugTest, UnplugInTheMiddleOfASave)
{
    testsupport::TRecordingMessageBox Boxes;
    const QString quad = Plug(42);
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectTo(0);
    // The record for the open port; changing two values gives the save something to write.
    TSharedData *record = SharedDataList->GetObject(quad);
    ASSERT_NE(record, nullptr);
    record->SetCURRENT_LIMIT(15);
    record->SetIDLE_MODE(true);
    // The first write is answered, the second never: the controller is
    // unplugged while the save waits for it.
    TVirtualController *controller = Ctl->Controller(quad);
    // The long reply delay keeps the save waiting; the 50 ms timer, owned by the window, unplugs
    // the controller while it does.
    controller->SetReplyDelayMs(10000);
    QTimer::singleShot(50, W.get(), [&] { Ctl->Unplug(quad); });
    QTest::mouseClick(W->btnSaveConfiguration, Qt::LeftButton);

    // The removal must disconnect the port even with a save in progress.
    ASSERT_TRUE(waitFor([&] { return !W->FSerialPort->Connected(); }));
    EXPECT_TRUE(Logged(TFmxLoggerLogLevel::Debug, QStringLiteral("Disconnecting from [") + quad + "]"));
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Title, QStringLiteral("Error!"));
    // Afterwards the save is over, its button is disabled, and the window keeps no port and no
    // record.
    EXPECT_FALSE(W->FSaveInProgress);
    EXPECT_FALSE(W->btnSaveConfiguration->isEnabled());
    EXPECT_TRUE(SelectorEntries().isEmpty());
    EXPECT_EQ(SharedDataList->Count(), 0);
}

struct TEnumerationCase {
    const char *Name;
    // Otherwise an index into the three plugged ports, ids 1 to 3.
    int UnplugIndex; // the controller that leaves (-1: none)
    bool PlugAnother; // a new controller arrives
    // Selector entries expected at the end, in order.
    QStringList Expected;
};

void PrintTo(const TEnumerationCase &c, std::ostream *os)
{
    *os << c.Name;
}

class UsbDuringEnumerationTest : public UsbHotplugTest, public ::testing::WithParamInterface<TEnumerationCase> { };

TEST_P(UsbDuringEnumerationTest, SelectorEndsWithTheControllersPresent)
{
    const TEnumerationCase &c = GetParam();
    // Ids 1, 2 and 3, plugged before the window so the start-up enumeration reads them one after
    // another.
    QStringList ports{Plug(1), Plug(2), Plug(3)};
    for (const QString &p : ports)
        Ctl->Controller(p)->SetReplyDelayMs(300);
    MakeWindow(); // reads ports[0] first; the change comes while ports[1] is read
    // Waits for the line saying the enumeration has opened ports[1].
    ASSERT_TRUE(
        Logged(TFmxLoggerLogLevel::Debug, QStringLiteral("EnumerateNextComPort Connected to [") + ports[1] + "]"));
    if (c.UnplugIndex >= 0) {
        ASSERT_TRUE(Ctl->Unplug(ports[c.UnplugIndex]));
    }
    if (c.PlugAnother)
        ports << Plug(4);
    EXPECT_TRUE(WaitSelector(c.Expected, 15000)) << c.Name << ": " << SelectorEntries().join(", ").toStdString();
    EXPECT_EQ(SharedDataList->Count(), c.Expected.size()) << c.Name;
    EXPECT_FALSE(W->FSerialPort->Connected()) << c.Name;
    // Nothing may be left in the operation queue once the selector has settled.
    EXPECT_TRUE(W->FOpQueue->isEmpty()) << c.Name;
}

// Indices 1, 0 and 2 cover the controller being read, one already read and one not read yet; each
// expected list drops that id, e.g. index 0 leaves ids 2 and 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDuringEnumerationTest,
    ::testing::Values(TEnumerationCase{"the controller being read leaves",
                                       1,
                                       false,
                                       {QStringLiteral("ID 1 Morak Quad"), QStringLiteral("ID 3 Morak Quad")}},
                      TEnumerationCase{"a controller already read leaves",
                                       0,
                                       false,
                                       {QStringLiteral("ID 2 Morak Quad"), QStringLiteral("ID 3 Morak Quad")}},
                      TEnumerationCase{"a controller not read yet leaves",
                                       2,
                                       false,
                                       {QStringLiteral("ID 1 Morak Quad"), QStringLiteral("ID 2 Morak Quad")}},
                      TEnumerationCase{"a controller arrives",
                                       -1,
                                       true,
                                       {QStringLiteral("ID 1 Morak Quad"), QStringLiteral("ID 2 Morak Quad"),
                                        QStringLiteral("ID 3 Morak Quad"), QStringLiteral("ID 4 Morak Quad")}}));

TEST_F(UsbHotplugTest, TenQuickPlugAndUnplugCycles)
{
    const QString stays = Plug(5);
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 5 Morak Quad")}));
    // Ten controllers, ids 10 to 19, each unplugged right after its port is listed, with pending
    // events processed once in between.
    for (int i = 0; i < 10; ++i) {
        const QString port = Plug(10 + i);
        QCoreApplication::processEvents();
        ASSERT_TRUE(Ctl->Unplug(port));
    }
    // Id 63 arrives last; the selector must end with the controller that stayed and this one, none
    // of the ten.
    Plug(63);
    EXPECT_TRUE(WaitSelector({QStringLiteral("ID 5 Morak Quad"), QStringLiteral("ID 63 Morak Quad")}, 20000))
        << SelectorEntries().join(", ").toStdString();
    EXPECT_EQ(SharedDataList->Count(), 2);
    EXPECT_FALSE(W->FSerialPort->Connected());
    // Index 0 is the controller plugged first and never removed.
    ConnectTo(0);
    EXPECT_EQ(W->FSerialPort->ComPort(), stays);
}

TEST_F(UsbHotplugTest, RemovalSeenInsideThePacketHandlerClosesThroughTheQueue)
{
    const QString quad = Plug(42);
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectTo(0);
    // The folder leaves while the controller's port still works; the
    // removal is handled from the packet handler's event processing.
    Ctl->Bus().Unplug(Ctl->BusPortOf(quad));
    // Deliver feeds a packet to the window; up to 50 packets give the packet handler's event
    // processing chances to see the removal.
    const QString disconnecting = QStringLiteral("Disconnecting from [") + quad + "]";
    for (int i = 0; i < 50 && !LogTexts(TFmxLoggerLogLevel::Debug).contains(disconnecting); ++i)
        Deliver("X=1\r\n");
    ASSERT_TRUE(LogTexts(TFmxLoggerLogLevel::Debug).contains(disconnecting));
    // At that moment the port is still open: the close was queued as DisconnectComPort, though the
    // button already reads Connect.
    EXPECT_TRUE(W->FSerialPort->Connected());
    EXPECT_TRUE(W->FOpQueue->contains(QStringLiteral("DisconnectComPort")));
    EXPECT_EQ(W->btnConnectDisconnect->text(), QStringLiteral("Connect"));
    // The queued close runs afterwards and empties the queue.
    ASSERT_TRUE(waitFor([&] { return !W->FSerialPort->Connected(); }));
    EXPECT_TRUE(W->FOpQueue->isEmpty());
    EXPECT_TRUE(SelectorEntries().isEmpty());
}

TEST_F(UsbHotplugTest, SwitchToDfuRoundTripBringsTheControllerBack)
{
    const QString quad = Plug(42);
    // Serial and bus port are recorded before the switch, to compare with the controller that
    // comes back.
    const QString serial = Ctl->Controller(quad)->UniqueId();
    const QString busPort = Ctl->BusPortOf(quad);
    MakeWindow();
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}));
    ConnectTo(0);

    // A notice is shown at once, and the window then disconnects.
    W->SwitchToDfuMode();
    ASSERT_FALSE(W->lblFirmwareNotice->text().isEmpty());
    ASSERT_TRUE(waitFor([&] { return !W->FSerialPort->Connected(); }));
    EXPECT_TRUE(LogTexts(TFmxLoggerLogLevel::Debug).contains(QStringLiteral("Disconnecting from [") + quad + "]"));
    // The bootloader arrives with the controller's serial and clears the notices.
    const QString dfuPath = QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#") + serial + UsbGuid;
    ASSERT_TRUE(Logged(TFmxLoggerLogLevel::Trace, QStringLiteral("USB Attached [") + dfuPath + "]"));
    EXPECT_TRUE(W->lblFirmwareNotice->text().isEmpty());
    TDeviceList list;
    list.EnumerateDevices();
    // Exactly one DFU device: the bootloader.
    ASSERT_EQ(list.Count(), 1);

    // New firmware through the DFU library over the bus, then leave DFU mode.
    TDfuResult r = STDFU_NOERROR;
    // Opened by the identifier the list reports; r carries the transport's result.
    TDfuDevice device(DfuTransports::CreateByPath(list.DeviceIdentifier(0).toStdString(), r));
    ASSERT_EQ(r, STDFU_NOERROR);
    ASSERT_EQ(device.Open(true), STDFU_NOERROR);
    DFUSTATUS st{};
    ASSERT_EQ(device.ErasePage(TSimulatedControllerBus::FlashAddress, st), STDFU_NOERROR);
    ASSERT_EQ(device.SetAddressPointer(TSimulatedControllerBus::FlashAddress, st), STDFU_NOERROR);
    // A 2048-byte block of 0xFF with the version text at offset 0x400 and a NUL right after it;
    // the controller that comes back reports 2.0.0, read from this text.
    std::vector<std::uint8_t> block(2048, 0xFF);
    const QByteArray version("KORVANE-FW-VERSION:2.0.0");
    std::copy(version.begin(), version.end(), block.begin() + 0x400);
    block[0x400 + version.size()] = 0;
    // The whole buffer goes as block number 2, and the test waits for the write before returning
    // to idle.
    ASSERT_EQ(device.Download(2, block.data(), 2048), STDFU_NOERROR);
    ASSERT_EQ(device.WaitWhileBusy(st), STDFU_NOERROR);
    ASSERT_EQ(device.ReturnToIdle(), STDFU_NOERROR);
    // The pointer is set again and a zero-length download follows, after which the bootloader
    // detaches, as waited for below.
    ASSERT_EQ(device.SetAddressPointer(TSimulatedControllerBus::FlashAddress, st), STDFU_NOERROR);
    ASSERT_EQ(device.Download(0, nullptr, 0), STDFU_NOERROR);
    ASSERT_EQ(device.GetStatus(st), STDFU_NOERROR);
    device.Close();

    // Set by hand just before the detach, so its clearing can be seen.
    W->FInDFUMode = true;
    ASSERT_TRUE(Logged(TFmxLoggerLogLevel::Trace, QStringLiteral("USB Detached [") + dfuPath + "]"));
    EXPECT_FALSE(W->FInDFUMode);
    ASSERT_TRUE(WaitSelector({QStringLiteral("ID 42 Morak Quad")}, 10000));
    // The port is taken from the window's list instead of reusing quad.
    const QString back = W->FComPortList->value(0);
    ASSERT_NE(SharedDataList->GetObject(back), nullptr);
    EXPECT_EQ(SharedDataList->GetObject(back)->FIRMWARE_VERSION(), QStringLiteral("2.0.0"));
    EXPECT_EQ(SharedDataList->GetObject(back)->UNIQUE_ID(), serial);
    // Same bus port as before the switch, and no DFU device left.
    EXPECT_EQ(Ctl->BusPortOf(back), busPort);
    EXPECT_EQ(DfuDeviceCount(), 0);
}

TEST_F(UsbHotplugTest, NotifierWithoutASourceIsLoggedOnceAndNotFatal)
{
    // Set before MakeWindow, so the notifier is created on a sysfs path that does not exist.
    qputenv("SYSFS_PATH", QByteArray("/nonexistent/korvane-bus"));
    MakeWindow();
    ASSERT_TRUE(WaitEnumerationEnd());
    // Not watching, yet the window still starts and finishes its enumeration.
    EXPECT_FALSE(W->UsbNotifier->Watching());
    // The line came before the log was hooked: the memo holds it, once.
    const QString memo = W->memoStatusOutput->toPlainText();
    EXPECT_EQ(memo.count(QStringLiteral("USB notifications unavailable: ")), 1) << memo.toStdString();
    EXPECT_TRUE(memo.contains(QStringLiteral("/nonexistent/korvane-bus")));
    // The window works on: handlers called directly still act.
    W->SetFirmwareNotices(QStringLiteral("H"), QStringLiteral("E"));
    // A direct DFU arrival still clears the notices.
    W->UsbArrived(nullptr, QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#S") + UsbGuid);
    EXPECT_TRUE(W->lblFirmwareNotice->text().isEmpty());
}

TEST(SimulatedControllerBus, ImageVersion)
{
    // The explicit sizes 20 and 23 keep the NUL bytes in those arrays, where the char-pointer
    // constructor would stop; the first case appends '\0' with operator+ for the same reason.
    struct {
        const char *Name;
        QByteArray Image;
        bool Found;
        QString Version;
    } cases[] = {
        {"marker and NUL",
         QByteArray("\xff\xff"
                    "KORVANE-FW-VERSION:2.1.0")
             + '\0' + "tail",
         true, "2.1.0"},
        {"no marker", QByteArray(64, '\xff'), false, ""},
        {"empty version", QByteArray("KORVANE-FW-VERSION:\0", 20), true, ""},
        {"unprintable text", QByteArray("KORVANE-FW-VERSION:1\r\n\0", 23), false, ""},
        {"runs to the end without NUL", QByteArray("KORVANE-FW-VERSION:3.0"), true, "3.0"},
        {"endless text", QByteArray("KORVANE-FW-VERSION:") + QByteArray(100, 'x'), false, ""},
    };
    for (const auto &c : cases) {
        // Starts as "unchanged" so the check can tell that a miss leaves the output untouched.
        QString version = QStringLiteral("unchanged");
        // Copied into the byte vector ImageVersion takes.
        const std::vector<std::uint8_t> image(c.Image.begin(), c.Image.end());
        EXPECT_EQ(TSimulatedControllerBus::ImageVersion(image, version), c.Found) << c.Name;
        // On a miss the version keeps its "unchanged" value, e.g. the "unprintable text" case,
        // whose text holds \r\n, returns false.
        EXPECT_EQ(version, c.Found ? c.Version : QStringLiteral("unchanged")) << c.Name;
    }
}

TEST(SimulatedControllerBus, CommandLanguage)
{
    // A temporary directory serves as the sysfs root and is removed when dir goes out of scope.
    QTemporaryDir dir;
    TSimulatedControllerBus bus(dir.path());
    ASSERT_TRUE(bus.IsValid());
    // With nothing plugged, list answers just "ok".
    EXPECT_EQ(bus.Execute(QStringLiteral("list")), QStringLiteral("ok"));
    const QString plugged = bus.Execute(QStringLiteral("plug small 7"));
    ASSERT_TRUE(plugged.startsWith(QStringLiteral("ok /dev/"))) << plugged.toStdString();
    // mid(3) drops "ok " and leaves the port path.
    const QString port = plugged.mid(3);
    // A list line starts with the port, the type name and the id.
    EXPECT_TRUE(
        bus.Execute(QStringLiteral("list")).startsWith(QStringLiteral("ok ") + port + QStringLiteral(" small 7 ")));
    // Each of these answers with an "error: " prefix: id 64, the unknown type "big", a missing id
    // or port, unknown ports and an unknown verb.
    for (const char *bad :
         {"plug quad 64", "plug big 1", "plug quad", "unplug", "dfu /dev/none", "unplug /dev/none", "fly away"})
        EXPECT_TRUE(bus.Execute(QLatin1String(bad)).startsWith(QStringLiteral("error: "))) << bad;
    // unplug takes the bare name ttyACM0; the empty list afterwards shows it named the controller
    // plugged above.
    EXPECT_EQ(bus.Execute(QStringLiteral("unplug ttyACM0")), QStringLiteral("ok"));
    EXPECT_EQ(bus.Execute(QStringLiteral("list")), QStringLiteral("ok"));
}

} // namespace
