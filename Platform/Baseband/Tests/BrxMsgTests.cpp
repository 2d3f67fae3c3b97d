// The radio-interface message: TLVs packed and read back by tag and exact size, GMIDs decomposed, and
// delivered bytes checked whole before use (truncated headers, lengths past the end, oversize buffers),
// also over bounded random input.
#include "Platform/Baseband/BrxMsg.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(BrxMsgTests, PackAndUnpackByTagAndExactSize) {
    BrxMsg msg(0x58800000);
    const uint32_t word = 0xA1B2C3D4;
    const uint8_t byte = 7;
    ASSERT_EQ(msg.pack(1, &word, 4), BrxMsg::kOk);
    ASSERT_EQ(msg.pack(3, &byte, 1), BrxMsg::kOk);
    // Two headers plus values of 4 and 1 bytes; with 8-byte headers that is 21.
    EXPECT_EQ(msg.bytes().size(), 2 * BrxMsg::kTlvHeaderSize + 5);

    auto copy = BrxMsg::fromBytes(msg.gmid(), msg.bytes().data(), msg.bytes().size());
    ASSERT_TRUE(copy);
    uint32_t out = 0;
    bool present = false;
    unsigned long actual = 0;
    EXPECT_EQ(copy->unpack(1, &out, 4, &present, &actual), BrxMsg::kOk);
    EXPECT_EQ(out, word);
    uint8_t outByte = 0;
    EXPECT_EQ(copy->unpack(3, &outByte, 1), BrxMsg::kOk);
    EXPECT_EQ(outByte, 7);

    // Set to a value other than the stored 7, so a failed read that wrote anyway would show.
    out = 1;
    EXPECT_EQ(copy->unpack(3, &out, 4, &present, &actual), BrxMsg::kWrongSize);
    EXPECT_TRUE(present);
    EXPECT_EQ(actual, 1u);
    EXPECT_EQ(out, 1u); // untouched
    // Tag 2 was never packed, though its neighbours 1 and 3 were: a lookup must match the tag
    // exactly.
    EXPECT_EQ(copy->unpack(2, &out, 4, &present, &actual), BrxMsg::kNotFound);
    EXPECT_FALSE(present);
}

TEST(BrxMsgTests, GmidDecomposition) {
    struct Case {
        uint32_t gmid, group, message;
    };
    // The pairs fit a group from bit 26 up and a message from bit 15 up: 9 << 26 is 0x24000000,
    // 0x203 << 15 is 0x01018000, and together they make 0x25018000.
    for (const Case& c : {Case{0x25018000, 9, 0x203}, Case{0x24818000, 9, 0x103}, Case{0x4D800000, 19, 0x300},
                          Case{0x59808000, 22, 0x301}, Case{0x54808000, 21, 0x101}}) {
        EXPECT_EQ(BrxMsg::group(c.gmid), c.group) << std::hex << c.gmid;
        EXPECT_EQ(BrxMsg::message(c.gmid), c.message) << std::hex << c.gmid;
        EXPECT_EQ(BrxMsg::makeGmid(c.group, c.message), c.gmid);
    }
}

TEST(BrxMsgTests, DeliveredBytesAreCheckedWhole) {
    // tag 1, length 4, value; then a second header.
    const std::vector<uint8_t> good = {1, 0, 0, 0, 4, 0, 0, 0, 9, 9, 9, 9};
    EXPECT_TRUE(BrxMsg::fromBytes(1, good.data(), good.size()));
    EXPECT_TRUE(BrxMsg::fromBytes(1, nullptr, 0)); // no fields
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Each case breaks one rule. The length 0xFFFFFFFF also catches a bounds check done in 32
    // bits, where 8 + 0xFFFFFFFF wraps to 7 and would seem to fit in the 9 bytes.
    const Case bad[] = {
        {"header cut", {1, 0, 0, 0, 4, 0, 0}},
        {"value cut", {1, 0, 0, 0, 4, 0, 0, 0, 9, 9, 9}},
        {"length past the end", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 9}},
        {"trailing bytes", {1, 0, 0, 0, 0, 0, 0, 0, 5}},
    };
    for (const Case& c : bad)
        EXPECT_FALSE(BrxMsg::fromBytes(1, c.bytes.data(), c.bytes.size())) << c.what;
    std::vector<uint8_t> huge(BrxMsg::kMaxBytes + 1, 0);
    EXPECT_FALSE(BrxMsg::fromBytes(1, huge.data(), huge.size()));
    BrxMsg msg(1);
    EXPECT_EQ(msg.pack(1, huge.data(), huge.size()), BrxMsg::kTooLarge);
    // A refused pack must leave nothing behind, not even a header.
    EXPECT_TRUE(msg.bytes().empty());
}

TEST(BrxMsgTests, RandomBytesNeverReadPastTheBuffer) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(121);
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes(random() % 64);
        // About three bytes in four are below 8, so short lengths come up far more often than with
        // uniform bytes.
        for (auto& b : bytes)
            b = uint8_t(random() % 4 == 0 ? random() : random() % 8);
        auto msg = BrxMsg::fromBytes(1, bytes.data(), bytes.size());
        if (!msg)
            continue;
        size_t total = 0;
        for (const BrxMsg::Tlv& tlv : msg->tlvs()) {
            ASSERT_LE(tlv.offset + tlv.length, bytes.size());
            total += BrxMsg::kTlvHeaderSize + tlv.length;
        }
        // Headers and values must add up to the whole buffer, which rules out gaps and unread
        // trailing bytes.
        EXPECT_EQ(total, bytes.size());
    }
}

} // namespace
