/*
 * Reads the running executable's file version from its version resource and formats it as four
 * dotted numbers; each failing Win32 call becomes an EOSError with the last-error code and the
 * system's text for it.
 */
#include "app/uMSWindowsUtils.h"

#include <windows.h>

#include <vector>

#ifdef _MSC_VER
#pragma comment(lib, "version.lib")
#endif

namespace {

[[noreturn]] void RaiseLastOSError()
{
    const DWORD Code = GetLastError();
    wchar_t *Buffer = nullptr;
    const DWORD Length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, Code, 0, reinterpret_cast<wchar_t *>(&Buffer), 0, nullptr);
    // trimmed() drops the line break that system messages end with; when no text exists the number
    // itself is shown.
    QString Text = Length && Buffer ? QString::fromWCharArray(Buffer, static_cast<int>(Length)).trimmed()
                                    : QStringLiteral("System error %1").arg(Code);
    if (Buffer)
        LocalFree(Buffer);
    throw EOSError(Code, Text);
}

} // namespace

QString GetAppVersion()
{
    std::vector<wchar_t> Path(MAX_PATH);
    // GetModuleFileNameW returns the full buffer size when the path was cut short, so the buffer
    // doubles from MAX_PATH until the path fits, giving up at 32768 characters.
    for (;;) {
        const DWORD Length = GetModuleFileNameW(nullptr, Path.data(), static_cast<DWORD>(Path.size()));
        if (Length == 0)
            RaiseLastOSError();
        if (Length < Path.size())
            break;
        if (Path.size() >= 32768)
            RaiseLastOSError();
        Path.resize(Path.size() * 2);
    }

    DWORD Handle = 0;
    const DWORD Size = GetFileVersionInfoSizeW(Path.data(), &Handle);
    if (Size == 0)
        RaiseLastOSError();

    std::vector<unsigned char> Info(Size);
    if (!GetFileVersionInfoW(Path.data(), 0, Size, Info.data()))
        RaiseLastOSError();

    VS_FIXEDFILEINFO *Fixed = nullptr;
    UINT FixedLength = 0;
    if (!VerQueryValueW(Info.data(), L"\\", reinterpret_cast<void **>(&Fixed), &FixedLength))
        RaiseLastOSError();
    if (!Fixed || FixedLength < sizeof(VS_FIXEDFILEINFO)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        RaiseLastOSError();
    }

    // dwFileVersionMS holds major and minor in its high and low words, dwFileVersionLS release and
    // build: 0x00020001 and 0x00030004 give 2.1.3.4.
    return QStringLiteral("%1.%2.%3.%4")
        .arg(HIWORD(Fixed->dwFileVersionMS))
        .arg(LOWORD(Fixed->dwFileVersionMS))
        .arg(HIWORD(Fixed->dwFileVersionLS))
        .arg(LOWORD(Fixed->dwFileVersionLS));
}
