#include "firmware/uDfuImage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

constexpr int OpDetach = int(DfuOperation::Detach);
constexpr int OpReturn = int(DfuOperation::Return);
constexpr int OpUpload = int(DfuOperation::Upload);
constexpr int OpErase = int(DfuOperation::Erase);
constexpr int OpUpgrade = int(DfuOperation::Upgrade);

constexpr uint64_t AddressSpace = uint64_t(1) << 32;

std::string Hex32(uint64_t AValue)
{
    char buf[24]; // room for a full 64-bit value
    std::snprintf(buf, sizeof buf, "0x%08" PRIX64, AValue);
    return buf;
}

} // namespace

uint64_t TDfuImage::Size() const
{
    uint64_t total = 0;
    for (const TDfuElement &e : Elements)
        total += e.Data.size();
    return total;
}

bool AddDfuImageData(std::vector<TDfuElement> &AElements, uint32_t AAddress, const uint8_t *AData, size_t ALength)
{
    if (ALength == 0)
        return true;
    const uint64_t end = uint64_t(AAddress) + ALength;
    if (end > AddressSpace)
        return false;
    // First element that starts above AAddress; the one before may touch us.
    auto next = std::upper_bound(AElements.begin(), AElements.end(), AAddress,
                                 [](uint32_t a, const TDfuElement &e) { return a < e.Address; });
    if (next != AElements.end() && next->Address < end)
        return false;
    if (next != AElements.begin()) {
        auto prev = std::prev(next);
        if (prev->End() > AAddress)
            return false;
        if (prev->End() == AAddress) {
            prev->Data.insert(prev->Data.end(), AData, AData + ALength);
            if (next != AElements.end() && next->Address == end) {
                prev->Data.insert(prev->Data.end(), next->Data.begin(), next->Data.end());
                AElements.erase(next);
            }
            return true;
        }
    }
    if (next != AElements.end() && next->Address == end) {
        next->Data.insert(next->Data.begin(), AData, AData + ALength);
        next->Address = AAddress;
        return true;
    }
    TDfuElement element;
    element.Address = AAddress;
    element.Data.assign(AData, AData + ALength);
    AElements.insert(next, std::move(element));
    return true;
}

bool FilterDfuImage(TDfuImage &AImage, const std::vector<TDfuImageSector> &ASectors, int AOperation, bool APadToSectors,
                    std::string &AError)
{
    uint8_t need = 0;
    const char *what = "";
    switch (AOperation) {
    case OpUpload:
        need = DFU_SECTOR_READABLE;
        what = "readable";
        break;
    case OpErase:
        need = DFU_SECTOR_ERASABLE;
        what = "erasable";
        break;
    case OpUpgrade:
        need = DFU_SECTOR_WRITABLE;
        what = "writable";
        break;
    case OpDetach:
    case OpReturn:
        need = 0;
        what = "mapped";
        break;
    default: AError = "unknown operation " + std::to_string(AOperation); return false;
    }

    std::vector<TDfuImageSector> sectors;
    sectors.reserve(ASectors.size());
    for (const TDfuImageSector &s : ASectors)
        if (s.SectorSize != 0)
            sectors.push_back(s);
    std::sort(sectors.begin(), sectors.end(),
              [](const TDfuImageSector &a, const TDfuImageSector &b) { return a.StartAddress < b.StartAddress; });
    for (size_t i = 0; i < sectors.size(); ++i) {
        if (sectors[i].End() > AddressSpace) {
            AError = "memory map sector at " + Hex32(sectors[i].StartAddress) + " passes 4 GiB";
            return false;
        }
        if (i > 0 && sectors[i - 1].End() > sectors[i].StartAddress) {
            AError = "memory map sectors overlap at " + Hex32(sectors[i].StartAddress);
            return false;
        }
    }

    std::vector<bool> used(sectors.size(), false);
    for (const TDfuElement &e : AImage.Elements) {
        uint64_t pos = e.Address;
        while (pos < e.End()) {
            auto it = std::upper_bound(sectors.begin(), sectors.end(), pos,
                                       [](uint64_t a, const TDfuImageSector &s) { return a < s.StartAddress; });
            if (it == sectors.begin() || std::prev(it)->End() <= pos || (std::prev(it)->SectorType & need) != need) {
                AError = "data at " + Hex32(pos) + " lies outside the target's " + what + " sectors";
                return false;
            }
            --it;
            used[size_t(it - sectors.begin())] = true;
            pos = it->End();
        }
    }

    std::vector<TDfuImageSector> marked;
    uint64_t markedBytes = 0;
    for (size_t i = 0; i < sectors.size(); ++i)
        if (used[i]) {
            marked.push_back(sectors[i]);
            markedBytes += sectors[i].SectorSize;
        }

    if (APadToSectors) {
        if (markedBytes > DFU_IMAGE_MAX_MAPPED_BYTES) {
            AError = "sectors too large to pad (" + std::to_string(markedBytes) + " bytes)";
            return false;
        }
        std::vector<TDfuElement> padded;
        for (const TDfuImageSector &s : marked) {
            std::vector<uint8_t> bytes(s.SectorSize, 0xFF);
            for (const TDfuElement &e : AImage.Elements) {
                const uint64_t from = std::max<uint64_t>(e.Address, s.StartAddress);
                const uint64_t to = std::min<uint64_t>(e.End(), s.End());
                if (from < to)
                    std::memcpy(bytes.data() + (from - s.StartAddress), e.Data.data() + (from - e.Address),
                                size_t(to - from));
            }
            AddDfuImageData(padded, s.StartAddress, bytes.data(), bytes.size());
        }
        AImage.Elements = std::move(padded);
    }
    AImage.Sectors = std::move(marked);
    AImage.FilteredFor = AOperation;
    return true;
}

