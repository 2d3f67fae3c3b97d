#pragma once
// Synthetic tracks for the smoothing tests: truth positions in local metres turned into fixes near a
// reference point, with seeded Gaussian noise on the reported coordinates.
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/NavMath/EGGnssSample.h"

#include <cmath>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

namespace smoothtest {

constexpr double kLat0 = 37.3349, kLon0 = -122.009;
constexpr double kEarthRadius = 6371000.0;
constexpr double kDeg = 3.141592653589793 / 180.0;

struct Track {
    std::vector<std::pair<double, double>> truth; // east, north metres
    std::vector<egret::stGPSsa> points;
};

inline egret::stGPSsa fixAt(double east, double north, double time, double speed, double accuracy) {
    egret::stGPSsa p;
    p.time = time;
    p.latitude = kLat0 + north / kEarthRadius / kDeg;
    p.longitude = kLon0 + east / (kEarthRadius * std::cos(kLat0 * kDeg)) / kDeg;
    p.horizontalAccuracy = p.horizontalAccuracy2 = p.horizontalAccuracy3 = accuracy;
    p.speed = speed;
    p.altitude = 10.0;
    p.verticalAccuracy = 10.0;
    p.speedAccuracy = 0.5;
    p.courseAccuracy = 10.0;
    int ms = 0;
    QJCommonPVTimeToGpsTime(time, p.gpsWeek, ms);
    p.gpsTimeOfWeekMs = ms;
    return p;
}

inline std::pair<double, double> toLocal(double latitude, double longitude) {
    return {(longitude - kLon0) * kDeg * kEarthRadius * std::cos(kLat0 * kDeg),
            (latitude - kLat0) * kDeg * kEarthRadius};
}

// truthAt(i) gives (east, north, speed) of second i.
template <typename F> Track makeTrack(int count, F truthAt, double sigma, unsigned seed) {
    Track track;
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int i = 0; i < count; ++i) {
        auto [e, n, v] = truthAt(i);
        track.truth.emplace_back(e, n);
        track.points.push_back(fixAt(e + noise(rng), n + noise(rng), 1000.0 + i, v, sigma));
    }
    return track;
}

inline Track straightTrack(int count, double sigma, unsigned seed) {
    return makeTrack(
        count,
        [](int i) {
            return std::tuple{3.0 * i, 0.5 * i, 3.04};
        },
        sigma, seed);
}

// East for `leg` seconds, then north, 3 m/s.
inline Track lTrack(int leg, double sigma, unsigned seed) {
    return makeTrack(
        2 * leg,
        [leg](int i) {
            return i < leg ? std::tuple{3.0 * i, 0.0, 3.0} : std::tuple{3.0 * leg, 3.0 * (i - leg), 3.0};
        },
        sigma, seed);
}

// Lane 1 of a 400 m athletics track: straights of 84.39 m, bends of radius 36.8 m, at 4 m/s.
inline std::tuple<double, double, double> lapPoint(double s) {
    const double straight = 84.39, r = 36.8, bend = 3.141592653589793 * r;
    const double lap = 2 * straight + 2 * bend;
    s = std::fmod(s, lap);
    if (s < straight)
        return {-straight / 2 + s, -r, 4.0};
    s -= straight;
    if (s < bend) {
        const double a = -3.141592653589793 / 2 + s / r;
        return {straight / 2 + r * std::cos(a), r * std::sin(a), 4.0};
    }
    s -= bend;
    if (s < straight)
        return {straight / 2 - s, r, 4.0};
    s -= straight;
    const double a = 3.141592653589793 / 2 + s / r;
    return {-straight / 2 + r * std::cos(a), r * std::sin(a), 4.0};
}

inline Track lapTrack(int count, double sigma, unsigned seed) {
    return makeTrack(
        count, [](int i) { return lapPoint(4.0 * i); }, sigma, seed);
}

} // namespace smoothtest
