// DFU devices on a simulated USB bus in a temporary folder: the device list,
// the transport over ep0 sockets served by the simulated bootloader, and the
// socket contract itself (claims, close, malformed, silent, slow, garbage).
#include "firmware/uDfuBootloaders.h"
#include "firmware/uDfuDevice.h"
#include "firmware/uDfuDeviceList.h"
#include "firmware/uDfuTransport.h"
#include "simbus/uDfuTransportSimBus.h"
#include "firmware/STDFU.h"
#include "sim/uEp0Server.h"
#include "sim/uSimulatedBootloader.h"
#include "sim/uSimulatedUsbBus.h"
#include "support/WaitFor.h"
#include "support/SysfsPath.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using testsupport::waitFor;

// Suffix of every interface path the tests build, both in PathOf and in the other maker's expected
// path; listings are compared against whole paths ending in it.
const std::string DfuGuid = "{3FE809AB-FB91-4CB5-A643-69670D52366E}";

using testsupport::TSysfsPath;

// A bare ep0 server answering every request with one fixed configuration
// descriptor (to list devices the simulated bootloader cannot imitate).
class TFixedConfigEp0 {
public:
    // Listens on a SOCK_SEQPACKET Unix socket at Path, so each send and recv moves one whole
    // message and request boundaries survive. Ok turns true only when both bind and listen
    // succeed, but the serving thread starts in either case.
    TFixedConfigEp0(const std::string &Path, std::vector<std::uint8_t> Config) : FConfig(std::move(Config))
    {
        FListen = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", Path.c_str());
        Ok = ::bind(FListen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(FListen, 4) == 0;
        // Serves one connection at a time until that client stops, then accepts the next. The loop
        // ends when accept fails, which the destructor's shutdown causes, or when FStop is seen
        // after a wake.
        FThread = std::thread([this] {
            for (;;) {
                const int fd = ::accept(FListen, nullptr, nullptr);
                if (fd < 0 || FStop)
                    break;
                std::uint8_t request[64];
                // A message shorter than an eight-byte setup packet, or a closed peer, ends the
                // connection. Each longer message gets exactly one reply whatever its request, and
                // a message over 64 bytes is cut to 64 by the seqpacket socket.
                while (::recv(fd, request, sizeof request, 0) >= 8) {
                    // Bytes 6 and 7 hold the asked length, low byte first. For example, asking for
                    // 9 bytes of the 27-byte configuration sends back the first 9, and asking for
                    // 255 sends back all 27.
                    const std::uint16_t length = static_cast<std::uint16_t>(request[6] | (request[7] << 8));
                    const std::size_t n = std::min<std::size_t>(length, FConfig.size());
                    // The reply opens with the count in four bytes, low byte first, then carries
                    // that many configuration bytes. This is the same four-byte shape the
                    // malformed-request test decodes as a signed status word.
                    std::vector<std::uint8_t> reply = {static_cast<std::uint8_t>(n), 0, 0, 0};
                    reply.insert(reply.end(), FConfig.begin(), FConfig.begin() + static_cast<std::ptrdiff_t>(n));
                    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                ::close(fd);
            }
        });
    }
    // Sets FStop before waking the thread, so an accept that happens to succeed still ends the
    // loop. The shutdown makes a blocked accept fail, and joining before close keeps the thread
    // from using a closed descriptor; a client still connected holds up the join until it
    // disconnects.
    ~TFixedConfigEp0()
    {
        FStop = true;
        ::shutdown(FListen, SHUT_RDWR);
        FThread.join();
        ::close(FListen);
    }
    // Tests assert on this flag; a failed bind would otherwise show up only as a device missing
    // from the list.
    bool Ok = false;

private:
    std::vector<std::uint8_t> FConfig;
    int FListen = -1;
    // Atomic because the destructor writes it on the test thread while the serving thread reads
    // it.
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Each test gets a new temporary folder that holds the sysfs root and the simulated bus, so no
// device from one test is seen by another.
class SimBusDfu : public ::testing::Test {
protected:
    // Libusb is turned off so that enumeration only walks the simulated bus. The time-outs are set
    // to the same pair TearDown restores, so a test that changes them starts from known values.
    void SetUp() override
    {
        ASSERT_TRUE(Dir.isValid());
        Path = std::make_unique<TSysfsPath>(Dir.path());
        Bus = std::make_unique<TSimulatedUsbBus>(Dir.path());
        ASSERT_TRUE(Bus->IsValid());
        DfuTransports::SetLibusbEnabled(false);
        TDfuSimBusSource::SetTimeouts(5000, 1000);
    }
    // Runs in reverse order of SetUp. The bus is destroyed while its servers still exist, the
    // servers go next, and the global switches are put back before the sysfs path goes.
    void TearDown() override
    {
        Bus.reset(); // unplugs every device
        Servers.clear();
        DfuTransports::SetLibusbEnabled(true);
        TDfuSimBusSource::SetTimeouts(5000, 1000);
        Path.reset();
    }

    // Config's serial and port are overwritten from the arguments. The server is held by
    // unique_ptr in Servers, so the returned reference stays valid when later plugs grow the
    // vector. Product "df11" and bcd "2200" are what the flashing test reads back as bcdDevice
    // 0x2200.
    TEp0Server &PlugBootloader(const QString &BusPort, const std::string &Serial, TSimBootloaderConfig Config = {})
    {
        Config.Serial = Serial;
        Config.PortPath = BusPort.toStdString();
        auto boot = TSimulatedBootloader::Create(Config);
        Servers.push_back(std::make_unique<TEp0Server>(boot));
        TSimulatedUsbBus::TDevice d;
        d.Product = QStringLiteral("df11");
        d.Bcd = QStringLiteral("2200");
        d.Serial = QString::fromStdString(Serial);
        EXPECT_TRUE(Bus->PlugDfuDevice(BusPort, d, *Servers.back()));
        return *Servers.back();
    }
    // Key goes in unchanged, so the case of the serial matters: the device list reports "ABC1" for
    // a bootloader plugged as "abc1", while the library keeps "abc1".
    static std::string PathOf(const std::string &Key) { return "\\\\?\\USB#VID_0483&PID_DF11#" + Key + "#" + DfuGuid; }
    // Returns null when the path is not found. Failures are only non-fatal expectations, so a
    // caller must check the pointer before using it.
    std::unique_ptr<TDfuTransport> Open(const std::string &Path)
    {
        TDfuResult r = STDFU_NOERROR;
        auto t = DfuTransports::CreateByPath(Path, r);
        EXPECT_EQ(r, STDFU_NOERROR);
        if (t) {
            EXPECT_EQ(t->Open(), STDFU_NOERROR);
        }
        return t;
    }
    // A transport on a device that may not be listed (silent, garbage).
    std::unique_ptr<TDfuTransport> Direct(const QString &BusPort, const std::string &Serial)
    {
        // Builds the identity by hand with the same vendor and product IDs PathOf names. The
        // source then reaches the device by its port without enumerating, which would drop silent
        // and garbage devices.
        TDfuDeviceIdentity id;
        id.VendorId = 0x0483;
        id.ProductId = 0xDF11;
        id.Serial = Serial;
        id.PortPath = BusPort.toStdString();
        auto t = TDfuSimBusSource().Create(id);
        EXPECT_TRUE(t);
        if (t) {
            EXPECT_EQ(t->Open(), STDFU_NOERROR);
        }
        return t;
    }
    // The ep0 socket of a port under the bus's devices folder, as connected to by SimBusConnect
    // and served by TFixedConfigEp0.
    std::string Ep0(const QString &BusPort) const
    {
        return (Bus->DevicesFolder() + u'/' + BusPort + QStringLiteral("/ep0")).toStdString();
    }

    // Declared first so it is destroyed last, after Servers, Bus and Path, since members are
    // destroyed in reverse order.
    QTemporaryDir Dir;
    std::unique_ptr<TSysfsPath> Path;
    std::unique_ptr<TSimulatedUsbBus> Bus;
    std::vector<std::unique_ptr<TEp0Server>> Servers;
};

TEST_F(SimBusDfu, ListsDfuModeDevicesOnly)
{
    // Lower-case serial on purpose, to check the case handling in both listings below.
    PlugBootloader(QStringLiteral("1-1"), "abc1");
    PlugBootloader(QStringLiteral("1-2"), "SIM2");
    // Not DFU devices: a controller in normal mode, a device with only a
    // DFU runtime interface (FE/01/01), one that answers noise, one silent.
    TSimulatedUsbBus::TDevice controller;
    controller.Serial = QStringLiteral("CTRL");
    ASSERT_TRUE(
        Bus->PlugSerialDevice(QStringLiteral("1-3"), controller, QStringLiteral("ttyACM0"), QStringLiteral("null")));
    ASSERT_TRUE(
        Bus->PlugRaw(QStringLiteral("1-4"), {{"idVendor", "0483\n"}, {"idProduct", "5740\n"}, {"serial", "RT\n"}}));
    // Serves the runtime-only device on the ep0 path of port 1-4, which PlugRaw has just created;
    // it stays up until the test ends.
    TFixedConfigEp0 runtime(
        Ep0(QStringLiteral("1-4")),
        {9, 2, 27, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFE, 0x01, 0x01, 0, 9, 0x21, 0x0B, 255, 0, 0, 8, 0x1A, 0x01});
    ASSERT_TRUE(runtime.Ok);
    PlugBootloader(QStringLiteral("1-5"), "NOISE").SetFault(TEp0Server::TFault::Garbage);
    TDfuSimBusSource::SetTimeouts(5000, 100);
    PlugBootloader(QStringLiteral("1-6"), "QUIET").SetFault(TEp0Server::TFault::Silent);

    TDeviceList list;
    list.EnumerateDevices();
    // Of the six devices plugged, only the two healthy bootloaders are listed.
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.DeviceIdentifier(0).toStdString(), PathOf("ABC1"));
    EXPECT_EQ(list.DeviceIdentifier(1).toStdString(), PathOf("SIM2"));
    EXPECT_EQ(list.DeviceName(0), QStringLiteral("Simulated DFU Bootloader"));
    // An index past the end gives an empty string rather than failing.
    EXPECT_EQ(list.DeviceIdentifier(2), QString());

    // The library keeps the serial's case, and opens by either spelling.
    const auto devices = STDFU_ListDevices();
    // Opening with the upper-case spelling succeeds although the library lists "abc1", so lookup
    // by path ignores case.
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].Path, PathOf("abc1"));
    EXPECT_TRUE(Open(PathOf("ABC1")));

