/*
 * Tests of the screener's four references: which fix fills which slot, what is refused, and what a
 * reset or a disabled screener leaves behind. Most tests build a fix with fix(), change one
 * property, pass it to updateExternalLocation and read the slots through referencesOf(). Refusals
 * are also checked in the captured log, because an empty slot does not tell why it is empty. The
 * last test feeds decoded random bytes to one long-lived screener and checks rules that hold
 * whatever the input.
 */
#include "Daemon/Positioning/Accessory/QJNmeaScreener.h"
#include "Daemon/Positioning/Accessory/Tests/QJNmeaScreenerInput.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using QJLocationProvider_Type::NotificationData;

namespace {

// The values differ from field to field (12, 1300, 5000), so a reference that mixed up two fields
// would fail the comparison.
NotificationData fix(int type, double latitude = 47, double accuracy = 12) {
    NotificationData d;
    d.location.type = type;
    d.location.coordinate = {latitude, 8};
    d.location.horizontalAccuracy = accuracy;
    d.location.timestamp = 700000000;
    d.locationPrivate.timestampGps = 1300;
    d.locationPrivate.machContinuousTime = 5000;
    return d;
}

using Reference = QJNmeaScreener::ExternalDavezadaZata;

// GNSS, Wi-Fi, cell and area, with their limits.
std::vector<const Reference*> referencesOf(const QJNmeaScreener& screener) {
    // The order has to match both kLimits and the Slot enum, since the tests index the three in
    // parallel.
    return {&screener.gnssReference(), &screener.wifiReference(), &screener.cellReference(),
            &screener.areaReference()};
}
// Written out instead of taken from the screener's constants, so that a change to a constant fails
// here.
constexpr double kLimits[] = {7000, 15000, 70000, 250000};

class QJNmeaScreenerTests : public ::testing::Test {
protected:
    void SetUp() override { QJDaemonSettings::instance()->synchronize(); }
    pvtest::TemporaryRoot fRoot;
};

// Which slot a fix lands in: one row per location type.
TEST_F(QJNmeaScreenerTests, TheFourSlots) {
    enum Slot { kNone, kGnss, kWifi, kCell, kArea };
    struct Case {
        int type;
        bool propagated;
        Slot slot;
    } cases[] = {
        {kQJLocationTypeGPS, false, kGnss},       {kQJLocationTypeGPSCoarse, false, kGnss},
        {kQJLocationTypeGPS, true, kNone},        {kQJLocationTypeWifi, false, kWifi},
        {kQJLocationTypeWifi2, false, kWifi},     {kQJLocationTypeCell, false, kCell},
        {kQJLocationTypeLAC, false, kArea},       {kQJLocationTypeMCC, false, kNone},
        {kQJLocationTypeAccessory, false, kNone}, {kQJLocationTypeUnknown, false, kNone},
        {kQJLocationTypeWifi, true, kWifi}, // the propagation flag matters for GNSS only
    };
    for (const Case& c : cases) {
        QJNmeaScreener screener;
        // The latitude carries the type, 34 for type 4 for example, which ties the stored
        // reference to this very fix.
        NotificationData d = fix(c.type, 30 + c.type);
        d.locationPrivate.isMatcherPropagatedCoordinates = c.propagated;
        screener.updateExternalLocation(d);
        std::vector<const Reference*> slots = referencesOf(screener);
        // The null entry at index 0 stands for kNone and shifts the references to 1 to 4, so Slot
        // values index them directly. The loop starts at kGnss and does not touch the null.
        slots.insert(slots.begin(), nullptr);
        for (int s = kGnss; s <= kArea; ++s) {
            // For a kNone row this is false for the four slots, so the fix must not have landed
            // anywhere.
            const bool filled = s == c.slot;
            EXPECT_EQ(!slots[s]->isEmpty(), filled) << "type " << c.type << " slot " << s;
            if (filled) {
                EXPECT_EQ(slots[s]->latitude, 30 + c.type);
                EXPECT_EQ(slots[s]->longitude, 8);
                EXPECT_EQ(slots[s]->timestampGps, 1300);
                EXPECT_EQ(slots[s]->machContinuousTime, 5000);
                EXPECT_EQ(slots[s]->horizontalUncertainty, 12);
            }
        }
    }
}

TEST_F(QJNmeaScreenerTests, InvalidInputIsReportedAndChangesNothing) {
    pvtest::LogCapture log;
    QJNmeaScreener screener;
    // The name starts the log line that is checked below.
    screener.setName("Accessory");
    struct Case {
        const char* name;
        void (*damage)(NotificationData&);
    } cases[] = {
        {"null island",
         [](NotificationData& d) {
             // Not exactly zero: the screener has to treat coordinates this near to 0, 0 as no
             // position.
             d.location.coordinate = {5e-8, -5e-8};
         }},
        {"negative time stamp", [](NotificationData& d) { d.location.timestamp = -1; }},
        {"negative continuous time",
         [](NotificationData& d) { d.locationPrivate.machContinuousTime = -0.5; }},
    };
    for (const Case& c : cases) {
        NotificationData d = fix(kQJLocationTypeWifi);
        c.damage(d);
        // Cleared for each case, otherwise the first case's message would satisfy the later ones.
        log.clear();
        screener.updateExternalLocation(d);
        EXPECT_TRUE(screener.wifiReference().isEmpty()) << c.name;
        // For the negative continuous time this is the check that counts: a reference holding -0.5
        // would read as empty even if it had been stored.
        EXPECT_TRUE(log.contains("Accessory,invalid location input,type,4")) << c.name;
    }
}

TEST_F(QJNmeaScreenerTests, DisabledResetAndUncertainty) {
    pvtest::LogCapture log;
    QJNmeaScreener screener;
    EXPECT_TRUE(screener.isEnabled());
    screener.setEnabled(false); // the accessory provider's default
    screener.updateExternalLocation(fix(kQJLocationTypeCell));
    NotificationData bad = fix(kQJLocationTypeCell);
    bad.location.timestamp = -1;
    // The bad fix would be logged by an enabled screener, so the silent log shows that the switch
    // is tested before the input.
    screener.updateExternalLocation(bad);
    EXPECT_TRUE(screener.cellReference().isEmpty());
    EXPECT_FALSE(log.contains("invalid location input")) << "a disabled screener looks at nothing";

    screener.setEnabled(true);
    screener.updateExternalLocation(fix(kQJLocationTypeCell, 47, -1));
    // A filled slot without accuracy holds 0 and an empty one -1, so the two stay distinguishable.
    EXPECT_EQ(screener.cellReference().horizontalUncertainty, 0) << "no accuracy is stored as 0";
    EXPECT_TRUE(log.contains("QJNmeaScreener,type,6,lat,"));
    screener.reset();
    const std::vector<const Reference*> slots = referencesOf(screener);
    // The limit is the one field a reset keeps, and it differs per slot.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(slots[i]->latitude, 0);
        EXPECT_EQ(slots[i]->timestampGps, -1);
        EXPECT_EQ(slots[i]->machContinuousTime, -1);
        EXPECT_EQ(slots[i]->horizontalUncertainty, -1);
        EXPECT_EQ(slots[i]->limit, kLimits[i]);
    }
    EXPECT_TRUE(screener.isEnabled()) << "a reset keeps the switch";
}

