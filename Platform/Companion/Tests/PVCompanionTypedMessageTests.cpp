// Typed messages: the type's range and the payload's kind and size are checked, a round trip keeps both,
// one handler per type, the hello's device fields, and the operating-system version text.
#include "Platform/Companion/PVCompanionLink.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Companion/PVCompanionTypedMessage.h"
#include "Platform/Core/PVCore.h"

#include <gtest/gtest.h>

#include <random>

TEST(PVCompanionTypedMessageTests, TypeAndDataAreChecked) {
    const auto data = PVData::create("ab", 2);
    // A null type or payload means that the key is left out. The type must be an integer from 0 to
    // 65535, so both ends pass while 65536 and -1 fail; 18.0 as a double and "18" as a string are
    // refused although they name a whole number. The payload is optional, but when present it must
    // be data of at most kPVCompanionTypedMessageMaxData bytes, and the last case is one byte
    // over.
    const struct {
        PVTypeRef type, payload;
        bool ok;
    } cases[] = {
        {PVNumber::createSInt64(0), nullptr, true},
        {PVNumber::createSInt64(65535), data, true},
        {PVNumber::createSInt64(65536), nullptr, false},
        {PVNumber::createSInt64(-1), nullptr, false},
        {PVNumber::createDouble(18.0), nullptr, false},
        {PVString::create("18"), nullptr, false},
        {nullptr, nullptr, false},
        {PVNumber::createSInt64(18), PVString::create("text"), false},
        {PVNumber::createSInt64(18),
         PVData::create(std::vector<uint8_t>(kPVCompanionTypedMessageMaxData + 1)), false},
    };
    for (const auto& c : cases) {
        PVDictionary::Map map;
        if (c.type)
            map.emplace("Type", c.type);
        if (c.payload)
            map.emplace("Data", c.payload);
        PVCompanionTypedMessage message;
        std::string why;
        EXPECT_EQ(PVCompanionDecodeTypedMessage(PVDictionary::create(std::move(map)), message, &why), c.ok)
            << why;
        // The reason is filled exactly when the message is refused; an accepted one leaves it
        // empty.
        EXPECT_EQ(why.empty(), c.ok);
    }
    PVCompanionTypedMessage out, back;
    out.type = 18;
    out.data = data;
    ASSERT_TRUE(PVCompanionDecodeTypedMessage(PVCompanionEncodeTypedMessage(out), back, nullptr));
    EXPECT_EQ(back.type, 18);
    ASSERT_TRUE(back.data);
    EXPECT_EQ(back.data->length(), 2u);
    // `back` still holds the payload of the decode above, so this also checks that decoding a
    // message without data clears the old one.
    out.data = nullptr;
    ASSERT_TRUE(PVCompanionDecodeTypedMessage(PVCompanionEncodeTypedMessage(out), back, nullptr));
    EXPECT_FALSE(back.data);
}

TEST(PVCompanionTypedMessageTests, RandomDictionariesNeverPassUnchecked) {
    std::mt19937 rng(106);
    for (int i = 0; i < 20000; ++i) {
        PVDictionary::Map map;
        // Missing one time in four. Two thirds of the types present are integers from -5000 to
        // 134999, which fall below, inside and above the accepted range; the rest are doubles.
        if (rng() % 4)
            map.emplace("Type", rng() % 3 ? PVTypeRef(PVNumber::createSInt64(int64_t(rng() % 140000) - 5000))
                                          : PVTypeRef(PVNumber::createDouble(double(rng() % 100) / 3)));
        // Present half the time, and then a string instead of data one time in four. The data may
        // be 0 bytes long.
        if (rng() % 2)
            map.emplace("Data", rng() % 4 ? PVTypeRef(PVData::create(std::vector<uint8_t>(rng() % 64)))
                                          : PVTypeRef(PVString::create("x")));
        PVCompanionTypedMessage message;
        if (!PVCompanionDecodeTypedMessage(PVDictionary::create(std::move(map)), message, nullptr))
            continue;
        PVCompanionTypedMessage again;
        ASSERT_TRUE(PVCompanionDecodeTypedMessage(PVCompanionEncodeTypedMessage(message), again, nullptr));
        EXPECT_EQ(again.type, message.type);
        // Compares only whether there is a payload, so a message must not gain or lose one by
        // being written again.
        EXPECT_EQ(bool(again.data), bool(message.data));
    }
}

