// The network location provider's query flow against the fake location server: what is sent and held
// back, what is stored, the notifications, refusals, retries on the virtual clock, trimming and the
// nearby queries' fence keys.
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/Tests/QJFakeLocationServer.h"
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiServerResponseListener.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_network_location_provider_tests {

namespace {

using namespace QJTelephonyService_Type;
using Type = QJNetworkLocationProvider_Type;

struct FakeExternal : QJINetworkLocationProviderExternal {
    int reachability = 2;
    int servicesEnabled = 1;
    int getReachability() override { return reachability; }
    bool isDataAvailable() override { return true; }
    int getLocationServicesEnabled() override { return servicesEnabled; }
};

// The provider with its publications recorded as "<notification> <tag> <wifis> <cells>".
class RecordingProvider : public QJNetworkLocationProvider {
public:
    using QJNetworkLocationProvider::QJNetworkLocationProvider;
    std::vector<std::string> published;
    void notifyClientsWithData(Type::Notification n, const Type::NotificationData& data, bool cache,
                               int client, bool final) override {
        published.push_back(std::to_string(n) + " " + std::to_string(data.tag) + " " +
                            std::to_string(data.wifisStored) + " " + std::to_string(data.cellsStored));
        QJNetworkLocationProvider::notifyClientsWithData(n, data, cache, client, final);
    }
};

struct Listener : QJNetworkLocationServerResponseListener {
    std::vector<size_t> heard;
    void reset() override {}
    void onWifiPxrResponse(const std::vector<QJPxrWifiAccessPoint>& aps, bool) override {
        heard.push_back(aps.size());
    }
};

using qjtest::FakeLocationServer;

// The names the callbacks give the profiling hook, from whichever thread they run on.
std::mutex gNamesMutex;
std::vector<std::string> gNames;
void recordName(const char* name) {
    std::lock_guard<std::mutex> lock(gNamesMutex);
    gNames.push_back(name);
}
bool named(const std::string& name) {
    std::lock_guard<std::mutex> lock(gNamesMutex);
    return std::find(gNames.begin(), gNames.end(), name) != gNames.end();
}

Cell gsm(int mcc, int mnc, int ci, int lac) {
    Cell cell;
    cell.MCC = mcc, cell.MNC = mnc, cell.CI = ci, cell.LAC = lac;
    return cell;
}
QJMacAddress mac(const char* text) {
    return QJMacAddress::parse(text);
}

class QJNetworkLocationProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(52); // a watch with GSM/UMTS, CDMA and LTE cells
        QJCommonSetRunLoop(PVRunLoop::main());     // where the retry timer runs
        std::string output;
        ASSERT_TRUE(pvtest::runProgram(
            {"/usr/bin/python3", QJ_FAKE_LOCATION_SERVER, "--make-certificates", fCertificates}, output));
        QJDaemonSettings::instance()->set("VeltrixLocationServerTrustedCertificates",
                                          (fCertificates + "/ca.pem").c_str());
    }
    void TearDown() override {
        if (fProvider)
            fSilo->sync([&] { fProvider.reset(); });
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        for (const char* key :
             {"VeltrixLocationServer", "VeltrixLocationServerTrustedCertificates", "IsExponentialRetryTimer"})
            QJDaemonSettings::instance()->remove(key);
    }
    void make(const std::string& url) {
        QJDaemonSettings::instance()->set("VeltrixLocationServer", url.c_str());
        auto external = std::make_unique<FakeExternal>();
        fExternal = external.get();
        fSilo->sync([&] {
            fProvider = std::make_unique<RecordingProvider>(QJIntersiloUniverse::newIsolatedUniverse(fSilo),
                                                            std::move(external), fWifis);
        });
    }
    template <typename F> auto onSilo(F&& f) {
        decltype(f()) result{};
        fSilo->sync([&] { result = f(); });
        return result;
    }
    int query(std::vector<Cell> cells, std::vector<QJMacAddress> wifis, bool useCache = true) {
        return onSilo(
            [&] { return fProvider->queryLocations(cells, {}, {}, {}, wifis, useCache, false, false); });
    }

    pvtest::TemporaryRoot fRoot;
    std::string fCertificates = fRoot.makeDirectory("certificates");
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJNetworkLocationProviderSilo");
    FakeExternal* fExternal = nullptr;
    std::shared_ptr<QJWifiAccessPointLocationService> fWifis =
        std::make_shared<QJWifiAccessPointLocationService>(
            std::make_unique<QJManagedDavezadaZatabaseBase::FunctionExternal>([] { return false; }));
    std::unique_ptr<RecordingProvider> fProvider;
};

} // namespace

