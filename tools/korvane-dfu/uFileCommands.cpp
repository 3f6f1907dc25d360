// korvane-dfu convert and info: DFU files from Intel HEX, and what a DFU
// file holds.

#include "tools/korvane-dfu/uToolCommands.h"
#include "tools/korvane-dfu/uToolOutput.h"

#include "device/uUsbIds.h"
#include "firmware/uDfuSeFile.h"
#include "firmware/uHexToDfu.h"

#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

namespace {

constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

// Prefixes "korvane-dfu COMMAND:" on stderr. The JSON error code is "usage" for exit 2 and "file"
// otherwise.
int Fail(const char *ACommand, const QString &AText, int ACode = ExitFailed)
{
    std::fprintf(stderr, "korvane-dfu %s: %s\n", ACommand, AText.toLocal8Bit().constData());
    EmitError(ACode == ExitUsage ? "usage" : "file", AText.toStdString());
    return ACode;
}

} // namespace

// Accepts 1 to 4 hex digits in either case, with no "0x" prefix. Every character is checked first,
// so toUInt cannot fail and the result fits in 16 bits: "DF11" gives 0xDF11, while "FFFFF" and
// "0x11" are rejected. AValue is written only on success.
bool ParseHex16(const QString &AText, uint16_t &AValue)
{
    if (AText.isEmpty() || AText.size() > 4)
        return false;
    for (const QChar c : AText)
        if (!((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
              || (c >= QLatin1Char('A') && c <= QLatin1Char('F'))))
            return false;
    AValue = uint16_t(AText.toUInt(nullptr, 16));
    return true;
}

int CmdConvert(const QStringList &args)
{
    const char *cmd = "convert";
    QString hexPath;
    // These defaults apply when the options are not given; the version is 0x2200, as in the usage
    // text.
    uint16_t vid = StmVendorId, pid = DfuBootloaderProductId, version = 0x2200;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        // Picks which value the following argument fills. Anything else yields nullptr and is
        // handled as an option or a file below.
        uint16_t *target = a == QLatin1String("--vid") ? &vid
            : a == QLatin1String("--pid")              ? &pid
            : a == QLatin1String("--version")          ? &version
                                                       : nullptr;
        if (target) {
            if (i + 1 >= args.size())
                return Fail(cmd, a + QStringLiteral(" needs a value"), ExitUsage);
            const QString value = args[++i];
            if (!ParseHex16(value, *target))
                return Fail(cmd, a + QStringLiteral(" needs 1 to 4 hexadecimal digits, got '") + value + "'",
                            ExitUsage);
        } else if (a.startsWith(QLatin1String("--"))) {
            return Fail(cmd, QStringLiteral("unknown option ") + a, ExitUsage);
        } else if (hexPath.isEmpty()) {
            hexPath = a;
        } else {
            return Fail(cmd, QStringLiteral("only one HEX file, got '") + a + "' as well", ExitUsage);
        }
    }
    if (hexPath.isEmpty())
        return Fail(cmd, QStringLiteral("usage: convert IN.hex [--vid 0483] [--pid DF11] [--version 2200]"), ExitUsage);

    const THexToDfuResult r = ConvertHexToDfu(hexPath, vid, pid, version);
    if (r.Outcome != THexToDfuOutcome::Created)
        return Fail(cmd, r.Text + (r.Detail.isEmpty() ? QString() : QStringLiteral(" (") + r.Detail + ")"));
    // The output path is the one ConvertHexToDfu chose, reported both as text and in the JSON
    // result.
    Say("%s %s\n", r.Text.toLocal8Bit().constData(), r.OutputPath.toLocal8Bit().constData());
    EmitResult(cmd, {{QStringLiteral("file"), r.OutputPath}});
    return 0;
}

int CmdInfo(const QStringList &args)
{
    const char *cmd = "info";
    // Exactly one argument, and it must not look like an option.
    if (args.size() != 1 || args[0].startsWith(QLatin1String("--")))
        return Fail(cmd, QStringLiteral("usage: info FILE.dfu"), ExitUsage);
    const QByteArray path = args[0].toLocal8Bit();
    TDfuSeContent content;
    TDfuSeInfo info;
    std::string error;
    if (!ReadDfuSeFile(path.toStdString(), content, info, false, error))
        return Fail(cmd, QString::fromLocal8Bit(error.c_str()));

    Say("File: %s\n", path.constData());
    Say("DfuSe v1, image size %u (%s suffix), targets: %zu\n", unsigned(info.ImageSizeField),
        info.ImageSizeHasSuffix ? "with" : "without", content.Images.size());
    for (size_t t = 0; t < content.Images.size(); ++t) {
        const TDfuImage &image = content.Images[t];
        Say("Target %zu: alternate %u, name \"%s\", elements: %zu, size: %llu bytes\n", t, unsigned(image.Alternate),
            image.Name.c_str(), image.Elements.size(), static_cast<unsigned long long>(image.Size()));
        for (size_t e = 0; e < image.Elements.size(); ++e)
            Say("  Element %zu: address 0x%08X, size %zu (0x%zX)\n", e, unsigned(image.Elements[e].Address),
                image.Elements[e].Data.size(), image.Elements[e].Data.size());
    }
    Say("Suffix: vid 0x%04X, pid 0x%04X, bcdDevice 0x%04X, bcdDFU 0x%04X\n", unsigned(content.Vid),
        unsigned(content.Pid), unsigned(content.Bcd), unsigned(content.BcdDfu));
    // The text description is printed whether or not the CRC matches, but the JSON result is
    // emitted only when it matches.
    if (info.CrcOk()) {
        Say("CRC: 0x%08X OK\n", unsigned(info.StoredCrc));
        QJsonArray targets;
        for (const TDfuImage &image : content.Images) {
            QJsonArray elements;
            for (const auto &element : image.Elements)
                elements.append(
                    QJsonObject{{QStringLiteral("address"), QString::asprintf("0x%08X", unsigned(element.Address))},
                                {QStringLiteral("size"), qint64(element.Data.size())}});
            targets.append(QJsonObject{{QStringLiteral("alternate"), int(image.Alternate)},
                                       {QStringLiteral("name"), QString::fromStdString(image.Name)},
                                       {QStringLiteral("elements"), elements}});
        }
        EmitResult(cmd,
                   {{QStringLiteral("file"), args[0]},
                    {QStringLiteral("vid"), QString::asprintf("%04X", unsigned(content.Vid))},
                    {QStringLiteral("pid"), QString::asprintf("%04X", unsigned(content.Pid))},
                    {QStringLiteral("bcd_device"), QString::asprintf("%04X", unsigned(content.Bcd))},
                    {QStringLiteral("targets"), targets}});
        return 0;
    }
    Say("CRC: 0x%08X BAD (computed 0x%08X)\n", unsigned(info.StoredCrc), unsigned(info.ComputedCrc));
    // Flushing here makes the description on stdout come out before the error line on stderr when
    // both share a terminal.
    std::fflush(stdout);
    // Each CRC is written as eight lower-case hex digits padded with zeros, e.g. 0x1A gives
    // "0000001a".
    return Fail(cmd,
                QStringLiteral("%1: CRC BAD (file has 0x%2, computed 0x%3)")
                    .arg(args[0])
                    .arg(info.StoredCrc, 8, 16, QLatin1Char('0'))
                    .arg(info.ComputedCrc, 8, 16, QLatin1Char('0')));
}
