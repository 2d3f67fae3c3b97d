// The cell provider and the cell tile managers: a tile manager the vendor has is followed for its
// downloads (counted in the metrics, nothing recomputed), and a cell fix asks it for the tiles around
// the fix. The tile managers are doubles here, served through the vendor's replacement map.
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProvider.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/Tiles/QJCellTilesManagerProtocol.h"
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_cell_tiles_tests {

using namespace QJLocationProvider_Type;
using namespace QJTelephonyService_Type;

namespace {

using TileRequest = std::tuple<int32_t, double, double, uint64_t>;

// Two template doubles stand in for the fine and the coarse tile manager, and a shared world
// object joins them to the tests. Data flows both ways: publishDownload pushes a notification out
// through a double's notifier to the provider, while a tile request from the provider ends up in
// the world's list. The fixture registers the doubles and maps the service names to them before it
// constructs the provider. Work on the provider goes through its silo, and a drain follows so that
// queued notifications land before a test checks anything.
class TilesNotifier : public QJCellTilesManager_Type::Notifier {
public:
    using Base = QJCellTilesManager_Type::Notifier;
    using Base::Base;
    std::string notificationName(QJCellTilesManager_Type::Notification n) override {
        return "tiles" + std::to_string(n);
    }
    bool registerForNotificationInternal(QJCellTilesManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJCellTilesManager_Type::Notification) override { return true; }
};

// What the doubles heard, and the notifier of each (to publish downloads).
struct TilesWorld {
    // Guards the members below: the doubles write them in service calls while the tests touch the
    // list from their own thread.
    std::mutex lock;
    std::vector<TileRequest> requests;
    // Weak, so that the world, which lives as long as the process, does not keep a notifier alive
    // after its service is retired.
    std::weak_ptr<TilesNotifier> cell, coarse;
};
TilesWorld& world() {
    static TilesWorld w;
    return w;
}

// The flag makes two distinct classes from one body, which lets both be registered side by side,
// each with its own static silo.
template <bool Coarse>
class TilesDoubleAdapter : public QJNotifierServiceAdapter, public virtual QJCellTilesManagerProtocol {
public:
    TilesDoubleAdapter()
        : QJNotifierServiceAdapter(&QJCellTilesManagerProtocol::protocolDescriptor(),
                                   &QJCellTilesManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create(Coarse ? "CoarseTilesDoubleSilo" : "TilesDoubleSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // The notifier's mutex belongs to the silo: it goes there.
    ~TilesDoubleAdapter() override {
        if (fNotifier)
            getSilo()->async([n = std::move(fNotifier)] {});
    }
    void beginService() override {
        // The notifier is created here and not in the constructor, and takes the adapter's
        // universe. The adapter keeps the owning reference; setAdaptedNotifier gets a raw pointer.
        fNotifier =
            std::make_shared<TilesNotifier>(Coarse ? "coarse tiles double" : "tiles double", universe());
        setAdaptedNotifier(fNotifier.get());
        std::lock_guard<std::mutex> g(world().lock);
        (Coarse ? world().coarse : world().cell) = fNotifier;
    }
    void endService() override { fNotifier->shutdown(); }
    void requestCellTileDownloadByType(int32_t tileType, double latitude, double longitude,
                                       uint64_t secKey) override {
        std::lock_guard<std::mutex> g(world().lock);
        world().requests.emplace_back(tileType, latitude, longitude, secKey);
    }

private:
    std::shared_ptr<TilesNotifier> fNotifier;
};

// Sends one download notice as the double would. The strong reference taken here keeps the
// notifier alive through the call. If the service has gone, the assertion ends this helper but not
// the calling test.
void publishDownload(const std::weak_ptr<TilesNotifier>& weak, int32_t size, bool isCurrent) {
    std::shared_ptr<TilesNotifier> notifier = weak.lock();
    ASSERT_NE(notifier, nullptr);
    notifier->universe()->silo()->sync([&] {
        // The notifier's mutex is held while clients are notified, and the whole block runs on the
        // notifier's own silo. The drain stays outside, after the silo is free again.
        MutexLock lock(notifier->mutex());
        QJCellTilesManager_Type::NotificationData data;
        data.tileSize = size;
        data.isCurrent = isCurrent;
        notifier->notifyClientsWithData(QJCellTilesManager_Type::kNotificationTileWasDownloaded, data, false);
    });
    pvtest::drain();
}

void onProvider(int, const Notification& n, const NotificationData&, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(n);
}

// Equal numbers give equal cells, so a test can build the cell anew to store its location, report
// it and compare its key.
QJCell lteServing(int32_t ci) {
    LteCell c;
    c.MCC = 310;
    c.MNC = 260;
    c.TAC = 98765;
    c.CI = ci;
    QJCell cell(c, kRatLTE);
    cell.setCellType(kCellMonitorTypeServing);
    return cell;
}

class QJCellTilesTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJDaemonCache::instance()->setStoreInterval(0);
        QJRegisterServiceClass<TilesDoubleAdapter<false>>("QJCellTilesManagerDoubleAdapter");
        QJRegisterServiceClass<TilesDoubleAdapter<true>>("QJCoarseCellTilesManagerDoubleAdapter");
        // The values are the registered class names without their "Adapter" ending. The map has to
        // be set before the provider is constructed, so that a look-up of either tile manager
        // yields a double.
        fVendor->setServiceReplacementMap({{"QJCellTilesManager", "QJCellTilesManagerDouble"},
                                           {"QJCoarseCellTilesManager", "QJCoarseCellTilesManagerDouble"}},
                                          QJServiceVendor::kMissBehaviorSameName);
        {
            // The world outlives a test, so requests left by an earlier one would spoil the count
            // of exactly one below.
            std::lock_guard<std::mutex> g(world().lock);
            world().requests.clear();
        }
        QJSqliteDatabase::SqliteProperties memory;
        // Test and provider share this source: a location the test stores through it is there when
        // the provider looks up the cell.
        fSource = std::make_shared<QJCellDatabaseLocationSource>(memory);
        onSilo([&] { fProvider = std::make_shared<QJUnifiedCellLocationProvider>(fUniverse, fSource); });
        pvtest::drain();
    }
    // The client was built on a reference to the provider, so it goes first. The provider is then
    // shut down and released on its silo, and the services retire last, with a drain after each
    // step to finish queued work.
    void TearDown() override {
        fClient.reset();
        pvtest::drain();
        onSilo([&] {
            fProvider->shutdown();
            fProvider.reset();
        });
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    // Copies the counters on the provider's silo, so the checks can read them on the test thread
    // without racing with an update.
    QJCellLocationMTX metrics() {
        QJCellLocationMTX copy;
        onSilo([&] { copy = fProvider->metrics(); });
        return copy;
    }

    pvtest::TemporaryRoot fRoot;
    // Members are initialised in the order they are declared, so the silo and the vendor must stay
    // above the universe that takes both.
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJUnifiedCellLocationProviderSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJCellDatabaseLocationSource> fSource;
    std::shared_ptr<QJUnifiedCellLocationProvider> fProvider;
    std::unique_ptr<Client> fClient;
};

TEST_F(QJCellTilesTests, DownloadsOfBothTileManagersAreCountedAndNothingIsComputed) {
    std::vector<int> heard;
    onSilo([&] { fClient = std::make_unique<Client>(*fProvider, fUniverse, &onProvider, &heard); });
    fClient->registerForNotification(kNotificationLocation);
    pvtest::drain();
    // Registering may already have produced a notification; what counts is what the downloads
    // cause from here on.
    heard.clear();

    // The counters split by isCurrent and not by sender: 4096 from the fine manager and 2048 from
    // the coarse one make two current downloads of 6144 bytes, and the coarse 1024 is the one
    // neighbour download. The weekly total is 2 + 1 = 3.
    publishDownload(world().cell, 4096, true);
    publishDownload(world().coarse, 1024, false);
    publishDownload(world().cell, 0, true); // an empty download counts for nothing
    publishDownload(world().coarse, 2048, true);
    QJCellLocationMTX m = metrics();
    EXPECT_EQ(m.nCurrent, 2);
    EXPECT_EQ(m.bytesCurrent, 4096 + 2048);
    EXPECT_EQ(m.nNeighbor, 1);
    EXPECT_EQ(m.bytesNeighbor, 1024);
    EXPECT_EQ(m.weeklyDownloads, 3);
    EXPECT_TRUE(heard.empty()); // no fix, no unavailability: downloads recompute nothing
}

TEST_F(QJCellTilesTests, ACellFixAsksTheCellTilesManagerForTheTileAroundIt) {
    QJDaemonLocation known;
    known.coordinate = {37.329, -122.029};
    known.horizontalAccuracy = 800;
    known.timestamp = clock.absoluteTime();
    // Stored before the cell is reported, because the fix below is computed from this row.
    ASSERT_TRUE(fSource->lte().setLocation(lteServing(4001).lteCell(), known));
    std::vector<int> heard;
    onSilo([&] { fClient = std::make_unique<Client>(*fProvider, fUniverse, &onProvider, &heard); });
    fClient->registerForNotification(kNotificationLocation);
    pvtest::drain();
    onSilo([&] { fProvider->onCellInfo(1, {lteServing(4001)}); });
    pvtest::drain();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), kNotificationLocation);
    std::lock_guard<std::mutex> g(world().lock);
    // One fix leads to one request, which carries the coordinates of the stored location and the
    // key of the serving cell.
    ASSERT_EQ(world().requests.size(), 1u);
    auto [type, latitude, longitude, secKey] = world().requests[0];
    EXPECT_EQ(type, QJTilesManager_Type::LTE);
    EXPECT_DOUBLE_EQ(latitude, 37.329);
    EXPECT_DOUBLE_EQ(longitude, -122.029);
    EXPECT_EQ(secKey, lteServing(4001).getSecKey());
}

} // namespace

}  // namespace qj_cell_tiles_tests
