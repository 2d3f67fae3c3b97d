// The fitness-tracking notifier through the vendor: tracking on at registration for every later client,
// invalid notifications refused, notification 4 only when the logging mode changes (the watch variant
// sets mode 1 at construction), the alert switches published at construction, the charger, the
// activity-log records, and the phone's variant over the privacy service.
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALWorkout.h"
#include "External/ActivityLogger/Tests/QJActivityLoggerDouble.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Privacy/PVPrivacyAccess.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace {

using Type = QJFitnessTrackingNotifier_Type;
using Received = std::vector<std::pair<int, bool>>;

void onNotification(int, const Type::Notification& n, const Type::NotificationData& d, void* context) {
    static_cast<Received*>(context)->emplace_back(int(n), d.fitnessTrackingEnabled);
}

// A device profile off a watch (its companion) in the root.
void playThePhone(const pvtest::TemporaryRoot& root) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
    QJPlatformInfo::resetCachesForTesting();
}

class FitnessTrackingNotifier : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    FitnessTrackingNotifier() { QJFitnessTrackingNotifierRegisterService(); }
    ~FitnessTrackingNotifier() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    void client(Received& received, std::initializer_list<Type::Notification> kinds) {
        fClients.push_back(Type::Client::create(&onNotification, &received, fUniverse));
        for (auto n : kinds)
            fClients.back()->registerForNotification(n);
        pvtest::drain();
    }

    // The clients and services of a test that plays another device, before its profile goes.
    void endServices() {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    static void leaveTheProfile() {
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }

    template <class F> void onNotifier(F&& f) {
        auto adapter = std::dynamic_pointer_cast<QJFitnessTrackingNotifierAdapter>(
            fVendor->getServiceWithName(Type::kServiceName));
        pvtest::drain();
        ASSERT_NE(adapter, nullptr);
        QJFitnessTrackingNotifierAdapter::getSilo()->sync([&] { f(*adapter->adaptee()); });
        pvtest::drain();
    }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("FitnessClientSilo"), fVendor);
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

TEST_F(FitnessTrackingNotifier, TrackingOnReachesEveryClientOfZero) {
    Received first, second, alerts;
    // Every registration posts the state to the clients of 0 again.
    client(first, {0, 1, 4});
    // The logging state (off: not an internal build) is kept since construction.
    EXPECT_EQ(first, (Received{{0, true}, {0, true}, {4, false}, {0, true}}));
    // The alert switches (absent: on) were published at construction and are kept; the first client of
    // each posts the state again to the clients of 0.
    client(alerts, {2, 3});
    EXPECT_EQ(alerts, (Received{{2, true}, {3, true}}));
    EXPECT_EQ(first.size(), 6u);
    EXPECT_EQ(first.back(), (std::pair<int, bool>{0, true}));
    client(second, {0});
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(second.back(), (std::pair<int, bool>{0, true}));
}

TEST_F(FitnessTrackingNotifier, InvalidNotificationIsRefused) {
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    Received received;
    client(received, {5});
    EXPECT_TRUE(log.contains("QJFitnessTrackingNotifier::Invalid notification: 5"));
    EXPECT_EQ(received, Received{});
    // The notifier's own lines are copied, each with a line end, to the legacy log.
    const struct {
        const char* text;
        int level;
    } lines[] = {
        {"Finished constructing QJFitnessTrackingNotifier\n", 2},
        {"QJFitnessTrackingNotifier::Invalid notification: 5\n", 0},
        {"QJFitnessTrackingNotifier::client count [4]: 1\n", 2},
    };
    client(received, {4});
    for (const auto& line : lines)
        EXPECT_EQ(legacy.levelOf(line.text), line.level) << line.text;
}

TEST_F(FitnessTrackingNotifier, ARegistrationHookWithoutTheMutexEndsTheProcess) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // the hooks run on the notifier's silo
    Received received;
    client(received, {0});
    auto adapter = std::dynamic_pointer_cast<QJFitnessTrackingNotifierAdapter>(
        fVendor->getServiceWithName(Type::kServiceName));
    ASSERT_NE(adapter, nullptr);
    const std::string expected = "\"msg\":\"ZIV assertion failed\", \"event\":\"assert\"";
    for (Type::Notification n : {0, 5}) {
        SCOPED_TRACE(n);
        EXPECT_DEATH(QJFitnessTrackingNotifierAdapter::getSilo()->sync(
                         [&] { adapter->adaptee()->registerForNotificationInternal(n); }),
                     expected);
        EXPECT_DEATH(QJFitnessTrackingNotifierAdapter::getSilo()->sync(
                         [&] { adapter->adaptee()->unregisterForNotificationInternal(n); }),
                     expected);
    }
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(FitnessTrackingNotifier, LoggingModeChangesPostNotificationFour) {
    Received received;
    client(received, {4});
    onNotifier([](QJFitnessTrackingNotifier& n) {
        n.setMotionSensorLoggingMode(1); // the watch variant's mode since construction: nothing
        n.setMotionSensorLoggingMode(2);
        n.setMotionSensorLoggingMode(2);
        n.setMotionSensorLoggingMode(1);
    });
    EXPECT_EQ(received, (Received{{4, false}, {4, true}, {4, false}}));
}

TEST_F(FitnessTrackingNotifier, OnlyTheCurrentStateIsKept) {
    Received first;
    client(first, {0, 1});
    onNotifier([](QJFitnessTrackingNotifier& n) {
        MutexLock lock(n.mutex());
        n.setFitnessTrackingEnabled(false);
        n.notifyClients();
        n.refreshFitnessTrackingEnabled(); // the variant allows tracking: back on
    });
    EXPECT_EQ(first.back(), (std::pair<int, bool>{0, true}));
    Received later;
    client(later, {0, 1});
    ASSERT_FALSE(later.empty());
    for (const auto& item : later)
        EXPECT_EQ(item, (std::pair<int, bool>{0, true}));
}

using WithPower = std::vector<std::pair<int, int32_t>>;
void onNotificationWithPower(int, const Type::Notification& n, const Type::NotificationData& d,
                             void* context) {
    static_cast<WithPower*>(context)->emplace_back(int(n), d.powerSource);
}

TEST_F(FitnessTrackingNotifier, OnItsChargerTheWatchSuspendsTracking) {
    QJDaemonStatusAdapter::registerServiceClass();
    pvsim::PowerSources::reset();
    auto battery = [](const char* adapter, int64_t capacity = 50) {
        PVDictionary::Map entries{{"CurrentCapacity", PVNumber::createSInt64(capacity)},
                                  {"MaxCapacity", PVNumber::createSInt64(100)},
                                  {"ExternalConnected", PVBoolean::create(adapter != nullptr)}};
        if (adapter)
            entries.emplace("AdapterDetails",
                            PVDictionary::create({{"Description", PVString::create(adapter)}}));
        return PVDictionary::create(std::move(entries));
    };
    pvsim::PowerSources::set(1, battery(nullptr));
    WithPower received;
    fClients.push_back(Type::Client::create(&onNotificationWithPower, &received, fUniverse));
    fClients.back()->registerForNotification(0);
    fClients.back()->registerForNotification(1);
    pvtest::drain();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), (std::pair<int, int32_t>{0, 0}));
    pvtest::LogCapture log;
    pvsim::PowerSources::set(1, battery("external power")); // on the charger
    pvtest::drain();
    EXPECT_EQ(received.back(), (std::pair<int, int32_t>{1, 3}));
    // Another battery report with the same charger type publishes nothing, but the notice is logged again.
    const size_t before = received.size();
    pvsim::PowerSources::set(1, battery("external power", 60));
    pvtest::drain();
    EXPECT_EQ(received.size(), before);
    EXPECT_GE(log.count("#Notice Device on-charger, suspending activity tracking."), 2u);
    pvsim::PowerSources::set(1, battery("usb")); // another power source: tracking again
    pvtest::drain();
    EXPECT_EQ(received.back(), (std::pair<int, int32_t>{0, 2}));
    pvsim::PowerSources::reset();
    pvtest::drain(); // what the reset raises reaches `received` while it lives
}

