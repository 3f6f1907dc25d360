#pragma once
// The image model behind the STDFUFILES_ functions, and the thread-safe table
// that maps 32-bit handles to images and DFU files.
//
// An image is a list of elements (a start address and the bytes from there),
// an alternate setting (the DFU target) and a name. Elements are kept sorted by
// address, never overlap and never touch: contiguous data is one element.
//
// Handles are plain numbers handed out by one counter shared by images and
// files, so a file handle given where an image is expected is refused, and a
// destroyed handle is never valid again until the counter wraps (it skips 0
// and every handle in use). The tables lock internally; an image is kept alive
// by its users while a call works on it, so destroying it from another thread
// is safe.

#include "firmware/STDFUTypes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct TDfuElement {
    uint32_t Address = 0;
    std::vector<uint8_t> Data;

    // One past the last address, 64-bit so that an element ending at 4 GiB is exact.
    uint64_t End() const { return uint64_t(Address) + Data.size(); }
    bool operator==(const TDfuElement &) const = default;
};

// A memory sector of a target, as the device's memory map describes it
// (MAPPINGSECTOR without the flag). Type: DFU_SECTOR_* bits.
struct TDfuImageSector {
    uint32_t StartAddress = 0;
    uint32_t SectorSize = 0;
    uint32_t SectorIndex = 0;
    uint8_t SectorType = 0;

    uint64_t End() const { return uint64_t(StartAddress) + SectorSize; }
    bool operator==(const TDfuImageSector &) const = default;
};

struct TDfuImage {
    uint8_t Alternate = 0;
    std::string Name;
    std::vector<TDfuElement> Elements;
    // Set by FilterDfuImage: the sectors that the filtered-for operation must
    // touch (for an erase, the sectors to erase), in address order, and that
    // operation's code. Empty and -1 until an image is filtered.
    std::vector<TDfuImageSector> Sectors;
    int FilteredFor = -1;

    // Total number of data bytes over all elements.
    uint64_t Size() const;
    bool operator==(const TDfuImage &) const = default;
};

// Adds the bytes at AAddress to AElements (sorted, disjoint, merged), or
// refuses when they overlap data already there or pass the 4 GiB limit.
bool AddDfuImageData(std::vector<TDfuElement> &AElements, uint32_t AAddress, const uint8_t *AData, size_t ALength);

// Restricts AImage to what operation AOperation (a DfuOperation code) may do
// on the sectors ASectors of its target: every data byte must lie in a sector
// with the type bit the operation needs (upload: readable, erase: erasable,
// download: writable; detach and leave need none). On success AImage.Sectors
// holds the sectors that hold data, and with APadToSectors the data is
// widened to whole sectors, the gaps filled with 0xFF (the erased state).
// Data outside usable sectors is refused with AError, never dropped.
bool FilterDfuImage(TDfuImage &AImage, const std::vector<TDfuImageSector> &ASectors, int AOperation, bool APadToSectors,
                    std::string &AError);

// Largest image the library builds from a memory map (all its sectors).
constexpr uint64_t DFU_IMAGE_MAX_MAPPED_BYTES = 64ull * 1024 * 1024;

// ---------------------------------------------------------------------------
// Handle table. Every function is safe to call from any thread.

// Registers an image and returns its new handle (never 0).
uint32_t DfuImageRegister(TDfuImage AImage);
// Forgets the image; false if AHandle names no image.
bool DfuImageRelease(uint32_t AHandle);
bool DfuImageExists(uint32_t AHandle);
// A copy of the image as it is now.
std::optional<TDfuImage> DfuImageSnapshot(uint32_t AHandle);
// Runs AFn on the image under its lock; false (AFn not called) for an unknown
// handle. Keep AFn short: other threads reading the same image wait.
bool DfuImageRead(uint32_t AHandle, const std::function<void(const TDfuImage &)> &AFn);
bool DfuImageUpdate(uint32_t AHandle, const std::function<void(TDfuImage &)> &AFn);
// Overwrites the bytes of element AIndex from its start (a read-back fills the
// image this way); false if the handle, index or length does not fit.
bool DfuImageSetElementData(uint32_t AHandle, size_t AIndex, const uint8_t *AData, size_t ALength);
// Number of images alive (for leak checks in tests).
size_t DfuImageCount();

// DFU files, as the STDFUFILES_ functions keep them between calls.
struct TDfuFileObject {
    enum class TMode { Create, Read } Mode = TMode::Create;
    std::string Path;
    uint16_t Vid = 0, Pid = 0, Bcd = 0;
    std::vector<TDfuImage> Images;
};

uint32_t DfuFileRegister(TDfuFileObject AFile);
bool DfuFileUpdate(uint32_t AHandle, const std::function<void(TDfuFileObject &)> &AFn);
// Removes the file from the table and hands it back (for closing).
std::optional<TDfuFileObject> DfuFileTake(uint32_t AHandle);
size_t DfuFileCount();
