/*
 * Pins down the exact text a JSON writer puts on a stream, from single values up to nested
 * objects, platform types and errors. The cases go through two helpers that return the written
 * text, or build object and array writers directly on a string stream. A writer emits its closing
 * bracket when it is destroyed, so tests end the writer's scope before they compare the whole
 * text. Misuse is reported by exceptions, and their messages are checked too.
 */
#include "Shared/Logging/QJJsonLogging.h"

#include "Platform/Core/PVCore.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

std::string escaped(const char* text) {
    std::ostringstream out;
    write_escaped_str(out, text);
    return out.str();
}

// A value writer accepts one value only, so each call makes a fresh one on its own stream.
template <class T> std::string json(const T& value) {
    std::ostringstream out;
    QJJsonValueWriter slot(out);
    slot.write(value);
    return out.str();
}

// An escape already in the text, a backslash, u and four hex digits, passes through unchanged.
// With a bad digit or too few digits the backslash is an ordinary one and is doubled. Control
// characters without a short escape, such as 0x0b, and UTF-8 bytes go out as they are.
TEST(QJJsonLoggingTest, EscapeTable) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {nullptr, "null"},
        {"", "\"\""},
        {"a\"b", "\"a\\\"b\""},
        {"\\", "\"\\\\\""},
        {"\\u00e9", "\"\\u00e9\""},
        {"\\u00E9x", "\"\\u00E9x\""},
        {"\\u00g1", "\"\\\\u00g1\""},
        {"\\u00", "\"\\\\u00\""},
        {"\t", "\"\\t\""},
        {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
        {"\x0b", "\"\x0b\""},
        {"\x01", "\"\x01\""},
        {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
        {"plain run", "\"plain run\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escaped(c.text), c.expected) << (c.text ? c.text : "(null)");
    // Character 9 has a short escape. A null result means there is none, both for control
    // character 11 and for a plain letter.
    EXPECT_STREQ(escapedControlChar(9), "\\t");
    EXPECT_EQ(escapedControlChar(11), nullptr);
    EXPECT_EQ(escapedControlChar('a'), nullptr);
}

TEST(QJJsonLoggingTest, ObjectWithMembers) {
    std::ostringstream out;
    {
        QJJsonObjectWriter object(out);
        // Arguments alternate between key and value. The cast selects the text overload, and a
        // null text still yields a member, with the value null.
        object.add("ssid", "a\"b", "rssi", -61, "ok", static_cast<const char*>(nullptr));
    }
    EXPECT_EQ(out.str(), "{\"ssid\":\"a\\\"b\",\"rssi\":-61,\"ok\":null}");
}

TEST(QJJsonLoggingTest, EmptyScopesAndNesting) {
    std::ostringstream out;
    { QJJsonObjectWriter object(out); }
    { QJJsonArrayWriter array(out); }
    EXPECT_EQ(out.str(), "{}[]");

    std::ostringstream nested;
    {
        QJJsonObjectWriter object(nested);
        object.addInt("n", 3);
        // A callable as value receives the slot to fill. The inner object closes when the lambda's
        // local is destroyed, before "bytes" is added.
        object.add("list", std::vector<int>{1, 2}, "inner", [](QJJsonValueWriter& slot) {
            QJJsonObjectWriter inner = slot.beginObject();
            inner.add("x", 1.5);
        });
        // Bytes must come out as numbers: streamed as a character, 7 would be a control character
        // instead of [7].
        object.add(std::string("bytes"), std::vector<uint8_t>{7});
    }
    EXPECT_EQ(nested.str(), "{\"n\":3,\"list\":[1,2],\"inner\":{\"x\":1.5},\"bytes\":[7]}");
}

// These three words are not standard JSON, so a strict parser rejects a record that contains them.
TEST(QJJsonLoggingTest, DoublesWithSpecialValues) {
    EXPECT_EQ(json(std::numeric_limits<double>::quiet_NaN()), "NaN");
    EXPECT_EQ(json(std::numeric_limits<double>::infinity()), "Infinity");
    EXPECT_EQ(json(-std::numeric_limits<double>::infinity()), "-Infinity");
    EXPECT_EQ(json(0.25), "0.25");
    // The largest 64-bit value would lose digits if it went through a double.
    EXPECT_EQ(json(uint64_t(18446744073709551615ull)), "18446744073709551615");
}

TEST(QJJsonLoggingTest, MisuseThrows) {
    std::ostringstream out;
    QJJsonValueWriter slot(out);
    slot.write(1);
    // The inner handler checks the message and rethrows, so that the outer macro still sees the
    // exception type.
    EXPECT_THROW(
        {
            try {
                slot.write(2);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Attempt to write value multiple times");
                throw;
            }
        },
        std::runtime_error);
    // Beginning an object also counts as writing a value, so the used slot refuses it.
    EXPECT_THROW(slot.beginObject(), std::runtime_error);

    std::ostringstream unwound;
    try {
        QJJsonObjectWriter object(unwound);
        // The callable leaves its slot empty, which is noticed only after the key and colon have
        // been written.
        object.add("empty", [](QJJsonValueWriter&) {});
        FAIL() << "an empty member must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No value written for object");
    }
    EXPECT_EQ(unwound.str(), "{\"empty\":}"); // the text written so far stays, the scope still closes

    std::ostringstream keyless;
    try {
        QJJsonObjectWriter object(keyless);
        object.add(static_cast<const char*>(nullptr), 1);
        FAIL() << "a null key must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "nullptr key not allowed");
    }
}

TEST(QJJsonLoggingTest, PlatformValues) {
    PVMutableDictionaryRef dict = PVMutableDictionary::create();
    dict->setValue("b", PVBoolean::create(true));
    dict->setValue("n", PVNumber::createSInt32(42));
    dict->setValue("s", PVString::create("x\ty"));
    dict->setValue("a", PVArray::create({PVNumber::createDouble(0.5), PVString::create("z")}));
    // Members were set in the order b, n, s, a but are expected in key order. A boolean is written
    // as 1, not as true.
    EXPECT_EQ(json(PVTypeRef(dict)), "{\"a\":[0.5,\"z\"],\"b\":1,\"n\":42,\"s\":\"x\\ty\"}");
    EXPECT_EQ(json(PVTypeRef()), "null");
    EXPECT_EQ(json(PVNumber::createDouble(std::nan(""))), "NaN");
    // A type without a JSON form of its own falls back to its class name and description.
    EXPECT_EQ(json(PVData::create("ab", 2)), "{\"class\":\"PVData\",\"description\":\"{length = 2}\"}");

    // Keys come back without quotes, and a null key becomes the word null.
    EXPECT_EQ(qj_json_serializeKey(PVTypeRef()), "null");
    EXPECT_EQ(qj_json_serializeKey(PVString::create("key")), "key");
    EXPECT_EQ(qj_json_serializeKey(PVNumber::createSInt32(7)), "7");
    // The description contains an address that changes between runs, so only its beginning is
    // compared.
    EXPECT_EQ(qj_json_serializeKey(PVData::create("", 0)).rfind("<PVData: 0x", 0), 0u);
}

// A number used as a key is written in its own text, not through a stream's six significant digits.
TEST(QJJsonLoggingTest, NumberKeysKeepTheirText) {
    // Six digits would turn 1234567 into 1.23457e+06, and -9007199254740993 has no exact double,
    // so a detour through either would show here.
    struct Case {
        PVTypeRef key;
        const char* expected;
    } cases[] = {
        {PVNumber::createSInt32(1234567), "1234567"},
        {PVNumber::createSInt64(-9007199254740993), "-9007199254740993"},
        {PVNumber::createUInt64(18446744073709551615ull), "18446744073709551615"},
        {PVNumber::createDouble(0.1), "0.1"},
        {PVNumber::createDouble(3.14159265358979), "3.14159265358979"},
        {PVBoolean::create(true), "1"},
        {PVBoolean::create(false), "0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qj_json_serializeKey(c.key), c.expected);
}

TEST(QJJsonLoggingTest, Errors) {
    EXPECT_EQ(json(PVError{2, kPVPOSIXErrorDomain, "No such file"}),
              "{\"code\":2,\"domain\":\"com.veltrix.platform.posix\",\"userInfo\":null}");
    // An error without a domain writes null there, not an empty string.
    EXPECT_EQ(json(PVError{}), "{\"code\":0,\"domain\":null,\"userInfo\":null}");
}

} // namespace

// The members the region monitor logic writes after the header of its "unsupported location type"
// record: file (a missing text is null), line and type, each after a comma.
TEST(QJJsonLoggingTest, UnsupportedLocationTypeMembers) {
    std::ostringstream out;
    {
        QJJsonObjectWriter writer(out);
        writer.add("_msg", "unsupported location type");
        writer.add("file", static_cast<const char*>(nullptr), "line", 42, "type", 7u);
        // Keys are escaped just like values.
        writer.add("fi\"le", "a\\b.cpp");
    }
    EXPECT_EQ(out.str(), "{\"_msg\":\"unsupported location type\",\"file\":null,\"line\":42,\"type\":7,"
                         "\"fi\\\"le\":\"a\\\\b.cpp\"}");
}
