#pragma once
// Whether a downloaded file is the one an update manifest names by its
// SHA-256: a manifest may carry Sha256=<64 hex digits> beside Url=.
#include <QString>

// Empty when the file's SHA-256 equals AExpectedHex (64 hexadecimal digits,
// either case); otherwise why not, in a sentence for a box: the digest is
// malformed, the file cannot be read, or the digests differ (both named).
QString Sha256Mismatch(const QString &APath, const QString &AExpectedHex);
