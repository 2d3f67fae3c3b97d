/*
 * Changes the simulated device state through setters and scripts and checks what queries and
 * callbacks report. Callbacks are queued, so the tests drain before looking at what was heard. The
 * state belongs to the process and outlives a test, which is why the tests call the reset
 * functions around their steps. Scripted tests run on a virtual clock and advance it to the times
 * written in the script.
 */
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/DeviceState/PVDeviceStateScript.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVRadioPreferences.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/DeviceState/PVSystemSound.h"
#include "Platform/DeviceState/PVThermal.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <vector>

TEST(PVDeviceStateTests, PowerMessagesReachRegistrationsAndAcknowledgementsAreRecorded) {
    pvsim::SystemPower::reset();
    std::vector<std::pair<uint32_t, intptr_t>> heard;
    PVSystemPowerConnection connection = PVSystemPower::registerForSystemPower(
        PVRunLoop::main(), kPVRunLoopDefaultMode, [&](uint32_t type, intptr_t id) {
            heard.push_back({type, id});
        });
    ASSERT_NE(connection, 0u);
    const intptr_t id = pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].first, kPVSystemPowerMessageSystemWillSleep);
    // Hearing the message acknowledges nothing by itself; the id is recorded only by the call that
    // follows.
    EXPECT_TRUE(pvsim::SystemPower::acknowledgements().empty());
    EXPECT_TRUE(PVSystemPower::allowPowerChange(connection, id));
    EXPECT_EQ(pvsim::SystemPower::acknowledgements(), std::vector<intptr_t>{id});

    PVSystemPower::deregister(connection);
    // The same id was accepted above; it is refused now because the connection is no longer
    // registered.
    EXPECT_FALSE(PVSystemPower::allowPowerChange(connection, id));
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillPowerOn);
    pvtest::drain();
    EXPECT_EQ(heard.size(), 1u) << "a deregistered connection hears nothing";

    // Loop and callback are valid in this call, so the 0 comes from the flag alone. The reset at
    // the end clears the flag, which would otherwise make later registrations in the process fail.
    pvsim::SystemPower::setRegistrationFails(true);
    EXPECT_EQ(PVSystemPower::registerForSystemPower(PVRunLoop::main(), kPVRunLoopDefaultMode,
                                                    [](uint32_t, intptr_t) {}),
              0u);
    pvsim::SystemPower::reset();
}

TEST(PVDeviceStateTests, SimulatedSourcesWinAndTellTheirInterests) {
    pvsim::PowerSources::reset();
    // Nobody is interested yet, so this set tells no one; it makes 7 the only source, in place of
    // the default 1.
    pvsim::PowerSources::set(7, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(40)}}));
    EXPECT_EQ(PVPowerSources::matchingSources(), std::vector<PVPowerSourceID>{7});
    int changes = 0;
    auto interest = PVPowerSources::addInterest(7, PVRunLoop::main(), kPVRunLoopDefaultMode,
                                                [&](PVPowerSourceID, uint32_t type) {
                                                    EXPECT_EQ(type, kPVPowerSourceMessageStatusChanged);
                                                    ++changes;
                                                });
    ASSERT_NE(interest, 0u);
    // The only set made while the interest exists, hence exactly one change.
    pvsim::PowerSources::set(7, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(41)}}));
    pvtest::drain();
    EXPECT_EQ(changes, 1);
    PVPowerSources::removeInterest(interest);
    // Source 7 is still set, so the empty list shows that a missing gauge hides simulated sources
    // as well.
    pvsim::PowerSources::setHasBatteryGauge(false);
    EXPECT_TRUE(PVPowerSources::matchingSources().empty());
    // Brings the gauge back and drops source 7, so the list is again filled from the profile or
    // the default.
    pvsim::PowerSources::reset();
    EXPECT_FALSE(PVPowerSources::matchingSources().empty()) << "the host's or the default battery";
}

