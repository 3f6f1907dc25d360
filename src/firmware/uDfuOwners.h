#pragma once
// Owners of the DFU libraries' handles: each releases what it holds when it
// goes, so no early return leaks one and nothing is released twice. Move-only.
#include "firmware/STDFU.h"
#include "firmware/STDFUFiles.h"
#include "firmware/STDFUPRT.h"
#include "firmware/STDFUTypes.h"

#include <utility>

// An image or DFU file handle of the file library, or a device handle of the
// device library; Release is the library call that frees that kind.
template <TDfuResult (*Release)(TDfuHandle *)>
class TDfuHandleOwner {
public:
    TDfuHandleOwner() = default;
    explicit TDfuHandleOwner(TDfuHandle AHandle) : FHandle(AHandle) { }
    ~TDfuHandleOwner() { Reset(); }
    TDfuHandleOwner(TDfuHandleOwner &&AOther) noexcept : FHandle(AOther.Take()) { }
    TDfuHandleOwner &operator=(TDfuHandleOwner &&AOther) noexcept
    {
        if (this != &AOther)
            Reset(AOther.Take());
        return *this;
    }
    TDfuHandleOwner(const TDfuHandleOwner &) = delete;
    TDfuHandleOwner &operator=(const TDfuHandleOwner &) = delete;

    TDfuHandle Get() const { return FHandle; }
    explicit operator bool() const { return FHandle != DFU_NO_HANDLE; }
    // For the libraries' out-parameters: releases what is held first.
    TDfuHandle *Receive()
    {
        Reset();
        return &FHandle;
    }
    // Gives the handle up without releasing it.
    TDfuHandle Take() { return std::exchange(FHandle, DFU_NO_HANDLE); }
    void Reset(TDfuHandle AHandle = DFU_NO_HANDLE)
    {
        TDfuHandle old = std::exchange(FHandle, AHandle);
        if (old != DFU_NO_HANDLE)
            Release(&old);
    }

private:
    TDfuHandle FHandle = DFU_NO_HANDLE;
};

inline TDfuResult DfuCloseFileHandle(TDfuHandle *AFile)
{
    return STDFUFILES_CloseDFUFile(*AFile);
}

using TDfuImageOwner = TDfuHandleOwner<STDFUFILES_DestroyImage>;
using TDfuFileOwner = TDfuHandleOwner<DfuCloseFileHandle>;
using TDfuDeviceOwner = TDfuHandleOwner<STDFU_Close>;

// A device's target map made by STDFUPRT_CreateMappingFromDevice.
class TDfuMappingOwner {
public:
    TDfuMappingOwner() = default;
    ~TDfuMappingOwner() { Reset(); }
    TDfuMappingOwner(TDfuMappingOwner &&AOther) noexcept
        : FMapping(std::exchange(AOther.FMapping, nullptr)), FCount(std::exchange(AOther.FCount, 0u))
    {
    }
    TDfuMappingOwner &operator=(TDfuMappingOwner &&AOther) noexcept
    {
        if (this != &AOther) {
            Reset();
            FMapping = std::exchange(AOther.FMapping, nullptr);
            FCount = std::exchange(AOther.FCount, 0u);
        }
        return *this;
    }
    TDfuMappingOwner(const TDfuMappingOwner &) = delete;
    TDfuMappingOwner &operator=(const TDfuMappingOwner &) = delete;

    // Reads the map of every alternate setting of the device, replacing the
    // one held; on failure nothing is held.
    TDfuResult Load(const char *ADevicePath)
    {
        // The new map is made before the old one goes, so the two never
        // share an address: a stale pointer to the old map stays unknown.
        MAPPING *mapping = nullptr;
        std::uint32_t count = 0;
        const TDfuResult result = STDFUPRT_CreateMappingFromDevice(ADevicePath, &mapping, &count);
        Reset();
        if (result != STDFU_NOERROR) {
            STDFUPRT_DestroyMapping(&mapping);
            return result;
        }
        FMapping = mapping;
        FCount = count;
        return result;
    }
    MAPPING *Get() const { return FMapping; }
    std::uint32_t Count() const { return FCount; }
    // The entry of an alternate setting; null when there is none.
    MAPPING *Entry(std::int64_t AIndex) const
    {
        return FMapping && AIndex >= 0 && AIndex < std::int64_t(FCount) ? &FMapping[AIndex] : nullptr;
    }
    void Reset()
    {
        STDFUPRT_DestroyMapping(&FMapping);
        FCount = 0;
    }

private:
    MAPPING *FMapping = nullptr;
    std::uint32_t FCount = 0;
};
