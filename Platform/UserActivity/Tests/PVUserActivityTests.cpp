/*
 * Walks one nudge registration, one activity and one notice observer through their lives, from
 * registering or creating to cancelling or ending. Deliveries happen inside the nudge or post
 * call, so results are checked straight after it.
 */
#include "Platform/UserActivity/PVUserActivity.h"

#include "Platform/Core/PVString.h"

#include <gtest/gtest.h>

TEST(PVUserActivity, NudgesByTypeCurrentActivityAndNotice) {
    int nudges = 0;
    auto token = PVUserActivity::registerForNudges(5, 0, [&] { ++nudges; });
    // Another type reaches nobody, so the counter moves only for type 5.
    EXPECT_EQ(pvsim::UserActivity::nudge(4), 0u);
    EXPECT_EQ(pvsim::UserActivity::nudge(5), 1u);
    EXPECT_TRUE(PVUserActivity::unregisterNudges(token));
    EXPECT_EQ(pvsim::UserActivity::nudge(5), 0u);
    EXPECT_EQ(nudges, 1);

    auto a = PVUserActivity::createActivity("com.example.a", 5, 0);
    EXPECT_TRUE(PVUserActivity::becomeCurrent(a));
    EXPECT_EQ(PVUserActivity::currentActivity(), a);
    PVUserActivity::invalidate(a);
    EXPECT_FALSE(PVUserActivity::currentActivity());
    EXPECT_FALSE(PVUserActivity::becomeCurrent(a)); // an ended activity stays ended

    std::string seen;
    auto observer = PVUserActivity::observeContinuedToShopfront([&](const PVDictionaryRef& info) {
        // A notice may come without a dictionary or without the identifier; seen then keeps its
        // value.
        if (auto s =
                info ? info->valueForKeyAs<PVString>(PVUserActivity::kContinuedItemIdentifierKey) : nullptr)
            seen = s->str();
    });
    pvsim::UserActivity::postContinuedToShopfront(
        PVDictionary::create({{PVUserActivity::kContinuedItemIdentifierKey, PVString::create("284910350")}}));
    EXPECT_TRUE(PVUserActivity::cancelContinuedToShopfront(observer));
    // The observer is gone, so nobody is reached and the earlier identifier remains.
    EXPECT_EQ(pvsim::UserActivity::postContinuedToShopfront(nullptr), 0u);
    EXPECT_EQ(seen, "284910350");
}
