// DfuSe files: our writer and reader against each other and against the
// dfu-util tools, and the reader against damaged files.

#include "firmware/HexFixtures.h"
#include "firmware/uDfuSeFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstring>

using namespace hexfixtures;

namespace {

TDfuSeContent SampleContent()
{
    TDfuSeContent c;
    c.Vid = 0x0483;
    c.Pid = 0xDF11;
    c.Bcd = 0x2200;
    TDfuImage a;
    a.Alternate = 0;
    a.Name = "ST...";
    a.Elements = {{0x08000000, RandomBytes(5000, 11)}, {0x08010000, RandomBytes(3, 12)}};
    TDfuImage b;
    b.Alternate = 1;
    b.Name = ""; // unnamed target
    b.Elements = {{0x1FFF7800, RandomBytes(16, 13)}};
    TDfuImage empty;
    empty.Alternate = 2;
    empty.Name = std::string(255, 'N'); // the longest name that fits
    c.Images = {a, b, empty};
    return c;
}

std::vector<uint8_t> Build(const TDfuSeContent &AContent)
{
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(BuildDfuSe(AContent, bytes, error)) << error;
    return bytes;
}

void Put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

void FixCrc(std::vector<uint8_t> &b)
{
    Put32(b, b.size() - 4, DfuCrc32(b.data(), b.size() - 4));
}

QString Tool(const char *AName)
{
    const QString path = QStandardPaths::findExecutable(AName);
    return path;
}

TEST(DfuSeFile, WriteThenReadGivesTheSameContent)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("round.dfu");
    const TDfuSeContent content = SampleContent();
    std::string error;
    ASSERT_TRUE(WriteDfuSeFile(path.toStdString(), content, error)) << error;

    TDfuSeContent back;
    TDfuSeInfo info;
    ASSERT_TRUE(ReadDfuSeFile(path.toStdString(), back, info, true, error)) << error;
    EXPECT_EQ(back.Images, content.Images);
    EXPECT_EQ(back.Vid, 0x0483);
    EXPECT_EQ(back.Pid, 0xDF11);
    EXPECT_EQ(back.Bcd, 0x2200);
    EXPECT_EQ(back.BcdDfu, 0x011A);
    EXPECT_TRUE(info.CrcOk());
    // The prefix's image size leaves the suffix out.
    EXPECT_FALSE(info.ImageSizeHasSuffix);
    EXPECT_EQ(info.ImageSizeField, QFileInfo(path).size() - 16);
    // Nothing else (no temporary file) is left in the folder.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"round.dfu"});
}

TEST(DfuSeFile, LayoutFieldsAtTheirOffsets)
{
    TDfuSeContent c;
    c.Vid = 0x1234;
    c.Pid = 0x5678;
    c.Bcd = 0x9ABC;
    TDfuImage image;
    image.Alternate = 3;
    image.Name = "ST...";
    image.Elements = {{0x08000000, {0xDE, 0xAD}}};
    c.Images = {image};
    const std::vector<uint8_t> b = Build(c);
    ASSERT_EQ(b.size(), 11u + 274u + 8u + 2u + 16u);
    const auto at32
        = [&](size_t i) { return uint32_t(b[i] | b[i + 1] << 8 | b[i + 2] << 16 | uint32_t(b[i + 3]) << 24); };
    EXPECT_EQ(std::memcmp(b.data(), "DfuSe\x01", 6), 0);
    EXPECT_EQ(at32(6), b.size() - 16);
    EXPECT_EQ(b[10], 1);
    EXPECT_EQ(std::memcmp(b.data() + 11, "Target\x03", 7), 0);
    EXPECT_EQ(at32(18), 1u); // named
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 22), "ST...");
    EXPECT_EQ(at32(277), 10u); // target size: element header + 2 bytes
    EXPECT_EQ(at32(281), 1u); // elements
    EXPECT_EQ(at32(285), 0x08000000u);
    EXPECT_EQ(at32(289), 2u);
    const size_t s = b.size() - 16;
    const uint8_t suffix[] = {0xBC, 0x9A, 0x78, 0x56, 0x34, 0x12, 0x1A, 0x01, 'U', 'F', 'D', 16};
    EXPECT_EQ(std::memcmp(b.data() + s, suffix, sizeof suffix), 0);
    EXPECT_EQ(at32(b.size() - 4), DfuCrc32(b.data(), b.size() - 4));
    // CRC-32 without the final inversion: the check value of "123456789" is ~0xCBF43926.
    EXPECT_EQ(DfuCrc32(reinterpret_cast<const uint8_t *>("123456789"), 9), ~0xCBF43926u);
}