TEST_F(QJNetworkLocationProviderTest, AnswersAreStoredPublishedAndHoldBackTheNextQuery) {
    FakeLocationServer server(fCertificates, {});
    make(server.url());
    Listener listener;
    fSilo->sync([&] { fProvider->addResponseListener(&listener); });
    const std::vector<Cell> cells = {gsm(310, 410, 12345, 77), gsm(310, 410, 1, 1)};
    const std::vector<QJMacAddress> wifis = {mac("00:0a:1b:2c:3d:4e"), mac("02:1b:00:2c:00:4e"),
                                             mac("0e:0e:0e:0e:0e:0e")};
    // Checked in the same silo turn: the answer may otherwise arrive before the check.
    fSilo->sync([&] {
        EXPECT_EQ(fProvider->queryLocations(cells, {}, {}, {}, wifis, true, false, false), 0);
        EXPECT_EQ(fProvider->pendingCount(), 5u);
    });
    pvtest::drain();

    // Every publication of the query carries what it stored: the last one too, which a region's
    // download is told by.
    EXPECT_EQ(fProvider->published, (std::vector<std::string>{"0 0 2 1", "1 0 2 1", "2 0 2 1"}));
    EXPECT_EQ(listener.heard, std::vector<size_t>{2});
    fSilo->sync([&] {
        EXPECT_EQ(fProvider->pendingCount(), 0u);
        auto known = fProvider->serverLocation(cells[0]);
        ASSERT_TRUE(known);
        EXPECT_EQ(double(known->horizontalAccuracy), 1200);
        auto negative = fProvider->serverLocation(cells[1]);
        ASSERT_TRUE(negative); // the unknown cell, stored as a negative entry
        EXPECT_LT(double(negative->horizontalAccuracy), 0);
        EXPECT_GT(double(negative->timestamp), 0);
        auto ap = fProvider->storedAccessPoint(wifis[0]);
        ASSERT_TRUE(ap);
        EXPECT_EQ(ap->fenceKeys, std::set<int32_t>{-1});
        EXPECT_TRUE(fProvider->storedAccessPoint(wifis[2])); // unknown access points are stored too
    });

    // Fresh answers, negative ones included, keep the same items from being asked again.
    EXPECT_EQ(query(cells, wifis), -1);
    // Without the cache everything is sent again.
    EXPECT_EQ(query(cells, wifis, false), 1);
    pvtest::drain();

    QJNetworkLocationProvider::LocationNetworkQueries metric;
    fSilo->sync([&] { fProvider->getMetric(metric); });
    EXPECT_EQ(metric.cellsQueried, 4u);
    EXPECT_EQ(metric.wifisQueried, 6u);
    EXPECT_EQ(metric.totalRequests, 2u);
    EXPECT_EQ(metric.totalRequestsSuccessful, 2u);
    fSilo->sync([&] { fProvider->getMetric(metric); });
    EXPECT_EQ(metric.totalRequests, 0u);
    fSilo->sync([&] { fProvider->removeResponseListener(&listener); });
}

