#include "Daemon/Core/ClientManagement/QJFilteredLocationController.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

using namespace QJLocationProvider_Type;

namespace {

using UpstreamAdapter = pvtest::RecordingProviderAdapter<0>;
std::vector<std::string> takeUpstream() {
    return pvtest::RecordingProviderLog<0>::take();
}

struct Heard {
    std::mutex lock;
    std::vector<NotificationData> fixes;
    std::vector<int> kinds;
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        size_t n = fixes.size();
        fixes.clear();
        kinds.clear();
        return n;
    }
};
void onHeard(int, const Notification& n, const NotificationData& d, void* context) {
    auto* h = static_cast<Heard*>(context);
    std::lock_guard<std::mutex> g(h->lock);
    h->kinds.push_back(n);
    if (n <= kNotificationLocationCoarse)
        h->fixes.push_back(d);
}

RegInfo filter(double distance, double checkInterval = -1, bool sleepProof = false) {
    RegInfo info = defaultRegInfo();
    info.distanceFilter = distance;
    info.checkInterval = checkInterval;
    info.sleepProof = sleepProof;
    return info;
}

class QJFilteredLocationControllerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJRegisterServiceClass<UpstreamAdapter>("QJStreamingAwareLocationProviderAdapter");
        QJFilteredLocationControllerAdapter::registerServiceClass();
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJFilteredLocationController"));
        pvtest::drain();
        auto adapter = std::static_pointer_cast<QJFilteredLocationControllerAdapter>(
            fVendor->getServiceWithName("QJFilteredLocationController"));
        QJFilteredLocationControllerAdapter::getSilo()->sync(
            [&] { adapter->adaptee()->lastConfidentLocation().enable(); });
        takeUpstream();
    }
    void TearDown() override {
        fSilo->sync([&] { fClients.clear(); });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    QJFilteredLocationController_Type::Client& subscribe(Heard& heard, const RegInfo& info,
                                                         Notification n = kNotificationLocation) {
        fSilo->sync([&] {
            fClients.push_back(
                QJFilteredLocationController_Type::Client::create(&onHeard, &heard, fUniverse));
            fClients.back()->registerWithInfo(n, info);
        });
        pvtest::drain();
        return *fClients.back();
    }
    template <class F> auto atController(F&& f) {
        auto adapter = std::static_pointer_cast<QJFilteredLocationControllerAdapter>(
            fVendor->getServiceWithName("QJFilteredLocationController"));
        decltype(f(*adapter->adaptee())) result{};
        QJFilteredLocationControllerAdapter::getSilo()->sync([&] { result = f(*adapter->adaptee()); });
        return result;
    }
    // A fix north of the origin point by metres, age seconds old.
    NotificationData fixAt(double northMetres, double age = 0, double accuracy = 10) {
        NotificationData d;
        d.location.coordinate = {47.0 + northMetres / 111195.0, 8.0};
        d.location.horizontalAccuracy = accuracy;
        d.location.timestamp = clock.absoluteTime() - age;
        d.location.type = kQJLocationTypeGPS;
        return d;
    }
    void publish(const NotificationData& d, Notification n = kNotificationLocation) {
        auto adapter = std::static_pointer_cast<UpstreamAdapter>(
            fVendor->getServiceWithName("QJStreamingAwareLocationProvider"));
        adapter->publish(n, d);
        pvtest::drain();
    }
    void advance(double s) {
        clock.advance(s);
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("FilteredClientSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::vector<std::unique_ptr<QJFilteredLocationController_Type::Client>> fClients;
};

} // namespace

// Distance-filter cases for one client of 100 m, each fix one second after the last.
TEST_F(QJFilteredLocationControllerTests, DistanceFilterPerClient) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    Heard heard;
    subscribe(heard, filter(100));
    struct Step {
        const char* name;
        double north, age, accuracy;
        bool delivered;
    } steps[] = {
        {"first fix, no reference", 0, 0, 10, true},
        {"50 m away", 50, 0, 10, false},
        {"150 m away", 150, 0, 10, true},
        {"the same fix again", 150, 0, 10, false},
        {"150 m on, 130 m accurate", 300, 0, 130, true},
        {"10 m on, 120 m more accurate", 310, 0, 10, true},
        {"older than the reference", 900, 5, 10, false},
    };
    for (const Step& s : steps) {
        advance(1);
        publish(fixAt(s.north, s.age, s.accuracy));
        EXPECT_EQ(heard.count(), s.delivered ? 1u : 0u) << s.name;
    }
    // A refused fix is named by what it was, never by where the user was.
    EXPECT_TRUE(log.contains("ignoring older location,<private>,<private>,HorAcc,10.0,Type,GPS,"));
    for (const std::string& line : log.lines()) {
        if (line.find("ignoring") != std::string::npos) {
            EXPECT_EQ(line.find("47.0"), std::string::npos) << line;
        }
    }
}