TEST(DfuSeFile, DfuSuffixToolAcceptsOurFile)
{
    const QString tool = Tool("dfu-suffix");
    if (tool.isEmpty())
        GTEST_SKIP() << "dfu-suffix (package dfu-util) is not installed";
    QTemporaryDir dir;
    const QString path = dir.filePath("ours.dfu");
    std::string error;
    ASSERT_TRUE(WriteDfuSeFile(path.toStdString(), SampleContent(), error)) << error;
    const TRunResult run = RunTool(tool, {"--check", path});
    ASSERT_TRUE(run.Started);
    EXPECT_EQ(run.ExitCode, 0) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("Vendor ID:\t0x0483")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("Product ID:\t0xDF11")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("BCD device:\t0x2200")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("BCD DFU:\t0x011A")) << run.Output.toStdString();

    // And it notices when we get the CRC wrong, so the check above means something.
    QByteArray bytes = ReadFile(path);
    bytes[100] = char(bytes[100] ^ 0x01);
    WriteFile(path, bytes.toStdString());
    const TRunResult bad = RunTool(tool, {"--check", path});
    EXPECT_TRUE(bad.Output.contains("CRC does not match")) << bad.Output.toStdString();
}

TEST(DfuSeFile, DfusePackParsesOurFile)
{
    const QString tool = Tool("dfuse-pack");
    if (tool.isEmpty())
        GTEST_SKIP() << "dfuse-pack (package dfu-util) is not installed";
    QTemporaryDir dir;
    const QString path = dir.filePath("ours.dfu");
    std::string error;
    ASSERT_TRUE(WriteDfuSeFile(path.toStdString(), SampleContent(), error)) << error;
    const TRunResult run = RunTool(tool, {path});
    ASSERT_TRUE(run.Started);
    EXPECT_EQ(run.ExitCode, 0) << run.Output.toStdString();
    EXPECT_FALSE(run.Output.contains("ERROR")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("targets: 3")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("0, address: 0x08000000, size: 5000")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("1, address: 0x08010000, size: 3")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("alt setting: 1")) << run.Output.toStdString();
    EXPECT_TRUE(run.Output.contains("usb: 0483:df11, device: 0x2200")) << run.Output.toStdString();
}

TEST(DfuSeFile, ReadsAFileMadeByDfusePack)
{
    const QString tool = Tool("dfuse-pack");
    if (tool.isEmpty())
        GTEST_SKIP() << "dfuse-pack (package dfu-util) is not installed";
    QTemporaryDir dir;
    const std::vector<uint8_t> a = RandomBytes(4096, 21), b = RandomBytes(100, 22);
    WriteFile(dir.filePath("a.bin"), std::string(a.begin(), a.end()));
    WriteFile(dir.filePath("b.bin"), std::string(b.begin(), b.end()));
    const QString path = dir.filePath("theirs.dfu");
    const TRunResult run = RunTool(tool,
                                   {"-b", "0x08000000:" + dir.filePath("a.bin"), "-b",
                                    "0x08004000:" + dir.filePath("b.bin"), "-D", "0x0483:0xdf11", path});
    ASSERT_TRUE(run.Started);
    ASSERT_EQ(run.ExitCode, 0) << run.Output.toStdString();

    TDfuSeContent content;
    TDfuSeInfo info;
    std::string error;
    ASSERT_TRUE(ReadDfuSeFile(path.toStdString(), content, info, true, error)) << error;
    EXPECT_TRUE(info.ImageSizeHasSuffix); // that tool counts the suffix in
    ASSERT_EQ(content.Images.size(), 1u);
    EXPECT_EQ(content.Images[0].Alternate, 0);
    EXPECT_EQ(content.Images[0].Name, "ST...");
    EXPECT_EQ(content.Images[0].Elements, (std::vector<TDfuElement>{{0x08000000, a}, {0x08004000, b}}));
    EXPECT_EQ(content.Vid, 0x0483);
    EXPECT_EQ(content.Pid, 0xDF11);
}

struct TDamage {
    const char *Name;
    std::function<void(std::vector<uint8_t> &)> Apply; // CRC fixed afterwards
    std::string Error; // message must contain this
};

