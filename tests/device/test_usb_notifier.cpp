// USB interface paths from udev properties, and the hot-plug notifier on a
// simulated bus in a temporary folder.
#include "simbus/uSimulatedBus.h"
#include "device/uUsbInterfacePath.h"
#include "device/uUsbNotifier.h"
#include "sim/uSimulatedUsbBus.h"
#include "support/WaitFor.h"
#include "support/SysfsPath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

using testsupport::waitFor;

// Every expected interface path ends in this suffix, and the tests compare whole strings, so it
// must match what UsbInterfacePath appends.
const QString Guid = QStringLiteral("#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");

struct TPathCase {
    const char *Name;
    QHash<QString, QString> Properties;
    QString Expected; // empty: no name for this event
};

TEST(UsbInterfacePath, FromUdevProperties)
{
    // The last component, "1-3", is the bus port that names a device in the cases below that have
    // no serial.
    const QString devpath = QStringLiteral("/devices/pci0000:00/0000:00:14.0/usb1/1-3");
    // Traced: trailing newlines are trimmed and product ids upper-cased ("df11" to "DF11"), while
    // the serial keeps its case. idVendor and idProduct win over ID_VENDOR_ID and ID_MODEL_ID.
    // PRODUCT "483/5740/200" gives vendor 0483 and product 5740 from its first two fields. Control
    // characters and line ends are dropped from "A\x01" "1\r\n", leaving "A1"; the literal is
    // split so \x01 does not swallow the '1' as a hex digit. An invalid idVendor takes both ids
    // from PRODUCT, so 5740 becomes DF11.
    const TPathCase cases[] = {
        {"udev source with serial",
         {{"ID_VENDOR_ID", "0483"}, {"ID_MODEL_ID", "5740"}, {"ID_SERIAL_SHORT", "A1B2"}, {"DEVPATH", devpath}},
         "\\\\?\\USB#VID_0483&PID_5740#A1B2" + Guid},
        {"lower-case attributes read at arrival",
         {{"idVendor", "0483\n"}, {"idProduct", "df11\n"}, {"serial", "abc1\n"}, {"DEVPATH", devpath}},
         "\\\\?\\USB#VID_0483&PID_DF11#abc1" + Guid},
        {"attributes win over udev's properties",
         {{"idVendor", "0483"},
          {"idProduct", "df11"},
          {"ID_VENDOR_ID", "1234"},
          {"ID_MODEL_ID", "5678"},
          {"DEVPATH", devpath}},
         "\\\\?\\USB#VID_0483&PID_DF11#1-3" + Guid},
        {"kernel source removal: PRODUCT and no serial gives the port path",
         {{"PRODUCT", "483/5740/200"}, {"DEVPATH", "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3.2"}},
         "\\\\?\\USB#VID_0483&PID_5740#1-3.2" + Guid},
        {"serial with a line end and control characters",
         {{"idVendor", "483"},
          {"idProduct", "5740"},
          {"serial",
           QStringLiteral("A\x01"
                          "1\r\n")},
          {"DEVPATH", devpath}},
         "\\\\?\\USB#VID_0483&PID_5740#A1" + Guid},
        {"garbage vendor falls back to PRODUCT",
         {{"idVendor", "zz"}, {"idProduct", "5740"}, {"PRODUCT", "483/df11/2200"}, {"DEVPATH", devpath}},
         "\\\\?\\USB#VID_0483&PID_DF11#1-3" + Guid},
        {"garbage everywhere", {{"idVendor", "04830"}, {"PRODUCT", "x/y/z"}, {"DEVPATH", devpath}}, ""},
        {"no vendor at all", {{"ID_MODEL_ID", "5740"}, {"DEVPATH", devpath}}, ""},
        {"neither serial nor port path", {{"ID_VENDOR_ID", "0483"}, {"ID_MODEL_ID", "5740"}}, ""},
    };
    // Each case runs through both steps, properties to identity and identity to path; the case
    // name is streamed so a failure says which one broke.
    for (const TPathCase &c : cases)
        EXPECT_EQ(UsbInterfacePath(UsbIdentityFromUdevProperties(c.Properties)), c.Expected) << c.Name;
}