TEST_F(QJFilteredLocationControllerTests, StaleFixesDoNotBecomeTheReferenceAndUnavailabilityResets) {
    Heard heard;
    subscribe(heard, filter(100));
    publish(fixAt(0));
    EXPECT_EQ(heard.count(), 1u);
    advance(3);
    publish(fixAt(500, 2)); // 2 s old: delivered, not the reference
    EXPECT_EQ(heard.count(), 1u);
    advance(1);
    publish(fixAt(60)); // 60 m from the old reference: refused
    EXPECT_EQ(heard.count(), 0u);

    fSilo->sync([&] { fClients.back()->registerForNotification(kNotificationLocationUnavailable); });
    pvtest::drain();
    publish(NotificationData{}, kNotificationLocationUnavailable);
    advance(1);
    publish(fixAt(61)); // after LocationUnavailable the next fix always passes
    EXPECT_EQ(heard.count(), 1u);
}

TEST_F(QJFilteredLocationControllerTests, EffectiveFilterAndWakeInterval) {
    struct Case {
        const char* name;
        std::vector<RegInfo> clients;
        double distanceFilter, minimumTime, wake;
    } cases[] = {
        {"5 km and 200 m", {filter(5000), filter(200)}, 200, 0.8, -1},
        {"check interval 60 s, sleep-proof", {filter(-1, 60, true)}, 15000, 60, 60},
        {"sleep-proof without check interval", {filter(1000, 0, true)}, 1000, 4, -1},
        {"sleep-proof with a larger distance time", {filter(25000, 60, true)}, 25000, 100, 100},
        {"one client without any filter", {filter(10000), filter(-1)}, -1, -1.0 / 250, -1},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Heard>> heard;
        for (const RegInfo& info : c.clients) {
            heard.push_back(std::make_unique<Heard>());
            subscribe(*heard.back(), info);
        }
        EXPECT_EQ(atController([](auto& f) { return f.distanceFilter(); }), c.distanceFilter) << c.name;
        EXPECT_DOUBLE_EQ(atController([](auto& f) { return f.minimumDistanceTime(); }), c.minimumTime)
            << c.name;
        EXPECT_EQ(atController([](auto& f) { return f.wakeInterval(); }), c.wake) << c.name;
        fSilo->sync([&] { fClients.clear(); });
        pvtest::drain();
    }
}

// A 10 km filter: 40 s of minimum distance time; upstream goes off after a fresh fix and comes back
// about 40 s after its time stamp.
TEST_F(QJFilteredLocationControllerTests, TenKilometreFilterThrottlesUpstream) {
    Heard heard;
    subscribe(heard, filter(10000));
    advance(0);
    EXPECT_EQ(takeUpstream(), std::vector<std::string>{"+0"});
    EXPECT_TRUE(atController([](auto& f) { return f.registeredUpstream(kNotificationLocation); }));

    const double fixTime = clock.absoluteTime();
    publish(fixAt(0));
    EXPECT_EQ(heard.count(), 1u);
    EXPECT_EQ(takeUpstream(), std::vector<std::string>{"-0"});
    EXPECT_DOUBLE_EQ(atController([](auto& f) { return f.locationTimerFireTime(); }), fixTime + 40);

    advance(39);
    EXPECT_TRUE(takeUpstream().empty());
    advance(1);
    EXPECT_EQ(takeUpstream(), std::vector<std::string>{"+0"});
}

