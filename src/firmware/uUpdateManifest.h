#pragma once
// The update manifest: INI text in UTF-8 with one section per hardware type
// and the keys "Version", "Url" and, optionally, "Sha256". Section and key names match without
// regard to letter case; values come back with leading and trailing blanks
// and control characters removed; a missing section or key reads as empty.
#include <QByteArray>
#include <QList>
#include <QString>

class TUpdateManifest {
public:
    TUpdateManifest() = default;
    // Reads the whole text; nothing in it is an error (lines that are neither
    // a section header nor a key line are skipped).
    explicit TUpdateManifest(const QByteArray &Utf8Text);
    explicit TUpdateManifest(const QString &Text);

    // The value of Key in Section, trimmed; empty when either is missing.
    // The first line for a key wins when it is given twice. The empty
    // section name never matches: a controller without a known hardware
    // type finds nothing.
    QString ReadString(const QString &Section, const QString &Key) const;

    QString Version(const QString &Section) const { return ReadString(Section, QStringLiteral("Version")); }
    QString Url(const QString &Section) const { return ReadString(Section, QStringLiteral("Url")); }
    // The SHA-256 the image at Url must have (64 hex digits); empty when the
    // section names none.
    QString Sha256(const QString &Section) const { return ReadString(Section, QStringLiteral("Sha256")); }

    // Blanks and control characters (C0, DEL, C1 and Unicode spaces) removed
    // from both ends.
    static QString TrimValue(const QString &Text);

private:
    void Parse(const QString &Text);

    struct TEntry {
        QString Section; // folded to lower case
        QString Key; // folded to lower case
        QString Value; // trimmed
    };
    QList<TEntry> FEntries;
};
