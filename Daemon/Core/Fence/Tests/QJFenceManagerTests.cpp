// The region manager over a real authorization manager and store, a region monitor and a download manager
// with stand-ins, on the virtual clock: adding and replacing fences with their limits, state requests,
// the fine-fence rate limiter, the first-determination rule, entry and exit delivery with the late
// registration replay and the delivery filter, the simulation's entry, and end to end from fixes.
#include "Daemon/Core/Fence/QJFenceManager.h"

#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Fence/QJFenceAuthorizationManager.h"
#include "Daemon/Core/Fence/QJFenceDataDownloadManager.h"
#include "Daemon/Core/Fence/QJFenceDatabase.h"
#include "Daemon/Core/Fence/QJFenceManagerAdapter.h"
#include "Daemon/Core/Fence/QJFenceMonitor.h"
#include "Daemon/Core/Fence/Tests/QJFenceMonitorTestExternal.h"
#include "Daemon/Core/Fence/Tests/QJFenceTestAccessPoints.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_fence_manager_tests {

using namespace QJFenceManager_Type;

namespace {
constexpr double kLat = 46.5, kLon = 6.6;
constexpr const char* kApp = "com.example.app";

class AuthorizationExternal : public QJFenceAuthorizationManager::External {
public:
    void attach(QJFenceAuthorizationManager&) override {}
    void detach() override {}
    QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string& key) override {
        return QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0,
                                                                       key == "com.example.denied" ? 0 : 2);
    }
    int32_t authorizationOf(const std::string& key, uint64_t) override {
        return key == "com.example.denied" ? 1 : 0;
    }
    bool airplaneMode(bool& airplane) override {
        airplane = false;
        return true;
    }
    void setClientRegionActive(const QJClientManager_Type::Name&, bool) override {}
    int locationServicesState() override { return 1; }
    bool deleteAccessPointsOfFence(int32_t) override { return true; }
    bool cleanOutOldFences(const std::vector<int32_t>&) override { return true; }
};

// The network as the download manager sees it: no reachability and no query unless a test says so.
struct Downloads {
    int32_t reachability = 0;
    int32_t nextTag = -1;
    std::vector<std::vector<int32_t>> queries;
};

class DownloadExternal : public QJFenceDataDownloadManager::External {
public:
    explicit DownloadExternal(Downloads& d) : d(d) {}
    void attach(QJFenceDataDownloadManager&) override {}
    void detach() override {}
    int locationServicesState() override { return 1; }
    int32_t reachability() override { return d.reachability; }
    int32_t queryNearbys(const QJDaemonLocation&, const std::vector<int32_t>& keys) override {
        if (d.nextTag < 0)
            return -1;
        d.queries.push_back(keys);
        return d.nextTag++;
    }
    void requestTile(double, double) override {}
    void setConditionMonitoring(bool) override {}
    bool isWatch() override { return true; }
    Downloads& d;
};

struct Heard {
    std::vector<std::pair<Notification, NotificationData>> items;
    std::vector<Notification> kinds() const {
        std::vector<Notification> out;
        for (const auto& i : items)
            out.push_back(i.first);
        return out;
    }
    size_t count(Notification n) const {
        size_t c = 0;
        for (const auto& i : items)
            c += i.first == n ? 1 : 0;
        return c;
    }
};
void onManager(int, const Notification& n, const NotificationData& d, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, d});
}
using ManagerClient = QJObjectNotifierClient<QJFenceManager_Type::Notifier>;

