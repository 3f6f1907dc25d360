/*
 * Implements the image and DFU file calls over the image and file tables, naming every object by a
 * handle. Images come from an Intel HEX file, from a target of an opened DFU file, from a memory
 * map entry or as a copy of another image; a file handle is either in Create mode, collecting
 * image copies until STDFUFILES_CloseDFUFile writes them, or in Read mode, holding the targets
 * parsed on opening. Map entries pass through MappingSectors, which yields sorted, non-overlapping
 * sectors, before an image is built from or filtered for them. Calls that allocate run inside
 * Guarded, and failures record their text for the calling thread through Fail.
 */
#include "firmware/STDFUFiles.h"

#include "firmware/uDfuImage.h"
#include "firmware/uDfuSeFile.h"
#include "firmware/uIntelHex.h"

#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// One text per thread; successful calls leave it unchanged, so it describes the last failure,
// which may be older than the last call.
thread_local std::string LastErrorText;

// Returns the code so a caller can record the text and fail in one return statement.
TDfuResult Fail(TDfuResult ACode, const std::string &AText)
{
    LastErrorText = AText;
    return ACode;
}

TDfuResult UnknownImage(TDfuHandle AHandle)
{
    return Fail(STDFUFILES_BADPARAMETER, "unknown image handle " + std::to_string(AHandle));
}

TDfuResult UnknownFile(TDfuHandle AHandle)
{
    return Fail(STDFUFILES_BADPARAMETER, "unknown DFU file handle " + std::to_string(AHandle));
}

// Runs ABody, turning an allocation failure into a result.
template <class F>
TDfuResult Guarded(F &&ABody)
{
    // Only these two exceptions become STDFUFILES_NOMEMORY; any other exception leaves the call.
    try {
        return ABody();
    } catch (const std::bad_alloc &) {
        return Fail(STDFUFILES_NOMEMORY, "out of memory");
    } catch (const std::length_error &) {
        return Fail(STDFUFILES_NOMEMORY, "out of memory");
    }
}

// The map entry's sectors in address order; refuses a null sector table,
// overlapping sectors and sectors past 4 GiB.
bool MappingSectors(const MAPPING *AMapping, std::vector<TDfuImageSector> &ASectors, std::string &AError)
{
    // Cleared first so the caller's vector holds only this map's sectors, also after a failure.
    ASectors.clear();
    if (AMapping->NbSectors > 0 && AMapping->pSectors == nullptr) {
        AError = "map entry has sectors but no sector table";
        return false;
    }
    // Bounds the loop over the caller's table before any sector is read.
    constexpr uint32_t MaxSectors = 65536;
    if (AMapping->NbSectors > MaxSectors) {
        AError = "map entry has too many sectors (" + std::to_string(AMapping->NbSectors) + ")";
        return false;
    }
    for (uint32_t i = 0; i < AMapping->NbSectors; ++i) {
        const MAPPINGSECTOR &s = AMapping->pSectors[i];
        // A zero-size sector is neither checked nor listed, so it can never be marked for an
        // operation.
        if (s.dwSectorSize == 0)
            continue;
        // Summed in 64 bits so the end cannot wrap: start 0xFFFFF000 with size 0x1000 ends exactly
        // at 4 GiB and is accepted, while size 0x1001 is refused.
        if (uint64_t(s.dwStartAddress) + s.dwSectorSize > (uint64_t(1) << 32)) {
            AError = "map sector " + std::to_string(i) + " passes 4 GiB";
            return false;
        }
        ASectors.push_back({s.dwStartAddress, s.dwSectorSize, s.dwSectorIndex, s.bSectorType});
    }
    std::sort(ASectors.begin(), ASectors.end(),
              [](const TDfuImageSector &a, const TDfuImageSector &b) { return a.StartAddress < b.StartAddress; });
    // The sectors are sorted by start, so comparing each with the next one is enough to find an
    // overlap.
    for (size_t i = 1; i < ASectors.size(); ++i)
        if (ASectors[i - 1].End() > ASectors[i].StartAddress) {
            AError = "map sectors overlap";
            return false;
        }
    return true;
}

