/*
 * Checks the table that pairs workout types with motion activity types in both directions, the
 * workout names, the fallbacks for unlisted values and the set of pedestrian workouts.
 */
#include "Platform/MotionFramework/JXWorkout.h"

#include <gtest/gtest.h>

namespace {

TEST(JXWorkoutTests, WorkoutAndActivityTypesConvertBothWays) {
    struct Case {
        JXWorkoutType workout;
        int32_t activity;
        const char* name;
    };
    // The two numberings are unrelated: workout 2 is activity 8. Activity 0 belongs to workout 26
    // but is also the fallback, so 999 goes to 0 and would come back as 26.
    const Case cases[] = {{1, 4, "Walking"},       {2, 8, "Running"},  {14, 62, "Other"},
                          {19, 18240, "Swimming"}, {23, 63, "Skiing"}, {26, 0, "NoWorkout"}};
    for (const Case& c : cases) {
        EXPECT_EQ(JXWorkout::QJMotionActivityTypeFromJXWorkoutType(c.workout), c.activity) << c.name;
        EXPECT_EQ(JXWorkout::JXWorkoutTypeFromQJMotionActivityType(c.activity), c.workout) << c.name;
        EXPECT_EQ(JXWorkout::workoutName(c.workout), c.name);
    }
    // Not listed: activity 0 of a workout, the unknown workout of an activity, "Unknown" by name.
    EXPECT_EQ(JXWorkout::QJMotionActivityTypeFromJXWorkoutType(999), 0);
    EXPECT_EQ(JXWorkout::JXWorkoutTypeFromQJMotionActivityType(2), JXWorkout::kWorkoutTypeUnknown);
    EXPECT_EQ(JXWorkout::workoutName(999), "Unknown");
}

TEST(JXWorkoutTests, WalkingAndRunningWithTheirVariantsArePedestrian) {
    // Sweeping the range also pins the types that must stay out, such as 14, 19 and 22.
    for (JXWorkoutType type = 0; type <= 30; ++type) {
        const bool pedestrian = type == 1 || type == 2 || (type >= 15 && type <= 18) || type == 20 || type == 21;
        EXPECT_EQ(JXWorkout::isPedestrianWorkout(type), pedestrian) << type;
    }
}

} // namespace