class FenceManagerTest : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        QJCommonSetRunLoop(PVRunLoop::main());
        QJPlatformInfo::resetCachesForTesting();
        fWorld.providers = QJPlatformInfo::kProviderLocationWifi;
    }
    void make(double startDelay = 0, double stopTimeAgo = 0) {
        settings("FenceStartDelay", PVNumber::createDouble(startDelay));
        QJDaemonCache::instance()->set("LastFenceActivityTimestamp",
                                       PVAbsoluteTimeGetCurrent() - stopTimeAgo);
        fSilo->sync([&] {
            QJFenceManager::Parts parts;
            parts.authorization = std::make_unique<QJFenceAuthorizationManager>(
                fUniverse, std::make_unique<AuthorizationExternal>());
            parts.monitor =
                std::make_unique<QJFenceMonitor>(fUniverse, std::make_unique<fencetest::FakeExternal>(fWorld),
                                                 std::make_shared<QJFenceTestAccessPoints>());
            parts.download = std::make_unique<QJFenceDataDownloadManager>(
                fUniverse, std::make_unique<DownloadExternal>(fDownloads));
            parts.launchApplication = [this](const std::string& bundle) {
                fLaunched.push_back(bundle);
                fLaunchActivities.push_back(PVTraceActivity::current());
            };
            fManager = std::make_unique<QJFenceManager>(fUniverse, std::move(parts));
        });
        pvtest::drain();
        clock.advance(1.5); // a start delay of 0 fires at once (a past date fires within a second)
        pvtest::drain();
        fClient = client(&fHeard, "");
    }
    std::unique_ptr<ManagerClient> client(Heard* heard, const std::string& info) {
        std::unique_ptr<ManagerClient> c;
        fSilo->sync([&] {
            c = ManagerClient::create(*fManager, &onManager, heard, fUniverse);
            for (Notification n : {kNotificationFenceEntered, kNotificationFenceExited,
                                   kNotificationFenceSetupCompleted, kNotificationFenceFailure,
                                   kNotificationRegionStateRequest, kNotificationFenceNotAuthorized})
                c->registerForNotification(n, QJNotifierData::copyOf(info));
        });
        pvtest::drain();
        return c;
    }
    void TearDown() override {
        fSilo->sync([&] {
            fClient.reset();
            fSecond.reset();
            if (fManager)
                fManager->shutdown();
            fManager.reset();
        });
        pvtest::drain();
        for (const auto& key : fKeys)
            QJDaemonSettings::instance()->remove(key.c_str());
        QJDaemonSettings::instance()->synchronize();
        SqliteTest::TearDown();
    }
    void settings(const char* key, const PVTypeRef& value) {
        QJDaemonSettings::instance()->set(key, value);
        QJDaemonSettings::instance()->synchronize();
        fKeys.push_back(key);
    }
    template <class F> void on(F&& work) {
        fSilo->sync([&] { work(*fManager); });
        pvtest::drain();
    }
    void wait(double s) {
        clock.advance(s);
        pvtest::drain();
    }
    static Fence fence(const std::string& name, double radius = 200, const std::string& bundle = kApp,
                       const std::string& onBehalf = "") {
        Fence f(bundle, name, onBehalf, kLat, kLon, radius, 10, kFenceKeyNotSet);
        f.monitorFlags = 3;
        return f;
    }
    bool add(const Fence& f) {
        bool ok = false;
        on([&](QJFenceManager& m) { ok = m.addFence(f); });
        return ok;
    }
    bool stored(const Fence& f, Fence& out) {
        bool found = false;
        on([&](QJFenceManager& m) {
            found = m.authorization().getFence(f.identifier, f.bundleId, f.onBehalfBundleId, out);
        });
        return found;
    }
    QJDaemonLocation at(double lat, double lon) {
        QJDaemonLocation l;
        l.coordinate.latitude = l.rawCoordinate.latitude = lat;
        l.coordinate.longitude = l.rawCoordinate.longitude = lon;
        l.horizontalAccuracy = 5;
        l.type = kQJLocationTypeGPS;
        l.timestamp = PVAbsoluteTimeGetCurrent();
        return l;
    }

    pvtest::VirtualClockScope clock;
    pvtest::LogCapture fLog;
    fencetest::World fWorld;
    Downloads fDownloads;
    std::vector<std::string> fKeys;
    std::vector<std::string> fLaunched;
    std::vector<std::string> fLaunchActivities; // the activity each launch ran in
    // The service object's own silo, so that a test may reach the manager through the vendor too.
    std::shared_ptr<QJSilo> fSilo = QJFenceManagerAdapter::getSilo();
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJFenceManager> fManager;
    std::unique_ptr<ManagerClient> fClient, fSecond;
    Heard fHeard, fSecondHeard;
};

} // namespace