// The location timer names itself to the profiling hook when it fires, as notification callbacks do.
TEST_F(QJFilteredLocationControllerTests, TheLocationTimerNamesItselfToTheProfilingHook) {
    QJProfiledNames profiled;
    Heard heard;
    subscribe(heard, filter(10000));
    advance(0);
    publish(fixAt(0));
    advance(40);
    EXPECT_TRUE(profiled.contains("QJFilteredLocationController::onLocationTimer"));
}

// A minimum distance time just over 15 s: a fix that comes 2 s late would turn upstream back on in 14 s;
// upstream stays on and the fix is still published (before, it was dropped, and so was nearly every fix).
TEST_F(QJFilteredLocationControllerTests, FixesJustInsideTheThrottleWindowAreStillPublished) {
    Heard heard;
    subscribe(heard, filter(16 * 250));
    advance(0);
    takeUpstream();
    for (int i = 0; i < 5; ++i) {
        advance(1);
        pvtest::LogCapture log;
        publish(fixAt(5000.0 * (i + 1), 2));
        EXPECT_TRUE(log.contains("leaving location as it would turn on in")) << i;
        EXPECT_EQ(heard.count(), 1u) << i;
    }
    EXPECT_TRUE(takeUpstream().empty()); // still registered
}

// A sleep-proof client of 60 s whose wake has passed when the next fix comes: the device is kept awake
// across the turning off and the new wake, and let go again; a fix before the wake takes nothing.
TEST_F(QJFilteredLocationControllerTests, ALateWakeHoldsAKeepAliveWhileTheWakeIsRescheduled) {
    QJDaemonStatusAdapter::registerServiceClass();
    ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJDaemonStatus"));
    Heard heard;
    subscribe(heard, filter(-1, 60, true));
    const char* kAdd = "\"dbgMessage\":\"QJFilteredLocationController::onLocationNotification\", "
                       "\"operation\":\"add\"";
    const char* kRemove = "\"dbgMessage\":\"QJFilteredLocationController::onLocationNotification\", "
                          "\"operation\":\"remove\"";
    {
        pvtest::LogCapture log;
        advance(1);
        publish(fixAt(0));
        EXPECT_TRUE(log.contains("turning off location requests and re-scheduling"));
        EXPECT_FALSE(log.contains(kAdd)) << "the wake is still ahead";
    }
    advance(61);
    pvtest::LogCapture log;
    publish(fixAt(0));
    EXPECT_TRUE(log.contains(kAdd));
    EXPECT_TRUE(log.contains(kRemove));
    const double wake = *atController([](auto& f) { return f.wakeDate(); });
    EXPECT_DOUBLE_EQ(wake, clock.absoluteTime() + 60);
}

TEST_F(QJFilteredLocationControllerTests, LastClientLeavingStopsTheTimerCancelsTheWakeAndClearsTheCache) {
    Heard heard;
    subscribe(heard, filter(-1, 60, true));
    EXPECT_TRUE(atController([](auto& f) { return f.wakeDate().has_value(); }));
    advance(0);
    publish(fixAt(0));
    fSilo->sync([&] { fClients.clear(); });
    pvtest::drain();
    EXPECT_EQ(atController([](auto& f) { return f.locationTimerFireTime(); }), kQJTimerNever);
    EXPECT_FALSE(atController([](auto& f) { return f.wakeDate().has_value(); }));
    EXPECT_EQ(atController([](auto& f) { return f.wakeInterval(); }), -1);
    EXPECT_FALSE(atController([](auto& f) {
        NotificationData d;
        return f.QJLocationProvider::getLastNotificationData(kNotificationLocation, d);
    }));
}

