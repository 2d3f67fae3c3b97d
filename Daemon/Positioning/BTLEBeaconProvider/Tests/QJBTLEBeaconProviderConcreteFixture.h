#pragma once
// The world of the concrete provider's tests: a provider of type P made on a silo of its own, over a
// simulated radio reset around each test, a virtual clock and the debug log captured.
#include "Platform/Bluetooth/PVBluetoothSim.h"
#include "Platform/Bluetooth/PVPeripheralManager.h"
#include "Platform/Bluetooth/PVProximitySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <memory>

namespace qjbeacontest {

template <class P> class ConcreteProviderTest : public ::testing::Test {
protected:
    explicit ConcreteProviderTest(const char* siloName) : silo(QJDispatchSilo::create(siloName)) {}

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::shared_ptr<P> provider;

    void SetUp() override { resetRadio(); }
    void TearDown() override {
        destroy();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        resetRadio();
    }
    // The provider goes on its silo.
    void destroy() {
        if (provider)
            silo->sync([&] { provider.reset(); });
    }
    void power(bool on) {
        pvsim::Bluetooth::setPowered(on);
        pvtest::drain();
    }

private:
    static void resetRadio() {
        pvsim::Bluetooth::reset();
        pvsim::Bluetooth::resetProximity();
        pvsim::Bluetooth::resetPeripheralManagers();
    }
};

} // namespace qjbeacontest