// A device-state script puts the battery on its charger and blanks the screen at its times (a world's
// night), telling the battery's interests, and takes it off again.
TEST(PVDeviceStateTests, AScriptSetsTheChargerAndTheDisplayAtItsTimes) {
    // The clock is replaced before the script starts, so that the script's times follow advance
    // and not real time.
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvsim::PowerSources::reset();
    const std::string blank = "test.hasBlankedScreen";
    // Each line holds a time, an action and its arguments. The lines at 1 put the battery on its
    // charger and blank the screen; those at 5 undo both.
    ASSERT_TRUE(pvsim::DeviceStateScript::playScript(root.writeFile(
        "night.txt", "1 power connected=1 level=100\n1 notify name=" + blank +
                         " state=1\n5 power connected=0 level=97\n5 notify name=" + blank + " state=0\n")));
    int changes = 0, posts = 0;
    // Observes before the clock moves and so hears both notify lines, which makes two posts.
    const PVNotifyToken token =
        PVNotify::observe(blank, PVDispatchQueue::main(), [&](PVNotifyToken) { ++posts; });
    auto level = [](const char* key) {
        auto properties = PVPowerSources::copyProperties(1);
        return properties ? properties->valueForKey(key) : nullptr;
    };
    clock.advance(1);
    // Added after the lines at 1 have run, so of the two power lines only the one at 5 reaches it:
    // one change against two posts.
    auto interest = PVPowerSources::addInterest(1, PVRunLoop::main(), kPVRunLoopDefaultMode,
                                                [&](PVPowerSourceID, uint32_t) { ++changes; });
    ASSERT_NE(interest, 0u);
    EXPECT_EQ(PVCast<PVBoolean>(level("ExternalConnected"))->value(), true);
    EXPECT_EQ(PVNotify::getState(blank), 1u);
    // 1 + 4 reaches the lines at 5.
    clock.advance(4);
    pvtest::drain();
    EXPECT_EQ(PVCast<PVBoolean>(level("ExternalConnected"))->value(), false);
    int64_t percent = 0;
    PVCast<PVNumber>(level("CurrentCapacity"))->getSInt64(percent);
    EXPECT_EQ(percent, 97);
    EXPECT_EQ(PVNotify::getState(blank), 0u);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(posts, 2);
    PVPowerSources::removeInterest(interest);
    PVNotify::cancel(token);
    // Also stops the script, which would otherwise carry over into later tests.
    pvsim::PowerSources::reset();
}

TEST(PVDeviceStateTests, TheProfileNamesTheBatteriesNeverTheHostUnasked) {
    pvsim::PowerSources::reset();
    // An unknown source and a missing property both count as not connected, so a false alone does
    // not prove that the source exists; the id lists are checked separately.
    auto connected = [](PVPowerSourceID id) {
        auto properties = PVPowerSources::copyProperties(id);
        auto value = properties ? properties->valueForKeyAs<PVBoolean>("ExternalConnected") : nullptr;
        return value && value->value();
    };
    {
        pvtest::TemporaryRoot root;
        pvtest::writeDeviceProfile(root, PVDictionary::create({}));
        // Whatever the host runs on: one battery, off its charger.
        EXPECT_EQ(PVPowerSources::matchingSources(), std::vector<PVPowerSourceID>{1});
        EXPECT_FALSE(connected(1));
        // 100 is the first host id. It stays unknown even on a machine with a battery, because
        // this profile does not ask for "Host".
        EXPECT_EQ(PVPowerSources::copyProperties(100), nullptr);
        // The second entry is a string and is skipped, so the list yields one source, and id 1 is
        // its first entry.
        pvtest::writeDeviceProfile(
            root,
            PVDictionary::create(
                {{"PowerSources",
                  PVArray::create({PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(30)},
                                                         {"MaxCapacity", PVNumber::createSInt64(100)},
                                                         {"ExternalConnected", PVBoolean::create(true)}}),
                                   PVString::create("not a source")})}}));
        EXPECT_EQ(PVPowerSources::matchingSources(), std::vector<PVPowerSourceID>{1});
        EXPECT_TRUE(connected(1));
        pvtest::writeDeviceProfile(root, PVDictionary::create({{"PowerSources", PVString::create("Host")}}));
        EXPECT_FALSE(PVPowerSources::matchingSources().empty()); // the host's, or the default without any
    }
    // The temporary root is gone by now; reloading keeps the profile written last from staying in
    // use for later tests.
    PVDevice::reload();
}

TEST(PVDeviceStateTests, RadioPreferencesSynchronizeAndCallBack) {
    pvsim::Radio::reset();
    // Created right after the reset, so its first snapshot holds no values.
    auto prefs = PVSystemPreferences::create("test", "com.veltrix.radios.plist");
    ASSERT_NE(prefs, nullptr);
    std::vector<uint32_t> types;
    prefs->setCallback([&](uint32_t type) { types.push_back(type); });
    prefs->scheduleWithRunLoop(PVRunLoop::main(), kPVRunLoopDefaultMode);
    pvsim::Radio::setPreference("LowPowerMode", PVBoolean::create(true),
                                kPVSystemPreferencesNotificationApply);
    pvtest::drain();
    EXPECT_EQ(types, std::vector<uint32_t>{kPVSystemPreferencesNotificationApply});
    // The callback has run, yet the object still answers from the snapshot taken at creation.
    EXPECT_EQ(prefs->getValue("LowPowerMode"), nullptr) << "not synchronized yet";
    prefs->synchronize();
    EXPECT_NE(prefs->getValue("LowPowerMode"), nullptr);

    auto radio = PVRadioPreferences::create();
    int told = 0;
    // Unlike the preferences object, this one needs no scheduling: its delegate is called on the
    // main run loop.
    radio->setDelegate([&] { ++told; });
    pvsim::Radio::setAirplaneMode(true);
    pvtest::drain();
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(radio->airplaneMode());
    pvsim::Radio::reset();

    pvsim::Thermal::setLevel(3);
    EXPECT_EQ(PVThermal::currentLevel(), 3);
    // Clearing the level hands the answer to the host's zones, whose temperature the test cannot
    // know, so only the lower bound is checked.
    pvsim::Thermal::setLevel(std::nullopt);
    EXPECT_GE(PVThermal::currentLevel(), 0);
}

