// libFuzzer target: reply bytes cut into packets at arbitrary points. The
// lines must not depend on where the packets were cut, no kept tail may grow
// past its bound, and no line may hold a line end or a NUL.
#include "protocol/uReplyParser.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *AData, size_t ASize)
{
    if (ASize < 1)
        return 0;
    // The first byte picks the packet size, the rest is the stream.
    const qsizetype chunk = 1 + AData[0] % 64;
    QByteArray stream(reinterpret_cast<const char *>(AData + 1), qsizetype(ASize - 1));
    // A NUL ends its packet's text, so cut-independence holds only without one.
    stream.replace('\0', 'x');

    TReplyAssembler whole;
    const QStringList expected = whole.Feed(stream);
    TReplyAssembler pieces;
    QStringList got;
    for (qsizetype at = 0; at < stream.size(); at += chunk) {
        got += pieces.Feed(stream.mid(at, chunk));
        if (pieces.Pending().size() > TReplyAssembler::MaxLineBytes)
            std::abort();
    }
    if (got != expected || pieces.Pending() != whole.Pending())
        std::abort();
    // The quiet time ends the tail the same way, wherever the cuts were.
    const QStringList tail = whole.Flush();
    if (pieces.Flush() != tail || tail.size() > 1 || pieces.HasPending())
        std::abort();
    got += tail;
    for (const QString &line : got) {
        if (line.isEmpty() || line.contains(QLatin1Char('\r')) || line.contains(QLatin1Char('\n')))
            std::abort();
        const TReplyLine parsed = SplitReplyLine(line);
        if (parsed.HasSeparator && parsed.Name + QLatin1Char('=') + parsed.Value != line)
            std::abort();
    }
    // Packets with NULs: whatever comes, nothing beyond the bound is kept,
    // and no line holds a NUL or a line end.
    TReplyAssembler raw;
    for (size_t at = 1; at < ASize; at += size_t(chunk)) {
        QStringList lines = raw.Feed(QByteArray(reinterpret_cast<const char *>(AData + at),
                                                qsizetype(std::min<size_t>(size_t(chunk), ASize - at))));
        if (raw.Pending().size() > TReplyAssembler::MaxLineBytes)
            std::abort();
        if (AData[at] & 1)
            lines += raw.Flush();
        for (const QString &line : lines) {
            if (line.isEmpty() || line.contains(QChar(0)) || line.contains(QLatin1Char('\r'))
                || line.contains(QLatin1Char('\n')))
                std::abort();
        }
    }
    return 0;
}
