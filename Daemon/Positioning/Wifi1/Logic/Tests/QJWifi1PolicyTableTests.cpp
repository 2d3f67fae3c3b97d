// Each policy's cases driven through the whole logic: one event in, the next state and the decisions out.
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1TestSupport.h"
#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi1_policy_table_tests {

using namespace wifi1test;

namespace {

// The scan types as uint8_t, the form in which the cases hand them to scan() and ScanErrorBusy and
// compare them with wifiScanRequest->scanType.
constexpr uint8_t kFast = QJWifiService_Type::kScanTypeFast;
constexpr uint8_t kStage1 = QJWifiService_Type::kScanTypeStage1;
constexpr uint8_t kStage2 = QJWifiService_Type::kScanTypeStage2;
constexpr uint8_t kNormal = QJWifiService_Type::kScanTypeNormal;
constexpr uint8_t kChannel = QJWifiService_Type::kScanTypeChannel;

// Builds a request that is already in flight, to be stored in currentLocationUpdateRequest. By
// default one scan has been asked for and the time stamp is 1 s before kNow, so the event under
// test arrives after the request. The scan count matters: a client update with one scan asked goes
// on to another stage when nothing is located, and with two it is reset.
Request active(int32_t type, int scans = 1, double timestamp = kNow - 1) {
    Request r(type, false, timestamp);
    r.setNumOfRequestedScans(scans);
    return r;
}

// One case: a state, an event, what must hold of the output.
struct Case {
    // Goes into SCOPED_TRACE, so it is what tells one failing row from another in the test log.
    std::string name;
    // May be null, and then the base state is used as it stands. It also gets the harness, because
    // some cases have to fill the store or turn the platform into a watch before the event is
    // applied.
    std::function<void(Types::SystemState&, Harness&)> setup;
    Ev::EventUnion event;
    // Must be set: runCases calls it without a test, and calling an empty std::function throws
    // std::bad_function_call. The harness comes along so that a check can look at the store calls
    // the event caused.
    std::function<void(const Output&, const Harness&)> check;
};

// Every case gets a harness and a base state of its own, so stored access points and recorded
// calls do not carry over and the rows can be reordered freely. An ASSERT that fails in a check
// returns from that lambda only, so the later rows still run.
void runCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Types::SystemState s = baseState();
        if (c.setup)
            c.setup(s, h);
        // The check gets the same harness the event went through, after apply has returned, so the
        // call lists in its store belong to this one event.
        c.check(h.apply(c.event, s), h);
    }
}

} // namespace

// clientUpdateTimerDelay is an optional, which the checks below depend on. EXPECT_FALSE on it
// means that the output leaves the timer alone, while a value of 0.0 means that the timer should
// fire now. Comparing it with 0.0 therefore cannot be replaced by a check for false.
TEST(QJWifi1PreAndTimer, WifiEventsTable) {
    runCases({
        {"scan ready changes no state and starts a client update for scanready", nullptr,
         Ev::Wifi::ScanReady{},
         [](const Output& o, const Harness&) {
             EXPECT_EQ(o.state.nextScanInterval, 6.0);
             EXPECT_FALSE(o.state.forceUpdate);
             // ASSERT and not EXPECT, because the next checks dereference the optional, which is
             // undefined behaviour when it is empty. The same pattern guards the optional outputs
             // throughout these tables.
             ASSERT_TRUE(o.newLocationRequest);
             EXPECT_EQ(o.newLocationRequest->request.getType(), Request::kTypeClientUpdate);
             // The reason number tells what started the update: 4 here, 2 for a client
             // registration, 3 for the client update timer and 5 for the start of an emergency.
             EXPECT_EQ(o.newLocationRequest->reason, 4);
             EXPECT_FALSE(o.clientUpdateTimerDelay);
         }},
        {"scan error cuts off an emergency request: remembered, reset, retry in 2 s",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeEmergency);
         },
         Ev::Wifi::ScanError{},
         [](const Output& o, const Harness&) {
             // The type is kept in the state because the request itself is reset. When the timer
             // fires 2 s later, OnClientUpdateTimer turns the remembered type back into a request;
             // without it the timer would start a plain client update.
             EXPECT_EQ(o.state.interruptedRequestType, Request::kTypeEmergency);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
             EXPECT_TRUE(o.state.forceUpdate);
             EXPECT_EQ(o.clientUpdateTimerDelay, 2.0);
         }},
        {"scan error of a client update: retry in 6 s, nothing remembered",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeClientUpdate);
         },
         Ev::Wifi::ScanError{},
         [](const Output& o, const Harness&) {
             // Zero stands for nothing remembered. A client update needs no memory, since that is
             // what the timer starts anyway when no type is kept. Its retry comes after 6 s,
             // compared with 2 s for the emergency above.
             EXPECT_EQ(o.state.interruptedRequestType, 0);
             EXPECT_EQ(o.clientUpdateTimerDelay, 6.0);
         }},
        {"busy Normal scan during an associate request: retry in 1 s, request remembered",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeAssociate);
         },
         Ev::Wifi::ScanErrorBusy{kNormal},
         [](const Output& o, const Harness&) {
             // A busy radio gives a shorter retry than a scan error does, 1 s. The associate
             // request is remembered and reset just as an interrupted emergency is, and no
             // replacement scan goes out in the meantime.
             EXPECT_EQ(o.clientUpdateTimerDelay, 1.0);
             EXPECT_EQ(o.state.interruptedRequestType, Request::kTypeAssociate);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
             EXPECT_FALSE(o.wifiScanRequest);
         }},
        {"busy Fast scan during an associate request while associated: a Channel scan, no timer",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeAssociate);
             s.associatedAp = Types::AssociatedAp(ap(0x0a0000000001, -50, 6));
         },
         Ev::Wifi::ScanErrorBusy{kFast},
         [](const Output& o, const Harness&) {
             // The two outcomes exclude each other: the replacement Channel scan keeps the request
             // active, so there is nothing for a retry timer to bring back. The previous case has
             // the same request type but a busy Normal scan and no association set, and it ends in
             // the timer.
             EXPECT_FALSE(o.clientUpdateTimerDelay);
             EXPECT_TRUE(o.state.currentLocationUpdateRequest.isActive());
             ASSERT_TRUE(o.wifiScanRequest);
             EXPECT_EQ(o.wifiScanRequest->scanType, kChannel);
             EXPECT_EQ(o.wifiScanRequest->priority, 0);
         }},
        {"power off: unavailable, timer cancelled", nullptr, Ev::Wifi::Power{1},
         [](const Output& o, const Harness&) {
             // The event's number runs against intuition: Power{1} is the event for off and
             // Power{0} the one for on. The emergency power request uses the same numbers.
             EXPECT_FALSE(o.state.isWifiPoweredOn);
             EXPECT_TRUE(o.notifyLocationUnavailable);
             EXPECT_TRUE(o.cancelClientUpdateTimer);
         }},
        {"power on: timer now",
         [](Types::SystemState& s, Harness&) {
             s.isWifiPoweredOn = false;
             // Seeded with 300 so that the 6.0 expected below proves a reset. Starting from 6
             // would let the case pass even if the handler did not touch the interval.
             s.nextScanInterval = 300;
         },
         Ev::Wifi::Power{0},
         [](const Output& o, const Harness&) {
             EXPECT_TRUE(o.state.isWifiPoweredOn);
             EXPECT_EQ(o.state.nextScanInterval, 6.0);
             EXPECT_EQ(o.clientUpdateTimerDelay, 0.0);
             // Power on does not start an update itself. It sets the timer to fire at once, and
             // the request follows from the timer event.
             EXPECT_FALSE(o.newLocationRequest);
         }},
        {"link lost: timer now", nullptr, Ev::Wifi::LinkStatus{std::nullopt},
         [](const Output& o, const Harness&) {
             EXPECT_EQ(o.clientUpdateTimerDelay, 0.0);
             EXPECT_FALSE(o.state.associatedAp.hasAccessPoint());
         }},
        {"link to an access point on channel 0 keeps no access point", nullptr,
         Ev::Wifi::LinkStatus{ap(0x0a0000000001, -50, 0)},
         [](const Output& o, const Harness&) {
             // An access point on channel 0 is dropped and not stored, and the timer stays alone
             // as well, unlike for the roam to channel 11 below.
             EXPECT_FALSE(o.state.associatedAp.hasAccessPoint());
             EXPECT_FALSE(o.clientUpdateTimerDelay);
         }},
        {"roam: timer now, new association", nullptr, Ev::Wifi::Roam{ap(0x0a0000000002, -50, 11)},
         [](const Output& o, const Harness&) {
             EXPECT_EQ(o.clientUpdateTimerDelay, 0.0);
             EXPECT_EQ(o.state.associatedAp.mac(), QJMacAddress(0x0a0000000002));
         }},
    });
}