TEST(UsbInterfacePath, IdsAndSerials)
{
    QString out;
    // The leading space and line end are trimmed, and the three digits are padded to four: "
    // 483\n" gives "0483".
    EXPECT_TRUE(NormaliseUsbId(QStringLiteral(" 483\n"), out));
    EXPECT_EQ(out, QStringLiteral("0483"));
    // None of these passes: empty, five digits, a 0x prefix, an inner space or a sign.
    for (const char *bad : {"", "12345", "0x48", "48 3", "-1"})
        EXPECT_FALSE(NormaliseUsbId(QLatin1String(bad), out)) << bad;
    // A serial of 300 characters comes back cut to 126.
    EXPECT_EQ(NormaliseUsbSerial(QString(300, u'S')).size(), 126);
}

using testsupport::TSysfsPath;

// Each case sets a path through TSysfsPath and asks Root(): empty, /sys itself and spellings that
// reduce to /sys ("/sys//", "/sys/../sys") give an empty root, meaning no simulated bus.
TEST(SimulatedBus, RootOnlyForTreesOtherThanSys)
{
    QTemporaryDir dir;
    struct {
        const char *Value;
        bool Simulated;
    } cases[] = {{"", false}, {"/sys", false}, {"/sys//", false}, {"/sys/../sys", false}};
    for (const auto &c : cases) {
        TSysfsPath path(QLatin1String(c.Value));
        EXPECT_EQ(!SimulatedBus::Root().isEmpty(), c.Simulated) << c.Value;
    }
    // With a trailing slash the root still comes back as the folder itself, without the slash.
    TSysfsPath path(dir.path() + QStringLiteral("/"));
    EXPECT_EQ(SimulatedBus::Root(), dir.path());
}

// One recorded callback: Arrival is true for an arrival and false for a removal, and Name is the
// interface path it carried.
struct TEvent {
    bool Arrival;
    QString Name;
    bool operator==(const TEvent &o) const { return Arrival == o.Arrival && Name == o.Name; }
};

// gtest finds PrintTo by argument-dependent lookup and uses it in failure messages, so a mismatch
// prints as "+name" or "-name".
void PrintTo(const TEvent &e, std::ostream *os)
{
    *os << (e.Arrival ? "+" : "-") << e.Name.toStdString();
}