TEST(PVDeviceStateTests, OnWristMonitorDeliversChangesOnItsQueueUntilInvalidated) {
    pvsim::OnWrist::reset();
    auto monitor = PVOnWristMonitor::create();
    std::vector<std::pair<int32_t, int32_t>> heard; // (new, previous) effective state
    monitor->setDelegate([&](const PVOnWristState& state, const PVOnWristState& from) {
        heard.push_back({state.onWristState, from.onWristState});
    });
    monitor->setQueue(PVDispatchQueue::createSerial("OnWristTest"));
    PVOnWristState worn;
    worn.onWristState = 1;
    worn.confidence = 2;
    // Set before activation: nothing is delivered yet, but the state is kept, and activate then
    // tells it as {1, 0}, from the initial state 0.
    pvsim::OnWrist::setState(worn);
    pvtest::drain();
    EXPECT_TRUE(heard.empty()) << "not activated yet";
    monitor->activate();
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}})) << "the state that holds, at once";
    PVOnWristState off;
    off.onWristState = 2;
    // The previous state is the one told before, so the pair is {2, 1}.
    pvsim::OnWrist::setState(off);
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<std::pair<int32_t, int32_t>>{{1, 0}, {2, 1}}));
    EXPECT_EQ(monitor->currentState().onWristState, 2);
    monitor->invalidate();
    // Differs from the state 2 that holds, so only the invalidation explains why the count stays
    // at 2.
    pvsim::OnWrist::setState(worn);
    pvtest::drain();
    EXPECT_EQ(heard.size(), 2u);
    // Forgets that a state was ever set, which the fresh monitor below depends on to hear nothing
    // when activated.
    pvsim::OnWrist::reset();
    auto fresh = PVOnWristMonitor::create();
    fresh->setDelegate([&](const PVOnWristState& state, const PVOnWristState&) {
        // Adds to the same list as the first monitor; the -1 would mark an entry as coming from
        // this one.
        heard.push_back({state.onWristState, -1});
    });
    fresh->setQueue(PVDispatchQueue::createSerial("OnWristTest"));
    fresh->activate();
    pvtest::drain();
    EXPECT_EQ(heard.size(), 2u) << "no state set since the reset: nothing to tell";
}

// The script's wrist lines set the on-wrist monitor's state at their times: worn, then on the charger
// off the wrist; a monitor activated later hears the state that holds.
TEST(PVDeviceStateTests, AScriptSetsTheWristStateAndTheCharger) {
    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    pvsim::OnWrist::reset();
    // The line at 0 takes effect without advancing the clock; the drain below is enough.
    ASSERT_TRUE(pvsim::DeviceStateScript::playScript(root.writeFile(
        "worn.txt", "0 wrist state=1 confidence=2 charger=0\n5 wrist state=2 confidence=2 charger=1\n")));
    pvtest::drain();
    std::vector<PVOnWristState> heard;
    auto monitor = PVOnWristMonitor::create();
    monitor->setDelegate([&](const PVOnWristState& state, const PVOnWristState&) { heard.push_back(state); });
    monitor->setQueue(PVDispatchQueue::createSerial("OnWristScriptTest"));
    monitor->activate();
    pvtest::drain();
    // The monitor was created after the first line had run, so this one entry is the state that
    // held at activation.
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].onWristState, 1);
    // The script line gives a single state, which appears both as the effective and as the
    // sensor's state.
    EXPECT_EQ(heard[0].sensorOnWristState, 1);
    EXPECT_EQ(heard[0].confidence, 2);
    EXPECT_FALSE(heard[0].onCharger);
    clock.advance(5);
    // Advancing runs the script line at 5, and the drain lets the monitor's serial queue deliver
    // it.
    pvtest::drain();
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].onWristState, 2);
    EXPECT_TRUE(heard[1].onCharger);
    monitor->invalidate();
    // This reset stops the script, so it comes before the wrist state is cleared.
    pvsim::PowerSources::reset();
    pvsim::OnWrist::reset();
}

TEST(PVDeviceStateTests, SystemSoundsAreJournalledNotPlayed) {
    pvsim::SystemSound::reset();
    PVSystemSoundPlay(1403);
    PVSystemSoundPlay(1448);
    // Compares the whole list, so the order of the requests counts as well as their ids.
    EXPECT_EQ(pvsim::SystemSound::played(), (std::vector<uint32_t>{1403, 1448}));
    pvsim::SystemSound::reset();
    EXPECT_TRUE(pvsim::SystemSound::played().empty());
}
