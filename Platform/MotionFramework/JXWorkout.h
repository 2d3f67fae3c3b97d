#pragma once
// JXWorkout: the motion framework's workout types (JXWorkoutType) and their conversions to and from
// motion-activity types, with their names, as Resources/Motion/WorkoutTypes.plist lists them. Workout
// type 26 is "no workout", 25 an unknown one. Any thread; the table is read once.
#include <cstdint>
#include <string>

using JXWorkoutType = int32_t;
using JXWorkoutEvent = int32_t;
// 0 undecided, 1 indoor, 2 outdoor.
using JXWorkoutLocationType = int32_t;

namespace JXWorkout {

constexpr JXWorkoutType kWorkoutTypeUnknown = 25;
constexpr JXWorkoutType kWorkoutTypeNone = 26;

// The activity type of a workout type (0 for one the table does not list).
int32_t QJMotionActivityTypeFromJXWorkoutType(JXWorkoutType type);
// The workout type of an activity type: the first listed one, else the table's default.
JXWorkoutType JXWorkoutTypeFromQJMotionActivityType(int32_t activityType);
// Walking (1) and running (2) with their variants (walking 15, 16, 20; running 17, 18, 21).
bool isPedestrianWorkout(JXWorkoutType type);
// "Unknown" for a type the table does not list.
std::string workoutName(JXWorkoutType type);

} // namespace JXWorkout