// A temporary folder serves as the sysfs root: Path points there, the bus writes device folders
// into it, and the notifier made afterwards must report the simulated bus as its source.
class SimBusNotifier : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Path = std::make_unique<TSysfsPath>(Dir.path());
    }
    // The notifier goes first, then the bus whose folders it watches, then the path that pointed
    // it there.
    void TearDown() override
    {
        Notifier.reset();
        Bus.reset();
        Path.reset();
    }
    void MakeBus()
    {
        // The bus writes into the same folder that Path names, which is where the notifier looks.
        Bus = std::make_unique<TSimulatedUsbBus>(Dir.path());
        ASSERT_TRUE(Bus->IsValid());
    }
    void MakeNotifier()
    {
        Notifier = std::make_unique<TUsbNotifier>();
        // Watching() false means no backend could watch. ErrorText is streamed so the failure says
        // why.
        ASSERT_TRUE(Notifier->Watching()) << Notifier->ErrorText().toStdString();
        EXPECT_EQ(Notifier->SourceName(), QStringLiteral("simulated bus"));
        // Each arrival also checks that the sender passed to the handler is the notifier itself.
        Notifier->OnUsbArrival = [this](QObject *Sender, const QString &Name) {
            EXPECT_EQ(Sender, Notifier.get());
            Record(true, Name);
        };
        Notifier->OnUsbRemoval = [this](QObject *, const QString &Name) { Record(false, Name); };
    }
    // Depth counts Record calls in progress. OnEvent runs between the increment and the decrement,
    // so MaxDepth above 1 would mean a handler was entered again while an earlier one was still
    // running.
    void Record(bool Arrival, const QString &Name)
    {
        ++Depth;
        MaxDepth = std::max(MaxDepth, Depth);
        Events.append({Arrival, Name});
        if (OnEvent)
            OnEvent();
        --Depth;
    }
    // Only the serial is set; the other fields keep TDevice's defaults, which the tests expect to
    // yield VID_0483&PID_5740, as ControllerPath spells out.
    static TSimulatedUsbBus::TDevice Controller(const QString &Serial)
    {
        TSimulatedUsbBus::TDevice d;
        d.Serial = Serial;
        return d;
    }
    static QString ControllerPath(const QString &Serial)
    {
        // Expected name for a device built by Controller(Serial), for example "A1" gives
        // ...#VID_0483&PID_5740#A1 followed by the suffix.
        return QStringLiteral("\\\\?\\USB#VID_0483&PID_5740#") + Serial + Guid;
    }

    QTemporaryDir Dir;
    std::unique_ptr<TSysfsPath> Path;
    std::unique_ptr<TSimulatedUsbBus> Bus;
    std::unique_ptr<TUsbNotifier> Notifier;
    QList<TEvent> Events;
    // Optional hook called from inside Record, so a test can act while a handler is running.
    std::function<void()> OnEvent;
    int Depth = 0;
    int MaxDepth = 0;
};

