#pragma once
// A test fixture that plugs simulated bootloaders in at the transport seam
// (real USB devices hidden), makes images, and runs DFU operations to their
// end through the public STDFUPRT_ functions. Checks for leaked operations,
// device handles and images when the test ends.
#include "firmware/STDFU.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuDevice.h"
#include "firmware/uDfuImage.h"
#include "firmware/uDfuTransport.h"
#include "sim/uSimulatedBootloader.h"
#include "tests/support/SimulatedDfuChecks.h"
#include "tests/support/WaitFor.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace simdfu {

using testsupport::FastBootloader;

inline std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>((i * 31 + seed) % 251); // never 0xFF
    return v;
}

class SimulatedDfuTest : public ::testing::Test {
protected:
    void SetUp() override { DfuTransports::SetLibusbEnabled(false); }

    void TearDown() override
    {
        for (const auto &sim : FSims)
            sim->Unplug();
        for (std::uint32_t h : FImages)
            DfuImageRelease(h);
        SetDfuBusyDeadlineMs(kDfuDefaultBusyDeadlineMs);
        FLeaks.ExpectNothingLeft();
    }

    // Unplugs the device plugged before (if any) and plugs a new one.
    TSimulatedBootloader &Plug(const TSimBootloaderConfig &config = FastBootloader())
    {
        if (FSim)
            FSim->Unplug();
        FSim = TSimulatedBootloader::Create(config);
        FSim->Plug();
        FSims.push_back(FSim);
        return *FSim;
    }

    std::uint32_t Image(std::vector<TDfuElement> elements, std::uint8_t alternate = 0)
    {
        TDfuImage image;
        image.Alternate = alternate;
        image.Name = "Internal Flash  ";
        image.Elements = std::move(elements);
        const std::uint32_t h = DfuImageRegister(std::move(image));
        FImages.push_back(h);
        return h;
    }

    // An image with the same ranges as h, its bytes zeroed (the read-back target).
    std::uint32_t BlankCopy(std::uint32_t h)
    {
        TDfuImage copy = *DfuImageSnapshot(h);
        for (TDfuElement &e : copy.Elements)
            std::fill(e.Data.begin(), e.Data.end(), 0);
        const std::uint32_t c = DfuImageRegister(std::move(copy));
        FImages.push_back(c);
        return c;
    }

    DfuOperationContext Context(std::uint32_t operation, std::uint32_t image)
    {
        DfuOperationContext ctx;
        EXPECT_TRUE(STDFUPRT_InitContext(ctx, operation, image, FSim->InterfacePath()));
        return ctx;
    }

    // Launches, polls until the operation has finished or failed, stops it
    // and returns its final status.
    DfuOperationContext Run(std::uint32_t operation, std::uint32_t image, int timeoutMs = 30000)
    {
        DfuOperationContext ctx = Context(operation, image);
        TDfuHandle code = 0;
        EXPECT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFU_NOERROR);
        EXPECT_NE(code, DFU_NO_HANDLE);
        DfuOperationContext status{};
        EXPECT_TRUE(testsupport::waitFor(
            [&] {
                STDFUPRT_GetOperationStatus(code, &status);
                return status.Percent == 100 || status.ErrorCode != STDFU_NOERROR;
            },
            timeoutMs));
        DfuOperationContext final{};
        EXPECT_EQ(STDFUPRT_StopOperation(code, &final), STDFU_NOERROR);
        EXPECT_EQ(+final.Operation, operation);
        return final;
    }

    std::shared_ptr<TSimulatedBootloader> FSim;
    std::vector<std::shared_ptr<TSimulatedBootloader>> FSims;
    std::vector<std::uint32_t> FImages;
    testsupport::TDfuLeakCheck FLeaks;
};

} // namespace simdfu