// A CDMA answer that carries the tower's band class, channel and PN offset (here the server repeats what
// it was asked) is stored by the cell's identity, as the cell provider looks its cells up once reduced to
// it; the same cell asked again with its radio values is held back by that answer.
TEST_F(QJNetworkLocationProviderTest, ACdmaAnswerIsStoredByTheIdentityTheCellProviderLooksUp) {
    FakeLocationServer server(fCertificates, {});
    make(server.url());
    CdmaCell asked;
    asked.MCC = 310, asked.SID = 4, asked.NID = 5, asked.BSID = 6, asked.ZONEID = 2;
    asked.BANDCLASS = 1, asked.CHANNEL = 283, asked.PNOFFSET = 120;
    asked.rat = kRatCDMA1x, asked.cellType = kCellMonitorTypeServing;
    EXPECT_EQ(onSilo([&] { return fProvider->queryLocations({}, {}, {asked}, {}, {}, true, false, false); }),
              0);
    pvtest::drain();
    EXPECT_EQ(fProvider->published, (std::vector<std::string>{"0 0 0 1", "2 0 0 1"}));

    QJCell current(asked, kRatCDMA1x);
    current.overrideUarfcnPsc(-1, -1, -1, -1); // as the cell provider keeps its current cells
    QJDaemonLocation found;
    EXPECT_EQ(onSilo([&] { return fProvider->getBestMatchLocation(current, found); }),
              QJNetworkLocationProvider::kBestMatchExact);
    EXPECT_EQ(+found.horizontalAccuracy, 2000);
    EXPECT_EQ(onSilo([&] { return fProvider->queryLocations({}, {}, {asked}, {}, {}, true, false, false); }),
              -1);
    EXPECT_TRUE(onSilo([&] { return fProvider->pendingCdma().empty(); }));
}

TEST_F(QJNetworkLocationProviderTest, QueriesAreRefusedInPrivateModeWithoutServicesOrWithoutAnyPath) {
    make("https://127.0.0.1:1/qjls/wloc");
    fSilo->sync([&] { fProvider->setPrivateMode(true); });
    EXPECT_EQ(query({gsm(1, 2, 3, 4)}, {}), -1);
    fSilo->sync([&] { fProvider->setPrivateMode(false); });
    fExternal->servicesEnabled = 0;
    EXPECT_EQ(query({gsm(1, 2, 3, 4)}, {}), -1);
    fExternal->servicesEnabled = 1;
    fSilo->sync([&] { fProvider->onReachabilityChanged(2, 0); });
    EXPECT_EQ(query({gsm(1, 2, 3, 4)}, {}), -1);
    QJDaemonLocation where;
    EXPECT_EQ(onSilo([&] { return fProvider->queryNearbys(where, {1}); }), -1);
    EXPECT_EQ(onSilo([&] { return fProvider->pendingCount(); }), 0u);
    // The paired phone's link is a path too.
    fSilo->sync([&] { fProvider->onCompanionConnected(true); });
    EXPECT_EQ(query({gsm(1, 2, 3, 4)}, {}), 0);
}

TEST_F(QJNetworkLocationProviderTest, BroadConnections) {
    make("https://127.0.0.1:1/qjls/wloc");
    struct Case {
        int reachability, slot1, slot2;
        bool broad;
    };
    for (const Case& c :
         {Case{1, 2, 3, true}, Case{1, 2, 2, false}, Case{0, 5, 5, false}, Case{2, 0, 0, true}}) {
        fSilo->sync([&] {
            fProvider->onReachabilityChanged(1, c.reachability);
            fProvider->onDataIndicator(1, c.slot1);
            fProvider->onDataIndicator(2, c.slot2);
            fProvider->onDataIndicator(3, 9); // no such slot: nothing changes
            EXPECT_EQ(fProvider->isBroadConnection(), c.broad) << c.reachability << c.slot1 << c.slot2;
        });
    }
}