TEST_F(SimBusNotifier, ArrivalAndRemovalCarryTheIdentityReadAtArrival)
{
    MakeBus();
    // Present before the notifier: not an arrival.
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-9"), Controller(QStringLiteral("OLD")),
                                      QStringLiteral("ttyACM9"), QStringLiteral("null")));
    // OLD was plugged before the notifier existed, so the first event must be A1's. OLD's removal
    // is still reported (Events[4]), so devices already present are learned when the notifier
    // starts.
    MakeNotifier();
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-1"), Controller(QStringLiteral("A1")),
                                      QStringLiteral("ttyACM0"), QStringLiteral("null")));
    ASSERT_TRUE(waitFor([&] { return Events.size() == 1; }));
    EXPECT_EQ(Events[0], (TEvent{true, ControllerPath(QStringLiteral("A1"))}));

    // Without a serial the bus port names it.
    TSimulatedUsbBus::TDevice bare;
    bare.Vendor = QStringLiteral("0483");
    bare.Product = QStringLiteral("df11");
    // There is no serial file, so the expected name ends in the bus port "1-2".
    ASSERT_TRUE(Bus->PlugRaw(QStringLiteral("1-2"), {{"idVendor", "0483\n"}, {"idProduct", "df11\n"}}));
    ASSERT_TRUE(waitFor([&] { return Events.size() == 2; }));
    EXPECT_EQ(Events[1], (TEvent{true, QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#1-2") + Guid}));

    // The folders are gone when the removal is seen: the names come from arrival.
    Bus->Unplug(QStringLiteral("1-1"));
    Bus->Unplug(QStringLiteral("1-2"));
    Bus->Unplug(QStringLiteral("1-9"));
    // The three removals arrive in the order of the unplugs, each with the name read at its
    // arrival, including OLD's, which was read at start.
    ASSERT_TRUE(waitFor([&] { return Events.size() == 5; }));
    EXPECT_EQ(Events[2], (TEvent{false, ControllerPath(QStringLiteral("A1"))}));
    EXPECT_EQ(Events[3], (TEvent{false, QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#1-2") + Guid}));
    EXPECT_EQ(Events[4], (TEvent{false, ControllerPath(QStringLiteral("OLD"))}));
}

// A controller has arrived once both its device folder and its tty entry are
// there, in whichever order they came; a device without a port (DFU mode)
// arrives with its folder. It leaves once, when the first of the two goes.
TEST_F(SimBusNotifier, AControllerArrivesOnceBothItsFolderAndItsTtyAreThere)
{
    using TTiming = TSimulatedUsbBus::TTtyTiming;
    struct TCase {
        const char *Name;
        TTiming Timing;
    };
    const TCase cases[] = {
        {"tty right after the folder", TTiming::AfterDevice},
        {"tty before the folder", TTiming::BeforeDevice},
        {"tty long after the folder", TTiming::Later},
    };
    MakeBus();
    MakeNotifier();
    int n = 0;
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        Events.clear();
        // Each round has its own serial, bus port and tty (C1 at 1-1 with ttyACM1, and so on), so
        // a late event from one round cannot match another's.
        const QString serial = QStringLiteral("C%1").arg(++n);
        const QString busPort = QStringLiteral("1-%1").arg(n);
        ASSERT_TRUE(Bus->PlugSerialDevice(busPort, Controller(serial), QStringLiteral("ttyACM%1").arg(n),
                                          QStringLiteral("null"), c.Timing));
        if (c.Timing == TTiming::Later) {
            // The folder alone is no arrival: a bootloader plugged after it
            // is reported, the controller not yet.
            ASSERT_TRUE(Bus->PlugRaw(QStringLiteral("2-%1").arg(n),
                                     {{"idVendor", "0483\n"}, {"idProduct", "df11\n"}, {"serial", "B\n"}}));
            ASSERT_TRUE(waitFor([&] { return Events.size() == 1; }));
            EXPECT_EQ(Events[0], (TEvent{true, QStringLiteral("\\\\?\\USB#VID_0483&PID_DF11#B") + Guid}));
            Bus->Unplug(QStringLiteral("2-%1").arg(n));
            ASSERT_TRUE(waitFor([&] { return Events.size() == 2; }));
            Events.clear();
            // This adds the tty that the Later timing held back. The second call returns false
            // because the tty already exists.
            ASSERT_TRUE(Bus->AddTty(busPort));
            EXPECT_FALSE(Bus->AddTty(busPort)); // made once
        }
        // With AfterDevice and BeforeDevice this is the first event after the plug; with Later it
        // is the first one after AddTty, since Events was cleared just before.
        ASSERT_TRUE(waitFor([&] { return Events.size() == 1; }));
        EXPECT_EQ(Events[0], (TEvent{true, ControllerPath(serial)}));
        Bus->Unplug(busPort); // folder out first, then the tty
        ASSERT_TRUE(waitFor([&] { return Events.size() == 2; }));
        EXPECT_EQ(Events[1], (TEvent{false, ControllerPath(serial)}));
    }

    // A tty that goes while its device stays (the driver let go): the
    // controller has left; a new tty brings it back.
    Events.clear();
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-9"), Controller(QStringLiteral("U")), QStringLiteral("ttyACM9"),
                                      QStringLiteral("null")));
    ASSERT_TRUE(waitFor([&] { return Events.size() == 1; }));
    // Renaming the tty entry into a staging folder in the same tree makes it vanish from class/tty
    // while the device folder stays; renaming it back restores it.
    const QString tty = Dir.path() + QStringLiteral("/class/tty/ttyACM9");
    const QString aside = Dir.path() + QStringLiteral("/.staging/ttyACM9.aside");
    // std::rename returns 0 on success; the test stops here if the move fails.
    ASSERT_EQ(std::rename(QFile::encodeName(tty).constData(), QFile::encodeName(aside).constData()), 0);
    ASSERT_TRUE(waitFor([&] { return Events.size() == 2; }));
    EXPECT_EQ(Events[1], (TEvent{false, ControllerPath(QStringLiteral("U"))}));
    ASSERT_EQ(std::rename(QFile::encodeName(aside).constData(), QFile::encodeName(tty).constData()), 0);
    ASSERT_TRUE(waitFor([&] { return Events.size() == 3; }));
    EXPECT_EQ(Events[2], (TEvent{true, ControllerPath(QStringLiteral("U"))}));
    Bus->Unplug(QStringLiteral("1-9"));
    ASSERT_TRUE(waitFor([&] { return Events.size() == 4; }));
    EXPECT_EQ(Events[3], (TEvent{false, ControllerPath(QStringLiteral("U"))}));
}

TEST_F(SimBusNotifier, QuickPlugAndUnplugArriveInOrder)
{
    MakeBus();
    MakeNotifier();
    // Ten plug and unplug cycles at the same port, each with a new serial, run without waiting for
    // any event in between.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-1"), Controller(QStringLiteral("Q%1").arg(i)),
                                          QStringLiteral("ttyACM0"), QStringLiteral("null")));
        Bus->Unplug(QStringLiteral("1-1"));
    }
    // The folder may be gone before its arrival is read: such a device is
    // never named, but nothing is named twice or out of order.
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-1"), Controller(QStringLiteral("LAST")),
                                      QStringLiteral("ttyACM0"), QStringLiteral("null")));
    // Waiting ends only when LAST has arrived, so every event from the quick cycles has been read
    // by then.
    ASSERT_TRUE(waitFor([&] { return !Events.isEmpty() && Events.last() == TEvent{true, ControllerPath("LAST")}; }));
    // Events are checked in pairs: each even index is an arrival, and the next is the removal with
    // the same name. For example, if only Q3 and Q7 were seen, the list is +Q3 -Q3 +Q7 -Q7 +LAST,
    // five events.
    for (qsizetype i = 0; i + 1 < Events.size(); i += 2) {
        EXPECT_TRUE(Events[i].Arrival);
        EXPECT_EQ(Events[i + 1], (TEvent{false, Events[i].Name}));
    }
    // The total is odd because LAST stays plugged and ends the list unpaired.
    EXPECT_EQ(Events.size() % 2, 1);
}

