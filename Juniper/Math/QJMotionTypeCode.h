#pragma once
// The motion coprocessor's bit-coded motion types: the low 15 bits carry the base activity, bits 16 to 19
// a placement index combined with it, bits 20 and 21 machine and generic workouts. Only the codes named
// in Resources/Motion/MotionTypes.plist are valid. Lookups in the tables of that file, read by the first
// call (which concurrent first callers wait for) and unchanged afterwards: any thread.
#include <cstdint>
#include <string>

using QJMotionTypeCode = uint32_t;

// The enumerator name of a code ("kTypeDrivingOrWalkingSlow"), "ERROR" for any other value.
std::string motionTypeToString(QJMotionTypeCode code);

// The motion framework's workout type of a class of the second-tier workout classifier; a class the
// table does not name (negative ones included) gives the "other" type.
int32_t workoutClassToWorkoutType(int32_t workoutClass);
