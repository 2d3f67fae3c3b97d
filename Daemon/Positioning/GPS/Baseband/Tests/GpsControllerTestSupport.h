#pragma once
// A baseband GPS controller whose engine operations do nothing (tests override the ones they watch), and
// a fixture that runs it on its own silo with an isolated universe and the virtual clock.
#include "Daemon/Positioning/GPS/Baseband/QJGpsController.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <memory>

namespace gpstest {

class QuietController : public QJGpsController {
public:
    using QJGpsController::QJGpsController;
    void setAssistanceTime() override {}
    void setAssistanceLocation(const QJDaemonLocation&, const QJDaemonLocationPrivate&) override {}
    void setAssistanceEphemeris() override {}
    int getControllerType() override { return 0; }
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings&, int32_t) override {}
    void setNilrLockoutStatus(bool) override {}
    void setNilrCoexStatus(bool) override {}
    void updateAirborneActivity() override {}
    void startLocationAssisted() override {}
    void startLocationStandalone() override {}
    void startLocationPeriodic() override {}
    void unlockLocalClients() override {}
    void lockLocalClients() override {}
    void onBasebandOpened() override {}
    void onMotionNotification(int, const QJMotionActivity&) override {}
    void registerMotionNotifications() override {}
    void unregisterMotionNotifications() override {}
};

// Makes a Controller ("gps") on the silo in SetUp and shuts it down in TearDown.
template <class Controller> class ControllerTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.gps.controller");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::shared_ptr<Controller> controller;

    void SetUp() override {
        onSilo([&] { controller = std::make_shared<Controller>("gps", universe); });
    }
    void TearDown() override { destroy(); }
    void destroy() {
        if (!controller)
            return;
        onSilo([&] {
            controller->shutdown();
            controller.reset();
        });
    }
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
};

} // namespace gpstest