TEST_F(SimBusNotifier, EventsWaitForTheHandlerThatProcessesEvents)
{
    MakeBus();
    MakeNotifier();
    bool first = true;
    // The first handler call plugs B and spins the event loop for 300 ms. Events still holding one
    // entry afterwards shows that B's arrival is not delivered inside the running handler.
    OnEvent = [&] {
        if (!first)
            return;
        first = false;
        // A handler that runs an event loop while the bus changes again.
        ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-2"), Controller(QStringLiteral("B")),
                                          QStringLiteral("ttyACM1"), QStringLiteral("null")));
        QDeadlineTimer spin(300);
        while (!spin.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        EXPECT_EQ(Events.size(), 1);
    };
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-1"), Controller(QStringLiteral("A")), QStringLiteral("ttyACM0"),
                                      QStringLiteral("null")));
    ASSERT_TRUE(waitFor([&] { return Events.size() == 2; }));
    // MaxDepth of 1 confirms that Record was never entered while another call was still in it.
    EXPECT_EQ(MaxDepth, 1);
    EXPECT_EQ(Events[0], (TEvent{true, ControllerPath("A")}));
    EXPECT_EQ(Events[1], (TEvent{true, ControllerPath("B")}));
}

TEST_F(SimBusNotifier, BusMadeAfterTheNotifierIsWatched)
{
    MakeNotifier(); // no bus/usb/devices yet
    // The bus folder is created only after the notifier has started, so it must take up a tree
    // that appears later.
    MakeBus();
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-1"), Controller(QStringLiteral("LATE")),
                                      QStringLiteral("ttyACM0"), QStringLiteral("null")));
    ASSERT_TRUE(waitFor([&] { return Events.size() == 1; }));
    EXPECT_EQ(Events[0], (TEvent{true, ControllerPath("LATE")}));

    // The whole bus goes away: every device on it leaves; a new bus works again.
    ASSERT_TRUE(QDir(Dir.path() + QStringLiteral("/bus")).removeRecursively());
    ASSERT_TRUE(waitFor([&] { return Events.size() == 2; }));
    EXPECT_EQ(Events[1], (TEvent{false, ControllerPath("LATE")}));
    // The old bus object is dropped before a new one is made on the same folder.
    Bus.reset();
    // The new bus must bring events again; the third event is AGAIN's arrival.
    MakeBus();
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-3"), Controller(QStringLiteral("AGAIN")),
                                      QStringLiteral("ttyACM0"), QStringLiteral("null")));
    ASSERT_TRUE(waitFor([&] { return Events.size() == 3; }));
    EXPECT_EQ(Events[2], (TEvent{true, ControllerPath("AGAIN")}));
}

