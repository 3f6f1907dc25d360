/*
 * Decides, for each failed open, whether to try the port again and after what delay, tracking one
 * port at a time and the last arrival time.
 */
#include "device/uPortOpenRetry.h"

void TPortOpenRetry::Arrived(TClock::time_point Now)
{
    FArrived = true;
    FArrival = Now;
}

int TPortOpenRetry::NextDelayMs(const QString &Port, TClock::time_point Now)
{
    if (Port.isEmpty())
        return -1;
    if (Port != FPort) {
        // A first failure: retried only when it follows an arrival closely.
        if (!FArrived || Now - FArrival > std::chrono::milliseconds(ArrivalWindowMs))
            return -1;
        FPort = Port;
        FRetries = 0;
    }
    if (FRetries >= MaxRetries) {
        FPort.clear();
        FRetries = 0;
        return -1;
    }
    // The delay doubles from the first one: retries 0 to 4 give 100, 200, 400, 800 and 1600 ms,
    // and the sixth failure returns -1.
    return FirstDelayMs << FRetries++;
}

void TPortOpenRetry::Forget(const QString &Port)
{
    if (Port == FPort) {
        FPort.clear();
        FRetries = 0;
    }
}
