/*
 * Drives QJMotionHintLogger with simulated button presses, daemon status changes, named
 * notifications, proximity samples and calls, and compares the event and value pairs that it logs.
 * The fixture creates, calls and destroys the logger on one silo, and drains pending work after
 * its steps so that the hints are complete before they are read back. Most inputs are given to the
 * logger directly or through the simulators. The display, lock and call tests instead build a
 * vendor with the service registered and pass its universe to make(). The clock is virtual, which
 * lets time stamps be compared for equality.
 */
#include "Daemon/Motion/Utilities/QJMotionHintLogger.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonyCallCenter.h"
#include "Platform/Telephony/PVTelephonyServer.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Binary/Testing/QJBinaryLogCapture.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/JXMslMotionState.h"
#include "Shared/Motion/Msl/Logger/Testing/JXMslLoggerCapture.h"
#include "Shared/Motion/Notifiers/QJKeyboardState.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using Hints = std::vector<std::pair<int, int>>; // event, value

// Holds one logger together with what it depends on. The logger receives the address of settings,
// so settings has to outlive it; the destructor ensures this by resetting the logger before the
// members go away.
class QJMotionHintLoggerTests : public pvtest::VirtualClockTest {
protected:
    QJMotionHintLoggerTests() {
        pvsim::HID::reset();
        vendor->setServiceReplacementMap({}, QJServiceVendor::kMissBehaviorUnsupported);
    }
    // The logger goes first, on its silo, and the drain lets work that is already queued finish
    // before the simulated devices are reset. The wake reason and the platform information are
    // shared by the whole process, so they are put back to keep one test from affecting the next.
    ~QJMotionHintLoggerTests() override {
        silo->sync([this] { logger.reset(); });
        pvtest::drain();
        pvsim::HID::reset();
        pvsim::Device::setWakeReason(std::nullopt);
        QJPlatformInfo::resetCachesForTesting();
    }
    // The hardware and the setting are in place before the logger is constructed, because both
    // decide what it observes. The drain lets its subscriptions settle, so a test may post events
    // as soon as this returns. Without an explicit universe the fixture's own is used.
    void make(bool enabled, int hardware = 120, std::shared_ptr<QJIntersiloUniverse> in = nullptr) {
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(hardware));
        settings.put("EnableMotionHintLogging", enabled);
        if (!in)
            in = universe;
        // The assignment constructs the new logger before it destroys an old one, so a test that
        // calls make() twice resets the logger in between if the two must not overlap.
        silo->sync([&] { logger = std::make_unique<QJMotionHintLogger>(in, &settings); });
        pvtest::drain();
    }
    // Runs f on the silo, waits for it, and then drains what f has queued, so results can be
    // checked right after the call.
    void onSilo(const std::function<void()>& f) {
        silo->sync(f);
        pvtest::drain();
    }
    // Adds a simulated device whose usage page and usage are the ones the logger names for
    // buttons, and returns the registry identifier by which press() addresses it. The drain lets
    // the new device be noticed before the first event is posted.
    uint64_t buttons() {
        pvsim::HID::ServiceDescription description;
        description.usagePage = QJMotionHintLogger::kButtonUsagePage;
        description.usage = QJMotionHintLogger::kButtonUsage;
        auto service = pvsim::HID::addService(description);
        pvtest::drain();
        return HIDServiceClientGetRegistryID(service);
    }
    // The event carries three numbers in a fixed order: usage page, usage, and 1 for down or 0 for
    // up. It is stamped with the current, virtual, time.
    static void press(uint64_t service, double page, double usage, double down) {
        pvsim::HID::postEvent(
            service, HIDEventCreate(kHIDEventTypeKeyboard, PVMachAbsoluteTime(), {page, usage, down}));
        pvtest::drain();
    }
    // Counts on the motion core, where the notifiers do their work. The 0 is the same notification
    // number that the tests pass to notifyClients for a proximity sample.
    static ssize_t spectators(QJMotionNotifier& notifier) {
        ssize_t n = 0;
        QJMotionCore::runSync([&] { n = notifier.numberOfSpectators(0); });
        return n;
    }
    // Keeps the order of the records and leaves out other kinds, such as proximity records, so a
    // test can compare the whole list.
    Hints hints() const {
        Hints out;
        for (const auto& r : binaryLog.recordsOf<QJBinaryLogTypes::MotionHint>())
            out.emplace_back(r.event, r.value);
        return out;
    }

    qjtest::QJBinaryLogCapture binaryLog;
    QJFakeMotionSettings settings;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJMotionHintLoggerTestSilo");
    // Built from silo and vendor, so it must stay declared after them: members are initialized in
    // the order of their declaration.
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJMotionHintLogger> logger;
};

