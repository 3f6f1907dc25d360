/*
 * Turns the numeric fields of a DFU operation context into the texts the window shows. Each line
 * builder looks a code up, in the error table here or through the name functions of uDfuNames, and
 * falls back to a hex form for values it does not know, so every code yields a line.
 * DfuErrorReport joins those lines in a fixed order, and DfuErrorStatusText reuses the error code
 * line as a one-line status. The progress and transfer size texts stand apart from the report and
 * need no call order.
 */
#include "firmware/uDfuStatusTexts.h"

#include "firmware/uDfuNames.h"

namespace {

struct TErrorCodeText {
    std::uint32_t Code;
    const char *Text;
};

// DfuErrorCodeLine searches this linearly and the first matching code wins; a code missing here
// gets the hex "Unknown error" line instead.
constexpr TErrorCodeText ErrorCodeTexts[] = {
    {STDFU_NOERROR, "no error (!)"},
    {STDFUPRT_THREADPROBLEM, "Unable to launch operation (Thread problem)"},
    {STDFUPRT_ALREADYRUNNING, "DFU already running"},
    {STDFUPRT_BADPARAMETER, "Bad parameter"},
    {STDFUPRT_BADSTATEMACHINE, "Bad state machine in firmware"},
    {STDFUPRT_UNEXPECTED, "Unexpected error"},
    {STDFUPRT_DFUERROR, "DFU error"},
    {STDFUPRT_RETRYERROR, "Retry error"},
};

QString Latin1(const char *AText)
{
    return QString::fromLatin1(AText);
}

} // namespace

// The %.2d precision pads to two digits, so target 3 gives "Target 03: " followed by AText.
QString DfuTargetText(std::int32_t ATarget, const QString &AText)
{
    if (ATarget < 0)
        return AText;
    return QString::asprintf("Target %.2d: ", ATarget) + AText;
}

QString DfuOperationLine(std::uint32_t AOperation)
{
    switch (AOperation) {
    case DfuOperation::Detach: return QStringLiteral("Operation: DETACH\n");
    case DfuOperation::Return: return QStringLiteral("Operation: RETURN\n");
    case DfuOperation::Upload: return QStringLiteral("Operation: UPLOAD\n");
    case DfuOperation::Upgrade: return QStringLiteral("Operation: UPGRADE\n");
    // Any operation other than these four gives an empty string, which drops the line from the
    // report instead of printing an unknown value.
    default: return QString();
    }
}

QString DfuStateLine(std::uint8_t AState)
{
    if (const char *name = DfuStateReportName(AState))
        return QStringLiteral("DFU State: ") + Latin1(name) + QLatin1Char('\n');
    // Unnamed states print as two uppercase hex digits, so state 0x1F gives "DFU State: (Unknown
    // 0x1F)".
    return QString::asprintf("DFU State: (Unknown 0x%.2X)\n", unsigned(AState));
}

QString DfuStatusLine(std::uint8_t AStatus)
{
    if (const char *name = DfuStatusDocumentName(AStatus))
        return QStringLiteral("DFU Status: STATUS_") + Latin1(name) + QLatin1Char('\n');
    return QString::asprintf("DFU Status: (Unknown 0x%.2X)\n", unsigned(AStatus));
}

QString DfuRequestLine(std::uint32_t ARequest)
{
    if (const char *description = DfuRequestDescription(ARequest))
        return QStringLiteral("Request: ") + Latin1(description) + QStringLiteral(". \n");
    return QString::asprintf("Request: (unknown 0x%.8X). \n", unsigned(ARequest));
}

QString DfuErrorCodeLine(std::uint32_t AErrorCode)
{
    for (const TErrorCodeText &e : ErrorCodeTexts)
        if (e.Code == AErrorCode)
            return QStringLiteral("Error Code: ") + Latin1(e.Text) + QLatin1Char('\n');
    // The unknown form ends in ". \n" like the request line, and DfuErrorStatusText strips that
    // space and line feed again.
    return QString::asprintf("Error Code: Unknown error 0x%.8X. \n", unsigned(AErrorCode));
}

QString DfuErrorReport(const DfuOperationContext &AContext, std::int32_t ATarget)
{
    // Packed fields are copied out before use.
    const std::uint32_t errorCode = AContext.ErrorCode;
    const std::uint32_t operation = AContext.Operation;
    const unsigned transferSize = AContext.TransferSize;
    const std::uint32_t request = AContext.CurrentRequest;
    const unsigned block = AContext.CurrentNBlock;
    const unsigned length = AContext.CurrentLength;
    // Each piece carries its own line feed, so the pieces join without separators, and an empty
    // operation line leaves no blank line.
    return QString::asprintf("Target: %.2d\n", ATarget) + DfuErrorCodeLine(errorCode) + DfuOperationLine(operation)
        + QString::asprintf("TransferSize: %d\n", int(transferSize)) + DfuStateLine(AContext.LastStatus.bState)
        + DfuStatusLine(AContext.LastStatus.bStatus) + DfuRequestLine(request)
        + QString::asprintf("CurrentNBlock: 0x%.4X\n", block) + QString::asprintf("CurrentLength: 0x%.4X\n", length)
        + QString::asprintf("Percent: %d%%\n", int(AContext.Percent));
}

QString DfuErrorStatusText(const DfuOperationContext &AContext, std::int32_t ATarget)
{
    QString line = DfuErrorCodeLine(AContext.ErrorCode);
    // A one-line label: the report's line feed is not part of the status.
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char(' ')))
        line.chop(1);
    return DfuTargetText(ATarget, line);
}

QString DfuProgressText(std::uint32_t AOperation, std::int32_t ATarget, std::uint8_t APercent)
{
    const int percent = APercent;
    switch (AOperation) {
    case DfuOperation::Detach: return QString::asprintf("Detaching %d%%...", percent);
    case DfuOperation::Return: return QString::asprintf("Leaving DFU mode %d%%...", percent);
    case DfuOperation::Upload: return QString::asprintf("Target %.2d: Uploading %d%%...", ATarget, percent);
    case DfuOperation::Upgrade:
        return QString::asprintf("Target %.2d: Upgrading - Download Phase (%d%%)...", ATarget, percent);
    // Every operation value other than the four above, not only erase, gets the erase-phase text.
    default: return QString::asprintf("Target %.2d: Upgrading - Erase Phase (%d%%)...", ATarget, percent);
    }
}

bool DfuShowsTransferSize(std::uint32_t AOperation)
{
    // Detach, Return and every other value get no transfer size line.
    return AOperation == DfuOperation::Upload || AOperation == DfuOperation::Upgrade;
}

QString DfuTransferSizeText(std::uint32_t AImageSize, std::uint8_t APercent)
{
    const std::uint32_t percent = APercent;
    // Whole KiB are taken before scaling, so the two done figures can disagree: for 10000 bytes at
    // 50%, doneKiB = 9 * 50 / 100 = 4 while doneBytes = 500000 / 100 = 5000.
    const std::uint32_t doneKiB = (AImageSize / 1024u) * percent / 100u;
    const std::uint32_t doneBytes = AImageSize * percent / 100u;
    return QString::asprintf("%u KB(%u Bytes) of %u KB(%u Bytes)", unsigned(doneKiB), unsigned(doneBytes),
                             unsigned(AImageSize / 1024u), unsigned(AImageSize));
}
