// The POSIX system code page: the C library's LC_CTYPE, when it is single-byte.
#include "protocol/uWireText.h"

#include <clocale>
#include <cstdlib>
#include <cwchar>

#include <langinfo.h>

bool SystemByteTable(std::array<char16_t, 256> &Table, QString &Name)
{
    // A multi-byte locale (UTF-8) has no character for a byte on its own.
    if (MB_CUR_MAX != 1)
        return false;
    bool defined = false;
    for (int b = 0x80; b < 256; ++b) {
        const wint_t c = std::btowc(b);
        if (c == WEOF || c > 0xFFFF)
            continue; // undefined in this code page: stays Latin-1
        Table[b] = char16_t(c);
        defined = true;
    }
    // The C locale is plain ASCII: nothing above 0x7F is defined.
    if (!defined)
        return false;
    Name = QString::fromLatin1(nl_langinfo(CODESET));
    return true;
}
