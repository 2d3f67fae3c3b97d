// The fall event's archived object: a round trip, each refusal, and bounded random objects.
#include "Platform/MotionFramework/JXAnomalyEvent.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

JXAnomalyEvent sample() {
    JXAnomalyEvent e;
    e.identifier = 0xFFFFFFFFFFFFFFF0ull;
    e.timestamp = 800000000.5;
    e.state = 1;
    e.response = 5;
    e.resolution = 1;
    e.acknowledgement = true;
    return e;
}

TEST(JXAnomalyEvent, RoundTripThroughAnArchive) {
    const JXAnomalyEvent e = sample();
    PVDataRef data = PVKeyedArchiveCreateData(e.toArchiveObject());
    ASSERT_TRUE(data);
    auto back = JXAnomalyEvent::fromArchiveObject(PVKeyedArchiveCopyRootObject(data, {kJXAnomalyEventClass}));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, e);
}

TEST(JXAnomalyEvent, RefusesWrongClassMissingAndOutOfRangeFields) {
    struct Case {
        const char* name;
        const char* key;
        PVTypeRef value; // null: removed
    };
    const Case cases[] = {
        {"another class", "$class", PVString::create("JXSkiData")},
        {"no identifier", "identifier", nullptr},
        {"negative identifier", "identifier", PVNumber::createSInt64(-1)},
        {"fractional identifier", "identifier", PVNumber::createDouble(1.5)},
        {"timestamp not finite", "timestamp", PVNumber::createDouble(NAN)},
        {"timestamp a string", "timestamp", PVString::create("now")},
        {"state above 255", "state", PVNumber::createSInt32(256)},
        {"response negative", "response", PVNumber::createSInt32(-1)},
        {"no resolution", "resolution", nullptr},
        {"acknowledgement a number", "acknowledgement", PVNumber::createSInt32(1)},
    };
    for (const Case& c : cases) {
        auto object = PVMutableDictionary::createCopy(*sample().toArchiveObject());
        if (c.value)
            object->setValue(c.key, c.value);
        else
            object->removeValue(c.key);
        EXPECT_FALSE(JXAnomalyEvent::fromArchiveObject(object)) << c.name;
    }
    EXPECT_FALSE(JXAnomalyEvent::fromArchiveObject(nullptr));
    EXPECT_FALSE(JXAnomalyEvent::fromArchiveObject(PVString::create("JXAnomalyEvent")));
}

// Random field values of random kinds: decoding answers or refuses, and what it answers is in range.
TEST(JXAnomalyEvent, BoundedRandomObjects) {
    std::mt19937_64 random(104);
    const char* keys[] = {"identifier", "timestamp", "state", "response", "resolution", "acknowledgement"};
    for (int round = 0; round < 3000; ++round) {
        auto object = PVMutableDictionary::createCopy(*sample().toArchiveObject());
        for (const char* key : keys) {
            switch (random() % 6) {
            case 0: object->removeValue(key); break;
            case 1: object->setValue(key, PVNumber::createSInt64(int64_t(random()))); break;
            case 2: object->setValue(key, PVNumber::createDouble(double(int64_t(random())) / 7.0)); break;
            case 3: object->setValue(key, PVBoolean::create(random() & 1)); break;
            case 4: object->setValue(key, PVString::create("x")); break;
            default: break; // kept
            }
        }
        if (auto e = JXAnomalyEvent::fromArchiveObject(object)) {
            EXPECT_TRUE(std::isfinite(e->timestamp));
        }
    }
}

} // namespace
