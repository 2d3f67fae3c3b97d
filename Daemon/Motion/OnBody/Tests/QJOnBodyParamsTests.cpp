// The on-body parameter set: the class table, the class defaults, a client's dictionary all or nothing,
// the manufacturer's entry, and the bytes the coprocessor receives.
#include "Daemon/Motion/OnBody/QJOnBodyNotifier_Type.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using QJOnBodyNotifier_Type::Params;

// Checks the Params type without a notifier: from hardware number to class, from class to default
// values, from a client's dictionary to a parameter set, and from a set to its bytes. The
// dictionary tests share this key list and complete(), which fills it with one value; a test then
// spoils or replaces single entries and passes the result to getParams. Because getParams returns
// a usable set either way, rejection is recognised by comparing bytes() with those of a
// default-constructed Params, and in places by the log.
const char* const kKeys[20] = {"JXOnBodyStatusManagerClassifierTheta0",
                               "JXOnBodyStatusManagerClassifierTheta1",
                               "JXOnBodyStatusManagerClassifierTheta2",
                               "JXOnBodyStatusManagerClassifierTheta3",
                               "JXOnBodyStatusManagerClassifierTheta4",
                               "JXOnBodyStatusManagerClassifierTheta5",
                               "JXOnBodyStatusManagerClassifierMinLowPower",
                               "JXOnBodyStatusManagerClassifierMaxLowPower",
                               "JXOnBodyStatusManagerClassifierMaxHighPower",
                               "JXOnBodyStatusManagerLowBandStart",
                               "JXOnBodyStatusManagerLowBandStop",
                               "JXOnBodyStatusManagerHighBandStart",
                               "JXOnBodyStatusManagerHighBandStop",
                               "JXOnBodyStatusManagerWakeThreshold",
                               "JXOnBodyStatusManagerOddsThreshold",
                               "JXOnBodyStatusManagerAngleMetricThreshold",
                               "JXOnBodyStatusManagerMedianFilterSize",
                               "JXOnBodyStatusManagerConfidenceThreshold",
                               "JXOnBodyStatusManagerUseHysteresis",
                               "JXOnBodyStatusManagerUseAngleOverride"};

PVDictionary::Map complete(double value) {
    PVDictionary::Map map;
    for (const char* key : kKeys)
        map[key] = PVNumber::createDouble(value);
    // Replaces the number the loop stored here, while the other flag, UseAngleOverride, stays a
    // number. An accepted dictionary from this helper thus shows that a flag may be given in
    // either form.
    map["JXOnBodyStatusManagerUseHysteresis"] = PVBoolean::create(true);
    return map;
}

TEST(QJOnBodyParams, ClassTable) {
    // Hardware 61 and 96 stand for numbers that map to class 0. Class 19 appears in no row, and
    // the defaults test treats it like class 0.
    const std::pair<unsigned, int> cases[] = {
        {33, 1},   {36, 1},   {53, 2},   {52, 3},   {55, 4},  {58, 5},  {84, 6},  {103, 7}, {60, 8},
        {46, 9},   {62, 10},  {66, 11},  {93, 12},  {75, 13}, {77, 14}, {56, 15}, {95, 16}, {107, 17},
        {109, 18}, {111, 20}, {121, 21}, {123, 22}, {64, 23}, {79, 24}, {61, 0},  {96, 0}};
    for (auto [hardware, c] : cases)
        EXPECT_EQ(Params::classForHardware(hardware, true), c) << hardware;
    // The same 60 gives class 8 in the table above, so the second argument alone turns the result
    // into 0.
    EXPECT_EQ(Params::classForHardware(60, false), 0); // no on-body detection: class 0
    std::vector<int> overrides;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // Collecting the matches over the whole byte range makes an extra class fail the test as
    // surely as a missing one.
    for (int c = 0; c < 256; ++c)
        if (Params::usesHighBandOverride(uint8_t(c)))
            overrides.push_back(c);
    EXPECT_EQ(overrides, (std::vector<int>{8, 9, 10, 11, 12, 13, 14, 16, 17, 21, 22, 23, 24}));
}

