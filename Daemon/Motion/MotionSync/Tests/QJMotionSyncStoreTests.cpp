// The store's base: unlock tracking (the notification and the current availability asked at start), the
// debug refresh only with "DebugMotionSync", and the service face through the vendor: the tables' change
// announcements, the remote-calibration query, the reset notice and the blocks.
#include "Daemon/Motion/MotionSync/QJMotionSyncStore.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreAnnounce.h"
#include "Daemon/Motion/MotionSync/Tests/QJMotionSyncTestFixture.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_sync_store_tests {

namespace {

using namespace QJMotionSyncKeys;

// A variant that only counts what the base hands it.
class CountingStore final : public QJMotionSyncStore {
public:
    using QJMotionSyncStore::QJMotionSyncStore;
    void receiveMotionCals(const PVDictionaryRef& record) override { received.push_back(record); }
    void deviceUnlocked() override { ++unlocks; }
    void rawSpeedToKValueBinsHaveChanged() override { ++rawChanges; }
    void stepCadenceToStrideLengthBinsHaveChanged() override { ++cadenceChanges; }
    void resetStoredCalibrations() override { ++resetCount; }
    PVArrayRef copyRemoteRawSpeedToKValueBins() override { return tableFromBins(testBins(1.2)); }
    std::optional<double> copyLastUpdate() override { return 700000000.0; }
    int unlocks = 0, rawChanges = 0, cadenceChanges = 0, resetCount = 0;
    std::vector<PVDictionaryRef> received;
};

class MotionSyncStore : public QJMotionSyncTest {
protected:
    std::shared_ptr<CountingStore> fStore;
    void make() {
        on([&] { fStore = std::make_shared<CountingStore>(fUniverse, fOwners, &fSettings); });
    }
    ~MotionSyncStore() override {
        QJMotionSyncStoreAdapter::setStoreForTesting(nullptr);
        if (fUniverse->vendor())
            fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        on([&] { fStore.reset(); });
        pvtest::drain();
    }
};

TEST_F(MotionSyncStore, FollowsTheDataAvailability) {
    make();
    on([&] {
        fStore->onDataProtectionNotification(0, 1);
        EXPECT_TRUE(fStore->isDeviceUnlocked());
        fStore->onDataProtectionNotification(0, 0);
        EXPECT_FALSE(fStore->isDeviceUnlocked());
        fStore->onDataProtectionNotification(1, 1); // another kind changes nothing
        EXPECT_FALSE(fStore->isDeviceUnlocked());
        fStore->onDataProtectionNotification(0, 1);
        fStore->onDataProtectionNotification(0, 1);
    });
    EXPECT_EQ(fStore->unlocks, 3) << "every availability 1 calls deviceUnlocked, 0 never";
    EXPECT_TRUE(fLog.contains("Received QJDataProtectionManager_Type 0, data availability 1"));
}

TEST_F(MotionSyncStore, AsksTheCurrentAvailabilityWhenItStarts) {
    fOwners->availability = 1;
    make();
    on([&] { fStore->start(); });
    EXPECT_EQ(fStore->unlocks, 1);
    EXPECT_TRUE(fStore->isDeviceUnlocked());
}

TEST_F(MotionSyncStore, DebugRefreshOnlyWithItsSetting) {
    make();
    EXPECT_FALSE(fStore->hasDebugTimer());
    advance(10);
    EXPECT_EQ(fOwners->refreshes, 0);
    on([&] { fStore.reset(); });

    fSettings.put("DebugMotionSync", true);
    QJDaemonCache::instance()->set(kRawSpeedTable, PVTypeRef(JXPedometerBinsCreateArchive(testBins(1.3))));
    QJDaemonCache::instance()->store(); // the refresh reads the file
    fOwners->rawBins = testBins(1.0);
    make();
    EXPECT_TRUE(fStore->hasDebugTimer());
    advance(2.6);
    EXPECT_EQ(fOwners->refreshes, 1);
    EXPECT_EQ(fOwners->rawSets, 1);
    EXPECT_TRUE(fOwners->rawBins == testBins(1.3));
    EXPECT_TRUE(fLog.contains("Forcing a raw speed to kValue bins update."));
    advance(2.56);
    EXPECT_EQ(fOwners->refreshes, 2);
    EXPECT_EQ(fOwners->rawSets, 1) << "equal tables are not forced again";
}

TEST_F(MotionSyncStore, ServesThroughTheVendor) {
    make();
    QJMotionSyncStoreAdapter::setStoreForTesting(fStore);
    QJMotionSyncStoreAdapter::registerServiceClass();
    auto vendor = fUniverse->vendor();
    ASSERT_TRUE(vendor->isServiceEnabled(QJMotionSyncStore_Type::kServiceName));
    QJMotionSyncStoreAnnounceBinsChanged(fUniverse, 0);
    QJMotionSyncStoreAnnounceBinsChanged(fUniverse, 1);
    QJMotionSyncStoreAnnounceBinsChanged(nullptr, 0); // no universe: nothing
    auto proxy = vendor->proxyForService<QJMotionSyncStoreProtocol>(QJMotionSyncStore_Type::kServiceName);
    ASSERT_TRUE(proxy);
    std::optional<QJRemotePedometerCalibration> raw, cadence;
    on([&] {
        raw = QJMotionSyncStoreAdapter::remoteCalibration(*fStore, 0);
        cadence = QJMotionSyncStoreAdapter::remoteCalibration(*fStore, 1);
    });
    proxy->resetStoredCalibrations();
    // A record of the paired device arrives as its archive; one that fails the checks is dropped.
    auto good = PVDictionary::create({{kVersion, PVNumber::createSInt32(2)}, {kPal, PVNumber::createDouble(1.6)}});
    auto bad = PVDictionary::create({{kPal, PVNumber::createDouble(99)}});
    for (const auto& record : {good, bad}) {
        auto archive = QJMotionSyncStore::archiveMotionCals(*record);
        proxy->doAsyncOnMotionSyncStore([archive](QJMotionSyncStore& s) { s.receiveArchivedMotionCals(archive); });
    }
    // The reply carries what the block answered, on the caller's silo.
    struct Caller : QJIntersiloProxyDelegateProtocol {
        bool valid() const override { return true; }
        void setValid(bool) override {}
    };
    auto caller = std::make_shared<Caller>();
    auto callerSilo = QJDispatchSilo::create("MotionSyncStoreTestCallerSilo");
    proxy->registerDelegate(caller, callerSilo);
    PVTypeRef answered;
    bool onCaller = false;
    proxy->doAsyncOnMotionSyncStoreWithReply(
        [](QJMotionSyncStore& s) -> PVTypeRef { return PVBoolean::create(s.isDeviceUnlocked()); },
        [&](PVTypeRef result) {
            answered = std::move(result);
            onCaller = callerSilo->queue()->isCurrent();
        });
    pvtest::drain();
    ASSERT_TRUE(PVCast<PVBoolean>(answered));
    EXPECT_EQ(PVCast<PVBoolean>(answered)->value(), fStore->isDeviceUnlocked());
    EXPECT_TRUE(onCaller);
    EXPECT_EQ(fStore->rawChanges, 1);
    EXPECT_EQ(fStore->cadenceChanges, 1);
    ASSERT_TRUE(raw && raw->bins && raw->lastUpdate);
    EXPECT_TRUE(*raw->bins == testBins(1.2));
    ASSERT_TRUE(cadence);
    EXPECT_FALSE(cadence->bins);
    EXPECT_EQ(fStore->resetCount, 1);
    EXPECT_TRUE(fLog.contains("#Notice Calibrations were successfully cleared."));
    ASSERT_EQ(fStore->received.size(), 1u);
    EXPECT_EQ(QJMotionSyncStore::getCurrentVersion(*fStore->received[0]), 2);
    EXPECT_TRUE(fLog.contains("dropping motion calibrations from the paired device"));
}

// The raw-speed table's stored change reaches the store the daemon runs, through the motion core's
// shared vendor; a table in test mode stays quiet. A service of the shared vendor, once retired, never
// starts again in this process, so its store is one for the whole program, with settings and owners of
// its own, and the test counts from what it has seen so far.
TEST_F(MotionSyncStore, AStoredRawSpeedTableChangeReachesTheStore) {
    static QJFakeMotionSettings* settings = new QJFakeMotionSettings;
    static std::shared_ptr<CountingStore>* shared = nullptr;
    on([&] {
        if (!shared)
            shared = new std::shared_ptr<CountingStore>(std::make_shared<CountingStore>(
                std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create()),
                std::make_shared<QJFakeMotionSyncOwners>(), settings));
    });
    CountingStore& store = **shared;
    auto changes = [&](int CountingStore::*field) {
        int n = 0;
        on([&] { n = store.*field; });
        return n;
    };
    const int before = changes(&CountingStore::rawChanges);
    const int cadenceBefore = changes(&CountingStore::cadenceChanges);
    QJMotionSyncStoreAdapter::setStoreForTesting(*shared);
    QJMotionSyncStoreAdapter::registerServiceClass();
    {
        JXPedometerTableRawSpeedToKValue quiet(true);
        quiet.updateBinsWithValueOut(1.2, 1.0, 0.5);
        JXPedometerTableRawSpeedToKValue table(false);
        table.updateBinsWithValueOut(1.2, 1.0, 0.5);
    }
    EXPECT_TRUE(pvtest::waitUntil([&] { return changes(&CountingStore::rawChanges) > before; }, 10));
    pvtest::drain();
    EXPECT_EQ(changes(&CountingStore::rawChanges), before + 1);
    EXPECT_EQ(changes(&CountingStore::cadenceChanges), cadenceBefore);
}

} // namespace

}  // namespace qj_motion_sync_store_tests
