// When a port that would not open is tried again: only just after an arrival,
// with growing delays, and then its failure counts.
#include "device/uPortOpenRetry.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = TPortOpenRetry::TClock;

TEST(PortOpenRetry, FailuresJustAfterAnArrivalAreRetriedWithGrowingDelaysThenCount)
{
    const TClock::time_point t0 = TClock::now();
    struct TCase {
        const char *Name;
        bool Arrived;
        std::chrono::milliseconds FailureAfterArrival;
        std::vector<int> Delays; // of the failures in a row, -1 when it counts
    };
    const TCase cases[] = {
        {"no arrival: counts at once", false, 0ms, {-1}},
        {"long after the arrival: counts at once", true, 1500ms, {-1}},
        {"right after the arrival", true, 10ms, {100, 200, 400, 800, 1600, -1}},
        {"at the end of the window", true, 1000ms, {100, 200, 400, 800, 1600, -1}},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        TPortOpenRetry retry;
        if (c.Arrived)
            retry.Arrived(t0);
        TClock::time_point now = t0 + c.FailureAfterArrival;
        std::vector<int> delays;
        for (int i = 0; i < 10; ++i) {
            const int delay = retry.NextDelayMs(QStringLiteral("/dev/ttyACM0"), now);
            delays.push_back(delay);
            if (delay < 0)
                break;
            now += std::chrono::milliseconds(delay);
        }
        EXPECT_EQ(delays, c.Delays);
    }
}

TEST(PortOpenRetry, RetriesFollowThePortThatFailedAndAnOpenEndsThem)
{
    const TClock::time_point t0 = TClock::now();
    TPortOpenRetry retry;
    retry.Arrived(t0);
    EXPECT_EQ(retry.NextDelayMs(QStringLiteral("/dev/ttyACM0"), t0), 100);
    EXPECT_EQ(retry.NextDelayMs(QStringLiteral("/dev/ttyACM0"), t0 + 100ms), 200);
    // Opened: a later failure of the same port starts afresh, within the
    // window of a new arrival only.
    retry.Forget(QStringLiteral("/dev/ttyACM0"));
    EXPECT_EQ(retry.NextDelayMs(QStringLiteral("/dev/ttyACM0"), t0 + 5s), -1);
    retry.Arrived(t0 + 6s);
    EXPECT_EQ(retry.NextDelayMs(QStringLiteral("/dev/ttyACM1"), t0 + 6s), 100);
    EXPECT_EQ(retry.NextDelayMs(QStringLiteral("/dev/ttyACM0"), t0 + 6s), 100);
    EXPECT_EQ(retry.NextDelayMs(QString(), t0 + 6s), -1);
}

} // namespace
