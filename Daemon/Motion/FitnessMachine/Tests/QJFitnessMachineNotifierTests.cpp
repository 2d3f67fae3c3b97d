// The fitness-machine readings: the archived record's decoding (client input, with a bounded random
// test), the merge rules as a table, the notifier's workout-start reset and the service path from a
// client's record to a registered client.
#include "Daemon/Motion/FitnessMachine/QJFitnessMachineNotifier.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXFitnessMachineData.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using Data = _QJFitnessMachineData;
constexpr double kUnset = Data::kUnset;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Decoding works field by field: a bad reading is left out while the rest of the record survives.
// Conversion then shows each gap as the unset marker.
TEST(FitnessMachineData, DecodingTakesOnlyWellFormedReadings) {
    auto make = [](PVDictionary::Map fields) {
        fields[kPVKeyedArchiveClassKey] = PVString::create(kJXFitnessMachineDataClass);
        return PVDictionary::create(std::move(fields));
    };
    const std::string k = "kJXFitnessMachineDataCodingKey";
    // StrideCount arrives as the double 7, which is whole and so accepted as a count; 2.5 strokes
    // is not.
    auto r = JXFitnessMachineData::fromArchiveObject(make({
        {k + "StartDate", PVDate::create(1000)},
        {k + "Calories", PVNumber::createDouble(12.5)},
        {k + "Distance", PVString::create("far")},   // wrong kind
        {k + "Speed", PVNumber::createDouble(kInf)}, // not finite
        {k + "StrideCount", PVNumber::createDouble(7)},
        {k + "StrokeCount", PVNumber::createDouble(2.5)}, // not whole
        {k + "Floors", PVNumber::createSInt64(int64_t(1) << 40)},
        {k + "Incline", PVNumber::createDouble(-3)},
    }));
    ASSERT_TRUE(r);
    const Data d = QJConvertToQJFitnessMachineData(*r);
    EXPECT_EQ(d.startTime, 1000);
    EXPECT_EQ(d.calories, 12.5);
    EXPECT_EQ(d.distance, kUnset);
    EXPECT_EQ(d.speed, kUnset);
    EXPECT_EQ(d.strideCount, 7);
    EXPECT_EQ(d.strokeCount, Data::kUnsetCount);
    // 2^40 floors do not fit 32 bits. Cut down to the low 32 bits they would pass for 0 floors, so
    // the expected result is unset.
    EXPECT_EQ(d.floors, Data::kUnsetCount);
    EXPECT_EQ(d.incline, -3); // a real reading: kept
    EXPECT_EQ(d.elapsedTime, kUnset);
    // Round trip, and other objects.
    JXFitnessMachineData full;
    full.calories = 3;
    full.floors = 4;
    auto back = JXFitnessMachineData::fromArchiveObject(full.toArchiveObject());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->calories, 3);
    EXPECT_EQ(back->floors, 4);
    // A reading that was not set comes back empty, not as 0.
    EXPECT_FALSE(back->speed);
    // A string that holds the class name is not a record, and neither is a dictionary without a
    // class entry.
    EXPECT_FALSE(JXFitnessMachineData::fromArchiveObject(PVString::create(kJXFitnessMachineDataClass)));
    EXPECT_FALSE(JXFitnessMachineData::fromArchiveObject(PVDictionary::create({})));
}

TEST(FitnessMachineData, BoundedRandomPayloadsNeverCrash) {
    // The fixed seed gives the same byte changes in every run, so a failing round can be repeated.
    std::mt19937 random(83);
    JXFitnessMachineData record;
    record.startDate = 100;
    record.calories = 60;
    record.strideCount = 9;
    record.verticalSpeed = -0.5;
    // Damage starts from a valid archive instead of pure noise, which gives the record decoder a
    // chance to be reached.
    auto valid = PVKeyedArchiveCreateData(
        PVDictionary::create({{kJXFitnessMachineDataRecord, record.toArchiveObject()}}));
    ASSERT_TRUE(valid);
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXFitnessMachineDataClass);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(valid->bytes(), valid->bytes() + valid->length());
        const int flips = 1 + int(random() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        // Every tenth round also cuts the end off, to a length from 0 to one byte less than the
        // whole.
        if (round % 10 == 0)
            bytes.resize(random() % bytes.size());
        auto payload =
            PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes));
        if (!payload)
            continue;
        if (auto r =
                JXFitnessMachineData::fromArchiveObject(payload->valueForKey(kJXFitnessMachineDataRecord))) {
            // Merged with zeros, an unset or negative calorie reading gives 0, so the result is
            // finite whatever the bytes held.
            const Data merged = QJMergeFitnessMachineData(QJConvertToQJFitnessMachineData(*r), Data{});
            EXPECT_TRUE(std::isfinite(merged.calories));
        }
    }
}

