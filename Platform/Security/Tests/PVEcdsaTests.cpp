#include "Platform/Security/PVEcdsa.h"
#include "Platform/Security/Tests/PVEcdsaTestSigner.h"

#include <gtest/gtest.h>

#include <string>

TEST(PVEcdsaTest, VerifiesRawSignaturesAgainstAGivenPoint) {
    pvtest::EcdsaTestSigner signer, other;
    ASSERT_TRUE(signer.ok() && other.ok());
    const std::string message = "integrity file";
    PVSha256Digest digest{};
    ASSERT_TRUE(PVSha256Compute(message.data(), message.size(), digest));
    const auto point = signer.publicPoint();
    auto signature = signer.sign(digest);
    EXPECT_EQ(PVEcdsaP256Verify(point.data(), digest, signature.data()), PVEcdsaResult::kValid);
    // Another key, another digest or a changed signature does not verify.
    EXPECT_EQ(PVEcdsaP256Verify(other.publicPoint().data(), digest, signature.data()),
              PVEcdsaResult::kInvalid);
    PVSha256Digest changed = digest;
    changed[0] ^= 1;
    EXPECT_EQ(PVEcdsaP256Verify(point.data(), changed, signature.data()), PVEcdsaResult::kInvalid);
    signature[40] ^= 0x10;
    EXPECT_EQ(PVEcdsaP256Verify(point.data(), digest, signature.data()), PVEcdsaResult::kInvalid);
    // A point off the curve is no key; r = s = 0 is no signature.
    auto offCurve = point;
    offCurve[63] ^= 1;
    EXPECT_EQ(PVEcdsaP256Verify(offCurve.data(), digest, signature.data()), PVEcdsaResult::kBadKey);
    const uint8_t zeros[64] = {};
    EXPECT_EQ(PVEcdsaP256Verify(zeros, digest, signature.data()), PVEcdsaResult::kBadKey);
    EXPECT_NE(PVEcdsaP256Verify(point.data(), digest, zeros), PVEcdsaResult::kValid);
    EXPECT_STREQ(PVEcdsaResultName(PVEcdsaResult::kInvalid), "sigVerificationFailed");
}
