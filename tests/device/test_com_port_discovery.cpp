// COM port discovery against fake sysfs trees.
#include "device/uComPortDiscovery.h"
#include "device/uSerialPortUtils.h"
#include "sim/uFakeSysfs.h"
#include "sim/uVirtualController.h"
#include "support/SysfsPath.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using TEntry = TFakeSysfs::TEntry;

// Builds a fake tty entry from only a name and a serial; the other fields keep their TEntry
// defaults, which the cases below expect to appear as VID_0483&PID_5740.
TEntry Acm(const QString &Name, const QString &Serial = QStringLiteral("A1"))
{
    TEntry e;
    e.TtyName = Name;
    e.Serial = Serial;
    return e;
}

// One table row: the fake entries added to a fresh tree and the exact ordered lines SysfsPorts
// must return for them.
struct TCase {
    const char *Name;
    QList<TEntry> Entries;
    QStringList Expected;
};

using testsupport::TSysfsPath;

} // namespace

TEST(ComPortDiscovery, SysfsTreesGiveTheExpectedLines)
{
    TEntry otherDriver = Acm(QStringLiteral("ttyUSB0"));
    otherDriver.Driver = QStringLiteral("ftdi_sio");
    TEntry otherIds = Acm(QStringLiteral("ttyACM1"), QStringLiteral("Z9"));
    otherIds.Vendor = QStringLiteral("2341");
    otherIds.Product = QStringLiteral("003d");
    TEntry noSerial = Acm(QStringLiteral("ttyACM0"));
    // Clearing the optional serial checks that the line still ends with the trailing backslash and
    // an empty serial.
    noSerial.Serial.reset();
    TEntry broken = Acm(QStringLiteral("ttyACM3"));
    broken.BrokenDeviceLink = true;
    TEntry devName = Acm(QStringLiteral("ttyACM4"), QStringLiteral("B2"));
    devName.DevName = QStringLiteral("pts/7");
    TEntry lowerHex = Acm(QStringLiteral("ttyACM5"), QStringLiteral("C3"));
    lowerHex.Product = QStringLiteral("df11");
    TEntry escaping = Acm(QStringLiteral("ttyACM6"));
    // A DEVNAME with a parent step would resolve outside /dev, so this whole entry must produce no
    // line.
    escaping.DevName = QStringLiteral("../etc/passwd");
    TEntry absolute = Acm(QStringLiteral("ttyACM8"));
    absolute.DevName = QStringLiteral("/etc/passwd");
    TEntry unbound = Acm(QStringLiteral("ttyACM9"));
    unbound.DriverLink = false;
    TEntry badVendor = Acm(QStringLiteral("ttyACM7"));
    // Five hex digits instead of four, so the vendor id is rejected and the entry dropped.
    badVendor.Vendor = QStringLiteral("04831");

    // Where a bad entry sits next to a valid ttyACM1 or ttyACM0, the expected list checks that
    // skipping one entry does not end the scan.
    const TCase cases[] = {
        {"empty tree", {}, {}},
        {"one controller",
         {Acm(QStringLiteral("ttyACM0"))},
         {QStringLiteral("/dev/ttyACM0=USB\\VID_0483&PID_5740\\A1")}},
        {"another driver is not listed",
         {otherDriver, Acm(QStringLiteral("ttyACM0"))},
         {QStringLiteral("/dev/ttyACM0=USB\\VID_0483&PID_5740\\A1")}},
        {"another vendor and product are listed for the caller to filter",
         {otherIds},
         {QStringLiteral("/dev/ttyACM1=USB\\VID_2341&PID_003D\\Z9")}},
        {"missing serial gives an empty one", {noSerial}, {QStringLiteral("/dev/ttyACM0=USB\\VID_0483&PID_5740\\")}},
        {"natural order",
         {Acm(QStringLiteral("ttyACM10"), QStringLiteral("S10")), Acm(QStringLiteral("ttyACM2"), QStringLiteral("S2"))},
         {QStringLiteral("/dev/ttyACM2=USB\\VID_0483&PID_5740\\S2"),
          QStringLiteral("/dev/ttyACM10=USB\\VID_0483&PID_5740\\S10")}},
        {"broken device link is skipped",
         {broken, Acm(QStringLiteral("ttyACM1"))},
         {QStringLiteral("/dev/ttyACM1=USB\\VID_0483&PID_5740\\A1")}},
        {"DEVNAME names the port", {devName}, {QStringLiteral("/dev/pts/7=USB\\VID_0483&PID_5740\\B2")}},
        {"hex ids are upper-cased", {lowerHex}, {QStringLiteral("/dev/ttyACM5=USB\\VID_0483&PID_DF11\\C3")}},
        {"DEVNAME leaving /dev is skipped", {escaping}, {}},
        {"absolute DEVNAME is skipped",
         {absolute, Acm(QStringLiteral("ttyACM1"))},
         {QStringLiteral("/dev/ttyACM1=USB\\VID_0483&PID_5740\\A1")}},
        {"interface without a driver is skipped",
         {unbound, Acm(QStringLiteral("ttyACM1"))},
         {QStringLiteral("/dev/ttyACM1=USB\\VID_0483&PID_5740\\A1")}},
        {"malformed vendor is skipped", {badVendor}, {}},
    };
    // Each case gets its own fake tree, so entries never leak between cases.
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TFakeSysfs sysfs;
        ASSERT_TRUE(sysfs.IsValid());
        for (const TEntry &e : c.Entries)
            ASSERT_TRUE(sysfs.Add(e));
        // Lines have the form path=USB\VID_xxxx&PID_xxxx\serial, in natural order of the port
        // name.
        EXPECT_EQ(TComPortDiscovery::SysfsPorts(sysfs.Root()), c.Expected);
    }
}