TEST(FitnessMachineData, MergeRules) {
    Data previous;
    previous.calories = 60;
    previous.speed = 2.5;
    previous.strideCount = 40;
    previous.verticalSpeed = 0.3;
    struct Case {
        const char* name;
        double calories, speed, verticalSpeed;
        int32_t strides;
        double wantCalories, wantSpeed, wantVerticalSpeed;
        int32_t wantStrides;
    };
    // In the first row 50 calories lose to the previous 60, while 41 strides beat 40 and speed 3
    // replaces 2.5. The previous vertical speed of 0.3 appears in no result, because that reading
    // has no fallback. Non-finite inputs expect kUnset or the previous value; a wanted NaN could
    // not be checked, as it equals nothing, itself included.
    const Case cases[] = {
        {"smaller cumulative: the larger", 50, 3, 0.1, 41, 60, 3, 0.1, 41},
        {"unset readings", kUnset, kUnset, kUnset, Data::kUnsetCount, 60, 2.5, kUnset, 40},
        {"largest count is unset", 70, 3, -0.2, INT32_MAX, 70, 3, -0.2, 40},
        {"not a number is unset", kNaN, kNaN, kNaN, 40, 60, 2.5, kUnset, 40},
        {"infinity is unset, not the larger", kInf, -kInf, kInf, 39, 60, 2.5, kUnset, 40},
    };
    for (const Case& c : cases) {
        Data n;
        n.calories = c.calories;
        n.speed = c.speed;
        n.verticalSpeed = c.verticalSpeed;
        n.strideCount = c.strides;
        const Data m = QJMergeFitnessMachineData(n, previous);
        EXPECT_EQ(m.calories, c.wantCalories) << c.name;
        EXPECT_EQ(m.speed, c.wantSpeed) << c.name;
        EXPECT_EQ(m.verticalSpeed, c.wantVerticalSpeed) << c.name;
        EXPECT_EQ(m.strideCount, c.wantStrides) << c.name;
    }
}

class FitnessMachineNotifier : public ::testing::Test {
protected:
    // Queued work runs out before the fixture releases its universe.
    void TearDown() override { pvtest::drain(); }
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
};

TEST_F(FitnessMachineNotifier, AWorkoutStartClearsTheCumulativeValues) {
    // The test calls the mediator handler itself. A start clears the datum only while the notifier
    // is not waiting for the mediator's reply.
    QJFitnessMachineNotifier notifier(fUniverse);
    Data d;
    d.calories = 60;
    notifier.feedFitnessMachineData(d);
    d.calories = 5;
    notifier.feedFitnessMachineData(d);
    EXPECT_EQ(notifier.lastData().calories, 60);
    QJMotionStateMediator_Type::NotificationData event;
    event.workoutEvent.eventType = 2; // a pause changes nothing
    notifier.onMotionStateMediatorNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent, event);
    notifier.feedFitnessMachineData(d);
    EXPECT_EQ(notifier.lastData().calories, 60);
    event.workoutEvent.eventType = 0;
    notifier.onMotionStateMediatorNotification(QJMotionStateMediator_Type::kNotificationWorkoutEvent, event);
    // The start itself clears the datum, before another one is fed; the same 5 calories then count
    // as the larger value, against 0.
    EXPECT_EQ(notifier.lastData().calories, 0);
    notifier.feedFitnessMachineData(d);
    EXPECT_EQ(notifier.lastData().calories, 5);
}

TEST_F(FitnessMachineNotifier, AClientRecordReachesRegisteredClients) {
    // The service class has to be registered before the client or the proxy looks the service up
    // by name.
    QJFitnessMachineNotifierAdapter::registerServiceClass();
    // The client writes here through a raw pointer, so the list is declared first and outlives it.
    std::vector<Data> heard;
    auto client = QJFitnessMachineNotifier_Type::Client::create(
        [](int, const int32_t& n, const QJFitnessMachineNotifier_Type::NotificationData& data,
           void* context) {
            if (n == QJFitnessMachineNotifier_Type::kNotificationData)
                static_cast<std::vector<Data>*>(context)->push_back(data.data);
        },
        &heard, fUniverse);
    client->registerForNotification(QJFitnessMachineNotifier_Type::kNotificationData);
    // Lets the registration go through before data is fed, as a datum published earlier could be
    // missed.
    pvtest::drain();
    auto proxy = fUniverse->vendor()->proxyForService<QJFitnessMachineNotifierProtocol>(
        QJFitnessMachineNotifier_Type::kServiceName);
    ASSERT_TRUE(proxy);
    pvtest::LogCapture log;
    JXFitnessMachineData record;
    record.calories = 60;
    record.speed = 2;
    proxy->feedFitnessMachineData(record.toArchiveObject());
    // Fewer calories and no speed: the second notification still carries 60 and 2 from the first.
    record.calories = 50;
    record.speed.reset();
    proxy->feedFitnessMachineData(record.toArchiveObject());
    // Dropped by the adapter, so two notifications come from three calls.
    proxy->feedFitnessMachineData(PVString::create("not a record"));
    pvtest::drain();
    // Fatal on a mismatch, because heard[1] is read next.
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1].calories, 60);
    EXPECT_EQ(heard[1].speed, 2);
    EXPECT_EQ(heard[1].strideCount, 0); // unset: the previous 0
    EXPECT_TRUE(log.contains("Fitness machine data of an unexpected kind, dropped"));
    client.reset();
    pvtest::drain();
}

} // namespace
