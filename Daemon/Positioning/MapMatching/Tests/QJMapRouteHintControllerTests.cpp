/*
 * A route hint set on the controller is handed to the callbacks registered by then, in order, and
 * a daemon setting turns delivery off. Callbacks run through a silo's queue, so both tests drain
 * before they read what was recorded.
 */
#include "Daemon/Positioning/MapMatching/QJMapRouteHintController.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

namespace {

using Hint = QJMapRouteHintController::RouteHint;

std::shared_ptr<QJSilo> makeSilo(const char* name) {
    return QJDispatchSilo::createWithUnderlyingQueue(PVDispatchQueue::createSerial(name));
}

TEST(QJMapRouteHintController, HintsReachEveryRegistrationInOrderAndAreNotKept) {
    QJMapRouteHintController controller;
    auto silo = makeSilo("test.routehints");
    std::vector<Hint> first, second;
    controller.setRouteHint({1}); // before any registration: nobody, and not kept
    controller.registerCallback(silo, [&](const Hint& h) { first.push_back(h); });
    controller.registerCallback(silo, [&](const Hint& h) { second.push_back(h); });
    controller.setRouteHint({5, -7});
    controller.setRouteHint({});
    pvtest::drain();
    // The empty hint is a delivery of its own, so two entries are expected and not one.
    EXPECT_EQ(first, (std::vector<Hint>{{5, -7}, {}}));
    EXPECT_EQ(second, first);
}

TEST(QJMapRouteHintController, TheSettingTurnsItAllOff) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    QJDaemonSettings::instance()->set("DisableMapMatchingRouteHints", true);
    QJMapRouteHintController controller;
    // The key is gone before isDisabled() is asked, so the controller has to take the setting
    // while it is constructed and keep it.
    QJDaemonSettings::instance()->remove("DisableMapMatchingRouteHints");
    EXPECT_TRUE(controller.isDisabled());
    EXPECT_TRUE(capture.contains("QJMM, DisableMapMatchingRouteHints, 1"));
    int calls = 0;
    controller.registerCallback(makeSilo("test.routehints.off"), [&](const Hint&) { ++calls; });
    controller.setRouteHint({3});
    pvtest::drain();
    EXPECT_EQ(calls, 0);
}

} // namespace
