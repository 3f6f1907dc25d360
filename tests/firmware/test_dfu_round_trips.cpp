// What a whole flash with verification and leaving costs on the bus: device
// opens, descriptor reads and alternate selections, counted by the simulated
// bootloader while the same calls as `korvane-dfu flash --verify --leave` run.
#include "firmware/STDFU.h"
#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuOperations.h"
#include "firmware/uDfuTransport.h"
#include "sim/uSimulatedBootloader.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

bool RunToEnd(const std::string &path, std::uint32_t operation, TDfuHandle image)
{
    DfuOperationContext ctx;
    if (!STDFUPRT_InitContext(ctx, operation, image, path))
        return false;
    TDfuHandle code = 0;
    if (STDFUPRT_LaunchOperation(&ctx, &code) != STDFU_NOERROR)
        return false;
    DfuOperationContext st{};
    const bool ended = testsupport::waitFor(
        [&] {
            STDFUPRT_GetOperationStatus(code, &st);
            return st.Percent == 100 || st.ErrorCode != STDFU_NOERROR;
        },
        30000);
    STDFUPRT_StopOperation(code, &st);
    return ended && st.ErrorCode == STDFU_NOERROR;
}

TEST(DfuRoundTrips, FlashVerifyLeaveOpensOncePerStepAndSelectsOnce)
{
    DfuTransports::SetLibusbEnabled(false);
    TSimBootloaderConfig config;
    config.ZeroLatency = true;
    // A device with the four targets of a typical STM32F4 system bootloader.
    config.MemoryMaps
        = {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "@Option Bytes  /0x1FFFC000/01*016 e",
           "@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "@Device Feature/0xFFFF0000/01*004 e"};
    auto sim = TSimulatedBootloader::Create(config);
    sim->Plug();
    const std::string path = sim->InterfacePath();

    TDfuImage file;
    file.Name = "ST...";
    file.Elements.push_back(TDfuElement{0x08000000, std::vector<std::uint8_t>(40000, 0x5A)});
    TDfuHandle source = DfuImageRegister(file), buffered = 0, read = 0, leave = 0;
    MAPPING *map = nullptr;
    std::uint32_t count = 0;

    // The tool's sequence: list, map, erase, download, upload, leave.
    ASSERT_EQ(STDFU_ListDevices().size(), 1u);
    ASSERT_EQ(STDFUPRT_CreateMappingFromDevice(path.c_str(), &map, &count), STDFU_NOERROR);
    ASSERT_EQ(STDFUFILES_DuplicateImage(source, &buffered), STDFU_NOERROR);
    ASSERT_EQ(STDFUFILES_FilterImageForOperation(buffered, &map[0], DfuOperation::Upgrade, false), STDFU_NOERROR);
    ASSERT_EQ(STDFUFILES_FilterImageForOperation(source, &map[0], DfuOperation::Erase, false), STDFU_NOERROR);
    ASSERT_TRUE(RunToEnd(path, DfuOperation::Erase, source));
    ASSERT_TRUE(RunToEnd(path, DfuOperation::Upgrade, buffered));
    ASSERT_EQ(STDFUFILES_DuplicateImage(buffered, &read), STDFU_NOERROR);
    ASSERT_TRUE(RunToEnd(path, DfuOperation::Upload, read));
    STDFUFILES_CreateImageFromMapping(&leave, &map[0]);
    STDFUFILES_FilterImageForOperation(leave, &map[0], DfuOperation::Return, false);
    ASSERT_TRUE(RunToEnd(path, DfuOperation::Return, leave));

    const TSimBootloaderStats s = sim->Stats();
    std::printf("flash --verify --leave: %d opens, %d descriptor reads, %d SET_INTERFACE, %d requests\n", s.Opens,
                s.DescriptorReads, s.SetInterfaces, s.Requests);
    // One open for the map and one per operation. The map reads the
    // configuration, the language list and the four targets' strings; each
    // operation the configuration, the language list and its own target's
    // string, and it selects its alternate setting once.
    EXPECT_EQ(s.Opens, 5);
    EXPECT_EQ(s.SetInterfaces, 4);
    EXPECT_EQ(s.DescriptorReads, (1 + 1 + 4) + 4 * (1 + 1 + 1));

    for (TDfuHandle *h : {&source, &buffered, &read, &leave})
        STDFUFILES_DestroyImage(h);
    STDFUPRT_DestroyMapping(&map);
    sim->Unplug();
}

} // namespace
