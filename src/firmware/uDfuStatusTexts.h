#pragma once
// The texts the window shows about DFU operations: the target prefix, the
// progress lines of the monitor, the transfer size line, and the decoded
// error report of a failed operation context. Widget-free, so the tables are
// tested on their own.
#include <QString>

#include <cstdint>

#include "firmware/STDFUTypes.h"

// "Target %.2d: %s" when ATarget is 0 or more, else the text alone.
QString DfuTargetText(std::int32_t ATarget, const QString &AText);

// Lines of the error report, each ending in its own line feed.
QString DfuOperationLine(std::uint32_t AOperation); // empty for Erase and unknown values
QString DfuStateLine(std::uint8_t AState); // bState of a GETSTATUS reply
QString DfuStatusLine(std::uint8_t AStatus); // bStatus of a GETSTATUS reply
QString DfuRequestLine(std::uint32_t ARequest); // CurrentRequest
QString DfuErrorCodeLine(std::uint32_t AErrorCode); // ErrorCode

// The whole report for a failed context, in the order: target, error code,
// operation, transfer size, state, status, request, block, length, percent.
QString DfuErrorReport(const DfuOperationContext &AContext, std::int32_t ATarget);

// The status line shown for a failed context: the error code line without
// its line feed, in the target form.
QString DfuErrorStatusText(const DfuOperationContext &AContext, std::int32_t ATarget);

// The monitor's progress line for an operation at APercent.
QString DfuProgressText(std::uint32_t AOperation, std::int32_t ATarget, std::uint8_t APercent);
// Whether the monitor shows a transfer size line for the operation.
bool DfuShowsTransferSize(std::uint32_t AOperation);
// "%d KB(%d Bytes) of %d KB(%d Bytes)": the part done of AImageSize at
// APercent, in 32-bit unsigned arithmetic (each product truncated before
// its division), then the whole size.
QString DfuTransferSizeText(std::uint32_t AImageSize, std::uint8_t APercent);
