// The engine: event names, the update request record, what apply logs, refused records, random input.
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1EventBytes.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJIWifiTileSearchDelegate.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi1_system_logic_tests {

using namespace wifi1test;

// A value outside the known range still gets a text instead of a failure, and the text differs by
// function: "-" for event 29, "none" for request type 6, "" for outcome 6 and "na" for reason 9.
// Request types 0 and 6 both read "none", so the text can't tell no request from an unknown one.
TEST(QJWifi1SystemLogic, EventAndRequestNames) {
    EXPECT_STREQ(Ev::eventName(Ev::EventUnion{}), "None");
    EXPECT_STREQ(Ev::eventName(Ev::EventUnion{Ev::Wifi::Scan{}}), "Wifi::Scan");
    EXPECT_STREQ(Ev::eventName(Ev::EventUnion{Ev::Tiles::WifiTileDownload{}}), "Tiles::WifiTileDownload");
    EXPECT_STREQ(Ev::eventName(29), "-");
    EXPECT_STREQ(Request::typeName(0), "none");
    EXPECT_STREQ(Request::typeName(6), "none");
    EXPECT_STREQ(Request::typeName(4), "associate");
    EXPECT_STREQ(Request::outcomeName(5), "reset");
    EXPECT_STREQ(Request::outcomeName(6), "");
    EXPECT_STREQ(Ev::LocationRequest::reasonName(9), "na");
}

// A reset ends the request but leaves its low-priority and urgent flags set. Code that reuses the
// record has to set both flags itself if the next request differs.
TEST(QJWifi1SystemLogic, RequestResetKeepsPriorityAndUrgency) {
    Request r(Request::kTypeAssociate, true, kNow);
    r.setUrgent(true);
    r.setNumOfRequestedScans(2);
    r.reset();
    EXPECT_FALSE(r.isActive());
    // -1 marks a request without a time; 0 would be a valid absolute time.
    EXPECT_EQ(r.getTimestamp(), -1);
    EXPECT_EQ(r.getNumOfRequestedScans(), 0);
    EXPECT_TRUE(r.isLowPriority() && r.isUrgent());
    // Searching backwards from position 0 can match at the start only, so this is a prefix check.
    // The age that follows is left open.
    EXPECT_EQ(Request(2, true, 5)
                  .toString()
                  .rfind("Request, type, 2 lowPriority, 1 urgent, 0 numOfRequestedScans, 0 "
                         "timestamp, 5.0, age, ",
                         0),
              0u);
}

TEST(QJWifi1SystemLogic, ApplyLogsItsInputAndTheRequestOnEveryCall) {
    // The capture must exist before the first apply, and debug level is asked for so that the
    // debug lines count too.
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    Harness h;
    Types::SystemState s = baseState();
    h.apply(Ev::System::BatterySaverMode{true}, s);
    // The state goes in by const reference and the first result is dropped, so the second call
    // starts from exactly the same state. That makes it the call in which nothing changes.
    h.apply(Ev::System::BatterySaverMode{true}, s);
    EXPECT_EQ(capture.count("@WifiLogic, applyInput, System::BatterySaverMode"), 2u);
    EXPECT_EQ(capture.count("@WifiLogic, setoutputs"), 2u);
    EXPECT_EQ(capture.count("\"msg\":\"QJWifi1SystemLogic::apply\""), 2u);
    EXPECT_EQ(capture.count("wifi location update request state change"), 2u) << "also when nothing changed";
}

// The access points chosen for a fix are counted on the flow's own line: a 5 GHz one is fresh but left out.
TEST(QJWifi1SystemLogic, TheSelectionOfAScanIsLoggedAsTheFlowsHistoryLine) {
    pvtest::LogCapture capture;
    Harness h;
    Types::SystemState s = baseState();
    // Both records are fresh, but the second is on channel 36. The line therefore reads history 2,
    // fresh 2, 2ghz 1.
    h.apply(scan({ap(0x0a1b2c3d4e01), ap(0x0a1b2c3d4e02, -70, 36)}), s);
    EXPECT_TRUE(capture.contains("@WifiFlow, vuv, history, 2, fresh, 2, 2ghz, 1, agethresh, 5,"));
}

// One malformed record must not cost the whole scan. Each row sends a bad record beside the good
// address 1, and the good one has to reach both the history and the last used scan alone.
TEST(QJWifi1SystemLogic, MalformedScanRecordsAreRefusedWithALogLine) {
    pvtest::LogCapture capture;
    Harness h;
    // Address 1 has a known location, so the good half of each scan is an ordinary, locatable
    // access point.
    h.store->add(1, 37, -122);
    double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        AccessPoint ap;
        const char* why;
    };
    // The second address is 2^48 + 1, the smallest kind of value that passes a test for zero yet
    // doesn't fit a hardware address. NaN has rows of its own because it compares false with any
    // bound, so a plain range check could let it through.
    const Row rows[] = {
        {"no address", ap(0), "bad hardware address"},
        {"address beyond 48 bits", ap(0x1000000000001ull), "bad hardware address"},
        {"NaN time stamp", ap(7, -60, 6, nan), "bad time stamp"},
        {"negative age", ap(8, -60, 6, kNow, -3), "bad age"},
        {"NaN age", ap(9, -60, 6, kNow, nan), "bad age"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Two reasons are shared by two rows each. Without clearing, the line logged for one row
        // could satisfy the next.
        capture.clear();
        // A fresh state for each row keeps the history at this scan's records; a carried-over
        // state would add earlier ones.
        Types::SystemState s = baseState();
        Output o = h.apply(scan({ap(1), row.ap}), s);
        EXPECT_TRUE(capture.contains(row.why));
        EXPECT_FALSE(capture.contains(row.ap.fMac.toString())) << "addresses stay private";
        EXPECT_EQ(o.state.wifiScanHistory.size(), 1u);
        EXPECT_EQ(o.state.lastUsedScan.accessPoints.size(), 1u);
    }
    // An age of -1 means none was given: kept.
    Output kept = h.apply(scan({ap(1), ap(2, -60, 6, kNow, -1)}), baseState());
    // Both records stay, so the age check has to tell -1 from other negative ages such as the -3
    // above.
    EXPECT_EQ(kept.state.wifiScanHistory.size(), 2u);

    // A scan-buffer group left empty disappears; a bad association is no association.
    Ev::Wifi::ScanBuffer buffer{{{ap(0)}, {ap(3)}}};
    // The first group holds only address 0 and is emptied by the clean-up, the second keeps
    // address 3: two groups go in and one comes out. The result is again an event union, and
    // std::get throws if the event changed its kind.
    auto cleaned = std::get<Ev::Wifi::ScanBuffer>(QJWifi1SystemLogic::sanitizedEvent(buffer));
    EXPECT_EQ(cleaned.scanGroups.size(), 1u);
    Output link = h.apply(Ev::Wifi::LinkStatus{ap(0, -50, 6)}, baseState());
    EXPECT_FALSE(link.state.associatedAp.hasAccessPoint());
}

// A stored location with one value that isn't finite must be left out of the position without
// spoiling it. Address 5 carries the bad record and the stronger signal, address 6 a good record,
// so a position still has to come out.
TEST(QJWifi1SystemLogic, MalformedServerAnswersAreNeverUsed) {
    pvtest::LogCapture capture;
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* name;
        double lat, lon, alt, hacc, vacc;
    };
    const Row rows[] = {
        {"NaN latitude", nan, -122, 0, 30, 10},          {"NaN accuracy", 37, -122, 0, nan, 10},
        {"infinite longitude", 37, inf, 0, 30, 10},      {"NaN altitude", 37, -122, nan, 30, 10},
        {"NaN vertical accuracy", 37, -122, 0, 30, nan},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new harness for each row gives it a store of its own, so no location from another row
        // can help.
        Harness h;
        h.store->known.insert_or_assign(QJMacAddress(5),
                                        QJWifiAPLocation(QJMacAddress(5), row.lat, row.lon, row.alt, row.hacc,
                                                         row.vacc, kNow, 100, 6, 0, 80));
        h.store->add(6, 37.0001, -122);
        Types::SystemState s = baseState();
        s.lastPxrRequestTime = kNow - 100;
        Output o = h.apply(scan({ap(5, -40), ap(6, -70)}), s);
        // The lines below dereference the optional, so the test has to stop here if no position
        // came out.
        ASSERT_TRUE(o.locationToNotify);
        EXPECT_EQ(o.locationToNotify->first.confidence, 65) << "only the sound record was used";
        // A NaN or infinity that slipped into the averaging would show up here, since arithmetic
        // carries it through to the result.
        EXPECT_TRUE(std::isfinite(+o.locationToNotify->first.altitude));
        EXPECT_TRUE(capture.contains("@WifiVuv, refused malformed ap location"));
    }
}

