// The region data download manager with a stand-in for the network location provider, the tiles manager,
// reachability and the download conditions, on the virtual clock: when queries and tiles are asked for.
#include "Daemon/Core/Fence/QJFenceDataDownloadManager.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/BTA/QJBTA.h"
#include "Daemon/Shared/BTA/QJBTAAdapter.h"
#include "Daemon/Shared/BTA/QJBackgroundTaskAgent.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"

#include "Platform/BackgroundTask/PVBackgroundTaskScheduler.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_fence_data_download_manager_tests {

using namespace QJFenceDataDownloadManager_Type;
using QJFenceManager_Type::Fence;

namespace {
constexpr double kLat = 46.5, kLon = 6.6;

struct World {
    int locationServices = 1;
    int32_t reachability = 2;
    int32_t nextTag = 0;
    std::vector<std::vector<int32_t>> queries;
    int tiles = 0;
    std::vector<bool> conditions;
};

class FakeExternal : public QJFenceDataDownloadManager::External {
public:
    explicit FakeExternal(World& w) : w(w) {}
    void attach(QJFenceDataDownloadManager&) override {}
    void detach() override {}
    int locationServicesState() override { return w.locationServices; }
    int32_t reachability() override { return w.reachability; }
    int32_t queryNearbys(const QJDaemonLocation& location, const std::vector<int32_t>& keys) override {
        EXPECT_GT(double(location.horizontalAccuracy), 200); // a copy: the record is packed
        w.queries.push_back(keys);
        return w.nextTag < 0 ? -1 : w.nextTag++;
    }
    void requestTile(double, double) override { ++w.tiles; }
    void setConditionMonitoring(bool on) override { w.conditions.push_back(on); }
    bool isWatch() override { return true; }
    World& w;
};

struct Heard {
    std::vector<std::pair<Notification, NotificationData>> items;
};
void onHeard(int, const Notification& n, const NotificationData& d, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, d});
}

class FenceDataDownloadTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        fSilo->sync([&] {
            fManager = std::make_unique<QJFenceDataDownloadManager>(fUniverse,
                                                                    std::make_unique<FakeExternal>(fWorld));
            fClient = Client::create(*fManager, &onHeard, &fHeard, fUniverse);
            for (auto n : {kNotificationDataDownloaded, kNotificationDataDownloadFailure,
                           kNotificationDataDownloadInvalidated})
                fClient->registerForNotification(n);
        });
        pvtest::drain();
    }
    void TearDown() override {
        fSilo->sync([&] {
            fClient.reset();
            fManager.reset();
        });
        pvtest::drain();
    }
    template <class F> void on(F&& work) {
        fSilo->sync([&] { work(*fManager); });
        pvtest::drain();
    }
    // A fence whose data is age seconds old (negative: never downloaded).
    Fence fence(int32_t key, double radius = 100, double age = -1, double north = 0) {
        Fence f("com.example.app", "f" + std::to_string(key), "", kLat + north / 111195.0, kLon, radius, 10,
                key);
        f.lastDownloadTime = age < 0 ? -1 : PVAbsoluteTimeGetCurrent() - age;
        return f;
    }
    pvtest::LogCapture fLog;
    World fWorld;
    Heard fHeard;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJFenceManagerSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<QJFenceDataDownloadManager> fManager;
    std::unique_ptr<Client> fClient;
};
} // namespace

TEST_F(FenceDataDownloadTest, FivePendingQueriesStartNoMore) {
    for (int i = 0; i < 6; ++i)
        on([&](QJFenceDataDownloadManager& m) {
            m.addFencesForDataDownload({fence(i + 1, 100, -1, i * 5000.0)});
        });
    // Never downloaded (age huge) with a large connection: queried once the large condition holds.
    on([](QJFenceDataDownloadManager& m) { m.onBTANotification(0, false, false, false, true); });
    EXPECT_EQ(fWorld.queries.size(), 5u);
    on([](QJFenceDataDownloadManager& m) {
        EXPECT_EQ(m.getNumOfQueries(), 5);
        m.checkDownloadState();
    });
    EXPECT_EQ(fWorld.queries.size(), 5u);
    EXPECT_TRUE(fLog.contains("Fence: avoiding more concurrent downloads"));
}

