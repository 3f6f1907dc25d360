// Which devices count as DFU devices, and what the user is told when one
// cannot be opened for lack of permission.
#include "firmware/SimulatedDfuFixture.h"
#include "firmware/uDfuMessages.h"

using namespace simdfu;

namespace {

class DfuDiscovery : public SimulatedDfuTest { };

bool Contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

// The first device differs from the second only in its protocol 0x01. It must be refused before
// any transfer: the open and mapping calls report DEVICENOTFOUND, and the simulator counts no
// opens and no requests.
TEST_F(DfuDiscovery, OnlyDevicesInDfuModeAreListedAndOpened)
{
    TSimBootloaderConfig runtime = FastBootloader();
    runtime.InterfaceProtocol = 0x01; // an application's run-time DFU interface
    runtime.Serial = "RUNTIME1";
    TSimulatedBootloader &app = Plug(runtime);
    const std::string path = app.InterfacePath();
    EXPECT_TRUE(STDFU_ListDevices().empty());
    TDfuHandle h = 99;
    EXPECT_EQ(STDFU_Open(path.c_str(), &h), STDFU_DEVICENOTFOUND);
    EXPECT_EQ(h, DFU_NO_HANDLE);
    MAPPING *map = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(STDFUPRT_CreateMappingFromDevice(path.c_str(), &map, &count), STDFU_DEVICENOTFOUND);
    // With no device at the path in DFU mode, a Return operation ends with STDFUPRT_UNEXPECTED
    // rather than succeeding.
    EXPECT_EQ(+Run(DfuOperation::Return, DFU_NO_HANDLE).ErrorCode, STDFUPRT_UNEXPECTED);
    EXPECT_EQ(app.Stats().Opens, 0);
    EXPECT_EQ(app.Stats().Requests, 0);

    // The same device in DFU mode is.
    TSimBootloaderConfig dfu = FastBootloader();
    dfu.Serial = "RUNTIME1";
    // Plug unplugs the run-time device first. The path taken from it still reaches the new device
    // with the same serial, which now both lists and opens.
    Plug(dfu);
    ASSERT_EQ(STDFU_ListDevices().size(), 1u);
    EXPECT_EQ(STDFU_Open(path.c_str(), &h), STDFU_NOERROR);
    EXPECT_EQ(STDFU_Close(&h), STDFU_NOERROR);
}

// A device that denies access is still listed with its device node. Both forms of
// DfuAccessDeniedText, built from the list entry and from the path, must name that node, the
// denial, the rules file and the group.
TEST_F(DfuDiscovery, NoPermissionNamesTheDeviceNodeAndTheFix)
{
    TSimBootloaderConfig config = FastBootloader();
    config.DenyAccess = true;
    config.DeviceNode = "/dev/bus/usb/003/017";
    TSimulatedBootloader &sim = Plug(config);
    const auto list = STDFU_ListDevices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].DeviceNode, "/dev/bus/usb/003/017");

    TDfuHandle h = 99;
    EXPECT_EQ(STDFU_Open(sim.InterfacePath().c_str(), &h), STDFU_ACCESSDENIED);
    EXPECT_EQ(h, DFU_NO_HANDLE);
    MAPPING *map = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(STDFUPRT_CreateMappingFromDevice(sim.InterfacePath().c_str(), &map, &count), STDFU_ACCESSDENIED);

    for (const std::string &text : {DfuAccessDeniedText(list[0]), DfuAccessDeniedText(sim.InterfacePath())}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(Contains(text, "/dev/bus/usb/003/017"));
        EXPECT_TRUE(Contains(text, "permission denied"));
        EXPECT_TRUE(Contains(text, "70-korvane.rules"));
        EXPECT_TRUE(Contains(text, "plugdev"));
    }
}

// With vendor and product IDs set away from the default configuration, the denial text still names
// the device node but gives no udev or plugdev advice.
TEST_F(DfuDiscovery, AnotherVendorsDeviceGetsNoAdviceAboutOurRules)
{
    TSimBootloaderConfig config = FastBootloader();
    config.VendorId = 0x1209;
    config.ProductId = 0x2002;
    config.DenyAccess = true;
    config.DeviceNode = "/dev/bus/usb/001/002";
    TSimulatedBootloader &sim = Plug(config);
    TDfuHandle h = 0;
    EXPECT_EQ(STDFU_Open(sim.InterfacePath().c_str(), &h), STDFU_ACCESSDENIED);
    const std::string text = DfuAccessDeniedText(sim.InterfacePath());
    EXPECT_TRUE(Contains(text, "/dev/bus/usb/001/002")) << text;
    EXPECT_FALSE(Contains(text, "udev")) << text;
    EXPECT_FALSE(Contains(text, "plugdev")) << text;
}

} // namespace
