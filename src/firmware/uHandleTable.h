#pragma once

// A thread-safe table of objects handed out under 32-bit handles.
//
// Handles come from a counter that wraps around; 0 (DFU_NO_HANDLE) is never
// issued and a handle still in use is skipped, so a handle names at most one
// object at a time. The table keeps a shared reference to each object: a
// caller that found one may go on using it after another caller took it out.

#include "firmware/STDFUTypes.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

template <typename T>
class THandleTable {
public:
    THandleTable() = default;
    THandleTable(const THandleTable &) = delete;
    THandleTable &operator=(const THandleTable &) = delete;

    // Files the object under a fresh handle and returns it. A null object is
    // not filed and gives DFU_NO_HANDLE.
    TDfuHandle Add(std::shared_ptr<T> AObject)
    {
        if (!AObject)
            return DFU_NO_HANDLE;
        std::lock_guard<std::mutex> guard(FLock);
        return File(std::move(AObject));
    }

    // Check and file in one step under the table lock: when no filed object
    // satisfies AClash(const T &), AMake() builds the object and it is filed
    // under a fresh handle. Gives DFU_NO_HANDLE when an object clashes
    // (AMake is not called) or AMake gives null. An exception from AMake
    // passes to the caller and nothing is filed.
    template <class Clash, class Make>
    TDfuHandle AddUnless(Clash AClash, Make AMake)
    {
        std::lock_guard<std::mutex> guard(FLock);
        for (const auto &entry : FObjects)
            if (AClash(static_cast<const T &>(*entry.second)))
                return DFU_NO_HANDLE;
        std::shared_ptr<T> object = AMake();
        if (!object)
            return DFU_NO_HANDLE;
        return File(std::move(object));
    }

    // The object filed under AHandle; null when there is none.
    std::shared_ptr<T> Find(TDfuHandle AHandle) const
    {
        std::lock_guard<std::mutex> guard(FLock);
        const auto it = FObjects.find(AHandle);
        return it == FObjects.end() ? nullptr : it->second;
    }

    // Removes the object filed under AHandle and gives it back; null when
    // there is none. The handle may be issued again afterwards.
    std::shared_ptr<T> Take(TDfuHandle AHandle)
    {
        std::lock_guard<std::mutex> guard(FLock);
        const auto it = FObjects.find(AHandle);
        if (it == FObjects.end())
            return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        FObjects.erase(it);
        return object;
    }

    std::size_t Count() const
    {
        std::lock_guard<std::mutex> guard(FLock);
        return FObjects.size();
    }

    // Calls AFn(TDfuHandle, const std::shared_ptr<T> &) for every filed
    // object in handle order, under the table lock: AFn must not call back
    // into this table.
    template <class F>
    void ForEach(F AFn) const
    {
        std::lock_guard<std::mutex> guard(FLock);
        for (const auto &entry : FObjects)
            AFn(entry.first, entry.second);
    }

    // The search for the next free handle starts after AHandle. Lets a test
    // walk the counter round without issuing four thousand million handles.
    void SetLastIssued(TDfuHandle AHandle)
    {
        std::lock_guard<std::mutex> guard(FLock);
        FLast = AHandle;
    }

private:
    // Under FLock. The table cannot hold every non-zero handle at once (the
    // map would need far more memory than there is), so the search ends.
    TDfuHandle File(std::shared_ptr<T> AObject)
    {
        do {
            if (++FLast == DFU_NO_HANDLE)
                FLast = DFU_NO_HANDLE + 1;
        } while (FObjects.count(FLast));
        FObjects.emplace(FLast, std::move(AObject));
        return FLast;
    }

    mutable std::mutex FLock;
    TDfuHandle FLast = DFU_NO_HANDLE;
    std::map<TDfuHandle, std::shared_ptr<T>> FObjects;
};
