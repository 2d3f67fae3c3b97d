#include "Platform/Security/PVDigest.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string hex(const PVSha256Digest& d) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
} // namespace

TEST(PVDigestTest, KnownDigestsWholeAndInPieces) {
    PVSha256Digest d{};
    ASSERT_TRUE(PVSha256Compute("abc", 3, d));
    EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    ASSERT_TRUE(PVSha256Compute(nullptr, 0, d));
    EXPECT_EQ(hex(d), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    PVSha256 pieces;
    EXPECT_TRUE(pieces.update("a", 1));
    EXPECT_TRUE(pieces.update("bc", 2));
    ASSERT_TRUE(pieces.finish(d));
    EXPECT_EQ(hex(d), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(pieces.finish(d)); // once only
    EXPECT_FALSE(pieces.update("x", 1));
}

TEST(PVDigestTest, Sha1KnownDigests) {
    struct Case {
        std::string text;
        const char* digest;
    };
    const Case cases[] = {{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                          {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"}};
    for (const auto& c : cases) {
        PVSha1Digest d{};
        ASSERT_TRUE(PVSha1Compute(c.text.data(), c.text.size(), d)) << c.text;
        EXPECT_EQ(PVDigestHex(d.data(), d.size()), c.digest) << c.text;
    }
}