    // Without a simulated bus nothing of it is listed.
    TSysfsPath sys(QStringLiteral("/sys"));
    // Asked while the local sys path rooted at /sys is in scope, the simulated source finds
    // nothing.
    EXPECT_TRUE(TDfuSimBusSource().Enumerate().empty());
}

// Another maker's DFU device on the bus (its own ep0, a DFU-mode interface)
// is listed apart from the STM32 bootloader and never opened; alone, it
// leaves no bootloader to find.
TEST_F(SimBusDfu, AnotherMakersDfuDeviceIsListedApartAndNeverOpened)
{
    // Vendor 1209 and product 2001 set below differ from the bootloader's IDs, and that difference
    // is what the scan sorts on.
    const TSimBootloaderConfig otherConfig = OtherMakerDfuDevice();
    auto other = TSimulatedBootloader::Create(otherConfig);
    Servers.push_back(std::make_unique<TEp0Server>(other));
    TSimulatedUsbBus::TDevice d;
    d.Vendor = QStringLiteral("1209");
    d.Product = QStringLiteral("2001");
    d.Bcd = QStringLiteral("0100");
    d.Serial = QString::fromStdString(otherConfig.Serial);
    d.Manufacturer = QStringLiteral("Elsewhere");
    ASSERT_TRUE(Bus->PlugDfuDevice(QStringLiteral("1-7"), d, *Servers.back()));
    // The serial part must equal otherConfig.Serial as OtherMakerDfuDevice sets it, since the scan
    // builds this path from the plugged serial.
    const std::string otherPath = "\\\\?\\USB#VID_1209&PID_2001#OTHER-DFU-0001#" + DfuGuid;

    // The other device stays plugged across both passes, so the second scan sees it beside the
    // newly plugged bootloader.
    for (bool withBootloader : {false, true}) {
        SCOPED_TRACE(withBootloader ? "beside the bootloader" : "alone");
        if (withBootloader)
            PlugBootloader(QStringLiteral("1-2"), "SIM2");
        const TDfuBootloaderScan scan = CheckDfuBootloaders();
        // In both passes exactly one path is ignored, the other maker's.
        EXPECT_EQ(scan.Ignored, std::vector<std::string>{otherPath});
        ASSERT_EQ(scan.Bootloaders.size(), withBootloader ? 1u : 0u);
        if (withBootloader) {
            EXPECT_EQ(scan.Bootloaders[0].Path, PathOf("SIM2"));
            EXPECT_EQ(scan.Bootloaders[0].Serial, "SIM2");
            ASSERT_TRUE(scan.Bootloaders[0].DescriptorRead);
            EXPECT_EQ(+scan.Bootloaders[0].Descriptor.idVendor, 0x0483); // a copy: the descriptor is packed
            EXPECT_EQ(+scan.Bootloaders[0].Descriptor.idProduct, 0xDF11);
        }
        // The scan opened neither the other device nor left anything open, even after reading the
        // bootloader's descriptor.
        EXPECT_EQ(other->Stats().Opens, 0);
        EXPECT_EQ(STDFU_OpenDeviceCount(), 0u);
    }
}

