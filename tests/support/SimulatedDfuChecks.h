#pragma once
// What the tests with simulated bootloaders share: a bootloader that answers
// at once, and the check a test ends with, that the DFU library was left with
// no operation, open device or image of the test's.
#include "firmware/STDFU.h"
#include "firmware/STDFUPRT.h"
#include "firmware/uDfuImage.h"
#include "sim/uSimulatedBootloader.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace testsupport {

// A simulated bootloader with no busy times.
inline TSimBootloaderConfig FastBootloader()
{
    TSimBootloaderConfig c;
    c.ZeroLatency = true;
    return c;
}

// Counts the images there are when the test starts (a fixture member);
// ExpectNothingLeft once the test's devices are unplugged.
class TDfuLeakCheck {
public:
    void ExpectNothingLeft() const
    {
        EXPECT_EQ(STDFUPRT_OperationCount(), 0u);
        EXPECT_EQ(STDFU_OpenDeviceCount(), 0u);
        EXPECT_EQ(DfuImageCount(), FImagesBefore);
    }
    std::size_t ImagesBefore() const { return FImagesBefore; }

private:
    std::size_t FImagesBefore = DfuImageCount();
};

} // namespace testsupport
