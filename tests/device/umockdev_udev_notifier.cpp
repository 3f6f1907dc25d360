// The udev backend of the hot-plug notifier against real libudev, with the
// devices and their uevents emulated by umockdev's test bed in a real
// kernel's order: the USB device, then its interface, later its tty; on
// removal the tty first, then the USB device. Runs under umockdev-wrapper
// (the preload library redirects sysfs and the uevent socket).
//
// umockdev's headers (GLib's) come before Qt's: Qt defines "signals" as a
// keyword, which GLib uses as a name.
#include <umockdev.h>

#include "device/uUsbNotifier.h"

#include "support/WaitFor.h"

#include <QList>
#include <QString>

#include <gtest/gtest.h>

#include <memory>

namespace {

using testsupport::waitFor;

const QString Guid = QStringLiteral("#{A5DCBF10-6530-11D2-901F-00C04FB951ED}");

QString PathOf(const char *VidPid, const char *Serial)
{
    return QStringLiteral("\\\\?\\USB#") + QLatin1String(VidPid) + u'#' + QLatin1String(Serial) + Guid;
}

struct TEvent {
    bool Arrival;
    QString Name;
    bool operator==(const TEvent &o) const { return Arrival == o.Arrival && Name == o.Name; }
};

void PrintTo(const TEvent &e, std::ostream *os)
{
    *os << (e.Arrival ? "+" : "-") << e.Name.toStdString();
}

struct TFreeTestbed {
    void operator()(UMockdevTestbed *T) const { g_object_unref(T); }
};

// A string umockdev returns, freed with g_free.
struct TGString {
    explicit TGString(gchar *S) : P(S) { }
    ~TGString() { g_free(P); }
    TGString(const TGString &) = delete;
    TGString &operator=(const TGString &) = delete;
    gchar *P;
};

class UdevNotifierUnderUmockdev : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        Testbed.reset(umockdev_testbed_new());
        ASSERT_TRUE(umockdev_in_mock_environment()) << "run this test under umockdev-wrapper";
        // The backend on the monitor source of this case; made while the
        // test bed exists, so its socket is the test bed's.
        const QString source = QLatin1String(GetParam());
        FactoryId = RegisterUsbNotifierBackend(
            [source](TUsbNotifier &Owner, QString &Error) { return CreateUdevNotifierBackend(Owner, source, Error); });
        Notifier = std::make_unique<TUsbNotifier>();
        ASSERT_TRUE(Notifier->Watching()) << Notifier->ErrorText().toStdString();
        ASSERT_EQ(Notifier->SourceName(), source);
        Notifier->OnUsbArrival = [this](QObject *, const QString &Name) { Events.append({true, Name}); };
        Notifier->OnUsbRemoval = [this](QObject *, const QString &Name) { Events.append({false, Name}); };
    }
    void TearDown() override
    {
        Notifier.reset();
        UnregisterUsbNotifierBackend(FactoryId);
        Testbed.reset();
    }

    // A USB device: adding it emits its "add" uevent.
    gchar *AddUsbDevice(const char *Name, const char *Vendor, const char *Product, const char *Serial)
    {
        const QByteArray productProperty = QByteArray(Vendor).mid(1) + '/' + Product + "/200";
        return umockdev_testbed_add_device(Testbed.get(), "usb", Name, nullptr, "idVendor", Vendor, "idProduct",
                                           Product, "serial", Serial, nullptr, "DEVTYPE", "usb_device", "PRODUCT",
                                           productProperty.constData(), nullptr);
    }
    // Its CDC ACM interface, and the tty cdc_acm makes below it.
    gchar *AddInterface(const char *Parent, const char *Name)
    {
        return umockdev_testbed_add_device(Testbed.get(), "usb", Name, Parent, "bInterfaceClass", "02", nullptr,
                                           "DEVTYPE", "usb_interface", nullptr);
    }
    gchar *AddTty(const char *Interface, const char *Name)
    {
        const QByteArray devname = QByteArray("/dev/") + Name;
        return umockdev_testbed_add_device(Testbed.get(), "tty", Name, Interface, nullptr, "DEVNAME",
                                           devname.constData(), nullptr);
    }
    void Remove(const gchar *SysPath)
    {
        umockdev_testbed_uevent(Testbed.get(), SysPath, "remove");
        umockdev_testbed_remove_device(Testbed.get(), SysPath);
    }
    bool WaitEvents(qsizetype Count)
    {
        return waitFor([&] { return Events.size() >= Count; });
    }

    std::unique_ptr<UMockdevTestbed, TFreeTestbed> Testbed;
    int FactoryId = 0;
    std::unique_ptr<TUsbNotifier> Notifier;
    QList<TEvent> Events;
};

TEST_P(UdevNotifierUnderUmockdev, AControllerArrivesWithItsTtyAndLeavesOnce)
{
    const QString controller = PathOf("VID_0483&PID_5740", "A1B2");
    const QString bootloader = PathOf("VID_0483&PID_DF11", "B007");

    TGString usb(AddUsbDevice("1-3", "0483", "5740", "A1B2"));
    TGString iface(AddInterface(usb.P, "1-3:1.0"));
    // The USB device alone is not the controller's arrival: a bootloader
    // plugged after it is reported first.
    TGString dfu(AddUsbDevice("1-4", "0483", "df11", "B007"));
    ASSERT_TRUE(WaitEvents(1));
    EXPECT_EQ(Events, (QList<TEvent>{{true, bootloader}}));

    // The port of another maker's serial device is not ours.
    TGString other(AddUsbDevice("1-5", "1234", "5678", "X9"));
    TGString otherIface(AddInterface(other.P, "1-5:1.0"));
    TGString otherTty(AddTty(otherIface.P, "ttyACM1"));
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(Events.last(), (TEvent{true, PathOf("VID_1234&PID_5678", "X9")}));

    // Its tty, later: now the controller has arrived, named as its USB device.
    TGString tty(AddTty(iface.P, "ttyACM0"));
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(Events.last(), (TEvent{true, controller}));

    // Removal in the kernel's order: the tty, then the USB device. The
    // controller leaves once, with the name it arrived with; the bootloader
    // leaves with its own.
    Remove(otherTty.P);
    Remove(tty.P);
    Remove(iface.P);
    Remove(usb.P);
    Remove(dfu.P);
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(Events.mid(3), (QList<TEvent>{{false, controller}, {false, bootloader}}));
    // Nothing further comes (the other device's removal is a sentinel).
    Remove(otherIface.P);
    Remove(other.P);
    ASSERT_TRUE(WaitEvents(6));
    EXPECT_EQ(Events.mid(5), (QList<TEvent>{{false, PathOf("VID_1234&PID_5678", "X9")}}));
}

INSTANTIATE_TEST_SUITE_P(Sources, UdevNotifierUnderUmockdev, ::testing::Values("udev", "kernel"));

} // namespace