TEST_F(SimBusDfu, AddAndUnnamedDevices)
{
    TDeviceList list;
    // Add returns the new index, and '=' in an identifier or name is stored as given.
    EXPECT_EQ(list.Add(QStringLiteral("A"), QStringLiteral("x=y")), 0);
    EXPECT_EQ(list.Add(QStringLiteral("B=C"), QStringLiteral("z")), 1);
    EXPECT_EQ(list.DeviceIdentifier(1), QStringLiteral("B=C"));
    EXPECT_EQ(list.DeviceName(0), QStringLiteral("x=y"));
    // A negative index gives an empty name, like an index past the end.
    EXPECT_EQ(list.DeviceName(-1), QString());

    // Listed, but its product string cannot be read afterwards: it answers
    // its configuration, then turns silent.
    TDfuSimBusSource::SetTimeouts(100, 1000);
    // Plugged after the time-outs are shortened, so the later silent enumeration fails fast.
    TEp0Server &server = PlugBootloader(QStringLiteral("1-1"), "MUTE");
    // While it still answers, the device is found by the transports' enumeration; silence is
    // switched on only afterwards.
    const auto entries = DfuTransports::EnumerateAll();
    ASSERT_EQ(entries.size(), 1u);
    server.SetFault(TEp0Server::TFault::Silent);
    TDeviceList devices;
    devices.EnumerateDevices();
    // A device that fails while being listed is left out rather than listed without a name.
    EXPECT_EQ(devices.Count(), 0); // a silent device is not listed at all
    server.SetFault(TEp0Server::TFault::None);
    // With the fault cleared, the same list object enumerates again and finds the device with its
    // product name.
    devices.EnumerateDevices();
    ASSERT_EQ(devices.Count(), 1);
    EXPECT_EQ(devices.DeviceName(0), QStringLiteral("Simulated DFU Bootloader"));
}