// Drives the interval rules through a coarse movement event. With motion capability the activity
// decides: type 1 gives 300 s, type 2 gives 60 s, either drops to 15 s once there is a location,
// and type 4 gives 6 s. Without the capability the association decides: 300 s for a still access
// point, otherwise 6 s.
TEST(QJWifi1PreAndTimer, NextScanIntervalTable) {
    struct Row {
        const char* name;
        bool motionCapable;
        bool haveLocation;
        int32_t type;
        // The two addresses differ in the bit that marks local administration, 0x02 in the first
        // octet: 0x001122334455 begins with 00 and 0x020000000001 with 02. The second one gets the
        // short interval of 6 s, although it too is marked as not moving.
        std::optional<uint64_t> associatedMac; // with centroid information, not moving
        double interval;
    };
    const Row rows[] = {
        {"static, no location", true, false, 2, std::nullopt, 60},
        {"static, with location", true, true, 2, std::nullopt, 15},
        {"frozen, no location", true, false, 1, std::nullopt, 300},
        {"frozen, with location", true, true, 1, std::nullopt, 15},
        {"moving", true, true, 4, std::nullopt, 6},
        {"associated, still access point", false, false, 4, 0x001122334455ull, 300},
        {"associated, locally administered address", false, false, 4, 0x020000000001ull, 6},
        {"unassociated", false, false, 4, std::nullopt, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        Types::SystemState s = baseState();
        s.hasMotionCapability = row.motionCapable;
        if (row.haveLocation)
            s.lastComputedLocation.location = validLocation(37.3, -122, 50, kNow - 20, kQJLocationTypeWifi);
        if (row.associatedMac) {
            s.associatedAp = Types::AssociatedAp(ap(*row.associatedMac, -50, 6));
            // Sets the centroid information without going through the store, so the still access
            // point is known before the movement event arrives.
            s.associatedAp.setIsMovingAp(false);
        }
        // Farther away than the longest interval in the table, 300 s, so every row has to bring
        // the timer forward. Were the timer due sooner than the row's interval, no delay would be
        // given out and the second check would fail.
        s.clientUpdateTimerFireTime = kNow + 1000;
        Output o = h.apply(Ev::Motion::CoarseMovement{row.type}, s);
        EXPECT_EQ(o.state.nextScanInterval, row.interval);
        EXPECT_EQ(o.clientUpdateTimerDelay, row.interval) << "the timer was due later";
    }
}

// Runs both sides of the rule that motion may only bring the timer forward. Due in 30 s with an
// interval of 6 s, the timer moves to 6 s. Due in 4 s, it stays, because the shortest interval in
// the table above is 6 s.
TEST(QJWifi1PreAndTimer, MotionMovesTheTimerOnlyEarlier) {
    Harness h;
    Types::SystemState s = baseState();
    s.clientUpdateTimerFireTime = kNow + 30;
    Output o = h.apply(Ev::Motion::CoarseMovement{4}, s);
    EXPECT_EQ(o.clientUpdateTimerDelay, 6.0);
    // Movement of type 4 leaves no stationary start, while type 2 further down stamps it with the
    // current time. The reissue of a location on the timer builds on that stamp.
    EXPECT_EQ(o.state.stationaryStartTime, 0);
    s.clientUpdateTimerFireTime = kNow + 4;
    o = h.apply(Ev::Motion::CoarseMovement{2}, s);
    EXPECT_FALSE(o.clientUpdateTimerDelay);
    EXPECT_EQ(o.state.stationaryStartTime, kNow);
}

// Collects events from outside the Wi-Fi radio: reachability, wake, leeched locations, client
// registration and server requests. The two leech rows pin the confidence limit for Wi-Fi
// locations between 65, which is refused, and 66, which is taken.
TEST(QJWifi1PreAndTimer, SystemEventsTable) {
    // Takes the old value first so that the rows read in the order of time, while the event itself
    // holds the new value first. reach(1, 2) thus becomes Reachability{2, 1}.
    auto reach = [](int32_t previous, int32_t now) { return Ev::System::Reachability{now, previous}; };
    runCases({
        {"reachability 1 to 2: timer now", nullptr, reach(1, 2),
         [](const Output& o, const Harness&) {
             // What counts is the change: 1 to 2 and 0 to 1 both fire the timer, and 2 to 2 does
             // nothing. The forced update keeps the timer event from merely reissuing the last
             // location.
             EXPECT_EQ(o.clientUpdateTimerDelay, 0.0);
             EXPECT_TRUE(o.state.forceUpdate);
         }},
        {"reachability 2 to 2: nothing", nullptr, reach(2, 2),
         [](const Output& o, const Harness&) { EXPECT_FALSE(o.clientUpdateTimerDelay); }},
        {"reachability from 0: timer now", nullptr, reach(0, 1),
         [](const Output& o, const Harness&) { EXPECT_EQ(o.clientUpdateTimerDelay, 0.0); }},
        {"wake while static: stationary since now, timer now",
         [](Types::SystemState& s, Harness&) { s.motionActivityType = 2; }, Ev::System::DeviceWake{},
         [](const Output& o, const Harness&) {
             // The stationary time starts again at the wake, so time from before it does not count
             // towards a reissue. The forced update together with the zero delay makes the timer
             // event ask for a new location.
             EXPECT_EQ(o.state.stationaryStartTime, kNow);
             EXPECT_TRUE(o.state.forceUpdate);
             EXPECT_EQ(o.clientUpdateTimerDelay, 0.0);
         }},
        {"a Wi-Fi location of confidence 65 is not leeched", nullptr,
         Ev::Location::Leech{validLocation(1, 2, 30, kNow, kQJLocationTypeWifi, 65)},
         [](const Output& o, const Harness&) { EXPECT_FALSE(o.state.leechedLocation.isValid()); }},
        {"a Wi-Fi location of confidence 66 is leeched", nullptr,
         Ev::Location::Leech{validLocation(1, 2, 30, kNow, kQJLocationTypeWifi, 66)},
         [](const Output& o, const Harness&) { EXPECT_TRUE(o.state.leechedLocation.isValid()); }},
        {"registration with Wi-Fi on: an urgent client update for the registrant",
         [](Types::SystemState& s, Harness&) { s.nextScanInterval = 300; },
         Ev::Location::LocationOrLocationSpectatorClientRegistration{},
         [](const Output& o, const Harness&) {
             // The interval was seeded with 300, so a new client resets it to 6. The request goes
             // out in the same output instead of waiting for the timer, and it is marked urgent.
             EXPECT_EQ(o.state.nextScanInterval, 6.0);
             EXPECT_EQ(o.state.lastClientRegistrationTime, kNow);
             ASSERT_TRUE(o.newLocationRequest);
             EXPECT_TRUE(o.newLocationRequest->request.isUrgent());
             EXPECT_EQ(o.newLocationRequest->reason, 2);
             EXPECT_FALSE(o.notifyLocationUnavailable);
         }},
        {"registration with Wi-Fi off: unavailable, no request",
         [](Types::SystemState& s, Harness&) { s.isWifiPoweredOn = false; },
         Ev::Location::LocationOrLocationSpectatorClientRegistration{},
         [](const Output& o, const Harness&) {
             // A client that registers while the radio is off is told at once that there is no
             // location. No request is made, since it could not lead to a scan.
             EXPECT_TRUE(o.notifyLocationUnavailable);
             EXPECT_FALSE(o.newLocationRequest);
         }},
        {"the last client leaves: timer cancelled",
         [](Types::SystemState& s, Harness&) { s.hasLocationClients = false; },
         Ev::Location::LocationOrLocationSpectatorClientUnregistration{},
         [](const Output& o, const Harness&) { EXPECT_TRUE(o.cancelClientUpdateTimer); }},
        {"server request failed to go out: nothing changes",
         [](Types::SystemState& s, Harness&) { s.lastPxrRequestTime = 5; },
         Ev::PxrRequest::NetworkLocationProviderResults{-1, 0},
         [](const Output& o, const Harness&) {
             // The first value of the event is the request's tag, and -1 marks a request that did
             // not go out. The time was seeded with 5, so a handler that stamped kNow regardless
             // would be caught here.
             EXPECT_EQ(o.state.lastPxrRequestTime, 5);
             EXPECT_FALSE(o.state.forceUpdate);
         }},
        {"scan-buffer server request went out: tag, unknowns cleared, next query in 3 h",
         [](Types::SystemState& s, Harness&) { s.scanBuffer.unknownAccessPoints.insert(QJMacAddress(7)); },
         Ev::PxrRequest::NetworkLocationProviderResults{12, 1},
         [](const Output& o, const Harness&) {
             // The second value, 1, marks a request for the scan buffer. Its tag is kept so that
             // replies can be matched with it later: one with a lower tag does not reprocess the
             // buffer, one with the same tag does. The next query is put off by 3 * 3600 = 10800
             // s.
             EXPECT_EQ(o.state.scanBuffer.pxrQueryTag, 12);
             EXPECT_TRUE(o.state.scanBuffer.unknownAccessPoints.empty());
             EXPECT_EQ(o.state.scanBuffer.nextPxrQueryTime, kNow + 10800);
         }},
        {"normal server request went out", nullptr, Ev::PxrRequest::NetworkLocationProviderResults{3, 0},
         [](const Output& o, const Harness&) {
             // With 0 as the second value the request is a normal one. It stamps
             // lastPxrRequestTime, from which the minimum gap to the next query is counted, and
             // does not concern the buffer's tag or query time.
             EXPECT_EQ(o.state.lastPxrRequestTime, kNow);
             EXPECT_TRUE(o.state.forceUpdate);
         }},
    });
}

// Switching location services off must forget what was observed, but not who is asking or whether
// an emergency is on. The state is therefore filled with both kinds of data first, and then each
// kind is checked on its own.
TEST(QJWifi1PreAndTimer, LocationServicesToggleKeepsFlagsAndEmptiesHistory) {
    Harness h;
    Types::SystemState s = baseState();
    s.hasSpectatorClients = true;
    s.isCompanionNearby = true;
    s.emergency.isEmergency = true;
    s.emergency.wifiPowerRequested = true;
    s.emergency.state = 3;
    s.wifiScanHistory.addScan(scan({ap(1)}));
    s.scanBuffer.scanGroups.push_back({ap(2)});
    s.nextScanInterval = 300;

    Output off = h.apply(Ev::System::LocationServicesToggle{false}, s);
    // The store's cache is cleared along with the state, so access points looked up before the
    // switch do not survive in it either.
    EXPECT_EQ(h.store->clearCacheCalls, 1);
    EXPECT_FALSE(off.state.isLocationServicesEnabled);
    EXPECT_TRUE(off.state.hasSpectatorClients && off.state.isCompanionNearby);
    EXPECT_TRUE(off.state.emergency.isEmergency && off.state.emergency.wifiPowerRequested);
    EXPECT_TRUE(off.state.wifiScanHistory.empty());
    EXPECT_TRUE(off.state.scanBuffer.scanGroups.empty());
    EXPECT_EQ(off.state.nextScanInterval, 6.0);
    EXPECT_FALSE(off.newLocationRequest);

    // Starts from the output of the first toggle and not from the seeded state. It thereby proves
    // that the emergency flag came through the off step well enough to start a request, and that
    // the emergency's own progress, seeded with 3, begins again at 0.
    Output on = h.apply(Ev::System::LocationServicesToggle{true}, off.state);
    EXPECT_TRUE(on.state.isLocationServicesEnabled);
    EXPECT_EQ(on.state.emergency.state, 0);
    ASSERT_TRUE(on.newLocationRequest) << "an emergency goes on once services are back";
    EXPECT_EQ(on.newLocationRequest->request.getType(), Request::kTypeEmergency);
}

TEST(QJWifi1PreAndTimer, EmergencyWifiPowerTable) {
    Harness h;
    Types::SystemState s = baseState();
    s.isWifiPoweredOn = false;
    Output into = h.apply(Ev::Emergency::StateChange{1}, s);
    // wifiPowerRequest is an optional number in which 0 asks for power on and 1 for power off.
    // Zero is a real request here, so test for presence and value, not for truth of the number.
    EXPECT_EQ(into.wifiPowerRequest, 0);
    // Remembers that the emergency itself asked for power. When the emergency ends, this is what
    // makes the logic give the power back.
    EXPECT_TRUE(into.state.emergency.wifiPowerRequested);
    EXPECT_EQ(into.state.emergency.startTime, kNow);
    EXPECT_FALSE(into.newLocationRequest) << "Wi-Fi is still off";

    Types::SystemState on = baseState();
    Output withWifi = h.apply(Ev::Emergency::StateChange{1}, on);
    // With the radio already on, nothing has to be asked for, and the emergency request can start
    // in the same output instead of waiting for a power event.
    EXPECT_FALSE(withWifi.wifiPowerRequest);
    ASSERT_TRUE(withWifi.newLocationRequest);
    EXPECT_EQ(withWifi.newLocationRequest->reason, 5);

    // Leaves the emergency from the state in which power had been requested. The request to turn
    // off clears the flag, so the second StateChange{0}, applied to the new state, finds nothing
    // to give back.
    Output leave = h.apply(Ev::Emergency::StateChange{0}, into.state);
    EXPECT_EQ(leave.wifiPowerRequest, 1);
    EXPECT_FALSE(leave.state.emergency.wifiPowerRequested);
    Output again = h.apply(Ev::Emergency::StateChange{0}, leave.state);
    EXPECT_FALSE(again.wifiPowerRequest) << "turned off exactly once";
}

// Entering an emergency stamps the start; the Wi-Fi milestone waits for the radio's own power event, and
// only the first one after the start counts.
TEST(QJWifi1PreAndTimer, EmergencyMilestonesWaitForTheirEvents) {
    Harness h;
    Types::SystemState s = baseState();
    s.isWifiPoweredOn = false;
    Output into = h.apply(Ev::Emergency::StateChange{1}, s);
    // The start time doubles as the marker for a milestone that is still open. A power event
    // counts only while wifiTime still equals startTime.
    EXPECT_EQ(into.state.emergency.wifiTime, kNow) << "equal to the start: not yet reached";

    Types::SystemState later = into.state;
    // Time is part of the state, so moving it forward in a copy is enough to play a later event on
    // the same harness.
    later.currentTime = kNow + 3;
    Output powered = h.apply(Ev::Wifi::Power{0}, later);
    EXPECT_TRUE(powered.state.isWifiPoweredOn);
    EXPECT_EQ(powered.state.emergency.wifiTime, kNow + 3);

    Types::SystemState again = powered.state;
    again.currentTime = kNow + 9;
    // The second power event comes at kNow + 9, but wifiTime already differs from the start and
    // stays at kNow + 3. Overwriting it would report the latest power event instead of the first.
    EXPECT_EQ(h.apply(Ev::Wifi::Power{0}, again).state.emergency.wifiTime, kNow + 3);

    Types::SystemState toggled = powered.state;
    toggled.currentTime = kNow + 5;
    // Set to 3, some way into the flow, so that the 0 expected after the toggle shows a real
    // reset. The toggle stamps only its own milestone, kNow + 5, and leaves the Wi-Fi one at kNow
    // + 3.
    toggled.emergency.state = 3;
    Output on = h.apply(Ev::System::LocationServicesToggle{true}, toggled);
    EXPECT_EQ(on.state.emergency.toggleTime, kNow + 5);
    EXPECT_EQ(on.state.emergency.wifiTime, kNow + 3);
    EXPECT_EQ(on.state.emergency.state, 0);
    EXPECT_TRUE(on.state.emergency.isEmergency);
}

// A server reply moves the timer to now only when the last computed location is at least 6 s old.
TEST(QJWifi1PreAndTimer, ServerReplyTimerTurnsOnTheAgeOfTheLastLocation) {
    // The pair 6 and 5.9 pins the limit and shows that it is inclusive: exactly 6 s old already
    // counts as old. An age of 0 covers a location computed in the same instant.
    const struct {
        double age;
        bool now;
    } rows[] = {{6, true}, {5.9, false}, {30, true}, {0, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.age);
        Harness h;
        Types::SystemState s = baseState();
        s.lastComputedLocation.location = validLocation(37.3, -122, 50, kNow - row.age, kQJLocationTypeWifi);
        Output o = h.apply(Ev::PxrResponse::WifiFinished{1, 1}, s);
        // Compares whole optionals, so a row that expects no change fails on a delay of 0.0, which
        // would mean firing now.
        EXPECT_EQ(o.clientUpdateTimerDelay, row.now ? std::optional<double>(0.0) : std::nullopt);
    }
}

// With location services off, the handlers that need them leave the timer alone; with them on, the
// same state and event set it.
TEST(QJWifi1PreAndTimer, LocationServicesOffLeavesTheTimerAloneTable) {
    const struct {
        const char* name;
        Ev::EventUnion event;
        double delay;
    } rows[] = {
        {"scan error", Ev::Wifi::ScanError{}, 6},
        {"power on", Ev::Wifi::Power{0}, 0},
        {"link lost", Ev::Wifi::LinkStatus{std::nullopt}, 0},
        {"roam", Ev::Wifi::Roam{ap(0x0a0000000002, -50, 11)}, 0},
        {"server reply with an old location", Ev::PxrResponse::WifiFinished{1, 1}, 0},
    };
    for (const auto& row : rows) {
        // Both settings run for every row. The pass with services on proves that this state and
        // event do move the timer; without it, the pass with services off could succeed for some
        // unrelated reason.
        for (bool enabled : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (enabled ? ", on" : ", off"));
            Harness h;
            Types::SystemState s = baseState();
            s.isLocationServicesEnabled = enabled;
            // The radio has to be off first for Power{0} to be a change from off to on.
            if (std::holds_alternative<Ev::Wifi::Power>(row.event))
                s.isWifiPoweredOn = false;
            Output o = h.apply(row.event, s);
            EXPECT_FALSE(o.cancelClientUpdateTimer);
            EXPECT_EQ(o.clientUpdateTimerDelay, enabled ? std::optional<double>(row.delay) : std::nullopt);
        }
    }
}