// A data-status notification without a dictionary, or with one that cannot be read, is an error line
// and changes neither indicator.
TEST_F(QJNetworkLocationProviderTest, AnUnreadableDataStatusIsAnErrorAndChangesNothing) {
    make("https://127.0.0.1:1/qjls/wloc");
    struct Case {
        PVDictionaryRef info;
        const char* line;
    } cases[] = {{nullptr, "Nlp, invalid, data, kDataStatusNotification"},
                 {PVMutableDictionary::create(), "Nlp, invalid, datacopy, kDataStatusNotification"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        pvtest::LogCapture log;
        fSilo->sync([&] {
            fProvider->onReachabilityChanged(0, 1);
            fProvider->onDataIndicator(1, 4);
            fProvider->onTelephonyNotification("kDataStatusNotification", c.info);
            EXPECT_TRUE(fProvider->isBroadConnection());
        });
        EXPECT_EQ(log.count(c.line, {.type = kPVLogTypeError}), 1u);
    }
}

TEST_F(QJNetworkLocationProviderTest, AFailingQueryIsRetriedWhileAPathExistsAndGivenUpWithoutOne) {
    pvtest::VirtualClockScope clock;
    FakeLocationServer server(fCertificates, {"--status", "500"});
    make(server.url());
    EXPECT_EQ(query({gsm(310, 410, 12345, 77)}, {}), 0);
    pvtest::drain();
    fSilo->sync([&] {
        EXPECT_EQ(fProvider->queryRetries(), 1);
        EXPECT_TRUE(fProvider->hasRetryTimer());
    });
    // The first retry comes 8 to 16 s later and re-sends what is pending; it fails again.
    clock.advance(16.5);
    pvtest::drain();
    fSilo->sync([&] { EXPECT_EQ(fProvider->queryRetries(), 2); });
    EXPECT_TRUE(fProvider->published.empty());

    // Without a data path the next failure gives the query up.
    fExternal->reachability = 0;
    clock.advance(128.5);
    pvtest::drain();
    fSilo->sync([&] {
        EXPECT_EQ(fProvider->queryRetries(), 5);
        EXPECT_FALSE(fProvider->hasRetryTimer());
        EXPECT_EQ(fProvider->pendingCount(), 1u); // trimmed to 60 entries at most, so it stays
    });
    EXPECT_EQ(fProvider->published, std::vector<std::string>{"3 2 0 0"});
}

TEST_F(QJNetworkLocationProviderTest, TheFixedRetryDelayAndAProviderGoneBeforeItsRetry) {
    pvtest::VirtualClockScope clock;
    FakeLocationServer server(fCertificates, {"--status", "500"});
    QJDaemonSettings::instance()->set("IsExponentialRetryTimer", false);
    make(server.url());
    pvtest::LogCapture log;
    EXPECT_EQ(query({gsm(310, 410, 12345, 77)}, {}), 0);
    pvtest::drain();
    fSilo->sync([&] { ASSERT_TRUE(fProvider->hasRetryTimer()); });
    // The retry lines name the five pending lists (GSM/UMTS, TD-SCDMA, CDMA, LTE, Wi-Fi).
    EXPECT_TRUE(
        log.contains("fQueryRetries, 1, pending, 1, 0, 0, 0, 0, currentRetry, -1, sinceRetrySequenceStart, "
                     "0.00, needed, 1"));
    EXPECT_TRUE(
        log.contains("fQueryRetries, 1, pending, 1, 0, 0, 0, 0, timerInterval, 10.0, isTimerNeeded, 1"));
    // The main run loop's timer, not the silo's: it fires on this (the main) thread after exactly 10 s.
    const unsigned long long activities = PVTraceActivity::enteredCount();
    clock.advance(9.9);
    fSilo->sync([&] { EXPECT_EQ(fProvider->queryRetries(), 1); });
    clock.advance(0.1);
    pvtest::drain();
    fSilo->sync([&] { EXPECT_EQ(fProvider->queryRetries(), 2); });
    EXPECT_EQ(log.count("NETWORK: onRetryTimer, "), 1u);
    EXPECT_TRUE(log.contains(", fQueryRetries, 1, pending, 1, 0, 0, 0, 0", {}));
    EXPECT_GT(PVTraceActivity::enteredCount(), activities);

    // A provider that goes with a retry due takes its timer along: nothing fires into it afterwards.
    fSilo->sync([&] { EXPECT_TRUE(fProvider->hasRetryTimer()); });
    fSilo->sync([&] { fProvider.reset(); });
    clock.advance(60);
    pvtest::drain();
}

TEST_F(QJNetworkLocationProviderTest, CallbacksNameThemselvesToTheProfilerAndRunInTheirActivity) {
    pvtest::VirtualClockScope clock;
    setenv("TEMPRA_ENABLE", "1", 1);
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordName; });
    pvtest::LogCapture log;
    FakeLocationServer server(fCertificates, {"--status", "500"});
    QJDaemonSettings::instance()->set("IsExponentialRetryTimer", false);
    make(server.url());
    EXPECT_EQ(query({gsm(310, 410, 12345, 77)}, {}), 0);
    pvtest::drain();
    EXPECT_TRUE(named("QJNetworkLocationProvider::onLocationRequesterLocationError"));
    EXPECT_TRUE(log.contains("\"QJNetworkLocationProvider::onLocationRequesterLocationError\", "
                             "\"event\":\"activity\", \"this\":\"0x"));
    clock.advance(10);
    pvtest::drain();
    EXPECT_TRUE(named("QJNetworkLocationProvider::onRetryTimer"));
    clock.advance(180);
    EXPECT_TRUE(named("QJNetworkLocationProvider::onPurgeTimer"));
    EXPECT_TRUE(log.contains("\"QJNetworkLocationProvider::onPurgeTimer\", \"event\":\"activity\""));
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
}