TEST_F(SimBusDfu, FlashReadBackAndLeaveOverEp0)
{
    TEp0Server &server = PlugBootloader(QStringLiteral("1-1"), "FLASH1");
    // Atomic because OnReset runs on the server's thread while waitFor polls on the test thread.
    std::atomic<bool> reset{false};
    server.OnReset = [&] { reset = true; };
    // The device takes the transport that Open returned, so an open failure makes this a device
    // without a transport.
    TDfuDevice device(Open(PathOf("FLASH1")));
    ASSERT_EQ(device.Open(true), STDFU_NOERROR);
    ASSERT_EQ(device.Alternates().size(), 1u);
    EXPECT_EQ(device.DeviceDescriptor().bcdDevice, 0x2200);

    DFUSTATUS st{};
    // Erases the page, points at its start and sends data as block 2. Block 0 with no data,
    // further down, is what starts the leave.
    ASSERT_EQ(device.ErasePage(0x08000000, st), STDFU_NOERROR);
    ASSERT_EQ(device.SetAddressPointer(0x08000000, st), STDFU_NOERROR);
    std::vector<std::uint8_t> block(2048);
    // Each byte is i*7 mod 256, so a shifted or repeated read-back would differ. For example, byte
    // 37 is 259 mod 256, which is 3.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(device.Download(2, block.data(), static_cast<std::uint16_t>(block.size())), STDFU_NOERROR);
    ASSERT_EQ(device.WaitWhileBusy(st), STDFU_NOERROR);
    // Reads the simulated memory directly, so the write is checked apart from the upload path.
    EXPECT_EQ(server.Device()->Memory(0x08000000, 2048), block);
    // Brings the device back to idle after the download, before the upload is asked for.
    ASSERT_EQ(device.ReturnToIdle(), STDFU_NOERROR);
    std::vector<std::uint8_t> back(2048);
    std::uint32_t got = 0;
    ASSERT_EQ(device.Upload(2, back.data(), 2048, got), STDFU_NOERROR);
    EXPECT_EQ(got, 2048u);
    EXPECT_EQ(back, block);

    // Leaving DFU mode resets the device: its connections close.
    ASSERT_EQ(device.ReturnToIdle(), STDFU_NOERROR);
    ASSERT_EQ(device.SetAddressPointer(0x08000000, st), STDFU_NOERROR);
    // A zero-length download at the pointer asks the device to leave. GetStatus then shows the
    // manifest state, and the reset follows on the server's thread.
    ASSERT_EQ(device.Download(0, nullptr, 0), STDFU_NOERROR);
    ASSERT_EQ(device.GetStatus(st), STDFU_NOERROR);
    EXPECT_EQ(st.bState, DfuState::dfuMANIFEST);
    ASSERT_TRUE(waitFor([&] { return reset.load(); }));
    // The reset dropped every connection, which is why the next request on this transport reports
    // the device gone.
    EXPECT_EQ(server.ConnectionCount(), 0);
    std::uint8_t state = 0;
    EXPECT_EQ(device.GetState(state), STDFU_DEVICEGONE);
}