// Covers what a new request does: whether it replaces the current one, whether it asks for a scan,
// and of which type. The two decisions are separate, since a request can become the current one
// without any scan going out.
TEST(QJWifi1Requests, LocationRequestTable) {
    runCases({
        {"on a watch every request but an emergency is lowpower, and asks for a Fast scan",
         [](Types::SystemState&, Harness& h) { h.platform->watch = true; },
         locationRequest(Request::kTypeCpi),
         [](const Output& o, const Harness&) {
             // The type is rewritten on a watch: the cpi request that came in is held as lowpower,
             // and its scan is Fast and passive. Elsewhere the same cpi request asks for a Stage1
             // scan.
             EXPECT_EQ(o.state.currentLocationUpdateRequest.getType(), Request::kTypeLowPower);
             ASSERT_TRUE(o.wifiScanRequest);
             EXPECT_EQ(o.wifiScanRequest->scanType, kFast);
             EXPECT_TRUE(o.wifiScanRequest->isPassive);
         }},
        {"a lower request within 6 s of the last scan request leaves the current one",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeAssociate);
             // 3 s lies within the 6 s during which a request of lower rank may not push out the
             // current one. The newcomer is dropped without a scan, so the associate request can
             // still use the result it is waiting for.
             s.lastScanRequestTime = kNow - 3;
             s.lastAssociateScanRequestTime = kNow - 3;
         },
         locationRequest(Request::kTypeClientUpdate),
         [](const Output& o, const Harness&) {
             EXPECT_EQ(o.state.currentLocationUpdateRequest.getType(), Request::kTypeAssociate);
             EXPECT_FALSE(o.wifiScanRequest);
         }},
        {"a cpi request asks for a Stage1 scan even right after a used scan",
         [](Types::SystemState& s, Harness&) { s.lastUsedScan.timestamp = kNow - 4; },
         locationRequest(Request::kTypeCpi),
         [](const Output& o, const Harness&) {
             // The last used scan is only 4 s old, which is recent enough to answer a client
             // update, but a cpi request wants a scan of its own. Asking for it stamps
             // lastScanRequestTime and counts as the request's first scan, and later stages are
             // decided from that count.
             ASSERT_TRUE(o.wifiScanRequest);
             EXPECT_EQ(o.wifiScanRequest->scanType, kStage1);
             EXPECT_EQ(o.state.lastScanRequestTime, kNow);
             EXPECT_EQ(o.state.currentLocationUpdateRequest.getNumOfRequestedScans(), 1);
         }},
        {"an associate request within 300 s of the last associate scan asks for none",
         [](Types::SystemState& s, Harness&) { s.lastAssociateScanRequestTime = kNow - 100; },
         locationRequest(Request::kTypeAssociate),
         [](const Output& o, const Harness&) {
             // 100 s is less than the 300 s kept between associate scans. The request still
             // becomes the current one, so only the scan is held back.
             EXPECT_FALSE(o.wifiScanRequest);
             EXPECT_TRUE(o.state.currentLocationUpdateRequest.isAssociate());
         }},
        {"an emergency request asks for a Normal scan and starts the emergency flow",
         [](Types::SystemState& s, Harness&) {
             // The request comes in typed as a client update, yet with an emergency on it must
             // follow the emergency flow: a Normal scan, progress 1 and query type 1.
             // EmergencyFlowTable below starts from just these values.
             s.emergency.isEmergency = true;
             s.emergency.startTime = kNow - 2;
         },
         locationRequest(Request::kTypeClientUpdate, kNow, 5),
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.wifiScanRequest);
             EXPECT_EQ(o.wifiScanRequest->scanType, kNormal);
             EXPECT_EQ(o.state.emergency.state, 1);
             EXPECT_EQ(o.state.pxrQueryType, 1);
             EXPECT_EQ(o.state.emergency.scanRequestTime, kNow);
         }},
        {"Wi-Fi off: the request is skipped",
         [](Types::SystemState& s, Harness&) { s.isWifiPoweredOn = false; },
         locationRequest(Request::kTypeCpi),
         [](const Output& o, const Harness&) {
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
             EXPECT_FALSE(o.wifiScanRequest);
         }},
    });
}

