#pragma once
// Test and benchmark helpers: Intel HEX text from byte ranges, files in
// temporary folders, running the dfu-util tools.

#include "firmware/uDfuImage.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace hexfixtures {

// One record: ":" LL AAAA TT data CC, with the checksum made right and then
// offset by AChecksumDelta (non-zero gives a corrupt record).
inline std::string Record(uint8_t AType, uint16_t AAddress, const std::vector<uint8_t> &AData, int AChecksumDelta = 0)
{
    std::string line = ":";
    char buf[16];
    uint8_t sum = uint8_t(AData.size()) + uint8_t(AAddress >> 8) + uint8_t(AAddress) + AType;
    std::snprintf(buf, sizeof buf, "%02X%04X%02X", unsigned(AData.size()), unsigned(AAddress), unsigned(AType));
    line += buf;
    for (uint8_t b : AData) {
        std::snprintf(buf, sizeof buf, "%02X", unsigned(b));
        line += buf;
        sum = uint8_t(sum + b);
    }
    std::snprintf(buf, sizeof buf, "%02X", unsigned(uint8_t(-sum + AChecksumDelta)));
    return line + buf;
}

inline std::string Eof()
{
    return Record(0x01, 0, {});
}

// HEX text for AElements using extended linear address records, ARecordSize
// data bytes per record, lines ended by AEol.
inline std::string HexText(const std::vector<TDfuElement> &AElements, size_t ARecordSize = 16,
                           const std::string &AEol = "\n")
{
    std::string text;
    text.reserve(64);
    int64_t upper = -1;
    for (const TDfuElement &e : AElements) {
        size_t i = 0;
        while (i < e.Data.size()) {
            const uint64_t address = uint64_t(e.Address) + i;
            if (int64_t(address >> 16) != upper) {
                upper = int64_t(address >> 16);
                text += Record(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)}) + AEol;
            }
            // A record never crosses a 64 KiB page.
            size_t n = std::min(ARecordSize, e.Data.size() - i);
            n = std::min<size_t>(n, 0x10000 - (address & 0xFFFF));
            std::vector<uint8_t> chunk(e.Data.begin() + long(i), e.Data.begin() + long(i + n));
            text += Record(0x00, uint16_t(address), chunk) + AEol;
            i += n;
        }
    }
    return text + Eof() + AEol;
}

inline std::vector<uint8_t> RandomBytes(size_t ACount, uint32_t ASeed)
{
    std::mt19937 rng(ASeed);
    std::vector<uint8_t> bytes(ACount);
    for (uint8_t &b : bytes)
        b = uint8_t(rng());
    return bytes;
}

inline void WriteFile(const QString &APath, const std::string &AText)
{
    std::ofstream out(APath.toStdString(), std::ios::binary);
    out << AText;
}

inline QByteArray ReadFile(const QString &APath)
{
    std::ifstream in(APath.toStdString(), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return QByteArray(s.data(), qsizetype(s.size()));
}

struct TRunResult {
    bool Started = false;
    int ExitCode = -1;
    QString Output; // stdout and stderr together
};

inline TRunResult RunTool(const QString &AProgram, const QStringList &AArgs, int ATimeoutMs = 60000)
{
    TRunResult run;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(AProgram, AArgs);
    if (!p.waitForStarted(ATimeoutMs))
        return run;
    run.Started = true;
    p.waitForFinished(ATimeoutMs);
    run.ExitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    run.Output = QString::fromLocal8Bit(p.readAll());
    return run;
}

} // namespace hexfixtures
