// Windows COM port discovery: the usbser driver's Enum key lists the device
// instances it serves; each instance's "Device Parameters" key names its
// port. Compiled only on Windows.
#include "device/uComPortDiscovery.h"

#include <windows.h>

#include <stdexcept>
#include <vector>

namespace {

// A read-only registry key, closed on every path out.
class TRegKey {
public:
    bool Open(HKEY Root, const QString &Path)
    {
        Close();
        return RegOpenKeyExW(Root, reinterpret_cast<const wchar_t *>(Path.utf16()), 0, KEY_READ, &FKey)
            == ERROR_SUCCESS;
    }
    ~TRegKey() { Close(); }
    void Close()
    {
        if (FKey) {
            RegCloseKey(FKey);
            FKey = nullptr;
        }
    }
    HKEY Handle() const { return FKey; }

private:
    HKEY FKey = nullptr;
};

// An integer value; raises when missing or of another type.
DWORD ReadInteger(HKEY Key, const wchar_t *Name)
{
    DWORD type = 0, value = 0, size = sizeof value;
    const LSTATUS s = RegQueryValueExW(Key, Name, nullptr, &type, reinterpret_cast<BYTE *>(&value), &size);
    if (s != ERROR_SUCCESS)
        throw std::runtime_error("Registry value Count cannot be read");
    if (type != REG_DWORD || size != sizeof value)
        throw std::runtime_error("Registry value Count is not an integer");
    return value;
}

// A string value; empty when missing, raises when of another type.
QString ReadString(HKEY Key, const QString &Name)
{
    const wchar_t *name = reinterpret_cast<const wchar_t *>(Name.utf16());
    DWORD type = 0, size = 0;
    LSTATUS s = RegQueryValueExW(Key, name, nullptr, &type, nullptr, &size);
    if (s == ERROR_FILE_NOT_FOUND)
        return {};
    if (s != ERROR_SUCCESS)
        throw std::runtime_error("Registry value cannot be read");
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        throw std::runtime_error("Registry value is not a string");
    if (size > 64 * 1024)
        throw std::runtime_error("Registry value is too long");
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>((buffer.size() - 1) * sizeof(wchar_t));
    s = RegQueryValueExW(Key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()), &bytes);
    if (s != ERROR_SUCCESS)
        throw std::runtime_error("Registry value cannot be read");
    return QString::fromWCharArray(buffer.data()); // stops at the terminator
}

} // namespace

int TComPortDiscovery::AppendUsbSerialPorts(QStringList &PortList)
{
    TRegKey driver;
    if (!driver.Open(HKEY_LOCAL_MACHINE, QStringLiteral("System\\CurrentControlSet\\Services\\usbser\\Enum")))
        return 0;
    const DWORD count = ReadInteger(driver.Handle(), L"Count");
    QStringList instances;
    for (DWORD i = 0; i < count; ++i)
        instances << ReadString(driver.Handle(), QString::number(i));
    driver.Close();
    int added = 0;
    for (const QString &instance : instances) {
        TRegKey params;
        if (!params.Open(HKEY_LOCAL_MACHINE,
                         QStringLiteral("System\\CurrentControlSet\\Enum\\") + instance
                             + QStringLiteral("\\Device Parameters")))
            continue;
        PortList << ReadString(params.Handle(), QStringLiteral("PortName")) + u'=' + instance;
        ++added;
    }
    return added;
}
