// korvane-dfu run as a process: each command's exit code, what it prints, and
// that a failure is told in exactly one line on stderr. Device commands run
// against the simulated bootloader (--simulated).
#include "firmware/HexFixtures.h"
#include "firmware/uDfuSeFile.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace hexfixtures;

namespace {

// The tool is looked up under the build directory named by KORVANE_BINARY_DIR. The main test's
// first assertion fails if nothing executable is found there.
QString ToolPath()
{
    return QString::fromLocal8Bit(qgetenv("KORVANE_BINARY_DIR")) + "/tools/korvane-dfu/korvane-dfu";
}

// ExitCode stays -1 when the tool does not start, does not finish in time or crashes, so such a
// run can never match an expected 0, 1 or 2.
struct TToolRun {
    int ExitCode = -1;
    QString Out, Err;
};

// Runs the tool in AWorkDir so the bare file names in the arguments resolve there. It allows 30 s
// to start and 120 s to finish. On either timeout it returns the untouched run, with no stdout or
// stderr. Both streams are read once the process has ended.
TToolRun RunDfuTool(const QStringList &AArgs, const QString &AWorkDir)
{
    TToolRun run;
    QProcess p;
    p.setWorkingDirectory(AWorkDir);
    p.start(ToolPath(), AArgs);
    if (!p.waitForStarted(30000) || !p.waitForFinished(120000))
        return run;
    run.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
    run.Err = QString::fromLocal8Bit(p.readAllStandardError());
    return run;
}

TEST(DfuTool, CommandsExitCodesAndMessages)
{
    ASSERT_TRUE(QFileInfo(ToolPath()).isExecutable()) << ToolPath().toStdString();
    // Every file below lives in this temporary directory, which is removed when dir goes out of
    // scope.
    QTemporaryDir dir;
    // Two blocks, 5000 bytes at 0x08000000 and 300 at 0x08004000. The converted app.dfu is checked
    // after the loop to hold them as two elements.
    const std::string good = HexText({{0x08000000, RandomBytes(5000, 41)}, {0x08004000, RandomBytes(300, 42)}});
    std::string badChecksum = good;
    badChecksum[badChecksum.find('\n') + 10] ^= 0x01; // a data digit of line 2
    WriteFile(dir.filePath("app.hex"), good);
    WriteFile(dir.filePath("bad.hex"), badChecksum);
    // Outside the simulated device's flash: the flash must be refused.
    WriteFile(dir.filePath("far.hex"), HexText({{0x30000000, RandomBytes(64, 43)}}));

    // The path the list command prints for the simulated device; the list case expects it
    // somewhere in stdout.
    const QString sim = "\\\\?\\USB#VID_0483&PID_DF11#SIM000000001#{3FE809AB-FB91-4CB5-A643-69670D52366E}";
    // Exit codes in the table follow one scheme: 0 on success, 1 when the command ran and failed,
    // and 2 when the arguments were refused before any work.
    struct TCase {
        QStringList Args;
        int Exit;
        QStringList Out; // each contained in stdout
        QString Err; // contained in the one stderr line (failures only)
    };
    // In order: later cases use the files earlier ones made.
    const std::vector<TCase> cases = {
        {{"convert", "app.hex", "--vid", "0483", "--pid", "df11", "--version", "2200"},
         0,
         {"DFU created successfuly. app.dfu"},
         ""},
        {{"convert", "far.hex"}, 0, {"DFU created successfuly. far.dfu"}, ""},
        {{"convert", "bad.hex"}, 1, {}, "Unable to load image from HEX file! (line 2: checksum mismatch"},
        {{"convert", "missing.hex"}, 1, {}, "Unable to load image from HEX file!"},
        {{"convert"}, 2, {}, "usage: convert"},
        {{"convert", "app.hex", "--vid", "12345"}, 2, {}, "--vid needs 1 to 4 hexadecimal digits"},
        {{"convert", "app.hex", "--vid"}, 2, {}, "--vid needs a value"},
        {{"convert", "app.hex", "--speed", "9"}, 2, {}, "unknown option --speed"},
        {{"info", "app.dfu"}, 0, {"Suffix: vid 0x0483, pid 0xDF11, bcdDevice 0x2200, bcdDFU 0x011A"}, ""},
        {{"info", "app.hex"}, 1, {}, "app.hex"},
        {{"info"}, 2, {}, "usage: info"},
        {{"list", "--simulated"}, 0, {sim}, ""},
        {{"list", "--simulated", "extra"}, 2, {}, "unexpected argument 'extra'"},
        {{"flash", "app.dfu", "--verify", "--leave", "--simulated"},
         0,
         {"Verify successful\n", "Left DFU mode\nDone\n"},
         ""},
        {{"flash", "far.dfu", "--simulated"}, 1, {}, "does not fit"},
        {{"flash", "missing.dfu", "--simulated"}, 1, {}, "cannot open DFU file missing.dfu"},
        {{"flash", "--simulated"}, 2, {}, "no DFU file given"},
        {{"flash", "app.dfu", "--fast", "--simulated"}, 2, {}, "unknown option '--fast'"},
        {{"flash", "app.dfu", "far.dfu", "--simulated"}, 2, {}, "more than one file"},
        {{"leave", "--simulated"}, 0, {"Left DFU mode"}, ""},
        {{"leave", "now", "--simulated"}, 2, {}, "unexpected argument 'now'"},
        {{"leave", "--address", "0x08004000", "--simulated"}, 0, {"Left DFU mode"}, ""},
        {{"leave", "--address=8000000", "--simulated"}, 0, {"Left DFU mode"}, ""},
        {{"leave", "--address", "0x30000000", "--simulated"}, 1, {}, "address 0x30000000 is not in \"Internal Flash\""},
        {{"leave", "--address", "0x1000000000", "--simulated"}, 2, {}, "'0x1000000000' is not a hexadecimal address"},
        {{"leave", "--address=", "--simulated"}, 2, {}, "'' is not a hexadecimal address"},
        {{"leave", "--address", "0x0x1", "--simulated"}, 2, {}, "'0x0x1' is not a hexadecimal address"},
        {{"leave", "--address", " 8000000", "--simulated"}, 2, {}, "' 8000000' is not a hexadecimal address"},
        {{"leave", "--simulated", "--address"}, 2, {}, "--address needs a hexadecimal address"},
        {{"frobnicate"}, 2, {}, "unknown command 'frobnicate'"},
        {{"--help"}, 0, {"usage: korvane-dfu COMMAND", "unprotect", "--mass-erase"}, ""},
        {{"--version"}, 0, {QStringLiteral("korvane-dfu " KORVANE_VERSION "\n")}, ""},
        {{"list", "--simulated"},
         0,
         {"serial SIM000000001", "target 00: Internal Flash", "0x08000000  4 x 16 KiB  (readable, erasable, writable)",
          "0x08020000  7 x 128 KiB"},
         ""},
        {{"list", "--simulated=runtime"}, 0, {"No DFU device found."}, ""},
        {{"list", "--simulated=denied"},
         1,
         {"(cannot be opened)"},
         "cannot open /dev/bus/usb/009/001: permission denied"},
        {{"flash", "app.dfu", "--simulated=denied"}, 1, {}, "70-korvane.rules"},
        {{"leave", "--simulated=denied"}, 1, {}, "plugdev"},
        {{"flash", "app.dfu", "--verify", "--simulated=protected"}, 1, {}, "read-protected"},
        {{"flash", "app.dfu", "--mass-erase", "--verify", "--leave", "--simulated"},
         0,
         {"Mass erase", "Verify successful\n", "Left DFU mode\n"},
         ""},
        {{"flash", "app.dfu", "--verify", "--leave", "--simulated=request-length"}, 0, {"Verify successful\n"}, ""},
        {{"unprotect", "--simulated=protected"}, 0, {"Read protection removed"}, ""},
        {{"unprotect", "now", "--simulated"}, 2, {}, "unexpected argument 'now'"},
        // The device choice: by serial, and only the vendor and product asked for.
        {{"leave", "--simulated", "--serial", "SIM000000001"}, 0, {"Left DFU mode"}, ""},
        {{"leave", "--simulated", "--serial", "OTHER"}, 1, {}, "no DFU device found with serial OTHER"},
        {{"flash", "app.dfu", "--simulated", "--pid", "DF12"}, 1, {}, "no DFU device found"},
        {{"list", "--simulated", "--vid", "1234"}, 0, {"No DFU device found."}, ""},
        {{"list", "--simulated", "--serial", "SIM000000001"}, 0, {"serial SIM000000001"}, ""},
        {{"leave", "--simulated", "--vid", "0483", "--pid", "df11"}, 0, {"Left DFU mode"}, ""},
        {{"leave", "--simulated", "--serial"}, 2, {}, "--serial needs a serial"},
        {{"list", "--vid", "xyz"}, 2, {}, "--vid needs 1 to 4 hexadecimal digits, got 'xyz'"},
        {{"list", "--simulated=fast"}, 2, {}, "unexpected argument '--simulated=fast'"},
    };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
#if !KORVANE_SIMULATION
        // Built without simulation there is no simulated bootloader: the option
        // itself is refused.
        if (!c.Args.filter(QStringLiteral("--simulated")).isEmpty()) {
            // filter matches by substring, so forms like --simulated=denied count too. Every such
            // case must then exit 2. The message is checked only for cases that would not exit 2
            // anyway, since those may fail on their own usage text.
            const TToolRun refused = RunDfuTool(c.Args, dir.path());
            EXPECT_EQ(refused.ExitCode, 2) << refused.Err.toStdString();
            if (c.Exit != 2) {
                EXPECT_TRUE(refused.Err.contains("--simulated")) << refused.Err.toStdString();
            }
            continue;
        }
#endif
        // Expected stdout texts are substrings, so extra output around them is allowed.
        const TToolRun r = RunDfuTool(c.Args, dir.path());
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Out.toStdString() << r.Err.toStdString();
        for (const QString &out : c.Out)
            EXPECT_TRUE(r.Out.contains(out)) << out.toStdString() << " in " << r.Out.toStdString();
        // Success means stderr is empty. Any failure gives exactly one newline-terminated line
        // containing the expected text.
        if (c.Exit == 0) {
            EXPECT_TRUE(r.Err.isEmpty()) << r.Err.toStdString();
        } else {
            // The count is 1 and the text ends with that newline, so the whole stderr is one line
            // with nothing before or after it.
            EXPECT_EQ(r.Err.count('\n'), 1) << r.Err.toStdString();
            EXPECT_TRUE(r.Err.endsWith('\n'));
            EXPECT_TRUE(r.Err.contains(c.Err)) << r.Err.toStdString();
        }
    }