// A client update can be answered from a scan that was already used, without waking the radio. The
// second half sends a cpi request against the same data to show that it does not take this
// shortcut.
TEST(QJWifi1Requests, ClientUpdateFromTheLastUsedScanWhenItIsRecent) {
    Harness h;
    // The four positions lie 1e-4 degrees of latitude apart, about 11 m each, so they span roughly
    // 33 m and agree well enough for a fix under 100 m.
    for (uint64_t mac = 1; mac <= 4; ++mac)
        h.store->add(mac, 37.0 + double(mac) * 1e-4, -122.0, 25);
    Types::SystemState s = baseState();
    Ev::Wifi::Scan used = scan(
        {ap(1, -50, 6, kNow - 4), ap(2, -55, 6, kNow - 4), ap(3, -60, 6, kNow - 4), ap(4, -65, 1, kNow - 4)},
        kNow - 4);
    // The scan is put into both the history and lastUsedScan, because a scan that was really used
    // leaves its mark in both.
    s.wifiScanHistory.addScan(used);
    s.lastUsedScan = {used.accessPoints, used.timestamp};
    Output o = h.apply(locationRequest(Request::kTypeClientUpdate), s);
    ASSERT_TRUE(o.locationToNotify) << "computed from the scan of 4 s ago";
    EXPECT_EQ(o.locationToNotify->first.type, kQJLocationTypeWifi);
    EXPECT_FALSE(o.wifiScanRequest) << "the stop criteria hold: 4 access points, under 100 m";
    // The request is finished within this one event. Were it still active, the next scan result
    // would be taken as belonging to it.
    EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
    EXPECT_TRUE(o.state.lastComputedLocation.location.isValid());

    // Uses the seeded state again and not the output of the first request, so the only difference
    // between the two runs is the type of the request.
    Output cpi = h.apply(locationRequest(Request::kTypeCpi), s);
    EXPECT_FALSE(cpi.locationToNotify);
    ASSERT_TRUE(cpi.wifiScanRequest);
}

TEST(QJWifi1Requests, ClientUpdateTimerTable) {
    runCases({
        {"a reissue is due: 15 s, the last location republished at now, no new request",
         [](Types::SystemState& s, Harness&) {
             // All conditions of a reissue at once: static, stationary for 200 s, and a valid
             // location 60 s old. The location keeps its place and gets the current time, and the
             // timer is set to the 15 s that apply to a static device with a location.
             s.motionActivityType = 2;
             s.stationaryStartTime = kNow - 200;
             s.lastComputedLocation.location = validLocation(37.3, -122, 40, kNow - 60, kQJLocationTypeWifi);
         },
         Ev::OnClientUpdateTimer{},
         [](const Output& o, const Harness&) {
             EXPECT_EQ(o.clientUpdateTimerDelay, 15.0);
             ASSERT_TRUE(o.locationToNotify);
             // The unary plus passes a temporary copy of the value, since EXPECT_EQ takes its
             // arguments by const reference and would otherwise bind to the field itself.
             EXPECT_EQ(+o.locationToNotify->first.timestamp, kNow);
             EXPECT_FALSE(o.newLocationRequest);
         }},
        {"no reissue due: a client update for the timer", nullptr, Ev::OnClientUpdateTimer{},
         [](const Output& o, const Harness&) {
             // The timer branch gives out either a reissue with a new delay or a request without
             // one. Here the base state gives no ground for a reissue, so the request goes out.
             EXPECT_FALSE(o.clientUpdateTimerDelay);
             EXPECT_FALSE(o.locationToNotify);
             ASSERT_TRUE(o.newLocationRequest);
             EXPECT_EQ(o.newLocationRequest->request.getType(), Request::kTypeClientUpdate);
             EXPECT_EQ(o.newLocationRequest->reason, 3);
         }},
        {"an interrupted emergency request comes back on the timer",
         [](Types::SystemState& s, Harness&) { s.interruptedRequestType = Request::kTypeEmergency; },
         Ev::OnClientUpdateTimer{},
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.newLocationRequest);
             EXPECT_EQ(o.newLocationRequest->request.getType(), Request::kTypeEmergency);
         }},
        {"a forced update blocks the reissue",
         [](Types::SystemState& s, Harness&) {
             // Apart from the activity type, the state matches the reissue case above, so the flag
             // is what turns the outcome around. It works once: the timer event clears it, and a
             // later one may reissue again.
             s.forceUpdate = true;
             s.motionActivityType = 1;
             s.stationaryStartTime = kNow - 200;
             s.lastComputedLocation.location = validLocation(37.3, -122, 40, kNow - 60, kQJLocationTypeWifi);
         },
         Ev::OnClientUpdateTimer{},
         [](const Output& o, const Harness&) {
             EXPECT_FALSE(o.locationToNotify);
             EXPECT_FALSE(o.state.forceUpdate);
             EXPECT_TRUE(o.newLocationRequest);
         }},
    });
}

