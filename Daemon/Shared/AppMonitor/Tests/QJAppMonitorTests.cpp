// The application monitor's notifications: the shell's states with the foreground dwell, and the
// registry's notices while kinds 7 and 8 have clients.
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"

#include "Platform/AppState/PVAppState.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Type = QJAppMonitor_Type;

struct Heard {
    int kind;
    int32_t pid;
    std::string bundleId;
    bool operator==(const Heard& o) const { return kind == o.kind && pid == o.pid && bundleId == o.bundleId; }
};

std::ostream& operator<<(std::ostream& out, const Heard& h) {
    return out << "{" << h.kind << ", " << h.pid << ", " << h.bundleId << "}";
}

void onNotification(int, const Type::Notification& kind, const Type::NotificationData& data, void* context) {
    static_cast<std::vector<Heard>*>(context)->push_back({int(kind), data.pid, data.bundleId});
}

class QJAppMonitorTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJAppMonitorRegisterService();
        // The vendor makes the monitor on first demand; the tests want it following the shell from now.
        monitor();
    }
    void TearDown() override {
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }

    std::shared_ptr<QJAppMonitorProtocol> monitor() {
        auto proxy = fVendor->proxyForService<QJAppMonitorProtocol>(Type::kServiceName);
        pvtest::drain();
        return proxy;
    }

    Type::Client& client(std::vector<Heard>& heard, std::initializer_list<Type::Notification> kinds) {
        fClients.push_back(Type::Client::create(&onNotification, &heard, fUniverse));
        for (Type::Notification kind : kinds)
            fClients.back()->registerForNotification(kind);
        pvtest::drain();
        return *fClients.back();
    }

    static void state(pid_t pid, int32_t shellState, const std::string& bundle) {
        pvsim::AppState::postStateChange(pid, shellState, bundle);
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    QJSiloRef fClientSilo = QJDispatchSilo::create("AppMonitorClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fClientSilo, fVendor);
    std::vector<std::unique_ptr<Type::Client>> fClients;
};

constexpr int32_t kForeground = PVAppState::kShellStateForegroundRunning;
constexpr int32_t kBackground = PVAppState::kShellStateBackgroundRunning;

TEST_F(QJAppMonitorTests, EveryShellStateBitPostsItsKind) {
    std::vector<Heard> heard;
    client(heard, {0, 1, 2, 3, 4, 5, 6});
    const int32_t bits[] = {0, 1, 2, 4, 8, 16, 32};
    for (int32_t bit : bits)
        state(100, bit, "com.example.a");
    std::vector<Heard> expected;
    for (int kind = 0; kind <= 6; ++kind)
        expected.push_back({kind, 100, "com.example.a"});
    EXPECT_EQ(heard, expected);
}

TEST_F(QJAppMonitorTests, ForegroundDwellIsPostedOnceAfterFiveSeconds) {
    std::vector<Heard> heard;
    client(heard, {Type::kNotificationForegroundRunning, Type::kNotificationForegroundRunningForSomeTime});
    state(100, kForeground, "com.example.a");
    clock.advance(4.9);
    EXPECT_EQ(heard, (std::vector<Heard>{{4, 100, "com.example.a"}}));
    clock.advance(0.2);
    clock.advance(30);
    EXPECT_EQ(heard, (std::vector<Heard>{{4, 100, "com.example.a"}, {9, 100, "com.example.a"}}));
    Type::NotificationData front = monitor()->syncgetForegroundApp();
    EXPECT_EQ(front.pid, 100);
    EXPECT_EQ(front.bundleId, "com.example.a");
}

TEST_F(QJAppMonitorTests, NoDwellWithoutAKindNineClientAtTheNotice) {
    std::vector<Heard> early, late;
    client(early, {Type::kNotificationForegroundRunning});
    state(100, kForeground, "com.example.a");
    client(late, {Type::kNotificationForegroundRunningForSomeTime});
    clock.advance(10);
    EXPECT_TRUE(late.empty());
    EXPECT_EQ(early.size(), 1u);
}

// A's five seconds were armed while kind 9 had a client; B comes to the front when none has, and a
// client that registers before A's five seconds are up must not hear B called foregrounded 5 s.
TEST_F(QJAppMonitorTests, AnApplicationNoticedWithoutDwellClientsInheritsNoEarlierDwell) {
    std::vector<Heard> first, later;
    Type::Client& dwell = client(first, {Type::kNotificationForegroundRunningForSomeTime});
    state(100, kForeground, "com.example.a");
    clock.advance(1);
    dwell.unregisterForNotification(Type::kNotificationForegroundRunningForSomeTime);
    pvtest::drain();
    state(200, kForeground, "com.example.b");
    clock.advance(1);
    client(later, {Type::kNotificationForegroundRunningForSomeTime});
    clock.advance(10);
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(later.empty());
    EXPECT_EQ(monitor()->syncgetForegroundApp().bundleId, "com.example.b");
}

// What follows a foreground notice for A within its five seconds.
TEST_F(QJAppMonitorTests, NoticesWithinTheDwell) {
    struct Case {
        const char* name;
        int32_t bit;
        const char* bundle;
        std::vector<Heard> dwell; // the kind-9 notifications heard
        const char* front;        // the foreground record afterwards
        size_t heardAtSeven;      // B's own five seconds end later than A's would have
    } cases[] = {
        {"A goes to the background", kBackground, "com.example.a", {}, "", 0},
        {"A is suspended", PVAppState::kShellStateBackgroundTaskSuspended, "com.example.a", {}, "", 0},
        {"B terminates",
         PVAppState::kShellStateTerminated,
         "com.example.b",
         {{9, 100, "com.example.a"}},
         "com.example.a",
         1},
        {"A is obscured",
         PVAppState::kShellStateForegroundRunningObscured,
         "com.example.a",
         {{9, 100, "com.example.a"}},
         "com.example.a",
         1},
        {"B comes to the foreground",
         kForeground,
         "com.example.b",
         {{9, 100, "com.example.b"}},
         "com.example.b",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Heard> heard;
        client(heard, {Type::kNotificationForegroundRunningForSomeTime});
        state(100, kForeground, "com.example.a");
        clock.advance(3);
        state(100, c.bit, c.bundle);
        clock.advance(4);
        EXPECT_EQ(heard.size(), c.heardAtSeven);
        clock.advance(10);
        EXPECT_EQ(heard, c.dwell);
        EXPECT_EQ(monitor()->syncgetForegroundApp().bundleId, c.front);
        fClients.clear();
        state(100, kBackground, c.front);
    }
}

TEST_F(QJAppMonitorTests, RefusedStatesPostNothing) {
    std::vector<Heard> heard;
    client(heard, {0, 1, 2, 3, 4, 5, 6});
    pvtest::LogCapture log;
    state(100, 64, "com.example.a");
    state(100, 3, "com.example.a");
    pvsim::AppState::postStateNotice(PVDictionary::create({}));
    pvtest::drain();
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(log.contains("unknown application state 64"));
    EXPECT_TRUE(log.contains("unknown application state 3"));
    EXPECT_TRUE(monitor()->syncgetForegroundApp().bundleId.empty());
}

TEST_F(QJAppMonitorTests, MissingPidAndBundleAreLoggedAndStillPosted) {
    std::vector<Heard> heard;
    client(heard, {Type::kNotificationForegroundRunning});
    pvtest::LogCapture log;
    pvsim::AppState::postStateNotice(
        PVDictionary::create({{PVAppState::kStateKey, PVNumber::createSInt32(kForeground)}}));
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<Heard>{{4, -1, ""}}));
    EXPECT_TRUE(log.contains("failed to retrieve pid"));
    EXPECT_TRUE(log.contains("failed to retrieve bundle ID"));
}

