// The privacy service's simulation: allowed by default, an override and a failing query as set, each
// change posted once.
#include "Platform/Privacy/PVPrivacyAccess.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <atomic>

// The simulated state is shared by the process, so it is reset at both ends to keep other tests'
// settings out and this one's in.
TEST(PVPrivacyAccess, OverridesAndFailuresAsTheSimulationSets) {
    pvsim::PrivacyAccess::reset();
    std::atomic<int> posts{0};
    auto queue = PVDispatchQueue::createSerial("PrivacyAccessTest");
    // The address of posts tags the observer, and cancelAll(&posts) removes it by that tag before
    // the counter goes.
    PVNotify::observe(
        PVPrivacyAccess::kAccessChangedNotification, queue, [&](PVNotifyToken) { ++posts; }, &posts);
    // Starts as true, so the false expected below must have been written by the query.
    bool overridden = true;
    ASSERT_TRUE(PVPrivacyAccess::copyOverride(PVPrivacyAccess::kServiceMotion, overridden));
    EXPECT_FALSE(overridden);

    pvsim::PrivacyAccess::setOverride(PVPrivacyAccess::kServiceMotion, true);
    ASSERT_TRUE(PVPrivacyAccess::copyOverride(PVPrivacyAccess::kServiceMotion, overridden));
    EXPECT_TRUE(overridden);
    ASSERT_TRUE(PVPrivacyAccess::copyOverride("another", overridden));
    EXPECT_FALSE(overridden);

    pvsim::PrivacyAccess::setQueryFails(true);
    overridden = true;
    EXPECT_FALSE(PVPrivacyAccess::copyOverride("another", overridden));
    EXPECT_TRUE(overridden); // left alone
    pvtest::drain();
    // One post from setOverride and one from setQueryFails; the queries add none.
    EXPECT_EQ(posts.load(), 2);
    PVNotify::cancelAll(&posts);
    pvsim::PrivacyAccess::reset();
}