TEST_F(QJNetworkLocationProviderTest, PendingListsOverflowAndAreTrimmedWhenAQueryIsGivenUp) {
    make("https://127.0.0.1:1/qjls/wloc");
    std::vector<Cell> many;
    for (int i = 0; i < 301; ++i)
        many.push_back(gsm(310, 410, i, 1));
    fExternal->reachability = 0;
    fSilo->sync([&] { fProvider->onCompanionConnected(true); });
    // Each check in the query's own silo turn, before its failure can arrive.
    fSilo->sync([&] {
        EXPECT_EQ(fProvider->queryLocations(many, {}, {}, {}, {}, true, false, false), 0);
        EXPECT_EQ(fProvider->pendingGsm().size(), 0u); // more than 300: emptied
    });
    pvtest::drain();

    many.resize(100);
    fSilo->sync([&] {
        EXPECT_EQ(fProvider->queryLocations(many, {}, {}, {}, {}, true, false, false), 1);
        EXPECT_EQ(fProvider->pendingGsm().size(), 100u);
    });
    pvtest::drain(); // refused connection, no reachability: given up and trimmed
    fSilo->sync([&] {
        ASSERT_EQ(fProvider->pendingGsm().size(), 60u);
        EXPECT_EQ(fProvider->pendingGsm().begin()->first.CI, 40); // the smallest keys go first
    });
}

TEST_F(QJNetworkLocationProviderTest, NearbyAnswersAreStoredUnderTheirFenceKeys) {
    FakeLocationServer server(fCertificates, {});
    make(server.url());
    QJDaemonLocation where;
    where.coordinate = {37.3318, -122.0312};
    EXPECT_EQ(onSilo([&] { return fProvider->queryNearbys(where, {7, 8}); }), 0);
    pvtest::drain();
    fSilo->sync([&] {
        auto ap = fProvider->storedAccessPoint(mac("00:0a:1b:2c:3d:4e"));
        ASSERT_TRUE(ap);
        EXPECT_EQ(ap->fenceKeys, (std::set<int32_t>{7, 8}));
        // Not asked for and on no channel 1 to 14: not stored.
        EXPECT_FALSE(fProvider->storedAccessPoint(mac("02:1b:01:2c:25:4e")));
    });
    EXPECT_EQ(fProvider->published, (std::vector<std::string>{"1 0 2 0", "2 0 2 0"}));

    FakeLocationServer failing(fCertificates, {"--status", "503"});
    fSilo->sync([&] { fProvider.reset(); });
    make(failing.url());
    EXPECT_EQ(onSilo([&] { return fProvider->queryNearbys(where, {9}); }), 0);
    pvtest::drain();
    EXPECT_EQ(fProvider->published, std::vector<std::string>{"3 0 0 0"});
}