TEST_F(QJAppMonitorTests, RegistryNoticesArePostedPerIdentifierWhileObserved) {
    const std::string registered = PVAppRegistry::kApplicationsRegisteredNotification;
    const std::string unregistered = PVAppRegistry::kApplicationsUnregisteredNotification;
    EXPECT_EQ(pvsim::AppRegistry::noticeObserverCount(registered), 0u);
    std::vector<Heard> first, second;
    client(first, {Type::kNotificationRegistered});
    client(second, {Type::kNotificationRegistered});
    EXPECT_EQ(pvsim::AppRegistry::noticeObserverCount(registered), 1u);
    EXPECT_EQ(pvsim::AppRegistry::noticeObserverCount(unregistered), 0u);

    pvsim::AppRegistry::postNotice(registered, {"com.example.a", "com.example.b", "com.example.c"});
    pvsim::AppRegistry::postNotice(registered, PVDictionary::create({}));
    pvtest::drain();
    const std::vector<Heard> three{
        {7, -1, "com.example.a"}, {7, -1, "com.example.b"}, {7, -1, "com.example.c"}};
    EXPECT_EQ(first, three);

    fClients[0]->unregisterForNotification(Type::kNotificationRegistered);
    pvtest::drain();
    EXPECT_EQ(pvsim::AppRegistry::noticeObserverCount(registered), 1u);
    fClients[1]->unregisterForNotification(Type::kNotificationRegistered);
    pvtest::drain();
    EXPECT_EQ(pvsim::AppRegistry::noticeObserverCount(registered), 0u);
    pvsim::AppRegistry::postNotice(registered, {"com.example.d"});
    pvtest::drain();
    EXPECT_EQ(second, three);
}

