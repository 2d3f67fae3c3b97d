// The fitness-tracking notifier through the vendor: tracking on at registration for every later client,
// invalid notifications refused, notification 4 only when the logging mode changes (the watch variant
// sets mode 1 at construction), and the variant by platform.
#include "Daemon/Core/StandIns/QJFitnessTrackingNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Prefs/PVPreferences.h"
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

class FitnessTrackingStandIn : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    FitnessTrackingStandIn() { QJFitnessTrackingNotifierRegisterService(); }
    ~FitnessTrackingStandIn() override {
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

TEST_F(FitnessTrackingStandIn, TrackingOnReachesEveryClientOfZero) {
    Received first, second, alerts;
    // Every registration posts the state to the clients of 0 again.
    client(first, {0, 1, 4});
    EXPECT_EQ(first, Received(3, {0, true}));
    // A registration for 2 posts the state, never notification 2 itself.
    client(alerts, {2, 3});
    EXPECT_EQ(alerts, Received{});
    EXPECT_EQ(first, Received(5, {0, true}));
    client(second, {0});
    EXPECT_FALSE(second.empty());
    EXPECT_EQ(second.back(), (std::pair<int, bool>{0, true}));
}

TEST_F(FitnessTrackingStandIn, InvalidNotificationIsRefused) {
    pvtest::LogCapture log;
    Received received;
    client(received, {5});
    EXPECT_TRUE(log.contains("QJFitnessTrackingNotifier::Invalid notification: 5"));
    EXPECT_EQ(received, Received{});
}

TEST_F(FitnessTrackingStandIn, LoggingModeChangesPostNotificationFour) {
    Received received;
    client(received, {4});
    onNotifier([](QJFitnessTrackingNotifier& n) {
        n.setMotionSensorLoggingMode(1); // the watch variant's mode since construction: nothing
        n.setMotionSensorLoggingMode(2);
        n.setMotionSensorLoggingMode(2);
        n.setMotionSensorLoggingMode(1);
    });
    EXPECT_EQ(received, (Received{{4, true}, {4, false}}));
}

TEST_F(FitnessTrackingStandIn, OnlyTheCurrentStateIsKept) {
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

TEST_F(FitnessTrackingStandIn, OnItsChargerTheWatchSuspendsTracking) {
    QJDaemonStatusAdapter::registerServiceClass();
    pvsim::PowerSources::reset();
    auto battery = [](const char* adapter) {
        PVDictionary::Map entries{{"CurrentCapacity", PVNumber::createSInt64(50)},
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
    pvsim::PowerSources::set(1, battery("external power")); // on the charger
    pvtest::drain();
    EXPECT_EQ(received.back(), (std::pair<int, int32_t>{1, 3}));
    pvsim::PowerSources::set(1, battery("usb")); // another power source: tracking again
    pvtest::drain();
    EXPECT_EQ(received.back(), (std::pair<int, int32_t>{0, 2}));
    pvsim::PowerSources::reset();
    pvtest::drain(); // what the reset raises reaches `received` while it lives
}

TEST_F(FitnessTrackingStandIn, ThePrivacySwitchAndTheWorkoutAlertSwitches) {
    // Declared before the restoring guard: the notifications its changes raise still find them.
    Received state, alerts;
    struct Restore {
        ~Restore() {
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
        {"FitnessTrackingEnabled", "com.veltrix.privacy", false, {{1, false}}, {}},
        {"FitnessTrackingEnabled", "com.veltrix.privacy", true, {{0, true}}, {}},
        {"WorkoutStopAlertsEnabled", "com.veltrix.Workout", false, {{0, true}}, {{3, false}}},
        {"WorkoutStopAlertsEnabled", "com.veltrix.Workout", false, {{0, true}}, {}}, // unchanged
        {"WorkoutStartAlertsEnabled", "com.veltrix.Workout", false, {{0, true}}, {{2, false}}},
        {"WorkoutStartAlertsEnabled", "com.veltrix.Workout", true, {{0, true}}, {{2, true}}},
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

TEST_F(FitnessTrackingStandIn, OffAWatchTheCompanionVariant) {
    {
        pvtest::TemporaryRoot root;
        auto profile = PVDictionary::create(
            {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}});
        PVDataRef data = PVPropertyListCreateData(profile, kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
        ASSERT_FALSE(QJPlatformInfo::isWatch());
        Received received;
        client(received, {0, 4});
        bool companion = false;
        onNotifier([&](QJFitnessTrackingNotifier& n) {
            companion = dynamic_cast<QJFitnessTrackingNotifierCompanion*>(&n) != nullptr;
        });
        EXPECT_TRUE(companion);
        EXPECT_EQ(received, (Received{{0, true}, {0, true}})); // no logging mode set at construction
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    PVDevice::reload();
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace
