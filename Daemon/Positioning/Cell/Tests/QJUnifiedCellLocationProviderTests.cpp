/*
 * Drives the unified cell location provider through reported cells, telephony events and network
 * replies, then checks what a registered client hears, what is logged and what is counted. The
 * fixture builds the provider on its own silo over a cell database. Calls that change the provider
 * run on that silo, and a drain follows so that notifications arrive before the checks. Time comes
 * from a virtual clock, so the refresh timer fires only when a test advances it. Settings, the
 * daemon cache and the profiling hook are shared by the whole process, so tests set or clear them
 * explicitly.
 */
#include "Daemon/Positioning/Cell/QJUnifiedCellLocationProvider.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"
#include "Daemon/Shared/Companion/Tests/QJCompanionSimulation.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_unified_cell_location_provider_tests {

using namespace QJLocationProvider_Type;
using namespace QJTelephonyService_Type;

namespace {

// Keeps the notifications in the order they arrived. Its address is the context pointer given to
// each client, and onProvider casts it back.
struct Heard {
    std::vector<std::pair<int, NotificationData>> items;
    // Drops the data so that a test can compare the whole sequence at once; an extra, missing or
    // misplaced notification then fails the same check.
    std::vector<int> kinds() const {
        std::vector<int> out;
        for (const auto& item : items)
            out.push_back(item.first);
        return out;
    }
};

void onProvider(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<Heard*>(context)->items.push_back({n, data});
}

// Cells made here differ only in CI, so a row stored for servingCell(1234) matches a later report
// of servingCell(1234), while servingCell(5) finds nothing unless a test stores it.
QJCell servingCell(int ci) {
    Cell c;
    c.MCC = 310;
    c.MNC = 410;
    c.LAC = 7;
    c.CI = ci;
    QJCell cell(c, kRatUMTS);
    cell.setCellType(kCellMonitorTypeServing);
    return cell;
}

// Longitude and timestamp are fixed. The stored time of 10 matters to the first test, which
// expects the fix to carry the clock's time and not the row's.
QJDaemonLocation position(double lat, double acc) {
    QJDaemonLocation l;
    l.coordinate = {lat, -122.0};
    l.horizontalAccuracy = acc;
    l.timestamp = 10;
    return l;
}

class QJUnifiedCellLocationProviderTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJDaemonCache::instance()->setStoreInterval(0);
        // The counters survive a provider in the daemon cache, which the whole program shares.
        QJDaemonCache::instance()->clear("CellLocationMtx", -1);
        // Default properties, with no path set here; the validity check below proves that the
        // database opened.
        QJSqliteDatabase::SqliteProperties memory;
        fSource = std::make_shared<QJCellDatabaseLocationSource>(memory);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // database that did not open.
        ASSERT_TRUE(fSource->gsm().isDatabaseValid());
        // The provider is built on the silo it belongs to, as are the later calls that drive it.
        onSilo([&] { fProvider = std::make_shared<QJUnifiedCellLocationProvider>(fUniverse, fSource); });
    }
    void TearDown() override {
        // The clients were constructed on *fProvider, so they go before it does. The drain then
        // lets work already queued for them finish while the provider still exists.
        fClients.clear();
        pvtest::drain();
        onSilo([&] {
            // Shutdown and the release of this reference happen in one block on the silo, so no
            // other silo work runs between them.
            fProvider->shutdown();
            fProvider.reset();
        });
        pvtest::drain();
        // Services the provider started (those an earlier test of the program registered) end here, not
        // in a later test.
        fVendor->retireAllServices();
        pvtest::drain();
        fSource->gsm().clearAllLocations();
    }
    // Callers pass blocks that capture locals by reference and use the results on the next line,
    // so this has to wait for the block; an asynchronous call would break them.
    void onSilo(PVBlock block) { fSilo->sync(std::move(block)); }
    // A client of one kind and of LocationUnavailable, as the location controller registers.
    Client& clientFor(Heard& heard, Notification n) {
        onSilo([&] {
            // Clients are held by unique_ptr, so the reference returned below stays valid when
            // fClients grows and moves its elements.
            fClients.push_back(std::make_unique<Client>(*fProvider, fUniverse, &onProvider, &heard));
        });
        fClients.back()->registerForNotification(kNotificationLocationUnavailable);
        fClients.back()->registerForNotification(n);
        // Whatever the registration itself sets off is finished here, so a test can take its
        // baseline right after this call.
        pvtest::drain();
        return *fClients.back();
    }
    void report(uint32_t slot, const QJCellVector& cells) {
        onSilo([&] { fProvider->onCellInfo(slot, cells); });
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJUnifiedCellLocationProviderSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    // Initialised from fSilo and fVendor, so both must stay declared above it: members are
    // initialised in declaration order.
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::shared_ptr<QJCellDatabaseLocationSource> fSource;
    std::shared_ptr<QJUnifiedCellLocationProvider> fProvider;
    std::vector<std::unique_ptr<Client>> fClients;
};

