#pragma once
// DfuSe files: a prefix ("DfuSe", version 1, image size, target count), one
// block per target ("Target", alternate setting, named flag, 255-byte name,
// target size, element count, then per element its address, size and data),
// and the 16-byte DFU suffix (bcdDevice, idProduct, idVendor, bcdDFU 0x011A,
// "UFD", length 16, CRC-32). All numbers are little-endian.
//
// The writer puts the file size without the suffix into the prefix's image
// size; the reader accepts that and the full file size, as both are found in
// files made by other tools.

#include "firmware/uDfuImage.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t DFUSE_PREFIX_SIZE = 11;
constexpr size_t DFUSE_TARGET_PREFIX_SIZE = 274;
constexpr size_t DFUSE_ELEMENT_HEADER_SIZE = 8;
constexpr size_t DFU_SUFFIX_SIZE = 16;
constexpr size_t DFUSE_NAME_SIZE = 255;
constexpr uint16_t DFUSE_BCD_DFU = 0x011A;
// Largest DfuSe file read or written (the image size field is 32-bit anyway).
constexpr uint64_t DFUSE_MAX_FILE_BYTES = 512ull * 1024 * 1024;

struct TDfuSeContent {
    uint16_t Vid = 0;
    uint16_t Pid = 0;
    uint16_t Bcd = 0;
    uint16_t BcdDfu = DFUSE_BCD_DFU;
    std::vector<TDfuImage> Images; // one per target; Sectors are not stored
};

// What the reader found besides the content, for reports.
struct TDfuSeInfo {
    uint32_t ImageSizeField = 0; // as stored in the prefix
    bool ImageSizeHasSuffix = false;
    uint32_t StoredCrc = 0;
    uint32_t ComputedCrc = 0;
    bool CrcOk() const { return StoredCrc == ComputedCrc; }
};

// The DFU suffix CRC: CRC-32 (reflected, polynomial 0xEDB88320, start
// 0xFFFFFFFF) without the final inversion, over everything before the CRC.
uint32_t DfuCrc32(const uint8_t *AData, size_t ALength, uint32_t ACrc = 0xFFFFFFFFu);

// Serialises AContent; false with AError when a name or size does not fit.
bool BuildDfuSe(const TDfuSeContent &AContent, std::vector<uint8_t> &ABytes, std::string &AError);

// Parses a whole DfuSe file. With ARequireCrc a CRC mismatch is an error;
// without it the mismatch is only reported through AInfo.
bool ParseDfuSe(const uint8_t *AData, size_t ALength, TDfuSeContent &AContent, TDfuSeInfo &AInfo, bool ARequireCrc,
                std::string &AError);

// Writes AContent to APath under a temporary name in the same folder and
// renames it into place, so a failure never leaves a partial file.
bool WriteDfuSeFile(const std::string &APath, const TDfuSeContent &AContent, std::string &AError);

bool ReadDfuSeFile(const std::string &APath, TDfuSeContent &AContent, TDfuSeInfo &AInfo, bool ARequireCrc,
                   std::string &AError);