TEST_F(QJMotionHintLoggerTests, WithoutItsSettingNothingIsObservedOrLogged) {
    make(false);
    EXPECT_FALSE(logger->isEnabled());
    // Counting spectators and observers shows that a disabled logger never subscribes, which an
    // empty log alone could not tell from events that arrive and are dropped.
    EXPECT_EQ(spectators(*QJProximityNotifier::instance()), 0);
    EXPECT_EQ(spectators(*QJKeyboardState::instance()), 0);
    EXPECT_EQ(PVNotify::observerCount(QJMotionHintLogger::kPocketStateQueryStart), 0u);
    press(buttons(), 12, 0x30, 1);
    PVNotify::post(QJMotionHintLogger::kPocketStateQueryStart);
    pvtest::drain();
    // Looks at records of any kind, not just hints.
    EXPECT_TRUE(binaryLog.records().empty());
}

TEST_F(QJMotionHintLoggerTests, ConsumerPageButtonsBecomeHints) {
    make(true);
    const uint64_t service = buttons();
    struct Case {
        double page, usage, down;
        Hints expected;
    } cases[] = {
        {12, 0x30, 1, {{2, 1}}}, // power pressed
        {12, 0x30, 0, {{2, 0}}}, // and released
        {12, 0x40, 1, {{1, 1}}}, // menu
        {12, 0xE9, 1, {{0, 1}}}, // another consumer usage
        {7, 0x30, 1, {}},        // another page: nothing
    };
    // One device serves all the cases, so the log is cleared before each press. On page 12 the
    // usage selects the event and the down state becomes the value: releasing 0x30 gives event 2
    // with value 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usage);
        binaryLog.clear();
        press(service, c.page, c.usage, c.down);
        EXPECT_EQ(hints(), c.expected);
    }
}