TEST_F(FenceDataDownloadTest, NoReachabilityWithAndWithoutThePhone) {
    fWorld.reachability = 0;
    on([&](QJFenceDataDownloadManager& m) { m.addFencesForDataDownload({fence(1)}); });
    EXPECT_TRUE(fWorld.queries.empty());
    EXPECT_TRUE(fWorld.conditions.empty()) << "condition monitoring is left alone";
    EXPECT_TRUE(fLog.contains("Fence: no reachability, download not possbile"));
    on([](QJFenceDataDownloadManager& m) { m.onCompanionNotification(5, false, true); });
    EXPECT_EQ(fWorld.queries.size(), 1u);
}

TEST_F(FenceDataDownloadTest, ThreeDayOldDataAtLevelsOneAndTwo) {
    struct Case {
        int32_t level;
        bool counted;
    } cases[] = {{1, false}, {2, true}};
    for (const auto& c : cases) {
        fWorld = World{};
        fWorld.nextTag = 7;
        on([&](QJFenceDataDownloadManager& m) {
            m.removeAllFencesForDataDownload();
            m.addFencesForDataDownload({fence(1)});
            m.onBTANotification(0, false, false, false, true); // never downloaded: asked at once
            m.networkQueryDone(7, true, 3, 0);
        });
        ASSERT_EQ(fWorld.queries.size(), 1u);
        clock.advance(3 * 86400);
        pvtest::drain();
        fWorld.reachability = c.level;
        fWorld.queries.clear();
        fWorld.conditions.clear();
        on([](QJFenceDataDownloadManager& m) { m.checkDownloadState(); });
        ASSERT_FALSE(fWorld.conditions.empty()) << c.level;
        EXPECT_EQ(fWorld.conditions.back(), c.counted) << c.level;
        on([](QJFenceDataDownloadManager& m) { m.onBTANotification(0, false, false, false, true); });
        EXPECT_EQ(fWorld.queries.size(), c.counted ? 1u : 0u) << c.level;
    }
}

TEST_F(FenceDataDownloadTest, RestoredFenceIsDueForALargeConnectionAfter900Seconds) {
    on([&](QJFenceDataDownloadManager& m) {
        m.addFencesForDataDownload({fence(1, 100, 10)}); // downloaded before: restored
        m.onBTANotification(0, false, false, false, true);
    });
    EXPECT_TRUE(fWorld.queries.empty());
    clock.advance(901);
    pvtest::drain();
    on([](QJFenceDataDownloadManager& m) { m.onBTANotification(0, false, false, false, true); });
    EXPECT_EQ(fWorld.queries.size(), 1u);
}

TEST_F(FenceDataDownloadTest, LargeGroupsGetTilesOnly) {
    on([&](QJFenceDataDownloadManager& m) {
        m.addFencesForDataDownload({fence(1, 500), fence(2, 7000, -1, 200000)});
    });
    EXPECT_TRUE(fWorld.queries.empty());
    EXPECT_EQ(fWorld.tiles, 1) << "500 m: a tile; 7000 m: never";
    on([](QJFenceDataDownloadManager& m) { m.checkDownloadState(); });
    EXPECT_EQ(fWorld.tiles, 1) << "not again within the hour";
    clock.advance(3600);
    pvtest::drain();
    on([](QJFenceDataDownloadManager& m) { m.checkDownloadState(); });
    EXPECT_EQ(fWorld.tiles, 2);
}

TEST_F(FenceDataDownloadTest, RefreshOfA401And100MetreFence) {
    fWorld.reachability = 1;
    fWorld.nextTag = 3;
    on([&](QJFenceDataDownloadManager& m) {
        m.addFencesForDataDownload({fence(1)});
        m.onBTANotification(0, false, false, false, true); // the first download, with a large connection
        m.networkQueryDone(3, true, 10, 0);
    });
    clock.advance(43200);
    pvtest::drain();
    fWorld.queries.clear();
    on([&](QJFenceDataDownloadManager& m) { m.refreshDataForFence(fence(9, 401)); });
    EXPECT_TRUE(fWorld.queries.empty());
    on([&](QJFenceDataDownloadManager& m) { m.refreshDataForFence(fence(9, 100, -1, 150)); });
    EXPECT_EQ(fWorld.queries.size(), 1u);
    EXPECT_TRUE(fLog.contains("Fence: Urgent refresh"));
    on([](QJFenceDataDownloadManager& m) {
        m.networkQueryDone(4, true, 10, 0);
        m.checkDownloadState();
    });
    EXPECT_EQ(fWorld.queries.size(), 1u) << "only once";
}

TEST_F(FenceDataDownloadTest, FirstDownloadFlagsAndBackOff) {
    fWorld.nextTag = 5;
    on([&](QJFenceDataDownloadManager& m) {
        m.addFencesForDataDownload({fence(1), fence(2, 100, -1, 10), fence(3, 100, -1, 20)});
        m.onBTANotification(0, false, false, false, true);
    });
    ASSERT_EQ(fWorld.queries.size(), 1u);
    EXPECT_EQ(fWorld.queries[0].size(), 3u);
    on([](QJFenceDataDownloadManager& m) { m.networkQueryDone(5, true, 30, 0); });
    ASSERT_EQ(fHeard.items.size(), 3u);
    EXPECT_TRUE(fHeard.items[0].second.isFirstDownload);
    EXPECT_FALSE(fHeard.items[1].second.isFirstDownload);
    EXPECT_FALSE(fHeard.items[2].second.isFirstDownload);
    // A failure blocks new downloads for 900 s; at 901 s they go on.
    on([&](QJFenceDataDownloadManager& m) {
        m.addFencesForDataDownload({fence(4, 100, -1, 90000)});
        m.onBTANotification(0, false, false, false, true);
    });
    const size_t before = fWorld.queries.size();
    ASSERT_EQ(before, 2u);
    on([](QJFenceDataDownloadManager& m) { m.networkQueryDone(6, false, 0, 0); });
    EXPECT_EQ(fHeard.items.back().first, kNotificationDataDownloadFailure);
    clock.advance(900);
    pvtest::drain();
    on([](QJFenceDataDownloadManager& m) { m.onBTANotification(0, false, false, false, true); });
    EXPECT_EQ(fWorld.queries.size(), before);
    EXPECT_TRUE(fLog.contains("Download error too fresh, avoid new downloads"));
    clock.advance(1);
    pvtest::drain();
    on([](QJFenceDataDownloadManager& m) { m.onBTANotification(0, false, false, false, true); });
    EXPECT_EQ(fWorld.queries.size(), before + 1);
}

// The provider ends its location queries with the same notifications as the nearby ones: the result of a
// query that belongs to no combined fence neither ends nor starts the back-off after a failed download.
TEST_F(FenceDataDownloadTest, ALocationQueryOfTheProviderLeavesTheBackOffAlone) {
    fWorld.nextTag = 5;
    on([&](QJFenceDataDownloadManager& m) {
        m.addFencesForDataDownload({fence(1)});
        m.onBTANotification(0, false, false, false, true);
        m.onNetworkLocationNotification(3, 5, 0, 0); // the fence's query failed: back-off
    });
    ASSERT_EQ(fWorld.queries.size(), 1u);
    clock.advance(10);
    pvtest::drain();
    on([](QJFenceDataDownloadManager& m) {
        m.onNetworkLocationNotification(2, 77, 4, 1); // someone's location query succeeded
        m.onBTANotification(0, false, false, false, true);
    });
    EXPECT_EQ(fWorld.queries.size(), 1u) << "the failure still holds downloads back";
    EXPECT_TRUE(fLog.contains("doesTagBelongToFence, 0"));

    clock.advance(900);
    pvtest::drain();
    on([](QJFenceDataDownloadManager& m) {
        m.onNetworkLocationNotification(3, 78, 0, 0); // someone's location query failed
        m.onBTANotification(0, false, false, false, true);
    });
    EXPECT_EQ(fWorld.queries.size(), 2u) << "a failure of another query blocks no download";
}

