// The trip policy with a test External: new trips after 900 s gaps and beyond the maximum duration, the
// serving cell's network by technology (CDMA: SID and NID), fixes with a negative speed, and the pretty
// JSON of the location clients.
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTrip.h"
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTripExternal.h"

#include "Daemon/Shared/Harvester/Policies/Tests/PolicyTestDoubles.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

// Counts its calls and answers from its fields. The cells are copied out even when cellsOk is
// false, which shows that the policy goes by the returned flag and not by the vector.
struct External : QJPolicyTripInterface::External {
    std::vector<QJCell> cells;
    bool cellsOk = true;
    int bundleCalls = 0, cellCalls = 0;
    // Empty means that the setting is absent: out then stays untouched, as the interface demands.
    std::optional<double> maxTripDuration;
    void applyBundleId(QJTracksHarvestDataType::HarvestData& data) override {
        ++bundleCalls;
        data.bundleId = "com.example.maps";
    }
    bool getServingCells(std::vector<QJCell>& out, bool) override {
        ++cellCalls;
        out = cells;
        return cellsOk;
    }
    bool getMaxTripDuration(double& out) override {
        if (maxTripDuration)
            out = *maxTripDuration;
        return maxTripDuration.has_value();
    }
};

// Only the traffic authorization matters to the trip policy; the other members complete the
// interface.
struct Proactive : QJHarvestPolicyInterface::Proactive {
    bool authorized = true;
    bool isTrafficAuthorized() override { return authorized; }
    void shutdown() override {}
    void applyHarvestRules(const QJNameValuePair&) override {}
    void setHarvesting(bool) override {}
    bool isProactiveActive() override { return false; }
    bool isBatteryCriteriaMet() override { return false; }
    bool isProactiveHarvestingAllowed() override { return false; }
    void start() override {}
    void updatePolicyProactiveFromGps(const QJDaemonLocation&) override {}
    void updatePolicyFromBattery(const QJDaemonStatus_Type::Battery&) override {}
    void updatePolicyFromTrafficTimer() override {}
};

class PolicyTripTest : public ::testing::Test {
protected:
    std::shared_ptr<External> external = std::make_shared<External>();
    std::shared_ptr<harvesttest::Controller> controller = std::make_shared<harvesttest::Controller>();
    std::shared_ptr<harvesttest::Gps> gps = std::make_shared<harvesttest::Gps>();
    std::shared_ptr<Proactive> proactive = std::make_shared<Proactive>();
    std::shared_ptr<QJPolicyTrip> trip;

    // Builds a fresh policy, so a test can set External's fields first and have the constructor
    // read them.
    void make() { trip = std::make_shared<QJPolicyTrip>(external, controller, gps, proactive); }
    // A validated fix at now, the monitor's last fix as it is when the policy hears it.
    void fix(double speed = 10) {
        // The monitor's copy comes first because makeTripId() takes the trip's start time from it,
        // not from the location passed in.
        gps->last = harvesttest::fixAt(controller->now, speed);
        trip->onGpsLocation(gps->last);
    }
};

} // namespace

TEST_F(PolicyTripTest, AGapOfMoreThan900sAfterBothCollectorsStartsANewTrip) {
    struct Case {
        double sinceTracks, sinceRealtime;
        bool newTrip;
    } cases[] = {{901, 901, true}, {899, 901, false}, {901, 899, false}, {899, 899, false}};
    // With 899 s and 901 s the clock moves 901 s on, and the tracks time is then put 2 s after the
    // first fix. Only one gap exceeds 900 s, so the trip stays.
    for (const Case& c : cases) {
        make();
        fix();
        const std::string first = trip->getTripId();
        // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
        ASSERT_EQ(first.size(), 36u);
        trip->setLastHarvestTime(controller->now);
        trip->setLastRealtimeHarvestTime(controller->now);
        const double base = controller->now;
        controller->now = base + std::max(c.sinceTracks, c.sinceRealtime);
        trip->setLastHarvestTime(controller->now - c.sinceTracks);
        trip->setLastRealtimeHarvestTime(controller->now - c.sinceRealtime);
        fix();
        EXPECT_EQ(trip->getTripId() != first, c.newTrip) << c.sinceTracks << " s and " << c.sinceRealtime << " s";
    }
}

TEST_F(PolicyTripTest, ATripLongerThanTheMaximumIsReplacedWhileFixesKeepComing) {
    struct Case {
        std::optional<double> setting;
        double limit;
    } cases[] = {{std::nullopt, 10800}, {3600, 3600}};
    for (const Case& c : cases) {
        external->maxTripDuration = c.setting;
        make();
        EXPECT_EQ(trip->maxTripDuration(), c.limit);
        fix();
        // The realtime time stays 0 throughout, so this also shows that one active collector is
        // enough to hold off the gap rule.
        trip->setLastHarvestTime(controller->now); // the tracks collector stores every fix
        const std::string first = trip->getTripId();
        const double start = controller->now;
        // The limit itself still belongs to the trip. With 10800 s and steps of 60 s, the fix at
        // 10800 s keeps the identifier and the one at 10860 s replaces it.
        while (controller->now - start <= c.limit) {
            EXPECT_EQ(trip->getTripId(), first) << controller->now - start << " s into the trip";
            controller->now += 60;
            fix();
            trip->setLastHarvestTime(controller->now);
        }
        EXPECT_NE(trip->getTripId(), first) << "after " << c.limit << " s";
        EXPECT_EQ(trip->getTracksData().tripTimestamp, controller->now);
    }
}