TEST_F(QJMotionHintLoggerTests, DaemonStatusHintsCarryTheirValues) {
    make(true);
    using DS = QJDaemonStatus_Type;
    // A null fill leaves the notification data as constructed. A missing wakeReason stands for a
    // reason that cannot be read, which on wake gives the same value 1 as a reason with no known
    // word in it.
    struct Case {
        const char* name;
        DS::Notification notification;
        std::function<void(DS::NotificationData&)> fill;
        std::optional<std::string> wakeReason;
        Hints expected;
    } cases[] = {
        {"sleep", DS::kNotificationSleep, nullptr, std::nullopt, {{4, 0}}},
        {"wake menu and rtc", DS::kNotificationWake, nullptr, "wake: rtc menu", {{4, 3}}},
        {"wake hold", DS::kNotificationWake, nullptr, "hold button", {{4, 2}}},
        {"wake unreadable", DS::kNotificationWake, nullptr, std::nullopt, {{4, 1}}},
        {"wake other", DS::kNotificationWake, nullptr, "usb", {{4, 1}}},
        {"charger type 4",
         DS::kNotificationBattery,
         [](DS::NotificationData& d) {
             // This charger type has event 13 to itself, where the USB type below reports event 3.
             // The value 1 goes with connected being true in both cases.
             d.battery.chargerType = DS::kChargerTypeTolvi;
             d.battery.connected = true;
         },
         std::nullopt,
         {{13, 1}}},
        {"usb charger",
         DS::kNotificationBattery,
         [](DS::NotificationData& d) {
             d.battery.chargerType = DS::kChargerTypeUsb;
             d.battery.connected = true;
         },
         std::nullopt,
         {{3, 1}}},
        {"display on",
         DS::kNotificationDisplay,
         [](DS::NotificationData& d) { d.flag = true; },
         std::nullopt,
         {{6, 1}}},
        {"locked",
         DS::kNotificationLockScreen,
         [](DS::NotificationData& d) { d.flag = true; },
         std::nullopt,
         {{7, 1}}},
        {"reachability", DS::kNotificationReachability, nullptr, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        binaryLog.clear();
        // The wake reason is not part of the notification data but comes from the device, so it
        // has to be set before the notification is handled.
        pvsim::Device::setWakeReason(c.wakeReason);
        DS::NotificationData data;
        if (c.fill)
            c.fill(data);
        // Calls the handler directly on the logger's silo, so the mapping is tested without a
        // status service.
        onSilo([&] { logger->onDaemonStatus(c.notification, data); });
        EXPECT_EQ(hints(), c.expected);
    }
}

TEST_F(QJMotionHintLoggerTests, PocketQueriesAndProximityAreLogged) {
    make(true);
    // A pocket query carries no state of its own; its hint is event 8 with value 0.
    PVNotify::post(QJMotionHintLogger::kPocketStateQueryStart);
    pvtest::drain();
    EXPECT_EQ(hints(), (Hints{{8, 0}}));
    QJMotionCore::runSync([] {
        QJProximityNotifier::Sample sample;
        sample.timestamp = 42.5;
        sample.detectionMask = 3;
        // The sample travels as a bare pointer and a size, so both must describe the same Sample
        // type. It lives on the stack, which is enough because runSync returns after the call is
        // done.
        QJProximityNotifier::instance()->notifyClients(0, &sample, sizeof sample);
    });
    // There is no drain before this read: the proximity record must exist as soon as runSync
    // returns. It keeps the sample's own time, 42.5, and not the current time.
    const auto prox = binaryLog.recordsOf<QJBinaryLogTypes::Prox>();
    ASSERT_EQ(prox.size(), 1u);
    EXPECT_EQ(prox[0].timestamp, 42.5);
    EXPECT_EQ(prox[0].DetectionMask, 3);
}

// Cover and keyboard hints have no binary record; the keyboard cover is followed only with a compass.
TEST_F(QJMotionHintLoggerTests, KeyboardHintsOnlyWithCompassHardware) {
    make(true, 98); // no compass
    EXPECT_EQ(spectators(*QJKeyboardState::instance()), 0);
    // The proximity spectator proves that the logger is enabled, so the zero for the keyboard
    // above is due to the hardware alone.
    EXPECT_EQ(spectators(*QJProximityNotifier::instance()), 1);
    // Resetting first shows that the subscription ends with the logger, and keeps the old one from
    // being counted beside the new one made below.
    onSilo([&] { logger.reset(); });
    EXPECT_EQ(spectators(*QJProximityNotifier::instance()), 0);
    make(true, 120);
    EXPECT_EQ(spectators(*QJKeyboardState::instance()), 1);
    // The cover state reaches an enabled logger and still leaves no binary hint.
    onSilo([&] { logger->onCoverState(true); });
    EXPECT_TRUE(hints().empty());
}

// Each hint is also a motion-sensor log item stamped with the absolute time: a "motionHint" with the
// hint's time stamp, event and value (no value for the cover), and proximity as a "prox" item.
TEST_F(QJMotionHintLoggerTests, HintsAreItemsOfTheMotionSensorLog) {
    // The capture must exist before make(), since the logger files the keyboard cover's start
    // state while it is set up.
    qjtest::JXMslLoggerCapture msl;
    ASSERT_TRUE(msl.active());
    make(true);
    const uint64_t service = buttons();
    // Moves the clock away from the moment of construction, so a hint stamped with the start time
    // would fail the checks below.
    clock.advance(5);
    press(service, 12, 0x30, 1);
    onSilo([&] { logger->onCoverState(true); });
    PVNotify::post(QJMotionHintLogger::kPocketStateQueryStart);
    pvtest::drain();
    QJMotionCore::runSync([] {
        QJProximityNotifier::Sample sample;
        sample.timestamp = 42.5;
        sample.detectionMask = 3;
        QJProximityNotifier::instance()->notifyClients(0, &sample, sizeof sample);
    });
    const auto items = msl.items();
    struct Expected {
        int event;
        std::optional<int> value;
    } expected[] = {{2, 1}, {9, std::nullopt}, {8, 0}};
    // One start item, three hints and one proximity item make five. Stopping here on another count
    // also keeps the indexing below within the list.
    ASSERT_EQ(items.size(), 5u); // the keyboard cover's start state, then one per hint, the prox item last
    ASSERT_TRUE(items[0]->motionHint);
    EXPECT_EQ(items[0]->motionHint->event, 12u); // no keyboard cover connected at start
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // The start state is at index 0, so hint i is item i + 1.
        const auto& item = items[i + 1];
        ASSERT_TRUE(item->motionHint);
        EXPECT_EQ(item->cftime, PVAbsoluteTimeGetCurrent());
        // The hint carries a second time stamp, in seconds of mach time, next to the item's
        // absolute time. Both can be compared exactly because the virtual clock has not moved
        // since the hints were made.
        EXPECT_EQ(item->motionHint->timestamp, QJCommonGetMachAbsoluteTimeSeconds());
        EXPECT_EQ(int(item->motionHint->event), expected[i].event);
        // A hint without a value must say so through its has flag; the value itself is compared
        // only where one is expected.
        EXPECT_EQ(bool(item->motionHint->has.value), expected[i].value.has_value());
        if (expected[i].value) {
            EXPECT_EQ(int(item->motionHint->value), *expected[i].value);
        }
    }
    const auto& prox = items.back()->prox;
    ASSERT_TRUE(prox);
    EXPECT_EQ(items.back()->cftime, PVAbsoluteTimeGetCurrent());
    EXPECT_EQ(prox->timestamp, 42.5);
    EXPECT_EQ(prox->detectionMask, 3u);
}

