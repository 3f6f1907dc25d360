#pragma once
// When to try a controller's port again that would not open. A port that has
// just appeared may exist before it can be used: udev has not applied its
// access rule yet, or another program probes it for a moment. A port that
// fails to open within ArrivalWindowMs of a controller's arrival is tried
// again after growing delays (100, 200, 400, 800, 1600 ms: about three
// seconds in all) before its failure counts. Any other failure counts at
// once. No timer here: the caller waits the delay it is given.
#include <QString>

#include <chrono>

class TPortOpenRetry {
public:
    using TClock = std::chrono::steady_clock;

    static constexpr int ArrivalWindowMs = 1000;
    static constexpr int FirstDelayMs = 100;
    static constexpr int MaxRetries = 5;

    // A controller's port appeared at Now.
    void Arrived(TClock::time_point Now = TClock::now());
    // Port failed to open at Now: the delay before the next try, or -1 when
    // the failure counts (report it; the port is not retried further).
    int NextDelayMs(const QString &Port, TClock::time_point Now = TClock::now());
    // Port opened (or was given up by the caller): its retries are over.
    void Forget(const QString &Port);

private:
    bool FArrived = false;
    TClock::time_point FArrival;
    QString FPort; // the port being retried, empty when none
    int FRetries = 0;
};
