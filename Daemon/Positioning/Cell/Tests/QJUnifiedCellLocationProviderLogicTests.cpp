/*
 * Runs the decision logic without silos, services or databases: a fake provider answers the
 * look-ups from two maps, one for the network caches and one for the tiles, and records what the
 * logic asks it to do. A test fills the maps under the cells' keys, calls run once, then reads the
 * records for published fixes, failures, queries, timer and tile requests. Latitudes serve as
 * labels that tell which entry won. The selection of cells per slot and the list of queriable
 * technologies are tested directly, without the fake.
 */
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProviderLogic.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_unified_cell_location_provider_logic_tests {

namespace {

using Logic = QJUnifiedCellLocationProviderLogic;
using namespace QJTelephonyService_Type;

// The UARFCN is set to a real value so that the selection test can see it reset to -1.
QJCell gsmCell(int ci, CellMonitorType type = kCellMonitorTypeServing, RadioAccessTechnology rat = kRatUMTS) {
    Cell c;
    c.MCC = 310;
    c.MNC = 410;
    c.LAC = 7;
    c.CI = ci;
    c.UARFCN = 99;
    QJCell cell(c, rat);
    cell.setCellType(type);
    return cell;
}

QJCell lteCell(int ci, CellMonitorType type = kCellMonitorTypeServing) {
    LteCell c;
    c.MCC = 262;
    c.MNC = 1;
    c.TAC = 3;
    c.CI = ci;
    QJCell cell(c, kRatLTE);
    cell.setCellType(type);
    return cell;
}

// Timestamp 5 and lifespan 60 are there to be replaced: a published fix must carry the time of the
// refresh and a lifespan of -1.
QJDaemonLocation at(double lat, double acc, int32_t type) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = 8;
    l.horizontalAccuracy = acc;
    l.type = type;
    l.timestamp = 5;
    l.lifespan = 60;
    return l;
}

struct Known {
    QJCellMatch::BestMatchLevel level;
    QJDaemonLocation location;
};

class FakeProvider : public Logic::ICellLocationProvider {
public:
    std::map<std::string, Known> network, tiles;
    // The defaults describe the ordinary case, with a location client present, network caches in
    // use and queries that go out. A test changes just the flag it is about.
    bool locationClients = true, spectators = false, useNetwork = true, queryIssued = true;
    int queries = 0;
    std::vector<std::string> failures, outcomes;
    std::vector<QJLocationProvider_Type::NotificationData> published;
    std::vector<int32_t> tileRequests;
    // Empty until the logic arms the timer, so a test can tell "never armed" from a due time. Only
    // the latest reason and due time are kept.
    std::optional<std::pair<std::string, double>> timer;
    // Starts at -1, so that a recorded count of 0 differs from no record.
    int attempts[3] = {-1, -1, -1};

    void setCellLocationPropagationTimer(const std::string& reason, PVAbsoluteTime base,
                                         double interval) override {
        timer = {reason, base + interval};
    }
    // A miss returns kNone and leaves the output untouched. A hit copies the location whatever its
    // level, even for an entry stored with kNone.
    QJCellMatch::BestMatchLevel look(std::map<std::string, Known>& m, const QJCell& cell,
                                     QJDaemonLocation& out) {
        auto it = m.find(cell.getKey());
        if (it == m.end())
            return QJCellMatch::kNone;
        out = it->second.location;
        return it->second.level;
    }
    QJCellMatch::BestMatchLevel getCellFromNetworkLocationProvider(const QJCell& c,
                                                                   QJDaemonLocation& o) override {
        return look(network, c, o);
    }
    QJCellMatch::BestMatchLevel getCellFromTilesManager(const QJCell& c, QJDaemonLocation& o) override {
        return look(tiles, c, o);
    }
    bool hasLocationClients() override { return locationClients; }
    bool hasSpectatorClients() override { return spectators; }
    void handleLocationFailed(const std::string& reason) override { failures.push_back(reason); }
    void publishLocation(const QJLocationProvider_Type::NotificationData& data) override {
        published.push_back(data);
    }
    bool queryCellLocations() override {
        ++queries;
        return queryIssued;
    }
    bool isUseNetworkLocationProvider() override { return useNetwork; }
    void showCellUIDialog(const QJCell&, const QJDaemonLocation&, bool) override {}
    void recordLocationAttempt(int n, int t, int u) override {
        attempts[0] = n;
        attempts[1] = t;
        attempts[2] = u;
    }
    void logCellRefreshOutcome(const std::string& outcome) override { outcomes.push_back(outcome); }
    void setCurrentCell(const QJCell&, const QJDaemonLocation&) override {}
    void requestCellTileDownload(int32_t type, double, double, uint64_t) override {
        tileRequests.push_back(type);
    }

    // Fixes the time of the refresh at 1000, so a timer due at 1300 stands for an interval of 300.
    void run(const QJCellVector& cells) {
        Logic::handleCellRefresh(nullptr, *this, cells, QJDaemonLocation{}, 1000);
    }
    // Uses at(), which throws on an empty list, so a test that expected a fix fails instead of
    // reading past the end.
    double publishedLatitude() const { return +published.at(0).location.coordinate.latitude; }
};

TEST(QJUnifiedCellLocationProviderLogicTests, PxrQueriableTechnologies) {
    // The range goes one below and two above the accepted values, and the gaps at 4 and 8 are
    // covered too.
    for (int rat = -1; rat <= 11; ++rat) {
        bool expected =
            rat == 0 || rat == 1 || rat == 2 || rat == 3 || rat == 5 || rat == 6 || rat == 7 || rat == 9;
        EXPECT_EQ(Logic::isPxrQueriable(rat), expected) << rat;
    }
}

TEST(QJUnifiedCellLocationProviderLogicTests, SelectionKeepsServingCellsOfASlot) {
    QJCellVector current, slots[2];
    QJCell invalid; // not valid: skipped
    // With serving cells in the report the neighbour is dropped and the invalid cell skipped,
    // which leaves 2 and 3.
    Logic::selectCurrentCells({gsmCell(1, kCellMonitorTypeNeighbor), gsmCell(2), invalid, gsmCell(3)}, 0,
                              current, slots);
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0].gsmCell().CI, 2);
    EXPECT_EQ(current[1].gsmCell().CI, 3);
    EXPECT_EQ(current[0].gsmCell().UARFCN, -1); // reduced to the identity
    // Slot 1 has no serving cell, so its neighbours are kept. The current list joins both slots in
    // order: 2, 3, 4, 5.
    Logic::selectCurrentCells({gsmCell(4, kCellMonitorTypeNeighbor), gsmCell(5, kCellMonitorTypeNeighbor)}, 1,
                              current, slots);
    ASSERT_EQ(current.size(), 4u);
    EXPECT_EQ(current[3].gsmCell().CI, 5);
    // A report without a valid cell empties slot 0 but leaves slot 1 alone, so 4 and 5 remain.
    Logic::selectCurrentCells({invalid}, 0, current, slots);
    ASSERT_EQ(current.size(), 2u);
    EXPECT_EQ(current[0].gsmCell().CI, 4);
}

