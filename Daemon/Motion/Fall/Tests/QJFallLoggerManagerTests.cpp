// The fall logger manager with in-memory loggers: type names, coarsened ages, disabled logging, a
// statistics record of 171 bytes that passes the size check, and the flush for the upload.
#include "Daemon/Motion/Fall/QJFallLoggerManager.h"

#include "Daemon/Motion/Fall/QJFallLogger.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using M = QJFallLoggerManager;

QJFall_Types::ImpactEvent event(uint64_t aop, double time) {
    auto e = QJFall_Types::ImpactEvent::fresh();
    e.aopTsSensor = aop;
    e.absoluteTime = time;
    return e;
}

TEST(FallLoggerManager, TypeNamesAndAgeGroups) {
    EXPECT_STREQ(M::loggerDataTypeString(1), "Stats");
    EXPECT_STREQ(M::loggerDataTypeString(11), "WristState");
    EXPECT_STREQ(M::loggerDataTypeString(12), "End");
    EXPECT_EQ(M::loggerDataTypeString(13), nullptr);
    EXPECT_EQ(M::loggerDataTypeFrom(3), M::kAccelerometer);
    EXPECT_EQ(M::loggerDataTypeFrom(9), M::kUnspecified);
    // A profile's age that is not a number has no group but 0.
    for (auto [age, group] : {std::pair{23.0, 20.0}, {64.0, 60.0}, {65.0, 65.0}, {93.0, 88.0}, {std::nan(""), 0.0}})
        EXPECT_DOUBLE_EQ(M::coarsenedAge(age), group) << age;
}

TEST(FallLoggerManager, NothingIsWrittenWhileDisabledAndTheFlushCarriesWhatWas) {
    pvtest::TemporaryRoot root;
    M manager;
    manager.addLogger(M::kStats);
    manager.addLogger(M::kState);
    manager.setOrientation(1, 1);
    manager.userProfile = [] { return PVDictionary::create({{M::kAgeKey, PVNumber::createDouble(71.4)}}); };
    manager.logImpactEvent(event(1, 100)); // disabled: nothing
    manager.setLoggingEnabled(true);
    manager.logImpactEvent(event(2, 200));
    manager.logImpactEvent(event(3, 150));
    manager.logImpactEventState(event(3, 150));
    pvtest::drain();
    bool called = false;
    manager.flushData([&](std::optional<double> start, std::optional<double> end, std::map<std::string, M::Bytes> data,
                          PVDictionaryRef profile) {
        called = true;
        ASSERT_TRUE(start && end);
        EXPECT_DOUBLE_EQ(*start, 200); // the first and last logged, not the extremes
        EXPECT_DOUBLE_EQ(*end, 150);
        ASSERT_EQ(data.count("Stats"), 1u);
        EXPECT_EQ(data["Stats"].size(), 2 * 171u);
        EXPECT_EQ(data["State"].size(), 43u);
        double age = 0;
        PVCast<PVNumber>(profile->valueForKey(M::kAgeKey))->getDouble(age);
        EXPECT_DOUBLE_EQ(age, 71.4);
        int64_t crown = 0;
        auto crownUpDown = PVCast<PVNumber>(profile->valueForKey("JXCrownUpDown"));
        ASSERT_TRUE(crownUpDown);
        crownUpDown->getSInt64(crown);
        EXPECT_EQ(crown, 1);
        EXPECT_EQ(crownUpDown->numberType(), kPVNumberSInt8Type) << "an 8-bit number";
    });
    EXPECT_TRUE(called);
    // Flushed: a second flush has no dates and no data.
    manager.flushData([&](std::optional<double> start, std::optional<double>, std::map<std::string, M::Bytes> data,
                          PVDictionaryRef) {
        EXPECT_FALSE(start);
        EXPECT_TRUE(data.empty());
    });
}

} // namespace