TEST_F(QJUnifiedCellLocationProviderTests, ServingCellKnownToTheDatabaseGivesAFix) {
    ASSERT_TRUE(fSource->gsm().setLocation(servingCell(1234).gsmCell(), position(37.5, 800)));
    Heard heard;
    clientFor(heard, kNotificationLocation);
    report(1, {servingCell(1234)});
    // An ASSERT, because items[0] is read next and must exist.
    ASSERT_EQ(heard.kinds(), (std::vector<int>{kNotificationLocation}));
    const QJDaemonLocation& fix = heard.items[0].second.location;
    // The unary plus yields a temporary copy, so EXPECT_EQ binds its reference to that copy and
    // not to the field itself.
    EXPECT_EQ(+fix.coordinate.latitude, 37.5);
    EXPECT_EQ(+fix.horizontalAccuracy, 800);
    EXPECT_EQ(fix.type, kQJLocationTypeCell);
    EXPECT_EQ(+fix.timestamp, clock.absoluteTime());
    EXPECT_EQ(+fix.lifespan, -1.0);
    // The fix also arms the refresh 300 seconds ahead; the timer test below advances 301 to pass
    // it.
    EXPECT_EQ(fProvider->propagationFireTime(), clock.absoluteTime() + 300);
}

TEST_F(QJUnifiedCellLocationProviderTests, AreaRowGivesAWeakFixOfTypeLac) {
    Cell area = servingCell(1).gsmCell();
    // The row shares MCC, MNC and LAC with every servingCell, but its CI of -1 stands for the area
    // as a whole. Cell 99 has no row of its own, so the lookup falls back to this one.
    area.CI = -1;
    ASSERT_TRUE(fSource->gsm().setLocation(area, position(12.0, 3000)));
    Heard heard;
    clientFor(heard, kNotificationLocation);
    report(1, {servingCell(99)});
    ASSERT_EQ(heard.kinds(), (std::vector<int>{kNotificationLocation}));
    EXPECT_EQ(heard.items[0].second.location.type, kQJLocationTypeLAC);
}

TEST_F(QJUnifiedCellLocationProviderTests, UnknownCellGivesLocationUnavailable) {
    Heard heard;
    clientFor(heard, kNotificationLocation);
    report(1, {servingCell(5)});
    EXPECT_EQ(heard.kinds(), (std::vector<int>{kNotificationLocationUnavailable}));
    report(2, {}); // no cells at all from the other slot: the first slot's cells stay current
    EXPECT_EQ(fProvider->currentCells().size(), 1u);
}

TEST_F(QJUnifiedCellLocationProviderTests, NothingComputedWithoutClients) {
    // The row is stored so that a fix would be possible; the missing compute line is then due to
    // the lack of clients and not to an unknown cell.
    ASSERT_TRUE(fSource->gsm().setLocation(servingCell(1).gsmCell(), position(37.5, 800)));
    pvtest::LogCapture log;
    report(1, {servingCell(1)});
    EXPECT_TRUE(log.contains("@CellFlow, skipnotify, clients, 0"));
    EXPECT_FALSE(log.contains("CellFlow, compute"));
}

TEST_F(QJUnifiedCellLocationProviderTests, DisconnectReportsFailureAndBadSlotsAreDropped) {
    Heard heard;
    clientFor(heard, kNotificationLocation);
    pvtest::LogCapture log;
    // Slots 1 and 2 are used elsewhere in these tests; 3 is refused. The client must hear nothing,
    // not even LocationUnavailable, since a dropped report says nothing about the position.
    report(3, {servingCell(1)});
    EXPECT_TRUE(log.contains("CellService, infonotify, error, badslot"));
    EXPECT_TRUE(heard.items.empty());
    onSilo([&] { fProvider->onTelephonyDisconnected(); });
    pvtest::drain();
    EXPECT_EQ(heard.kinds(), (std::vector<int>{kNotificationLocationUnavailable}));
}

