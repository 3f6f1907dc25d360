#pragma once
// The USB identities of the controllers, written once: the STM32 vendor id,
// the controller's virtual COM port (application running) and the STM32
// system-memory bootloader (DFU mode), with the device interface class GUIDs
// that their interface paths end in.
#include <cstdint>

inline constexpr std::uint16_t StmVendorId = 0x0483;
inline constexpr std::uint16_t ControllerProductId = 0x5740; // virtual COM port
inline constexpr std::uint16_t DfuBootloaderProductId = 0xDF11;

// The same ids as the four upper-case hex digits of interface paths and
// registry keys.
inline constexpr char StmVendorIdText[] = "0483";
inline constexpr char ControllerProductIdText[] = "5740";
inline constexpr char DfuBootloaderProductIdText[] = "DF11";

// "USB\VID_0483&PID_5740": the start of a controller port's description.
inline constexpr char ControllerHardwareId[] = "USB\\VID_0483&PID_5740";
// "\\?\USB#VID_0483&PID_5740": the start of a controller's interface path,
// and of a bootloader's.
inline constexpr char ControllerInterfacePrefix[] = "\\\\?\\USB#VID_0483&PID_5740";
inline constexpr char DfuBootloaderInterfacePrefix[] = "\\\\?\\USB#VID_0483&PID_DF11";

// The interface class every USB device exposes (the hot-plug notifier's
// filter), and the one DFU devices are opened through.
inline constexpr char UsbDeviceInterfaceGuid[] = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
inline constexpr char DfuInterfaceGuidText[] = "{3FE809AB-FB91-4CB5-A643-69670D52366E}";