TEST_F(SimBusNotifier, BadFoldersAreSkipped)
{
    MakeBus();
    MakeNotifier();
    const QMap<QString, QByteArray> bad[] = {
        {}, // no attributes at all
        {{"idVendor", "0483\n"}}, // no product
        {{"idVendor", "banana\n"}, {"idProduct", "5740\n"}}, // not hex
        {{"idVendor", QByteArray(5000, '0')}, {"idProduct", "5740"}}, // longer than an attribute
        {{"idVendor", "\xff\xfe"}, {"idProduct", "\x00\x01"}}, // binary noise
    };
    int n = 0;
    // The five bad folders go to ports 1-1 to 1-5, and none of them may produce an event.
    for (const auto &files : bad)
        ASSERT_TRUE(Bus->PlugRaw(QStringLiteral("1-%1").arg(++n), files));
    // Folders that vanish right after they appear.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-50"), Controller(QStringLiteral("V%1").arg(i)),
                                          QStringLiteral("ttyACM5"), QStringLiteral("null")));
        Bus->Unplug(QStringLiteral("1-50"));
    }
    ASSERT_TRUE(Bus->PlugSerialDevice(QStringLiteral("1-60"), Controller(QStringLiteral("GOOD")),
                                      QStringLiteral("ttyACM6"), QStringLiteral("null")));
    // LAST-style wait: GOOD's arrival closes the list, so every event before it has been read.
    ASSERT_TRUE(waitFor([&] { return !Events.isEmpty() && Events.last() == TEvent{true, ControllerPath("GOOD")}; }));
    // Only the good device and balanced pairs of the vanishing ones.
    for (qsizetype i = 0; i + 1 < Events.size(); i += 2) {
        // Every paired event must belong to a vanishing V device, so a name from a bad folder
        // fails here. GOOD, last and unpaired, is left out by the loop bound.
        EXPECT_TRUE(Events[i].Name.contains(QStringLiteral("#V"))) << Events[i].Name.toStdString();
        EXPECT_EQ(Events[i + 1], (TEvent{false, Events[i].Name}));
    }
    // The bad folders are removed only after the checks, so their handling on removal is not
    // asserted.
    for (int i = 1; i <= n; ++i)
        Bus->Unplug(QStringLiteral("1-%1").arg(i));
}

// The platform's backend factory is called directly. When it fails, the error text must not be
// empty. Otherwise the source is "udev" if /run/udev/control exists and "kernel" if it does not.
TEST(UdevNotifier, MadeOrExplained)
{
    TUsbNotifier owner;
    QString error;
    auto backend = CreateUsbNotifierBackend(owner, error);
    if (!backend) {
        // A sandbox without netlink: the reason is given, nothing else fails.
        EXPECT_FALSE(error.isEmpty());
        return;
    }
    EXPECT_EQ(backend->SourceName(),
              QFileInfo::exists(QStringLiteral("/run/udev/control")) ? QStringLiteral("udev")
                                                                     : QStringLiteral("kernel"));
}

// A backend made by a registered factory: it only names itself.
class TNamedBackend : public TUsbNotifierBackend {
public:
    explicit TNamedBackend(QString Name) : FName(std::move(Name)) { }
    QString SourceName() const override { return FName; }

private:
    QString FName;
};

