// The notifier on Windows: a hidden window of the main thread registered for
// arrival and removal notifications of the USB device interface class and of
// the COM port interface class. A controller in normal mode (0483:5740) is
// reported by its COM port interface, which appears once usbser has made the
// port: its USB device interface, which comes first, is passed over. Every
// other device is reported by its USB device interface. The name handed on is
// the interface path as Windows reports it, a COM port's with the USB device
// interface class at its end, so that every backend names a controller alike.
#include "device/uUsbNotifier.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <dbt.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "device/uUsbIds.h"

namespace {

// {A5DCBF10-6530-11D2-901F-00C04FB951ED}
constexpr GUID UsbDeviceInterfaceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr wchar_t WindowClassName[] = L"KorvaneUsbNotifierWindow";
// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
constexpr GUID ComPortInterfaceClass = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

bool SameGuid(const GUID &A, const GUID &B)
{
    return A.Data1 == B.Data1 && A.Data2 == B.Data2 && A.Data3 == B.Data3
        && std::equal(std::begin(A.Data4), std::end(A.Data4), std::begin(B.Data4));
}

class TWindowsNotifierBackend : public TUsbNotifierBackend {
public:
    explicit TWindowsNotifierBackend(TUsbNotifier &Owner) : FOwner(Owner) { }
    ~TWindowsNotifierBackend() override
    {
        for (HDEVNOTIFY handle : {FNotificationHandle, FComPortNotificationHandle})
            if (handle)
                UnregisterDeviceNotification(handle);
        if (FWindowHandle) {
            SetWindowLongPtrW(FWindowHandle, GWLP_USERDATA, 0);
            DestroyWindow(FWindowHandle);
        }
    }

    QString SourceName() const override { return QStringLiteral("device notifications"); }

    bool Create(QString &Error)
    {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &TWindowsNotifierBackend::WndProc;
        wc.hInstance = instance;
        wc.lpszClassName = WindowClassName;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            Error = QStringLiteral("cannot register the notification window class");
            return false;
        }
        FWindowHandle = CreateWindowExW(0, WindowClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
        if (!FWindowHandle) {
            Error = QStringLiteral("cannot create the notification window");
            return false;
        }
        SetWindowLongPtrW(FWindowHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = UsbDeviceInterfaceClass;
        // A failed registration leaves a notifier that never fires.
        FNotificationHandle = RegisterDeviceNotificationW(FWindowHandle, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        filter.dbcc_classguid = ComPortInterfaceClass;
        FComPortNotificationHandle = RegisterDeviceNotificationW(FWindowHandle, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!FNotificationHandle || !FComPortNotificationHandle)
            Error = QStringLiteral("cannot register for USB device notifications");
        return true;
    }

private:
    static LRESULT CALLBACK WndProc(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
    {
        if (Message == WM_DEVICECHANGE && (WParam == DBT_DEVICEARRIVAL || WParam == DBT_DEVICEREMOVECOMPLETE)) {
            auto *self = reinterpret_cast<TWindowsNotifierBackend *>(GetWindowLongPtrW(Window, GWLP_USERDATA));
            const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(LParam);
            if (self && header && header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
                const auto *record = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(LParam);
                // The name runs to its terminating zero, within the record.
                const size_t chars
                    = (record->dbcc_size - offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) / sizeof(wchar_t);
                size_t length = 0;
                while (length < chars && record->dbcc_name[length] != 0)
                    ++length;
                QString name = QString::fromWCharArray(record->dbcc_name, static_cast<qsizetype>(length));
                const bool controller = name.startsWith(QLatin1String(ControllerInterfacePrefix), Qt::CaseInsensitive);
                if (SameGuid(record->dbcc_classguid, ComPortInterfaceClass)) {
                    // Only our controllers' ports; named as their USB device.
                    const qsizetype guidAt = name.lastIndexOf(u'#');
                    if (!controller || guidAt < 0)
                        return 0;
                    name = name.left(guidAt + 1) + QLatin1String(UsbDeviceInterfaceGuid);
                } else if (controller) {
                    return 0; // its COM port reports it
                }
                self->FOwner.Notify(WParam == DBT_DEVICEARRIVAL, name);
            }
            return 0;
        }
        return DefWindowProcW(Window, Message, WParam, LParam);
    }

    TUsbNotifier &FOwner;
    HWND FWindowHandle = nullptr;
    HDEVNOTIFY FNotificationHandle = nullptr;
    HDEVNOTIFY FComPortNotificationHandle = nullptr;
};

} // namespace

std::unique_ptr<TUsbNotifierBackend> CreateUsbNotifierBackend(TUsbNotifier &Owner, QString &Error)
{
    auto backend = std::make_unique<TWindowsNotifierBackend>(Owner);
    if (!backend->Create(Error))
        return nullptr;
    return backend;
}