TEST(PVCompanionTypedMessageTests, OneHandlerPerType) {
    PVCompanionTypedHandlers handlers;
    std::vector<int> calls;
    handlers.setHandler(7, [&](const PVCompanionTypedMessage&) { calls.push_back(7); });
    // The two handlers for type 7 record different numbers, so the list at the end shows which of
    // them ran.
    handlers.setHandler(7, [&](const PVCompanionTypedMessage&) { calls.push_back(70); }); // replaces
    handlers.setHandler(8, [&](const PVCompanionTypedMessage&) { calls.push_back(8); });
    // Setting a null handler takes the type out again, so dispatching 8 gives false, the same as
    // for type 3, which never had one.
    handlers.setHandler(8, nullptr);
    EXPECT_TRUE(handlers.dispatch({7, nullptr}));
    EXPECT_FALSE(handlers.dispatch({8, nullptr}));
    EXPECT_FALSE(handlers.dispatch({3, nullptr}));
    EXPECT_EQ(calls, std::vector<int>{70});
}

TEST(PVCompanionTypedMessageTests, HelloFieldsAndVersions) {
    // The kind is not set, so the frame is written with the one it has by default.
    PVCompanionLinkFrame hello;
    hello.model = "Handora8,1";
    hello.osVersion = "17.2.1";
    hello.uniqueID = "UID";
    hello.serialNumber = "SN801PHONE1";
    PVCompanionLinkFrame back;
    ASSERT_TRUE(PVCompanionLinkDecodeFrame(PVCompanionLinkEncodeFrame(hello), back, nullptr));
    EXPECT_EQ(back.model, "Handora8,1");
    EXPECT_EQ(back.osVersion, "17.2.1");
    EXPECT_EQ(back.uniqueID, "UID");
    EXPECT_EQ(back.serialNumber, "SN801PHONE1");
    // A device field of the wrong kind or too long closes the link like any other bad field.
    std::string why;
    EXPECT_FALSE(PVCompanionLinkDecodeFrame(
        PVDictionary::create({{"Kind", PVString::create("Hello")}, {"Model", PVNumber::createSInt64(3)}}),
        back, &why));
    // One character over the limit, the shortest identifier that must be refused.
    EXPECT_FALSE(PVCompanionLinkDecodeFrame(
        PVDictionary::create(
            {{"Kind", PVString::create("Hello")},
             {"UniqueID", PVString::create(std::string(kPVCompanionLinkMaxNameLength + 1, 'u'))}}),
        back, &why));

    // One to three numeric parts are accepted, and parts left out count as 0, so "10" reads as 10,
    // 0, 0. An empty text, an empty part, a fourth part, a letter and a seven-digit number are
    // refused.
    const struct {
        const char* text;
        bool ok;
        int32_t major, minor, patch;
    } versions[] = {{"17.2.1", true, 17, 2, 1}, {"10", true, 10, 0, 0},   {"1.0", true, 1, 0, 0},
                    {"", false, 0, 0, 0},       {"1..2", false, 0, 0, 0}, {"1.2.3.4", false, 0, 0, 0},
                    {"a.1", false, 0, 0, 0},    {"1.", false, 0, 0, 0},   {"9999999", false, 0, 0, 0}};
    for (const auto& v : versions) {
        // Starting from -1 shows that the parser writes all three numbers itself: a refused text
        // must leave 0, 0, 0 and not what the caller had there.
        int32_t major = -1, minor = -1, patch = -1;
        EXPECT_EQ(PVCompanionParseOSVersion(v.text, major, minor, patch), v.ok) << v.text;
        EXPECT_EQ(major, v.major) << v.text;
        EXPECT_EQ(minor, v.minor) << v.text;
        EXPECT_EQ(patch, v.patch) << v.text;
    }
}
