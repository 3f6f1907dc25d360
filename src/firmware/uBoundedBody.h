#pragma once
// The body of an HTTP answer, read as it arrives and never held beyond a
// limit: the bytes that would pass it are not read, and the body counts as
// too large from then on.
#include <QByteArray>
#include <QString>

class QIODevice;

class TBoundedBody {
public:
    explicit TBoundedBody(qint64 Limit = 0) : FLimit(Limit) { }

    qint64 Limit() const { return FLimit; }
    // Empties the body and sets a new limit.
    void Reset(qint64 Limit);

    // Reads what Device has waiting. Returns false (and stops reading) once
    // the body would pass the limit.
    bool ReadFrom(QIODevice &Device);
    bool Append(const QByteArray &Bytes);
    // An announced length (negative: not announced) that already passes the limit.
    bool TooLargeAnnounced(qint64 ContentLength) const { return ContentLength > FLimit; }

    bool Exceeded() const { return FExceeded; }
    const QByteArray &Data() const { return FData; }

    // "64 KiB", "16 MiB", "100 bytes": the limit as a person reads it.
    static QString SizeText(qint64 Bytes);

private:
    qint64 FLimit = 0;
    bool FExceeded = false;
    QByteArray FData;
};