// The download manager's outcomes reach the store through the manager: a download stamps the fence with
// its time, a failure clears it, and an invalidation (a migration) clears every fence's.
TEST_F(FenceManagerTest, DownloadOutcomesReachTheStore) {
    fDownloads.reachability = 2;
    fDownloads.nextTag = 5;
    make(0);
    ASSERT_TRUE(add(fence("a")));
    wait(1);
    Fence stored;
    ASSERT_TRUE(this->stored(fence("a"), stored));
    EXPECT_LT(stored.lastDownloadTime, 1);
    on([](QJFenceManager& m) { m.download().onBTANotification(0, false, false, false, true); });
    const double downloadedAt = PVAbsoluteTimeGetCurrent();
    on([](QJFenceManager& m) { m.download().networkQueryDone(5, true, 3, 0); });
    EXPECT_TRUE(fLog.contains("Fence: Got data downloaded notification for"));
    ASSERT_TRUE(this->stored(fence("a"), stored));
    EXPECT_EQ(stored.lastDownloadTime, downloadedAt);

    Fence far = fence("b");
    far.latitude += 0.1; // away from the first: a query of its own
    ASSERT_TRUE(add(far));
    wait(1);
    ASSERT_TRUE(this->stored(far, stored));
    EXPECT_EQ(stored.lastDownloadTime, -1);
    on([](QJFenceManager& m) { m.download().onBTANotification(0, false, false, false, true); });
    on([](QJFenceManager& m) { m.download().networkQueryDone(6, false, 0, 0); });
    EXPECT_TRUE(fLog.contains("#Warning Fence: Got data download failure notification for"));
    ASSERT_TRUE(this->stored(far, stored));
    EXPECT_EQ(stored.lastDownloadTime, 0);

    on([](QJFenceManager& m) { m.authorization().lastDownloadTimeChanged(kApp, "", "a", 1234); });
    on([](QJFenceManager& m) { m.download().onStatusNotification(9, 0, 0); });
    EXPECT_TRUE(fLog.contains("Fence: Got data download invalidated notification"));
    ASSERT_TRUE(this->stored(fence("a"), stored));
    EXPECT_NE(stored.lastDownloadTime, 1234);
}

TEST_F(FenceManagerTest, StartDelayZeroStartsAtOnce) {
    make(0);
    on([](QJFenceManager& m) { EXPECT_TRUE(m.isStarted()); });
}

// A stored fence's access points through the real download manager: its nearby query carries the fence's
// key, the finished query's time lands in the store, and the Wi-Fi sub-monitor's download request for
// it, passed on by the region monitor, makes its data be fetched again urgently once it is 12 hours old.
TEST_F(FenceManagerTest, DownloadsOfAStoredFenceReachTheStoreAndItsRefreshRequest) {
    make(0);
    fDownloads.reachability = 2;
    fDownloads.nextTag = 0;
    ASSERT_TRUE(add(fence("home", 100)));
    Fence stored;
    on([&](QJFenceManager& m) {
        ASSERT_TRUE(m.authorization().database()->getFence(kApp, "", "home", stored));
    });
    ASSERT_TRUE(stored.hasFenceKey());
    on([](QJFenceManager& m) { m.download().onBTANotification(0, false, false, false, true); });
    ASSERT_EQ(fDownloads.queries.size(), 1u);
    EXPECT_EQ(fDownloads.queries[0], std::vector<int32_t>{stored.fenceKey});

    const double downloaded = PVAbsoluteTimeGetCurrent();
    on([](QJFenceManager& m) { m.download().onNetworkLocationNotification(2, 0, 12, 0); });
    Fence read;
    on([&](QJFenceManager& m) {
        ASSERT_TRUE(m.authorization().database()->getFence(kApp, "", "home", read));
    });
    EXPECT_DOUBLE_EQ(read.lastDownloadTime, downloaded);

    wait(43200 + 10);
    EXPECT_EQ(fDownloads.queries.size(), 1u) << "fresh data is not fetched on the timer";
    QJFenceMonitor_Type::NotificationData request;
    request.fence = read;
    on([&](QJFenceManager& m) {
        m.monitor().onWifiMonitorNotification(QJFenceMonitor_Type::kNotificationFenceDownloadRequest,
                                              request);
    });
    ASSERT_EQ(fDownloads.queries.size(), 2u);
    EXPECT_EQ(fDownloads.queries[1], std::vector<int32_t>{stored.fenceKey});
    EXPECT_TRUE(fLog.contains("Fence: Urgent refresh"));
}

