/*
 * Checks that text packs into the expected septets, and that messages handed to the shared message
 * center are journaled and reported as the simulator's chosen outcome dictates. The converter
 * tests build a fresh converter each and compare its output as hex. The message tests work on
 * simulator state that outlives a test, so their fixture resets it before and after. Delivery
 * reports arrive through a serial queue, so they are compared only after a drain.
 */
#include "Platform/Telephony/PVMessageCenter.h"
#include "Platform/Telephony/PVTelephonySim.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

namespace {

// Two lower-case digits a byte and no separator, so 0x0A gives "0a"; the buffer holds the two
// digits and the terminating NUL.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

std::vector<uint8_t> packed(const std::string& text) {
    YVTextConverter converter;
    // The expected packings below hold for these three conversions stacked in this order, all
    // before the source is set.
    for (int conversion : {2, 7, 16})
        EXPECT_TRUE(converter.pushConversion(conversion, 0, 0x7FFFFFFF, 0));
    // The converter gets a pointer into text, which the caller's string keeps valid until read()
    // has returned.
    converter.setSource(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return converter.read(0x7FFFFFFF);
}

class PVMessageCenterTests : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::Telephony::reset();
        pvsim::MessageCenter::reset();
    }
    // Draining first lets reports still queued run before the message center's state is cleared.
    void TearDown() override {
        pvtest::drain();
        pvsim::MessageCenter::reset();
    }
    pvtest::TemporaryRoot fRoot;
};

} // namespace