TEST_F(PolicyTripTest, TheServingCellGivesTheNetworkByTechnology) {
    QJTelephonyService_Type::Cell gsm;
    gsm.MCC = 228;
    gsm.MNC = 1;
    gsm.CI = 7;
    QJTelephonyService_Type::CdmaCell cdma;
    // MCC and MNC are filled as well, with other numbers, so the test fails if the policy reads
    // them in place of SID and NID.
    cdma.MCC = 310;
    cdma.MNC = 9;
    cdma.SID = 4145;
    cdma.NID = 12;
    QJTelephonyService_Type::LteCell lte;
    lte.MCC = 262;
    lte.MNC = 2;
    struct Case {
        const char* name;
        std::vector<QJCell> cells;
        bool ok;
        int32_t rat, mcc, mnc;
    } cases[] = {
        {"GSM", {QJCell(gsm, QJTelephonyService_Type::kRatGSM)}, true, 0, 228, 1},
        {"CDMA1x: SID and NID", {QJCell(cdma, QJTelephonyService_Type::kRatCDMA1x)}, true, 3, 4145, 12},
        {"LTE", {QJCell(lte, QJTelephonyService_Type::kRatLTE)}, true, 6, 262, 2},
        {"unknown technology", {QJCell(cdma, QJTelephonyService_Type::kRatInvalid)}, true, 8, -1, -1},
        {"no cell", {}, true, -1, -1, -1},
        {"query failed", {QJCell(gsm, QJTelephonyService_Type::kRatGSM)}, false, -1, -1, -1},
    };
    // Each case needs a new policy: the network fields are written only when a valid cell is
    // found, so an earlier case's values would otherwise remain for the cases that expect -1.
    for (const Case& c : cases) {
        external->cells = c.cells;
        external->cellsOk = c.ok;
        make();
        fix();
        const auto& data = trip->getTracksData();
        EXPECT_EQ(data.rat, c.rat) << c.name;
        EXPECT_EQ(data.mcc, c.mcc) << c.name;
        EXPECT_EQ(data.mnc, c.mnc) << c.name;
    }
}

TEST_F(PolicyTripTest, AFixWithANegativeSpeedNeverRefreshesTheRecord) {
    controller->userMoving = true;
    controller->vehicleConnected = true;
    gps->moving = true;
    make();
    // Movement and authorization are both granted, which leaves the negative speed as the only
    // reason to refuse.
    fix(-1);
    EXPECT_FALSE(trip->getTracksData().vehicleConnected);
    EXPECT_EQ(external->bundleCalls, 0);
    EXPECT_FALSE(trip->getTripId().empty()) << "the trip still has its identifier";
    // Zero is the lowest speed accepted, so a standing vehicle still refreshes the record.
    fix(0);
    EXPECT_TRUE(trip->getTracksData().vehicleConnected);
    EXPECT_EQ(trip->getTracksData().bundleId, "com.example.maps");
}

TEST_F(PolicyTripTest, HarvestDecisionsNeedMovementAndTheTrafficAuthorization) {
    make();
    const QJDaemonLocation f = harvesttest::fixAt(controller->now);
    // The double answers isUserMoving() apart from the GPS and vehicle flags. That lets the first
    // row pass the tracks decision alone and the next two pass the realtime decision alone; the
    // last row shows that missing authorization refuses both.
    struct Case {
        bool userMoving, gpsMoving, inVehicle, authorized, tracks, realtime;
    } cases[] = {
        {true, false, false, true, true, false}, {false, true, false, true, false, true},
        {false, false, true, true, false, true}, {true, true, true, false, false, false},
    };
    for (const Case& c : cases) {
        controller->userMoving = c.userMoving;
        gps->moving = c.gpsMoving;
        controller->inVehicle = c.inVehicle;
        proactive->authorized = c.authorized;
        EXPECT_EQ(trip->shouldHarvestLocation(f), c.tracks);
        EXPECT_EQ(trip->shouldHarvestRealtimeLocation(f), c.realtime);
    }
    // Asking for decisions does not begin a trip; only a fix passed to onGpsLocation() does.
    EXPECT_FALSE(trip->hasTripId());
    fix();
    trip->resetTripId();
    EXPECT_TRUE(trip->getTripId().empty());
    EXPECT_TRUE(trip->hasTripId()) << "never cleared";
}

TEST(PolicyTripExternal, TheLocationClientsAsPrettyJson) {
    std::string text, error;
    // The second key holds a quote, which must come out escaped.
    ASSERT_TRUE(QJPolicyTripExternal::prettyJsonArray({"com.example.maps", "a\"b"}, text, error));
    EXPECT_EQ(text, "[\n  \"com.example.maps\",\n  \"a\\\"b\"\n]");
    ASSERT_TRUE(QJPolicyTripExternal::prettyJsonArray({}, text, error));
    EXPECT_EQ(text, "[]");
}
