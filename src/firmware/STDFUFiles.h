#pragma once
// Image and DFU file library: Intel HEX images, DfuSe files, and images cut
// to a target's memory map for the DFU operations.
//
// For the operations code (C++ callers on any thread)
// ---------------------------------------------------
// Image handles name entries of the table in "firmware/uDfuImage.h"; use it
// instead of copying elements out through STDFUFILES_GetImageElement:
//   DfuImageRead(h, [&](const TDfuImage &img) { ... img.Elements ... });
//   DfuImageSnapshot(h)                 -> std::optional<TDfuImage> copy
//   DfuImageSetElementData(h, i, p, n)  -> store read-back bytes in element i
// Every call locks the image; an image destroyed meanwhile is simply unknown
// (false / nullopt). After STDFUFILES_FilterImageForOperation:
//   - TDfuImage::Sectors lists the sectors of the target that hold image
//     data (for Erase: the sectors to erase), sorted by address, and the
//     MAPPING's sectors have UseForOperation set for exactly those;
//   - TDfuImage::Elements is the data to write (Upgrade) or the ranges to
//     read back into (Upload; the read bytes go into the same elements).
// An image made by STDFUFILES_CreateImageFromMapping covers every sector of
// the map entry with 0xFF bytes (the erased state): one element per run of
// contiguous sectors, starting at the first sector's address.
//
// Conventions
// - Results: STDFUFILES_NOERROR (= STDFU_NOERROR) or one of the codes below.
//   A null out-pointer, an unknown handle (0 included, except for
//   STDFUFILES_DestroyImage) or a handle of the wrong kind is refused with
//   STDFUFILES_BADPARAMETER. STDFUFILES_GetLastErrorText says, for the calling
//   thread, what the last failing call found (e.g. "line 12: checksum mismatch").
// - Paths and names are 8-bit, zero-terminated (local code page).
// - STDFUFILES_CreateNewDFUFile checks that the file can be written; the file
//   itself is written by STDFUFILES_CloseDFUFile under a temporary name in
//   the same folder and renamed into place, so a failure leaves no partial
//   file (an existing file of that name stays until the new one replaces it).

#include "firmware/STDFUTypes.h"

#include <cstdint>
#include <string>

inline constexpr TDfuResult STDFUFILES_NOERROR = STDFU_NOERROR;
inline constexpr TDfuResult STDFUFILES_BADPARAMETER = 0x12341001; // null pointer, unknown handle, bad value
inline constexpr TDfuResult STDFUFILES_OPENFAILED = 0x12341002; // the file cannot be opened or read
inline constexpr TDfuResult STDFUFILES_BADFORMAT = 0x12341003; // not a valid Intel HEX / DfuSe file
inline constexpr TDfuResult STDFUFILES_BADCRC = 0x12341004; // DFU suffix CRC does not match
inline constexpr TDfuResult STDFUFILES_WRITEFAILED = 0x12341005; // the file cannot be created or written
inline constexpr TDfuResult STDFUFILES_BUFFERTOOSMALL = 0x12341006; // element longer than the caller's buffer
inline constexpr TDfuResult STDFUFILES_WRONGMODE = 0x12341007; // appending to a file opened for reading
inline constexpr TDfuResult STDFUFILES_NOMEMORY = 0x12341008; // allocation failed or size limit passed

// Reads an Intel HEX file into a new image for alternate setting nAlternate.
TDfuResult STDFUFILES_ImageFromFile(const char *pPathFile, TDfuHandle *phImage, std::uint8_t nAlternate);
// Target name written to DFU files; at most 255 characters.
TDfuResult STDFUFILES_SetImageName(TDfuHandle hImage, const char *pName);

// Starts a new DFU file (written on close) with the suffix's USB identity.
TDfuResult STDFUFILES_CreateNewDFUFile(const char *pPathFile, TDfuHandle *phFile, std::uint16_t Vid, std::uint16_t Pid,
                                       std::uint16_t Bcd);
// Adds a copy of the image as the next target of the file.
TDfuResult STDFUFILES_AppendImageToDFUFile(TDfuHandle hFile, TDfuHandle hImage);
// Writes a created file (see above) and releases the file handle in every
// case; for an opened file only releases it.
TDfuResult STDFUFILES_CloseDFUFile(TDfuHandle hFile);

// Opens and checks a DfuSe file (CRC included). pVid, pPid and pBcd may be
// null; when given they receive the suffix's identity. pNbImages gets the
// number of targets.
TDfuResult STDFUFILES_OpenExistingDFUFile(const char *pPathFile, TDfuHandle *phFile, std::uint16_t *pVid,
                                          std::uint16_t *pPid, std::uint16_t *pBcd, std::uint8_t *pNbImages);
// A new image holding a copy of target number Rank (0-based) of the file.
TDfuResult STDFUFILES_ReadImageFromDFUFile(TDfuHandle hFile, std::int32_t Rank, TDfuHandle *phImage);
TDfuResult STDFUFILES_GetImageAlternate(TDfuHandle hImage, std::uint8_t *pAlternate);

// A new image covering the whole map entry (see above), named after it and
// for its alternate setting.
TDfuResult STDFUFILES_CreateImageFromMapping(TDfuHandle *phImage, const MAPPING *pMapping);
TDfuResult STDFUFILES_DuplicateImage(TDfuHandle hSource, TDfuHandle *phDest);
// Prepares the image for Operation (DfuOperation::*) on the map entry: every
// data byte must lie in sectors usable for it (Upload: readable, Erase:
// erasable, Upgrade: writable; Detach and Return: any sector), otherwise
// STDFUFILES_BADPARAMETER and nothing changes. Marks the sectors holding data
// (UseForOperation) and clears the others' mark. With bPadToSectors the data
// is widened to whole sectors, filled with 0xFF.
TDfuResult STDFUFILES_FilterImageForOperation(TDfuHandle hImage, MAPPING *pMapping, std::uint32_t Operation,
                                              bool bPadToSectors);

// Number of data bytes of the image (0 for an unknown handle).
std::uint32_t STDFUFILES_GetImageSize(TDfuHandle hImage);
TDfuResult STDFUFILES_GetImageNbElement(TDfuHandle hImage, std::uint32_t *pNbElements);
// Element Rank (0-based). With pElement->Data null, fills Address and
// DataLength. With a buffer, DataLength on entry is the buffer's capacity in
// bytes: if the element is longer nothing is copied, DataLength is set to the
// length needed and STDFUFILES_BUFFERTOOSMALL returned; otherwise the bytes
// are copied and DataLength is set to their number.
TDfuResult STDFUFILES_GetImageElement(TDfuHandle hImage, std::uint32_t Rank, DfuImageElement *pElement);
// Releases the image named by *phImage and zeroes the variable; a variable
// holding 0 is accepted and left alone.
TDfuResult STDFUFILES_DestroyImage(TDfuHandle *phImage);

// What the calling thread's last failing STDFUFILES_ call found.
std::string STDFUFILES_GetLastErrorText();