TEST_F(FitnessTrackingNotifier, ThePrivacySwitchAndTheWorkoutAlertSwitches) {
    // Declared before the restoring guard: the notifications its changes raise still find them.
    Received state, alerts;
    struct Restore {
        ~Restore() {
            PVPreferences::setValue("EnableFitnessTracking", nullptr, "com.veltrix.privacy", "mobile");
            PVPreferences::setValue("FitnessTrackingEnabled", nullptr, "com.veltrix.privacy", "mobile");
            PVPreferences::setValue("WorkoutStartAlertsEnabled", nullptr, "com.veltrix.Workout", "mobile");
            PVPreferences::setValue("WorkoutStopAlertsEnabled", nullptr, "com.veltrix.Workout", "mobile");
            pvtest::drain();
        }
    } restore;
    client(state, {0, 1});
    client(alerts, {2, 3});
    const struct {
        const char* key;
        const char* domain;
        bool value;
        Received state, alerts; // what the change adds
    } steps[] = {
        {"EnableFitnessTracking", "com.veltrix.privacy", false, {{1, false}}, {}},
        {"EnableFitnessTracking", "com.veltrix.privacy", true, {{0, true}}, {}},
        // The session tracker's domain changes the alert switches only.
        {"WorkoutStopAlertsEnabled", "com.veltrix.Workout", false, {}, {{3, false}}},
        {"WorkoutStopAlertsEnabled", "com.veltrix.Workout", false, {}, {}}, // unchanged
        {"WorkoutStartAlertsEnabled", "com.veltrix.Workout", false, {}, {{2, false}}},
        {"WorkoutStartAlertsEnabled", "com.veltrix.Workout", true, {}, {{2, true}}},
        // The old name of the privacy switch is not read.
        {"FitnessTrackingEnabled", "com.veltrix.privacy", false, {{0, true}}, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.key) + (step.value ? " on" : " off"));
        const Received stateBefore = state, alertsBefore = alerts;
        ASSERT_TRUE(PVPreferences::setValue(step.key, PVBoolean::create(step.value), step.domain, "mobile"));
        pvtest::drain();
        EXPECT_EQ(Received(state.begin() + long(stateBefore.size()), state.end()), step.state);
        EXPECT_EQ(Received(alerts.begin() + long(alertsBefore.size()), alerts.end()), step.alerts);
    }
}

TEST_F(FitnessTrackingNotifier, OffAWatchTheCompanionVariant) {
    {
        pvtest::TemporaryRoot root;
        playThePhone(root);
        ASSERT_FALSE(QJPlatformInfo::isWatch());
        Received received;
        client(received, {0, 4});
        bool companion = false;
        onNotifier([&](QJFitnessTrackingNotifier& n) {
            companion = dynamic_cast<QJFitnessTrackingNotifierCompanion*>(&n) != nullptr;
        });
        EXPECT_TRUE(companion);
        EXPECT_EQ(received, (Received{{0, true}, {0, true}})); // no logging mode set at construction
        endServices();
    }
    leaveTheProfile();
}

