#pragma once
// Small desktop utilities: the program's own version and opening a document or
// web address with the desktop's default handler.
#include <QString>
#include <stdexcept>

// The online documentation of this application, opened from the About page.
extern const char *const KorvaneDocsUrl;

// An operating-system failure: the system's error code and its message text.
class EOSError : public std::runtime_error {
public:
    EOSError(unsigned long AErrorCode, const QString &AMessage)
        : std::runtime_error(AMessage.toStdString()), FErrorCode(AErrorCode)
    {
    }
    unsigned long ErrorCode() const { return FErrorCode; }

private:
    unsigned long FErrorCode;
};

// The running program's four-part version "major.minor.release.build".
// On Windows it is read from the executable's version resource and a missing
// or unreadable resource raises EOSError; elsewhere it is the version the
// program was built with.
QString GetAppVersion();

// Hands a web address or a file path to the desktop; the outcome is ignored.
void ShellOpen(const QString &Target);
