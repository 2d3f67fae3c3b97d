/*
 * Checks the JSON reader and writer against fixed texts: values of each kind in both directions,
 * then malformed text and each limit with its own error code.
 */
#include "Platform/Core/PVCore.h"

#include <cmath>
#include <gtest/gtest.h>

namespace {

TEST(PVJSONTest, ReadsAndWritesValues) {
    PVError error;
    auto v = PVJSONCreateWithText(
        R"( {"s":"a\"b\\c\u00e9\ud83d\ude00\n","i":-12,"u":18446744073709551615,"f":2.5,"e":1e400,
            "t":true,"a":[1,[],{}],"big":-9223372036854775808} )",
        &error);
    ASSERT_TRUE(v) << error.description;
    auto d = PVCast<PVDictionary>(v);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->valueForKeyAs<PVString>("s")->str(), "a\"b\\c\xC3\xA9\xF0\x9F\x98\x80\n");
    EXPECT_TRUE(PVEqual(d->valueForKey("i"), PVNumber::createSInt64(-12)));
    EXPECT_TRUE(PVEqual(d->valueForKey("u"), PVNumber::createUInt64(UINT64_MAX)));
    EXPECT_TRUE(PVEqual(d->valueForKey("big"), PVNumber::createSInt64(INT64_MIN)));
    double e = 0;
    d->valueForKeyAs<PVNumber>("e")->getDouble(e);
    EXPECT_TRUE(std::isinf(e));

    auto out = PVDictionary::create({{"s", PVString::create("q\"\x01")},
                                     {"n", PVNumber::createDouble(0.1)},
                                     {"d", PVData::create("hi", 2)},
                                     {"t", PVDate::create(0)},
                                     {"a", PVArray::create({PVBoolean::create(false)})}});
    std::string text;
    ASSERT_TRUE(PVJSONWrite(out, text, &error)) << error.description;
    // Keys come out sorted, not in the order given above. Data is written as base64 and a date as
    // UTC text, where 0 is the start of 2001.
    EXPECT_EQ(text, R"({"a":[false],"d":"aGk=","n":0.1,"s":"q\"\u0001","t":"2001-01-01T00:00:00Z"})");
    EXPECT_FALSE(PVJSONWrite(PVNumber::createDouble(NAN), text, &error));
}

TEST(PVJSONTest, RefusesMalformedAndOversizedText) {
    const char* bad[] = {"",        "{",          "[1,]",        "{\"a\" 1}", "01",
                         "1.",      "\"\\x\"",    "\"\\ud800\"", "\"a\nb\"",  "tru",
                         "[1] [2]", "{\"a\":1,}", "null",        "[null]",    "\"\xC3\""};
    for (const char* text : bad) {
        PVError error;
        EXPECT_FALSE(PVJSONCreateWithText(text, &error)) << text;
        EXPECT_EQ(error.domain, kPVJSONErrorDomain);
    }
    PVJSONLimits limits;
    limits.dropNulls = true;
    auto v = PVCast<PVArray>(PVJSONCreateWithText("[null, 1, {\"a\": null}]", nullptr, limits));
    ASSERT_TRUE(v);
    // The null element and the null entry are dropped, but the dictionary that held the entry
    // stays, empty: 1 and {} remain.
    EXPECT_EQ(v->count(), 2u);

    PVError error;
    EXPECT_FALSE(PVJSONCreateWithText(std::string(300, '['), &error));
    EXPECT_EQ(error.code, kPVJSONReadTooDeepError);
    PVJSONLimits small;
    small.maxBytes = 4;
    EXPECT_FALSE(PVJSONCreateWithText("[1,2,3]", &error, small));
    EXPECT_EQ(error.code, kPVJSONReadTooLargeError);
    small.maxBytes = 100;
    // The array counts too, so [1,2,3] has four elements against a cap of three.
    small.maxElements = 3;
    EXPECT_FALSE(PVJSONCreateWithText("[1,2,3]", &error, small));
    EXPECT_EQ(error.code, kPVJSONReadTooManyElementsError);
}

} // namespace