TEST_F(FenceManagerTest, TwentyFencesPerClientAndTheExemptKeys) {
    make();
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(add(fence("f" + std::to_string(i)))) << i;
    fHeard.items.clear();
    EXPECT_FALSE(add(fence("f20")));
    EXPECT_EQ(fHeard.kinds(), std::vector<Notification>{kNotificationFenceFailure});
    EXPECT_TRUE(fLog.contains("Fence: fence not added, too many fences"));
    // Replacing one of the twenty (a new centre) is counted without the one it replaces.
    Fence moved = fence("f3");
    moved.latitude += 0.01;
    EXPECT_TRUE(add(moved));
    Fence out;
    ASSERT_TRUE(stored(moved, out));
    EXPECT_DOUBLE_EQ(out.latitude, moved.latitude);
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(add(fence("t" + std::to_string(i), 200, "com.veltrix.taskminder"))) << i;
    // A platform bundle is exempt under its key below the root, as the client manager names it.
    const std::string pallink =
        QJClientKeyForPlatformBundle("/System/Library/PrivateFrameworks/Pallink.framework");
    for (int i = 0; i < 21; ++i)
        ASSERT_TRUE(add(fence("p" + std::to_string(i), 200, pallink))) << i;
}

TEST_F(FenceManagerTest, IdenticalReAddAnswersCompletedWithoutTouchingTheStore) {
    make();
    ASSERT_TRUE(add(fence("home")));
    Fence first;
    ASSERT_TRUE(stored(fence("home"), first));
    Fence again = fence("home");
    again.desiredAccuracy = 500; // alone: still identical
    fHeard.items.clear();
    EXPECT_TRUE(add(again));
    EXPECT_EQ(fHeard.kinds(), std::vector<Notification>{kNotificationFenceSetupCompleted});
    EXPECT_TRUE(fLog.contains("sending kNotificationFenceSetupCompleted - existed"));
    Fence second;
    ASSERT_TRUE(stored(fence("home"), second));
    EXPECT_EQ(second.fenceKey, first.fenceKey);
}

// A refused replacement used to remove the stored fence first, so the client lost its region.
TEST_F(FenceManagerTest, RefusedReplacementKeepsTheStoredFence) {
    make();
    ASSERT_TRUE(add(fence("home")));
    struct Case {
        const char* what;
        double latitude, radius;
    } cases[] = {{"latitude 91", 91, 200},
                 {"NaN radius", kLat, std::numeric_limits<double>::quiet_NaN()},
                 {"negative radius", kLat, -1},
                 {"infinite radius", kLat, std::numeric_limits<double>::infinity()},
                 {"radius too large", kLat, 3000000}};
    for (const auto& c : cases) {
        Fence replacement = fence("home", c.radius);
        replacement.latitude = c.latitude;
        fHeard.items.clear();
        fLog.clear();
        EXPECT_FALSE(add(replacement)) << c.what;
        EXPECT_EQ(fHeard.kinds(), std::vector<Notification>{kNotificationFenceFailure}) << c.what;
        Fence out;
        ASSERT_TRUE(stored(fence("home"), out)) << c.what;
        EXPECT_DOUBLE_EQ(out.distance, 200) << c.what;
        EXPECT_DOUBLE_EQ(out.latitude, kLat) << c.what;
    }
    // Latitude 91 is refused without the monitor's line.
    Fence far = fence("north");
    far.latitude = 91;
    fLog.clear();
    EXPECT_FALSE(add(far));
    EXPECT_FALSE(fLog.contains("canPerformMonitoringForFence is false"));
    EXPECT_TRUE(fLog.contains("because coordinate is invalid"));
    // A fence too large gets the largest radius as the alternate.
    fHeard.items.clear();
    EXPECT_FALSE(add(fence("big", 3000000)));
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].second.alternateFence.distance, 2128000);
}