TEST(ComPortDiscovery, GetComPortListAppendsToTheCallersListAndCountsAll)
{
    TFakeSysfs sysfs;
    ASSERT_TRUE(sysfs.Add(Acm(QStringLiteral("ttyACM0"))));
    // The test expects GetComPortList to scan the fake root for as long as env is in scope.
    const TSysfsPath env(sysfs.Root());
    QStringList list{QStringLiteral("a=1"), QStringLiteral("b=2"), QStringLiteral("c=3")};
    // The count returned covers the whole list, not only the appended lines: 3 existing lines plus
    // 1 found port gives 4.
    EXPECT_EQ(TACSerialPort::GetComPortList(list), 4);
    EXPECT_EQ(list.last(), QStringLiteral("/dev/ttyACM0=USB\\VID_0483&PID_5740\\A1"));

    // No tty class at all (no such root): nothing appended, no error.
    const TSysfsPath none(sysfs.Root() + QStringLiteral("/nowhere"));
    QStringList unchanged{QStringLiteral("x=y")};
    // A root with no tty class appends nothing, so the count is just the one line already there.
    EXPECT_EQ(TACSerialPort::GetComPortList(unchanged), 1);
}

TEST(ComPortDiscovery, NaturalOrderComparesDigitRunsByValue)
{
    struct TOrder {
        const char *Less;
        const char *More;
    };
    // Pairs in which the first must sort before the second: 2 before 10 by value; "01" is worth 1,
    // which is less than 2; a missing digit run sorts first; letters decide before digits, as in A
    // before U; and the 21-digit runs are still compared by value.
    const TOrder cases[]
        = {{"ttyACM2", "ttyACM10"}, {"ttyACM9", "ttyACM10"}, {"ttyACM1", "ttyUSB0"},
           {"ttyACM", "ttyACM0"},   {"ttyACM01", "ttyACM2"}, {"a99999999999999999999", "a100000000000000000000"}};
    for (const TOrder &c : cases) {
        EXPECT_TRUE(TComPortDiscovery::NaturalLess(QString::fromLatin1(c.Less), QString::fromLatin1(c.More)))
            << c.Less << " < " << c.More;
        // Swapping each pair must give false, so the relation stays asymmetric.
        EXPECT_FALSE(TComPortDiscovery::NaturalLess(QString::fromLatin1(c.More), QString::fromLatin1(c.Less)))
            << c.More << " < " << c.Less;
    }
    // Equal names must not compare less, because sorting needs a strict ordering.
    EXPECT_FALSE(TComPortDiscovery::NaturalLess(QStringLiteral("ttyACM3"), QStringLiteral("ttyACM3")));
}

TEST(ComPortDiscovery, VirtualControllerEntryLeadsToAPortThatOpensAndVanishesOnUnplug)
{
    TFakeSysfs sysfs;
    TVirtualController ctrl;
    ASSERT_TRUE(ctrl.RegisterInSysfs(sysfs, QStringLiteral("ttyACM0")));
    const QStringList lines = TComPortDiscovery::SysfsPorts(sysfs.Root());
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines.first(), ctrl.PortName() + QStringLiteral("=USB\\VID_0483&PID_5740\\") + ctrl.UniqueId());

    TACSerialPort port;
    // The part before the first '=' is the device path that the port opens.
    port.SetComPort(lines.first().section(u'=', 0, 0));
    port.SetConnected(true);
    EXPECT_TRUE(port.Connected());
    // The port is closed before the unplug, so only the discovery result is checked afterwards.
    port.SetConnected(false);

    ctrl.Unplug();
    // After the unplug the controller's sysfs entry no longer gives a line.
    EXPECT_TRUE(TComPortDiscovery::SysfsPorts(sysfs.Root()).isEmpty());
}
