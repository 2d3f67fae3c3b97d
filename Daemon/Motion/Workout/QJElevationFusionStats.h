#pragma once
// QJElevationFusionStats: what the workout elevation fusion hands the fitness-session metrics at the end
// of a workout: its tick count, then the thirteen source cases normalised to the ticks (BaroGood,
// BaroUnkDEMAgree, DEMBaroUnk, BaroUnkDEMDisagree, BaroUnkNoDEM, DEMBaroBad, None, GPSBaroGood, GPSBaroUnk,
// GPSBaroBad, GPSUnvailBaroGood, GPSUnvailBaroUnk, GPSUnvailBaroBad).
#include <array>
#include <cstdint>

struct QJElevationFusionStats {
    static constexpr int kCases = 13;
    uint32_t ticks = 0;
    std::array<uint32_t, kCases> cases{};
};