TEST(DfuSeFile, RefusesDamagedFiles)
{
    // Offsets in the sample: prefix 11; target 0 prefix at 11, its size at 277,
    // its element count at 281, first element header at 285.
    const std::vector<TDamage> cases = {
        {"prefix_signature", [](auto &b) { b[0] = 'X'; }, "signature \"DfuSe\" missing"},
        {"version", [](auto &b) { b[5] = 2; }, "unsupported DfuSe version 2"},
        {"image_size", [](auto &b) { Put32(b, 6, uint32_t(b.size() - 15)); }, "matches neither"},
        {"more_targets", [](auto &b) { b[10] = 4; }, "target 3: truncated target prefix"},
        {"fewer_targets", [](auto &b) { b[10] = 2; }, "unexpected bytes after the last target"},
        {"target_signature", [](auto &b) { b[11] = 't'; }, "target 0: signature \"Target\" missing"},
        {"target_size_past_end", [](auto &b) { Put32(b, 277, 0x7FFFFFFF); }, "runs past the end of the file"},
        {"target_size_short", [](auto &b) { Put32(b, 277, 8 + 5000 + 8 + 1); }, "runs past its target"},
        {"element_count_huge", [](auto &b) { Put32(b, 281, 0xFFFFFFFF); }, "cannot fit"},
        {"element_count_low", [](auto &b) { Put32(b, 281, 1); }, "but its elements take"},
        {"element_size_huge", [](auto &b) { Put32(b, 289, 0xFFFFFFF0); }, "runs past its target"},
        {"element_past_4_gib", [](auto &b) { Put32(b, 285, 0xFFFFF000); }, "passes 4 GiB"},
        {"elements_overlap", [](auto &b) { Put32(b, 285 + 8 + 5000, 0x08000010); }, "overlaps another element"},
        {"suffix_signature", [](auto &b) { b[b.size() - 8] = 'X'; }, "signature \"UFD\" missing"},
        {"suffix_length", [](auto &b) { b[b.size() - 5] = 17; }, "suffix length 17"},
        {"bcd_dfu", [](auto &b) { b[b.size() - 10] = 0x00; }, "bcdDFU 0x0100"},
    };
    const std::vector<uint8_t> good = Build(SampleContent());
    for (const TDamage &c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<uint8_t> b = good;
        c.Apply(b);
        FixCrc(b);
        TDfuSeContent content;
        TDfuSeInfo info;
        std::string error;
        EXPECT_FALSE(ParseDfuSe(b.data(), b.size(), content, info, true, error));
        EXPECT_NE(error.find(c.Error), std::string::npos) << "whole message: " << error;
        EXPECT_TRUE(content.Images.empty());
    }
}

TEST(DfuSeFile, CrcMismatchIsAnErrorOnlyWhenRequired)
{
    std::vector<uint8_t> b = Build(SampleContent());
    b[300] ^= 0x40;
    TDfuSeContent content;
    TDfuSeInfo info;
    std::string error;
    EXPECT_FALSE(ParseDfuSe(b.data(), b.size(), content, info, true, error));
    EXPECT_NE(error.find("CRC mismatch"), std::string::npos) << error;
    ASSERT_TRUE(ParseDfuSe(b.data(), b.size(), content, info, false, error)) << error;
    EXPECT_FALSE(info.CrcOk());
    EXPECT_EQ(content.Images.size(), 3u);
}

TEST(DfuSeFile, EveryTruncationIsRefused)
{
    const std::vector<uint8_t> good = Build(SampleContent());
    for (size_t n = 0; n < good.size(); n += (n < 600 ? 1 : 97)) {
        std::vector<uint8_t> b(good.begin(), good.begin() + long(n));
        TDfuSeContent content;
        TDfuSeInfo info;
        std::string error;
        EXPECT_FALSE(ParseDfuSe(b.data(), b.size(), content, info, false, error)) << "length " << n;
        EXPECT_FALSE(error.empty());
    }
}

TEST(DfuSeFile, BuildRefusesWhatDoesNotFit)
{
    TDfuSeContent c;
    TDfuImage image;
    image.Name = std::string(256, 'x');
    c.Images = {image};
    std::vector<uint8_t> bytes;
    std::string error;
    EXPECT_FALSE(BuildDfuSe(c, bytes, error));
    EXPECT_NE(error.find("255"), std::string::npos) << error;
    c.Images.assign(256, TDfuImage{});
    EXPECT_FALSE(BuildDfuSe(c, bytes, error));
    EXPECT_NE(error.find("255"), std::string::npos) << error;
}

TEST(DfuSeFile, FailedWriteLeavesTheOldFileAlone)
{
    QTemporaryDir dir;
    // A path through a missing folder cannot be written; nothing appears.
    std::string error;
    EXPECT_FALSE(WriteDfuSeFile(dir.filePath("no/such/x.dfu").toStdString(), SampleContent(), error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("no")));
    // A write that cannot be built keeps the existing file byte for byte.
    const QString path = dir.filePath("keep.dfu");
    ASSERT_TRUE(WriteDfuSeFile(path.toStdString(), SampleContent(), error)) << error;
    const QByteArray before = ReadFile(path);
    TDfuSeContent bad = SampleContent();
    bad.Images[0].Name = std::string(300, 'x');
    EXPECT_FALSE(WriteDfuSeFile(path.toStdString(), bad, error));
    EXPECT_EQ(ReadFile(path), before);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.dfu"});
}

} // namespace
