#pragma once
// The one comparison of an image read back from a device with the file's
// image, element by element. Never reads beyond either element: when one
// side is longer, or one image has more elements, the first address that
// only one side holds is the difference, with the other side's byte missing.
#include <QString>

#include <cstdint>
#include <optional>

#include "firmware/STDFUTypes.h"

struct TDfuImage;

struct TDfuVerifyResult {
    enum class TKind {
        Equal,
        Different,
        ReadElementsUnavailable, // the read image could not be had
        SourceDataUnavailable, // the file's image could not be had
    };
    TKind Kind = TKind::Equal;
    // For Different: the first differing address and the bytes there; a side
    // that holds no byte at that address is nullopt.
    std::uint32_t Address = 0;
    std::optional<std::uint8_t> FileByte;
    std::optional<std::uint8_t> ReadByte;
};

TDfuVerifyResult CompareDfuImages(const TDfuImage &AFileImage, const TDfuImage &AReadImage);
// The same for images of the file library, given by handle.
TDfuVerifyResult CompareDfuImages(TDfuHandle AFileImage, TDfuHandle AReadImage);

// The box text for a difference: "First Difference at address 0x%.8X:\nFile
// byte  is  0x%.2X.\nRead byte is 0x%.2X.", with "missing" for a side
// without a byte there.
QString DfuDifferenceText(const TDfuVerifyResult &AResult);
