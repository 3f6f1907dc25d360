#pragma once
// DfuSe files for DFU operation tests, written through the file library.
#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

#include "firmware/STDFUFiles.h"
#include "firmware/uDfuImage.h"

namespace testsupport {

// Bytes that are never 0xFF, so an erased byte never passes for written data.
inline std::vector<std::uint8_t> DfuPattern(std::size_t ASize, std::uint8_t ASeed)
{
    std::vector<std::uint8_t> bytes(ASize);
    for (std::size_t i = 0; i < ASize; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + ASeed) % 251);
    return bytes;
}

struct TDfuFileTarget {
    std::uint8_t Alternate = 0;
    std::vector<TDfuElement> Elements;
};

// Writes a DfuSe file (0483:DF11, release 2200) holding one image per target.
inline bool WriteDfuFile(const QString &APath, const std::vector<TDfuFileTarget> &ATargets)
{
    const QByteArray path = QFile::encodeName(APath);
    TDfuHandle file = DFU_NO_HANDLE;
    if (STDFUFILES_CreateNewDFUFile(path.constData(), &file, 0x0483, 0xDF11, 0x2200) != STDFU_NOERROR)
        return false;
    bool ok = true;
    for (const TDfuFileTarget &target : ATargets) {
        TDfuImage image;
        image.Alternate = target.Alternate;
        image.Name = "ST...";
        image.Elements = target.Elements;
        TDfuHandle handle = DfuImageRegister(std::move(image));
        ok = ok && STDFUFILES_AppendImageToDFUFile(file, handle) == STDFU_NOERROR;
        STDFUFILES_DestroyImage(&handle);
    }
    return STDFUFILES_CloseDFUFile(file) == STDFU_NOERROR && ok;
}

} // namespace testsupport
