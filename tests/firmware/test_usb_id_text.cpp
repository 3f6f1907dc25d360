// USB identities as the Firmware debug page's boxes show and read them.
#include "firmware/uUsbIdText.h"

#include <gtest/gtest.h>

#include "support/QStringPrinters.h"

namespace {

TEST(UsbIdText, FormatsFourUpperCaseDigits)
{
    EXPECT_EQ(FormatUsbId(0x0483), QStringLiteral("0483"));
    EXPECT_EQ(FormatUsbId(0xDF11), QStringLiteral("DF11"));
    EXPECT_EQ(FormatUsbId(0x2200), QStringLiteral("2200"));
    EXPECT_EQ(FormatUsbId(0), QStringLiteral("0000"));
    EXPECT_EQ(FormatUsbId(0xFFFF), QStringLiteral("FFFF"));
}

TEST(UsbIdText, ReadsHexadecimalBoxes)
{
    const struct {
        const char *Text;
        bool Ok;
        std::uint16_t Value;
    } rows[] = {
        {"0483", true, 0x0483},
        {"df11", true, 0xDF11},
        {"DfAb", true, 0xDFAB},
        {"2200", true, 0x2200},
        {"0", true, 0},
        {"12345", true, 0x2345}, // only the low 16 bits are used
        {"FFFFFFFF", true, 0xFFFF}, // the largest 32-bit value
        {"0000000000001234", true, 0x1234}, // leading zeros: the value still fits
        {"100000000", false, 0}, // passes 32 bits
        {"", false, 0},
        {"0x483", false, 0},
        {"04 83", false, 0},
        {" 0483", false, 0},
        {"0483 ", false, 0},
        {"-483", false, 0},
        {"+483", false, 0},
        {"04G3", false, 0},
        {"$0483", false, 0},
    };
    for (const auto &row : rows) {
        std::uint16_t value = 0xBEEF;
        EXPECT_EQ(ParseUsbId(QString::fromLatin1(row.Text), value), row.Ok) << row.Text;
        EXPECT_EQ(value, row.Ok ? row.Value : 0xBEEF) << row.Text;
    }
    // Full-width digits are not hexadecimal digits here.
    std::uint16_t value = 0;
    EXPECT_FALSE(ParseUsbId(QStringLiteral("\uFF10\uFF14"), value));
}

} // namespace
