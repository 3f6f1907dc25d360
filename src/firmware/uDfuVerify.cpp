#include "firmware/uDfuVerify.h"

#include <algorithm>
#include <vector>

#include "firmware/uDfuImage.h"

namespace {

TDfuVerifyResult Difference(std::uint64_t AAddress, std::optional<std::uint8_t> AFile,
                            std::optional<std::uint8_t> ARead)
{
    TDfuVerifyResult r;
    r.Kind = TDfuVerifyResult::TKind::Different;
    r.Address = static_cast<std::uint32_t>(AAddress);
    r.FileByte = AFile;
    r.ReadByte = ARead;
    return r;
}

std::optional<std::uint8_t> ByteAt(const TDfuElement &AElement, std::uint64_t AAddress)
{
    if (AAddress < AElement.Address || AAddress - AElement.Address >= AElement.Data.size())
        return std::nullopt;
    return AElement.Data[AAddress - AElement.Address];
}

// The first address at which the two elements differ, counting a byte held
// by one side only; nullopt when they are the same.
std::optional<std::uint64_t> FirstDifference(const TDfuElement &AFile, const TDfuElement &ARead)
{
    if (AFile.Data.empty() && ARead.Data.empty())
        return std::nullopt;
    if (AFile.Data.empty())
        return ARead.Address;
    if (ARead.Data.empty())
        return AFile.Address;
    if (AFile.Address != ARead.Address)
        return std::min(AFile.Address, ARead.Address);
    const std::size_t common = std::min(AFile.Data.size(), ARead.Data.size());
    const auto mismatch
        = std::mismatch(AFile.Data.begin(), AFile.Data.begin() + std::ptrdiff_t(common), ARead.Data.begin());
    const std::size_t offset = static_cast<std::size_t>(mismatch.first - AFile.Data.begin());
    if (offset < common || AFile.Data.size() != ARead.Data.size())
        return std::uint64_t(AFile.Address) + offset;
    return std::nullopt;
}

} // namespace

TDfuVerifyResult CompareDfuImages(const TDfuImage &AFileImage, const TDfuImage &AReadImage)
{
    static const TDfuElement none;
    const std::size_t count = std::max(AReadImage.Elements.size(), AFileImage.Elements.size());
    for (std::size_t i = 0; i < count; ++i) {
        const TDfuElement &read = i < AReadImage.Elements.size() ? AReadImage.Elements[i] : none;
        const TDfuElement &file = i < AFileImage.Elements.size() ? AFileImage.Elements[i] : none;
        if (const std::optional<std::uint64_t> at = FirstDifference(file, read))
            return Difference(*at, ByteAt(file, *at), ByteAt(read, *at));
    }
    return {};
}

TDfuVerifyResult CompareDfuImages(TDfuHandle AFileImage, TDfuHandle AReadImage)
{
    using TKind = TDfuVerifyResult::TKind;
    TDfuVerifyResult result;
    const std::optional<TDfuImage> read = DfuImageSnapshot(AReadImage);
    if (!read) {
        result.Kind = TKind::ReadElementsUnavailable;
        return result;
    }
    const std::optional<TDfuImage> file = DfuImageSnapshot(AFileImage);
    if (!file) {
        result.Kind = TKind::SourceDataUnavailable;
        return result;
    }
    return CompareDfuImages(*file, *read);
}

QString DfuDifferenceText(const TDfuVerifyResult &AResult)
{
    const QString file
        = AResult.FileByte ? QString::asprintf("0x%.2X", unsigned(*AResult.FileByte)) : QStringLiteral("missing");
    const QString read
        = AResult.ReadByte ? QString::asprintf("0x%.2X", unsigned(*AResult.ReadByte)) : QStringLiteral("missing");
    return QString::asprintf("First Difference at address 0x%.8X:\n", unsigned(AResult.Address))
        + QStringLiteral("File  byte  is  ") + file + QStringLiteral(".\n") + QStringLiteral("Read byte is ") + read
        + QLatin1Char('.');
}