// Feeds random bytes to the event driver; surviving is the main thing tested. The seed is constant
// and the generator's sequence is set by the standard, so a failing input comes back on the next
// run.
TEST(QJWifi1SystemLogic, BoundedRandomEventsNeverEndTheProcess) {
    std::mt19937 random(20261227);
    std::vector<uint8_t> bytes;
    size_t events = 0;
    for (int trial = 0; trial < 300; ++trial) {
        // Lengths run from 0 to 2047, so empty input and events cut short are covered as well.
        bytes.resize(random() % 2048);
        for (auto& b : bytes)
            b = uint8_t(random());
        events += runEventsFrom(bytes.data(), bytes.size());
    }
    // Guards against a driver that gives up early and so tests nothing: 300 trials have to yield
    // more than three events each on average.
    EXPECT_GT(events, 1000u);
}

namespace {
// A process-wide service as the adapter sees it: answers from a map, counts the calls.
struct CountingService : QJIWifiAccessPointLocationService {
    QJWifiAPLocationMap known;
    // Raised by both lookup methods, because the server-answer lookup goes through the general
    // one.
    int calls = 0;
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation&, double) override {
        ++calls;
        QJWifiAPLocationMap out;
        // An unknown address is left out of the answer rather than given an empty record, so
        // callers see it by its absence.
        for (const auto& mac : macs)
            if (auto it = known.find(mac); it != known.end())
                out.emplace(mac, it->second);
        return out;
    }
    double lastPxrSaveTime() override { return 0; }
    QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                       double now) override {
        return findLocationsOfMacAddresses(macs, {}, now);
    }
    QJWifiTileSearchResult findCentroidsInTiles(const std::vector<QJMacAddress>&, const QJDaemonLocation&,
                                                uint32_t, double) override {
        std::abort(); // the logic never searches tiles itself
    }
};
} // namespace