// The display and lock hints come through the daemon status service itself, from the platform's named
// notifications: the display hint carries "display on", the lock hint "locked".
TEST_F(QJMotionHintLoggerTests, DisplayAndLockHintsComeFromTheDaemonStatusService) {
    // Both states are set before the service is created, so it starts from a known point and the
    // changes below are real changes.
    const char* names[] = {QJDaemonStatus::kDisplayNotification, QJDaemonStatus::kLockNotification};
    for (const char* name : names)
        PVNotify::setState(name, 0); // display on, unlocked
    QJDaemonStatusAdapter::registerServiceClass();
    auto statusVendor = QJServiceVendor::create();
    auto status = statusVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
    pvtest::drain();
    // The universe joins the fixture's silo to the vendor that has the status service, so a hint
    // has to travel from the notification through that service to the logger.
    make(true, 120, std::make_shared<QJIntersiloUniverse>(silo, statusVendor));
    // The state is stored before the post, so whoever reads it on being notified finds the new
    // value.
    auto set = [](const char* name, uint64_t state) {
        PVNotify::setState(name, state);
        PVNotify::post(name);
    };
    // Searches the list instead of comparing all of it, so hints about the starting states do not
    // matter.
    auto has = [&](std::pair<int, int> hint) {
        const Hints h = hints();
        return std::find(h.begin(), h.end(), hint) != h.end();
    };
    set(QJDaemonStatus::kLockNotification, 1);
    EXPECT_TRUE(pvtest::waitUntil([&] { return has({7, 1}); }));
    set(QJDaemonStatus::kDisplayNotification, 1); // blanked
    // The display state is inverted on its way to the hint: state 1 gives value 0, and state 0
    // gives value 1. The lock state above passes through as it is.
    EXPECT_TRUE(pvtest::waitUntil([&] { return has({6, 0}); }));
    set(QJDaemonStatus::kDisplayNotification, 0);
    EXPECT_TRUE(pvtest::waitUntil([&] { return has({6, 1}); }));
    pvtest::drain();
    // The logger is released before the services it uses are retired, and the drains on either
    // side let messages in flight finish.
    onSilo([&] { logger.reset(); });
    statusVendor->retireAllServices();
    pvtest::drain();
    for (const char* name : names)
        PVNotify::setState(name, 0);
}

