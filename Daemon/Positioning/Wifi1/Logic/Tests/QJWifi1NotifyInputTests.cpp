// The input record of the client-notification policy: each field from its source, an owned event and
// batch, and a copy that is a copy; with the power-budget check of significant-change subscriptions.
#include "Daemon/Positioning/GPS/Baseband/QJSLCPowerBudget.h"
#include "Daemon/Positioning/Wifi1/Logic/Policies/QJWifi1Policies.h"
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1TestSupport.h"

#include <gtest/gtest.h>

#include <variant>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi1_notify_input_tests {

using namespace wifi1test;
namespace P = QJ::Wifi1::Policies;

namespace {

// The latitude serves as a label: tests read it back to tell which source a location came from.
Types::ComputedLocation computed(double latitude, int vuv = 3) {
    Types::ComputedLocation c;
    c.location = validLocation(latitude, -122.0, 30, kNow, 4);
    c.numberOfVuvUsedInCalculation = vuv;
    return c;
}

// The inputs of one notification record, with latitudes 1 for the received state, 2 for the
// pre-calculation state, 3 for the post-calculation state and 4 for the calculated position. A
// field taken from the wrong source then shows up as a wrong number.
struct Sources {
    QJ::Wifi1::Input input;
    P::PrePositionCalculationStateUpdate::Output pre;
    P::PositionCalculation::Output position;
    P::PostPositionCalculationStateUpdate::Output post;

    Sources() {
        // Three states that differ in every field read here.
        input.state = baseState(kNow - 10);
        input.state.lastComputedLocation = computed(1);
        input.state.hasLocationClients = false;
        pre.state = baseState(kNow - 5);
        pre.state.lastComputedLocation = computed(2);
        // False here and in the received state but true in the post-calculation state, so the
        // expected true can only come from the latter.
        pre.state.hasLocationClients = false;
        pre.shouldUseWifiScan = true;
        pre.shouldReissueLocationRequest = true;
        post.state = baseState(kNow);
        post.state.lastComputedLocation = computed(3);
        // Set apart from the other two states' times, so the test can tell which clock the
        // record's now was taken from.
        post.state.currentTime = kNow + 1;
        post.state.hasLocationClients = true;
        post.state.hasBystanderClients = true;
        post.state.hasSpectatorClients = false;
        post.state.hasBatchedLocationClients = true;
        post.state.isLocationServicesEnabled = false;
        post.state.isWifiPoweredOn = false;
        post.state.currentLocationUpdateRequest = Request(3, false, kNow);
        position.computedLocation = computed(4);
    }
    // Builds a new record from the sources as they stand at the call; tests change the sources
    // before it to shape the record and after it to check ownership.
    P::NotifyClients::Input make() const {
        return P::NotifyClients::Input(input.event, input, pre, position, post);
    }
};

TEST(WifiNotifyInputTest, EachFieldComesFromItsSource) {
    // A record built without sources: the empty event, location services on, Wi-Fi off, and a
    // computed location whose accuracy of -1 marks it as not set.
    P::NotifyClients::Input defaults;
    EXPECT_EQ(defaults.event.index(), 0u);
    EXPECT_TRUE(defaults.locationServicesEnabled);
    EXPECT_TRUE(defaults.wifiOff);
    EXPECT_EQ(double(defaults.computedLocation.location.horizontalAccuracy), -1);

    Sources s;
    const P::NotifyClients::Input in = s.make();
    EXPECT_TRUE(in.hasLocationClients);
    EXPECT_TRUE(in.hasLocationBystanderClients);
    EXPECT_FALSE(in.hasLocationSpectatorClients);
    EXPECT_TRUE(in.hasWifiLocationBatchedClients);
    EXPECT_EQ(in.currentLocationUpdateRequest.getType(), 3);
    EXPECT_FALSE(in.locationServicesEnabled);
    EXPECT_TRUE(in.wifiOff);
    // Latitude 4 is the position calculation's own result, not the 3 that the post-calculation
    // state holds as its last computed location.
    EXPECT_EQ(double(in.computedLocation.location.coordinate.latitude), 4);
    EXPECT_EQ(double(in.lastLocation.location.coordinate.latitude), 1); // the state the run received
    EXPECT_EQ(in.now, kNow - 5);                                        // the pre-calculation state's time
    EXPECT_TRUE(in.useScan);
    EXPECT_FALSE(in.answerLocationRequest);
    // Follows shouldReissueLocationRequest, which Sources sets in the pre-calculation output.
    EXPECT_TRUE(in.reissueLastLocation);
    EXPECT_TRUE(in.batchedLocations.empty());
}

// Changes the sources after the record is built, then the copy after it is taken. A record or copy
// that still referred to its source would show the change.
TEST(WifiNotifyInputTest, EventAndBatchAreOwnedAndCopied) {
    Sources s;
    Ev::Wifi::ScanBuffer buffer;
    buffer.scanGroups = {{ap(1), ap(2)}, {ap(3)}};
    s.input.event = buffer;
    s.position.batchedComputedLocations = {computed(10), computed(11), computed(12)};
    P::NotifyClients::Input in = s.make();
    // From here the batch of three and the scan buffer event survive only in the record.
    s.position.batchedComputedLocations.clear();
    s.input.event = Ev::OnClientUpdateTimer{};
    ASSERT_EQ(in.batchedLocations.size(), 3u);
    EXPECT_EQ(double(in.batchedLocations[2].location.coordinate.latitude), 12);
    // Index 11 is Wifi::ScanBuffer. The assertion stops the test before std::get below could throw
    // on another alternative.
    ASSERT_EQ(in.event.index(), 11u);
    EXPECT_STREQ(Ev::eventName(in.event), "Wifi::ScanBuffer");

    P::NotifyClients::Input copy(in);
    ASSERT_EQ(copy.event.index(), 11u);
    const auto& groups = std::get<Ev::Wifi::ScanBuffer>(copy.event).scanGroups;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0][1].mac(), ap(2).mac());
    EXPECT_EQ(copy.hasLocationBystanderClients, in.hasLocationBystanderClients);
    EXPECT_EQ(copy.now, in.now);
    EXPECT_EQ(copy.wifiOff, in.wifiOff);
    EXPECT_EQ(copy.lastLocation.location, in.lastLocation.location);
    // Emptying the copy's batch must leave the three entries of the record it was made from.
    copy.batchedLocations.clear();
    EXPECT_EQ(in.batchedLocations.size(), 3u);
}

