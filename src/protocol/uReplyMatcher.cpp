#include "protocol/uReplyMatcher.h"

bool TReplyMatcher::IsAnswered(const QString &Word)
{
    return !Word.isEmpty() && Word != QLatin1String("FlashLED") && Word != QLatin1String("format")
        && Word != QLatin1String("switchtodfu");
}

void TReplyMatcher::CommandSent(const QString &Word, const QStringList &Args)
{
    if (IsAnswered(Word))
        FQueue.append({Word, Args, true});
}

void TReplyMatcher::RawSent(const QByteArray &Bytes)
{
    for (const char c : Bytes) {
        if (c != '\r' && c != '\n') {
            // A typed line is bounded by the terminal's patience; keep only
            // what names the command.
            if (FRawLine.size() < 256)
                FRawLine.append(c);
            continue;
        }
        const qsizetype space = FRawLine.indexOf(' ');
        const QString word = QString::fromLatin1(space < 0 ? FRawLine : FRawLine.left(space));
        FRawLine.clear();
        if (IsAnswered(word))
            FQueue.append({word, {}, false});
    }
}

std::optional<TAwaitedReply> TReplyMatcher::TakeNext()
{
    if (FQueue.isEmpty())
        return std::nullopt;
    return FQueue.takeFirst();
}

void TReplyMatcher::Forget(const QString &Word)
{
    for (qsizetype i = FQueue.size() - 1; i >= 0; --i) {
        if (FQueue.at(i).Awaited && FQueue.at(i).Command == Word) {
            FQueue.removeAt(i);
            return;
        }
    }
}

bool TReplyMatcher::HasAwaited() const
{
    for (const TAwaitedReply &reply : FQueue)
        if (reply.Awaited)
            return true;
    return false;
}

void TReplyMatcher::Reset()
{
    FQueue.clear();
    FRawLine.clear();
}