TEST_F(FenceDataDownloadTest, UnknownTagStillChecksAndMigrationInvalidates) {
    on([&](QJFenceDataDownloadManager& m) { m.addFencesForDataDownload({fence(1)}); });
    fLog.clear();
    on([](QJFenceDataDownloadManager& m) { m.networkQueryDone(42, true, 0, 0); });
    EXPECT_TRUE(fLog.contains("Fence: checkDownloadState, currentQueries"));
    on([](QJFenceDataDownloadManager& m) { m.onStatusNotification(9, 0, 0); });
    ASSERT_EQ(fHeard.items.size(), 1u);
    EXPECT_EQ(fHeard.items[0].first, kNotificationDataDownloadInvalidated);
}

// The daemon's side over the real background download conditions: a manager made as the region manager
// makes it, following the conditions for one fence that needs data.
class FenceDataDownloadConditions : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::BackgroundTasks::reset();
        QJCommonSetLocationServicesForced(true);
        QJDaemonStatusAdapter::registerServiceClass();
        QJBTARegisterService();
        silo->sync([&] { manager = std::make_unique<QJFenceDataDownloadManager>(universe); });
        pvtest::drain();
        silo->sync([&] {
            Fence f("com.example.app", "f1", "", kLat, kLon, 100, 10, 1);
            f.lastDownloadTime = -1;
            manager->addFencesForDataDownload({f});
        });
        pvtest::drain();
    }
    void TearDown() override {
        silo->sync([&] { manager.reset(); });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        pvsim::BackgroundTasks::reset();
        QJCommonSetLocationServicesForced(false);
    }
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    const std::string& agent = QJBackgroundTaskAgent::clientName();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("FenceDownloadConditionsSilo");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJFenceDataDownloadManager> manager;
};

// While downloads wait for conditions the manager is a client of the background download conditions, and
// hears their realtime and large flags as the scheduler satisfies the jobs.
TEST_F(FenceDataDownloadConditions, TheRealtimeAndLargeConditionsOfTheJobsReachTheManager) {
    EXPECT_TRUE(PVBackgroundTaskScheduler::copyJob(agent, QJBTA::kJobRealtime));
    EXPECT_TRUE(PVBackgroundTaskScheduler::copyJob(agent, QJBTA::kJobLarge));

    pvsim::BackgroundTasks::satisfy(agent, QJBTA::kJobRealtime);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Fence: onBTANotifications, kNotificationConnectionState, realtime, 0, 1, large, 0, 0"));
    pvsim::BackgroundTasks::satisfy(agent, QJBTA::kJobLarge);
    pvtest::drain();
    EXPECT_TRUE(log.contains("Fence: onBTANotifications, kNotificationConnectionState, realtime, 1, 1, large, 0, 1"));
}

// A download check that stops following the conditions lets go of their client on a later turn of the
// silo; when the manager ends first, a publication of the conditions already on its way to that client
// must find nothing of the manager's.
TEST_F(FenceDataDownloadConditions, APublicationAfterTheManagersEndReachesNothingOfIt) {
    ASSERT_TRUE(PVBackgroundTaskScheduler::copyJob(agent, QJBTA::kJobLarge));
    silo->sync([&] {
        // The large job's callback, as the scheduler delivers it to the conditions on their silo: its
        // publication is queued for the manager's silo, which is busy here.
        QJBTAAdapter::getSilo()->sync([&] {
            QJBTA::sharedInstance(universe)->startMonitoring_response(
                QJBTA::kJobLarge,
                PVDictionary::create({{PVBackgroundTaskKeys::kStatus,
                                       PVNumber::createSInt64(kPVBackgroundTaskStatusSatisfied)}}));
        });
        manager->removeAllFencesForDataDownload(); // stops following the conditions
        manager.reset();
    });
    log.clear();
    pvtest::drain();
    EXPECT_FALSE(log.contains("Fence: onBTANotifications"));
}

}  // namespace qj_fence_data_download_manager_tests