TEST_F(QJAppMonitorTests, AnUnreadableIdentifierIsSkipped) {
    std::vector<Heard> heard;
    client(heard, {Type::kNotificationUnregistered});
    pvtest::LogCapture log;
    auto ids = PVArray::create(
        {PVString::create("com.example.a"), PVNumber::createSInt32(5), PVString::create("com.example.c")});
    pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsUnregisteredNotification,
                                   PVDictionary::create({{PVAppRegistry::kBundleIdentifiersKey, ids}}));
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<Heard>{{8, -1, "com.example.a"}, {8, -1, "com.example.c"}}));
    EXPECT_TRUE(log.contains("cannot find bundle ID for 1"));
}

TEST_F(QJAppMonitorTests, ShutdownStopsTheShellNotices) {
    EXPECT_TRUE(pvsim::AppState::isGeneratingStateNotices());
    std::vector<Heard> heard;
    client(heard, {Type::kNotificationForegroundRunningForSomeTime});
    state(100, kForeground, "com.example.a");
    fVendor->retireAllServices();
    pvtest::drain();
    EXPECT_FALSE(pvsim::AppState::isGeneratingStateNotices());
    EXPECT_EQ(pvsim::AppState::stateNoticeObserverCount(), 0u);
    clock.advance(10);
    EXPECT_TRUE(heard.empty());
}

// Notices holding values of any type: a state notice posts at most one notification, a registry notice
// one per string it lists, and none ends the daemon.
TEST_F(QJAppMonitorTests, RandomNoticesAreReadOrRefused) {
    std::vector<Heard> heard;
    client(heard, {0, 1, 2, 3, 4, 5, 6, Type::kNotificationRegistered});
    std::mt19937 random(20261230);
    auto value = [&]() -> PVTypeRef {
        switch (random() % 5) {
        case 0:
            return PVNumber::createSInt64(int64_t(random() % 70) - 3);
        case 1:
            return PVString::create(std::string(random() % 300, 'x'));
        case 2:
            return PVArray::create({PVNumber::createSInt32(8), PVString::create("y")});
        case 3:
            return PVNumber::createDouble(double(random()) / 7.0);
        default:
            return nullptr; // the key is missing
        }
    };
    size_t notices = 0;
    for (int round = 0; round < 400; ++round) {
        PVDictionary::Map info;
        for (const char* key :
             {PVAppState::kStateKey, PVAppState::kProcessIdentifierKey, PVAppState::kDisplayIdentifierKey})
            if (PVTypeRef v = value())
                info[key] = v;
        pvsim::AppState::postStateNotice(PVDictionary::create(info));
        PVDictionary::Map registry;
        if (PVTypeRef v = value())
            registry[PVAppRegistry::kBundleIdentifiersKey] = v;
        pvsim::AppRegistry::postNotice(PVAppRegistry::kApplicationsRegisteredNotification,
                                       PVDictionary::create(registry));
        notices += 1;
    }
    pvtest::drain();
    clock.advance(10);
    EXPECT_LE(heard.size(), notices * 3);
}

// Other silos ask for an application's type through the service (the harvester does); the answer comes
// from the registry's record, and an unknown identifier is logged by the record lookup.
TEST_F(QJAppMonitorTests, AppTypeThroughTheServiceStartsFromTheRecord) {
    pvtest::installApp(fRoot, "Runner", "com.example.runner", {{"PVApplicationType", "User"}});
    pvtest::LogCapture log;
    EXPECT_EQ(monitor()->syncgetAppType("com.example.runner"), int32_t(QJAppMonitor_Type::kAppTypeUser));
    EXPECT_FALSE(log.contains("no app proxy available"));
    EXPECT_EQ(monitor()->syncgetAppType("com.example.unknown"), int32_t(QJAppMonitor_Type::kAppTypeUnknown));
    EXPECT_EQ(log.count("no app proxy available for com.example.unknown"), 1u);
}

TEST(QJAppMonitorNames, NamesOfTheKinds) {
    EXPECT_STREQ(Type::notificationName(0), "Unknown");
    EXPECT_STREQ(Type::notificationName(6), "ForegroundRunningObscured");
    EXPECT_STREQ(Type::notificationName(9), "ForegroundRunningForSomeTime");
    EXPECT_STREQ(Type::notificationName(10), "?");
}

} // namespace
