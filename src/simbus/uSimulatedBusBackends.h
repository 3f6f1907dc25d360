#pragma once
// What a program needs to see a simulated USB bus (simbus/uSimulatedBus.h)
// as if it were the real one: the hot-plug notifier backend that watches its
// device folders, and the DFU transport source that lists its devices in DFU
// mode and talks to them over their ep0 sockets. Both plug into the seams of
// device/ and firmware/, which know nothing of them; a program that carries
// the simulated bus registers them at its start.
#include <QString>

#include <memory>

class TUsbNotifier;
class TUsbNotifierBackend;

namespace SimulatedBus {

// Registers both backends; they apply only while SYSFS_PATH names a
// simulated bus. Once per process: later calls do nothing.
void RegisterBackends();

} // namespace SimulatedBus

// The notifier backend for the simulated bus at Root (uUsbNotifierSimBusLinux.cpp);
// null with Error set when it cannot watch it.
std::unique_ptr<TUsbNotifierBackend> CreateSimulatedBusNotifierBackend(TUsbNotifier &Owner, const QString &Root,
                                                                       QString &Error);