// A nearby query whose answer holds no access point (none known around the place) is no longer in
// flight once it finished: its fence keys go with it, as with an answer or a failure.
TEST_F(QJNetworkLocationProviderTest, ANearbyAnswerWithoutAccessPointsForgetsItsFenceKeys) {
    FakeLocationServer server(fCertificates, {"--unknown"});
    make(server.url());
    QJDaemonLocation where;
    where.coordinate = {37.3318, -122.0312};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(onSilo([&] { return fProvider->queryNearbys(where, {7}); }), i);
    EXPECT_EQ(onSilo([&] { return fProvider->nearbyQueriesInFlight(); }), 3u);
    pvtest::drain();
    // The three answers come over their own connections, in whatever order the server ends them.
    std::vector<std::string> published = fProvider->published;
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"2 0 0 0", "2 1 0 0", "2 2 0 0"}));
    EXPECT_EQ(onSilo([&] { return fProvider->nearbyQueriesInFlight(); }), 0u);
}

TEST_F(QJNetworkLocationProviderTest, OldEntriesArePurgedOnTheTimerAndPendingItemsAgeOut) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    FakeLocationServer server(fCertificates, {});
    make(server.url());
    EXPECT_EQ(query({gsm(310, 410, 12345, 77)}, {}), 0);
    pvtest::drain();
    fSilo->sync([&] { EXPECT_TRUE(fProvider->serverLocation(gsm(310, 410, 12345, 77))); });
    // The purge runs on the persistent timer: first after 180 s, then every five hours.
    clock.advance(181);
    EXPECT_TRUE(log.contains("setTimerWithInterval, NetworkLocationPurgeTimer, interval, 18000.0"));
    // Six days later the first purge after them (every five hours) removes the entry.
    clock.advance(518400 + 18000 + 200);
    fSilo->sync([&] { EXPECT_FALSE(fProvider->serverLocation(gsm(310, 410, 12345, 77))); });
}

// The Wi-Fi tiles' response listener as the provider calls it: the server locates two of the scan's
// access points in one 0.05 degree tile, so that tile is asked for once, at the first one's position.
TEST_F(QJNetworkLocationProviderTest, TheTileOfTwoLocatedAccessPointsIsAskedForByTheResponseListener) {
    FakeLocationServer server(fCertificates, {});
    make(server.url());
    std::mutex mutex;
    std::vector<std::pair<double, int32_t>> asked;
    QJWifiServerResponseListener listener(nullptr, [&](double lat, double, const QJTileFileDownloadDetails& d) {
        std::lock_guard<std::mutex> lock(mutex);
        asked.emplace_back(lat, d.numNeighbors);
    });
    fSilo->sync([&] { fProvider->addResponseListener(&listener); });
    EXPECT_EQ(query({}, {mac("00:0a:1b:2c:3d:4e"), mac("02:1b:00:2c:00:4e"), mac("0e:0e:0e:0e:0e:0e")}), 0);
    EXPECT_TRUE(pvtest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !asked.empty();
    }));
    pvtest::drain();
    fSilo->sync([&] { fProvider->removeResponseListener(&listener); });
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0].first, 37.33182, 1e-6);
    EXPECT_EQ(asked[0].second, 3);
}

}  // namespace qj_network_location_provider_tests
