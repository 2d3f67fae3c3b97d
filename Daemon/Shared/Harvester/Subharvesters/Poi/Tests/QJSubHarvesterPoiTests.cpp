// The points-of-interest collector on the collector's own clock with test doubles: what a trigger's
// window gathers (locations, scans, bounds), what the buffers refuse, the payment registration following
// the authorization, window settings, submitted samples, and the upload to the POI endpoint.
#include "Daemon/Shared/Harvester/Subharvesters/Poi/QJSubHarvesterPoi.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisit.h"
#include "Daemon/Shared/Harvester/Passora/QJHarvestPassoraUsageMonitor.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterUploadRig.h"

#include <set>

using harvesttest::delivery;
using harvesttest::fix;

namespace {

struct Scans : QJPoiHarvestInterface::External {
    std::vector<double> scanAges;
    std::vector<std::string> getLocationClientKeys() override { return {"com.example.maps"}; }
    void startWifiScan(double maxAge) override { scanAges.push_back(maxAge); }
};

struct World : harvesttest::Harness {
    double now = 1000;
    std::vector<QJWifiService_Type::AccessPoint> accessPoints;
    double scanTime = -DBL_MAX;
    std::set<std::pair<int, int>> active;
    bool harvestingAllowed = true;
    double getCurrentTime() override { return now; }
    bool isHarvestingAllowed() override { return harvestingAllowed; }
    void getWifiScanResults(std::vector<QJWifiService_Type::AccessPoint>& out, double& time) override {
        out = accessPoints;
        time = scanTime;
    }
    void registerForNotification(QJHarvestSystemInterface::Identifier h, QJHarvestNotificationType t) override {
        active.insert({int(h), int(t)});
    }
    void unregisterForNotification(QJHarvestSystemInterface::Identifier h, QJHarvestNotificationType t) override {
        active.erase({int(h), int(t)});
    }
};

QJWifiService_Type::AccessPoint accessPoint(uint64_t mac, int32_t rssi) {
    QJWifiService_Type::AccessPoint ap;
    ap.fMac = QJMacAddress(mac);
    ap.fRssi = rssi;
    ap.fChannel = 6;
    ap.fAge = 1;
    return ap;
}

class PoiTest : public ::testing::Test {
protected:
    ~PoiTest() override {
        rig.queue->sync([&] { harvester.reset(); });
        for (const char* key : {"PoiHarvestCardfoldBefore", "PoiHarvestCardfoldAfter", "PoiHarvestVisitBefore",
                                "PoiHarvestVisitAfter"})
            QJDaemonSettings::instance()->remove(key);
    }
    void make() {
        world->providers = 0x2 | 0x8; // Wi-Fi and GPS: supported
        harvester = std::make_unique<QJSubHarvesterPoi>(nullptr, scans, world, world, world, rig.network.get(),
                                                        rig.store.get());
        harvester->enable();
    }
    void location(double timestamp, double accuracy = 5) {
        QJDaemonLocation l = fix(timestamp);
        l.horizontalAccuracy = accuracy;
        auto data = delivery(l);
        harvester->onLocationNotification(0, 5, &data);
    }
    void payment(uint64_t muid = 77, int32_t provider = 3) {
        QJHarvestPassoraPaymentUsageNotification n;
        n.hasMuid = muid != 0;
        n.muid = muid;
        n.hasResultProviderIdentifier = provider != 0;
        n.resultProviderIdentifier = provider;
        const QJHarvestPassoraNotification* delivered = &n; // as the controller delivers it
        harvester->onPassoraHarvestNotification(0, kQJHarvestPassoraPaymentUsage, delivered);
    }
    void scan(double resultsAge, std::vector<QJWifiService_Type::AccessPoint> aps) {
        world->accessPoints = std::move(aps);
        world->scanTime = world->now - resultsAge;
        harvester->onWifiNotification(0, 3, nullptr);
    }
    // Every stored record, read back from an upload.
    std::vector<qjp::QJPPoiHarvest> uploaded() {
        rig.queue->sync([&] { harvester->uploadHarvestData(); });
        pvtest::drain();
        std::vector<qjp::QJPPoiHarvest> out;
        for (const auto& r : rig.posted<qjp::QJPPoiCollectionRequest>("QJVeltrixCollectionServer_Poi"))
            for (const auto& h : r.harvests())
                out.push_back(h);
        return out;
    }

    harvesttest::UploadRig rig;
    std::shared_ptr<World> world = std::make_shared<World>();
    std::shared_ptr<Scans> scans = std::make_shared<Scans>();
    std::unique_ptr<QJSubHarvesterPoi> harvester;
};

} // namespace

