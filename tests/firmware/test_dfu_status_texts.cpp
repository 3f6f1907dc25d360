// The DFU status texts: every row of the decoding tables, the unknown-value
// forms, the target prefix, the monitor's progress and size lines, and the
// whole error report of a failed context.
#include "firmware/uDfuStatusTexts.h"

#include <gtest/gtest.h>

#include "support/QStringPrinters.h"

#include <cstring>

namespace {

// Zero-fills the whole context, padding included, so every field a test leaves unset reads 0. The
// zero-context report relies on that for its IDLE, OK and request lines.
DfuOperationContext Zeroed()
{
    DfuOperationContext c;
    std::memset(&c, 0, sizeof c);
    return c;
}

// States 0 to 10 have names, in the order of the names array. From 11 up, including 0xFF, the line
// gives the value as two uppercase hex digits.
TEST(DfuStatusTexts, StateLines)
{
    const char *names[] = {"STATE_IDLE",
                           "STATE_DETACH",
                           "STATE_DFU_IDLE",
                           "STATE_DFU_DOWNLOAD_SYNC",
                           "STATE_DFU_DOWNLOAD_BUSY",
                           "STATE_DFU_DOWNLOAD_IDLE",
                           "STATE_DFU_MANIFEST_SYNC",
                           "STATE_DFU_MANIFEST",
                           "STATE_DFU_MANIFEST_WAIT_RESET",
                           "STATE_DFU_UPLOAD_IDLE",
                           "STATE_DFU_ERROR"};
    for (int v = 0; v < 11; ++v)
        EXPECT_EQ(DfuStateLine(std::uint8_t(v)), QStringLiteral("DFU State: %1\n").arg(QLatin1String(names[v])));
    EXPECT_EQ(DfuStateLine(11), QStringLiteral("DFU State: (Unknown 0x0B)\n"));
    EXPECT_EQ(DfuStateLine(0x1F), QStringLiteral("DFU State: (Unknown 0x1F)\n"));
    EXPECT_EQ(DfuStateLine(0xFF), QStringLiteral("DFU State: (Unknown 0xFF)\n"));
}

// Status values 0 to 15 are named in array order; 16 is the first without a name and is shown as
// 0x10.
TEST(DfuStatusTexts, StatusLines)
{
    const char *names[] = {"STATUS_OK",         "STATUS_errTARGET",      "STATUS_errFILE",     "STATUS_errWRITE",
                           "STATUS_errERASE",   "STATUS_errCHECK_ERASE", "STATUS_errPROG",     "STATUS_errVERIFY",
                           "STATUS_errADDRESS", "STATUS_errNOTDONE",     "STATUS_errFIRMWARE", "STATUS_errVENDOR",
                           "STATUS_errUSBR",    "STATUS_errPOR",         "STATUS_errUNKNOWN",  "STATUS_errSTALLEDPKT"};
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ(DfuStatusLine(std::uint8_t(v)), QStringLiteral("DFU Status: %1\n").arg(QLatin1String(names[v])));
    EXPECT_EQ(DfuStatusLine(16), QStringLiteral("DFU Status: (Unknown 0x10)\n"));
    EXPECT_EQ(DfuStatusLine(0xAB), QStringLiteral("DFU Status: (Unknown 0xAB)\n"));
}

// Table values fill the top byte from 0x02 to 0x16 with the low 24 bits zero. The row 0x0D000001
// proves the lookup matches the whole 32-bit value, not just the top byte. Unknown values print as
// eight uppercase hex digits.
TEST(DfuStatusTexts, RequestLines)
{
    const struct {
        std::uint32_t Value;
        const char *Line;
    } rows[] = {
        {0x02000000, "Request: Getting Device Descriptor. \n"},
        {0x03000000, "Request: Getting DFU Descriptor. \n"},
        {0x04000000, "Request: Getting String Descriptor. \n"},
        {0x05000000, "Request: Getting amount of configurations. \n"},
        {0x06000000, "Request: Getting Configuration Descriptor. \n"},
        {0x07000000, "Request: Getting amount of interfaces. \n"},
        {0x08000000, "Request: Getting amount of alternates. \n"},
        {0x09000000, "Request: Getting interface Descriptor. \n"},
        {0x0A000000, "Request: Opening device. \n"},
        {0x0B000000, "Request: Closing device. \n"},
        {0x0C000000, "Request: Detach Request. \n"},
        {0x0D000000, "Request: Download Request. \n"},
        {0x0E000000, "Request: Upload Request. \n"},
        {0x0F000000, "Request: Get Status Request. \n"},
        {0x10000000, "Request: Clear Status Request. \n"},
        {0x11000000, "Request: Get State Request. \n"},
        {0x12000000, "Request: Abort Request. \n"},
        {0x13000000, "Request: Selecting target. \n"},
        {0x14000000, "Request: Awaiting UNPLUG EVENT. \n"},
        {0x15000000, "Request: Awaiting PLUG EVENT. \n"},
        {0x16000000, "Request: Identifying device after reenumeration. \n"},
        // Values off the table, including neighbours of table entries.
        {0x00000000, "Request: (unknown 0x00000000). \n"},
        {0x01000000, "Request: (unknown 0x01000000). \n"},
        {0x17000000, "Request: (unknown 0x17000000). \n"},
        {0x0D000001, "Request: (unknown 0x0D000001). \n"},
        {0xFFFFFFFF, "Request: (unknown 0xFFFFFFFF). \n"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(DfuRequestLine(row.Value), QLatin1String(row.Line)) << std::hex << row.Value;
}

// Only the listed codes have texts. The gap 0x12345002 inside the named run, 0x1234500D just past
// it, and 0 all take the unknown form with the full eight-digit value. The no-error text carries
// its own (!).
TEST(DfuStatusTexts, ErrorCodeAndOperationLines)
{
    const struct {
        std::uint32_t Value;
        const char *Line;
    } codes[] = {
        {0x12340000, "Error Code: no error (!)\n"},
        {0x12345001, "Error Code: Unable to launch operation (Thread problem)\n"},
        {0x12345007, "Error Code: DFU already running\n"},
        {0x12345008, "Error Code: Bad parameter\n"},
        {0x12345009, "Error Code: Bad state machine in firmware\n"},
        {0x1234500A, "Error Code: Unexpected error\n"},
        {0x1234500B, "Error Code: DFU error\n"},
        {0x1234500C, "Error Code: Retry error\n"},
        {0x1234500D, "Error Code: Unknown error 0x1234500D. \n"},
        {0x12345002, "Error Code: Unknown error 0x12345002. \n"},
        {0x00000000, "Error Code: Unknown error 0x00000000. \n"},
    };
    for (const auto &row : codes)
        EXPECT_EQ(DfuErrorCodeLine(row.Value), QLatin1String(row.Line)) << std::hex << row.Value;

    // Operation values 0, 1, 2 and 4 are named. 3, 5 and 0xFFFFFFFF give an empty QString rather
    // than a line.
    EXPECT_EQ(DfuOperationLine(0), QStringLiteral("Operation: DETACH\n"));
    EXPECT_EQ(DfuOperationLine(1), QStringLiteral("Operation: RETURN\n"));
    EXPECT_EQ(DfuOperationLine(2), QStringLiteral("Operation: UPLOAD\n"));
    EXPECT_EQ(DfuOperationLine(4), QStringLiteral("Operation: UPGRADE\n"));
    // Erase and anything else have no line.
    EXPECT_EQ(DfuOperationLine(3), QString());
    EXPECT_EQ(DfuOperationLine(5), QString());
    EXPECT_EQ(DfuOperationLine(0xFFFFFFFF), QString());
}

// Target numbers are padded to two digits (7 gives 07) but are not cut when wider (123). A
// negative target drops the prefix and returns the text unchanged.
TEST(DfuStatusTexts, TargetForm)
{
    EXPECT_EQ(DfuTargetText(0, QStringLiteral("Upgrade successful !")),
              QStringLiteral("Target 00: Upgrade successful !"));
    EXPECT_EQ(DfuTargetText(7, QStringLiteral("x")), QStringLiteral("Target 07: x"));
    EXPECT_EQ(DfuTargetText(123, QStringLiteral("x")), QStringLiteral("Target 123: x"));
    EXPECT_EQ(DfuTargetText(-1, QStringLiteral("Upgrade successful !")), QStringLiteral("Upgrade successful !"));
}

// The report's line order is fixed: target, error code, operation, transfer size, state, status,
// request, block, length, percent. Erase has no operation line, so that line is absent here. State
// 10 and status 5 index the tables above, giving STATE_DFU_ERROR and STATUS_errCHECK_ERASE. Block
// and length print as 0x with at least four hex digits.
TEST(DfuStatusTexts, ReportOfAFailedErase)
{
    DfuOperationContext c = Zeroed();
    c.Operation = DfuOperation::Erase;
    c.LastStatus.bState = 10;
    c.LastStatus.bStatus = 5;
    c.CurrentRequest = 0x0D000000;
    c.ErrorCode = 0x1234500B;
    c.Percent = 40;
    c.TransferSize = 2048;
    c.CurrentNBlock = 2;
    c.CurrentLength = 0x800;
    EXPECT_EQ(DfuErrorReport(c, 0),
              QStringLiteral("Target: 00\n"
                             "Error Code: DFU error\n"
                             "TransferSize: 2048\n"
                             "DFU State: STATE_DFU_ERROR\n"
                             "DFU Status: STATUS_errCHECK_ERASE\n"
                             "Request: Download Request. \n"
                             "CurrentNBlock: 0x0002\n"
                             "CurrentLength: 0x0800\n"
                             "Percent: 40%\n"));
    // The one-line form joins the target prefix to the error code text without the trailing
    // newline.
    EXPECT_EQ(DfuErrorStatusText(c, 0), QStringLiteral("Target 00: Error Code: DFU error"));
    EXPECT_EQ(DfuErrorStatusText(c, -1), QStringLiteral("Error Code: DFU error"));
}

// Unlike DfuTargetText, the report keeps a negative target and pads it, so -1 gives -01. A block
// number wider than four digits, 0x12345, prints whole.
TEST(DfuStatusTexts, ReportOfAZeroContextWithAnUnknownCode)
{
    // A DFU file that cannot be opened is reported with the zero-filled
    // context: its operation line reads DETACH.
    DfuOperationContext c = Zeroed();
    c.ErrorCode = 0x12341002;
    c.CurrentNBlock = 0x12345;
    EXPECT_EQ(DfuErrorReport(c, -1),
              QStringLiteral("Target: -01\n"
                             "Error Code: Unknown error 0x12341002. \n"
                             "Operation: DETACH\n"
                             "TransferSize: 0\n"
                             "DFU State: STATE_IDLE\n"
                             "DFU Status: STATUS_OK\n"
                             "Request: (unknown 0x00000000). \n"
                             "CurrentNBlock: 0x12345\n"
                             "CurrentLength: 0x0000\n"
                             "Percent: 0%\n"));
    // The short form trims the unknown-error line's trailing space and newline but keeps the full
    // stop.
    EXPECT_EQ(DfuErrorStatusText(c, 0), QStringLiteral("Target 00: Error Code: Unknown error 0x12341002."));
}

// Detach and Return lines carry no target prefix; Upload, Upgrade and Erase lines do. Operation 9,
// which has no wording of its own, gets the erase-phase text.
TEST(DfuStatusTexts, ProgressLines)
{
    EXPECT_EQ(DfuProgressText(DfuOperation::Detach, 0, 5), QStringLiteral("Detaching 5%..."));
    EXPECT_EQ(DfuProgressText(DfuOperation::Return, 0, 100), QStringLiteral("Leaving DFU mode 100%..."));
    EXPECT_EQ(DfuProgressText(DfuOperation::Upload, 0, 42), QStringLiteral("Target 00: Uploading 42%..."));
    EXPECT_EQ(DfuProgressText(DfuOperation::Upgrade, 1, 7),
              QStringLiteral("Target 01: Upgrading - Download Phase (7%)..."));
    EXPECT_EQ(DfuProgressText(DfuOperation::Erase, 0, 0), QStringLiteral("Target 00: Upgrading - Erase Phase (0%)..."));
    EXPECT_EQ(DfuProgressText(9, 0, 50), QStringLiteral("Target 00: Upgrading - Erase Phase (50%)..."));

    // Only Upload and Upgrade, the two operations that move data, show a transfer size line.
    EXPECT_TRUE(DfuShowsTransferSize(DfuOperation::Upload));
    EXPECT_TRUE(DfuShowsTransferSize(DfuOperation::Upgrade));
    EXPECT_FALSE(DfuShowsTransferSize(DfuOperation::Erase));
    EXPECT_FALSE(DfuShowsTransferSize(DfuOperation::Return));
    EXPECT_FALSE(DfuShowsTransferSize(DfuOperation::Detach));
}

TEST(DfuStatusTexts, TransferSizeLine)
{
    // 512 KiB at 0, 33 and 100 %: the KiB part is rounded down from the whole KiB.
    EXPECT_EQ(DfuTransferSizeText(524288, 0), QStringLiteral("0 KB(0 Bytes) of 512 KB(524288 Bytes)"));
    // Bytes done are the total times the percent over 100, with the fraction dropped: 524288 × 33
    // / 100 = 173015.04 is shown as 173015. The KB figure is 168 whether taken as 173015 / 1024 =
    // 168.96 or 512 × 33 / 100 = 168.96, rounded down.
    EXPECT_EQ(DfuTransferSizeText(524288, 33), QStringLiteral("168 KB(173015 Bytes) of 512 KB(524288 Bytes)"));
    EXPECT_EQ(DfuTransferSizeText(524288, 100), QStringLiteral("512 KB(524288 Bytes) of 512 KB(524288 Bytes)"));
    // Less than a KiB.
    EXPECT_EQ(DfuTransferSizeText(1000, 50), QStringLiteral("0 KB(500 Bytes) of 0 KB(1000 Bytes)"));
    // A zero total at 100 % still prints zeros on both sides.
    EXPECT_EQ(DfuTransferSizeText(0, 100), QStringLiteral("0 KB(0 Bytes) of 0 KB(0 Bytes)"));
}

} // namespace
