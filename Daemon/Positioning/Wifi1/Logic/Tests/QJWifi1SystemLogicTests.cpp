// The engine: event names, the update request record, what apply logs, refused records, random input.
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1EventBytes.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

using namespace wifi1test;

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

TEST(QJWifi1SystemLogic, RequestResetKeepsPriorityAndUrgency) {
    Request r(Request::kTypeAssociate, true, kNow);
    r.setUrgent(true);
    r.setNumOfRequestedScans(2);
    r.reset();
    EXPECT_FALSE(r.isActive());
    EXPECT_EQ(r.getTimestamp(), -1);
    EXPECT_EQ(r.getNumOfRequestedScans(), 0);
    EXPECT_TRUE(r.isLowPriority() && r.isUrgent());
    EXPECT_EQ(Request(2, true, 5)
                  .toString()
                  .rfind("Request, type, 2 lowPriority, 1 urgent, 0 numOfRequestedScans, 0 "
                         "timestamp, 5.0, age, ",
                         0),
              0u);
}

TEST(QJWifi1SystemLogic, ApplyLogsItsInputAndTheRequestOnEveryCall) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    Harness h;
    Types::SystemState s = baseState();
    h.apply(Ev::System::BatterySaverMode{true}, s);
    h.apply(Ev::System::BatterySaverMode{true}, s);
    EXPECT_EQ(capture.count("@WifiLogic, applyInput, System::BatterySaverMode"), 2u);
    EXPECT_EQ(capture.count("@WifiLogic, setoutputs"), 2u);
    EXPECT_EQ(capture.count("\"msg\":\"QJWifi1SystemLogic::apply\""), 2u);
    EXPECT_EQ(capture.count("wifi location update request state change"), 2u) << "also when nothing changed";
}

TEST(QJWifi1SystemLogic, MalformedScanRecordsAreRefusedWithALogLine) {
    pvtest::LogCapture capture;
    Harness h;
    h.store->add(1, 37, -122);
    double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* name;
        AccessPoint ap;
        const char* why;
    };
    const Row rows[] = {
        {"no address", ap(0), "bad hardware address"},
        {"address beyond 48 bits", ap(0x1000000000001ull), "bad hardware address"},
        {"NaN time stamp", ap(7, -60, 6, nan), "bad time stamp"},
        {"negative age", ap(8, -60, 6, kNow, -3), "bad age"},
        {"NaN age", ap(9, -60, 6, kNow, nan), "bad age"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        capture.clear();
        Types::SystemState s = baseState();
        Output o = h.apply(scan({ap(1), row.ap}), s);
        EXPECT_TRUE(capture.contains(row.why));
        EXPECT_FALSE(capture.contains(row.ap.fMac.toString())) << "addresses stay private";
        EXPECT_EQ(o.state.wifiScanHistory.size(), 1u);
        EXPECT_EQ(o.state.lastUsedScan.accessPoints.size(), 1u);
    }
    // An age of -1 means none was given: kept.
    Output kept = h.apply(scan({ap(1), ap(2, -60, 6, kNow, -1)}), baseState());
    EXPECT_EQ(kept.state.wifiScanHistory.size(), 2u);

    // A scan-buffer group left empty disappears; a bad association is no association.
    Ev::Wifi::ScanBuffer buffer{{{ap(0)}, {ap(3)}}};
    auto cleaned = std::get<Ev::Wifi::ScanBuffer>(QJWifi1SystemLogic::sanitizedEvent(buffer));
    EXPECT_EQ(cleaned.scanGroups.size(), 1u);
    Output link = h.apply(Ev::Wifi::LinkStatus{ap(0, -50, 6)}, baseState());
    EXPECT_FALSE(link.state.associatedAp.hasAccessPoint());
}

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
        Harness h;
        h.store->known.insert_or_assign(QJMacAddress(5),
                                        QJWifiAPLocation(QJMacAddress(5), row.lat, row.lon, row.alt, row.hacc,
                                                         row.vacc, kNow, 100, 6, 0, 80));
        h.store->add(6, 37.0001, -122);
        Types::SystemState s = baseState();
        s.lastPxrRequestTime = kNow - 100;
        Output o = h.apply(scan({ap(5, -40), ap(6, -70)}), s);
        ASSERT_TRUE(o.locationToNotify);
        EXPECT_EQ(o.locationToNotify->first.confidence, 65) << "only the sound record was used";
        EXPECT_TRUE(std::isfinite(+o.locationToNotify->first.altitude));
        EXPECT_TRUE(capture.contains("@WifiVuv, refused malformed ap location"));
    }
}

TEST(QJWifi1SystemLogic, BoundedRandomEventsNeverEndTheProcess) {
    std::mt19937 random(20261227);
    std::vector<uint8_t> bytes;
    size_t events = 0;
    for (int trial = 0; trial < 300; ++trial) {
        bytes.resize(random() % 2048);
        for (auto& b : bytes)
            b = uint8_t(random());
        events += runEventsFrom(bytes.data(), bytes.size());
    }
    EXPECT_GT(events, 1000u);
}
