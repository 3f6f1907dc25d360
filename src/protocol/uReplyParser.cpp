#include "protocol/uReplyParser.h"

TReplyLine SplitReplyLine(const QString &Line)
{
    TReplyLine result;
    const qsizetype at = Line.indexOf(QLatin1Char('='));
    if (at < 0)
        return result;
    result.Name = Line.left(at);
    result.Value = Line.mid(at + 1);
    result.HasSeparator = true;
    return result;
}

QString WireToText(const QByteArray &Bytes)
{
    return QString::fromLatin1(Bytes);
}

QByteArray TextToWire(const QString &Text)
{
    return Text.toLatin1();
}

QByteArray PacketText(const QByteArray &Packet)
{
    const qsizetype nul = Packet.indexOf('\0');
    return nul < 0 ? Packet : Packet.left(nul);
}

QStringList TReplyAssembler::Feed(const QByteArray &Packet)
{
    QStringList lines;
    const char *p = Packet.constData();
    qsizetype end = Packet.indexOf('\0');
    if (end < 0)
        end = Packet.size();

    qsizetype i = 0;
    while (i < end) {
        const char c = p[i];
        if (c == '\n' && FLastWasCR) {
            // The LF of a CR LF whose CR came first (maybe in the last packet).
            FLastWasCR = false;
            ++i;
            continue;
        }
        FLastWasCR = false;
        if (c == '\r' || c == '\n') {
            if (!FDiscarding && !FPending.isEmpty())
                lines << WireToText(FPending);
            FPending.clear();
            FDiscarding = false;
            FLastWasCR = c == '\r';
            ++i;
            continue;
        }
        // A run of ordinary bytes up to the next line end or the text's end.
        qsizetype j = i;
        while (j < end && p[j] != '\r' && p[j] != '\n')
            ++j;
        const qsizetype run = j - i;
        if (FDiscarding) {
            FDroppedBytes += run;
        } else if (FPending.size() + run > MaxLineBytes) {
            FDroppedBytes += FPending.size() + run;
            FPending.clear();
            FDiscarding = true;
        } else {
            FPending.append(p + i, run);
        }
        i = j;
    }
    return lines;
}

void TReplyAssembler::Reset()
{
    FPending.clear();
    FLastWasCR = false;
    FDiscarding = false;
}
