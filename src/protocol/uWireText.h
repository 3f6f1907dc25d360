#pragma once
// Text on the serial line: 8-bit, one byte per character, both ways.
//
// The controller speaks ASCII, which passes unchanged. For bytes above 0x7F
// we use the system's 8-bit code page where it has one (a single-byte
// locale on POSIX, the ANSI code page on Windows when it is single-byte), so
// text the user types in the terminal and text the controller sends read as
// they do in the system's other programs. Where the system's encoding is not
// 8-bit (UTF-8 locales, Asian double-byte code pages) those bytes are
// Latin-1: every byte still maps to exactly one character, so nothing is
// lost, merged or split, and a byte the code page leaves undefined keeps its
// Latin-1 meaning too. Characters the line cannot carry go out as "?".
#include <QByteArray>
#include <QHash>
#include <QString>

#include <array>

class TWireCodec {
public:
    // Bytes above 0x7F as Latin-1.
    static TWireCodec Latin1();
    // The system's 8-bit code page as it is set now (on POSIX the C
    // library's LC_CTYPE), else Latin-1.
    static TWireCodec FromSystem();
    // The one the program uses: FromSystem() taken at first use.
    static const TWireCodec &Current();

    QString Decode(const QByteArray &Bytes) const;
    QByteArray Encode(const QString &Text) const;

    // "Latin-1", or the code page's name (the locale's codeset, "cp1252").
    QString Name() const { return FName; }

private:
    TWireCodec();
    void Build();

    std::array<char16_t, 256> FToText{};
    QHash<char16_t, char> FToWire; // characters above 0x7F only
    QString FName;
};

// The system's 8-bit code page: fills Table (index: byte, value: character)
// for bytes above 0x7F and names it. False when the system's encoding is not
// 8-bit. uWireTextPosix.cpp / uWireTextWindows.cpp.
bool SystemByteTable(std::array<char16_t, 256> &Table, QString &Name);
