// HEX to DFU conversion: output path rules, outcomes and their texts, the
// file it writes, and the same HEX converted by dfuse-pack.

#include "firmware/HexFixtures.h"
#include "firmware/STDFUFiles.h"
#include "firmware/uDfuSeFile.h"
#include "firmware/uHexToDfu.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace hexfixtures;

namespace {

TEST(HexToDfu, OutputPathReplacesTheFileNameExtension)
{
    const struct {
        const char *Hex;
        const char *Dfu;
    } cases[] = {
        {"app.hex", "app.dfu"},
        {"/fw/app.hex", "/fw/app.dfu"},
        {"/fw/app.rev2.hex", "/fw/app.rev2.dfu"},
        {"/fw/APP.HEX", "/fw/APP.dfu"},
        {"/fw/noext", "/fw/noext.dfu"},
        {"/fw/dir.with.dot/noext", "/fw/dir.with.dot/noext.dfu"},
        {"/fw/dir.with.dot/app.hex", "/fw/dir.with.dot/app.dfu"},
        {"./app", "./app.dfu"},
        {"/fw/app.", "/fw/app.dfu"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(DfuPathForHex(c.Hex), QString(c.Dfu)) << c.Hex;
}

TEST(HexToDfu, OutcomeTextsAreExact)
{
    EXPECT_EQ(HexToDfuOutcomeText(THexToDfuOutcome::ImageNotLoaded), "Unable to load image from HEX file!");
    EXPECT_EQ(HexToDfuOutcomeText(THexToDfuOutcome::NameNotSet), "Unable to set image name!");
    EXPECT_EQ(HexToDfuOutcomeText(THexToDfuOutcome::FileNotCreated), "Unable to create DFU file!");
    EXPECT_EQ(HexToDfuOutcomeText(THexToDfuOutcome::ImageNotAppended), "Unable to append image to DFU file.");
    EXPECT_EQ(HexToDfuOutcomeText(THexToDfuOutcome::Created), "DFU created successfuly.");
}

const std::vector<TDfuElement> &SampleElements()
{
    static const std::vector<TDfuElement> elements
        = {{0x08000000, RandomBytes(40000, 31)}, {0x08010000, RandomBytes(100, 32)}};
    return elements;
}

TEST(HexToDfu, GoodFileMakesADfuHoldingExactlyTheHexData)
{
    QTemporaryDir dir;
    const QString hex = dir.filePath("app.rev2.hex");
    WriteFile(hex, HexText(SampleElements(), 16, "\r\n"));
    const size_t images = DfuImageCount(), files = DfuFileCount();

    const THexToDfuResult r = ConvertHexToDfu(hex, 0x0483, 0xDF11, 0x2200);
    EXPECT_EQ(r.Outcome, THexToDfuOutcome::Created);
    EXPECT_EQ(r.Text, "DFU created successfuly.");
    EXPECT_EQ(r.OutputPath, dir.filePath("app.rev2.dfu"));
    EXPECT_EQ(DfuImageCount(), images); // the image is released
    EXPECT_EQ(DfuFileCount(), files);

    TDfuSeContent content;
    TDfuSeInfo info;
    std::string error;
    ASSERT_TRUE(ReadDfuSeFile(r.OutputPath.toStdString(), content, info, true, error)) << error;
    ASSERT_EQ(content.Images.size(), 1u);
    EXPECT_EQ(content.Images[0].Alternate, 0);
    EXPECT_EQ(content.Images[0].Name, "ST...");
    EXPECT_EQ(content.Images[0].Elements, SampleElements());
    EXPECT_EQ(content.Vid, 0x0483);
    EXPECT_EQ(content.Pid, 0xDF11);
    EXPECT_EQ(content.Bcd, 0x2200);

    const QString suffixTool = QStandardPaths::findExecutable("dfu-suffix");
    if (!suffixTool.isEmpty()) {
        const TRunResult run = RunTool(suffixTool, {"--check", r.OutputPath});
        EXPECT_EQ(run.ExitCode, 0) << run.Output.toStdString();
        EXPECT_TRUE(run.Output.contains("BCD device:\t0x2200")) << run.Output.toStdString();
    }
}

TEST(HexToDfu, ExistingDfuIsReplaced)
{
    QTemporaryDir dir;
    WriteFile(dir.filePath("app.dfu"), "old contents");
    WriteFile(dir.filePath("app.hex"), HexText({{0x08000000, {1, 2, 3}}}));
    const THexToDfuResult r = ConvertHexToDfu(dir.filePath("app.hex"), 1, 2, 3);
    ASSERT_EQ(r.Outcome, THexToDfuOutcome::Created) << r.Detail.toStdString();
    TDfuSeContent content;
    TDfuSeInfo info;
    std::string error;
    ASSERT_TRUE(ReadDfuSeFile(r.OutputPath.toStdString(), content, info, true, error)) << error;
    EXPECT_EQ(content.Images[0].Elements, (std::vector<TDfuElement>{{0x08000000, {1, 2, 3}}}));
}

TEST(HexToDfu, FailuresGiveTheirOutcomeAndLeaveNoFile)
{
    struct TCase {
        const char *Name;
        std::string Hex; // empty: no HEX file at all
        bool DfuIsFolder; // a folder already takes the DFU file's name
        THexToDfuOutcome Outcome;
        QString Detail; // contained in the detail
    };
    const std::string good = HexText({{0x08000000, {1, 2, 3, 4}}});
    std::string badChecksum = good;
    badChecksum[badChecksum.find('\n') + 10] ^= 0x01; // a data digit of line 2
    const std::vector<TCase> cases = {
        {"bad_checksum", badChecksum, false, THexToDfuOutcome::ImageNotLoaded, "line 2: checksum mismatch"},
        {"no_eof", good.substr(0, good.rfind(':')), false, THexToDfuOutcome::ImageNotLoaded,
         "missing end-of-file record"},
        {"missing_hex", "", false, THexToDfuOutcome::ImageNotLoaded, "cannot open"},
        {"dfu_name_taken_by_folder", good, true, THexToDfuOutcome::FileNotCreated, "cannot create"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Name);
        QTemporaryDir dir;
        const QString hex = dir.filePath("app.hex");
        if (!c.Hex.empty())
            WriteFile(hex, c.Hex);
        if (c.DfuIsFolder) {
            ASSERT_TRUE(QDir(dir.path()).mkdir("app.dfu"));
        }
        const size_t images = DfuImageCount(), files = DfuFileCount();

        const THexToDfuResult r = ConvertHexToDfu(hex, 0x0483, 0xDF11, 0x2200);
        EXPECT_EQ(r.Outcome, c.Outcome);
        EXPECT_EQ(r.Text, HexToDfuOutcomeText(c.Outcome));
        EXPECT_TRUE(r.Detail.contains(c.Detail)) << r.Detail.toStdString();
        EXPECT_EQ(r.OutputPath, dir.filePath("app.dfu"));
        EXPECT_EQ(QFileInfo(r.OutputPath).isFile(), false);
        EXPECT_EQ(DfuImageCount(), images);
        EXPECT_EQ(DfuFileCount(), files);
        // Nothing but what the case put there.
        QStringList expected;
        if (!c.Hex.empty())
            expected << "app.hex";
        if (c.DfuIsFolder)
            expected << "app.dfu";
        expected.sort();
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                  expected);
    }
}

TEST(HexToDfu, SameResultAsDfusePackFromTheSameHex)
{
    const QString tool = QStandardPaths::findExecutable("dfuse-pack");
    if (tool.isEmpty())
        GTEST_SKIP() << "dfuse-pack (package dfu-util) is not installed";
    if (::system("/usr/bin/python3 -c 'import intelhex' 2>/dev/null") != 0)
        GTEST_SKIP() << "dfuse-pack needs python3-intelhex to read HEX files (scripts/common.sh installs it)";
    QTemporaryDir dir;
    const QString hex = dir.filePath("fw.hex");
    WriteFile(hex, HexText(SampleElements(), 32));
    const QString theirs = dir.filePath("theirs.dfu");
    const TRunResult run = RunTool("/usr/bin/python3", {tool, "-i", hex, "-D", "0x0483:0xdf11", theirs});
    ASSERT_EQ(run.ExitCode, 0) << run.Output.toStdString();

    const THexToDfuResult ours = ConvertHexToDfu(hex, 0x0483, 0xDF11, 0x0000);
    ASSERT_EQ(ours.Outcome, THexToDfuOutcome::Created) << ours.Detail.toStdString();

    TDfuSeContent a, b;
    TDfuSeInfo ia, ib;
    std::string error;
    ASSERT_TRUE(ReadDfuSeFile(ours.OutputPath.toStdString(), a, ia, true, error)) << error;
    ASSERT_TRUE(ReadDfuSeFile(theirs.toStdString(), b, ib, true, error)) << error;
    EXPECT_EQ(a.Images, b.Images);
    EXPECT_EQ(a.Vid, b.Vid);
    EXPECT_EQ(a.Pid, b.Pid);
    // The files differ only in the prefix's image size convention (and so the CRC).
    const QByteArray fa = ReadFile(ours.OutputPath), fb = ReadFile(theirs);
    ASSERT_EQ(fa.size(), fb.size());
    EXPECT_EQ(fa.mid(10, fa.size() - 14), fb.mid(10, fb.size() - 14));
}

} // namespace
