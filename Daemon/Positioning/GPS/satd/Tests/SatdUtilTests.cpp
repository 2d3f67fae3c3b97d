/*
 * Checks the daemon's small helpers: names for message type numbers, the conversion of clock ticks
 * to nanoseconds, and the creation of the home directory. The directory tests run the helper under
 * a temporary root and judge it both by the file system and by the log lines it writes. Those log
 * texts are therefore part of what is tested, and rewording one breaks a test.
 */
#include "Daemon/Positioning/GPS/satd/SatdUtil.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

TEST(SatdUtilNames, DeclaredUndeclaredAndRenamedTypes) {
    EXPECT_EQ(satd::util::requestTypeName(0), "PROTO_DEFAULT");
    EXPECT_EQ(satd::util::requestTypeName(34), "BUILD_DEVICE");
    EXPECT_EQ(satd::util::requestTypeName(29), "INJECT_XOCAL_INFO");
    // The two fallbacks differ: a request number is joined directly to the word, an indication
    // number follows a space.
    EXPECT_EQ(satd::util::requestTypeName(33), "unknown33");
    EXPECT_EQ(satd::util::indicationTypeName(0), "PROTO_DEFAULT");
    EXPECT_EQ(satd::util::indicationTypeName(1), "PVTM");
    EXPECT_EQ(satd::util::indicationTypeName(5), "XOCAL_INFO_REQUEST");
    EXPECT_EQ(satd::util::indicationTypeName(6), "unknown 6");
}

TEST(SatdUtilClock, PrecisionRuleAndNoOverflow) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto small = satd::util::makeTicksToNsInfo(125, 3);
    EXPECT_EQ(small.precisionReductionBits, 0);
    EXPECT_FALSE(log.contains("Reducing tick to ns precision"));
    auto large = satd::util::makeTicksToNsInfo(2000, 6); // reduced to 1000/3
    EXPECT_EQ(large.numerator, 1000u);
    EXPECT_EQ(large.denominator, 3u);
    EXPECT_EQ(large.precisionReductionBits, 8);
    EXPECT_TRUE(log.contains("#satdUtil,Reducing tick to ns precision to avoid overflow risk"));
    EXPECT_TRUE(
        log.contains("#satdUtil,Tick to ns info,Numerator,1000,Denominator,3,PrecisionReductionBits,8"));
    // The eight low bits are dropped before the multiplication and come back as zeros: 300 >> 8 is
    // 1, 1 * 1000 / 3 is 333, and 333 << 8 is 85248, where the exact result would be 100000.
    EXPECT_EQ(satd::util::ticksToNs(300, large), (300u >> 8) * 1000 / 3 << 8);
    // The product of ticks and numerator needs more than 64 bits; the result does not.
    auto ratio = satd::util::makeTicksToNsInfo(125, 128);
    // 125/128 of 2^62 is 125 * 2^55, which fits in 64 bits although 125 * 2^62 does not.
    EXPECT_EQ(satd::util::ticksToNs(1ull << 62, ratio), (1ull << 55) * 125);
    EXPECT_EQ(satd::util::ticksToNs(UINT64_MAX, small), UINT64_MAX); // saturates
    EXPECT_EQ(satd::util::ticksToNs(3, satd::util::makeTicksToNsInfo(1, 1)), 3u);
}

class SatdHomeTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
};

TEST_F(SatdHomeTest, CreatedPrivateAndFoundAgain) {
    satd::util::ensureSatdHomeDirectoryExists();
    struct stat st {};
    ASSERT_EQ(lstat(root.path("var/db/satd").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 takes in the set-id and sticky bits, so none of them may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid()); // no account "_satd": never given to guessed ids
    EXPECT_TRUE(log.contains("#satdUtil,home check failure"));
    EXPECT_TRUE(log.contains("#satdUtil,home id null"));
    EXPECT_TRUE(log.contains("#satdUtil,home regeneration succeeded"));
    // Without this the first call's lines would still be there when the second call is judged.
    log.clear();
    satd::util::ensureSatdHomeDirectoryExists();
    EXPECT_TRUE(log.contains("#satdUtil,home check success"));
}

TEST_F(SatdHomeTest, NeverThroughALink) {
    // The home itself a link, and a link above it: neither is followed, nothing is created elsewhere.
    std::string elsewhere = root.makeDirectory("elsewhere");
    // The mode is set explicitly, whatever the umask, and differs from the home's 0700, so a mode
    // change made through the link would show below.
    chmod(elsewhere.c_str(), 0755);
    root.makeDirectory("var/db");
    ASSERT_EQ(symlink(elsewhere.c_str(), root.path("var/db/satd").c_str()), 0);
    satd::util::ensureSatdHomeDirectoryExists();
    EXPECT_FALSE(log.contains("#satdUtil,home check success"));
    EXPECT_FALSE(log.contains("home regeneration succeeded"));
    struct stat st {};
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // rmdir needs an empty directory, so the inner link goes first; then var/db itself can become
    // a link.
    unlink(root.path("var/db/satd").c_str());
    rmdir(root.path("var/db").c_str());
    ASSERT_EQ(symlink(elsewhere.c_str(), root.path("var/db").c_str()), 0);
    log.clear();
    satd::util::ensureSatdHomeDirectoryExists();
    EXPECT_TRUE(log.contains("#satdUtil,creating home failed"));
    EXPECT_NE(access((elsewhere + "/satd").c_str(), F_OK), 0);
}

} // namespace
