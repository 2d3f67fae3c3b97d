#pragma once
// A visit of the simulated routine framework, the same for every test that plays one: at the given
// latitude, 30 m uncertain, from 1000 to 1600 s.
#include "Platform/Routine/YKRoutineManager.h"

namespace routinetest {

inline YKVisit visitAt(double latitude) {
    YKVisit v;
    v.latitude = latitude;
    v.longitude = 6.6;
    v.uncertainty = 30;
    v.entry = 1000;
    v.exit = 1600;
    v.date = 1600;
    return v;
}

} // namespace routinetest