// Upstream hears that we unregistered only after our last client left: a fix it published in between
// still reaches us. It must not become the retained fix again, which the last client's departure cleared:
// a client much later would be handed it re-stamped to its own present.
TEST_F(QJFilteredLocationControllerTests, AFixStillInFlightWhenTheLastClientLeftIsNotRetained) {
    Heard heard;
    subscribe(heard, filter(-1));
    advance(0);
    publish(fixAt(0));
    EXPECT_EQ(heard.count(), 1u);
    auto upstream = std::static_pointer_cast<UpstreamAdapter>(
        fVendor->getServiceWithName("QJStreamingAwareLocationProvider"));
    const auto retained = [&] {
        return atController([](auto& f) {
            NotificationData d;
            return f.QJLocationProvider::getLastNotificationData(kNotificationLocation, d);
        });
    };
    ASSERT_TRUE(retained());
    // Upstream busy: our unregistration waits on its silo while it publishes one more fix.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    UpstreamAdapter::getSilo()->async([released, upstream, fix = fixAt(50)] {
        released.wait();
        upstream->provider->publish(kNotificationLocation, fix);
    });
    fSilo->sync([&] { fClients.clear(); });
    // The departure, which clears the retained fix, reaches the controller's silo through the client's
    // own: a few turns at most.
    bool left = false;
    for (int turn = 0; turn < 1000 && !left; ++turn)
        left = !retained();
    release.set_value();
    ASSERT_TRUE(left);
    pvtest::drain();
    EXPECT_FALSE(retained());
    advance(3600);
    Heard later;
    subscribe(later, filter(-1));
    EXPECT_EQ(later.count(), 0u) << "an hour-old fix handed on as new";
}

TEST_F(QJFilteredLocationControllerTests, AClientNeverGetsTheSameFixTwice) {
    // A new client's start: the last known fix, 68 s old, comes again (from the last confident location
    // and the upstream's retained fix), around an unavailability that resets the reference.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    Heard heard;
    subscribe(heard, filter(-1));
    fSilo->sync([&] { fClients.back()->registerForNotification(kNotificationLocationUnavailable); });
    pvtest::drain();
    NotificationData known = fixAt(0, 68);
    known.location.lifespan = 80;
    NotificationData restamped = known; // handed on again, re-stamped a moment later to the same expiry
    restamped.location.timestamp += 0.0004;
    restamped.location.lifespan -= 0.0004;
    NotificationData later = known; // a new fix with the same figures, 10 s later
    later.location.timestamp += 10;
    struct Step {
        const char* name;
        NotificationData data;
        Notification kind;
        size_t delivered;
    } steps[] = {
        {"the last known fix, stale", known, kNotificationLocation, 1},
        {"the same fix again", known, kNotificationLocation, 0},
        {"the same fix re-stamped", restamped, kNotificationLocation, 0},
        {"unavailable", NotificationData{}, kNotificationLocationUnavailable, 0},
        {"the same fix after the unavailability", known, kNotificationLocation, 0},
        {"a new fix with the same figures", later, kNotificationLocation, 1},
        {"a new fix", fixAt(5), kNotificationLocation, 1},
    };
    for (const Step& s : steps) {
        publish(s.data, s.kind);
        EXPECT_EQ(heard.count(), s.delivered) << s.name;
    }
    // A stale fix's line does not say where the user was.
    EXPECT_TRUE(log.contains("<<private>,<private>> is stale from"));
}