// Separates two things a scan result can do. Every scan here enters the history, but not every one
// is used, meaning looked up in the store and stamped as the last used scan.
TEST(QJWifi1Scans, ScanUseAndHistoryTable) {
    runCases({
        {"a Normal scan 2 s after the last used one is used",
         [](Types::SystemState& s, Harness&) { s.lastUsedScan.timestamp = kNow - 2; },
         scan({ap(1)}, kNow, kNormal),
         [](const Output& o, const Harness&) {
             // Compare with the Fast scan below: both come 2 s after the last used one, and only
             // the Normal scan moves the stamp to the current time.
             EXPECT_EQ(o.state.lastUsedScan.timestamp, kNow);
             EXPECT_EQ(o.state.wifiScanHistory.size(), 1u);
         }},
        {"a Fast scan 2 s after the last used one is not used but enters the history",
         [](Types::SystemState& s, Harness&) { s.lastUsedScan.timestamp = kNow - 2; },
         scan({ap(1)}, kNow, kFast),
         [](const Output& o, const Harness& h) {
             // The stamp stays where it was, so the time since the last used scan goes on growing.
             // An unused scan also must not report that no location is available, because nothing
             // was tried.
             EXPECT_EQ(o.state.lastUsedScan.timestamp, kNow - 2);
             EXPECT_EQ(o.state.wifiScanHistory.size(), 1u);
             EXPECT_TRUE(h.store->allSourcesCalls.empty()) << "nothing is looked up for an unused scan";
             EXPECT_FALSE(o.notifyLocationUnavailable);
         }},
        {"an access point seen 5.5 s ago ages out at the next scan",
         [](Types::SystemState& s, Harness&) {
             s.wifiScanHistory.addScan(scan({ap(9, -60, 6, kNow - 5.5)}));
         },
         scan({ap(1)}),
         [](const Output& o, const Harness&) {
             // Access point 9 leaves when the next scan is added, not by a timer of its own.
             // Access point 1 alone remains, hence a size of 1 and not 2.
             EXPECT_EQ(o.state.wifiScanHistory.size(), 1u);
             EXPECT_TRUE(o.state.wifiScanHistory.entries().count(QJMacAddress(1)));
         }},
        {"for a cpi request only access points at most 1 s old and on 2.4 GHz are located",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeCpi);
             // Four access points are on offer and two pass. Number 9 is 2 s old and fails on age,
             // number 2 is on channel 36 and fails on the band. Number 1 and number 3, which is
             // 0.5 s old on channel 11, are asked about.
             s.wifiScanHistory.addScan(scan({ap(9, -60, 6, kNow - 2)}));
         },
         scan({ap(1), ap(2, -60, 36), ap(3, -60, 11, kNow - 0.5)}),
         [](const Output&, const Harness& h) {
             ASSERT_EQ(h.store->allSourcesCalls.size(), 1u);
             // Taken by value so that it can be sorted. The order in which the logic asks for
             // addresses is no part of what is tested.
             auto asked = h.store->allSourcesCalls[0];
             std::sort(asked.begin(), asked.end());
             EXPECT_EQ(asked, (std::vector<QJMacAddress>{QJMacAddress(1), QJMacAddress(3)}));
         }},
    });
}

TEST(QJWifi1Scans, LookupSortsTheAnswersAndStampsTheScan) {
    // Has to exist before the event is applied, or the lookup message would already be gone. Debug
    // level is needed for it to be caught.
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    Harness h;
    h.store->add(1, 37.0, -122.0, 30);
    // Sets up the three answers a lookup can give: access point 1 is known with a position, 2 is
    // known to the store as invalid, and 3 is missing from it. The message below counts one of
    // each.
    h.store->addInvalid(2);
    Types::SystemState s = baseState();
    s.currentLocationUpdateRequest = active(Request::kTypeClientUpdate);
    Output o = h.apply(scan({ap(1, -48, 11, kNow - 0.25), ap(2), ap(3)}), s);
    ASSERT_EQ(h.store->allSourcesCalls.size(), 1u);
    EXPECT_EQ(h.store->allSourcesCalls[0].size(), 3u) << "one batched call";
    EXPECT_TRUE(capture.contains("@WifiVuv, lookup, 3, valid, 1, invalid, 1, notInDb, 1"));
    ASSERT_TRUE(o.locationToNotify) << "one access point located";
    // What a fix from a single access point looks like: accuracy 165 although the stored one is
    // 30, confidence 65 and integrity 25. Four access points that agree give 71 and 50, as
    // NextStageAndStopCriteriaTable checks.
    EXPECT_EQ(+o.locationToNotify->first.horizontalAccuracy, 165.0);
    EXPECT_EQ(o.locationToNotify->first.confidence, 65);
    EXPECT_EQ(o.locationToNotify->first.integrity, 25u);
    // The stamped scan time made the access point 0.25 s old: its weight is full, so the lone
    // access point's position holds.
    EXPECT_NEAR(+o.locationToNotify->first.coordinate.latitude, 37.0, 1e-9);
    EXPECT_FALSE(capture.contains("37.0000")) << "positions stay private";
}

TEST(QJWifi1Scans, AssociatedAccessPointIsAskedOnceForItsCentroid) {
    Harness h;
    h.store->add(1, 37.0, -122.0);
    // The store's entry for the associated access point. Its values are such that the logic must
    // judge the access point to be moving, which isMovingAp() confirms below.
    QJWifiAPLocation moving(QJMacAddress(0x0a00000000aa), 37.0, -122.0, 0, 50, -1, kNow, 100, 6, 1, 70);
    h.store->known.insert_or_assign(moving.macAddress(), moving);
    Types::SystemState s = baseState();
    s.associatedAp = Types::AssociatedAp(ap(0x0a00000000aa, -40, 6));
    Output o = h.apply(scan({ap(1)}), s);
    ASSERT_EQ(h.store->allSourcesCalls.size(), 1u);
    // One scanned access point plus the associated one, which is not in the scan. Both go into the
    // same call, so the centroid costs no extra lookup.
    EXPECT_EQ(h.store->allSourcesCalls[0].size(), 2u) << "asked with the selection";
    ASSERT_TRUE(o.state.associatedAp.hasCentroidInfo());
    EXPECT_TRUE(o.state.associatedAp.isMovingAp());
    EXPECT_EQ(o.state.lastComputedLocation.numberOfVuvUsedInCalculation, 1) << "the centroid is not counted";

    Harness again;
    // Copies the known access points into a new harness, whose list of calls is still empty. The
    // count after it therefore belongs to the second scan alone.
    again.store->known = h.store->known;
    again.apply(scan({ap(1)}), o.state);
    EXPECT_EQ(again.store->allSourcesCalls[0].size(), 1u) << "centroid information known: not asked again";

    Harness toggle;
    toggle.store->knownByServer.insert_or_assign(moving.macAddress(), moving);
    // Applied to the seeded state, in which the centroid is still missing, since the output state
    // would have nothing left to ask for.
    toggle.apply(Ev::System::LocationServicesToggle{true}, s);
    ASSERT_EQ(toggle.store->pxrOnlyCalls.size(), 1u) << "switched on: the server-answer store only";
    EXPECT_EQ(toggle.store->pxrOnlyCalls[0], std::vector<QJMacAddress>{moving.macAddress()});
    EXPECT_TRUE(toggle.store->allSourcesCalls.empty());
}

TEST(QJWifi1Notify, AFixOfNoAccessPointStillReachesThePowerLog) {
    QJDaemonSettings::instance()->set("QJWattlogEnable", PVBoolean::create(true));
    QJWattlogResetForTesting();
    QJWattlogInit();
    Harness h;
    Types::SystemState s = baseState();
    // An emergency request goes on after a scan that located nothing, so the next state still holds it.
    s.currentLocationUpdateRequest = active(Request::kTypeEmergency, 3);
    const Output o = h.apply(scan({ap(1)}, kNow, kStage1), s); // nothing in the store knows the access point
    ASSERT_TRUE(o.state.currentLocationUpdateRequest.isActive());
    // Held by value, so the checks below can still read the events after the log has been reset.
    const auto events = QJWattlogSentEventsForTesting();
    QJDaemonSettings::instance()->clear("QJWattlogEnable", -1);
    QJWattlogResetForTesting();
    EXPECT_TRUE(o.notifyLocationUnavailable);
    EXPECT_FALSE(o.locationToNotify);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "vantaged");
    auto number = [&](const char* key) { return events[0].payload->valueForKeyAs<PVNumber>(key); };
    // Starts at -1 because 0 is the expected number of used access points. A read that failed
    // would otherwise look like the right answer.
    int32_t type = -1, used = -1;
    double accuracy = 0;
    // valueForKeyAs is tested before it is dereferenced. If a key is missing, the test ends here.
    ASSERT_TRUE(number("wifiLocType") && number("vuvInSolution") && number("hAcc"));
    EXPECT_TRUE(number("wifiLocType")->getSInt32(type));
    EXPECT_TRUE(number("vuvInSolution")->getSInt32(used));
    EXPECT_TRUE(number("hAcc")->getDouble(accuracy));
    // wifiLocType carries the type of the request and not the type of a location, which is why it
    // can be checked even though nothing was located.
    EXPECT_EQ(type, Request::kTypeEmergency);
    EXPECT_EQ(used, 0);
}