TEST_F(FenceManagerTest, StateRequests) {
    make();
    ASSERT_TRUE(add(fence("home")));
    ASSERT_TRUE(add(fence("other", 200, "com.example.denied")));
    struct Case {
        Fence fence;
        Notification expected;
        int32_t status;
    } cases[] = {{fence("nowhere"), kNotificationFenceFailure, Invalid},
                 {fence("other", 200, "com.example.denied"), kNotificationFenceNotAuthorized, Invalid},
                 {fence("home"), kNotificationRegionStateRequest, Unknown}};
    for (const auto& c : cases) {
        fHeard.items.clear();
        on([&](QJFenceManager& m) { m.requestRegionState(c.fence); });
        ASSERT_EQ(fHeard.items.size(), 1u) << c.fence.identifier;
        EXPECT_EQ(fHeard.items[0].first, c.expected) << c.fence.identifier;
        EXPECT_EQ(fHeard.items[0].second.status, c.status) << c.fence.identifier;
    }
    // Registered and authorized but not monitored (the monitor answers Invalid): a failure.
    on([](QJFenceManager& m) { m.monitor().stopMonitoringAllFences(); });
    fHeard.items.clear();
    on([&](QJFenceManager& m) { m.requestRegionState(fence("home")); });
    EXPECT_EQ(fHeard.kinds(), std::vector<Notification>{kNotificationFenceFailure});
    EXPECT_TRUE(fLog.contains(", error."));
}

TEST_F(FenceManagerTest, RateLimiterThrottlesTheFortyFirstFineFence) {
    make();
    const std::string key = "com.veltrix.friendmap";
    std::vector<Fence> fences;
    for (int i = 0; i < 41; ++i) {
        Fence f = fence("r" + std::to_string(i), 100, key);
        f.fenceKey = 100 + i;
        fences.push_back(f);
    }
    QJFenceAuthorizationManager_Type::NotificationData data;
    data.fences = fences;
    on([&](QJFenceManager& m) {
        m.onAuthorizationNotification(QJFenceAuthorizationManager_Type::kNotificationFencesAdded, data);
    });
    EXPECT_TRUE(fLog.contains("#Warning throttle fine fence usage by client"));
    QJFenceManager::Bucket bucket;
    on([&](QJFenceManager& m) { ASSERT_TRUE(m.bucketFor(key, bucket)); });
    EXPECT_EQ(bucket.tokens, 0);
    QJFenceManager::Bucket later = bucket;
    later.refill(bucket.lastRefill + 360);
    EXPECT_EQ(later.tokens, 1);
    later = bucket;
    later.refill(bucket.lastRefill + 359);
    EXPECT_EQ(later.tokens, 0);
    wait(14401);
    on([](QJFenceManager& m) { m.maintenanceActiveRateLimiters(); });
    on([&](QJFenceManager& m) { EXPECT_FALSE(m.bucketFor(key, bucket)); });
    EXPECT_TRUE(fLog.contains("Fence: erasing dormant bucket"));
}

TEST_F(FenceManagerTest, FirstDeterminationRule) {
    struct Case {
        double offFor; // how long the daemon was off before this start
        double runFor; // how long it has run at the change
        double fenceAge;
        int32_t lastStatus, status;
        bool announced;
    } cases[] = {
        {3600, 700, 400, Unknown, Inside, true},   {1700, 700, 400, Unknown, Inside, false},
        {3600, 500, 400, Unknown, Inside, false},  {3600, 700, 200, Unknown, Inside, false},
        {3600, 700, 400, Unknown, Outside, false}, {0, 0, 0, Outside, Inside, true},
    };
    for (const auto& c : cases) {
        make(1e9, c.offFor > 0 ? c.offFor : 1e-3);
        wait(c.runFor);
        Fence f = fence("rule");
        f.fenceKey = 1;
        f.lastStatus = c.lastStatus;
        f.timestamp = PVAbsoluteTimeGetCurrent() - c.fenceAge;
        ASSERT_TRUE(add(fence("rule")));
        fHeard.items.clear();
        on([&](QJFenceManager& m) {
            MutexLock lock(m.mutex());
            m.fenceStatusChanged(f, c.status, at(kLat, kLon));
        });
        EXPECT_EQ(fHeard.count(kNotificationFenceEntered) + fHeard.count(kNotificationFenceExited),
                  c.announced ? 1u : 0u)
            << c.offFor << " " << c.runFor << " " << c.fenceAge;
        TearDown();
        SetUp();
    }
}

