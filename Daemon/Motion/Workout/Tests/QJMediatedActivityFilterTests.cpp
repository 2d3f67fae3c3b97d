/*
 * Feeds activities into the filter one at a time and checks what current() reports, first over a
 * table of short histories and then with an override set. The filter carries state from one update
 * to the next, so each table case and each test builds its own.
 */
#include "Daemon/Motion/Workout/QJMediatedActivityFilter.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

QJMotionActivity activity(int32_t type, double start) {
    QJMotionActivity a;
    a.type = QJMotionActivity::Type(type);
    a.startTime = start;
    return a;
}

constexpr int32_t S = QJMotionActivity::kTypeStatic, W = QJMotionActivity::kTypeWalking,
                  R = QJMotionActivity::kTypeRunning;

TEST(QJMediatedActivityFilterTests, ANewTypeNeedsTwoOfTheLastThreeWithinNineSeconds) {
    // The want fields are what current() must report right after this activity is fed, so a case
    // checks each intermediate state too.
    struct Step {
        int32_t type;
        double start;
        int32_t wantType;
        double wantStart;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A new type is weighed against the three activities held before it. With W at 0, 1 and 2, R
    // at 3 finds no R held and R at 4 finds one, so W stays with the new start; R at 5 finds two
    // and passes. Confirmation applies only when the gap to the oldest is above 0 and under 9 s,
    // hence the cases at exactly 9 and 0.
    const Case cases[] = {
        {"the first three pass as they come", {{S, 0, S, 0}, {W, 1, W, 1}, {R, 2, R, 2}}},
        {"a lone new type only moves the start", {{S, 0, S, 0}, {S, 1, S, 1}, {S, 2, S, 2}, {W, 3, S, 3}}},
        {"a type held twice passes", {{W, 0, W, 0}, {S, 1, S, 1}, {W, 2, W, 2}, {W, 3, W, 3}}},
        {"nine seconds after the oldest passes directly",
         {{S, 0, S, 0}, {S, 1, S, 1}, {S, 2, S, 2}, {W, 9, W, 9}}},
        {"not later than the oldest passes directly",
         {{S, 5, S, 5}, {S, 6, S, 6}, {S, 7, S, 7}, {W, 5, W, 5}}},
        {"an unconfirmed type needs a second one while the last three span under nine seconds",
         {{W, 0, W, 0}, {W, 1, W, 1}, {W, 2, W, 2}, {R, 3, W, 3}, {R, 4, W, 4}, {R, 5, R, 5}}},
        {"the oldest is dropped as the new one is held",
         {{S, 0, S, 0}, {S, 1, S, 1}, {W, 2, W, 2}, {W, 3, W, 3}, {R, 4, W, 4}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJMediatedActivityFilter filter;
        for (const Step& s : c.steps) {
            filter.update(activity(s.type, s.start));
            EXPECT_EQ(filter.current().type, s.wantType) << s.start;
            EXPECT_EQ(filter.current().startTime, s.wantStart) << s.start;
        }
    }
}

TEST(QJMediatedActivityFilterTests, TheOverrideIsCurrentWithTheLatestStart) {
    QJMediatedActivityFilter filter;
    EXPECT_FALSE(filter.isOverridden());
    filter.setOverride(62);
    filter.update(activity(S, 40));
    ASSERT_TRUE(filter.isOverridden());
    EXPECT_EQ(filter.current().type, 62);
    EXPECT_EQ(filter.current().confidence, QJMotionActivity::kConfidenceHigh);
    EXPECT_EQ(filter.current().startTime, 40);
    // Whatever comes while it is set, the override holds.
    for (const auto& [type, start] : {std::pair{W, 41.0}, std::pair{W, 42.0}, std::pair{R, 60.0}})
        filter.update(activity(type, start));
    EXPECT_EQ(filter.current().type, 62);
    EXPECT_EQ(filter.current().startTime, 60);
    filter.clearOverride();
    EXPECT_FALSE(filter.isOverridden());
    // Updates under the override still count: R at 60 comes 20 s after S at 40, the oldest held,
    // so it passes without confirmation.
    EXPECT_EQ(filter.current().type, R);
}

TEST(QJMediatedActivityFilterTests, AnOverrideBeforeAnyActivityHasNoTimes) {
    QJMediatedActivityFilter filter;
    filter.setOverride(62);
    const QJMotionActivity current = filter.current();
    EXPECT_EQ(current.type, 62);
    EXPECT_EQ(current.confidence, QJMotionActivity::kConfidenceHigh);
    // Without an activity to take times from, both read -1, since 0 is a usable start time.
    EXPECT_EQ(current.startTime, -1);
    EXPECT_EQ(current.exitTime, -1);
}

} // namespace
