// The calibration payload converters: the written keys with floats widened, the activity alarm's
// partial reads, the pressure bias record's lengths and kinds, and bounded random payloads.
#include "Daemon/Motion/SensorCalibration/QJCalibrationPayloads.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

// A missing key fails the expectation but the test runs on; the -999 then returned also fails the
// caller's comparison. The key is printed to tell the loop's cases apart.
double number(const QJNameValuePair& p, const char* key) {
    double v = -999;
    EXPECT_TRUE(p.get(key, v)) << key;
    return v;
}

TEST(CalibrationPayloads, WrittenRecords) {
    // The fields hold 1 to 8 in the same order as the keys below, so key i must carry i + 1 and
    // two swapped fields would show.
    QJGeomagneticModelProvider_Type::NotificationData model{1, 2, 3, 4, 5, 6, 7, 8};
    QJNameValuePair gmm;
    QJGeomagneticModelDataToMessage(model, gmm);
    const char* keys[] = {"X",          "Y",           "Z",           "Magnitude",
                          "Horizontal", "Declination", "Inclination", "Timestamp"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(number(gmm, (std::string("kQJMotionTypeGeomagneticModelData") + keys[i] + "Key").c_str()),
                  i + 1);

    const float bias[3] = {0.1f, -0.2f, 0.3f}, variance[3] = {1e-6f, 2e-6f, 3e-6f};
    QJNameValuePair gyro;
    QJGyroBiasEstimateToMessage(bias, variance, true, gyro);
    EXPECT_EQ(number(gyro, "kQJBiasXKey"), double(0.1f)); // widened, not rounded to the decimal
    EXPECT_EQ(number(gyro, "kQJBiasYKey"), double(-0.2f));
    EXPECT_EQ(number(gyro, "kQJVarianceZKey"), double(3e-6f));
    // Starts false, so the true checked below can only come from the payload.
    bool doing = false;
    EXPECT_TRUE(gyro.get("KQJDoingBiasEstimationKey", doing));
    EXPECT_TRUE(doing);
}

TEST(CalibrationPayloads, ActivityAlarm) {
    QJNameValuePair full;
    QJActivityAlarmToMessage(7, 3, 600.5, full);
    int32_t id = 0, trigger = 0;
    double duration = 0;
    ASSERT_TRUE(QJActivityAlarmFromMessage(&id, &trigger, &duration, full));
    EXPECT_EQ(id, 7);
    EXPECT_EQ(trigger, 3);
    EXPECT_EQ(duration, 600.5);

    // Identifier 5 and trigger 1 differ from the 7 and 3 read above, so a value left over from the
    // first read cannot pass.
    const QJNameValuePair noDuration(
        PVDictionary::create({{"kJXActivityAlarmId", PVNumber::createSInt32(5)},
                              {"kJXActivityAlarmTrigger", PVNumber::createSInt32(1)}}));
    // The sentinel shows that a failed read leaves the duration alone.
    duration = -1;
    EXPECT_FALSE(QJActivityAlarmFromMessage(&id, &trigger, &duration, noDuration));
    EXPECT_EQ(id, 5); // read before the missing key
    EXPECT_EQ(trigger, 1);
    EXPECT_EQ(duration, -1);
    const QJNameValuePair noTrigger(
        PVDictionary::create({{"kJXActivityAlarmId", PVNumber::createSInt32(9)}}));
    // Reset because the previous read left 1 here; -1 afterwards proves that the trigger was not
    // written.
    trigger = -1;
    EXPECT_FALSE(QJActivityAlarmFromMessage(&id, &trigger, &duration, noTrigger));
    EXPECT_EQ(id, 9);
    EXPECT_EQ(trigger, -1);
}

TEST(CalibrationPayloads, PressureBiasRecord) {
    QJPressureBias_Type::PressureBiasFit fit;
    fit.fMedianTemperatureOffsetCoefficient = 2.0f;
    fit.fMedToc_FactoryTemp = 76.0f;
    fit.fMaxTemp = 60.0f;
    QJNameValuePair written;
    QJPressureBiasIdToMessage(&fit, written);
    QJPressureBias_Type::NotificationData back;
    ASSERT_TRUE(QJPressureBiasIdFromMessage(&back, written));
    // The record is 16 bytes, so the comparison covers exactly what the payload carries.
    EXPECT_EQ(std::memcmp(&back, &fit, 16), 0);

    std::vector<uint8_t> twenty(20);
    // Each byte holds its position plus one, so a shifted or partial copy is visible.
    for (size_t i = 0; i < twenty.size(); ++i)
        twenty[i] = uint8_t(i + 1);
    // The lengths lie on both sides of the 16-byte record: 15 is refused, 20 is accepted and only
    // its first 16 bytes are used. The string has 16 characters, so its kind and not its length is
    // what gets it refused.
    struct Case {
        const char* name;
        PVTypeRef value;
        bool read;
    } cases[] = {
        {"15 bytes", PVData::create(twenty.data(), 15), false},
        {"20 bytes", PVData::create(twenty.data(), 20), true},
        {"not data", PVString::create("0123456789abcdef"), false},
        {"absent", nullptr, false},
    };
    for (const Case& c : cases) {
        PVDictionary::Map map;
        if (c.value)
            map["kJXPressureBiasId"] = c.value;
        uint8_t record[16];
        // 0xEE does not occur among the values 1 to 20, so a refused read that wrote even one byte
        // is caught below.
        std::memset(record, 0xEE, sizeof record);
        EXPECT_EQ(QJPressureBiasIdFromMessage(record, QJNameValuePair(PVDictionary::create(map))), c.read)
            << c.name;
        for (size_t i = 0; i < 16; ++i)
            EXPECT_EQ(record[i], c.read ? uint8_t(i + 1) : 0xEE) << c.name;
    }
}

TEST(CalibrationPayloads, RandomPayloadsAreHarmless) {
    // The fixed seed repeats the same payloads on every run, so a failure can be reproduced.
    std::mt19937 random(3);
    for (int i = 0; i < 500; ++i) {
        // Lengths run from 0 to 39 and so fall on both sides of 16.
        std::vector<uint8_t> bytes(random() % 40);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        PVDictionary::Map map;
        map["kJXPressureBiasId"] = PVData::create(bytes.data(), bytes.size());
        // About half the payloads carry an identifier, stored as a double that can exceed the
        // int32 range. The trigger and duration keys are never present, so the alarm read has to
        // fail in both halves.
        if (random() % 2)
            map["kJXActivityAlarmId"] = PVNumber::createDouble(double(random()));
        const QJNameValuePair payload(PVDictionary::create(map));
        uint8_t record[16] = {};
        EXPECT_EQ(QJPressureBiasIdFromMessage(record, payload), bytes.size() >= 16);
        int32_t id = 0, trigger = 0;
        double duration = 0;
        EXPECT_FALSE(QJActivityAlarmFromMessage(&id, &trigger, &duration, payload));
    }
}

} // namespace
