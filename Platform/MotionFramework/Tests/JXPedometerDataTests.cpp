// The archived pedometer record and event: round trips through the keyed archive with and without the
// optional fields, and the fields the decoders refuse.
#include "Platform/MotionFramework/JXPedometerData.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_pedometer_data_tests {

namespace {

PVTypeRef throughArchive(const PVTypeRef& object, const char* className) {
    auto data = PVKeyedArchiveCreateData(object);
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(className);
    return data ? PVKeyedArchiveCopyRootObject(data, classes) : nullptr;
}

JXPedometerData full() {
    JXPedometerData d;
    d.startDate = 700000000.5;
    d.endDate = 700000002.75;
    d.steps = 4294967295u;
    d.distance = 1234.5;
    d.floorsAscended = 3;
    d.floorsDescended = 0;
    d.recordId = -7;
    d.currentPace = 0.61;
    d.currentCadence = 1.9;
    d.activeTime = 0;
    d.sourceId = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    d.isOdometerDistance = true;
    d.isOdometerPace = false;
    d.pushes = 12;
    d.workoutType = 14;
    d.elevationAscended = 250;
    d.elevationDescended = 40;
    d.distanceSource = 255;
    return d;
}

TEST(JXPedometerData, RoundTripsThroughTheKeyedArchive) {
    JXPedometerData minimal;
    minimal.startDate = minimal.endDate = 5;
    minimal.steps = 10;
    minimal.distance = 7.5;
    for (const JXPedometerData& d : {full(), minimal}) {
        auto back =
            JXPedometerData::fromArchiveObject(throughArchive(d.toArchiveObject(), kJXPedometerDataClass));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, d);
    }
    // Absent optional fields are left out, not written as zero.
    auto archived = minimal.toArchiveObject();
    EXPECT_FALSE(archived->valueForKey("kJXPedometerDataCodingKeyCurrentPace"));
    EXPECT_FALSE(archived->valueForKey("kJXPedometerDataCodingKeySourceId"));
    const JXPedometerEvent event{700000001.25, 1};
    auto e =
        JXPedometerEvent::fromArchiveObject(throughArchive(event.toArchiveObject(), kJXPedometerEventClass));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, event);
    // One class is never read as the other.
    EXPECT_FALSE(JXPedometerData::fromArchiveObject(event.toArchiveObject()));
    EXPECT_FALSE(JXPedometerEvent::fromArchiveObject(full().toArchiveObject()));
}

TEST(JXPedometerData, RefusesFieldsOfTheWrongKind) {
    struct Case {
        const char* what;
        const char* key;
        PVTypeRef value; // null: the field is removed
    } cases[] = {
        {"no start date", "kJXPedometerDataCodingKeyStartDate", nullptr},
        {"number for a date", "kJXPedometerDataCodingKeyEndDate", PVNumber::createDouble(5)},
        {"infinite date", "kJXPedometerDataCodingKeyStartDate", PVDate::create(INFINITY)},
        {"no steps", "kJXPedometerDataCodingKeySteps", nullptr},
        {"negative steps", "kJXPedometerDataCodingKeySteps", PVNumber::createDouble(-1)},
        {"fractional steps", "kJXPedometerDataCodingKeySteps", PVNumber::createDouble(1.5)},
        {"steps above 32 bits", "kJXPedometerDataCodingKeySteps", PVNumber::createDouble(4294967296.0)},
        {"NaN distance", "kJXPedometerDataCodingKeyDistance", PVNumber::createDouble(NAN)},
        {"string distance", "kJXPedometerDataCodingKeyDistance", PVString::create("7")},
        {"record id beyond 32 bits", "kJXPedometerDataCodingKeyRecordId", PVNumber::createDouble(3e9)},
        {"distance source above a byte", "kJXPedometerDataCodingKeyDistanceSource",
         PVNumber::createSInt32(256)},
        {"infinite optional pace", "kJXPedometerDataCodingKeyCurrentPace", PVNumber::createDouble(INFINITY)},
        {"negative optional floors", "kJXPedometerDataCodingKeyFloorsAscended", PVNumber::createSInt32(-2)},
        {"flag of 2", "kJXPedometerDataCodingKeyIsOdometerPace", PVNumber::createSInt32(2)},
        {"source id not a UUID", "kJXPedometerDataCodingKeySourceId", PVString::create("not-a-uuid")},
        {"source id with a bad digit", "kJXPedometerDataCodingKeySourceId",
         PVString::create("0F8FAD5B-D9CB-469F-A165-70867728950G")},
        {"source id as a number", "kJXPedometerDataCodingKeySourceId", PVNumber::createSInt32(1)},
    };
    for (const Case& c : cases) {
        PVDictionary::Map m = full().toArchiveObject()->entries();
        m.erase(c.key);
        if (c.value)
            m[c.key] = c.value;
        EXPECT_FALSE(JXPedometerData::fromArchiveObject(PVDictionary::create(std::move(m)))) << c.what;
    }
    EXPECT_FALSE(JXPedometerData::fromArchiveObject(PVString::create(kJXPedometerDataClass)));
    EXPECT_FALSE(JXPedometerData::fromArchiveObject(nullptr));
    // A boolean flag reads as itself.
    PVDictionary::Map m = full().toArchiveObject()->entries();
    m["kJXPedometerDataCodingKeyIsOdometerPace"] = PVBoolean::create(true);
    auto d = JXPedometerData::fromArchiveObject(PVDictionary::create(std::move(m)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->isOdometerPace, true);
}

} // namespace

}  // namespace jx_pedometer_data_tests