// ---------------------------------------------------------------------------

namespace {

struct TImageSlot {
    std::mutex Lock;
    TDfuImage Image;
};

struct TTables {
    std::mutex Lock;
    uint32_t Last = 0;
    std::map<uint32_t, std::shared_ptr<TImageSlot>> Images;
    std::map<uint32_t, std::shared_ptr<TDfuFileObject>> Files;

    // Under Lock: the next handle that is neither 0 nor in use.
    uint32_t NextHandle()
    {
        for (;;) {
            ++Last;
            if (Last != 0 && !Images.count(Last) && !Files.count(Last))
                return Last;
        }
    }
};

TTables &Tables()
{
    static TTables tables;
    return tables;
}

// Serialises work on file objects (appending, closing); files are used by one
// caller at a time in practice, so one lock for all of them is enough.
std::mutex &FileObjectLock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<TImageSlot> FindImage(uint32_t AHandle)
{
    if (AHandle == 0)
        return nullptr;
    TTables &t = Tables();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Images.find(AHandle);
    return it == t.Images.end() ? nullptr : it->second;
}

} // namespace

uint32_t DfuImageRegister(TDfuImage AImage)
{
    auto slot = std::make_shared<TImageSlot>();
    slot->Image = std::move(AImage);
    TTables &t = Tables();
    std::lock_guard<std::mutex> guard(t.Lock);
    const uint32_t handle = t.NextHandle();
    t.Images.emplace(handle, std::move(slot));
    return handle;
}

bool DfuImageRelease(uint32_t AHandle)
{
    std::shared_ptr<TImageSlot> slot; // freed outside the table lock
    TTables &t = Tables();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Images.find(AHandle);
    if (it == t.Images.end())
        return false;
    slot = std::move(it->second);
    t.Images.erase(it);
    return true;
}

bool DfuImageExists(uint32_t AHandle)
{
    return FindImage(AHandle) != nullptr;
}

std::optional<TDfuImage> DfuImageSnapshot(uint32_t AHandle)
{
    auto slot = FindImage(AHandle);
    if (!slot)
        return std::nullopt;
    std::lock_guard<std::mutex> guard(slot->Lock);
    return slot->Image;
}

bool DfuImageRead(uint32_t AHandle, const std::function<void(const TDfuImage &)> &AFn)
{
    auto slot = FindImage(AHandle);
    if (!slot)
        return false;
    std::lock_guard<std::mutex> guard(slot->Lock);
    AFn(slot->Image);
    return true;
}

bool DfuImageUpdate(uint32_t AHandle, const std::function<void(TDfuImage &)> &AFn)
{
    auto slot = FindImage(AHandle);
    if (!slot)
        return false;
    std::lock_guard<std::mutex> guard(slot->Lock);
    AFn(slot->Image);
    return true;
}

bool DfuImageSetElementData(uint32_t AHandle, size_t AIndex, const uint8_t *AData, size_t ALength)
{
    auto slot = FindImage(AHandle);
    if (!slot)
        return false;
    std::lock_guard<std::mutex> guard(slot->Lock);
    if (AIndex >= slot->Image.Elements.size())
        return false;
    std::vector<uint8_t> &data = slot->Image.Elements[AIndex].Data;
    if (ALength > data.size() || (ALength > 0 && AData == nullptr))
        return false;
    if (ALength > 0)
        std::memcpy(data.data(), AData, ALength);
    return true;
}

size_t DfuImageCount()
{
    TTables &t = Tables();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.Images.size();
}

uint32_t DfuFileRegister(TDfuFileObject AFile)
{
    auto file = std::make_shared<TDfuFileObject>(std::move(AFile));
    TTables &t = Tables();
    std::lock_guard<std::mutex> guard(t.Lock);
    const uint32_t handle = t.NextHandle();
    t.Files.emplace(handle, std::move(file));
    return handle;
}

bool DfuFileUpdate(uint32_t AHandle, const std::function<void(TDfuFileObject &)> &AFn)
{
    std::shared_ptr<TDfuFileObject> file;
    {
        TTables &t = Tables();
        std::lock_guard<std::mutex> guard(t.Lock);
        auto it = t.Files.find(AHandle);
        if (it == t.Files.end())
            return false;
        file = it->second;
    }
    std::lock_guard<std::mutex> guard(FileObjectLock());
    AFn(*file);
    return true;
}

std::optional<TDfuFileObject> DfuFileTake(uint32_t AHandle)
{
    std::shared_ptr<TDfuFileObject> file;
    {
        TTables &t = Tables();
        std::lock_guard<std::mutex> guard(t.Lock);
        auto it = t.Files.find(AHandle);
        if (it == t.Files.end())
            return std::nullopt;
        file = std::move(it->second);
        t.Files.erase(it);
    }
    std::lock_guard<std::mutex> guard(FileObjectLock());
    return std::move(*file);
}

size_t DfuFileCount()
{
    TTables &t = Tables();
    std::lock_guard<std::mutex> guard(t.Lock);
    return t.Files.size();
}
