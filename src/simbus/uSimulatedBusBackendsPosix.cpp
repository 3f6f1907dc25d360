#include "simbus/uSimulatedBusBackends.h"

#include <mutex>

#include "device/uUsbNotifier.h"
#include "firmware/uDfuTransport.h"
#include "simbus/uDfuTransportSimBus.h"
#include "simbus/uSimulatedBus.h"

namespace SimulatedBus {

void RegisterBackends()
{
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterUsbNotifierBackend([](TUsbNotifier &Owner, QString &Error) -> std::unique_ptr<TUsbNotifierBackend> {
            const QString root = Root();
            if (root.isEmpty())
                return nullptr; // real sysfs: the platform's backend watches
            return CreateSimulatedBusNotifierBackend(Owner, root, Error);
        });
        // The source lists nothing unless SYSFS_PATH names a simulated bus.
        DfuTransports::Register(std::make_shared<TDfuSimBusSource>());
    });
}

} // namespace SimulatedBus
