#pragma once
// Waiting for a condition with a deadline, while the event loop runs: tests
// never sleep a fixed time to let something happen.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <functional>

namespace testsupport {

// Processes events until pred() holds or timeoutMs passes; returns pred().
inline bool waitFor(const std::function<bool()> &pred, int timeoutMs = 5000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!pred()) {
        if (deadline.hasExpired())
            return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(500);
    }
    return true;
}

} // namespace testsupport
