#pragma once
// The controller's replies as text lines, without any widget: joining the
// received packets into lines and splitting a line into name and value.
//
// Bytes on the wire are 8-bit text, one character per byte (uWireText.h).
#include <QByteArray>
#include <QString>
#include <QStringList>

// One reply line split at its first "=".
struct TReplyLine {
    QString Name; // the text before the first "="; empty when there is none
    QString Value; // everything after the first "=" (may hold more "=")
    bool HasSeparator = false; // the line holds "=" at all
};

// Splits one line (without its line end) at its first "=".
TReplyLine SplitReplyLine(const QString &Line);

// 8-bit wire text to the application's text and back, with the program's
// wire codec (TWireCodec::Current()).
QString WireToText(const QByteArray &Bytes);
QByteArray TextToWire(const QString &Text);

// The part of a packet that counts as text: everything before the first NUL.
QByteArray PacketText(const QByteArray &Packet);

// Joins received packets into lines. A line ends at CR LF, a lone CR or a
// lone LF, also when the CR and the LF arrive in different packets. A NUL
// ends the text of its packet: the line before it is complete and the rest
// of that packet is dropped. The unterminated tail of a packet is kept and
// completed by the next packet; when no next packet comes within
// ReplyQuietMs (uProtocolTimes.h), the owner calls Flush and the tail counts
// as a complete line (a reply whose last line, EOR= included, has no line
// end still ends).
//
// The tail is bounded: a run of more than MaxLineBytes bytes without a line
// end is garbage, and it is dropped up to and including its line end, so no
// fragment of it is ever taken for a line.
class TReplyAssembler {
public:
    static constexpr qsizetype MaxLineBytes = 4096;

    // Adds a packet; returns the lines it completes, in order, without their
    // line ends. Empty lines are left out.
    QStringList Feed(const QByteArray &Packet);

    // The line went quiet: the unterminated tail, if any, as a complete line
    // (none when it was dropped as too long).
    QStringList Flush();
    // A tail waits for the rest of its line (or for Flush).
    bool HasPending() const { return !FPending.isEmpty() || FDiscarding; }

    // Forgets the unterminated tail (a new conversation starts).
    void Reset();

    // The unterminated tail kept so far.
    const QByteArray &Pending() const { return FPending; }
    // The last byte seen ended a line with CR (a following LF belongs to it).
    bool LastWasCR() const { return FLastWasCR; }
    // Bytes dropped because their line grew too long.
    qint64 DroppedBytes() const { return FDroppedBytes; }

private:
    // Ends the line being collected; adds it to Lines unless it is empty or
    // was dropped.
    void EndLine(QStringList &Lines);

    QByteArray FPending;
    bool FLastWasCR = false;
    bool FDiscarding = false;
    qint64 FDroppedBytes = 0;
};
