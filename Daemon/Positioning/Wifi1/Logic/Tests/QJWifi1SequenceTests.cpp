// A whole Wi-Fi fix on the virtual clock: registration, scan, server answer, position, client update
// timer and the next update, with the test standing in for the provider that carries the decisions out.
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1TestSupport.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi1_sequence_tests {

using namespace wifi1test;

namespace {

// Carries decisions out as the provider does: keeps the state and the timer, feeds new requests back.
struct Provider {
    Harness h;
    Types::SystemState state = baseState(PVAbsoluteTimeGetCurrent());
    double timerFireTime = std::numeric_limits<double>::max();
    std::vector<Decisions::WifiScan> scans;
    std::vector<Decisions::PxrRequest> queries;
    std::vector<QJDaemonLocation> published;
    int unavailable = 0;

    void feed(const Ev::EventUnion& event) {
        state.currentTime = PVAbsoluteTimeGetCurrent();
        state.clientUpdateTimerFireTime = timerFireTime;
        Output out = h.apply(event, state);
        state = out.state;
        if (out.clientUpdateTimerDelay)
            timerFireTime = state.currentTime + *out.clientUpdateTimerDelay;
        if (out.cancelClientUpdateTimer)
            timerFireTime = std::numeric_limits<double>::max();
        if (out.wifiScanRequest)
            scans.push_back(*out.wifiScanRequest);
        if (out.pxrRequest)
            queries.push_back(*out.pxrRequest);
        if (out.locationToNotify)
            published.push_back(out.locationToNotify->first);
        unavailable += out.notifyLocationUnavailable;
        if (out.newLocationRequest)
            feed(*out.newLocationRequest);
    }
    Ev::Wifi::Scan scanNow(const std::vector<uint64_t>& macs) const {
        double now = PVAbsoluteTimeGetCurrent();
        std::vector<AccessPoint> aps;
        int rssi = -45;
        for (uint64_t mac : macs)
            aps.push_back(ap(mac, rssi -= 4, 6, now - 0.2));
        return scan(aps, now,
                    scans.empty() ? uint8_t(QJWifiService_Type::kScanTypeNormal) : scans.back().scanType);
    }
};

} // namespace

TEST(QJWifi1Sequence, RegistrationScanServerAnswerPositionTimerNextUpdate) {
    pvtest::VirtualClockScope clock;
    Provider p;
    const std::vector<uint64_t> macs{0x0a0000000001, 0x0a0000000002, 0x0a0000000003, 0x0a0000000004,
                                     0x0a0000000005};

    // A location client registers: an urgent client update starts and asks for a scan.
    p.feed(Ev::Location::LocationOrLocationSpectatorClientRegistration{});
    ASSERT_EQ(p.scans.size(), 1u);
    EXPECT_EQ(p.scans[0].scanType, QJWifiService_Type::kScanTypeStage1);
    EXPECT_TRUE(p.state.currentLocationUpdateRequest.isUrgent());

    // The scan finds five access points the stores do not know: no position, and the server is asked.
    clock.advance(1.5);
    p.feed(p.scanNow(macs));
    EXPECT_EQ(p.unavailable, 1);
    ASSERT_EQ(p.queries.size(), 1u);
    EXPECT_EQ(p.queries[0].macAddresses.size(), 5u);
    EXPECT_EQ(p.scans.size(), 2u) << "the next stage of the client update";
    EXPECT_EQ(p.scans[1].scanType, QJWifiService_Type::kScanTypeStage2);
    double timerAfterScan = p.timerFireTime;
    EXPECT_DOUBLE_EQ(timerAfterScan, PVAbsoluteTimeGetCurrent() + 6);
    p.feed(Ev::PxrRequest::NetworkLocationProviderResults{7, 0});
    EXPECT_EQ(p.state.lastPxrRequestTime, PVAbsoluteTimeGetCurrent());

    // The server answers: the access points are stored and the position follows from the scan history.
    clock.advance(1.0);
    for (size_t i = 0; i < macs.size(); ++i)
        p.h.store->add(macs[i], 37.3318 + double(i) * 2e-4, -122.0312 + double(i) * 1e-4, 30, 120);
    p.feed(Ev::PxrResponse::WifiFinished{7, 5});
    ASSERT_EQ(p.published.size(), 1u);
    const QJDaemonLocation& fix = p.published[0];
    EXPECT_NEAR(+fix.coordinate.latitude, 37.3322, 0.001);
    EXPECT_EQ(+fix.timestamp, PVAbsoluteTimeGetCurrent());
    EXPECT_EQ(fix.confidence, 73);
    EXPECT_EQ(fix.integrity, 50u);
    EXPECT_DOUBLE_EQ(p.timerFireTime, PVAbsoluteTimeGetCurrent()) << "the last fix was old: update now";

    // The timer fires while the device moves: no reissue, a new client update and its scan.
    clock.advance(5);
    p.feed(Ev::OnClientUpdateTimer{});
    ASSERT_EQ(p.scans.size(), 3u);
    EXPECT_EQ(p.state.currentLocationUpdateRequest.getType(), Request::kTypeClientUpdate);
    EXPECT_EQ(p.state.currentLocationUpdateRequest.getNumOfRequestedScans(), 1);

    // The device comes to rest before the fix; its scan sees the now-known access points: a fix from the
    // stores, the request is satisfied.
    p.feed(Ev::Motion::CoarseMovement{2});
    clock.advance(1.5);
    p.feed(p.scanNow(macs));
    ASSERT_EQ(p.published.size(), 2u);
    EXPECT_EQ(p.published[1].confidence, 73);
    EXPECT_FALSE(p.state.currentLocationUpdateRequest.isActive());
    EXPECT_EQ(p.queries.size(), 1u) << "nothing left to ask the server";
    EXPECT_DOUBLE_EQ(p.timerFireTime, PVAbsoluteTimeGetCurrent() + 6);

    // Still at rest: the next timer republishes the last fix instead of scanning.
    clock.advance(6);
    size_t scansBefore = p.scans.size();
    p.feed(Ev::OnClientUpdateTimer{});
    EXPECT_EQ(p.scans.size(), scansBefore);
    ASSERT_EQ(p.published.size(), 3u);
    EXPECT_EQ(+p.published[2].timestamp, PVAbsoluteTimeGetCurrent());
    EXPECT_DOUBLE_EQ(p.timerFireTime, PVAbsoluteTimeGetCurrent() + 15);
}

}  // namespace qj_wifi1_sequence_tests