// The same question is asked twice with a cache clear in between, then an empty one. Each has to
// reach the service, which makes three calls.
TEST(QJWifi1Lookup, NoCacheAdapterForwardsEveryCall) {
    auto service = std::make_shared<CountingService>();
    service->known.insert_or_assign(QJMacAddress(1),
                                    QJWifiAPLocation(QJMacAddress(1), 1, 2, 0, 30, -1, 0, 100, 6, 0, 70));
    QJNoCacheLookupWifiAccessPointLocationService adapter(service);
    auto first = adapter.findLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2)}, {}, kNow);
    adapter.clearCache();
    auto second = adapter.findLocationsOfMacAddresses({QJMacAddress(1), QJMacAddress(2)}, {}, kNow);
    // Two addresses were asked for, but the service knows only address 1.
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(second.size(), 1u);
    // An empty address list is forwarded too and counts as the third call.
    EXPECT_TRUE(adapter.findPxrLocationsOfMacAddresses({}, kNow).empty());
    EXPECT_EQ(service->calls, 3) << "nothing kept between calls";
}

namespace {
// The stores as the lookup sees them, plus one address nobody asked for in every answer and the hint
// each call was given.
struct ChattyStore : FakeAccessPoints {
    // Grows by one in step with the base class's allSourcesCalls, so the same index in both
    // belongs to the same lookup.
    std::vector<QJDaemonLocation> hints;
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation& hint, double now) override {
        hints.push_back(hint);
        // The qualified name calls the base version, which also records the addresses. An
        // unqualified call would recurse without end.
        QJWifiAPLocationMap out = FakeAccessPoints::findLocationsOfMacAddresses(macs, hint, now);
        // Added after the base answer, so the extra address is there even when nothing asked for
        // is known.
        out.insert_or_assign(QJMacAddress(0x99),
                             QJWifiAPLocation(QJMacAddress(0x99), 1, 1, 0, 20, -1, kNow, 50, 1, 0, 70));
        return out;
    }
};
} // namespace

