/*
 * Checks that advertising requests reach the simulated Bluetooth radio with the right payload and
 * are remembered in the daemon settings. The tests call the provider on its silo queue, drain the
 * pending work, and then look at the advertised payloads, the stored dictionary and the log. Radio
 * power, a missing peripheral manager and start errors come from the simulator. Restarts are
 * played by destroying the provider and making another over the same settings.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcrete.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/BTLEBeaconProvider/Tests/QJBTLEBeaconProviderConcreteFixture.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjbtle_beacon_advertising_tests {

namespace {

using Provider = QJBTLEBeaconProviderConcrete;

// Compared literally with the stored text, so it has to be in the spelling the provider writes:
// upper case with hyphens.
const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";

// Gives the narrowest region the arguments allow. A minor without a major is ignored and yields
// the UUID alone.
std::shared_ptr<QJBeaconRegion> region(std::optional<uint16_t> major = std::nullopt,
                                       std::optional<uint16_t> minor = std::nullopt) {
    const auto uuid = *QJBeaconRegion::parseUUID(kUUID);
    if (major && minor)
        return std::make_shared<QJBeaconRegion>(uuid, *major, *minor, "desk");
    if (major)
        return std::make_shared<QJBeaconRegion>(uuid, *major, "desk");
    return std::make_shared<QJBeaconRegion>(uuid, "desk");
}

class BeaconAdvertisingTest : public qjbeacontest::ConcreteProviderTest<Provider> {
protected:
    BeaconAdvertisingTest() : ConcreteProviderTest("BeaconAdvertisingTestSilo") {}

    // The provider is created on its silo queue; draining afterwards lets work queued by its start
    // finish before a test looks at the effects.
    void make() {
        silo->sync([&] { provider = std::make_shared<Provider>(universe); });
        pvtest::drain();
    }
    // The result is the immediate answer of the request. The drain comes after it, so payloads()
    // and the log also show what happened later.
    bool advertise(const std::shared_ptr<QJBeaconRegion>& r, int32_t power) {
        bool result = false;
        silo->sync([&] { result = provider->advertiseSelfAsBeaconForRegion(r, power); });
        pvtest::drain();
        return result;
    }
    // Null when nothing is stored, which is how the tests see that a request was forgotten.
    PVDictionaryRef stored() {
        PVTypeRef value;
        QJDaemonSettings::instance()->get(Provider::kAdvertiserDataKey, value);
        return PVCast<PVDictionary>(value);
    }
    // Writes the settings directly, as if an earlier run had left them, so it must come before
    // make().
    void store(PVDictionary::Map values) {
        QJDaemonSettings::instance()->set(Provider::kAdvertiserDataKey,
                                          PVTypeRef(PVDictionary::create(std::move(values))));
    }
    std::vector<std::vector<uint8_t>> payloads() { return pvsim::Bluetooth::advertisedPayloads(); }
};

TEST_F(BeaconAdvertisingTest, DefaultPowerStoresNoPowerAndAdvertisesTheFrameworksDefault) {
    power(true);
    make();
    // A power of -1 asks for the default here, matching peripheralData without a power.
    EXPECT_TRUE(advertise(region(1, 2), -1));
    auto dictionary = stored();
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(dictionary->valueForKeyAs<PVString>("UUID")->str(), kUUID);
    int32_t major = 0, minor = 0;
    dictionary->valueForKeyAs<PVNumber>("major")->getSInt32(major);
    dictionary->valueForKeyAs<PVNumber>("minor")->getSInt32(minor);
    EXPECT_EQ(major, 1);
    EXPECT_EQ(minor, 2);
    EXPECT_FALSE(dictionary->valueForKey("power"));
    const auto expected = *region(1, 2)->peripheralData(std::nullopt);
    EXPECT_EQ(payloads(), std::vector<std::vector<uint8_t>>{expected});
    // The last payload byte is the power as a signed byte, hence the cast: -70 travels as 186.
    EXPECT_EQ(int8_t(expected.back()), QJBeaconRegion::kDefaultMeasuredPower);
    // With a power: stored and advertised.
    EXPECT_TRUE(advertise(region(), -70));
    int32_t power = 0;
    stored()->valueForKeyAs<PVNumber>("power")->getSInt32(power);
    EXPECT_EQ(power, -70);
    // The region before had a major, so its absence shows that a new request replaces the stored
    // dictionary and does not merge into it.
    EXPECT_FALSE(stored()->valueForKey("major"));
    EXPECT_EQ(payloads(), std::vector<std::vector<uint8_t>>{*region()->peripheralData(-70)});
}

TEST_F(BeaconAdvertisingTest, ARequestWhileBluetoothIsOffAdvertisesOncePowered) {
    make();
    // True although the radio is off: the request is accepted and stored, and only the payload
    // waits for power.
    EXPECT_TRUE(advertise(region(3), -1));
    EXPECT_TRUE(stored());
    EXPECT_TRUE(payloads().empty());
    EXPECT_TRUE(log.contains("#Warning BT state not yet powered"));
    power(true);
    EXPECT_EQ(payloads(), std::vector<std::vector<uint8_t>>{*region(3)->peripheralData(std::nullopt)});
    EXPECT_TRUE(log.contains("oV: Attempt start"));
    // The platform ends advertising when the radio goes off; it comes back with the radio.
    power(false);
    EXPECT_TRUE(payloads().empty());
    power(true);
    EXPECT_EQ(payloads().size(), 1u);
}

TEST_F(BeaconAdvertisingTest, ANewRequestStopsThePreviousAdvertisementFirst) {
    power(true);
    make();
    advertise(region(1), -1);
    // Placed between the two requests so that the journal below holds only what the second one
    // does.
    pvsim::Bluetooth::resetPeripheralManagers();
    EXPECT_TRUE(advertise(region(2), -1));
    EXPECT_EQ(pvsim::Bluetooth::advertisingJournal(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(payloads(), std::vector<std::vector<uint8_t>>{*region(2)->peripheralData(std::nullopt)});
    EXPECT_EQ(pvsim::Bluetooth::livePeripheralManagers(), 1u);
}

TEST_F(BeaconAdvertisingTest, ARequestWithoutARegionStopsAndForgets) {
    power(true);
    make();
    // Also when nothing was advertising.
    EXPECT_TRUE(advertise(nullptr, -1));
    advertise(region(1, 1), -60);
    ASSERT_TRUE(stored());
    EXPECT_TRUE(advertise(nullptr, -1));
    EXPECT_FALSE(stored());
    EXPECT_TRUE(payloads().empty());
    EXPECT_EQ(pvsim::Bluetooth::livePeripheralManagers(), 0u);
    // Starts as true, so the check at the end fails unless the block on the silo really ran and
    // found both gone.
    bool remembered = true;
    silo->sync(
        [&] { remembered = provider->advertisedRegion().has_value() || provider->hasPeripheralManager(); });
    EXPECT_FALSE(remembered);
}

TEST_F(BeaconAdvertisingTest, RememberedAdvertisingResumesAtStart) {
    power(true);
    // A case without a payload stands for stored values that give no beacon, where nothing may be
    // advertised.
    struct Case {
        PVDictionary::Map values;
        std::optional<std::vector<uint8_t>> payload;
    };
    const Case cases[] = {
        {{{"UUID", PVString::create(kUUID)},
          {"major", PVNumber::createSInt32(4)},
          {"minor", PVNumber::createSInt32(5)},
          {"power", PVNumber::createSInt32(-65)}},
         region(4, 5)->peripheralData(-65)},
        // A minor without a major advertises the UUID alone.
        {{{"UUID", PVString::create(kUUID)}, {"minor", PVNumber::createSInt32(5)}},
         region()->peripheralData(std::nullopt)},
        {{{"UUID", PVString::create("E2C56DB5")}}, std::nullopt},
        {{{"major", PVNumber::createSInt32(4)}}, std::nullopt},
        {{{"UUID", PVNumber::createSInt32(4)}}, std::nullopt},
    };
    // The radio stays on throughout, so a usable case is on the air as soon as make() has drained.
    for (const auto& c : cases) {
        store(c.values);
        make();
        if (c.payload)
            EXPECT_EQ(payloads(), std::vector<std::vector<uint8_t>>{*c.payload});
        else
            EXPECT_TRUE(payloads().empty());
        // The provider goes before the next case, so its payload cannot be taken for that of the
        // next one.
        destroy();
        pvtest::drain();
        // What could not be advertised stays stored.
        EXPECT_TRUE(stored());
    }
    EXPECT_TRUE(log.contains("problem with UUID generation"));
    EXPECT_TRUE(log.contains("Can't enable beacon advertising as requested, no uuid"));
}

// A restart reads the beacon back from the preferences file the request wrote, not from the values the
// request held in memory.
TEST_F(BeaconAdvertisingTest, AStoredRequestResumesAfterARestartThroughThePreferencesFile) {
    power(true);
    make();
    ASSERT_TRUE(advertise(region(4, 5), -65));
    // With the first provider gone, the second has only the settings to learn the beacon from.
    destroy();
    pvtest::drain();
    ASSERT_TRUE(QJDaemonSettings::instance()->synchronize());
    make();
    EXPECT_EQ(payloads(), std::vector<std::vector<uint8_t>>{*region(4, 5)->peripheralData(-65)});
}

TEST_F(BeaconAdvertisingTest, FailuresAnswerFalse) {
    power(true);
    make();
    // A power that no payload can carry: false once the manager is up, and the region stays remembered.
    EXPECT_TRUE(advertise(region(1), 300));
    EXPECT_TRUE(payloads().empty());
    // The power is a signed byte, -128 to 127, so 300 does not fit. The first request was answered
    // before the start was tried; this one finds the manager up and gets the failure as its
    // answer.
    EXPECT_FALSE(advertise(region(1), 300));
    EXPECT_TRUE(stored());
    EXPECT_TRUE(log.contains("Error starting beacon advertising"));
    bool remembered = false;
    // Provider state is read on the silo queue, like the calls that change it.
    silo->sync([&] { remembered = provider->advertisedRegion().has_value(); });
    EXPECT_TRUE(remembered);
    // No peripheral manager: false, and the next request tries again.
    advertise(nullptr, -1);
    pvsim::Bluetooth::setPeripheralManagerUnavailable(true);
    // The request without a region above dropped the manager, so this one has to create it again
    // and meets the failure.
    EXPECT_FALSE(advertise(region(1), -1));
    EXPECT_TRUE(log.contains("Can't allocate peripheral manager"));
    pvsim::Bluetooth::setPeripheralManagerUnavailable(false);
    EXPECT_TRUE(advertise(region(1), -1));
    EXPECT_EQ(payloads().size(), 1u);
    // Errors after a start are only logged.
    pvsim::Bluetooth::setAdvertisingStartFailure("busy");
    EXPECT_TRUE(advertise(region(2), -1));
    EXPECT_TRUE(log.contains("#Warning BT Peripheral manager error on advertising start attempt"));
    EXPECT_TRUE(payloads().empty());
}

} // namespace

}  // namespace qjbtle_beacon_advertising_tests