TEST_F(QJUnifiedCellLocationProviderTests, TimerRefreshesTheCellsAfter300Seconds) {
    ASSERT_TRUE(fSource->gsm().setLocation(servingCell(1).gsmCell(), position(37.5, 800)));
    int refreshes = 0;
    onSilo([&] {
        // Plays the cell monitor: a refresh request is answered at once with the same cell, which
        // gives the provider something to publish again.
        fProvider->setRefreshCellMonitor([&] {
            ++refreshes;
            fProvider->onCellInfo(1, {servingCell(1)});
        });
    });
    Heard heard;
    clientFor(heard, kNotificationLocationBystander);
    // Registering may already ask for a refresh, so the timer's effect is measured as one more
    // than this count.
    int afterRegistration = refreshes;
    report(1, {servingCell(1)});
    size_t before = heard.items.size();
    clock.advance(301);
    pvtest::drain();
    EXPECT_EQ(refreshes, afterRegistration + 1);
    EXPECT_GT(heard.items.size(), before);
}

TEST_F(QJUnifiedCellLocationProviderTests, MetricsCountTheAttempts) {
    Heard heard;
    clientFor(heard, kNotificationLocation);
    report(1, {servingCell(5)});
    QJDaemonStats_Type::LocationCellTowerSources metric;
    onSilo([&] { fProvider->getCellTowerSourcesMetric(metric); });
    // Exact counts, not differences: they hold because SetUp cleared the stored counters before
    // the provider was made.
    EXPECT_EQ(metric.attempts, 1);
    EXPECT_EQ(metric.unknown, 1);
}

