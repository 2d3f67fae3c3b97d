#include "Daemon/Core/Utilities/QJMacAddress.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

namespace {

constexpr uint64_t kSample = 0x001a2b3c4d5eull;

TEST(QJMacAddressTest, ParseTable) {
    struct Case {
        const char* text;
        uint64_t value;
    } cases[] = {
        {"00:1a:2b:3c:4d:5e", kSample},
        {"00:1A:2B:3C:4D:5E", kSample},
        {"0:1a:2b:3c:4d:5e", kSample},
        {"0:1a:2b:3c:4d:5", 0x001a2b3c4d05ull},
        {"001A2B3C4D5E", kSample},
        {"1a2b3c4d5e", kSample},
        {"ff:ff:ff:ff:ff:ff", 0xffffffffffffull},
        {"000000ffffffffffff", 0xffffffffffffull}, // leading zeros still fit
        {"a", 0xa},
    };
    for (const Case& c : cases) {
        try {
            EXPECT_EQ(QJMacAddress::parse(c.text).toUInt64(), c.value) << c.text;
        } catch (const QJMacAddressParseError& e) {
            ADD_FAILURE() << c.text << ": " << e.what();
        }
    }
}

TEST(QJMacAddressTest, MalformedTable) {
    const char* malformed[] = {
        "00:1a:2b:3c:4d",       // 4 colons
        "00::2b:3c:4d:5e",      // an empty group
        "00:1a:2bc:3c:4d:5e",   // a 3-digit inner group
        "00:1g:2b:3c:4d:5e",    // not a hexadecimal digit
        "00:1a:2b:3c:4d:5e:6f", // 6 colons
        "00:1a:2b:3c:4d:",      // an empty last group
        ":1a:2b:3c:4d:5e",      // an empty first group
        "1001a2b3c4d5e",        // 49 bits
        "100:1a:2b:3c:4d:5e",   // 49 bits in the first group
        "ffffffffffffffffff",   // far beyond 64 bits
        " 00:1a:2b:3c:4d:5e",
    };
    for (const char* text : malformed) {
        pvtest::LogCapture log;
        try {
            QJMacAddress::parse(text);
            ADD_FAILURE() << text << " parsed";
        } catch (const QJMalformedMacAddressError& e) {
            EXPECT_STREQ(e.what(), "malformed mac address error");
            EXPECT_TRUE(log.contains("#Warning malformed mac address error: <private>")) << text;
        } catch (const QJMacAddressParseError& e) {
            ADD_FAILURE() << text << ": " << e.what();
        }
    }
}

TEST(QJMacAddressTest, EmptyTextIsItsOwnError) {
    pvtest::LogCapture log;
    try {
        QJMacAddress::parse("");
        ADD_FAILURE() << "the empty text parsed";
    } catch (const QJEmptyMacAddressError& e) {
        EXPECT_STREQ(e.what(), "empty mac address error");
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(QJMacAddressTest, FormsBytesAndOrder) {
    const QJMacAddress address = QJMacAddress::parse("00:1a:2b:3c:4d:5e");
    EXPECT_EQ(address.format(), "001a2b3c4d5e");
    EXPECT_EQ(address.toString(), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(address.toShortString(), "0:1a:2b:3c:4d:5e");
    EXPECT_EQ(QJMacAddress(0).toString(), "00:00:00:00:00:00");

    const uint8_t bytes[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    EXPECT_EQ(QJMacAddress::fromBytes(bytes), address);

    EXPECT_GT(QJMacAddress::parse("00:00:00:00:01:00"), QJMacAddress::parse("00:00:00:00:00:ff"));
    EXPECT_LT(QJMacAddress(1), QJMacAddress(2));
    EXPECT_LE(QJMacAddress(2), QJMacAddress(2));
}

// Texts built from the characters an address is made of: each gives a 48-bit value that both text forms
// read back as, or one of the two parse errors.
TEST(QJMacAddressTest, RandomTextsParseOrThrowAParseError) {
    static const char kAlphabet[] = "0123456789abcdefABCDEF::::g ";
    std::mt19937 random{20270102};
    pvtest::LogCapture log; // the malformed ones log; keep them out of the output
    for (int i = 0; i < 5000; ++i) {
        std::string text;
        for (size_t n = random() % 24; n > 0; --n)
            text.push_back(kAlphabet[random() % (sizeof kAlphabet - 1)]);
        try {
            const QJMacAddress address = QJMacAddress::parse(text);
            EXPECT_EQ(address.toUInt64() >> 48, 0u) << text;
            EXPECT_EQ(QJMacAddress::parse(address.toString()), address) << text;
            EXPECT_EQ(QJMacAddress::parse(address.toShortString()), address) << text;
        } catch (const QJEmptyMacAddressError&) {
            EXPECT_TRUE(text.empty());
        } catch (const QJMalformedMacAddressError&) {
        }
    }
}

TEST(QJMacAddressTest, JsonForm) {
    std::ostringstream out;
    {
        QJJsonObjectWriter object(out);
        object.add("bssid", QJMacAddress(kSample));
    }
    EXPECT_EQ(out.str(), "{\"bssid\":\"0:1a:2b:3c:4d:5e\"}");

    std::ostringstream again;
    QJJsonValueWriter slot(again);
    slot.write(1);
    EXPECT_THROW(slot.write(QJMacAddress(kSample)), std::runtime_error);
}

} // namespace
