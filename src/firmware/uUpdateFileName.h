#pragma once
// The local name of a downloaded firmware image, taken from its address.
// The name comes from the server, so only a plain file name is kept: letters
// and digits (ASCII), '.', '-' and '_', not starting with a dot, at most
// MaxDownloadFileNameLength characters, and not a name Windows reserves for
// a device (CON, NUL, COM1, ... with or without an extension). Anything
// else ("..", a name with '\', "%2F", control characters, an empty name)
// gives FallbackDownloadFileName, so a file never leaves the download folder
// or hides in it.
#include <QString>

extern const char *const FallbackDownloadFileName; // "KorvaneDownloadedFile.hex"
constexpr int MaxDownloadFileNameLength = 128;

// The text after the last '/' of the address (the whole address without one).
QString LastAddressPart(const QString &Url);
bool IsSafeDownloadFileName(const QString &Name);
// LastAddressPart when it is a safe name, else the fallback name.
QString DownloadFileNameFromUrl(const QString &Url);
