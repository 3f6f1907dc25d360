/*
 * Keeps a process-wide, lock-guarded list of backend factories and builds each notifier's backend
 * from it. The platform's factory is used only when no registered factory applied and none failed.
 * Backends Post events into a queue, and Dispatch drains it in order with one delivery loop at a
 * time, stopping if a handler destroys the notifier.
 */
#include "device/uUsbNotifier.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

namespace {

struct TFactories {
    std::mutex Lock;
    int NextId = 1;
    std::vector<std::pair<int, TUsbNotifierBackendFactory>> List;
};

TFactories &Factories()
{
    // Made on first use, so a factory registered during static initialisation finds it ready.
    static TFactories factories;
    return factories;
}

// The first registered backend that applies; null when none does, or with
// Error set when one applies but fails.
std::unique_ptr<TUsbNotifierBackend> CreateRegisteredBackend(TUsbNotifier &Owner, QString &Error)
{
    // Copied out so the factories run without the lock; a factory that registers or unregisters
    // does not deadlock on it.
    std::vector<TUsbNotifierBackendFactory> list;
    {
        TFactories &f = Factories();
        std::lock_guard<std::mutex> guard(f.Lock);
        for (const auto &entry : f.List)
            list.push_back(entry.second);
    }
    for (const TUsbNotifierBackendFactory &factory : list) {
        if (auto backend = factory(Owner, Error))
            return backend;
        // A factory that applies but fails ends the search, and neither later factories nor the
        // platform's backend are tried.
        if (!Error.isEmpty())
            return nullptr;
    }
    return nullptr;
}

} // namespace

int RegisterUsbNotifierBackend(TUsbNotifierBackendFactory Factory)
{
    TFactories &f = Factories();
    std::lock_guard<std::mutex> guard(f.Lock);
    // Ids start at 1 and only grow, so a removed id is not handed out again.
    const int id = f.NextId++;
    f.List.emplace_back(id, std::move(Factory));
    return id;
}

void UnregisterUsbNotifierBackend(int Id)
{
    TFactories &f = Factories();
    std::lock_guard<std::mutex> guard(f.Lock);
    // An unknown id removes nothing.
    std::erase_if(f.List, [Id](const auto &entry) { return entry.first == Id; });
}

TUsbNotifier::TUsbNotifier(QObject *AOwner) : QObject(AOwner)
{
    FBackend = CreateRegisteredBackend(*this, FErrorText);
    if (!FBackend && FErrorText.isEmpty())
        FBackend = CreateUsbNotifierBackend(*this, FErrorText);
    // Success clears any error text a factory left behind.
    if (FBackend)
        FErrorText.clear();
    else if (FErrorText.isEmpty())
        FErrorText = QStringLiteral("no USB notification source is available");
}

TUsbNotifier::~TUsbNotifier()
{
    *FAlive = false;
    FBackend.reset();
}

void TUsbNotifier::Post(bool Arrival, const QString &DeviceName)
{
    if (!DeviceName.isEmpty())
        FPending.append({Arrival, DeviceName});
}

void TUsbNotifier::Dispatch()
{
    // Reached again when a handler processes events; the outer loop delivers what was posted.
    if (FDispatching)
        return; // the dispatch further up the stack delivers it, in order
    FDispatching = true;
    // A reference of its own, so the flag can still be read after the notifier is destroyed.
    const std::shared_ptr<bool> alive = FAlive;
    while (*alive && !FPending.isEmpty()) {
        // Taken off before the call, so a nested Post lands behind the events still waiting.
        const TEvent event = FPending.takeFirst();
        const TUsbNotifyProc handler = event.Arrival ? OnUsbArrival : OnUsbRemoval;
        if (!handler)
            continue;
        try {
            handler(this, event.Name);
        } catch (const std::exception &) {
            // A failing handler keeps what it did; the next event is still delivered.
        } catch (...) {
        }
    }
    // After destruction no member may be touched, so the flag is left as it is.
    if (*alive)
        FDispatching = false;
}
