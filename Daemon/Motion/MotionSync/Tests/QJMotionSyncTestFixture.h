#pragma once
// The stores' test bench: a temporary root (the daemon cache and the backup store live there), the
// virtual clock, motion settings in memory, fake owners and a silo of the store's own, where every call
// runs.
#include "Daemon/Motion/MotionSync/Tests/QJFakeMotionSyncOwners.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class QJMotionSyncTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;
    pvtest::LogCapture fLog;
    QJFakeMotionSettings fSettings;
    std::shared_ptr<QJFakeMotionSyncOwners> fOwners = std::make_shared<QJFakeMotionSyncOwners>();
    // The service's own silo, so that a store under test can also be the service's.
    QJSiloRef fSilo = QJMotionSyncStoreAdapter::getSilo();
    // A vendor of its own: a test that starts the service retires it with this vendor.
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());

    void on(const std::function<void()>& work) {
        fSilo->sync([&] { work(); });
    }
    void advance(double seconds) {
        fClock.advance(seconds);
        pvtest::drain();
    }
};
