/*
 * Drives a beacon provider through a simulated Bluetooth radio and a virtual clock, and checks
 * what it posts to its clients. A test makes the provider, switches the radio on, registers zones
 * or starts scans, then advertises beacons and advances time. A recording subclass notes each post
 * before passing it on, and the fixture helpers read those posts and the provider's state on the
 * provider's silo. Helpers drain pending work before returning, so an expectation sees the settled
 * result of the step before it. The last group needs neither radio nor silo and feeds bridge
 * records straight to the static conversion functions.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcrete.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBBridge.h"
#include "Daemon/Positioning/BTLEBeaconProvider/Tests/QJBTLEBeaconProviderConcreteFixture.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjbtle_beacon_provider_concrete_tests {

namespace {

namespace Type = QJBTLEBeaconProvider_Type;
using Zone = Type::ProximityZone;
using Provider = QJBTLEBeaconProviderConcrete;

// The shipped script test expects this identity in each device it sees, so it has to match the
// beacon in beacons.json.
const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
const char* kOtherUUID = "5A4BCFCE-174E-4BAC-A814-092E77F6B7E5";

// Builds a zone whose mask says which parts count. A part left out is stored as 0 without its
// flag, so zone(kUUID, 0) asks for major 0 while zone(kUUID) takes no major into account.
Zone zone(const char* uuid = kUUID, std::optional<uint16_t> major = std::nullopt,
          std::optional<uint16_t> minor = std::nullopt) {
    int32_t mask = QJBTLEBeaconRegion_Type::kDefinesUUID;
    if (major)
        mask |= QJBTLEBeaconRegion_Type::kDefinesMajor;
    if (minor)
        mask |= QJBTLEBeaconRegion_Type::kDefinesMinor;
    return Zone(uuid, major.value_or(0), minor.value_or(0), mask);
}

// Holds the data by value, because the reference handed to the notification call need not outlive
// that call.
struct Post {
    Type::Notification kind;
    Type::NotificationData data;
    // The cache argument of the post: true when the provider asks for it to be kept for clients
    // that register later.
    bool kept;
};

// The provider with its posts recorded as they are made (on its silo).
class RecordingProvider : public Provider {
public:
    using Provider::Provider;
    // Grows on the silo, so tests read it through posts() rather than directly.
    std::vector<Post> posts;
    // Records first and forwards second, so the list keeps the order in which posts were made even
    // if the base call leads to another one. A post from inside the base constructor would not
    // arrive here, since virtual calls then still resolve to Provider.
    void notifyClientsWithData(Type::Notification n, const Type::NotificationData& data, bool cache,
                               int client, bool final) override {
        posts.push_back({n, data, cache});
        Provider::notifyClientsWithData(n, data, cache, client, final);
    }
    // Returns copies in posting order, which the caller can go on using off the silo while new
    // posts arrive.
    std::vector<Post> of(Type::Notification n) const {
        std::vector<Post> out;
        for (const auto& post : posts)
            if (post.kind == n)
                out.push_back(post);
        return out;
    }
};

// The provider stays null until a test calls make(), so radio states that must exist beforehand
// can be set first. Destruction is left to the base fixture's TearDown.
class BeaconProviderTest : public qjbeacontest::ConcreteProviderTest<RecordingProvider> {
protected:
    BeaconProviderTest() : ConcreteProviderTest("BeaconProviderTestSilo") {}

    // Builds the provider on its silo and then drains, so callbacks queued during construction
    // have run by the time this returns. Calling it again without destroy() would leave two
    // providers alive for a moment, as the new one is built before the old one is released.
    void make(Provider::Options options = {}) {
        silo->sync([&] { provider = std::make_shared<RecordingProvider>(universe, options); });
        pvtest::drain();
    }
    // Runs work on the provider's silo and waits for it.
    template <class F> auto on(F work) {
        using R = decltype(work());
        // A void result cannot be held in a variable, hence the two branches. Both drain after the
        // work, so whatever it queued is done before the test looks.
        if constexpr (std::is_void_v<R>) {
            silo->sync([&] { work(); });
            pvtest::drain();
        } else {
            // The result type must be default constructible and assignable. A lambda without a
            // declared return type returns by value, so what comes back is a copy and not a
            // reference into the provider.
            R result{};
            silo->sync([&] { result = work(); });
            pvtest::drain();
            return result;
        }
    }
    // A beacon of the identity advertises once, of every type the provider may scan for.
    static void advertise(const char* uuid = kUUID, std::optional<uint16_t> major = 1,
                          std::optional<uint16_t> minor = 2,
                          const std::string& device = "5A1D7E2C-0000-4000-8000-000000000001") {
        pvsim::Bluetooth::BeaconAdvertisement beacon;
        beacon.device = device;
        beacon.types = {kYBPuckCompany, kYBPuckBeaconNoRanging};
        beacon.uuid = PVProximityUUIDFromText(uuid);
        // Passing std::nullopt leaves the part out of the advertisement; leaving out the argument
        // gives major 1 and minor 2.
        beacon.major = major;
        beacon.minor = minor;
        pvsim::Bluetooth::advertiseBeacon(beacon);
        pvtest::drain();
    }
    // Moves the virtual clock, then drains, so work queued by timers that came due has finished.
    // No real time is waited for.
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
    std::vector<Post> posts(Type::Notification n) {
        return on([&] { return provider->of(n); });
    }
    // The states of all zones in one list, in posting order. Tests with several zones must know
    // from the timeline which zone an element belongs to.
    std::vector<int32_t> zoneStates() {
        std::vector<int32_t> states;
        for (const auto& post : posts(Type::kNotificationZoneTransition))
            states.push_back(post.data.state);
        return states;
    }
    // A snapshot: ask again after each step. The zone must be registered at the time of the call,
    // since at() has nothing to return for an unknown one.
    const Provider::ZoneEntry entry(const Zone& z) {
        return on([&] { return provider->zones().at(z); });
    }
};

// ---- zones with the background zone tracker ----

TEST_F(BeaconProviderTest, ZonesAreReferenceCountedAndTrackedOnce) {
    // The first option sends zones to the background tracker; tests that pass false there get
    // best-effort scanning instead.
    make({true, false});
    power(true);
    const Zone z = zone(kUUID, 1);
    EXPECT_TRUE(on([&] { return provider->addProximityZone(z); }));
    EXPECT_TRUE(on([&] { return provider->addProximityZone(z); }));
    // Two adds give one registration and a count of 2. The first removal takes it to 1 and leaves
    // the tracker alone; the second takes it to 0 and unregisters the zone.
    EXPECT_EQ(pvsim::Bluetooth::trackedZones().size(), 1u);
    EXPECT_EQ(entry(z).refCount, 2);
    EXPECT_TRUE(entry(z).trackerRegistered);
    EXPECT_FALSE(entry(z).bestEffort);
    EXPECT_TRUE(on([&] { return provider->removeProximityZone(z); }));
    EXPECT_EQ(pvsim::Bluetooth::trackedZones().size(), 1u);
    EXPECT_TRUE(on([&] { return provider->removeProximityZone(z); }));
    EXPECT_TRUE(pvsim::Bluetooth::trackedZones().empty());
    // A removal beyond the last reference is refused and logged, and must not disturb the count.
    EXPECT_FALSE(on([&] { return provider->removeProximityZone(z); }));
    EXPECT_TRUE(log.contains("#Warning Unable to remove zone,"));
    // Refused: no UUID flag, a UUID that does not parse.
    EXPECT_FALSE(on([&] { return provider->addProximityZone(Zone(kUUID, 0, 0, 0)); }));
    // This zone does carry the UUID flag, so it is the text alone that gets it refused.
    EXPECT_FALSE(on([&] { return provider->addProximityZone(zone("not-a-uuid")); }));
    EXPECT_TRUE(log.contains("Invalid region definition for zone monitoring"));
    EXPECT_TRUE(on([&] { return provider->zones().empty(); }));
    EXPECT_TRUE(posts(Type::kNotificationZoneTransition).empty());
}

// Covers the three ways the eight-second timeout can end: no transition yet (posts outside), state
// already known, and zone already removed. The last two only write to the log.
TEST_F(BeaconProviderTest, AZoneWithoutATransitionWithinEightSecondsIsOutside) {
    make({true, false});
    power(true);
    const Zone quiet = zone(kUUID, 1);
    const Zone entered = zone(kOtherUUID);
    const Zone removed = zone(kUUID, 7);
    on([&] {
        provider->addProximityZone(quiet);
        provider->addProximityZone(entered);
        provider->addProximityZone(removed);
    });
    pvsim::Bluetooth::enterZone(pvsim::Bluetooth::zoneData(*PVProximityUUIDFromText(kOtherUUID)));
    pvtest::drain();
    // Removed before the timeout but after it was armed, so the timeout later finds no such zone.
    on([&] { provider->removeProximityZone(removed); });
    // Just short of the limit; the next step brings the total to 7.9 + 0.2 = 8.1 seconds.
    advance(7.9);
    auto transitions = posts(Type::kNotificationZoneTransition);
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].data.zone.proximityUUID, kOtherUUID);
    EXPECT_EQ(transitions[0].data.state, Type::kZoneStateInside);
    EXPECT_FALSE(transitions[0].kept);
    advance(0.2);
    transitions = posts(Type::kNotificationZoneTransition);
    ASSERT_EQ(transitions.size(), 2u);
    // Zones are compared through their ordering: when neither is less than the other they are the
    // same zone.
    EXPECT_FALSE(transitions[1].data.zone < quiet || quiet < transitions[1].data.zone);
    EXPECT_EQ(transitions[1].data.state, Type::kZoneStateOutside);
    // Three zones were added and one removed, which leaves two.
    EXPECT_EQ(transitions[1].data.monitoredZoneCount, 2);
    EXPECT_TRUE(log.contains("oV: State for zone was already determined"));
    EXPECT_TRUE(log.contains("oV: Zone removed before the region entry timeout expired"));
    // An exit after that, and a repeated one.
    pvsim::Bluetooth::exitZone(pvsim::Bluetooth::zoneData(*PVProximityUUIDFromText(kOtherUUID)));
    pvsim::Bluetooth::exitZone(pvsim::Bluetooth::zoneData(*PVProximityUUIDFromText(kOtherUUID)));
    pvtest::drain();
    // Inside is 2 and outside is 4: the entered zone goes in, the quiet one times out, then the
    // entered one goes out. The repeated exit adds nothing, because the state is already outside.
    EXPECT_EQ(zoneStates(), (std::vector<int32_t>{2, 4, 4}));
    EXPECT_TRUE(log.contains("oV: Zone did not change state"));
}

TEST_F(BeaconProviderTest, AZoneTheTrackerCannotWatchFallsBackToBestEffort) {
    make({true, false});
    power(true);
    // Has to be set before the zone is added, as the registration happens on adding. The provider
    // still has the tracker option on, so the fallback is decided for the single zone.
    pvsim::Bluetooth::setZoneRegistrationFailure(PVError{5, "com.veltrix.proximity", "no slots"});
    const Zone z = zone(kUUID, 1, 2);
    on([&] { provider->addProximityZone(z); });
    EXPECT_TRUE(entry(z).bestEffort);
    EXPECT_FALSE(entry(z).trackerRegistered);
    EXPECT_EQ(on([&] { return provider->bestEffortZoneCount(); }), 1);
    // The fallback runs a pass at once, which sees the beacon.
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 1);
    // Matches the zone in all three parts; the transition then comes with the scan's flush one
    // second later.
    advertise(kUUID, 1, 2);
    advance(1);
    EXPECT_EQ(zoneStates(), std::vector<int32_t>{Type::kZoneStateInside});
    EXPECT_TRUE(log.contains("oV: Unable to background monitor zone,"));
}

TEST_F(BeaconProviderTest, RemovingAllZonesPostsNothing) {
    make({true, false});
    power(true);
    on([&] {
        provider->addProximityZone(zone(kUUID, 1));
        provider->addProximityZone(zone(kOtherUUID));
        provider->removeAllProximityZones();
    });
    // Goes past the eight-second timeout, so one left behind by a removed zone would show up as an
    // outside post.
    advance(10);
    EXPECT_TRUE(posts(Type::kNotificationZoneTransition).empty());
    EXPECT_TRUE(pvsim::Bluetooth::trackedZones().empty());
    EXPECT_TRUE(on([&] { return provider->zones().empty(); }));
}

// ---- best effort ----

TEST_F(BeaconProviderTest, BestEffortIsInsideAtOnceAndOutsideAfterFiveSecondsMissed) {
    make({false, false});
    power(true);
    const Zone seen = zone(kUUID, 1);
    const Zone missed = zone(kOtherUUID);
    on([&] {
        provider->addProximityZone(seen);
        provider->addProximityZone(missed);
    });
    // The pass started by adding the zones holds the assertion until it ends.
    EXPECT_TRUE(on([&] { return provider->powerAssertionHeld(); }));
    EXPECT_TRUE(pvsim::Bluetooth::trackedZones().empty());
    // The zone defines no minor, so a beacon with minor 9 still counts as inside.
    advertise(kUUID, 1, 9);
    advance(1);
    auto transitions = posts(Type::kNotificationZoneTransition);
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].data.zone.proximityUUID, kUUID);
    EXPECT_EQ(transitions[0].data.state, Type::kZoneStateInside);
    // Two best-effort zones are registered and the count is 0: it leaves them out.
    EXPECT_EQ(transitions[0].data.monitoredZoneCount, 0);
    // One miss only marks the exit as pending and posts nothing.
    EXPECT_TRUE(entry(missed).exitPending);
    // Missed on the flushes at 1 to 5 s; outside on the one at 6 s, five seconds after the first miss.
    for (int second = 2; second <= 5; ++second) {
        // The beacon has to advertise before each flush, since a flush empties the cache and a
        // silent second would count as a miss.
        advertise(kUUID, 1, 9);
        advance(1);
    }
    // At 5 s the first miss, at 1 s, is only four seconds old. At 6 s it is five seconds old, and
    // the exit is posted.
    EXPECT_EQ(zoneStates(), std::vector<int32_t>{Type::kZoneStateInside});
    advertise(kUUID, 1, 9);
    advance(1);
    EXPECT_EQ(zoneStates(), (std::vector<int32_t>{Type::kZoneStateInside, Type::kZoneStateOutside}));
    // The pass ends at 6.3 s with its assertion.
    advance(0.4);
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 0);
    EXPECT_FALSE(on([&] { return provider->powerAssertionHeld(); }));
}

TEST_F(BeaconProviderTest, APendingExitDoesNotSurviveTheEndOfTheScan) {
    make({false, false});
    power(true);
    const Zone z = zone(kUUID);
    on([&] { provider->addProximityZone(z); });
    advertise(kUUID, 1, 2);
    advance(1);
    EXPECT_EQ(zoneStates(), std::vector<int32_t>{Type::kZoneStateInside});
    // Missed from the flush at 3 s on: the pass ends (6.3 s) before the five seconds are up.
    advertise(kUUID, 1, 2);
    advance(1);
    // Runs from 2 s to 7.4 s. The first miss is at 3 s and the pass ends at 6.3 s, so the exit has
    // been pending for just 3.3 seconds.
    advance(5.4);
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 0);
    // Only the pending exit is cleared; the zone stays inside. Otherwise a later pass would
    // measure its five seconds from a miss in this one.
    EXPECT_FALSE(entry(z).exitPending);
    EXPECT_EQ(entry(z).firstExit, 0);
    EXPECT_EQ(zoneStates(), std::vector<int32_t>{Type::kZoneStateInside});
    EXPECT_TRUE(log.contains("oV: Resetting best effort zone exit state"));
}

TEST_F(BeaconProviderTest, AWakeWithinFifteenSecondsOfAPassStartsNothing) {
    make({false, false});
    power(true);
    on([&] { provider->addProximityZone(zone(kUUID)); });
    const double firstPass = on([&] { return provider->lastBestEffortScan(); });
    // Exact comparison works because the virtual clock stands still between calls to advance().
    EXPECT_EQ(firstPass, clock.absoluteTime());
    advance(10);
    on([&] { provider->onDaemonStatusNotification(QJDaemonStatus_Type::kNotificationWake); });
    EXPECT_EQ(on([&] { return provider->lastBestEffortScan(); }), firstPass);
    // The first pass ended at 6.3 s, so a count of 0 here shows that the wake started no new one.
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 0);
    // Makes 10 + 5 = 15 seconds exactly: the limit itself is already enough for a new pass.
    advance(5);
    on([&] { provider->onDaemonStatusNotification(QJDaemonStatus_Type::kNotificationWake); });
    EXPECT_EQ(on([&] { return provider->lastBestEffortScan(); }), firstPass + 15);
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 1);
    EXPECT_TRUE(on([&] { return provider->powerAssertionHeld(); }));
    // Another kind of status is ignored.
    on([&] { provider->onDaemonStatusNotification(QJDaemonStatus_Type::Notification(10)); });
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 1);
}

TEST_F(BeaconProviderTest, TheZoneDetectionTimerIsArmedAtMostOnceInTwoMinutesUnlessItFired) {
    make({false, false});
    power(true);
    on([&] { provider->addProximityZone(zone(kUUID)); });
    const double armed = on([&] { return provider->lastZoneDetectionSchedule(); });
    EXPECT_EQ(armed, clock.absoluteTime());
    advance(60);
    on([&] { provider->addProximityZone(zone(kOtherUUID)); });
    // Sixty seconds is within the two minutes, so the second zone leaves the armed timer as it is.
    EXPECT_EQ(on([&] { return provider->lastZoneDetectionSchedule(); }), armed);
    advance(10);
    on([&] { provider->onZoneDetectionTimer(); });
    // Only 60 + 10 = 70 seconds have gone by, yet a timer that has fired is armed again without
    // regard to the two minutes. The same firing also runs a pass.
    EXPECT_EQ(on([&] { return provider->lastZoneDetectionSchedule(); }), armed + 70);
    EXPECT_EQ(on([&] { return provider->lastBestEffortScan(); }), armed + 70);
    // The last best-effort zone gone drops the timer.
    on([&] {
        provider->removeProximityZone(zone(kUUID));
        provider->removeProximityZone(zone(kOtherUUID));
    });
    // Zero stands for no timer armed.
    EXPECT_EQ(on([&] { return provider->lastZoneDetectionSchedule(); }), 0);
}

TEST_F(BeaconProviderTest, ScheduleSettingsOverrideTheDefaultsWhenTheyMakeSense) {
    struct Case {
        PVTypeRef interval;
        double expected;
    };
    // A null interval means the setting is absent. Zero, a negative number and a value that is not
    // a number fall back to the default just as absence does.
    const Case cases[] = {
        {nullptr, Provider::kDefaultBestEffortInterval},
        {PVNumber::createDouble(60), 60},
        {PVNumber::createDouble(0), Provider::kDefaultBestEffortInterval},
        {PVNumber::createDouble(-5), Provider::kDefaultBestEffortInterval},
        {PVString::create("often"), Provider::kDefaultBestEffortInterval},
    };
    auto settings = QJDaemonSettings::instance();
    for (const auto& c : cases) {
        if (c.interval)
            settings->set("BeaconFenceBestEffortInterval", c.interval);
        else
            settings->remove("BeaconFenceBestEffortInterval");
        // Made after the setting is in place and destroyed before the next case, so each case is
        // judged on a provider of its own.
        make({false, false});
        EXPECT_EQ(on([&] { return provider->bestEffortInterval(); }), c.expected);
        EXPECT_TRUE(on([&] { return provider->bestEffortScheduleEnabled(); }));
        destroy();
    }
    // With the schedule off a pass arms no timer.
    settings->set("BeaconFenceBestEffortScheduleEnabled", false);
    make({false, false});
    power(true);
    on([&] { provider->addProximityZone(zone(kUUID)); });
    // Switching the schedule off stops only the repetition: adding a zone still runs its first
    // pass.
    EXPECT_EQ(on([&] { return provider->lastBestEffortScan(); }), clock.absoluteTime());
    EXPECT_EQ(on([&] { return provider->lastZoneDetectionSchedule(); }), 0);
    EXPECT_TRUE(log.contains("#Warning Overriding BeaconFenceBestEffortScheduleEnabled,"));
}

TEST_F(BeaconProviderTest, ABridgeNotReadyYetIsNoPowerStateButNotReadyLaterIsOff) {
    using pvsim::Bluetooth::ProximityObject;
    // Forces the not-ready state before the provider exists, so its first call from the bridge
    // already meets it.
    pvsim::Bluetooth::setProximityState(ProximityObject::kStateTracker, 0);
    power(true);
    make({false, false});
    // Nothing kept for late clients (the bridge's first call comes while the provider is being made).
    Type::NotificationData kept;
    EXPECT_FALSE(on([&] {
        return provider->getLastNotificationData(Type::kNotificationBluetoothPower, kept);
    })) << "not off: not known yet";
    EXPECT_TRUE(posts(Type::kNotificationBluetoothPower).empty());
    // Lifts the forced state, and the radio's real state, powered on, shows through.
    pvsim::Bluetooth::setProximityState(ProximityObject::kStateTracker, std::nullopt);
    pvtest::drain();
    // This local hides the fixture's power() from here on, so the radio can no longer be switched
    // by that name in this test.
    auto power = posts(Type::kNotificationBluetoothPower);
    ASSERT_EQ(power.size(), 1u);
    EXPECT_TRUE(power[0].data.bluetoothPowered);
    // Known once: a bridge that is not ready again (the radio resetting, say) counts as off.
    pvsim::Bluetooth::setProximityState(ProximityObject::kStateTracker, 0);
    pvtest::drain();
    power = posts(Type::kNotificationBluetoothPower);
    ASSERT_EQ(power.size(), 2u);
    EXPECT_FALSE(power[1].data.bluetoothPowered);
    // The same query found nothing at the start; now the power state is known and the off post is
    // the one kept.
    EXPECT_TRUE(
        on([&] { return provider->getLastNotificationData(Type::kNotificationBluetoothPower, kept); }));
    EXPECT_FALSE(kept.bluetoothPowered);
}

TEST_F(BeaconProviderTest, PowerOffDropsTheTimerAndPowerOnRunsAPass) {
    make({false, false});
    auto power2 = posts(Type::kNotificationBluetoothPower);
    // Unlike a bridge that is not ready, a radio that is plainly off is posted, and kept, from the
    // start.
    ASSERT_FALSE(power2.empty());
    EXPECT_FALSE(power2.back().data.bluetoothPowered);
    EXPECT_TRUE(power2.back().kept);
    // No pass while Bluetooth is off.
    on([&] { provider->addProximityZone(zone(kUUID)); });
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 0);
    power(true);
    EXPECT_TRUE(posts(Type::kNotificationBluetoothPower).back().data.bluetoothPowered);
    EXPECT_EQ(on([&] { return provider->lastBestEffortScan(); }), clock.absoluteTime());
    EXPECT_NE(on([&] { return provider->lastZoneDetectionSchedule(); }), 0);
    // Long enough for the pass to end at 6.3 s, so the power-off meets an armed timer but no
    // running scan.
    advance(7);
    power(false);
    EXPECT_FALSE(posts(Type::kNotificationBluetoothPower).back().data.bluetoothPowered);
    EXPECT_TRUE(posts(Type::kNotificationBluetoothPower).back().kept);
    EXPECT_EQ(on([&] { return provider->lastZoneDetectionSchedule(); }), 0);
    advance(30);
    power(true);
    EXPECT_EQ(on([&] { return provider->lastBestEffortScan(); }), clock.absoluteTime());
    // Only 37 seconds after the last arming, within the two minutes. It is armed anew because the
    // power-off had reset the schedule to 0.
    EXPECT_EQ(on([&] { return provider->lastZoneDetectionSchedule(); }), clock.absoluteTime());
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 1);
}

// ---- scans ----

TEST_F(BeaconProviderTest, OverlappingScansStopWithTheLastUser) {
    make();
    power(true);
    on([&] {
        provider->startScan();
        provider->startScan();
    });
    EXPECT_FALSE(pvsim::Bluetooth::scannedBeaconTypes().empty());
    advertise();
    on([&] { provider->stopScan(); });
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 1);
    // A stop that leaves another user posts nothing; the beacon stays in the cache until the last
    // stop hands it over.
    EXPECT_TRUE(posts(Type::kNotificationProximityDevices).empty());
    EXPECT_FALSE(pvsim::Bluetooth::scannedBeaconTypes().empty());
    on([&] { provider->stopScan(); });
    auto devices = posts(Type::kNotificationProximityDevices);
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].data.devices.size(), 1u);
    const auto device = devices[0].data.devices[0];
    EXPECT_EQ(device.beaconId, "5A1D7E2C-0000-4000-8000-000000000001");
    EXPECT_EQ(device.region.proximityUUID, kUUID);
    EXPECT_EQ(device.region.major, 1);
    EXPECT_EQ(device.region.minor, 2);
    // All three parts are defined: 1 for the UUID, 2 for the major and 4 for the minor.
    EXPECT_EQ(device.region.definitionMask, 7);
    // advertise() sets none of the next three values, so these are the simulated advertisement's
    // defaults.
    EXPECT_EQ(device.rssi, -60);
    EXPECT_EQ(device.txPower, -59);
    EXPECT_EQ(device.channel, 37);
    EXPECT_EQ(device.discovered, clock.absoluteTime());
    EXPECT_TRUE(pvsim::Bluetooth::scannedBeaconTypes().empty());
    // A surplus stop posts once more; the next start counts from one again.
    on([&] {
        provider->stopScan();
        provider->startScan();
    });
    // The surplus stop must not take the count below zero: from -1 the next start would only reach
    // 0, and the scan would not count as in use.
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 1);
}

TEST_F(BeaconProviderTest, EverySecondOfAScanPostsEvenWhenNothingWasSeen) {
    make();
    power(true);
    on([&] { provider->requestScan(3.5); });
    advance(1);
    advertise();
    advertise(kOtherUUID, std::nullopt, std::nullopt, "5A1D7E2C-0000-4000-8000-000000000002");
    advance(1);
    advance(1);
    advance(1);
    auto devices = posts(Type::kNotificationProximityDevices);
    ASSERT_EQ(devices.size(), 4u); // three flushes and the stop at 3.5 s
    // The flush at 1 s comes before the beacons, the one at 2 s carries both, and those at 3 s and
    // 3.5 s are empty again because a flush clears the cache.
    EXPECT_TRUE(devices[0].data.devices.empty());
    ASSERT_EQ(devices[1].data.devices.size(), 2u);
    // Devices keep the order in which they were seen.
    EXPECT_EQ(devices[1].data.devices[1].beaconId, "5A1D7E2C-0000-4000-8000-000000000002");
    EXPECT_EQ(devices[1].data.devices[1].region.definitionMask, 1);
    EXPECT_TRUE(devices[2].data.devices.empty());
    EXPECT_TRUE(devices[3].data.devices.empty());
    for (const auto& post : devices)
        EXPECT_FALSE(post.kept);
    EXPECT_EQ(on([&] { return provider->scanReferenceCount(); }), 0);
    // With the scan over the one-second flushes must stop too, so the number of posts stays at
    // four.
    advance(3);
    EXPECT_EQ(posts(Type::kNotificationProximityDevices).size(), 4u);
}

// The shipped walk past one beacon reaches the provider's scan on this device class.
TEST_F(BeaconProviderTest, TheShippedBeaconScriptIsSeenByTheScan) {
    make();
    power(true);
    std::string why;
    ASSERT_TRUE(pvsim::Bluetooth::playProximityScript(PVResources::path("Bluetooth/beacons.json"), &why))
        << why;
    on([&] { provider->startScan(); });
    advance(12);
    size_t seen = 0;
    for (const auto& post : posts(Type::kNotificationProximityDevices))
        for (const auto& device : post.data.devices) {
            EXPECT_EQ(device.region.proximityUUID, kUUID);
            ++seen;
        }
    // Without this the test would pass when nothing was seen, since the loop would check no device
    // at all.
    EXPECT_GE(seen, 1u);
    on([&] { provider->stopScan(); });
    pvsim::Bluetooth::resetProximity();
}

TEST_F(BeaconProviderTest, AFloodOfIdentifiersFillsOnlyTheBoundedCache) {
    make();
    power(true);
    on([&] { provider->startScan(); });
    const size_t flood = Provider::kMaxScanCacheDevices + 100;
    for (size_t i = 0; i < flood; ++i) {
        pvsim::Bluetooth::BeaconAdvertisement beacon;
        beacon.types = {kYBPuckCompany, kYBPuckBeaconNoRanging};
        beacon.uuid = PVProximityUUIDFromText(kUUID);
        // Only the major tells these beacons apart. The flood must stay within 65536, or majors
        // would repeat and fewer than 100 devices would be dropped.
        beacon.major = uint16_t(i);
        pvsim::Bluetooth::advertiseBeacon(beacon);
    }
    pvtest::drain();
    // Checked before the clock moves, so no flush has emptied the cache yet.
    EXPECT_EQ(on([&] { return provider->scanCacheSize(); }), Provider::kMaxScanCacheDevices);
    advance(1);
    auto devices = posts(Type::kNotificationProximityDevices);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].data.devices.size(), Provider::kMaxScanCacheDevices);
    // The first beacon is still there: a full cache turns newcomers away and does not push out
    // older devices.
    EXPECT_EQ(devices[0].data.devices.front().region.major, 0);
    EXPECT_TRUE(log.contains("#Warning Scan cache was full, devices dropped,100"));
    EXPECT_EQ(on([&] { return provider->scanCacheSize(); }), 0u);
    on([&] { provider->stopScan(); });
}

// ---- records and regions ----

TEST(BeaconProviderRecordsTest, BridgeRegionsConvertOnlyWhenEachPartHasItsParent) {
    // A mask of std::nullopt means the conversion must refuse the parts. That differs from mask 0,
    // the valid region with no parts.
    struct Case {
        std::optional<std::string> uuid;
        std::optional<uint16_t> major, minor;
        std::optional<int32_t> mask;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, 0},
        {kUUID, std::nullopt, std::nullopt, 1},
        {kUUID, 5, std::nullopt, 3},
        {kUUID, 5, 6, 7},
        {std::nullopt, 5, std::nullopt, std::nullopt},
        {kUUID, std::nullopt, 6, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto region = Provider::convertBridgeRegion(c.uuid, c.major, c.minor);
        // Asserted, not merely expected, because the mask is dereferenced below whenever there is
        // a region.
        ASSERT_EQ(region.has_value(), c.mask.has_value());
        if (region) {
            EXPECT_EQ(region->definitionMask, *c.mask);
        }
    }
    // A part that is not defined is written as nil, so this zone cannot be confused with one whose
    // minor is 0.
    EXPECT_EQ(Provider::bridgeZone(zone(kUUID, 1)).identifier(), std::string(kUUID) + ".1.nil");
    const auto data = Provider::bridgeZone(zone(kUUID, 1, 2)).advertisementData();
    ASSERT_TRUE(data);
    // Sixteen bytes of UUID and two each for major and minor.
    EXPECT_EQ(data->size(), 20u);
}

TEST(BeaconProviderRecordsTest, RecordsWithoutABeaconTypeOrWithAnOrphanPartAreDropped) {
    pvtest::LogCapture log;
    // Adds the type mask to the given entries. emplace() does not overwrite, so a mask already
    // among them would win.
    auto record = [](int64_t mask, PVDictionary::Map extra) {
        extra.emplace(QJYBBridge_Type::kRecordTypeMask, PVNumber::createSInt64(mask));
        return PVDictionary::create(std::move(extra));
    };
    EXPECT_FALSE(Provider::deviceFromRecord(nullptr));
    EXPECT_FALSE(Provider::deviceFromRecord(record(0, {})));
    EXPECT_FALSE(Provider::deviceFromRecord(record(4, {})));
    // Type 1 is accepted by itself, so it is the major without a UUID that gets this record
    // dropped.
    EXPECT_FALSE(Provider::deviceFromRecord(record(1, {{"major", PVNumber::createSInt32(3)}})));
    EXPECT_TRUE(log.contains("Unable to convert advertisement region from bridge to native for device,"));
    const auto device = Provider::deviceFromRecord(record(2, {{"beaconID", PVString::create("ID")},
                                                              {"rssi", PVNumber::createSInt64(-70)},
                                                              {"tx", PVNumber::createSInt64(40000)},
                                                              {"discovered", PVDate::create(12.5)},
                                                              {"proximityUUID", PVString::create(kUUID)},
                                                              {"major", PVNumber::createSInt32(70000)}}));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->beaconId, "ID");
    EXPECT_EQ(device->rssi, -70);
    // 40000 does not fit and is held at the largest signed value instead of wrapping to a negative
    // one.
    EXPECT_EQ(device->txPower, 32767); // a 16-bit field
    EXPECT_EQ(device->discovered, 12.5);
    EXPECT_EQ(device->channel, 0);
    // 70000 is above 65535, so the major counts as absent and leaves mask 1. The record itself is
    // still kept.
    EXPECT_EQ(device->region.definitionMask, 1); // a major out of range is none
}

// Bounded random records (outside input through the scanner): each becomes a device or is dropped, and a
// device's region never defines a part without its parent.
TEST(BeaconProviderRecordsTest, RandomRecordsGiveWellFormedDevicesOrNone) {
    pvtest::LogCapture log;
    // A fixed seed gives the same 3000 records on each run, so a failure can be repeated.
    std::mt19937 random(104);
    const char* keys[] = {"beaconID", "typeMask",      "rssi",  "tx",   "discovered",
                          "channel",  "proximityUUID", "major", "minor"};
    // The kind is picked without regard to the key, so most fields often get a value of the wrong
    // type, such as a date for a major.
    auto value = [&]() -> PVTypeRef {
        switch (random() % 6) {
        case 0:
            // From -70000 to 69999, which goes past both ends of the 16-bit fields.
            return PVNumber::createSInt64(int64_t(random() % 140000) - 70000);
        case 1:
            return PVNumber::createDouble(double(random()) / 3);
        case 2:
            return PVString::create(random() % 2 ? kUUID : "x");
        case 3:
            return PVDate::create(double(random()));
        case 4:
            // Small numbers from 0 to 3, so that a usable type mask turns up often enough for some
            // records to be kept.
            return PVNumber::createSInt64(int64_t(random() % 4));
        default:
            return PVDictionary::create({});
        }
    };
    size_t kept = 0;
    for (int i = 0; i < 3000; ++i) {
        PVDictionary::Map entries;
        // Up to six entries, possibly none. A key drawn twice keeps its last value.
        for (int n = int(random() % 7); n > 0; --n)
            entries[keys[random() % std::size(keys)]] = value();
        const auto device = Provider::deviceFromRecord(PVDictionary::create(std::move(entries)));
        if (!device)
            continue;
        ++kept;
        const int32_t mask = device->region.definitionMask;
        // The other masks, 2, 4, 5 and 6, would each define a major without a UUID or a minor
        // without a major.
        EXPECT_TRUE(mask == 0 || mask == 1 || mask == 3 || mask == 7) << mask;
    }
    // Proves that the mask check ran at all, since dropped records skip it.
    EXPECT_GT(kept, 0u);
}

} // namespace

}  // namespace qjbtle_beacon_provider_concrete_tests