TEST(QJUnifiedCellLocationProviderLogicTests, NoCellsFailsWithoutTimer) {
    FakeProvider p;
    p.run({});
    EXPECT_EQ(p.failures, (std::vector<std::string>{"nocells"}));
    EXPECT_FALSE(p.timer);
}

// The two neighbours are unknown, yet no query goes out, because the serving cell has an exact
// match.
TEST(QJUnifiedCellLocationProviderLogicTests, ServingMatchDecidesTheQuery) {
    FakeProvider p;
    QJCell serving = gsmCell(1), n1 = gsmCell(2, kCellMonitorTypeNeighbor),
           n2 = gsmCell(3, kCellMonitorTypeNeighbor);
    p.network[serving.getKey()] = {QJCellMatch::kExact, at(10, 500, kQJLocationTypeCell)};
    p.run({serving, n1, n2});
    EXPECT_EQ(p.queries, 0);
    ASSERT_EQ(p.published.size(), 1u);
    EXPECT_EQ(p.publishedLatitude(), 10);
    // The unary plus makes a temporary value of the field, so the macro's reference parameter does
    // not bind to the member itself.
    EXPECT_EQ(+p.published[0].location.timestamp, 1000);
    EXPECT_EQ(+p.published[0].location.lifespan, -1.0);
    EXPECT_EQ(p.outcomes, (std::vector<std::string>{"fix"}));
    EXPECT_EQ(p.timer->second, 1300);
    // One cell was found in the network caches; the 2 in the last place counts the neighbours
    // found nowhere.
    EXPECT_EQ(p.attempts[0], 1);
    EXPECT_EQ(p.attempts[2], 2);
}

// A strong match would spare the query for a serving cell. Here the second neighbour is unknown,
// so a query goes out, and the fix from the first is published all the same.
TEST(QJUnifiedCellLocationProviderLogicTests, NeighboursDecideWithoutServingCell) {
    FakeProvider p;
    QJCell n1 = gsmCell(2, kCellMonitorTypeNeighbor), n2 = gsmCell(3, kCellMonitorTypeNeighbor);
    p.network[n1.getKey()] = {QJCellMatch::kStrong, at(11, 700, kQJLocationTypeCell)};
    p.run({n1, n2});
    EXPECT_EQ(p.queries, 1);
    EXPECT_EQ(p.publishedLatitude(), 11);
}

