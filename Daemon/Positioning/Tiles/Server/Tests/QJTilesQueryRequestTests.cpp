// The tiles query service's request decoding: absent numbers, numbers out of range or of another type,
// strings, and bounded random property lists.
#include "Daemon/Positioning/Tiles/Server/QJTilesQueryRequest.h"
#include "Daemon/Positioning/Tiles/Server/Tests/Fuzz/QJTilesQueryRequestFuzzDriver.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {
// An empty list gives an empty dictionary, which is what the "nothing" case decodes.
PVDictionaryRef message(std::initializer_list<std::pair<const char*, PVTypeRef>> entries) {
    auto d = PVMutableDictionary::create();
    for (const auto& [key, value] : entries)
        d->setValue(key, value);
    return d;
}
PVTypeRef number(double v) {
    return PVNumber::createDouble(v);
}
} // namespace

// A number may be absent, but one that is present has to be a finite number in range, or the whole
// request is invalid.
TEST(QJTilesQueryRequestTest, NumbersMustBeFiniteAndInRangeWhenPresent) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    struct Case {
        const char* name;
        PVDictionaryRef message;
        bool valid;
        // The key of the refused number, or empty for a valid request.
        const char* error;
    };
    // The limits themselves are allowed: a latitude of -90 and a longitude of 180 pass, while
    // 90.0001 fails. A string holding digits is refused too, not converted.
    const Case cases[] = {
        {"nothing", message({}), true, ""},
        {"a point", message({{"lat", number(47.1)}, {"lon", number(-8.5)}, {"radius", number(40)}}), true,
         ""},
        {"the poles and the meridian", message({{"lat", number(-90)}, {"lon", number(180)}}), true, ""},
        {"lat beyond 90", message({{"lat", number(90.0001)}}), false, "lat"},
        {"lat NaN", message({{"lat", number(nan)}}), false, "lat"},
        {"lon infinite", message({{"lon", number(inf)}}), false, "lon"},
        {"lon a string", message({{"lon", PVString::create("8.5")}}), false, "lon"},
        {"negative radius", message({{"radius", number(-1)}}), false, "radius"},
        {"huge radius", message({{"radius", number(1e12)}}), false, "radius"},
    };
    for (const Case& c : cases) {
        const QJTilesQueryRequest r = QJTilesQueryRequest::decode(*c.message);
        EXPECT_EQ(r.valid, c.valid) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
    // Absent numbers read as not-a-number, absent or non-string strings as empty.
    const QJTilesQueryRequest r = QJTilesQueryRequest::decode(
        *message({{"requestType", PVString::create("requestType.query")}, {"dataType", number(3)}}));
    EXPECT_EQ(r.requestType, "requestType.query");
    // The message carries dataType as the number 3, so a value of the wrong type reads as absent
    // and is not turned into text.
    EXPECT_TRUE(r.dataType.empty());
    // NaN is unequal even to itself, so an equality check could not test this.
    EXPECT_TRUE(std::isnan(r.latitude));
    EXPECT_TRUE(std::isnan(r.radius));
}

TEST(QJTilesQueryRequestTest, RandomBytesAsPropertyListsNeverCrashTheDecoder) {
    // The fixed seed repeats the same inputs in each run, so a failure can be reproduced.
    std::mt19937 random(1221);
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 95, so the empty input is covered too.
        std::vector<uint8_t> bytes(random() % 96);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        // Plain random bytes would hardly ever start with the binary property list signature.
        // Writing it into some inputs takes them past that first check, and a length above 8
        // leaves at least one random byte behind it.
        if (i % 3 == 0 && bytes.size() > 8)
            std::memcpy(bytes.data(), "bplist00", 8);
        tilesqueryfuzz::decodeBytes(bytes.data(), bytes.size());
    }
}
