// A provider's heart-rate sample: through the keyed archive and back, and every refusal of the decoder,
// with a bounded random run over damaged archives.
#include "Platform/MotionFramework/JXMarigoldData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_marigold_data_tests {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
const std::string kPrefix = "kJXMarigoldDataCodingKey";

PVTypeRef throughArchive(const PVDictionaryRef& object) {
    auto bytes = PVKeyedArchiveCreateData(object);
    EXPECT_TRUE(bytes);
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXMarigoldDataClass);
    return PVKeyedArchiveCopyRootObject(bytes->bytes(), bytes->length(), classes);
}

TEST(JXMarigoldDataTest, ASampleTravelsThroughTheArchive) {
    JXMarigoldData sample{72.5, 0.8, 12345.25};
    auto decoded = JXMarigoldData::fromArchiveObject(throughArchive(sample.toArchiveObject()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->heartRate, 72.5);
    EXPECT_EQ(decoded->confidence, 0.8);
    EXPECT_EQ(decoded->timestamp, 12345.25);
    // The edges of the ranges are kept; a missing confidence is 0.
    for (double rate : {250.0, 1e-9}) {
        auto edge = JXMarigoldData::fromArchiveObject(JXMarigoldData{rate, 1.0, 0}.toArchiveObject());
        ASSERT_TRUE(edge) << rate;
    }
    PVDictionary::Map m = JXMarigoldData{60, 0.5, 1}.toArchiveObject()->entries();
    m.erase(kPrefix + "Confidence");
    auto bare = JXMarigoldData::fromArchiveObject(PVDictionary::create(std::move(m)));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->confidence, 0);
}

TEST(JXMarigoldDataTest, RefusalsSayWhy) {
    const std::pair<const char*, std::function<void(PVDictionary::Map&)>> cases[] = {
        {"not a JXMarigoldData", [](auto& m) { m[kPVKeyedArchiveClassKey] = PVString::create("JXSkiData"); }},
        {"not a JXMarigoldData", [](auto& m) { m.erase(kPVKeyedArchiveClassKey); }},
        {"heart rate missing", [](auto& m) { m.erase(kPrefix + "HeartRate"); }},
        {"heart rate missing", [](auto& m) { m[kPrefix + "HeartRate"] = PVString::create("72"); }},
        {"outside (0, 250]", [](auto& m) { m[kPrefix + "HeartRate"] = PVNumber::createDouble(0); }},
        {"outside (0, 250]", [](auto& m) { m[kPrefix + "HeartRate"] = PVNumber::createDouble(-60); }},
        {"outside (0, 250]", [](auto& m) { m[kPrefix + "HeartRate"] = PVNumber::createDouble(250.01); }},
        {"outside (0, 250]", [](auto& m) { m[kPrefix + "HeartRate"] = PVNumber::createDouble(kNaN); }},
        {"outside (0, 250]", [](auto& m) { m[kPrefix + "HeartRate"] = PVNumber::createDouble(kInfinity); }},
        {"confidence not a number", [](auto& m) { m[kPrefix + "Confidence"] = PVDate::create(1); }},
        {"confidence outside", [](auto& m) { m[kPrefix + "Confidence"] = PVNumber::createDouble(1.01); }},
        {"confidence outside", [](auto& m) { m[kPrefix + "Confidence"] = PVNumber::createDouble(-0.1); }},
        {"confidence outside", [](auto& m) { m[kPrefix + "Confidence"] = PVNumber::createDouble(kNaN); }},
        {"time stamp missing", [](auto& m) { m.erase(kPrefix + "Timestamp"); }},
        {"time stamp not finite", [](auto& m) { m[kPrefix + "Timestamp"] = PVNumber::createDouble(kNaN); }},
        {"time stamp not finite",
         [](auto& m) { m[kPrefix + "Timestamp"] = PVNumber::createDouble(-kInfinity); }},
    };
    for (const auto& [reason, change] : cases) {
        PVDictionary::Map m = JXMarigoldData{72, 0.9, 100}.toArchiveObject()->entries();
        change(m);
        std::string why;
        EXPECT_FALSE(JXMarigoldData::fromArchiveObject(PVDictionary::create(std::move(m)), &why)) << reason;
        EXPECT_NE(why.find(reason), std::string::npos) << why;
    }
    std::string why;
    EXPECT_FALSE(JXMarigoldData::fromArchiveObject(PVString::create("72"), &why));
    EXPECT_EQ(why, "not an archived object");
    EXPECT_FALSE(JXMarigoldData::fromArchiveObject(nullptr));
}

TEST(JXMarigoldDataTest, BoundedRandomArchivesNeverYieldAnOutOfRangeSample) {
    auto bytes = PVKeyedArchiveCreateData(JXMarigoldData{72, 0.9, 100}.toArchiveObject());
    ASSERT_TRUE(bytes);
    const std::vector<uint8_t> good(bytes->bytes(), bytes->bytes() + bytes->length());
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXMarigoldDataClass);
    std::mt19937 random(98);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> damaged = good;
        for (int e = 1 + int(random() % 4); e > 0; --e)
            damaged[random() % damaged.size()] = uint8_t(random());
        auto sample = JXMarigoldData::fromArchiveObject(
            PVKeyedArchiveCopyRootObject(damaged.data(), damaged.size(), classes));
        if (!sample)
            continue;
        EXPECT_GT(sample->heartRate, 0);
        EXPECT_LE(sample->heartRate, 250);
        EXPECT_GE(sample->confidence, 0);
        EXPECT_LE(sample->confidence, 1);
        EXPECT_TRUE(std::isfinite(sample->timestamp));
    }
}

} // namespace

}  // namespace jx_marigold_data_tests