// A pending entry nobody registers for used to keep its transaction (and the daemon busy) for good.
TEST_F(FenceManagerTest, LateRegistrationReplayAndPendingExpiry) {
    make();
    Fence f = fence("home");
    f.lastStatus = Outside;
    on([&](QJFenceManager& m) {
        MutexLock lock(m.mutex());
        m.notifyFenceStatusChanged(f, Inside, at(kLat, kLon));
    });
    EXPECT_EQ(fLaunched, std::vector<std::string>{kApp});
    EXPECT_EQ(PVTransaction::count("Pending geofence notification"), 1u);
    wait(5);
    fSecond = client(&fSecondHeard, kApp);
    EXPECT_EQ(fSecondHeard.count(kNotificationFenceEntered), 1u);
    Heard third;
    auto empty = client(&third, "");
    EXPECT_EQ(third.count(kNotificationFenceEntered), 0u) << "an empty registration gets no replay";
    wait(6);
    EXPECT_EQ(PVTransaction::count("Pending geofence notification"), 0u);
    on([](QJFenceManager& m) { EXPECT_EQ(m.pendingNotificationCount(), 0u); });
    Heard late;
    auto lateClient = client(&late, kApp);
    EXPECT_EQ(late.count(kNotificationFenceEntered), 0u);
    fSilo->sync([&] {
        empty.reset();
        lateClient.reset();
    });
}

// The replay carries the newer event whole: its fence copy too (the change time and the monitor's event
// mask that the subscription's trigger record reports), not the first event's fence with the newer status.
TEST_F(FenceManagerTest, NewerEventReplacesThePendingOneAndTwoClientsGetIt) {
    make();
    Fence entry = fence("home");
    entry.lastStatus = Outside;
    entry.changeTime = PVAbsoluteTimeGetCurrent() - 50;
    entry.monitorContext = 0x2;
    Fence exit = fence("home");
    exit.lastStatus = Inside;
    exit.changeTime = PVAbsoluteTimeGetCurrent() - 5;
    exit.monitorContext = 0x20;
    on([&](QJFenceManager& m) {
        MutexLock lock(m.mutex());
        m.notifyFenceStatusChanged(entry, Inside, at(kLat, kLon));
        m.notifyFenceStatusChanged(exit, Outside, at(kLat + 0.1, kLon));
        EXPECT_EQ(m.pendingNotificationCount(), 1u);
    });
    EXPECT_EQ(PVTransaction::count("Pending geofence notification"), 1u);
    wait(2);
    Heard a, b;
    auto ca = client(&a, kApp);
    auto cb = client(&b, kApp);
    EXPECT_EQ(a.count(kNotificationFenceEntered), 0u);
    EXPECT_EQ(a.count(kNotificationFenceExited), 1u);
    EXPECT_EQ(b.count(kNotificationFenceExited), 1u);
    for (const auto& [n, d] : a.items)
        if (n == kNotificationFenceExited) {
            EXPECT_DOUBLE_EQ(d.fence.changeTime, exit.changeTime);
            EXPECT_EQ(d.fence.monitorContext, exit.monitorContext);
            EXPECT_EQ(d.fence.lastStatus, Inside);
            EXPECT_DOUBLE_EQ(d.location.coordinate.latitude, kLat + 0.1);
        }
    fSilo->sync([&] {
        ca.reset();
        cb.reset();
    });
}

// The trigger notice of the show-UI logging setting names the fence whole, however long the client made it.
TEST_F(FenceManagerTest, TheTriggerNoticeCarriesALongFenceNameWhole) {
    struct ShowUI {
        ShowUI() {
            static const QJCommonLegacyLogHooks hooks = {
                nullptr, nullptr, nullptr, nullptr, [] { return true; }, nullptr};
            QJCommonSetLegacyLogHooks(&hooks);
        }
        ~ShowUI() { QJCommonSetLegacyLogHooks(nullptr); }
    } showUI;
    settings("FenceShowTriggerDialog", PVBoolean::create(true));
    make();
    const std::string name(1200, 'n');
    Fence f = fence(name);
    f.lastStatus = Outside;
    on([&](QJFenceManager& m) {
        MutexLock lock(m.mutex());
        m.notifyFenceStatusChanged(f, Inside, at(kLat, kLon));
    });
    EXPECT_TRUE(fLog.contains("user notice: Fence Trigger: Fence ENTER detected\n name: \"" + name +
                              "\"\n bundle: " + kApp + "\n rad: "));
}