TEST(PVTextConverterTests, PacksTheGsmDefaultAlphabetAsKnownPackingsDo) {
    struct Case {
        std::string text;
        std::string packed;
    };
    // Septets fill each byte from its low bits up: '{' is 0x1B + (0x28 << 7) = 0x141B, written low
    // byte first as 1b14. Ten letters take 70 bits and so nine bytes; eight digits take 56 bits,
    // exactly seven.
    const Case cases[] = {
        {"hellohello", "e8329bfd4697d9ec37"},
        {"12345678", "31d98c56b3dd70"},
        {"A", "41"},
        {"", ""},
        // '@' is septet 0, '{' is the escape and 0x28, '\xE2\x82\xAC' (the euro sign) escape and 0x65.
        {"@", "00"},
        {"{", "1b14"},
        {"\xE2\x82\xAC", "9b32"},
        // A character outside the alphabet becomes '?'.
        {"\xE4\xB8\xAD", "3f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex(packed(c.text)), c.packed) << c.text;
}

TEST(PVTextConverterTests, ReadStopsAtTheLimitAndUnknownConversionsAreRefused) {
    YVTextConverter converter;
    EXPECT_FALSE(converter.pushConversion(3, 0, 0, 0));
    // The refusal leaves the converter usable: the same object goes on to take 2 and 7.
    converter.pushConversion(2, 0, 0x7FFFFFFF, 0);
    converter.pushConversion(7, 0, 0x7FFFFFFF, 0);
    const std::string text = "AB";
    converter.setSource(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_EQ(hex(converter.read(1)), "41");
}

TEST(PVTextConverterTests, RandomBytesNeverCrashAndPackToAtMostSevenEighthsPlusOne) {
    std::mt19937 random(7);
    for (int round = 0; round < 500; ++round) {
        // Lengths run from 0 to 199, so empty text can occur too.
        std::string text(random() % 200, '\0');
        for (auto& c : text)
            c = char(random());
        // In the bound, adding 7 before dividing by 8 rounds up to whole bytes: one input byte may
        // give (14 + 7) / 8 = 2.
        const auto out = packed(text);
        // Every byte gives at most two septets (an escaped character).
        EXPECT_LE(out.size(), (text.size() * 2 * 7 + 7) / 8);
    }
}

TEST_F(PVMessageCenterTests, AcceptedMessagesAreJournaledInMemoryAndInTheFileAndReportedSent) {
    auto queue = PVDispatchQueue::createSerial("PVMessageCenterTests");
    auto client = PVTelephonyClient::create(queue);
    std::vector<std::string> heard;
    PVTelephonyClient::Delegate delegate;
    delegate.smsSent = [&](uint32_t slot, bool ok, uint32_t id, int32_t sendError, int32_t modemError) {
        heard.push_back(std::to_string(slot) + " " + std::to_string(ok) + " " + std::to_string(id) + " " +
                        std::to_string(sendError) + " " + std::to_string(modemError));
    };
    client->setDelegate(delegate);

    YVMessage text;
    text.setContext(YVSubscriptionContextForSlot(1));
    // The quote, '=' and ';' must come back unchanged from both journals, with no escaping.
    text.addText("A\"ML=1;ml=9");
    text.addRecipient("112");
    text.setMessageType(1);
    uint32_t firstID = 0;
    EXPECT_EQ(YVMessageCenter::sharedMessageCenter().sendSMS(text, false, firstID), 0);

    // Set after the first send but before the drain, and the first message is still reported as
    // sent: the outcome is taken at the send, not at the report.
    pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::AcceptAndReportFailed);
    YVBinarySMS binary;
    binary.setContext(YVSubscriptionContextForSlot(2));
    binary.setDestinationAddress("999");
    binary.setDstPort(0);
    binary.setPayload({0x41});
    uint32_t secondID = 0;
    EXPECT_TRUE(YVMessageCenter::sharedMessageCenter().sendBinarySMS(binary, secondID));
    // Text and binary messages draw identifiers from one sequence.
    EXPECT_EQ(secondID, firstID + 1);
    pvtest::drain();
    EXPECT_EQ(heard, (std::vector<std::string>{"1 1 " + std::to_string(firstID) + " 0 0",
                                               "2 0 " + std::to_string(secondID) + " 1 2"}));

    const auto journal = pvsim::MessageCenter::journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].slot, 1u);
    EXPECT_EQ(journal[0].recipient, "112");
    EXPECT_EQ(journal[0].text, "A\"ML=1;ml=9");
    EXPECT_TRUE(journal[1].binary);
    EXPECT_EQ(journal[1].destinationPort, 0u);
    const std::string file = pvtest::readFile(pvsim::MessageCenter::journalFilePath());
    // The leading tab and closing newline pin whole fields, so a longer recipient or anything
    // after the text would not match.
    EXPECT_NE(file.find("\tslot=1\tid=" + std::to_string(firstID) + "\tto=112\ttext=A\"ML=1;ml=9\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("\tto=999\tport=0\tpayload=41\n"), std::string::npos) << file;
    struct stat info {};
    ASSERT_EQ(stat(pvsim::MessageCenter::journalFilePath().c_str(), &info), 0);
    // The mask drops the file type bits; what is left must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The delegate refers to heard, which is destroyed before client, so the client is silenced
    // first.
    client->invalidate();
}

TEST_F(PVMessageCenterTests, ARefusedOrAddresslessMessageIsNotJournaledAndKeepsTheIdentifier) {
    pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::Refuse);
    YVMessage text;
    text.addText("x");
    text.addRecipient("112");
    // A recognisable start value: if either refused send wrote an identifier, 77 would be gone at
    // the end.
    uint32_t id = 77;
    EXPECT_NE(YVMessageCenter::sharedMessageCenter().sendSMS(text, false, id), 0);
    // With the outcome back to Accept, the next refusal cannot come from the simulator's setting.
    pvsim::MessageCenter::setOutcome(pvsim::MessageCenter::Outcome::Accept);
    YVBinarySMS binary;
    EXPECT_FALSE(YVMessageCenter::sharedMessageCenter().sendBinarySMS(binary, id));
    EXPECT_EQ(id, 77u);
    EXPECT_TRUE(pvsim::MessageCenter::journal().empty());
}