// A first client of 0 while tracking is suspended hears nothing; a first client of 1 the record at once.
// Every posting of the state sends its activity-log record.
TEST_F(FitnessTrackingNotifier, SuspendedStateAndItsActivityRecords) {
    qjtest::ActivityLoggerDouble::registerOnce();
    // Before the restore, so that the change it makes still finds the clients' lists alive.
    Received ofZero, ofOne;
    struct Restore {
        ~Restore() {
            PVPreferences::setValue("EnableFitnessTracking", nullptr, "com.veltrix.privacy", "mobile");
            pvtest::drain();
        }
    } restore;
    ASSERT_TRUE(PVPreferences::setValue("EnableFitnessTracking", PVBoolean::falseValue(),
                                        "com.veltrix.privacy", "mobile"));
    qjtest::ActivityLoggerDouble::clear();
    client(ofZero, {0});
    EXPECT_EQ(ofZero, Received{});
    client(ofOne, {1});
    EXPECT_EQ(ofOne, (Received{{1, false}}));
    std::lock_guard<std::mutex> lock(qjtest::ActivityLoggerDouble::mutex());
    const auto& entries = qjtest::ActivityLoggerDouble::entries();
    ASSERT_EQ(entries.size(), 2u); // one per posting
    auto record = PVCast<PVDictionary>(entries.back()->valueForKey("fitnessTracking"));
    ASSERT_NE(record, nullptr);
    auto enabled = record->valueForKeyAs<PVBoolean>("fitnessTrackingEnabled");
    ASSERT_NE(enabled, nullptr);
    EXPECT_FALSE(enabled->value());
    // The entry travels as the record's dictionary form: the power source by its string form.
    auto power = record->valueForKeyAs<PVString>("powerSource");
    ASSERT_NE(power, nullptr);
    EXPECT_EQ(power->str(), "kChargerTypeUnknown");
    auto log = ALActivityLog::fromDictionary(*entries.back());
    ASSERT_TRUE(log && log->fitnessTracking());
    EXPECT_TRUE(log->fitnessTracking()->hasPowerSource());
    EXPECT_EQ(log->fitnessTracking()->powerSource(), ALJXFitnessTracking::kChargerTypeUnknown);
}

// On an internal build the general domain's always-on switch, written through the preferences, reaches
// the clients of 4; an unchanged write publishes nothing.
TEST_F(FitnessTrackingNotifier, OnAnInternalBuildTheAlwaysOnSwitchReachesFour) {
    pvtest::TemporaryRoot root;
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"InternalBuild", PVBoolean::trueValue()}})}}));
    QJPlatformInfo::resetCachesForTesting();
    ASSERT_TRUE(QJPlatformInfo::isInternalBuild());
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    {
        Received received;
        client(received, {4});
        EXPECT_EQ(received, (Received{{4, false}}));
        for (bool on : {true, true, false}) {
            ASSERT_TRUE(PVPreferences::setValue("AlwaysOnMotionSensorLogging", PVBoolean::create(on),
                                                "com.veltrix.lifestyle", "mobile"));
            pvtest::drain();
        }
        EXPECT_EQ(received, (Received{{4, false}, {4, true}, {4, false}}));
        endServices();
    }
    leaveTheProfile();
}

// The phone's variant follows the privacy service: allowed, overridden, and a query that fails.
TEST_F(FitnessTrackingNotifier, OnThePhoneThePrivacyServiceDecides) {
    pvtest::TemporaryRoot root;
    playThePhone(root);
    pvsim::PrivacyAccess::reset();
    {
        pvtest::LogCapture log;
        Received received;
        client(received, {0, 1});
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back(), (std::pair<int, bool>{0, true}));
        const struct {
            bool overridden, fails;
            std::pair<int, bool> last;
        } steps[] = {{true, false, {1, false}},
                     {false, false, {0, true}},
                     {false, true, {1, false}},
                     {false, false, {0, true}}};
        for (const auto& step : steps) {
            SCOPED_TRACE(std::to_string(step.overridden) + std::to_string(step.fails));
            pvsim::PrivacyAccess::setOverride(PVPrivacyAccess::kServiceMotion, step.overridden);
            pvsim::PrivacyAccess::setQueryFails(step.fails);
            pvtest::drain();
            EXPECT_EQ(received.back(), step.last);
        }
        EXPECT_TRUE(log.contains("#Notice Fitness tracking is disabled, suspending activity tracking."));
        EXPECT_TRUE(
            log.contains("#Notice Could not get the motion privacy state, suspending activity tracking."));
        endServices();
    }
    pvsim::PrivacyAccess::reset();
    leaveTheProfile();
}

} // namespace