TEST_F(SimBusDfu, OneClaimAtATimeAndCloseReturnsToAlternateZero)
{
    TSimBootloaderConfig config;
    // The extra memory map gives the device an alternate 1 that the setup packet below selects.
    config.MemoryMaps.push_back("@Option Bytes  /0x1FFFC000/01*016 e");
    // Alternate 0 memory starts filled with 0x5A, which shows again once the claim on alternate 1
    // ends.
    config.InitialFill = 0x5A;
    TEp0Server &server = PlugBootloader(QStringLiteral("1-1"), "CLAIM", config);
    TUniqueFd a = SimBusConnect(Ep0(QStringLiteral("1-1")));
    const TUniqueFd b = SimBusConnect(Ep0(QStringLiteral("1-1")));
    ASSERT_TRUE(a.Valid());
    ASSERT_TRUE(b.Valid());
    // The setup packet for alternate 1 that the variable name gives; the same bytes are sent on
    // both connections.
    const std::uint8_t alt1[8] = {0x01, 11, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(SimBusControlRequest(a.Get(), alt1, nullptr, nullptr, 1000), 0);
    EXPECT_EQ(server.Device()->Memory(0x08000000, 1),
              std::vector<std::uint8_t>{0x00}); // alternate 1 has no such memory
    // Refused while connection a holds the claim, and b stays usable afterwards.
    EXPECT_EQ(SimBusControlRequest(b.Get(), alt1, nullptr, nullptr, 1000), -6);
    // Closing a releases its claim. The server notices this on its own thread, so the test waits
    // until only b is counted.
    a.Reset();
    ASSERT_TRUE(waitFor([&] { return server.ConnectionCount() == 1; }));
    // Closing the claiming connection returned the device to alternate 0, where the 0x5A fill is
    // visible again.
    EXPECT_EQ(server.Device()->Memory(0x08000000, 1), std::vector<std::uint8_t>{0x5A});
    EXPECT_EQ(SimBusControlRequest(b.Get(), alt1, nullptr, nullptr, 1000), 0);
}

TEST_F(SimBusDfu, MalformedRequestsAreRefused)
{
    PlugBootloader(QStringLiteral("1-1"), "BAD");
    const TUniqueFd connection = SimBusConnect(Ep0(QStringLiteral("1-1")));
    ASSERT_TRUE(connection.Valid());
    // Writes to the raw descriptor so the malformed bytes go out as given instead of through
    // SimBusControlRequest.
    const int fd = connection.Get();
    // Each message is one seqpacket send, so the server sees its exact length. The wLength the
    // cases compare against sits in bytes 6 and 7, low byte first, so the second case announces 4
    // bytes and carries 2.
    struct {
        const char *Name;
        std::vector<std::uint8_t> Message;
    } cases[] = {
        {"shorter than a setup packet", {0x80, 6, 0, 1, 0}},
        {"download with fewer data bytes than wLength", {0x21, 1, 2, 0, 0, 0, 4, 0, 1, 2}},
        {"download with more data bytes than wLength", {0x21, 1, 2, 0, 0, 0, 1, 0, 1, 2}},
        {"device-to-host request carrying data", {0x80, 6, 0, 1, 0, 0, 18, 0, 9}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(::send(fd, c.Message.data(), c.Message.size(), 0), static_cast<ssize_t>(c.Message.size()));
        std::uint8_t reply[16] = {};
        // Every refusal is exactly four bytes long, with no data after the status.
        ASSERT_EQ(::recv(fd, reply, sizeof reply, 0), 4) << c.Name;
        // Built low byte first and then read as signed, so the status comes out as -2.
        EXPECT_EQ(static_cast<std::int32_t>(reply[0] | (reply[1] << 8) | (reply[2] << 16) | (reply[3] << 24)), -2)
            << c.Name;
    }
    // The connection still works afterwards.
    std::uint8_t desc[18] = {};
    // A standard device-descriptor request for 18 bytes. Bytes 8 and 9 of the answer hold the
    // vendor ID, low byte first.
    const std::uint8_t get[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    EXPECT_EQ(SimBusControlRequest(fd, get, nullptr, desc, 1000), 18);
    EXPECT_EQ(desc[8] | (desc[9] << 8), 0x0483);
}

TEST_F(SimBusDfu, SilentGarbageAndSlowDevicesTimeOutCleanly)
{
    // The 400 ms reply delay set below is longer than both values set here, so the slow device
    // fails like the other two.
    TDfuSimBusSource::SetTimeouts(150, 100);
    PlugBootloader(QStringLiteral("1-1"), "QUIET").SetFault(TEp0Server::TFault::Silent);
    PlugBootloader(QStringLiteral("1-2"), "NOISE").SetFault(TEp0Server::TFault::Garbage);
    TEp0Server &slow = PlugBootloader(QStringLiteral("1-3"), "SLOW");
    slow.SetReplyDelayMs(400);

    std::uint8_t buf[64] = {};
    std::uint32_t got = 0;
    for (const char *serial : {"QUIET", "NOISE", "SLOW"}) {
        // The port is chosen from the serial's first letter, matching how the three devices were
        // plugged.
        const QString port = serial[0] == 'Q' ? QStringLiteral("1-1")
            : serial[0] == 'N'                ? QStringLiteral("1-2")
                                              : QStringLiteral("1-3");
        auto t = Direct(port, serial);
        ASSERT_TRUE(t);
        // All three fail the same way and deliver no bytes, whether the device said nothing, sent
        // noise or answered late.
        EXPECT_EQ(t->ControlIn(USB_REQ_IN_STANDARD_DEVICE, 6, 0x0100, 0, buf, 18, got), STDFU_TRANSFERERROR) << serial;
        EXPECT_EQ(got, 0u);
    }
    // None of the three is listed either.
    EXPECT_TRUE(TDfuSimBusSource().Enumerate().empty());

    // The slow device's late answer (a device descriptor) must not be taken
    // for the reply to the next request (a status).
    slow.SetReplyDelayMs(0);
    // A new transport with no delay shows the slow device works when it answers in time.
    auto t = Direct(QStringLiteral("1-3"), "SLOW");
    ASSERT_EQ(t->ControlIn(USB_REQ_IN_STANDARD_DEVICE, 6, 0x0100, 0, buf, 18, got), STDFU_NOERROR);
    slow.SetReplyDelayMs(400);
    // This descriptor answer arrives late, after the time-out has already failed the request.
    EXPECT_EQ(t->ControlIn(USB_REQ_IN_STANDARD_DEVICE, 6, 0x0100, 0, buf, 18, got), STDFU_TRANSFERERROR);
    slow.SetReplyDelayMs(0);
    // The device answers in order: the next request waits for the late reply
    // to go out first, onto the closed connection.
    TDfuSimBusSource::SetTimeouts(2000, 100);
    // The time-out closed the connection and with it the claim: a class
    // request is refused until the interface is claimed again.
    EXPECT_NE(t->ControlIn(USB_REQ_IN_CLASS_INTERFACE, DfuRequest::GETSTATUS, 0, 0, buf, 6, got), STDFU_NOERROR);
    ASSERT_EQ(t->SetAlternate(0, 0), STDFU_NOERROR);
    // Got equals 6 and not 18, so this reply is the status and not the late descriptor.
    ASSERT_EQ(t->ControlIn(USB_REQ_IN_CLASS_INTERFACE, DfuRequest::GETSTATUS, 0, 0, buf, 6, got), STDFU_NOERROR);
    EXPECT_EQ(got, 6u);
    // Byte 4 of the six-byte status is the state, and idle shows the earlier requests left nothing
    // behind.
    EXPECT_EQ(buf[4], DfuState::dfuIDLE);
}

TEST_F(SimBusDfu, UnpluggedDeviceIsGone)
{
    PlugBootloader(QStringLiteral("1-1"), "GONE");
    auto t = Open(PathOf("GONE"));
    ASSERT_TRUE(t);
    // Stops the only server as the device is unplugged, so the already-open transport loses its
    // peer.
    Bus->Unplug(QStringLiteral("1-1"), [this] { Servers.front()->Stop(); });
    std::uint8_t buf[18];
    std::uint32_t got = 0;
    // A transport opened before the unplug reports the device as gone rather than as a transfer
    // error.
    EXPECT_EQ(t->ControlIn(USB_REQ_IN_STANDARD_DEVICE, 6, 0x0100, 0, buf, 18, got), STDFU_DEVICEGONE);
    TDfuResult r = STDFU_NOERROR;
    // Looking the path up again returns no transport and sets r to not-found.
    EXPECT_FALSE(DfuTransports::CreateByPath(PathOf("GONE"), r));
    EXPECT_EQ(r, STDFU_DEVICENOTFOUND);
}

TEST(SimBusDfuPaths, SocketPathLongerThanAnAddress)
{
    QTemporaryDir dir;
    // Two 60-character folders push the ep0 path past the 108 bytes a sockaddr_un path can hold on
    // Linux, which the assertion below checks.
    const QString root = dir.path() + u'/' + QString(60, u'r') + u'/' + QString(60, u's');
    ASSERT_TRUE(QDir().mkpath(root));
    TSysfsPath path(root);
    TSimulatedUsbBus bus(root);
    auto boot = TSimulatedBootloader::Create();
    TEp0Server server(boot);
    TSimulatedUsbBus::TDevice d;
    d.Product = QStringLiteral("DF11");
    d.Serial = QStringLiteral("LONG");
    ASSERT_TRUE(bus.PlugDfuDevice(QStringLiteral("1-1"), d, server));
    ASSERT_GT((bus.DevicesFolder() + QStringLiteral("/1-1/ep0")).size(), 108);
    // This test has no fixture, so libusb is turned off just around the enumeration and turned
    // back on before any assertion can end the test.
    DfuTransports::SetLibusbEnabled(false);
    TDeviceList list;
    list.EnumerateDevices();
    DfuTransports::SetLibusbEnabled(true);
    // The device is still listed, so the simulated bus reaches a socket whose full path is longer
    // than an address can hold.
    ASSERT_EQ(list.Count(), 1);
    // Stops the server through the unplug callback before the server and bus go out of scope.
    bus.Unplug(QStringLiteral("1-1"), [&] { server.Stop(); });
}

TEST(SimBusDfuPaths, ASocketNameTooLongEvenThroughItsFolderIsRefusedNotCutShort)
{
    QTemporaryDir dir;
    // The name alone is 120 characters, so even a path relative to its folder cannot fit in an
    // address.
    const std::string socket = dir.path().toStdString() + '/' + std::string(120, 'n');
    sockaddr_un addr;
    TUniqueFd dirFd;
    EXPECT_FALSE(SimBusSocketAddress(socket, addr, dirFd));
    // The failed address leaves no folder descriptor open.
    EXPECT_FALSE(dirFd.Valid());
    EXPECT_FALSE(SimBusConnect(socket).Valid());

    TEp0Server server(TSimulatedBootloader::Create());
    std::string error;
    EXPECT_FALSE(server.Start(socket, error));
    EXPECT_NE(error.find("socket path too long"), std::string::npos) << error;
    // Nothing was bound at a shortened name in its place.
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

} // namespace
