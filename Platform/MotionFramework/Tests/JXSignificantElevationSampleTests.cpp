// The archived elevation sample and time range: round trips through the keyed archive, the fields each
// decoder refuses, and bounded random archives and payloads.
#include "Platform/MotionFramework/JXSignificantElevationSample.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXMotionKeys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_significant_elevation_sample_tests {

namespace {

// Runs the object through real archive bytes instead of handing the dictionary straight to a
// decoder. The decoding side accepts the default classes plus the one named by the caller. A
// failed encode returns null here, so the missing data is never dereferenced.
PVTypeRef throughArchive(const PVTypeRef& object, const char* className) {
    auto data = PVKeyedArchiveCreateData(object);
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(className);
    return data ? PVKeyedArchiveCopyRootObject(data, classes) : nullptr;
}

TEST(JXSignificantElevationSample, RoundTripsThroughTheKeyedArchive) {
    // 4294967295 is the largest 32-bit unsigned value, so a trip through a signed 32-bit number
    // would show. The times have binary fractions that a double holds exactly, which allows plain
    // equality; a float near 700000000 moves in steps of 64 and would lose them.
    const JXSignificantElevationSample sample{700000000.5, 700000060.25, 4294967295u, 12};
    auto back = JXSignificantElevationSample::fromArchiveObject(
        throughArchive(sample.toArchiveObject(), kJXSignificantElevationSampleClass));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->startDate, sample.startDate);
    EXPECT_EQ(back->endDate, sample.endDate);
    EXPECT_EQ(back->elevationAscended, sample.elevationAscended);
    EXPECT_EQ(back->elevationDescended, 12u);
    const JXMotionTimeRange range{1000, 2000};
    auto r = JXMotionTimeRange::fromArchiveObject(
        throughArchive(range.toArchiveObject(), kJXMotionTimeRangeClass));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->startDate, 1000);
    EXPECT_EQ(r->endDate, 2000);
    // Another class is refused by the archive itself unless allowed, and by the decoder always.
    EXPECT_FALSE(JXMotionTimeRange::fromArchiveObject(sample.toArchiveObject()));
}

TEST(JXMotionTimeRange, RefusesFieldsOfTheWrongKind) {
    // Builds the dictionary by hand so that a case can hold what the encoder would not write. A
    // null argument leaves its key out altogether.
    auto make = [](PVTypeRef start, PVTypeRef end) {
        PVDictionary::Map m{{kPVKeyedArchiveClassKey, PVString::create(kJXMotionTimeRangeClass)}};
        if (start)
            m.emplace("kJXMotionTimeRangeCodingKeyStartDate", start);
        if (end)
            m.emplace("kJXMotionTimeRangeCodingKeyEndDate", end);
        return PVDictionary::create(std::move(m));
    };
    // One valid date serves as the other half of each case, so a refusal can only come from the
    // field under test.
    const PVTypeRef good = PVDate::create(5);
    struct Case {
        const char* what;
        PVTypeRef start, end;
    } cases[] = {{"no start", nullptr, good},
                 {"no end", good, nullptr},
                 {"number for a date", PVNumber::createDouble(5), good},
                 {"infinite date", PVDate::create(INFINITY), good},
                 {"NaN date", good, PVDate::create(NAN)}};
    for (const Case& c : cases)
        EXPECT_FALSE(JXMotionTimeRange::fromArchiveObject(make(c.start, c.end))) << c.what;
    // The control for the loop above: the same builder with two good dates decodes, so the
    // refusals do not come from a wrong key or class name in the builder.
    EXPECT_TRUE(JXMotionTimeRange::fromArchiveObject(make(good, good)));
    EXPECT_FALSE(JXMotionTimeRange::fromArchiveObject(PVString::create("JXMotionTimeRange")));
    EXPECT_FALSE(JXMotionTimeRange::fromArchiveObject(nullptr));
}

TEST(JXMotionTimeRange, BoundedRandomPayloadsNeverCrash) {
    // The fixed seed gives the same byte changes on each run, so a failing round can be
    // reproduced.
    std::mt19937 random(52);
    const JXMotionTimeRange range{1000, 2000};
    auto valid = PVKeyedArchiveCreateData(
        PVDictionary::create({{kJXSignificantElevationKeyQueryTimeRange, range.toArchiveObject()}}));
    ASSERT_TRUE(valid);
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXMotionTimeRangeClass);
    for (int round = 0; round < 2000; ++round) {
        // Each round damages a new copy; otherwise the changes would pile up and later rounds
        // would hardly get past the archive's first checks.
        std::vector<uint8_t> bytes(valid->bytes(), valid->bytes() + valid->length());
        const int flips = 1 + int(random() % 8);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        // Every tenth round is also cut to between 0 and size - 1 bytes, so empty input can occur.
        if (round % 10 == 0)
            bytes.resize(random() % bytes.size());
        auto payload =
            PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(bytes.data(), bytes.size(), classes));
        // No result is asserted, because a changed byte may still leave a valid range. Getting
        // through all the rounds is the check.
        if (payload)
            (void)JXMotionTimeRange::fromArchiveObject(
                payload->valueForKey(kJXSignificantElevationKeyQueryTimeRange));
    }
}

} // namespace

}  // namespace jx_significant_elevation_sample_tests