TEST_F(PoiTest, PaymentWindowTakesTheLocationsWithinIt) {
    rig.queue->sync([&] {
        make();
        payment();
        EXPECT_EQ(scans->scanAges, std::vector<double>{30});
        EXPECT_FALSE(harvester->uploadRequirementsMet());
        for (double at : {10.0, 25.0, 30.0, 40.0}) {
            world->now = 1000 + at;
            location(world->now);
        }
        EXPECT_EQ(harvester->activeTransactionCount(), 0u);
        EXPECT_TRUE(harvester->uploadRequirementsMet());
        EXPECT_EQ(harvester->metrics().pointsSaved, 1u);
    });
    auto records = uploaded();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].locations_size(), 3) << "10 s, 25 s and the bound 30 s; 40 s came after";
    EXPECT_EQ(records[0].locations(2).timestamp(), 1030) << "a bound equal to a time stamp includes it";
    EXPECT_EQ(records[0].triggerevent().muid(), 77u);
    EXPECT_EQ(records[0].triggerevent().triggertype(), 1);
    EXPECT_EQ(records[0].locations(0).appbundleidindices(0), "com.example.maps");
}

// A clear empties the collector's own count, so nothing is left to upload.
TEST_F(PoiTest, ClearingTakesTheCountWithIt) {
    rig.queue->sync([&] {
        make();
        payment();
        world->now += 31;
        location(world->now);
        ASSERT_EQ(harvester->getPointCount(), 1u);
        harvester->clear();
        EXPECT_EQ(harvester->getPointCount(), 0u);
        EXPECT_EQ(harvester->metrics().pointsCleared, 1u);
        EXPECT_FALSE(harvester->baseUploadRequirementsMet()) << "no points: no upload";
    });
    uploaded();
    EXPECT_TRUE(rig.posted<qjp::QJPPoiCollectionRequest>("QJVeltrixCollectionServer_Poi").empty())
        << "no empty request posted";
}

// A clear (a location-services reset) also takes a trigger still waiting for its window and the fixes
// and scans held for it: none of them is stored once the window is over.
TEST_F(PoiTest, ClearingDropsAWaitingTriggerAndWhatItsWindowHolds) {
    rig.queue->sync([&] {
        make();
        location(world->now);
        scan(0, {accessPoint(0x001122334455, -60)});
        payment();
        world->now += 10;
        location(world->now);
        ASSERT_EQ(harvester->activeTransactionCount(), 1u);
        harvester->clear();
        EXPECT_EQ(harvester->activeTransactionCount(), 0u);
        EXPECT_EQ(harvester->bufferedLocationCount(), 0u);
        EXPECT_EQ(harvester->bufferedScanCount(), 0u);
        world->now += 31;
        location(world->now);
        EXPECT_EQ(harvester->getPointCount(), 0u) << "the trigger of before the clear stored nothing";
    });
    EXPECT_TRUE(uploaded().empty());
}

TEST_F(PoiTest, VisitKeepsWhatCameBeforeIt) {
    rig.queue->sync([&] {
        make();
        location(1000 - 31); // arrives 31 s after its own time stamp: dropped silently
        EXPECT_EQ(harvester->bufferedLocationCount(), 0u);
        location(1000 - 30);
        scan(20, {accessPoint(0x001122334455, -60), accessPoint(0x0011223344aa, 0)});
        QJSignificantVisit visit;
        QJHarvestPoiVisitPlace place{true, 99, 0x3, 4};
        harvester->onVisit(visit, place);
        visit.departureDate = 2000;
        harvester->onVisit(visit, place); // a departure is no trigger
        harvester->onVisit(QJSignificantVisit{}, QJHarvestPoiVisitPlace{}); // no place identifier
        EXPECT_EQ(harvester->activeTransactionCount(), 1u);
        world->now = 1180;
        location(1180);
    });
    auto records = uploaded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].triggerevent().triggertype(), 2);
    EXPECT_EQ(records[0].triggerevent().triggersubtype(), 0x81) << "bit 0 stays, bit 1 becomes bit 7";
    EXPECT_EQ(records[0].locations_size(), 2);
    ASSERT_EQ(records[0].accesspoints_size(), 1) << "the sentinel entry is left out";
    EXPECT_EQ(records[0].accesspoints(0).mac(), QJMacAddress(0x001122334455).format());
}

TEST_F(PoiTest, BuffersRefuseWhatNoTriggerCanUse) {
    rig.queue->sync([&] {
        make();
        scan(0, {accessPoint(1, -50)});
        world->now += 4.9;
        scan(0, {accessPoint(2, -50)});
        EXPECT_EQ(harvester->bufferedScanCount(), 1u) << "two scans within 5 s";
        world->now += 0.2;
        scan(31, {accessPoint(3, -50)});
        EXPECT_EQ(harvester->bufferedScanCount(), 1u) << "stale results are not buffered";
        scan(0, {accessPoint(4, -50)});
        EXPECT_EQ(harvester->bufferedScanCount(), 2u) << "and did not reset the spacing";

        struct Case {
            double accuracy;
            bool buffered;
        };
        for (const Case c : {Case{1000, true}, Case{1000.1, false}, Case{-1, false}, Case{0, true}}) {
            const size_t before = harvester->bufferedLocationCount();
            location(world->now, c.accuracy);
            EXPECT_EQ(harvester->bufferedLocationCount() - before, c.buffered ? 1u : 0u) << c.accuracy;
        }
    });
}