TEST_F(FenceManagerTest, DeliveryFilter) {
    make();
    Heard mine, others;
    auto cm = client(&mine, kApp);
    auto co = client(&others, "com.example.other");
    ASSERT_TRUE(add(fence("home")));
    Fence f = fence("home");
    f.lastStatus = Outside;
    on([&](QJFenceManager& m) {
        MutexLock lock(m.mutex());
        m.notifyFenceStatusChanged(f, Inside, at(kLat, kLon));
    });
    on([&](QJFenceManager& m) { m.requestRegionState(fence("home")); });
    EXPECT_EQ(mine.count(kNotificationFenceEntered), 1u);
    EXPECT_EQ(mine.count(kNotificationRegionStateRequest), 1u);
    EXPECT_EQ(others.count(kNotificationFenceEntered), 0u);
    EXPECT_EQ(others.count(kNotificationRegionStateRequest), 0u);
    EXPECT_EQ(others.count(kNotificationFenceSetupCompleted), 1u);
    EXPECT_EQ(fHeard.count(kNotificationFenceEntered), 1u) << "an empty registration hears every client";
    fSilo->sync([&] {
        cm.reset();
        co.reset();
    });
}

TEST_F(FenceManagerTest, FenceToSimulationNvp) {
    Fence f = fence("home", 150, kApp, "com.example.parent");
    f.monitorFlags = 1 | 4 | 8;
    f.referenceFrame = 1;
    QJNameValuePair nvp;
    QJFenceManager::fenceToSimulationNvp(nvp, f);
    const auto& d = *nvp.getDictionary();
    EXPECT_EQ(d.valueForKeyAs<PVString>("kQJConnectionMessageNameKey")->str(), "home");
    EXPECT_EQ(d.valueForKeyAs<PVString>("kQJConnectionMessageOnBehalfOfKey")->str(), "com.example.parent");
    double radius = 0;
    EXPECT_TRUE(nvp.get("kQJConnectionMessageRadiusKey", radius));
    EXPECT_EQ(radius, 150);
    bool entry = false, exit = true, conservative = false;
    nvp.get("kQJConnectionMessageNotifyOnEntryKey", entry);
    nvp.get("kQJConnectionMessageNotifyOnExitKey", exit);
    nvp.get("kQJConnectionMessageConservativeEntry", conservative);
    EXPECT_TRUE(entry);
    EXPECT_FALSE(exit);
    EXPECT_TRUE(conservative);
    EXPECT_FALSE(nvp.contains("kQJConnectionMessageMonitoringNearby"));
    EXPECT_FALSE(nvp.contains("kQJConnectionMessageDesiredAccuracyKey"));
}

TEST_F(FenceManagerTest, SimulatedEntriesThroughTheServiceObject) {
    make();
    ASSERT_TRUE(add(fence("home")));
    QJFenceManagerAdapter::setWorkingObjectForTesting(fManager.get());
    auto adapter = std::make_shared<QJFenceManagerAdapter>();
    adapter->setSilo(fSilo);
    adapter->setValid(true);
    on([&](QJFenceManager&) {
        adapter->setAdaptedNotifier(static_cast<QJFenceManager_Type::Notifier*>(fManager.get()));
    });
    fHeard.items.clear();
    on([&](QJFenceManager&) {
        adapter->simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(kApp, "home", 5, std::nullopt);
    });
    EXPECT_TRUE(fHeard.items.empty()) << "event type 5 is Unknown: nothing is sent";
    // The first determination rule does not apply to a simulated entry; no location gives zeros.
    on([&](QJFenceManager&) {
        adapter->simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(kApp, "home", 0, std::nullopt);
    });
    ASSERT_EQ(fHeard.count(kNotificationFenceEntered), 1u);
    EXPECT_EQ(double(fHeard.items[0].second.location.horizontalAccuracy), 0); // copies: the record is packed
    EXPECT_EQ(double(fHeard.items[0].second.location.timestamp), 0);
    on([&](QJFenceManager&) {
        adapter->simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(kApp, "nope", 1, std::nullopt);
    });
    EXPECT_TRUE(fLog.contains("Found the bundleID but it contained no fences with fenceID"));
    QJFenceList list;
    on([&](QJFenceManager&) { list = adapter->syncgetFencesForKey("com.example.nobody"); });
    EXPECT_TRUE(list.empty());
    on([&](QJFenceManager&) { EXPECT_TRUE(adapter->syncgetHasMonitoredFences(kApp)); });
    QJFenceManagerAdapter::setWorkingObjectForTesting(nullptr);
}