TEST(QJOnBodyParams, ClassDefaults) {
    Params p;
    p.setDefaultsForClass(10);
    EXPECT_FLOAT_EQ(p.theta[0], -1.21063f);
    EXPECT_FLOAT_EQ(p.theta[3], 0.0f);
    EXPECT_EQ(p.lowBandStart, 1);
    EXPECT_EQ(p.highBandStop, 127);
    EXPECT_FLOAT_EQ(p.wakeThreshold, 1.2f);
    EXPECT_FLOAT_EQ(p.angleMetricThreshold, 0.51f);
    EXPECT_EQ(p.medianFilterSize, 12u);
    EXPECT_TRUE(p.useHysteresis);
    EXPECT_TRUE(p.useAngleOverride);
    p.setDefaultsForClass(12); // shares the row of class 11
    EXPECT_FLOAT_EQ(p.oddsThreshold, 0.025f);
    // The same p has been through class 10, which set the filter size to 12 and the wake threshold
    // to 1.2, so the zeros expected here must be written by a later call. The requested class
    // number is still recorded, even though it brings no values.
    for (uint8_t none : {uint8_t(0), uint8_t(19)}) {
        p.setDefaultsForClass(none);
        EXPECT_EQ(p.medianFilterSize, 0u);
        EXPECT_FLOAT_EQ(p.wakeThreshold, 0.0f);
        EXPECT_EQ(p.hardwareClass, none);
    }
}

TEST(QJOnBodyParams, NineteenOfTwentyKeysGiveTheDefaults) {
    auto map = complete(0.5);
    // One absent key must discard the other nineteen too; the result is not a mixture of client
    // values and defaults.
    map.erase("JXOnBodyStatusManagerOddsThreshold");
    pvtest::LogCapture capture;
    Params p = Params::getParams(PVDictionary::create(map), std::nullopt);
    EXPECT_TRUE(capture.contains("Invalid parameters received:"));
    EXPECT_TRUE(capture.contains("#Warning Using the hardcoded parameters"));
    Params defaults;
    EXPECT_EQ(p.bytes(), defaults.bytes());
    {
        // The debug line shows the values taken.
        const bool showed = PVLogShowPrivate();
        // The setting outlives this test, so the old value is saved first and put back right after
        // the call. It has to be on before getParams runs, since the values are checked in the
        // text logged during that call.
        PVLogSetShowPrivate(true);
        pvtest::LogCapture debug({}, kPVLogTypeDebug);
        p = Params::getParams(PVDictionary::create(complete(0.5)), std::nullopt);
        PVLogSetShowPrivate(showed);
        EXPECT_TRUE(debug.contains("Using the default parameters: {JXOnBodyStatusManager"));
        EXPECT_TRUE(debug.contains("JXOnBodyStatusManagerOddsThreshold = 0.5"));
    }
    // p now holds the result of the second call, made with all twenty keys.
    EXPECT_FLOAT_EQ(p.theta[5], 0.5f);
    EXPECT_EQ(p.lowBandStart, 0); // 0.5 read as an int
    EXPECT_TRUE(p.useHysteresis);
    EXPECT_FALSE(Params::isValid(nullptr));
}

TEST(QJOnBodyParams, ValuesMustFitTheirFields) {
    // The band bounds index 128-bin spectra; a value of the wrong type cannot stand for its field.
    const struct {
        const char* key;
        PVTypeRef value;
        // The verdict on the whole dictionary once this single entry has been replaced.
        bool valid;
    } cases[] = {
        {"JXOnBodyStatusManagerLowBandStart", PVNumber::createSInt32(0), true},
        {"JXOnBodyStatusManagerHighBandStop", PVNumber::createSInt32(127), true},
        {"JXOnBodyStatusManagerLowBandStart", PVNumber::createSInt32(90), true}, // above its stop: sums to 0
        {"JXOnBodyStatusManagerHighBandStop", PVNumber::createSInt32(128), false},
        {"JXOnBodyStatusManagerLowBandStart", PVNumber::createSInt32(-1), false},
        {"JXOnBodyStatusManagerHighBandStart", PVNumber::createDouble(1e12), false},
        {"JXOnBodyStatusManagerClassifierTheta0", PVString::create("1.5"), false},
        {"JXOnBodyStatusManagerOddsThreshold", PVNumber::createDouble(std::nan("")), false},
        {"JXOnBodyStatusManagerUseHysteresis", PVString::create("yes"), false},
        {"JXOnBodyStatusManagerUseAngleOverride", PVNumber::createSInt32(1), true},
        {"JXOnBodyStatusManagerMedianFilterSize", PVNumber::createSInt32(-3), false},
    };
    Params defaults;
    for (const auto& c : cases) {
        auto map = complete(2.0);
        // Raises the stop from 2 to 25 before the row's own entry goes in. A start of 90 is then
        // above its stop and still accepted: the bounds are checked against 0 to 127, not against
        // one another.
        map["JXOnBodyStatusManagerLowBandStop"] = PVNumber::createSInt32(25);
        map[c.key] = c.value;
        // Opened anew for each row, so a message about an earlier key cannot satisfy the checks
        // below.
        pvtest::LogCapture capture;
        EXPECT_EQ(Params::isValid(PVDictionary::create(map)), c.valid) << c.key;
        Params p = Params::getParams(PVDictionary::create(map), std::nullopt);
        if (c.valid) {
            // No row replaces Theta1, so an accepted dictionary must show its 2.0 here.
            EXPECT_FLOAT_EQ(p.theta[1], 2.0f) << c.key;
        } else {
            EXPECT_EQ(p.bytes(), defaults.bytes()) << c.key;
            EXPECT_TRUE(capture.contains(std::string("Invalid parameters received:")));
            EXPECT_TRUE(capture.contains(std::string(c.key) + ": ")) << c.key;
        }
    }
}

