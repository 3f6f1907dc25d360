// What an update image must be before a controller is switched to DFU mode
// for it: Intel HEX, with data, all of it inside the internal flash.
#include "firmware/uFirmwareHexCheck.h"

#include "firmware/HexFixtures.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace hexfixtures;

namespace {

TEST(FirmwareHexCheck, OnlyHexDataInsideTheFlashPasses)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const struct {
        const char *What;
        std::string Text;
        const char *Says; // null: the file passes
    } rows[] = {
        {"an image at the start of the flash", HexText({{0x08000000, RandomBytes(300, 1)}}), nullptr},
        {"the last byte of the 2 MiB", HexText({{0x081FFFFF, {0x42}}}), nullptr},
        {"an error page instead of the image", "<html><body>404 Not Found</body></html>\n", "not an Intel HEX file"},
        {"an end record alone", ":00000001FF\n", "holds no firmware data"},
        {"another board's RAM image", HexText({{0x20000000, RandomBytes(64, 2)}}), "0x20000000, outside"},
        {"one byte past the flash", HexText({{0x081FFFF0, RandomBytes(17, 3)}}), "0x08200000, outside"},
        {"below the flash", HexText({{0x07FFFFF0, RandomBytes(32, 4)}}), "0x07FFFFF0, outside"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.What);
        const QString path = dir.filePath(QStringLiteral("image.hex"));
        WriteFile(path, row.Text);
        const QString problem = FirmwareHexProblem(path);
        if (!row.Says)
            EXPECT_TRUE(problem.isEmpty()) << problem.toStdString();
        else
            EXPECT_TRUE(problem.contains(QLatin1String(row.Says))) << problem.toStdString();
    }
    EXPECT_TRUE(
        FirmwareHexProblem(dir.filePath(QStringLiteral("missing.hex"))).contains(QLatin1String("not an Intel HEX")));
}

} // namespace