// The simulation's list names the bundle's own fences and those registered on its behalf, where the
// internal service's list is the key's own; of two namesakes the simulation acts on the first listed.
TEST_F(FenceManagerTest, ServiceObjectListsOnBehalfFencesAndSimulatesTheFirstNamesake) {
    make();
    ASSERT_TRUE(add(fence("home")));
    ASSERT_TRUE(add(fence("home", 300, "com.example.other", kApp)));
    QJFenceManagerAdapter::setWorkingObjectForTesting(fManager.get());
    auto adapter = std::make_shared<QJFenceManagerAdapter>();
    adapter->setSilo(fSilo);
    adapter->setValid(true);
    QJFenceList all, own;
    on([&](QJFenceManager& m) {
        adapter->setAdaptedNotifier(static_cast<QJFenceManager_Type::Notifier*>(&m));
        adapter->getFencesForBundleIDWithReply(kApp, [&](QJFenceList list) { all = std::move(list); });
        own = adapter->syncgetFencesForKey(kApp);
    });
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].onBehalfBundleId, "");
    fHeard.items.clear();
    on([&](QJFenceManager&) {
        adapter->simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(kApp, "home", 1, std::nullopt);
    });
    ASSERT_EQ(fHeard.count(kNotificationFenceExited), 1u);
    EXPECT_EQ(fHeard.items[0].second.fence.bundleId, all[0].bundleId);
    EXPECT_EQ(fHeard.items[0].second.fence.distance, all[0].distance);
    QJFenceManagerAdapter::setWorkingObjectForTesting(nullptr);
}

// The entry and the exit, with the notifier's debug lines on, run in the activity of the monitor
// notification's handler, named once.
TEST_F(FenceManagerTest, FixesThroughTheCentreGiveASilentFirstDeterminationThenEntryAndExit) {
    pvtest::LogCapture debug({}, kPVLogTypeDebug);
    make();
    ASSERT_TRUE(add(fence("walk")));
    auto locate = [&](double metresNorth) {
        const auto l = at(kLat + metresNorth / 111195.0, kLon);
        fSilo->sync([&] { fManager->monitor().onLocationNotification(3, l); });
        pvtest::drain();
        wait(20);
    };
    locate(1000); // the first determination (outside) is silent
    EXPECT_EQ(fHeard.count(kNotificationFenceEntered) + fHeard.count(kNotificationFenceExited), 0u);
    locate(600);
    locate(0);
    ASSERT_EQ(fHeard.count(kNotificationFenceEntered), 1u);
    locate(600);
    locate(1000);
    ASSERT_EQ(fHeard.count(kNotificationFenceExited), 1u);
    ASSERT_EQ(fLaunchActivities.size(), 2u);
    for (const auto& activity : fLaunchActivities)
        EXPECT_EQ(activity, "QJ: QJFenceManager::onMonitorNotification");
    for (const auto& [n, d] : fHeard.items)
        if (n == kNotificationFenceEntered || n == kNotificationFenceExited) {
            EXPECT_EQ(d.fence.identifier, "walk");
            EXPECT_GT(double(d.location.horizontalAccuracy), 0);
        }
}

TEST_F(FenceManagerTest, TheVendorStartsTheServiceAndItAnswersFenceLists) {
    make();
    Fence own = fence("home");
    ASSERT_TRUE(add(own));
    ASSERT_TRUE(add(fence("for", 200, "com.example.other", kApp)));
    QJFenceManagerAdapter::registerServiceClass();
    QJFenceManagerAdapter::setWorkingObjectForTesting(fManager.get());
    auto proxy = fVendor->proxyForService<QJFenceManagerProtocol>("QJFenceManager");
    ASSERT_TRUE(proxy);
    const QJFenceList mine = proxy->syncgetFencesForKey(kApp);
    ASSERT_EQ(mine.size(), 1u) << "the key's own fences only";
    EXPECT_EQ(mine[0].identifier, "home");
    EXPECT_TRUE(proxy->syncgetFencesForKey("com.example.nobody").empty());
    EXPECT_TRUE(proxy->syncgetHasMonitoredFences(kApp));
    fVendor->retireServiceWithName("QJFenceManager");
    pvtest::drain();
    QJFenceManagerAdapter::setWorkingObjectForTesting(nullptr);
    on([](QJFenceManager& m) { EXPECT_TRUE(m.isShutdown()); }); // retiring shut it down
}

}  // namespace qj_fence_manager_tests