TEST(QJOnBodyParams, RandomDictionariesNeverGiveBinsOutsideTheSpectrum) {
    std::mt19937 random(51);
    const Params defaults;
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        PVDictionary::Map map;
        for (const char* key : kKeys) {
            // Of 40 equally likely outcomes, 36 give a plain integer. With twenty keys to get
            // right, a higher share of odd entries would leave few dictionaries to accept.
            switch (random() % 40) {
            case 0:
                break; // missing
            case 1:
                map[key] = PVString::create("7");
                break;
            case 2:
                map[key] = PVBoolean::create(random() % 2 == 0);
                break;
            case 3:
                // Spans about 1e-12 to 5e14 in size, with both signs and zero, so some values are
                // far too large for a 32-bit bin and others are fractions.
                map[key] = PVNumber::createDouble(
                    std::ldexp(double(random() % 2000) - 1000.0, int(random() % 80) - 40));
                break;
            default:
                // Gives -20 to 147, which crosses both ends of the valid bins 0 to 127. The cast
                // comes before the subtraction because the generator's result is unsigned and
                // would wrap below zero.
                map[key] = PVNumber::createSInt64(int64_t(random() % 168) - 20);
                break;
            }
        }
        pvtest::LogCapture quiet;
        const Params p = Params::getParams(PVDictionary::create(map), std::nullopt);
        // A rejected dictionary has no bins of its own to check, so the round is left out of the
        // count.
        if (p.bytes() == defaults.bytes())
            continue;
        ++accepted;
        for (int32_t bin : {p.lowBandStart, p.lowBandStop, p.highBandStart, p.highBandStop}) {
            EXPECT_GE(bin, 0);
            EXPECT_LE(bin, 127);
        }
        // None of the twenty keys carries the class, so a client's dictionary must leave it as
        // constructed.
        EXPECT_EQ(p.hardwareClass, defaults.hardwareClass);
    }
    // Without this floor the test would also pass if getParams refused everything, as the bin
    // checks would then never run.
    EXPECT_GT(accepted, 20); // most rounds miss a key or break a rule; the rule holds for the rest
}

TEST(QJOnBodyParams, TheManufacturersEntryWins) {
    auto top = complete(0.5);
    // Only the top level loses the key; the nested set below is complete. A theta of 2.0 rather
    // than 0.5 shows that the entry is judged by itself, without regard to the broken level around
    // it.
    top.erase("JXOnBodyStatusManagerWakeThreshold"); // the top level is invalid
    top[QJOnBodyNotifier_Type::kJXOnBodyStatusManagerManufacturer] =
        PVDictionary::create({{"Bosch", PVDictionary::create(complete(2.0))}});
    const auto dictionary = PVDictionary::create(top);
    EXPECT_FLOAT_EQ(Params::getParams(dictionary, std::string("Bosch")).theta[0], 2.0f);
    // Another manufacturer falls back to the invalid top level: the defaults.
    Params defaults;
    EXPECT_EQ(Params::getParams(dictionary, std::string("Other")).bytes(), defaults.bytes());
}

TEST(QJOnBodyParams, Bytes) {
    Params p;
    p.setDefaultsForClass(1);
    const auto bytes = p.bytes();
    float theta0;
    // The first coefficient sits at offset 0 in the host's float format; memcpy reads it without
    // assuming that the byte buffer is aligned for a float.
    std::memcpy(&theta0, bytes.data(), 4);
    EXPECT_FLOAT_EQ(theta0, 1.32612f);
    // The eighteen values before the flags take four bytes each, 72 in total, so the flags are at
    // 72 and 73 and the class at 74. Adding or reordering a field moves these offsets.
    EXPECT_EQ(bytes[74], 1); // the class after the two flags
    EXPECT_EQ(bytes[76], 0);
}

} // namespace