// After a scan result, a request either ends or goes on with another scan. The rows vary what that
// depends on: the scans already asked for, the platform, the phone nearby, the desired accuracy,
// and how many access points were located.
TEST(QJWifi1Scans, NextStageAndStopCriteriaTable) {
    auto fourKnown = [](Harness& h) {
        for (uint64_t mac = 1; mac <= 4; ++mac)
            h.store->add(mac, 37.0 + double(mac) * 1e-4, -122.0, 25);
    };
    auto fourAps = scan({ap(1, -50), ap(2, -55), ap(3, -60), ap(4, -65)}, kNow, kStage1);
    runCases({
        {"a client update whose Stage1 scan found nothing goes on with Stage2",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeClientUpdate);
         },
         scan({ap(1)}, kNow, kStage1),
         [](const Output& o, const Harness&) {
             // Clients hear that there is no location yet, although another scan is on its way.
             // Stage1 is followed by Stage2, which raises the scan count from one to two.
             EXPECT_TRUE(o.notifyLocationUnavailable);
             ASSERT_TRUE(o.wifiScanRequest);
             EXPECT_EQ(o.wifiScanRequest->scanType, kStage2);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive()) << "its second scan was its last";
         }},
        {"a request with two scans asked is reset by the next result",
         [](Types::SystemState& s, Harness&) {
             s.currentLocationUpdateRequest = active(Request::kTypeClientUpdate, 2);
         },
         scan({ap(1)}, kNow, kStage2),
         [](const Output& o, const Harness&) {
             EXPECT_FALSE(o.wifiScanRequest);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
         }},
        {"on a watch with the phone nearby a lowpower request ends after one scan",
         [](Types::SystemState& s, Harness& h) {
             h.platform->watch = true;
             // A nearby phone is the only difference from the next case, where the request goes on
             // with a Normal scan.
             s.isCompanionNearby = true;
             s.currentLocationUpdateRequest = active(Request::kTypeLowPower);
         },
         scan({ap(1)}, kNow, kFast),
         [](const Output& o, const Harness&) {
             EXPECT_FALSE(o.wifiScanRequest);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
         }},
        {"on a watch without the phone a lowpower request goes on with a Normal scan",
         [](Types::SystemState& s, Harness& h) {
             h.platform->watch = true;
             s.currentLocationUpdateRequest = active(Request::kTypeLowPower);
         },
         scan({ap(1)}, kNow, kFast),
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.wifiScanRequest);
             EXPECT_EQ(o.wifiScanRequest->scanType, kNormal);
         }},
        {"on a watch one located access point satisfies the request",
         [](Types::SystemState& s, Harness& h) {
             h.platform->watch = true;
             h.store->add(1, 37, -122);
             s.currentLocationUpdateRequest = active(Request::kTypeLowPower);
         },
         scan({ap(1)}, kNow, kFast),
         [](const Output& o, const Harness&) {
             EXPECT_TRUE(o.locationToNotify);
             EXPECT_FALSE(o.wifiScanRequest);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
             // The single fix also ends the need for the server: access point 1 is known and
             // enough, so no query goes out.
             EXPECT_FALSE(o.pxrRequest) << "watch_single_ap_fix";
         }},
        {"elsewhere one located access point does not, unless 100 m will do",
         [](Types::SystemState& s, Harness& h) {
             h.store->add(1, 37, -122);
             s.currentLocationUpdateRequest = active(Request::kTypeClientUpdate);
         },
         scan({ap(1)}, kNow, kStage1),
         [](const Output& o, const Harness&) { EXPECT_TRUE(o.wifiScanRequest); }},
        {"desired accuracy of 100 m is satisfied by one access point",
         [](Types::SystemState& s, Harness& h) {
             h.store->add(1, 37, -122);
             // The same scan and store as in the case above, so the 100 m setting alone turns one
             // located access point into enough.
             s.desiredAccuracy = 100;
             s.currentLocationUpdateRequest = active(Request::kTypeClientUpdate);
         },
         scan({ap(1)}, kNow, kStage1),
         [](const Output& o, const Harness&) {
             EXPECT_FALSE(o.wifiScanRequest);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
         }},
        {"four located access points within 100 m satisfy it",
         [&](Types::SystemState& s, Harness& h) {
             // Calling the outer lambda through a captured reference works because runCases runs
             // every setup before the test function returns.
             fourKnown(h);
             s.currentLocationUpdateRequest = active(Request::kTypeClientUpdate);
         },
         fourAps,
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.locationToNotify);
             EXPECT_EQ(o.locationToNotify->first.confidence, 71);
             EXPECT_EQ(o.locationToNotify->first.integrity, 50u);
             EXPECT_FALSE(o.wifiScanRequest);
             EXPECT_FALSE(o.pxrRequest) << "stop_criteria_met";
         }},
    });
}

TEST(QJWifi1Scans, EmergencyFlowTable) {
    // Returns the setup of an emergency whose Normal scan is under way, with the first few access
    // points known to the store. The number is captured by value, since the returned lambda is
    // called after this one has ended.
    auto inFlight = [](int known) {
        return [known](Types::SystemState& s, Harness& h) {
            for (int i = 1; i <= known; ++i)
                h.store->add(uint64_t(i), 37.0 + i * 1e-5, -122.0, 25);
            s.emergency.isEmergency = true;
            s.emergency.startTime = kNow - 3;
            s.emergency.state = 1;
            s.pxrQueryType = 1;
            s.currentLocationUpdateRequest = active(Request::kTypeEmergency);
        };
    };
    // The signal strengths fall from -51 downwards, one step each, so the access points of a scan
    // differ in more than their address.
    auto aps = [](int count) {
        std::vector<AccessPoint> list;
        for (int i = 1; i <= count; ++i)
            list.push_back(ap(uint64_t(i), -50 - i));
        return scan(list);
    };
    runCases({
        {"a Normal scan reply with 9 located access points finishes the emergency", inFlight(9), aps(9),
         [](const Output& o, const Harness&) {
             // Nine located access points are enough and eight are not, so the two rows pin the
             // threshold from both sides. Reaching it ends the request, sets the query type back
             // to 0 and stamps the reply and the sufficient fix with the same time.
             EXPECT_EQ(o.state.emergency.state, 5);
             EXPECT_FALSE(o.state.currentLocationUpdateRequest.isActive());
             EXPECT_EQ(o.state.pxrQueryType, 0);
             EXPECT_EQ(o.state.emergency.scanReplyTime, kNow);
             EXPECT_EQ(o.state.emergency.sufficientFixTime, kNow);
             EXPECT_FALSE(o.pxrRequest) << "emergency_above_thresh";
         }},
        {"with 8 it asks the server about the whole scan", inFlight(8), aps(8),
         [](const Output& o, const Harness&) {
             EXPECT_EQ(o.state.emergency.state, 3);
             EXPECT_TRUE(o.state.currentLocationUpdateRequest.isActive());
             ASSERT_TRUE(o.pxrRequest);
             // All eight are asked about although the store has located every one of them. In this
             // flow the query covers the whole scan, not just the unknown part, and it bypasses
             // the cache.
             EXPECT_EQ(o.pxrRequest->macAddresses.size(), 8u);
             EXPECT_FALSE(o.pxrRequest->useCache);
             EXPECT_FALSE(o.pxrRequest->queryNearbys);
         }},
    });
}