// A strong or exact best match needs no query. A weak one is published and still sends a query, to
// get something better.
TEST(QJUnifiedCellLocationProviderLogicTests, LevelsChooseTheSource) {
    struct Case {
        QJCellMatch::BestMatchLevel network, tile;
        double expectedLatitude;
        bool expectQuery;
    } cases[] = {
        {QJCellMatch::kWeak, QJCellMatch::kStrong, 20, false}, // the tile wins, strong enough
        {QJCellMatch::kWeak, QJCellMatch::kWeak, 10, true},    // ties go to the network caches
        {QJCellMatch::kNone, QJCellMatch::kWeak, 20, true},
        {QJCellMatch::kExact, QJCellMatch::kExact, 10, false}, // no tile look-up after an exact match
    };
    for (const Case& c : cases) {
        FakeProvider p;
        QJCell cell = gsmCell(1);
        p.network[cell.getKey()] = {c.network, at(10, 500, kQJLocationTypeCell)};
        p.tiles[cell.getKey()] = {c.tile, at(20, 500, kQJLocationTypeCell)};
        // An entry stored with kNone would still hand out its location, so the map is emptied to
        // make this a true miss.
        if (c.network == QJCellMatch::kNone)
            p.network.clear();
        p.run({cell});
        EXPECT_EQ(p.publishedLatitude(), c.expectedLatitude) << c.network << c.tile;
        EXPECT_EQ(p.queries, c.expectQuery ? 1 : 0) << c.network << c.tile;
    }
}

// The kind of location comes first: a cell fix of 3000 beats an area fix of 500. At equal accuracy
// the GSM cell beats the LTE cell in either order of input, and between two GSM cells the smaller
// accuracy value wins.
TEST(QJUnifiedCellLocationProviderLogicTests, OrderOfMatches) {
    struct Case {
        QJCell a, b;
        QJDaemonLocation la, lb;
        double expected;
    } cases[] = {
        {gsmCell(1), gsmCell(2), at(1, 500, kQJLocationTypeLAC), at(2, 3000, kQJLocationTypeCell), 2},
        {lteCell(1), gsmCell(2), at(1, 800, kQJLocationTypeCell), at(2, 800, kQJLocationTypeCell), 2},
        {gsmCell(2), lteCell(1), at(2, 800, kQJLocationTypeCell), at(1, 800, kQJLocationTypeCell), 2},
        {gsmCell(1), gsmCell(2), at(1, 900, kQJLocationTypeCell), at(2, 700, kQJLocationTypeCell), 2},
        {gsmCell(1), gsmCell(2), at(1, 700, kQJLocationTypeCell), at(2, 900, kQJLocationTypeCell), 1},
    };
    for (const Case& c : cases) {
        FakeProvider p;
        p.network[c.a.getKey()] = {QJCellMatch::kExact, c.la};
        p.network[c.b.getKey()] = {QJCellMatch::kExact, c.lb};
        p.run({c.a, c.b});
        EXPECT_EQ(p.publishedLatitude(), c.expected);
    }
}

TEST(QJUnifiedCellLocationProviderLogicTests, NothingKnown) {
    FakeProvider p; // a query goes out: no notification, the answer computes again
    p.run({gsmCell(1)});
    EXPECT_TRUE(p.published.empty());
    EXPECT_EQ(p.outcomes, (std::vector<std::string>{"pxrquery"}));
    EXPECT_TRUE(p.failures.empty());
    EXPECT_EQ(p.timer->second, 1300);

    // With neither kind of client there is no one to query for, so the refresh ends as a failure
    // and not as a pending query.
    FakeProvider bystanders; // no Location or spectator clients: never a query
    bystanders.locationClients = false;
    bystanders.run({gsmCell(1)});
    EXPECT_EQ(bystanders.queries, 0);
    EXPECT_EQ(bystanders.failures, (std::vector<std::string>{"nofix"}));

    FakeProvider evdo; // a technology the server cannot resolve
    CdmaCell record;
    QJCell cell(record, kRatCDMAEVDO);
    evdo.run({cell});
    EXPECT_EQ(evdo.queries, 0);
    EXPECT_EQ(evdo.failures, (std::vector<std::string>{"nofix"}));
}

TEST(QJUnifiedCellLocationProviderLogicTests, NetworkCachesOffUsesTilesOnly) {
    FakeProvider p;
    // The fake's look-up ignores this flag, so the logic itself must pass over the exact network
    // match at latitude 10 and take the weaker tile at 20.
    p.useNetwork = false;
    QJCell cell = gsmCell(1);
    p.network[cell.getKey()] = {QJCellMatch::kExact, at(10, 500, kQJLocationTypeCell)};
    p.tiles[cell.getKey()] = {QJCellMatch::kStrong, at(20, 500, kQJLocationTypeCell)};
    p.run({cell});
    EXPECT_EQ(p.publishedLatitude(), 20);
}

// Three cells go in and two requests come out. The fake keeps just the type of each request, in
// the order they were made, so coordinates and keys are not checked here.
TEST(QJUnifiedCellLocationProviderLogicTests, TileDownloadsForTheFirstCellOfEachFamily) {
    FakeProvider p;
    QJCell gsm = gsmCell(1), lte = lteCell(2, kCellMonitorTypeNeighbor);
    CdmaCell hybrid;
    QJCell cdma(hybrid, kRatCDMAHybrid);
    p.network[gsm.getKey()] = {QJCellMatch::kExact, at(10, 500, kQJLocationTypeLAC)};
    p.run({gsm, cdma, lte});
    EXPECT_EQ(p.tileRequests, (std::vector<int32_t>{2, 3}));
}

} // namespace

}  // namespace qj_unified_cell_location_provider_logic_tests