TEST_F(QJFilteredLocationControllerTests, TheFirstClientIsAnsweredFromTheLastConfidentLocationToo) {
    // A confident fix known before any client (from the cached location controller, or kept from an
    // earlier client): the first client of the location kind hears it at registration.
    QJDaemonLocation confident = fixAt(0, 0, 20).location;
    confident.rawCoordinate = confident.coordinate;
    EXPECT_TRUE(atController(
        [&](QJFilteredLocationController& c) { return c.lastConfidentLocation().update(confident, false); }));
    Heard first;
    subscribe(first, filter(-1));
    std::lock_guard<std::mutex> g(first.lock);
    ASSERT_EQ(first.fixes.size(), 1u);
    EXPECT_EQ(+first.fixes[0].location.horizontalAccuracy, 20);
}

TEST_F(QJFilteredLocationControllerTests, ALaterClientIsAnsweredFromTheLastConfidentLocation) {
    Heard first, second;
    subscribe(first, filter(-1));
    advance(0);
    publish(fixAt(0, 0, 20));
    EXPECT_EQ(first.count(), 1u);
    advance(60);
    subscribe(second, filter(-1));
    std::lock_guard<std::mutex> g(second.lock);
    ASSERT_EQ(second.fixes.size(), 1u);
    EXPECT_EQ(+second.fixes[0].location.horizontalAccuracy, 20);
}

// The service ends (daemon stop) while upstream still delivers: a fix that would throttle, and a client
// that registers late, find the location timer gone and change nothing.
TEST_F(QJFilteredLocationControllerTests, AFixAfterShutdownIsIgnored) {
    Heard heard;
    subscribe(heard, filter(10000));
    advance(0);
    takeUpstream();
    atController([](auto& f) {
        f.shutdown();
        return 0;
    });
    publish(fixAt(0));
    EXPECT_EQ(heard.count(), 0u);
    advance(60);
    EXPECT_TRUE(takeUpstream().empty());
}

// Only the best kind with clients is registered upstream. When its last client leaves and a coarse
// client with the same distance filter remains (so the minimum distance is unchanged), the coarse kind
// takes its place upstream and its client goes on hearing fixes.
TEST_F(QJFilteredLocationControllerTests, ACoarseClientIsServedWhenTheLastBestClientLeaves) {
    Heard best, coarse;
    subscribe(best, filter(100));
    subscribe(coarse, filter(100), kNotificationLocationCoarse);
    advance(0);
    EXPECT_EQ(takeUpstream(), std::vector<std::string>{"+0"});
    publish(fixAt(0));
    EXPECT_EQ(best.count(), 1u);
    EXPECT_EQ(coarse.count(), 1u);

    fSilo->sync([&] { fClients.front()->unregisterForNotification(kNotificationLocation); });
    pvtest::drain();
    advance(1);
    EXPECT_EQ(takeUpstream(), (std::vector<std::string>{"-0", "+2"}));
    EXPECT_TRUE(atController([](auto& f) { return f.registeredUpstream(kNotificationLocationCoarse); }));
    publish(fixAt(500), kNotificationLocationCoarse);
    EXPECT_EQ(coarse.count(), 1u);
}

// A fix stamped an hour ahead (a paired phone whose clock runs ahead streams it) neither keeps
// positioning off for that hour nor becomes the reference that every later fix would be "older" than.
TEST_F(QJFilteredLocationControllerTests, AFixFromTheFutureDoesNotStopLaterFixes) {
    Heard heard;
    subscribe(heard, filter(10000));
    advance(0);
    takeUpstream();
    publish(fixAt(0, -3600));
    EXPECT_EQ(heard.count(), 1u);
    EXPECT_EQ(takeUpstream(), std::vector<std::string>{"-0"});
    EXPECT_DOUBLE_EQ(atController([](auto& f) { return f.locationTimerFireTime(); }), clock.absoluteTime() + 40);

    advance(40);
    EXPECT_EQ(takeUpstream(), std::vector<std::string>{"+0"});
    publish(fixAt(20000));
    EXPECT_EQ(heard.count(), 1u);
}