TEST(QJWifi1Server, PxrQueryTable) {
    // Despite what a quick look suggests, the store does hold an answer for access point 6: it is
    // known to be invalid. Numbers 1 to 5 are absent and count as unknown. The rows vary only the
    // time since the last query and the request type.
    auto sixWithFiveUnknown = [](double sinceQuery, int32_t requestType) {
        return [=](Types::SystemState& s, Harness& h) {
            h.store->addInvalid(6);
            s.lastPxrRequestTime = kNow - sinceQuery;
            s.currentLocationUpdateRequest = active(requestType);
        };
    };
    auto six = scan({ap(1), ap(2), ap(3), ap(4), ap(5), ap(6)}, kNow, kStage1);
    runCases({
        {"too soon after the last query", sixWithFiveUnknown(2, Request::kTypeClientUpdate), six,
         [](const Output& o, const Harness&) { EXPECT_FALSE(o.pxrRequest); }},
        {"5 s after it: the five unknown access points", sixWithFiveUnknown(5, Request::kTypeClientUpdate),
         six,
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.pxrRequest);
             // Only the five without an answer are asked about. Number 6 stays out because an
             // invalid answer is still an answer, and asking again would repeat the query at each
             // scan.
             EXPECT_EQ(o.pxrRequest->macAddresses.size(), 5u);
             EXPECT_FALSE(o.pxrRequest->macAddresses.count(QJMacAddress(6)));
             EXPECT_TRUE(o.pxrRequest->useCache);
             EXPECT_TRUE(o.pxrRequest->queryNearbys);
         }},
        {"a cpi request may query within 4 s",
         [](Types::SystemState& s, Harness&) {
             // The last query is only 2 s old, which stops a client update in the first row. The
             // missing centroid of the associated access point is what lets the cpi request
             // through; without an association, the next row shows no query even after 10 s.
             s.lastPxrRequestTime = kNow - 2;
             s.currentLocationUpdateRequest = active(Request::kTypeCpi);
             s.associatedAp = Types::AssociatedAp(ap(0x0a0000000077, -40, 6));
         },
         scan({ap(1)}, kNow, kChannel),
         [](const Output& o, const Harness&) {
             EXPECT_TRUE(o.state.currentLocationUpdateRequest.isCpi());
             ASSERT_TRUE(o.pxrRequest) << "associated_has_no_centroid_info";
         }},
        {"an active cpi request otherwise does not query", sixWithFiveUnknown(10, Request::kTypeCpi),
         scan({ap(1), ap(2), ap(3), ap(4), ap(5), ap(6)}, kNow, kChannel),
         [](const Output& o, const Harness&) { EXPECT_FALSE(o.pxrRequest) << "cpi"; }},
        {"associated on channel 6 without centroid information: it joins the query",
         [](Types::SystemState& s, Harness&) {
             // The associated access point is not in the scan, yet its address must be in the
             // query, since its centroid is still unknown.
             s.associatedAp = Types::AssociatedAp(ap(0x0a0000000077, -40, 6));
             s.lastPxrRequestTime = kNow - 10;
         },
         scan({ap(1)}),
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.pxrRequest);
             EXPECT_TRUE(o.pxrRequest->macAddresses.count(QJMacAddress(0x0a0000000077)));
         }},
        {"associated on channel 36: it does not join",
         [](Types::SystemState& s, Harness&) {
             // Channel 36 is in the 5 GHz band. The query still goes out for the scanned access
             // point, so the check is on the address being left out, not on a missing query.
             s.associatedAp = Types::AssociatedAp(ap(0x0a0000000077, -40, 36));
             s.lastPxrRequestTime = kNow - 10;
         },
         scan({ap(1)}),
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.pxrRequest) << "known_lt_desired";
             EXPECT_FALSE(o.pxrRequest->macAddresses.count(QJMacAddress(0x0a0000000077)));
         }},
        {"query type 2: the whole last scan, no cache, nearbys",
         [](Types::SystemState& s, Harness& h) {
             // Four of the five access points are located, which would satisfy an ordinary
             // request. Query type 2 overrides that and asks about all five, the located ones
             // included.
             for (uint64_t mac = 1; mac <= 4; ++mac)
                 h.store->add(mac, 37.0 + double(mac) * 1e-4, -122.0, 25);
             s.pxrQueryType = 2;
         },
         scan({ap(1), ap(2), ap(3), ap(4), ap(5)}),
         [](const Output& o, const Harness&) {
             ASSERT_TRUE(o.pxrRequest);
             EXPECT_EQ(o.pxrRequest->macAddresses.size(), 5u);
             EXPECT_FALSE(o.pxrRequest->useCache);
             EXPECT_TRUE(o.pxrRequest->queryNearbys);
         }},
        {"no clients and no fresh-scan request: no query",
         [](Types::SystemState& s, Harness&) { s.hasLocationClients = false; }, scan({ap(1)}),
         [](const Output& o, const Harness&) { EXPECT_FALSE(o.pxrRequest); }},
    });
}