// The call hints come through the telephony service itself: its call-status change makes the logger ask
// whether a call is active or held. Two ways to begin and end a call: the server's own notification over
// a changed answer, and a call the platform makes (the emergency call a cell script plays, as the running
// daemon's platform does), which must reach the logger without help.
TEST_F(QJMotionHintLoggerTests, CallHintsComeFromTheTelephonyService) {
    // The answer is changed before the notification is posted, because the logger asks for the
    // current state when it hears of a change.
    const auto announced = [](bool active) {
        auto r = pvsim::Telephony::registration();
        r.callActive = active;
        pvsim::Telephony::setRegistration(r);
        pvsim::Telephony::postServerNotification(kYVCallStatusChangeNotification, nullptr);
    };
    const auto platformCall = [](bool active) {
        if (active)
            return pvsim::Telephony::startEmergencyCall();
        pvsim::Telephony::connectEmergencyCall(); // still the one call: no change to announce
        pvsim::Telephony::endEmergencyCall();
    };
    const std::function<void(bool)> ways[] = {announced, platformCall};
    // Each way gets a fresh simulator state, vendor, service and logger, so the second way cannot
    // pass on what the first one left behind.
    for (const auto& call : ways) {
        pvsim::Telephony::reset();
        binaryLog.clear();
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(52)); // a watch with cellular
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        auto telephonyVendor = QJServiceVendor::create();
        // The checks below compare the whole list of hints, so a display or lock hint among them
        // would make them fail.
        telephonyVendor->retireServiceWithName("QJDaemonStatus"); // only the telephony hints here
        auto telephony = telephonyVendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService");
        pvtest::drain();
        // Repeats hardware 52 because make() resets the platform information again, and its
        // default of 120 would undo the choice above.
        make(true, 52, std::make_shared<QJIntersiloUniverse>(silo, telephonyVendor));
        call(true);
        EXPECT_TRUE(pvtest::waitUntil([&] { return hints() == Hints{{5, 1}}; }));
        call(false);
        EXPECT_TRUE(pvtest::waitUntil([&] { return hints() == (Hints{{5, 1}, {5, 0}}); }));
        pvtest::drain();
        // Checked again after a drain to catch a late duplicate, such as a second {5, 1} when the
        // emergency call is connected.
        EXPECT_EQ(hints(), (Hints{{5, 1}, {5, 0}}));
        onSilo([&] { logger.reset(); });
        telephonyVendor->retireAllServices();
        pvtest::drain();
        pvsim::Telephony::reset();
    }
}

TEST_F(QJMotionHintLoggerTests, WakeReasonsAreMatchedInTheirOrder) {
    // Words are found anywhere in the text and the first match in a fixed order wins, wherever it
    // stands in the text. Thus "menu rtc" gives 3 although "rtc" alone gives 4, "wlan baseband"
    // gives 5 rather than 6, and "holdmenu" gives 2 because hold comes before menu.
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {{"menu rtc", 3}, {"rtc", 4}, {"wlan baseband", 5},
                 {"baseband", 6}, {"", 1},    {"holdmenu", 2}};
    for (const Case& c : cases)
        EXPECT_EQ(QJMotionHintLogger::wakeReasonValue(c.text), c.value) << c.text;
}

} // namespace