// Registers a factory for the life of the object and counts its calls. Kind:
// "decline" (does not apply), "fail" (applies, cannot watch) or a source name.
class TRegisteredFactory {
public:
    // The registered lambda captures this and the destructor unregisters FId, so the object must
    // outlive its registration, and copying is deleted.
    explicit TRegisteredFactory(const QString &Kind)
    {
        FId = RegisterUsbNotifierBackend(
            [this, Kind](TUsbNotifier &, QString &Error) -> std::unique_ptr<TUsbNotifierBackend> {
                ++Calls;
                // Declining returns null and leaves Error untouched. Failing returns null and sets
                // Error: the test below shows the notifier stops at a failure but moves on past a
                // decline.
                if (Kind == QLatin1String("decline"))
                    return nullptr;
                if (Kind == QLatin1String("fail")) {
                    Error = QStringLiteral("the test bus cannot be watched");
                    return nullptr;
                }
                return std::make_unique<TNamedBackend>(Kind);
            });
    }
    ~TRegisteredFactory() { UnregisterUsbNotifierBackend(FId); }
    TRegisteredFactory(const TRegisteredFactory &) = delete;
    TRegisteredFactory &operator=(const TRegisteredFactory &) = delete;

    int Calls = 0;

private:
    int FId = 0;
};

TEST(UsbNotifier, RegisteredBackendsAreAskedInOrderBeforeThePlatformsOwn)
{
    // With SYSFS_PATH unset, the outcome here depends on the registered factories and the
    // platform's backend.
    ASSERT_TRUE(qEnvironmentVariableIsEmpty("SYSFS_PATH"));
    {
        // The first that applies watches; one that declines is passed over,
        // one after the chosen one is never asked.
        TRegisteredFactory declines(QStringLiteral("decline"));
        TRegisteredFactory first(QStringLiteral("first test bus"));
        TRegisteredFactory second(QStringLiteral("second test bus"));
        // Factories are asked in registration order: declines is passed over, first is chosen, and
        // second is never called, as the call counts below show.
        TUsbNotifier notifier;
        EXPECT_TRUE(notifier.Watching());
        EXPECT_EQ(notifier.SourceName(), QStringLiteral("first test bus"));
        EXPECT_TRUE(notifier.ErrorText().isEmpty());
        EXPECT_EQ(declines.Calls, 1);
        EXPECT_EQ(first.Calls, 1);
        EXPECT_EQ(second.Calls, 0);
    }
    {
        // One that applies but fails is reported; nothing after it stands in,
        // not even the platform's backend.
        TRegisteredFactory fails(QStringLiteral("fail"));
        TRegisteredFactory later(QStringLiteral("later test bus"));
        // fails sets the error, so later is not asked and the platform's backend is not tried
        // either.
        TUsbNotifier notifier;
        EXPECT_FALSE(notifier.Watching());
        EXPECT_EQ(notifier.ErrorText(), QStringLiteral("the test bus cannot be watched"));
        EXPECT_EQ(later.Calls, 0);
    }
    {
        // Unregistered factories are not asked again; the platform decides.
        TUsbNotifier notifier;
        EXPECT_NE(notifier.SourceName(), QStringLiteral("first test bus"));
        EXPECT_NE(notifier.ErrorText(), QStringLiteral("the test bus cannot be watched"));
    }
}

TEST(UsbNotifier, MissingSimulatedBusIsReportedNotFatal)
{
    // A path that does not exist leaves the notifier not watching, with the path in its error
    // text, and the test goes on normally.
    TSysfsPath path(QStringLiteral("/nonexistent/korvane-bus"));
    TUsbNotifier notifier;
    EXPECT_FALSE(notifier.Watching());
    EXPECT_TRUE(notifier.ErrorText().contains(QStringLiteral("/nonexistent/korvane-bus")));
}

} // namespace