std::string MappingName(const MAPPING *AMapping)
{
    // The name array need not hold a terminating zero; strnlen stops at the array's size.
    return std::string(AMapping->Name, strnlen(AMapping->Name, sizeof AMapping->Name));
}

} // namespace

std::string STDFUFILES_GetLastErrorText()
{
    return LastErrorText;
}

TDfuResult STDFUFILES_ImageFromFile(const char *pPathFile, TDfuHandle *phImage, uint8_t nAlternate)
{
    return Guarded([&]() -> TDfuResult {
        if (!pPathFile || !phImage)
            return Fail(STDFUFILES_BADPARAMETER, "null path or image pointer");
        std::string text, error;
        // A file that cannot be read gives STDFUFILES_OPENFAILED, one that reads but does not
        // parse gives STDFUFILES_BADFORMAT.
        if (!ReadWholeFile(pPathFile, INTEL_HEX_MAX_FILE_BYTES, text, error))
            return Fail(STDFUFILES_OPENFAILED, error);
        TIntelHexData hex;
        if (!ParseIntelHex(text, hex, error))
            return Fail(STDFUFILES_BADFORMAT, error);
        TDfuImage image;
        image.Alternate = nAlternate;
        // The image starts with no name and no sectors; only the parsed elements and the alternate
        // setting are set.
        image.Elements = std::move(hex.Elements);
        *phImage = DfuImageRegister(std::move(image));
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_SetImageName(TDfuHandle hImage, const char *pName)
{
    return Guarded([&]() -> TDfuResult {
        if (!pName)
            return Fail(STDFUFILES_BADPARAMETER, "null name");
        // Scanning at most one character past the limit finds an over-long name without reading
        // the whole string.
        const size_t length = strnlen(pName, DFUSE_NAME_SIZE + 1);
        if (length > DFUSE_NAME_SIZE)
            return Fail(STDFUFILES_BADPARAMETER, "image name longer than 255 characters");
        // The name is stored only after the length check, so a refused name leaves the image's old
        // name.
        if (!DfuImageUpdate(hImage, [&](TDfuImage &image) { image.Name.assign(pName, length); }))
            return UnknownImage(hImage);
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_CreateNewDFUFile(const char *pPathFile, TDfuHandle *phFile, uint16_t Vid, uint16_t Pid,
                                       uint16_t Bcd)
{
    return Guarded([&]() -> TDfuResult {
        if (!pPathFile || !phFile)
            return Fail(STDFUFILES_BADPARAMETER, "null path or file pointer");
        if (!*pPathFile)
            return Fail(STDFUFILES_BADPARAMETER, "empty path");
        {
            // Proves now that the folder takes the file; nothing is left behind.
            QSaveFile probe(QString::fromLocal8Bit(pPathFile));
            if (!probe.open(QIODevice::WriteOnly))
                return Fail(STDFUFILES_WRITEFAILED,
                            std::string("cannot create ") + pPathFile + ": " + probe.errorString().toStdString());
            // Discards the temporary file without committing, so a file already at the path is not
            // touched.
            probe.cancelWriting();
        }
        TDfuFileObject file;
        file.Mode = TDfuFileObject::TMode::Create;
        file.Path = pPathFile;
        file.Vid = Vid;
        file.Pid = Pid;
        file.Bcd = Bcd;
        *phFile = DfuFileRegister(std::move(file));
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_AppendImageToDFUFile(TDfuHandle hFile, TDfuHandle hImage)
{
    return Guarded([&]() -> TDfuResult {
        // A copy is taken, so later changes to the source image do not reach the file.
        std::optional<TDfuImage> image = DfuImageSnapshot(hImage);
        if (!image)
            return UnknownImage(hImage);
        // The appended copy carries no sector list or filter state from an earlier filtering.
        image->Sectors.clear();
        image->FilteredFor = -1;
        TDfuResult result = STDFUFILES_NOERROR;
        const bool known = DfuFileUpdate(hFile, [&](TDfuFileObject &file) {
            if (file.Mode != TDfuFileObject::TMode::Create) {
                result = Fail(STDFUFILES_WRONGMODE, "DFU file was opened for reading");
                return;
            }
            // The file's image count must fit the single byte that STDFUFILES_OpenExistingDFUFile
            // reports it in.
            if (file.Images.size() >= 255) {
                result = Fail(STDFUFILES_BADPARAMETER, "a DFU file holds at most 255 images");
                return;
            }
            // Adds the prefix and suffix, then for each target its prefix, data and one element
            // header per element, the new image included; the check comes before push_back, so a
            // refused append leaves the file as it was.
            uint64_t total = DFUSE_PREFIX_SIZE + DFU_SUFFIX_SIZE;
            for (const TDfuImage &i : file.Images)
                total += DFUSE_TARGET_PREFIX_SIZE + i.Size() + DFUSE_ELEMENT_HEADER_SIZE * i.Elements.size();
            total += DFUSE_TARGET_PREFIX_SIZE + image->Size() + DFUSE_ELEMENT_HEADER_SIZE * image->Elements.size();
            if (total > DFUSE_MAX_FILE_BYTES) {
                result = Fail(STDFUFILES_NOMEMORY,
                              "DFU file would pass " + std::to_string(DFUSE_MAX_FILE_BYTES) + " bytes");
                return;
            }
            file.Images.push_back(std::move(*image));
        });
        // known is false only for an unknown file handle; otherwise result holds what the callback
        // decided.
        if (!known)
            return UnknownFile(hFile);
        return result;
    });
}

TDfuResult STDFUFILES_CloseDFUFile(TDfuHandle hFile)
{
    return Guarded([&]() -> TDfuResult {
        // Taking the file out of the table first releases the handle even when writing fails; its
        // images go with it.
        std::optional<TDfuFileObject> file = DfuFileTake(hFile);
        if (!file)
            return UnknownFile(hFile);
        // A file opened for reading has nothing to write.
        if (file->Mode != TDfuFileObject::TMode::Create)
            return STDFUFILES_NOERROR;
        TDfuSeContent content;
        content.Vid = file->Vid;
        content.Pid = file->Pid;
        content.Bcd = file->Bcd;
        content.Images = std::move(file->Images);
        std::string error;
        if (!WriteDfuSeFile(file->Path, content, error))
            return Fail(STDFUFILES_WRITEFAILED, error);
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_OpenExistingDFUFile(const char *pPathFile, TDfuHandle *phFile, uint16_t *pVid, uint16_t *pPid,
                                          uint16_t *pBcd, uint8_t *pNbImages)
{
    return Guarded([&]() -> TDfuResult {
        // The identity pointers may be null; the image count pointer may not.
        if (!pPathFile || !phFile || !pNbImages)
            return Fail(STDFUFILES_BADPARAMETER, "null path, file or count pointer");
        std::string bytes, error;
        if (!ReadWholeFile(pPathFile, DFUSE_MAX_FILE_BYTES, bytes, error))
            return Fail(STDFUFILES_OPENFAILED, error);
        TDfuSeContent content;
        TDfuSeInfo info;
        if (!ParseDfuSe(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), content, info, false, error))
            return Fail(STDFUFILES_BADFORMAT, std::string(pPathFile) + ": " + error);
        // The CRC is checked after parsing, so a mismatch gets its own code and a text showing
        // both values.
        if (!info.CrcOk()) {
            char text[96];
            std::snprintf(text, sizeof text, ": CRC mismatch (file has 0x%08X, computed 0x%08X)",
                          unsigned(info.StoredCrc), unsigned(info.ComputedCrc));
            return Fail(STDFUFILES_BADCRC, pPathFile + std::string(text));
        }
        // Read mode makes later appends to this handle fail with STDFUFILES_WRONGMODE.
        TDfuFileObject file;
        file.Mode = TDfuFileObject::TMode::Read;
        file.Path = pPathFile;
        file.Vid = content.Vid;
        file.Pid = content.Pid;
        file.Bcd = content.Bcd;
        file.Images = std::move(content.Images);
        const auto count = uint8_t(file.Images.size());
        if (pVid)
            *pVid = file.Vid;
        if (pPid)
            *pPid = file.Pid;
        if (pBcd)
            *pBcd = file.Bcd;
        *pNbImages = count;
        *phFile = DfuFileRegister(std::move(file));
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_ReadImageFromDFUFile(TDfuHandle hFile, int32_t Rank, TDfuHandle *phImage)
{
    return Guarded([&]() -> TDfuResult {
        if (!phImage)
            return Fail(STDFUFILES_BADPARAMETER, "null image pointer");
        std::optional<TDfuImage> image;
        // The target is copied while the file is locked; no mode check is made, so targets already
        // appended to a created file can be read too.
        if (!DfuFileUpdate(hFile, [&](TDfuFileObject &file) {
                if (Rank >= 0 && size_t(Rank) < file.Images.size())
                    image = file.Images[size_t(Rank)];
            }))
            return UnknownFile(hFile);
        // A negative Rank or one past the last target leaves image empty and is refused.
        if (!image)
            return Fail(STDFUFILES_BADPARAMETER, "no image " + std::to_string(Rank) + " in the DFU file");
        *phImage = DfuImageRegister(std::move(*image));
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_GetImageAlternate(TDfuHandle hImage, uint8_t *pAlternate)
{
    if (!pAlternate)
        return Fail(STDFUFILES_BADPARAMETER, "null alternate pointer");
    if (!DfuImageRead(hImage, [&](const TDfuImage &image) { *pAlternate = image.Alternate; }))
        return UnknownImage(hImage);
    return STDFUFILES_NOERROR;
}

TDfuResult STDFUFILES_CreateImageFromMapping(TDfuHandle *phImage, const MAPPING *pMapping)
{
    return Guarded([&]() -> TDfuResult {
        if (!phImage || !pMapping)
            return Fail(STDFUFILES_BADPARAMETER, "null image or map pointer");
        std::vector<TDfuImageSector> sectors;
        std::string error;
        if (!MappingSectors(pMapping, sectors, error))
            return Fail(STDFUFILES_BADPARAMETER, error);
        uint64_t total = 0;
        for (const TDfuImageSector &s : sectors)
            total += s.SectorSize;
        // The sum is checked before any 0xFF buffer is allocated; two sectors of 0x4000 bytes give
        // 0x8000.
        if (total > DFU_IMAGE_MAX_MAPPED_BYTES)
            return Fail(STDFUFILES_NOMEMORY, "map entry covers " + std::to_string(total) + " bytes");
        TDfuImage image;
        image.Alternate = pMapping->nAlternate;
        image.Name = MappingName(pMapping);
        // Sectors come sorted by address from MappingSectors, so the data is added in address
        // order.
        for (const TDfuImageSector &s : sectors) {
            const std::vector<uint8_t> erased(s.SectorSize, 0xFF);
            AddDfuImageData(image.Elements, s.StartAddress, erased.data(), erased.size());
        }
        *phImage = DfuImageRegister(std::move(image));
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_DuplicateImage(TDfuHandle hSource, TDfuHandle *phDest)
{
    return Guarded([&]() -> TDfuResult {
        if (!phDest)
            return Fail(STDFUFILES_BADPARAMETER, "null image pointer");
        std::optional<TDfuImage> image = DfuImageSnapshot(hSource);
        if (!image)
            return UnknownImage(hSource);
        *phDest = DfuImageRegister(std::move(*image));
        return STDFUFILES_NOERROR;
    });
}

TDfuResult STDFUFILES_FilterImageForOperation(TDfuHandle hImage, MAPPING *pMapping, uint32_t Operation,
                                              bool bPadToSectors)
{
    return Guarded([&]() -> TDfuResult {
        if (!pMapping)
            return Fail(STDFUFILES_BADPARAMETER, "null map pointer");
        // Operation numbers run from 0 up to DfuOperation::Upgrade; larger values are refused.
        if (Operation > DfuOperation::Upgrade)
            return Fail(STDFUFILES_BADPARAMETER, "unknown operation " + std::to_string(Operation));
        std::vector<TDfuImageSector> sectors;
        std::string error;
        if (!MappingSectors(pMapping, sectors, error))
            return Fail(STDFUFILES_BADPARAMETER, error);
        bool filtered = false;
        std::vector<TDfuImageSector> marked;
        const bool known = DfuImageUpdate(hImage, [&](TDfuImage &image) {
            // Filtering works on a copy, so a refused image keeps its elements and sectors
            // unchanged.
            TDfuImage work = image;
            filtered = FilterDfuImage(work, sectors, int(Operation), bPadToSectors, error);
            if (filtered) {
                // The marked sectors are copied while the image is locked, because the caller's
                // map is updated after the lock is released.
                marked = work.Sectors;
                image = std::move(work);
            }
        });
        if (!known)
            return UnknownImage(hImage);
        if (!filtered)
            return Fail(STDFUFILES_BADPARAMETER, error);
        // Each sector's mark is cleared first, then set when its start address matches a sector
        // the filter kept; zero-size sectors stay unmarked.
        for (uint32_t i = 0; i < pMapping->NbSectors; ++i) {
            MAPPINGSECTOR &s = pMapping->pSectors[i];
            s.UseForOperation = 0;
            if (s.dwSectorSize == 0)
                continue;
            for (const TDfuImageSector &m : marked)
                if (m.StartAddress == s.dwStartAddress)
                    s.UseForOperation = 1;
        }
        return STDFUFILES_NOERROR;
    });
}

uint32_t STDFUFILES_GetImageSize(TDfuHandle hImage)
{
    uint64_t size = 0;
    // An unknown handle gives 0, the same as an empty image; only the recorded error text tells
    // them apart.
    if (!DfuImageRead(hImage, [&](const TDfuImage &image) { size = image.Size(); })) {
        LastErrorText = "unknown image handle " + std::to_string(hImage);
        return 0;
    }
    // Sizes above 32 bits are clamped to UINT32_MAX instead of being truncated.
    return uint32_t(std::min<uint64_t>(size, UINT32_MAX));
}

TDfuResult STDFUFILES_GetImageNbElement(TDfuHandle hImage, uint32_t *pNbElements)
{
    if (!pNbElements)
        return Fail(STDFUFILES_BADPARAMETER, "null count pointer");
    if (!DfuImageRead(hImage, [&](const TDfuImage &image) { *pNbElements = uint32_t(image.Elements.size()); }))
        return UnknownImage(hImage);
    return STDFUFILES_NOERROR;
}

TDfuResult STDFUFILES_GetImageElement(TDfuHandle hImage, uint32_t Rank, DfuImageElement *pElement)
{
    if (!pElement)
        return Fail(STDFUFILES_BADPARAMETER, "null element pointer");
    TDfuResult result = STDFUFILES_NOERROR;
    if (!DfuImageRead(hImage, [&](const TDfuImage &image) {
            // Rank counts from 0; a Rank equal to the element count or more is refused.
            if (Rank >= image.Elements.size()) {
                result = Fail(STDFUFILES_BADPARAMETER, "no element " + std::to_string(Rank) + " in the image");
                return;
            }
            const TDfuElement &e = image.Elements[Rank];
            const auto length = uint32_t(e.Data.size());
            // Address is filled before the buffer check, so a too-small buffer still reports the
            // address and the length needed.
            pElement->Address = e.Address;
            if (pElement->Data != nullptr) {
                if (pElement->DataLength < length) {
                    result = Fail(STDFUFILES_BUFFERTOOSMALL,
                                  "element " + std::to_string(Rank) + " holds " + std::to_string(length)
                                      + " bytes, the buffer " + std::to_string(pElement->DataLength));
                    pElement->DataLength = length;
                    return;
                }
                // An empty element copies nothing, so an empty vector's data pointer is never
                // passed to memcpy.
                if (length > 0)
                    std::memcpy(pElement->Data, e.Data.data(), length);
            }
            pElement->DataLength = length;
        }))
        return UnknownImage(hImage);
    return result;
}

TDfuResult STDFUFILES_DestroyImage(TDfuHandle *phImage)
{
    if (!phImage)
        return Fail(STDFUFILES_BADPARAMETER, "null image pointer");
    if (*phImage == DFU_NO_HANDLE)
        return STDFUFILES_NOERROR;
    // When the release fails the caller's variable keeps its value.
    if (!DfuImageRelease(*phImage))
        return UnknownImage(*phImage);
    *phImage = DFU_NO_HANDLE;
    return STDFUFILES_NOERROR;
}
