#pragma once
// Two analyses of a recorded GNSS track run before it is smoothed:
//   - QJSmootherCornerFinder finds where the track turns sharply: 40-point windows over (east, north,
//     elapsed time scaled by the mean speed) whose single line fits much worse than their two halves'
//     lines; the smoother cuts the track there.
//   - QJRunningTrackDetector decides whether the track runs laps of an athletics track: it finds a loop
//     (a slow and a fast index meeting again) and checks that the loop keeps to the lane band around its
//     centre, between 21.5 m and 103.7 m.
// Stateless; run on the caller's silo.
#include "Platform/NavMath/EGGnssSample.h"

#include <array>
#include <cstddef>
#include <vector>

class QJSmootherCornerFinder {
public:
    // Ascending indices, each in [20, N − 21]. False only when a coordinate conversion fails (corners
    // then unchanged).
    static bool findCorners(const std::vector<egret::stGPSsa>& points, std::vector<int>& corners);
};

class QJRunningTrackDetector {
public:
    using Coordinate = std::array<double, 3>; // north, east, up metres from the first point

    // False when the track is too short (42 points or fewer) or cannot be examined.
    static bool detectRunningTrack(const std::vector<egret::stGPSsa>& points, bool& isTrack);
    static bool convertLLA2ENU(const std::vector<egret::stGPSsa>& points, std::vector<Coordinate>& out);
    static bool findLoop(const std::vector<Coordinate>& coordinates, std::size_t& loopStart,
                         std::size_t& loopEnd);
    static bool isRunningTrackByDistToCenter(const std::vector<Coordinate>& loop);
};
