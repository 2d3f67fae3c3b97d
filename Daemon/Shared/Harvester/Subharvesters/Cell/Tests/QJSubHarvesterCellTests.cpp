// The cell collector on the virtual clock with a test External, a double of the controller and of the
// GPS monitor, and a real request store in a temporary root: when it harvests, what it hands to the
// network location provider, which towers it stores under which field, and the per-cell limit.
#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCell.h"

#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/QJHarvestControllerInterface.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJHarvestTestDoubles.h"

#include <gtest/gtest.h>

#include <optional>

namespace {
using QJHCI = QJHarvestControllerInterface;
namespace T = QJTelephonyService_Type;

struct Harness : qjtest::HarvestHarness {
    Harness() { providers = QJSubHarvesterCell::kProviderCell | QJSubHarvesterCell::kProviderLocationGps; vehicleConnected = true; vehicleChangedRecently = false; }
};

// What reached the network location provider: the technology and the fix's time.
struct Handed {
    std::string technology;
    int32_t ci;
    double fixTime;
    bool operator==(const Handed&) const = default;
};

struct TestExternal : QJCellHarvestInterface::External {
    std::optional<int> maxHarvestCells;
    int32_t transmit = 0;
    bool registered = true;
    T::RadioAccessTechnology rat = T::kRatGSM;
    QJCellVector cells;
    bool cellsOk = true;
    std::optional<T::Cell> servingGsm;
    bool refresh = true;
    int refreshes = 0;
    std::vector<Handed> handed;
    bool getMaxHarvestCells(int& out) override { return maxHarvestCells && (out = *maxHarvestCells, true); }
    int32_t getCellTransmitStatus() override { return transmit; }
    bool isRegisteredOnCell() override { return registered; }
    T::RadioAccessTechnology getRadioAccessTechnology() override { return rat; }
    bool getServingCells(QJCellVector& out, bool addNeighbors) override {
        EXPECT_TRUE(addNeighbors);
        out = cells;
        return cellsOk;
    }
    bool getServingGsmCell(T::Cell& out) override { return servingGsm && (out = *servingGsm, true); }
    void getServingOperator(std::string& out) override { out = "Swiss Op"; }
    void getSignalStrength(int32_t& out) override { out = -85; }
    bool refreshCellMonitor() override {
        ++refreshes;
        return refresh;
    }
    void getNonSystemLocationClientKey(std::string& out) override { out = "com.example.nav"; }
    void setGsmCellLocation(const QJDaemonLocation& f, const T::Cell& c) override { handed.push_back({"GSM", c.CI, f.timestamp}); }
    void setScdmaCellLocation(const QJDaemonLocation& f, const T::ScdmaCell& c) override {
        handed.push_back({"SCDMA", c.CI, f.timestamp});
    }
    void setLteCellLocation(const QJDaemonLocation& f, const T::LteCell& c) override { handed.push_back({"LTE", c.CI, f.timestamp}); }
    void setCdmaCellLocation(const QJDaemonLocation& f, const T::CdmaCell& c) override {
        handed.push_back({"CDMA", c.BSID, f.timestamp});
    }
};

using TestGps = qjtest::HarvestGpsMonitor;

QJDaemonLocation fixAt(double time) {
    return qjtest::harvestFixAt(time, 47.3769123, 8.5417456);
}

QJCell typed(QJCell cell, T::CellMonitorType type) {
    cell.setCellType(type);
    return cell;
}
QJCell gsm(int32_t ci, T::CellMonitorType type = T::kCellMonitorTypeServing) {
    T::Cell c;
    c.MCC = 228, c.MNC = 1, c.LAC = 1010, c.CI = ci, c.UARFCN = 10700, c.PSC = 33, c.RSCP = -90, c.ECN0 = -7;
    return typed(QJCell(c, T::kRatUMTS), type);
}
QJCell scdma(int32_t ci, T::CellMonitorType type = T::kCellMonitorTypeServing) {
    T::ScdmaCell c;
    c.MCC = 460, c.MNC = 0, c.LAC = 9, c.CI = ci;
    return typed(QJCell(c, T::kRatSCDMA), type);
}
QJCell lte(int32_t ci, T::CellMonitorType type = T::kCellMonitorTypeServing) {
    T::LteCell c;
    c.MCC = 228, c.MNC = 1, c.TAC = 4321, c.CI = ci, c.UARFCN = 6300, c.PID = 101, c.BANDINFO = 20, c.RSCP = -100, c.ECN0 = -11;
    return typed(QJCell(c, T::kRatLTE), type);
}
QJCell cdma(int32_t bsid, T::CellMonitorType type = T::kCellMonitorTypeServing) {
    T::CdmaCell c;
    c.MCC = 310, c.MNC = 0, c.SID = 4, c.NID = 5, c.BSID = bsid, c.CHANNEL = 283, c.PNOFFSET = 12, c.sectorId = "s";
    return typed(QJCell(c, T::kRatCDMA1x), type);
}

class CellHarvester : public ::testing::Test {
protected:
    void SetUp() override { make(); }
    void make() {
        harvester.reset();
        harvester = std::make_unique<QJSubHarvesterCell>(nullptr, external, harness, harness, harness, gps, nullptr, &store);
    }
    void fix() {
        QJLocationProvider_Type::NotificationData data; // as the controller delivers it
        data.location = fixAt(PVAbsoluteTimeGetCurrent());
        gps->last = data.location;
        harvester->onGpsLocationNotification(0, 0, &data);
    }
    void telephony(QJHCI::TelephonyNotification n) {
        gps->last = fixAt(PVAbsoluteTimeGetCurrent());
        harvester->onTelephonyNotification(0, n, nullptr);
    }
    qjp::QJPCellWifiCollectionRequest stored() {
        qjp::QJPCellWifiCollectionRequest request;
        if (harvester->archive().mainArchive().count() == 0)
            return request;
        if (PVDataRef bytes = harvester->archive().mainArchive().mappedSecondaryData()) {
            EXPECT_TRUE(request.ParseFromArray(bytes->bytes(), int(bytes->length())));
        }
        return request;
    }
    int records() {
        const auto r = stored();
        return r.celltowerlocation_size() + r.cdmacelltowerlocation_size() + r.ltecelltowerlocation_size() +
               r.scdmacelltowerlocation_size();
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{1000};
    QJHRequestStore store{PVRoot::path(QJHRequestStore::kRootDirectory), nullptr};
    std::shared_ptr<Harness> harness = std::make_shared<Harness>();
    std::shared_ptr<TestExternal> external = std::make_shared<TestExternal>();
    std::shared_ptr<TestGps> gps = std::make_shared<TestGps>();
    std::unique_ptr<QJSubHarvesterCell> harvester;
};
} // namespace

TEST_F(CellHarvester, AFixWithinTheIntervalOfTheLastStoredTowerDoesNothing) {
    T::Cell serving = gsm(77).gsmCell();
    external->servingGsm = serving;
    fix();
    ASSERT_EQ(records(), 1) << "the registration's GSM cell, at once";
    EXPECT_EQ(harvester->lastHarvestTime(), 1000);
    struct Row {
        double after;
        int recordsAfter;
    };
    for (const Row& row : {Row{59, 1}, Row{1, 2}}) {
        clock.advance(row.after);
        fix();
        EXPECT_EQ(records(), row.recordsAfter) << row.after << " s later";
    }
    external->registered = false;
    clock.advance(60);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fix();
    EXPECT_TRUE(log.contains("not registered on cell; not harvesting"));
    EXPECT_EQ(records(), 2);
    const auto r = stored().celltowerlocation(0);
    EXPECT_EQ(r.ci(), 77);
    EXPECT_EQ(r.rat(), T::kRatGSM);
    EXPECT_EQ(r.rssi(), -85);
    EXPECT_EQ(r.operatorname(), "Swiss Op");
    EXPECT_EQ(r.appbundleid(), "com.example.nav");
    EXPECT_TRUE(r.location().motionvehicleconnected());
    EXPECT_EQ(r.neighborgroup().gsmneighbors_size(), 0);
}

TEST_F(CellHarvester, NothingIsHarvestedDuringACallOrWhileTransmitStatusIsOne) {
    external->servingGsm = gsm(1).gsmCell();
    external->cells = {gsm(2)};
    struct Row {
        const char* name;
        bool call;
        int32_t transmit;
    };
    for (const Row& row : {Row{"a call", true, 0}, Row{"transmit status 1", false, 1}}) {
        harness->callActive = row.call;
        external->transmit = row.transmit;
        clock.advance(60);
        fix();
        telephony(QJHCI::kTelephonyRegistrationCellChange);
        telephony(QJHCI::kTelephonyCellMonitorUpdate);
        EXPECT_EQ(records(), 0) << row.name;
        EXPECT_TRUE(external->handed.empty()) << row.name;
        EXPECT_EQ(external->refreshes, 0) << row.name << ": no refresh is requested either";
    }
    harness->callActive = false;
    external->transmit = 2; // any other status
    clock.advance(60);
    fix();
    EXPECT_EQ(records(), 1);
}

TEST_F(CellHarvester, MonitorUpdatesAreHandledOnlyOnceForEachRefresh) {
    external->rat = T::kRatLTE; // no cell from the registration: only the update brings one
    external->cells = {lte(501)};
    telephony(QJHCI::kTelephonyCellMonitorUpdate);
    EXPECT_EQ(records(), 0) << "no refresh awaited";
    telephony(QJHCI::kTelephonyRegistrationCellChange);
    EXPECT_TRUE(harvester->awaitingCellMonitorUpdate());
    EXPECT_EQ(records(), 0);
    telephony(QJHCI::kTelephonyCellMonitorUpdate);
    telephony(QJHCI::kTelephonyCellMonitorUpdate);
    EXPECT_EQ(records(), 1) << "two updates after one refresh: handled once";
    EXPECT_FALSE(harvester->awaitingCellMonitorUpdate());
    EXPECT_EQ(harvester->metrics().pointsReceived, 4u) << "every telephony notification counts as received";

    // A refresh that was not requested awaits nothing; an update that brings no cell stores nothing.
    external->refresh = false;
    telephony(QJHCI::kTelephonyNewServingNetwork);
    EXPECT_FALSE(harvester->awaitingCellMonitorUpdate());
    external->refresh = true;
    telephony(QJHCI::kTelephonyNewServingNetwork);
    external->cellsOk = false;
    pvtest::LogCapture log;
    telephony(QJHCI::kTelephonyCellMonitorUpdate);
    EXPECT_TRUE(log.contains("#warning: could not retrieve current serving cell info"));
    EXPECT_EQ(records(), 1);
}

TEST_F(CellHarvester, EveryTechnologyReachesTheNetworkLocationProviderAndItsOwnField) {
    external->rat = T::kRatLTE;
    external->cells = {gsm(11), scdma(12), cdma(13), lte(14), gsm(21, T::kCellMonitorTypeNeighbor),
                       typed(gsm(31), T::kCellMonitorTypeDetected)};
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    telephony(QJHCI::kTelephonyRegistrationCellChange);
    telephony(QJHCI::kTelephonyCellMonitorUpdate);
    const double t = PVAbsoluteTimeGetCurrent();
    const std::vector<Handed> expected = {{"GSM", 11, t}, {"SCDMA", 12, t}, {"CDMA", 13, t}, {"LTE", 14, t}};
    EXPECT_EQ(external->handed, expected) << "the serving cells only, each with the fix";
    EXPECT_TRUE(log.contains("Unexpected cell type"));
    const auto r = stored();
    ASSERT_EQ(r.celltowerlocation_size(), 1);
    ASSERT_EQ(r.scdmacelltowerlocation_size(), 1);
    ASSERT_EQ(r.cdmacelltowerlocation_size(), 1);
    ASSERT_EQ(r.ltecelltowerlocation_size(), 1);
    EXPECT_EQ(r.celltowerlocation(0).arfcn(), 10700);
    EXPECT_EQ(r.celltowerlocation(0).neighborgroup().gsmneighbors_size(), 1);
    EXPECT_EQ(r.cdmacelltowerlocation(0).bsid(), 13);
    EXPECT_EQ(r.cdmacelltowerlocation(0).sid(), 4);
    EXPECT_EQ(r.cdmacelltowerlocation(0).nid(), 5);
    EXPECT_EQ(r.ltecelltowerlocation(0).tac(), 4321);
    EXPECT_EQ(r.ltecelltowerlocation(0).pid(), 101);
    EXPECT_DOUBLE_EQ(r.ltecelltowerlocation(0).location().latitude(), 47.3769123);
    for (const std::string& line : log.lines()) {
        for (const char* secret : {"47.376", "8.541", "4321", "Swiss Op"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

TEST_F(CellHarvester, LimitsDropTowersButTheProviderStillGetsThem) {
    struct Row {
        const char* name;
        std::optional<int> maxHarvestCells;
        int perSource;
        int lteStoredOf3; // three updates of the same LTE cell
        const char* line;
    };
    const Row rows[] = {
        {"maxHarvestCells 0: no LTE record", 0, 25, 0, "Dropping point - maximum point count reached"},
        {"per-cell limit 0: every tower dropped", std::nullopt, 0, 0, "Dropping point - maximum point count per reached"},
        {"per-cell limit 2: the third record of the cell dropped", std::nullopt, 2, 2,
         "Dropping point - maximum point count per reached"},
        {"negative per-cell limit: no limit", std::nullopt, -1, 3, nullptr},
    };
    external->rat = T::kRatLTE;
    external->cells = {lte(900)};
    for (const Row& row : rows) {
        external->maxHarvestCells = row.maxHarvestCells;
        harness->perSource = row.perSource;
        external->handed.clear();
        make();
        harvester->clear();
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        for (int i = 0; i < 3; ++i) {
            telephony(QJHCI::kTelephonyRegistrationCellChange);
            telephony(QJHCI::kTelephonyCellMonitorUpdate);
        }
        EXPECT_EQ(stored().ltecelltowerlocation_size(), row.lteStoredOf3) << row.name;
        EXPECT_EQ(external->handed.size(), 3u) << row.name << ": handed to the provider every time";
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line)) << row.name;
        }
    }
    EXPECT_EQ(harvester->recordedCount(QJSubHarvesterCell::kFamilyLte, {228, 1, 4321, 900, 0}), 3u);
    harvester->shutdown();
    EXPECT_EQ(harvester->recordedTowers(QJSubHarvesterCell::kFamilyLte), 0u);
}

TEST_F(CellHarvester, ANeighbourOfAnotherTechnologyIsSkippedAndTheRestOfTheGroupBuilt) {
    QJCell unknown;
    unknown.setCellType(T::kCellMonitorTypeNeighbor);
    pvtest::LogCapture log;
    const qjp::QJPCellNeighborsGroup group = QJCopyNeighborsGroupForCells(
        {lte(1, T::kCellMonitorTypeNeighbor), unknown, gsm(2, T::kCellMonitorTypeNeighbor),
         cdma(3, T::kCellMonitorTypeNeighbor), scdma(4, T::kCellMonitorTypeNeighbor)});
    EXPECT_TRUE(log.contains("failed to harvest cell"));
    ASSERT_EQ(group.lteneighbors_size(), 1);
    EXPECT_EQ(group.lteneighbors(0).pid(), 101);
    EXPECT_EQ(group.lteneighbors(0).rssi(), -1);
    ASSERT_EQ(group.gsmneighbors_size(), 1);
    EXPECT_EQ(group.gsmneighbors(0).psc(), 33);
    ASSERT_EQ(group.cdmaneighbors_size(), 1);
    EXPECT_EQ(group.cdmaneighbors(0).pnoffset(), 12);
    EXPECT_EQ(group.cdmaneighbors(0).pilotphase(), -1);
    EXPECT_EQ(group.scdmaneighbors_size(), 1);
}

TEST_F(CellHarvester, SupportRegistrationsPruneAndClear) {
    EXPECT_TRUE(harvester->isSupported());
    harness->providers = QJSubHarvesterCell::kProviderLocationGps;
    make();
    EXPECT_FALSE(harvester->isSupported());
    harness->registrations.clear();
    harvester->registerForNotifications();
    const decltype(harness->registrations) expected = {{kQJSubHarvesterIdentifierCell, kQJHarvestTelephony},
                                                     {kQJSubHarvesterIdentifierCell, kQJHarvestGpsLocation}};
    EXPECT_EQ(harness->registrations, expected);
    EXPECT_EQ(harvester->harvestRule().getHarvestInterval(), 60);

    external->servingGsm = gsm(5).gsmCell();
    fix();
    ASSERT_EQ(harvester->getPointCount(), 1u);
    harvester->clear();
    EXPECT_EQ(harvester->getPointCount(), 0u) << "a clear takes the count too";
    clock.advance(60);
    fix();
    EXPECT_EQ(harvester->getPointCount(), 1u);
    clock.advance(2000); // past the rotation: the next record opens a new file
    fix();
    clock.advance(64800 - 1000);
    harvester->prune();
    EXPECT_EQ(harvester->getPointCount(), 1u) << "the older file went";
}

#include "Daemon/Shared/Harvester/Subharvesters/Cell/QJSubHarvesterCellExternal.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

TEST(CellHarvesterExternal, WithoutTheServicesTheAnswersAreEmptyAndNothingIsHanded) {
    auto queue = PVDispatchQueue::createSerial("CellHarvesterExternalTestQueue");
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::createWithUnderlyingQueue(queue), vendor);
    queue->sync([&] {
        QJSubHarvesterCellExternal external(universe);
        EXPECT_FALSE(external.isRegisteredOnCell());
        EXPECT_FALSE(external.refreshCellMonitor());
        EXPECT_EQ(external.getCellTransmitStatus(), 0);
        EXPECT_EQ(external.getRadioAccessTechnology(), T::kRatNone);
        QJCellVector cells;
        EXPECT_FALSE(external.getServingCells(cells, true));
        T::Cell cell;
        EXPECT_FALSE(external.getServingGsmCell(cell));
        std::string text = "unchanged";
        external.getServingOperator(text);
        external.getNonSystemLocationClientKey(text);
        EXPECT_EQ(text, "unchanged");
        external.setLteCellLocation(fixAt(1), lte(1).lteCell());
    });
    vendor->retireAllServices();
}