// The handler is built from the record, which then loses its batch before the handler runs. Both
// locations must still come out, so the handler cannot be reading the caller's record.
TEST(WifiNotifyInputTest, PolicyVisitorKeepsItsOwnCopy) {
    Sources s;
    s.position.batchedComputedLocations = {computed(10), computed(11)};
    P::NotifyClients::Input in = s.make();
    P::NotifyClients::HandleEvent handler(in);
    in.batchedLocations.clear();
    const auto out = handler(Ev::ReprocessWifiScanBuffer{});
    ASSERT_TRUE(out.batchedLocationsToNotify.has_value());
    // Stops the test on a wrong size, since the next line reads element 1.
    ASSERT_EQ(out.batchedLocationsToNotify->size(), 2u);
    EXPECT_EQ(double((*out.batchedLocationsToNotify)[1].coordinate.latitude), 11);
}

// Covers each accepted value, the first one above them, and uint32_t(-1), which is 4294967295 and
// stands for a negative number that was cast.
TEST(SLCPowerBudgetTest, OnlyZeroToTwoAreBudgets) {
    struct Case {
        uint32_t raw;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {2, true}, {3, false}, {uint32_t(-1), false}};
    for (const auto& c : cases) {
        // Declared inside the loop so that the 2 accepted in one case cannot carry over into the
        // rejected 3 that follows; after a rejection the budget must read 0.
        uint32_t budget = 0;
        EXPECT_EQ(QJSLCPowerBudgetFromInt(c.raw, budget), c.ok) << c.raw;
        EXPECT_EQ(budget, c.ok ? c.raw : 0u) << c.raw;
    }
}

} // namespace

}  // namespace qj_wifi1_notify_input_tests
