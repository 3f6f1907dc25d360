#include "firmware/uFirmwareHexCheck.h"

#include "firmware/uIntelHex.h"

#include <QFile>

#include <algorithm>
#include <string>

QString FirmwareHexProblem(const QString &APath)
{
    TIntelHexData data;
    std::string error;
    if (!ReadIntelHexFile(QFile::encodeName(APath).toStdString(), data, error))
        return QStringLiteral("The file is not an Intel HEX file (") + QString::fromStdString(error)
            + QStringLiteral(").");
    const std::uint64_t end = std::uint64_t(StmFlashWindowStart) + StmFlashWindowSize;
    bool empty = true;
    for (const TDfuElement &element : data.Elements) {
        if (element.Data.empty())
            continue;
        empty = false;
        if (element.Address >= StmFlashWindowStart && element.End() <= end)
            continue;
        // The first address of the element that lies outside.
        const std::uint64_t outside
            = element.Address < StmFlashWindowStart ? element.Address : std::max<std::uint64_t>(element.Address, end);
        return QString::asprintf(
            "The file holds data at 0x%08llX, outside the controller's flash (0x%08X to 0x%08llX).",
            static_cast<unsigned long long>(outside), unsigned(StmFlashWindowStart),
            static_cast<unsigned long long>(end - 1));
    }
    if (empty)
        return QStringLiteral("The file holds no firmware data.");
    return {};
}