// The network location provider gave a query up (its notification 3): a position still published for the
// first current cell stands; otherwise it is withdrawn and counted as a reply without cells.
TEST_F(QJUnifiedCellLocationProviderTests, AFailedNetworkQueryWithdrawsOnlyAPositionThatNoLongerStands) {
    ASSERT_TRUE(fSource->gsm().setLocation(servingCell(1234).gsmCell(), position(37.5, 800)));
    Heard heard;
    clientFor(heard, kNotificationLocation);
    // Whether the failure logged text.
    auto queryFailedLogs = [&](const char* text) {
        // A new capture for each call, so a line logged by an earlier failure cannot satisfy a
        // later check.
        pvtest::LogCapture log;
        onSilo([&] {
            fProvider->onNetworkLocationNotification(
                QJNetworkLocationProvider_Type::kNotificationQueryFailed, 0);
        });
        pvtest::drain();
        return log.contains(text);
    };
    report(1, {servingCell(1234)});
    const int32_t replies = fProvider->metrics().nPxr;
    // The fix for cell 1234 still stands, so the failure logs nothing, sends nothing and leaves
    // the reply count as it was.
    EXPECT_FALSE(queryFailedLogs("CellQuery, fail"));
    EXPECT_EQ(heard.kinds(), (std::vector<int>{kNotificationLocation}));
    EXPECT_EQ(fProvider->metrics().nPxr, replies);

    // The cases run in order on one provider, and the second starts from the state the first
    // leaves. Their expected lines differ in the last number: 0 while cell 5 is current, 1 once
    // the reset has removed the cells.
    struct Case {
        const char* name;
        std::function<void()> before;
        const char* line;
    } cases[] = {
        {"an unknown cell, nothing published", [&] { report(1, {servingCell(5)}); },
         "CellQuery, fail, acc, -1.0, empty, 0"},
        {"no current cells", [&] { onSilo([&] { fProvider->onTelephonyReset(); }); },
         "CellQuery, fail, acc, -1.0, empty, 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        // Read after the case's own setup, so only the failed query can account for the increase
        // of one.
        const int32_t before = fProvider->metrics().nPxr;
        EXPECT_TRUE(queryFailedLogs(c.line));
        EXPECT_EQ(fProvider->metrics().nPxr, before + 1);
        // LocationUnavailable was already heard when the cell changed; it is not repeated.
        EXPECT_EQ(heard.kinds().back(), kNotificationLocationUnavailable);
    }
}

// The network location provider stored cell positions from a server reply (its notification 0): with a
// location client the reply is counted with its cells and the cells are asked for again; without one the
// notice is only logged.
TEST_F(QJUnifiedCellLocationProviderTests, StoredCellPositionsCountAsAReplyOnlyWithClients) {
    int refreshes = 0;
    // This hook only counts and returns no cells, so the refresh totals below are not mixed with
    // new reports.
    onSilo([&] { fProvider->setRefreshCellMonitor([&] { ++refreshes; }); });
    auto stored = [&](int32_t cells) {
        onSilo([&] {
            fProvider->onNetworkLocationNotification(
                QJNetworkLocationProvider_Type::kNotificationCellLocationsUpdated, cells);
        });
        pvtest::drain();
    };
    {
        // Runs before any client exists. The scope also ends this log capture, so its "no client"
        // line cannot reach the second capture, which checks that the line is absent.
        const QJCellLocationMTX before = fProvider->metrics();
        pvtest::LogCapture log;
        stored(3);
        EXPECT_TRUE(log.contains("CellQuery, notify, 0"));
        EXPECT_TRUE(log.contains("CellQuery, no client"));
        EXPECT_FALSE(log.contains("CellQuery, response"));
        EXPECT_EQ(fProvider->metrics().nPxr, before.nPxr);
        EXPECT_EQ(refreshes, 0);
    }
    Heard heard;
    clientFor(heard, kNotificationLocation);
    const int afterRegistration = refreshes;
    const QJCellLocationMTX before = fProvider->metrics();
    pvtest::LogCapture log;
    stored(3);
    EXPECT_TRUE(log.contains("CellQuery, response"));
    EXPECT_TRUE(log.contains("@CellFlow, refresh, pxr"));
    EXPECT_FALSE(log.contains("CellQuery, no client"));
    EXPECT_EQ(fProvider->metrics().nPxr, before.nPxr + 1);
    // The notification's number is the count of stored cells: passing 3 raises cellsPxr by 3,
    // while nPxr rises by one for the reply.
    EXPECT_EQ(fProvider->metrics().cellsPxr, before.cellsPxr + 3);
    EXPECT_EQ(refreshes, afterRegistration + 1);
}

// The profiling hook is a plain function pointer and cannot capture, so it writes to
// namespace-level storage. The mutex is needed because callbacks may be named on threads other
// than the test's.
std::mutex gProfiledMutex;
std::vector<std::string> gProfiled;
void recordProfiledName(const char* name) {
    std::lock_guard<std::mutex> lock(gProfiledMutex);
    gProfiled.push_back(name);
}

// The paired phone's arrival, published by the real companion notifier, enters the provider as a named
// callback on its silo: the profiling hook hears the handler's name and, with debug lines on, the
// handler runs inside its activity.
TEST_F(QJUnifiedCellLocationProviderTests, ANotificationCallbackNamesItselfAndRunsInItsActivity) {
    setenv("TEMPRA_ENABLE", "1", 1);
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordProfiledName; });
    // Finishes earlier work before the capture starts, so the lines found below come from the
    // connection change.
    pvtest::drain();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    qjtest::CompanionSimulation::setConnected(true);
    pvtest::drain();
    EXPECT_TRUE(log.contains("CellLoc, onCompanionNotification"));
    {
        std::lock_guard<std::mutex> lock(gProfiledMutex);
        // Searches the list instead of comparing it whole, since other callbacks may be named
        // during the same drain.
        EXPECT_NE(std::find(gProfiled.begin(), gProfiled.end(),
                            "QJUnifiedCellLocationProvider::onCompanionNotification"),
                  gProfiled.end());
    }
    EXPECT_TRUE(
        log.contains("\"QJUnifiedCellLocationProvider::onCompanionNotification\", \"event\":\"activity\""));
    // The environment variable, the hook and the simulated companion outlive this test. The checks
    // above are EXPECTs, which do not leave the function on failure, so this cleanup is reached
    // and later tests start without them.
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
    qjtest::CompanionSimulation::reset();
}

} // namespace

}  // namespace qj_unified_cell_location_provider_tests
