// Byte layout of the operation context as other code and the status texts
// read it: fields at their fixed offsets, little endian, 345 bytes.
#include "firmware/STDFUPRT.h"
#include "firmware/STDFUTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Builds a 32-bit value from four bytes, lowest byte first, whatever the host's byte order. p[3]
// is widened to uint32_t before its shift so that a top byte of 0x80 or more does not shift into
// the sign bit of an int. For example, the bytes 0B 50 34 12 give 0x1234500B.
std::uint32_t Le32(const std::uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24);
}

TEST(DfuContext, FieldsLandAtTheirOffsets)
{
    DfuOperationContext ctx;
    // Zero-filling the whole struct first makes the padding and reserved bytes compare as 0 later.
    // The fields set afterwards get distinct values so that each one can be found among the raw
    // bytes.
    std::memset(&ctx, 0, sizeof ctx);
    ctx.DfuGuid = DfuInterfaceGuid;
    ctx.AppGuid = AppInterfaceGuid;
    ctx.Operation = DfuOperation::Upgrade;
    ctx.DontSendFFTransfers = 1;
    ctx.Image = 0xA1B2C3D4;
    ctx.DevicePath[0] = 'X';
    ctx.Percent = 40;
    ctx.TransferSize = 0x0800;
    ctx.LastStatus.bStatus = 5;
    ctx.LastStatus.bState = 10;
    ctx.CurrentRequest = DfuRequestCode::Download;
    ctx.CurrentNBlock = 2;
    ctx.CurrentLength = 0x1234;
    ctx.ErrorCode = STDFUPRT_DFUERROR;

    std::uint8_t raw[sizeof ctx];
    std::memcpy(raw, &ctx, sizeof ctx);
    // If the size differs, the test stops here, before any offset below is read.
    ASSERT_EQ(sizeof raw, 345u);

    // {3FE809AB-FB91-4CB5-A643-69670D52366E} in its usual binary form.
    const std::uint8_t dfuGuid[16]
        = {0xAB, 0x09, 0xE8, 0x3F, 0x91, 0xFB, 0xB5, 0x4C, 0xA6, 0x43, 0x69, 0x67, 0x0D, 0x52, 0x36, 0x6E};
    const std::uint8_t appGuid[16]
        = {0x12, 0x99, 0x97, 0xCB, 0x29, 0x50, 0x0A, 0x42, 0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26};
    EXPECT_EQ(0, std::memcmp(raw + 0, dfuGuid, 16));
    EXPECT_EQ(0, std::memcmp(raw + 16, appGuid, 16));
    // The 32-bit Operation field at offset 32 holds 4 for DfuOperation::Upgrade, and
    // DontSendFFTransfers follows it at 36.
    EXPECT_EQ(Le32(raw + 32), 4u);
    EXPECT_EQ(Le32(raw + 36), 1u);
    EXPECT_EQ(Le32(raw + 40), 0xA1B2C3D4u);
    EXPECT_EQ(raw[44], 'X');
    EXPECT_EQ(raw[308], 40);
    // TransferSize 0x0800 is stored as a 16-bit little-endian value right after Percent: 0x00 at
    // 309, then 0x08 at 310.
    EXPECT_EQ(raw[309], 0x00);
    EXPECT_EQ(raw[310], 0x08);
    EXPECT_EQ(raw[311], 5); // bStatus
    EXPECT_EQ(raw[315], 10); // bState
    EXPECT_EQ(Le32(raw + 317), 0x0D000000u);
    EXPECT_EQ(Le32(raw + 321), 2u);
    EXPECT_EQ(Le32(raw + 325), 0x1234u);
    // ErrorCode sits at 337, and STDFUPRT_DFUERROR is held to the value 0x1234500B.
    EXPECT_EQ(Le32(raw + 337), 0x1234500Bu);
    // Reserved bytes stay as the caller zero-filled them.
    for (int off : {304, 305, 306, 307, 329, 336, 341, 344})
        EXPECT_EQ(raw[off], 0) << "offset " << off;
}

// DevicePath is 260 bytes (offsets 44 to 303), so a path fits only if its length plus the
// terminator is at most 260: 259 characters fit, 260 do not.
TEST(DfuContext, DevicePathMustFitWithItsTerminator)
{
    struct TCase {
        std::size_t Length;
        bool Fits;
    };
    for (const TCase c : {TCase{0, true}, TCase{1, true}, TCase{259, true}, TCase{260, false}, TCase{400, false}}) {
        DfuOperationContext ctx;
        // Filling every byte with 0x5A makes any byte the call writes stand out, and lets a
        // refused call be checked for touching nothing.
        std::memset(&ctx, 0x5A, sizeof ctx);
        const std::string path(c.Length, 'p');
        EXPECT_EQ(STDFUPRT_SetContextPath(ctx, path), c.Fits) << c.Length;
        if (c.Fits) {
            EXPECT_EQ(std::string(ctx.DevicePath), path);
        } else {
            // Refused: the field and what follows it are untouched.
            for (std::size_t i = 0; i < sizeof ctx.DevicePath; ++i)
                ASSERT_EQ(static_cast<std::uint8_t>(ctx.DevicePath[i]), 0x5A);
        }
        // Percent comes after DevicePath and must keep its 0x5A in every case. Setting the path
        // writes only the path field.
        EXPECT_EQ(+ctx.Percent, 0x5A);
    }
}

// Unlike SetContextPath, InitContext must zero the whole context before filling in the GUIDs,
// operation, image and path. The expected struct is built the same way from zeros and compared
// with memcmp, so every byte counts, reserved ones included.
TEST(DfuContext, InitClearsAStaleContextAndFillsTheRequest)
{
    struct TCase {
        std::size_t Length;
        bool Fits;
    };
    for (const TCase c : {TCase{12, true}, TCase{259, true}, TCase{260, false}}) {
        DfuOperationContext ctx;
        std::memset(&ctx, 0x5A, sizeof ctx);
        const std::string path(c.Length, 'p');
        EXPECT_EQ(STDFUPRT_InitContext(ctx, DfuOperation::Upload, 0xA1B2C3D4, path), c.Fits) << c.Length;

        DfuOperationContext expected;
        std::memset(&expected, 0, sizeof expected);
        expected.DfuGuid = DfuInterfaceGuid;
        expected.AppGuid = AppInterfaceGuid;
        expected.Operation = DfuOperation::Upload;
        expected.Image = 0xA1B2C3D4;
        if (c.Fits)
            std::memcpy(expected.DevicePath, path.data(), path.size());
        // Byte for byte: nothing of the stale status survives, and a refused
        // path leaves DevicePath empty rather than half-copied.
        EXPECT_EQ(0, std::memcmp(&ctx, &expected, sizeof ctx)) << c.Length;
    }
}

TEST(DfuContext, LaunchRefusesAPathWithoutTerminator)
{
    DfuOperationContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    ctx.Operation = DfuOperation::Return;
    // Filling the whole field with 'A' leaves no NUL anywhere in it. The launch must then fail
    // with BADPARAMETER, overwrite the caller's 77 with DFU_NO_HANDLE, and register no operation.
    std::memset(ctx.DevicePath, 'A', sizeof ctx.DevicePath);
    TDfuHandle code = 77;
    EXPECT_EQ(STDFUPRT_LaunchOperation(&ctx, &code), STDFUPRT_BADPARAMETER);
    EXPECT_EQ(code, DFU_NO_HANDLE);
    EXPECT_EQ(STDFUPRT_OperationCount(), 0u);
}

} // namespace