    // The converted file holds what the HEX file held, with the identity given.
    TDfuSeContent content;
    TDfuSeInfo info;
    std::string error;
    // Reads back the app.dfu written by the first convert case, which was given --vid, --pid and
    // --version, to check the file itself beyond the tool's message.
    ASSERT_TRUE(ReadDfuSeFile(dir.filePath("app.dfu").toStdString(), content, info, true, error)) << error;
    ASSERT_EQ(content.Images.size(), 1u);
    // Both HEX blocks end up as two elements of one image at alternate 0, named ST....
    EXPECT_EQ(content.Images[0].Name, "ST...");
    EXPECT_EQ(content.Images[0].Alternate, 0);
    EXPECT_EQ(content.Images[0].Elements.size(), 2u);
    // Pid matches the df11 given to convert.
    EXPECT_EQ(content.Pid, 0xDF11);
    // Failed conversions leave no DFU file behind.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("bad.dfu")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("missing.dfu")));
}

// With --json stdout holds only JSON objects, one per line: a device object
// per device listed, then a result, or an error object with its code.
TEST(DfuTool, JsonOutputIsOneObjectPerLine)
{
    QTemporaryDir dir;
    WriteFile(dir.filePath("app.hex"), HexText({{0x08000000, RandomBytes(3000, 44)}}));
    // This app.dfu is converted without identity options; the info and flash cases below read it.
    ASSERT_EQ(RunDfuTool({"convert", "app.hex"}, dir.path()).ExitCode, 0);
    struct TCase {
        QStringList Args;
        int Exit;
        QStringList Types; // the "type" of each line
        QString Code; // the error's code
    };
    // Device cases are compiled in only with simulation. Without it, the list holds just the three
    // file and usage cases.
    std::vector<TCase> cases
        = { {{"info", "app.dfu", "--json"}, 0, {"result"}, ""},
            {{"info", "--json", "missing.dfu"}, 1, {"error"}, "file"},
            {{"frobnicate", "--json"}, 2, {"error"}, "usage"},
#if KORVANE_SIMULATION
            {{"list", "--simulated", "--json"}, 0, {"device", "result"}, ""},
            {{"flash", "app.dfu", "--verify", "--leave", "--simulated", "--json"}, 0, {"result"}, ""},
            {{"leave", "--simulated", "--json"}, 0, {"result"}, ""},
            {{"leave", "--simulated", "--serial", "OTHER", "--json"}, 1, {"error"}, "no-device"},
            {{"flash", "app.dfu", "--simulated=protected", "--verify", "--json"}, 1, {"error"}, "device"},
#endif
          };
    for (const TCase &c : cases) {
        SCOPED_TRACE(c.Args.join(' ').toStdString());
        const TToolRun r = RunDfuTool(c.Args, dir.path());
        EXPECT_EQ(r.ExitCode, c.Exit) << r.Err.toStdString();
        // SkipEmptyParts drops the empty piece after the last newline, so a trailing newline adds
        // no line.
        const QStringList lines = r.Out.split('\n', Qt::SkipEmptyParts);
        QStringList types;
        QJsonObject last;
        for (const QString &line : lines) {
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
            // ASSERT ends the whole test at the first line that is not one JSON object, so the
            // later cases do not run.
            ASSERT_TRUE(error.error == QJsonParseError::NoError && doc.isObject()) << line.toStdString();
            // last keeps the final object, which is where the error code is read.
            last = doc.object();
            types << last["type"].toString();
        }
        // Types are compared in order, so a device line must come before the result line.
        EXPECT_EQ(types, c.Types) << r.Out.toStdString();
        // Only error rows name a code, and it is taken from the last line.
        if (!c.Code.isEmpty()) {
            EXPECT_EQ(last["code"].toString(), c.Code);
        }
    }
}

} // namespace