TEST_F(PoiTest, PaymentsFollowTheAuthorizationAndNeedAPlace) {
    rig.queue->sync([&] {
        make();
        const std::pair<int, int> payments{kQJSubHarvesterIdentifierPoi, kQJHarvestPassora};
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
        EXPECT_TRUE(world->active.count(payments));
        for (int status : {0, 1, 2, 4}) {
            harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
            harvester->onAppSageAuthorizationNotification(0, status, nullptr);
            EXPECT_FALSE(world->active.count(payments)) << status;
        }
        payment(0, 3);
        payment(5, 0);
        EXPECT_EQ(harvester->activeTransactionCount(), 0u);
    });
}

// The payments' registration outlives the collector's disabling (harvesting refused, or the collector
// turned off), so payments keep coming: none may start a scan or leave a record for later.
TEST_F(PoiTest, APaymentWhileNotHarvestingIsDropped) {
    rig.queue->sync([&] {
        make();
        const std::pair<int, int> payments{kQJSubHarvesterIdentifierPoi, kQJHarvestPassora};
        harvester->onAppSageAuthorizationNotification(0, 3, nullptr);
        world->harvestingAllowed = false;
        harvester->disable();
        ASSERT_TRUE(world->active.count(payments)) << "still delivered";
        payment();
        EXPECT_EQ(harvester->activeTransactionCount(), 0u);
        EXPECT_TRUE(scans->scanAges.empty()) << "no scan while harvesting is refused";
        world->harvestingAllowed = true;
        harvester->enable();
        world->now += 31;
        location(world->now);
        EXPECT_EQ(harvester->metrics().pointsSaved, 0u);
    });
    EXPECT_TRUE(uploaded().empty());
}

TEST_F(PoiTest, ATriggerAloneIsOneRecordInTheMainArchive) {
    rig.queue->sync([&] {
        make();
        payment();
        world->now = 1030;
        harvester->processReadyTransactions();
        EXPECT_EQ(harvester->metrics().pointsSaved, 1u);
        EXPECT_EQ(rig.store->classifyingStoreForHarvester(kQJSubHarvesterIdentifierPoi)->mainArchive().count(), 1u);
    });
    auto records = uploaded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].locations_size(), 0);
}

TEST_F(PoiTest, NegativeWindowSettingsTakeTheirDefaults) {
    QJDaemonSettings::instance()->set("PoiHarvestCardfoldBefore", -5.0);
    QJDaemonSettings::instance()->set("PoiHarvestVisitAfter", -1.0);
    QJDaemonSettings::instance()->set("PoiHarvestVisitBefore", 45.0);
    rig.queue->sync([&] {
        make();
        EXPECT_EQ(harvester->windows().at(1).timeBefore, 30);
        EXPECT_EQ(harvester->windows().at(2).timeAfter, 180);
        EXPECT_EQ(harvester->windows().at(2).timeBefore, 45);
        EXPECT_EQ(harvester->maxTimeBefore(), 45);
    });
}

TEST_F(PoiTest, SubmittedSampleIsOneRecordOfItsValidLocations) {
    qjp::QJPPoiHarvest sample;
    sample.mutable_triggerevent()->set_triggertype(1);
    for (double accuracy : {20.0, 5000.0}) {
        auto* l = sample.add_locations();
        l->set_latitude(46.5);
        l->set_longitude(6.6);
        l->set_timestamp(990);
        l->set_horizontalaccuracy(float(accuracy));
    }
    sample.add_accesspoints()->set_mac("0:11:22:33:44:55");
    rig.queue->sync([&] {
        make();
        harvester->submitSample(sample);
        harvester->disable();
        harvester->submitSample(sample); // not harvesting: refused
        harvester->enable();
    });
    auto records = uploaded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].locations_size(), 1);
    EXPECT_EQ(records[0].accesspoints_size(), 1);
}

TEST(PoiVisitSubtype, SourceBitsRearranged) {
    struct Case {
        uint32_t in;
        int32_t out;
    };
    for (const Case c : {Case{1u << 0, 1 << 0}, Case{1u << 1, 1 << 7}, Case{1u << 2, 1 << 1}, Case{1u << 4, 1 << 3},
                         Case{1u << 5, 0}, Case{1u << 6, 1 << 4}, Case{1u << 8, 1 << 6}, Case{1u << 9, 1 << 8},
                         Case{1u << 15, 1 << 14}, Case{1u << 16, 0}})
        EXPECT_EQ(QJHarvestPoiVisitSubtype(c.in), c.out) << c.in;
}
