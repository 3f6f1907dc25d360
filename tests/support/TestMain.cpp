// One main for every test executable: GUI tests need a QApplication, and the
// others do not mind one on the offscreen platform. The simulated bus is
// registered as the programs built from the tree register it.
#include <QApplication>
#include <gtest/gtest.h>

#include "simbus/uSimulatedBusBackends.h"

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SimulatedBus::RegisterBackends();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