// Runs the lookup policy over several event kinds and checks three things: whether the store is
// asked at all, how the answers are sorted into valid, invalid and not in the database, and
// whether a located access point takes signal, channel and time from the latest scan entry.
TEST(QJWifi1Lookup, SortsOnlyTheSelectionAndStampsOnlyWhatAScanSaw) {
    const QJMacAddress associated(0x0a00000000aa);
    struct Row {
        const char* name;
        Ev::EventUnion event;
        bool shouldUseWifiScan;
        Types::MacSet selection;
        // Adds an associated access point that is not part of the selection but is known to the
        // store.
        bool withAssociated;
        // Lookups the store must have seen. With 0 the policy has to leave its whole output empty.
        size_t expectedCalls;
        // True where the scan entry's details must replace those of the stored record.
        bool stamped;
    };
    const Types::MacSet one2{QJMacAddress(1), QJMacAddress(2)};
    // The scan-buffer row selects nothing, yet one lookup is expected: its addresses come from the
    // buffer's own groups. Its record has signal -77 and channel 3, values that must not turn up
    // in the result.
    const Row rows[] = {
        {"scan", scan({ap(1), ap(2)}), true, one2, true, 1, true},
        {"scan the policy may not use", scan({ap(1), ap(2)}), false, one2, true, 0, false},
        {"scan without selection or associated access point", scan({}), true, {}, false, 0, false},
        {"location request", locationRequest(Request::kTypeClientUpdate), true, one2, true, 1, true},
        {"server answer", Ev::PxrResponse::WifiFinished{1, 2}, true, one2, true, 1, true},
        {"scan buffer", Ev::Wifi::ScanBuffer{{{ap(1, -77, 3, kNow - 7), ap(2)}}}, true, {}, false, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pvtest::LogCapture capture({}, kPVLogTypeDebug);
        auto store = std::make_shared<ChattyStore>();
        store->add(1, 37.0, -122.0); // the store's scan details: channel 6, no scan time
        store->add(associated.toUInt64(), 37.1, -122.1);
        Policies::WifiApLookup::Input in;
        // The input keeps a pointer to the event, so this copy has to outlive the visit below.
        Ev::EventUnion event = row.event;
        in.event = &event;
        in.macAddresses = row.selection;
        // Scan entries for both addresses even where nothing is selected: a scan-buffer lookup must not
        // take them.
        for (uint64_t mac : {1, 2})
            in.mostRecentScanEntryForMac.emplace(QJMacAddress(mac), ap(mac, -42, 11, kNow - 0.5));
        in.locationHint = validLocation(37, -122, 50, kNow - 1);
        if (row.withAssociated)
            in.associatedAp = Types::AssociatedAp(ap(associated.toUInt64(), -40, 6));
        in.currentTime = kNow;
        in.isLocationServicesEnabled = true;
        in.shouldUseWifiScan = row.shouldUseWifiScan;
        in.shouldComputeLocationFromLocationUpdateEvent = true;
        in.hasLocationClients = true;
        Policies::WifiApLookup::HandleEvent handler(in, store);
        const auto out = std::visit(handler, event);

        // An assertion rather than an expectation, because the code below reads the first call and
        // its hint by index.
        ASSERT_EQ(store->allSourcesCalls.size(), row.expectedCalls);
        if (row.expectedCalls == 0) {
            EXPECT_TRUE(out.validApLocations.empty() && out.invalidMacs.empty() && out.notInDbMacs.empty() &&
                        !out.centroidForAssociatedAp);
            continue;
        }
        // The unary plus hands the check a copy of the value instead of a reference to the field.
        EXPECT_EQ(+store->hints[0].horizontalAccuracy, 50.0) << "the location hint narrows the search";
        EXPECT_FALSE(out.validApLocations.count(QJMacAddress(0x99)) ||
                     out.invalidMacs.count(QJMacAddress(0x99)) || out.notInDbMacs.count(QJMacAddress(0x99)))
            << "an address nobody asked for is not sorted";
        // Stops the test before at() would throw for a missing address.
        ASSERT_TRUE(out.validApLocations.count(QJMacAddress(1)));
        const QJWifiAPLocation& located = out.validApLocations.at(QJMacAddress(1));
        // When stamped, address 1 takes -42, channel 11 and kNow - 0.5 from the scan entry.
        // Otherwise it keeps the stored channel 6 and scan time 0, and its signal reads -100.
        EXPECT_EQ(located.rssi(), row.stamped ? -42 : -100);
        EXPECT_EQ(located.channel(), row.stamped ? 11 : 6);
        EXPECT_EQ(located.scanTime(), row.stamped ? kNow - 0.5 : 0);
        // Address 2 was asked for but is not in the store. The buffer row expects it too, which
        // shows that its addresses were looked up.
        EXPECT_EQ(out.notInDbMacs, Types::MacSet{QJMacAddress(2)});
        if (row.withAssociated) {
            // Two selected addresses plus the associated one make three in a single call, so the
            // association costs no second lookup.
            EXPECT_EQ(store->allSourcesCalls[0].size(), 3u) << "asked together with the selection";
            ASSERT_TRUE(out.centroidForAssociatedAp);
            EXPECT_EQ(out.centroidForAssociatedAp->macAddress(), associated);
            EXPECT_FALSE(out.validApLocations.count(associated)) << "its answer is its centroid only";
            // The logged total is 2, not 3: the associated address is looked up but not counted
            // with the selection.
            EXPECT_TRUE(capture.contains("@WifiVuv, lookup, 2, valid, 1, invalid, 0, notInDb, 1"));
        } else {
            EXPECT_FALSE(out.centroidForAssociatedAp);
        }
    }
}

// The default server-query rules in their order, each row named by the reason it must log.
TEST(QJWifi1Server, DefaultQueryRulesInOrder) {
    auto macs = [](std::initializer_list<uint64_t> values) {
        Types::MacSet out;
        for (uint64_t v : values)
            out.insert(QJMacAddress(v));
        return out;
    };
    // One situation and the decision it must lead to. The fields up to the channel are input, the
    // last two are the expected result.
    struct Row {
        const char* reason; // "" when nothing may be logged
        bool watch;
        int32_t requestType;
        int32_t queryType;
        // Seconds since the last query. The client update at 2 is blocked as too soon, while the
        // emergency rows at 1 still get a decision.
        double sinceLastQuery;
        int32_t used; // access points in the computed position
        double accuracy;
        Types::MacSet valid, notInDb;
        int32_t associatedChannel; // 0: not associated
        bool query;
        // Addresses the query must ask for; compared only when a query is made.
        size_t candidates;
    };
    const int32_t update = Request::kTypeClientUpdate, cpi = Request::kTypeCpi,
                  emergency = Request::kTypeEmergency, none = 0;
    // The first rule that applies decides, so a row may also meet later ones. Some rows differ in
    // little: an emergency queries with 8 access points used but not with 9. An associated access
    // point on channel 6 joins the one unknown address, giving 2 candidates, while on channel 36
    // it is left out, giving 1. Accuracy 80 meets the stop criteria, 150 goes on to comparing
    // known with unknown.
    const Row rows[] = {
        {"", false, none, 0, 10, 0, -1, {}, macs({1}), 0, false, 0},
        {"blocking #pxrquery, too soon", false, update, 0, 2, 0, -1, {}, macs({1}), 0, false, 0},
        {"query_entire_scan", false, update, 1, 10, 4, 20, macs({1, 2, 3, 4}), {}, 0, true, 5},
        {"emergency_above_thresh", false, emergency, 0, 1, 9, 20, macs({1}), {}, 0, false, 0},
        {"emergency_below_thresh", false, emergency, 0, 1, 8, 20, macs({1}), {}, 0, true, 0},
        {"watch_single_ap_fix", true, update, 0, 10, 1, 100, macs({1}), macs({2, 3}), 6, false, 0},
        {"associated_has_no_centroid_info", true, update, 0, 10, 0, -1, {}, macs({2}), 6, true, 2},
        {"known_lt_desired", true, update, 0, 10, 0, -1, {}, macs({2}), 36, true, 1},
        {"associated_has_no_centroid_info", false, update, 0, 10, 4, 50, macs({1}), macs({2}), 11, true, 2},
        {"stop_criteria_met", false, update, 0, 10, 4, 80, macs({1}), macs({2, 3, 4, 5}), 36, false, 0},
        {"known_gte_unknown", false, update, 0, 10, 4, 150, macs({1, 2, 3, 4}), macs({5}), 0, false, 0},
        {"known_lt_desired", false, update, 0, 10, 4, 150, macs({1}), macs({2, 3}), 0, true, 2},
        {"cpi", false, cpi, 0, 10, 0, -1, {}, macs({2}), 0, false, 0},
        {"default", false, update, 0, 10, 0, -1, macs({1, 2, 3, 4}), macs({5}), 0, false, 0},
    };
    // The reason is logged as a private string: shown here to tell the rules apart.
    const bool showed = PVLogShowPrivate();
    // The setting outlives this test, which is why the old value was read first and is put back
    // after the loop.
    PVLogSetShowPrivate(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        pvtest::LogCapture capture({}, kPVLogTypeDebug);
        auto platform = std::make_shared<FakePlatform>();
        platform->watch = row.watch;
        Policies::PxrQuery::Input in;
        in.currentTime = kNow;
        in.lastPxrRequestTime = kNow - row.sinceLastQuery;
        // Without a request type the default request stays in place and there are no clients
        // either; that is the row in which nothing may be logged.
        if (row.requestType != none)
            in.currentLocationUpdateRequest = Request(row.requestType, false, kNow - 1);
        in.pxrQueryType = row.queryType;
        in.hasLocationClients = row.requestType != none;
        if (row.associatedChannel)
            in.associatedAp = Types::AssociatedAp(ap(0x0a00000000aa, -40, row.associatedChannel));
        // These five addresses are what an entire-scan query asks for. That row expects 5
        // candidates although its known and unknown sets name only four.
        for (uint64_t mac = 1; mac <= 5; ++mac)
            in.lastUsedScan.accessPoints.emplace(QJMacAddress(mac), ap(mac));
        in.validMacs = row.valid;
        in.notInDbMacs = row.notInDb;
        in.computedLocation.numberOfVuvUsedInCalculation = row.used;
        in.computedLocation.location.horizontalAccuracy = row.accuracy;
        Policies::PxrQuery::HandleEvent handler(in, platform);
        // Calls the rules directly instead of visiting an event, so only their own decision and
        // log line are tested.
        const auto decision = handler.defaultPxrRequestLogicUsedWhenComputingLocation(in);
        EXPECT_EQ(decision.has_value(), row.query);
        if (*row.reason == 0) {
            EXPECT_FALSE(capture.contains("pxrquery"));
            continue;
        }
        // A row whose reason holds the tag gives the blocking line itself. It must come without a
        // do_query line, because no rule was weighed.
        if (std::string(row.reason).find("#pxrquery") != std::string::npos) {
            EXPECT_TRUE(capture.contains(row.reason));
            EXPECT_FALSE(capture.contains("do_query"));
            continue;
        }
        // For the row with 1 known and 2 unknown addresses this reads "#pxrquery, do_query, 1,
        // reason, known_lt_desired".
        EXPECT_TRUE(capture.contains(std::string("#pxrquery, do_query, ") + (row.query ? "1" : "0") +
                                     ", reason, " + row.reason));
        if (decision) {
            EXPECT_EQ(decision->macAddresses.size(), row.candidates);
            // Query type 0 allows the cache and asks for nearby access points; type 1, the entire
            // scan, does neither.
            EXPECT_EQ(decision->useCache, row.queryType == 0);
            EXPECT_EQ(decision->queryNearbys, row.queryType != 1);
        }
    }
    // The loop uses expectations only, so a failed row still gets here. An assertion inside it
    // would return early and leave private text switched on for later tests.
    PVLogSetShowPrivate(showed);
}

// Plays a whole emergency by hand: state change, location request, scan, server request, server
// answer. The logic returns its new state and follow-up events instead of acting on them, so the
// test feeds each output into the next call, as a driver has to.
TEST(QJWifi1Sequence, EmergencyFromScanRequestToServerReply) {
    Harness h;
    // Addresses 1 to 3 are known from the start. Address 4 is added only when the server has
    // answered.
    for (uint64_t mac = 1; mac <= 3; ++mac)
        h.store->add(mac, 37.0 + double(mac) * 1e-4, -122.0, 25);
    Types::SystemState s = baseState();
    Output on = h.apply(Ev::Emergency::StateChange{1}, s);
    ASSERT_TRUE(on.newLocationRequest);
    // The state change merely produces the request; the scan is asked for once that request is
    // applied as an event.
    Output asked = h.apply(*on.newLocationRequest, on.state);
    EXPECT_EQ(asked.state.emergency.state, 1);
    ASSERT_TRUE(asked.wifiScanRequest);
    EXPECT_EQ(asked.wifiScanRequest->scanType, QJWifiService_Type::kScanTypeNormal);

    Types::SystemState next = asked.state;
    // Time moves only when the test moves it, so the scan records below carry this new time as
    // well.
    next.currentTime += 2;
    Output reply = h.apply(scan({ap(1, -50, 6, next.currentTime), ap(2, -55, 6, next.currentTime),
                                 ap(3, -60, 6, next.currentTime), ap(4, -65, 6, next.currentTime)},
                                next.currentTime),
                           next);
    // The emergency goes from 1 to 3 within one call, because the same scan both answers the
    // request and triggers the server query.
    EXPECT_EQ(reply.state.emergency.state, 3) << "scan reply, then the server request";
    EXPECT_EQ(reply.state.emergency.anyFixTime, next.currentTime);
    ASSERT_TRUE(reply.pxrRequest);
    // Three known addresses and the unknown one: an emergency asks for the known ones again.
    EXPECT_EQ(reply.pxrRequest->macAddresses.size(), 4u) << "the whole scan";
    EXPECT_TRUE(reply.locationToNotify);

    Output sent = h.apply(Ev::PxrRequest::NetworkLocationProviderResults{9, 0}, reply.state);
    Types::SystemState answered = sent.state;
    answered.currentTime += 1;
    // The answer has to be in the store before the finished event is applied, since the logic
    // looks the locations up there.
    h.store->add(4, 37.0005, -122.0, 25);
    Output done = h.apply(Ev::PxrResponse::WifiFinished{9, 4}, answered);
    EXPECT_EQ(done.state.emergency.state, 5);
    EXPECT_EQ(done.state.emergency.pxrReplyTime, answered.currentTime);
    // The answered emergency ends the request and sets the query type back to 0, so nothing of it
    // leaks into the next one.
    EXPECT_FALSE(done.state.currentLocationUpdateRequest.isActive());
    EXPECT_EQ(done.state.pxrQueryType, 0);
    ASSERT_TRUE(done.locationToNotify);
    EXPECT_EQ(done.locationToNotify->first.confidence, 71);
}

// Each statement runs in a child process, so the expected abort leaves this one alive and the
// second check still runs. The suite name's DeathTest ending makes GoogleTest run it ahead of the
// other suites.
TEST(QJWifi1SystemLogicDeathTest, BrokenInvariantsEndTheProcess) {
    Types::AssociatedAp associated(ap(1, -50, 6));
    EXPECT_DEATH(associated.isMovingAp(), "assertion failure");
    Harness h;
    Types::SystemState s = baseState();
    s.isLocationServicesEnabled = true;
    Ev::Wifi::ScanBuffer buffer{{{ap(1)}}};
    Policies::PostPositionCalculationStateUpdate::Input in;
    // The scan-buffer update is called without an event and has to stop at its assertion rather
    // than carry on.
    in.event = nullptr;
    in.state = s;
    EXPECT_DEATH(Policies::PostPositionCalculationStateUpdate::HandleEvent::updateScanBuffer(
                     in, buffer.scanGroups, false),
                 "assertion failure");
}

}  // namespace qj_wifi1_system_logic_tests