TEST(QJWifi1Server, TileRequestTable) {
    struct Row {
        const char* name;
        int aps;
        int32_t environment;
        double leechAge;
        double leechAccuracy;
        bool expected;
    };
    // The first row meets every condition, and each later row changes one value of it, so a
    // failure points at one condition. The limits lie between 8 and 12 s for the age of the
    // leeched location and between 120 and 600 m for its accuracy.
    const Row rows[] = {
        {"cpi, 5 access points, urban, 8 s, 120 m", 5, 0, 8, 120, true},
        {"4 access points", 4, 0, 8, 120, false},
        {"rural", 5, 1, 8, 120, false},
        {"foliage", 5, 6, 8, 120, false},
        {"leeched 12 s ago", 5, 0, 12, 120, false},
        {"leeched at 600 m", 5, 0, 8, 600, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        Types::SystemState s = baseState();
        s.currentLocationUpdateRequest = active(Request::kTypeCpi);
        s.signalEnvironmentType = row.environment;
        // The only position in this test, since the store knows none of the scanned access points.
        // The tile request must therefore take its latitude, 48.1, from here.
        s.leechedLocation = validLocation(48.1, 11.5, row.leechAccuracy, kNow - row.leechAge);
        std::vector<AccessPoint> list;
        for (int i = 1; i <= row.aps; ++i)
            list.push_back(ap(uint64_t(i)));
        // A cpi request stays active through its first (Normal) scan result only when not reset:
        // the tile policy reads the request as the post-position update left it.
        Output o = h.apply(scan(list, kNow, QJWifiService_Type::kScanTypeChannel), s);
        EXPECT_EQ(o.tileDownloadRequest.has_value(), row.expected);
        if (o.tileDownloadRequest) {
            EXPECT_EQ(o.tileDownloadRequest->details.numNeighbors, 3);
            EXPECT_TRUE(o.tileDownloadRequest->details.cellIfCurrent &&
                        o.tileDownloadRequest->details.redownload);
            EXPECT_EQ(o.tileDownloadRequest->latitude, 48.1);
        }
    }
}

TEST(QJWifi1ScanBuffer, GroupsAndReprocessTable) {
    using SB = Ev::Wifi::ScanBuffer;
    SB fiveGhz = SB::newFromBackgroundScanWith5GhzChannelFilter({ap(1, -60, 36), ap(2, -60, 149)});
    EXPECT_TRUE(fiveGhz.scanGroups.empty());
    // The four points lie at 0, 3, 4.5 and 8 s and form the groups {0, 3} and {4.5, 8}. The time
    // from a group's first point decides, not the gap between neighbours: 1.5 s separates 3 from
    // 4.5 and they are split, while 3.5 s separates 4.5 from 8 and they stay together.
    SB grouped = SB::newFromBackgroundScanWith5GhzChannelFilter(
        {ap(1, -60, 6, kNow), ap(2, -60, 6, kNow + 3), ap(3, -60, 6, kNow + 4.5), ap(4, -60, 6, kNow + 8)});
    ASSERT_EQ(grouped.scanGroups.size(), 2u);
    EXPECT_EQ(grouped.scanGroups[0].size(), 2u);
    EXPECT_EQ(grouped.scanGroups[1].size(), 2u);

    // One located group publishes a batch; the unlocated one waits in the buffer with its unknowns.
    Harness h;
    h.store->add(1, 37, -122);
    // The current time is set past the last point, at kNow + 8, so that none of the buffered
    // points lies in the future.
    Types::SystemState s = baseState(kNow + 10);
    s.hasBatchedLocationClients = true;
    Output o = h.apply(grouped, s);
    ASSERT_TRUE(o.batchedLocationsToNotify);
    EXPECT_EQ(o.batchedLocationsToNotify->size(), 1u);
    // The batch carries the time of the scan and not the current time, which is 10 s later.
    EXPECT_EQ(+o.batchedLocationsToNotify->front().timestamp, kNow);
    ASSERT_EQ(o.state.scanBuffer.scanGroups.size(), 1u);
    // The two unknowns are access points 3 and 4 of the waiting group. Number 2 is unknown as
    // well, but its group was located through number 1 and has left the buffer.
    EXPECT_EQ(o.state.scanBuffer.unknownAccessPoints.size(), 2u);
    EXPECT_EQ(o.state.scanBuffer.nextPxrQueryTime, kNow + 10 + 10800);
    EXPECT_FALSE(o.scanBufferPxrRequest) << "not associated, not yet due";

    // The server answered the buffer: reprocessing locates the waiting group.
    Types::SystemState answered = o.state;
    answered.scanBuffer.pxrQueryTag = 4;
    // A reply with tag 3 is older than the query kept under tag 4 and is passed over. The one with
    // tag 4 belongs to it and asks for a reprocessing, which is a separate event applied further
    // down.
    Output lower = h.apply(Ev::PxrResponse::WifiFinished{3, 2}, answered);
    EXPECT_FALSE(lower.reprocessScanBufferReason);
    Output equal = h.apply(Ev::PxrResponse::WifiFinished{4, 2}, answered);
    EXPECT_EQ(equal.reprocessScanBufferReason, "PXR");
    EXPECT_FALSE(h.apply(Ev::Tiles::WifiTileDownload{false}, answered).reprocessScanBufferReason);
    EXPECT_EQ(h.apply(Ev::Tiles::WifiTileDownload{true}, answered).reprocessScanBufferReason, "TileDL");

    // Locating one member is enough: access point 4 stays unknown, yet the whole group is
    // published and leaves the buffer.
    h.store->add(3, 37.001, -122);
    Output reprocessed = h.apply(Ev::ReprocessWifiScanBuffer{}, answered);
    ASSERT_TRUE(reprocessed.batchedLocationsToNotify);
    EXPECT_TRUE(reprocessed.state.scanBuffer.scanGroups.empty());
    EXPECT_FALSE(reprocessed.state.scanBuffer.nextPxrQueryTime) << "an empty buffer has no query time";
}

TEST(QJWifi1ScanBuffer, UnknownLimitAndAgeingTable) {
    auto groupOf = [](uint64_t first, int count, double time) {
        std::vector<AccessPoint> group;
        for (int i = 0; i < count; ++i)
            group.push_back(ap(first + uint64_t(i), -60, 6, time));
        return group;
    };
    // The limit is 450. The buffer starts with 440, so 10 more reach it exactly and are taken,
    // while 11 would make 451 and the group is refused.
    for (auto [count, stays] : {std::pair{11, false}, std::pair{10, true}}) {
        SCOPED_TRACE(count);
        Harness h;
        Types::SystemState s = baseState();
        for (uint64_t mac = 1; mac <= 440; ++mac)
            s.scanBuffer.unknownAccessPoints.insert(QJMacAddress(0x100000 + mac));
        s.scanBuffer.scanGroups.push_back(groupOf(0x100001, 1, kNow - 100));
        Ev::Wifi::ScanBuffer event{{groupOf(0x200000, count, kNow)}};
        Output o = h.apply(event, s);
        EXPECT_EQ(o.state.scanBuffer.scanGroups.size(), stays ? 2u : 1u);
        // A refused group leaves no trace: the count stays at 440, so none of its addresses were
        // added before the limit was noticed.
        EXPECT_EQ(o.state.scanBuffer.unknownAccessPoints.size(), stays ? 450u : 440u);
    }

    Harness h;
    Types::SystemState s = baseState();
    // Ageing works from the front and stops at the first young group. The groups of 20000 and
    // 15000 s go, the one of 100 s ends the search, and the one of 16000 s behind it is not looked
    // at.
    s.scanBuffer.scanGroups = {groupOf(1, 1, kNow - 20000), groupOf(2, 1, kNow - 15000),
                               groupOf(3, 1, kNow - 100), groupOf(4, 1, kNow - 16000)};
    Output o = h.apply(Ev::ReprocessWifiScanBuffer{}, s);
    ASSERT_EQ(o.state.scanBuffer.scanGroups.size(), 2u) << "old groups behind a younger one stay";
    EXPECT_EQ(o.state.scanBuffer.scanGroups[0][0].fMac, QJMacAddress(3));

    // A background-cache time stamp far in the future is finite, so it passes the input checks; its group
    // is young and stays, and reprocessing it must not overflow the whole-second age it logs.
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    Types::SystemState future = baseState();
    future.scanBuffer.scanGroups = {groupOf(5, 1, kNow + 1e12)};
    Output kept = h.apply(Ev::ReprocessWifiScanBuffer{}, future);
    EXPECT_EQ(kept.state.scanBuffer.scanGroups.size(), 1u);
    // The group's time is printed as kNow + 1e12. Its age would be -1e12 s, far below what 32 bits
    // hold, and is clamped to the smallest 32-bit value, -2147483648.
    EXPECT_TRUE(capture.contains("@WsbReproc, inrange, 1000700000000.0, count, 0, dt, -2147483648"));
}

// The limit of buffered unknown access points counts what the buffer holds by now: the groups taken
// earlier in the same event, and none left over from before a reprocessing's reset.
TEST(QJWifi1ScanBuffer, UnknownLimitCountsTheGroupsAlreadyTakenTable) {
    auto groupOf = [](uint64_t first, int count, double time) {
        std::vector<AccessPoint> group;
        for (int i = 0; i < count; ++i)
            group.push_back(ap(first + uint64_t(i), -60, 6, time));
        return group;
    };
    // Hides the Case of the other tables inside this test; its rows describe group sizes and not
    // an event with a check.
    struct Case {
        const char* name;
        bool reprocess;
        std::vector<int> groupSizes;
        size_t groupsKept;
        size_t unknownsKept;
    };
    for (const Case& c : {
             Case{"one event of 240 and 240 new unknowns: the second would pass 450", false, {240, 240}, 1, 240},
             Case{"one event of 200, 200 and 50: exactly 450", false, {200, 200, 50}, 3, 450},
             Case{"reprocessing 220 and 220 buffered unknowns keeps both", true, {220, 220}, 2, 440},
             Case{"reprocessing 300 and 200 keeps the first only", true, {300, 200}, 1, 300},
         }) {
        SCOPED_TRACE(c.name);
        Harness h;
        Types::SystemState s = baseState();
        Types::ScanGroups groups;
        uint64_t next = 0x300000;
        for (int size : c.groupSizes) {
            groups.push_back(groupOf(next, size, kNow - 100));
            // Moves past the addresses just handed out, so that no two groups share one. The
            // unknowns are kept as a set, in which a shared address would count once and spoil the
            // sums in the rows.
            next += uint64_t(size);
        }
        Output o;
        if (c.reprocess) {
            s.scanBuffer.scanGroups = groups;
            // Fills the unknowns as the buffer itself would hold them. If reprocessing counted on
            // top of these, the row of 220 and 220 would start at 440 and lose both groups;
            // counting from zero it ends at 440 and keeps both.
            for (const auto& group : groups)
                for (const auto& point : group)
                    s.scanBuffer.unknownAccessPoints.insert(point.fMac);
            o = h.apply(Ev::ReprocessWifiScanBuffer{}, s);
        } else {
            o = h.apply(Ev::Wifi::ScanBuffer{groups}, s);
        }
        // Follow the sums: 240 + 240 = 480 passes 450, so only the first group is kept, while 200
        // + 200 + 50 = 450 just fits. After a reset, 300 + 200 = 500 again keeps the first alone.
        EXPECT_EQ(o.state.scanBuffer.scanGroups.size(), c.groupsKept);
        EXPECT_EQ(o.state.scanBuffer.unknownAccessPoints.size(), c.unknownsKept);
    }
}

// The buffer has a query of its own, scanBufferPxrRequest, apart from the normal pxrRequest. It
// can go out at once while associated, and a change of reachability can bring it on again.
TEST(QJWifi1ScanBuffer, BufferQueriesTable) {
    Harness h;
    Types::SystemState s = baseState();
    s.hasBatchedLocationClients = true;
    s.associatedAp = Types::AssociatedAp(ap(0x0a0000000001, -40, 6));
    s.associatedAp.setIsMovingAp(false);
    // The store is empty, so neither access point can be located and the whole group has to wait
    // in the buffer.
    Ev::Wifi::ScanBuffer event{{{ap(5), ap(6)}}};
    Output first = h.apply(event, s);
    ASSERT_TRUE(first.scanBufferPxrRequest) << "the first unknowns while associated are asked at once";
    EXPECT_EQ(first.scanBufferPxrRequest->size(), 2u);
    EXPECT_FALSE(first.batchedLocationsToNotify) << "all groups failed: no batch";
    // Failing to locate buffered scans is no news to clients waiting for a current location, so
    // nothing is reported to them.
    EXPECT_FALSE(first.notifyLocationUnavailable);

    // The state still holds the two unknowns. The change from 1 to 2 asks for them again, and the
    // event without a change below does not.
    Output reach = h.apply(Ev::System::Reachability{2, 1}, first.state);
    ASSERT_TRUE(reach.scanBufferPxrRequest);
    EXPECT_FALSE(h.apply(Ev::System::Reachability{2, 2}, first.state).scanBufferPxrRequest);
}

TEST(QJWifi1Server, ErrorReplyTable) {
    runCases({
        {"a failed server request while a request is active: unavailable",
         [](Types::SystemState& s, Harness&) { s.currentLocationUpdateRequest = active(Request::kTypeCpi); },
         Ev::PxrResponse::Error{3},
         [](const Output& o, const Harness&) { EXPECT_TRUE(o.notifyLocationUnavailable); }},
        {"none active: nothing", nullptr, Ev::PxrResponse::Error{3},
         [](const Output& o, const Harness&) { EXPECT_FALSE(o.notifyLocationUnavailable); }},
        {"a server answer recomputes and republishes; old last location moves the timer",
         [](Types::SystemState& s, Harness& h) {
             // The store knows the access point by the time the reply arrives, and the history
             // still holds a sighting 1 s old. A location can therefore be computed and published
             // with no new scan.
             h.store->add(1, 37, -122);
             s.wifiScanHistory.addScan(scan({ap(1, -55, 6, kNow - 1)}));
         },
         Ev::PxrResponse::WifiFinished{1, 1},
         [](const Output& o, const Harness&) {
             EXPECT_TRUE(o.locationToNotify);
             EXPECT_EQ(o.clientUpdateTimerDelay, 0.0);
             EXPECT_TRUE(o.state.lastComputedLocation.location.isValid());
         }},
    });
}

}  // namespace qj_wifi1_policy_table_tests