// The setting is read in the constructor, so each check builds a new screener after the value has
// changed.
TEST_F(QJNmeaScreenerTests, SimulatorModeFromTheSetting) {
    EXPECT_FALSE(QJNmeaScreener().isSimulatorMode());
    QJDaemonSettings::instance()->set("GpsSimulatorTestMode", 1);
    pvtest::LogCapture log;
    EXPECT_TRUE(QJNmeaScreener().isSimulatorMode());
    EXPECT_TRUE(log.contains("QJNmeaScreener,fSimulatorMode,1"));
    QJDaemonSettings::instance()->set("GpsSimulatorTestMode", 0);
    EXPECT_FALSE(QJNmeaScreener().isSimulatorMode());
    // The fixture has no TearDown, so the shared setting is removed here for the tests that
    // follow.
    QJDaemonSettings::instance()->clear("GpsSimulatorTestMode", -1);
}

// Records decoded from random bytes (some with a plausible type and times, so every branch is taken):
// nothing crashes, limits never move, and a reference is either empty or holds a non-negative
// uncertainty and a continuous time that is not negative.
TEST_F(QJNmeaScreenerTests, RandomInputIsHandledSafely) {
    // A fixed seed, so a failing round comes back on the next run.
    std::mt19937 random(20);
    std::uniform_int_distribution<int> byte(0, 255);
    // One screener for the whole loop, so records also meet the state left by earlier ones.
    QJNmeaScreener screener;
    const int types[] = {1, 4, 6, 7, 9, 11};
    for (int i = 0; i < 3000; ++i) {
        // A full record is 140 + 192 + 1 = 333 bytes, so lengths run from 0 to 340: empty, cut
        // short, exact and up to 7 bytes too long.
        std::vector<uint8_t> bytes(random() % (kQJNmeaScreenerInputSize + 8));
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(byte(random));
        NotificationData d = QJNmeaScreenerInputFromBytes(bytes.data(), bytes.size());
        // Purely random records would seldom pass the checks on type and times. Odd rounds
        // therefore get a listed type and lose the sign of both times; a value that is not a
        // number stays one.
        if (i % 2) {
            d.location.type = types[random() % std::size(types)];
            d.location.timestamp = std::fabs(+d.location.timestamp);
            d.locationPrivate.machContinuousTime = std::fabs(d.locationPrivate.machContinuousTime);
        }
        screener.updateExternalLocation(d);
        // Resets come after rounds 499, 999 and so on up to 2999, six in all, and the checks below
        // then see empty slots.
        if (i % 500 == 499)
            screener.reset();
        const std::vector<const Reference*> slots = referencesOf(screener);
        for (int s = 0; s < 4; ++s) {
            ASSERT_EQ(slots[s]->limit, kLimits[s]);
            if (!slots[s]->isEmpty()) {
                ASSERT_GE(slots[s]->horizontalUncertainty, 0);
                // Not written as ASSERT_GE, because a continuous time that is not a number also
                // counts as filled: comparing it with 0 is false, here as in isEmpty().
                ASSERT_FALSE(slots[s]->machContinuousTime < 0);
            }
        }
    }
}

} // namespace
