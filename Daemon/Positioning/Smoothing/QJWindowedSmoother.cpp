#include "Daemon/Positioning/Smoothing/QJWindowedSmoother.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Smoothing/QJSmootherCornerFinder.h"
#include "Daemon/Positioning/Smoothing/QJSmoothingLog.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/NavMath/EGBatchedGNSSDataSmoother.h"
#include "Platform/NavMath/YQGeodesy.h"
#include "Platform/Process/PVTransaction.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr std::size_t kMaximumWindow = 1000;
constexpr std::size_t kSplitOverlap = 30;
constexpr std::size_t kCornerOverlap = 5;
constexpr std::size_t kMinimumPoints = 10;
constexpr double kMissingSpeedAccuracy = 30.0;

// 3×3 S = R·P·Rᵀ of the block at (offset, offset) of a row-major 6×6 covariance.
void rotateBlock(const double r[3][3], const egret::BatchedGNSSDataSmoother::Covariance& c, int offset,
                 double s[3][3]) {
    double rp[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            rp[i][j] = 0.0;
            for (int k = 0; k < 3; ++k)
                rp[i][j] += r[i][k] * c[std::size_t((offset + k) * 6 + offset + j)];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            s[i][j] = 0.0;
            for (int k = 0; k < 3; ++k)
                s[i][j] += rp[i][k] * r[j][k];
        }
}

bool convertState(const egret::BatchedGNSSDataSmoother::State& x,
                  const egret::BatchedGNSSDataSmoother::Covariance& c, int week, double timeOfWeek,
                  const egret::stGPSsa& source, QJClientLocation& out) {
    const int ms = PVSaturateToInteger<int>(std::floor(timeOfWeek * 1000.0 + 0.5)); // the engine's time
    QJClientLocation loc;
    loc.timestamp = QJCommonGpsTimeToPVTime(week, ms);
    double lla[3];
    if (yqnavigation::ECEFToLLA(x.data(), lla) != 0)
        return false;
    loc.coordinate.latitude = lla[0] * 180.0 / 3.141592653589793;
    loc.coordinate.longitude = lla[1] * 180.0 / 3.141592653589793;
    loc.altitude = lla[2];
    double v[3];
    yqnavigation::ECEFToENUJacobian jacobian;
    double scratch[3];
    // The rotation at the position; the velocity is a direction, so it is rotated, not shifted.
    if (yqnavigation::ECEFToENU(x.data(), x.data(), scratch, &jacobian) != 0 || !jacobian.filled)
        return false;
    for (int i = 0; i < 3; ++i)
        v[i] =
            jacobian.rotation[i][0] * x[3] + jacobian.rotation[i][1] * x[4] + jacobian.rotation[i][2] * x[5];
    loc.speed = std::sqrt(v[0] * v[0] + v[1] * v[1]);
    double s[3][3];
    rotateBlock(jacobian.rotation, c, 0, s);
    if (s[0][0] < 0.0 || s[1][1] < 0.0 || s[2][2] < 0.0)
        return false;
    loc.horizontalAccuracy = std::sqrt(s[0][0] + s[1][1]);
    loc.verticalAccuracy = std::sqrt(s[2][2]);
    rotateBlock(jacobian.rotation, c, 3, s);
    if (s[0][0] < 0.0 || s[1][1] < 0.0)
        return false;
    loc.speedAccuracy = std::sqrt(s[0][0] + s[1][1]);
    loc.course = source.course;
    loc.courseAccuracy = source.courseAccuracy;
    // A state the engine could not keep finite (speeds far beyond any fix) makes no location.
    const QJClientLocationCoordinate coordinate = loc.coordinate;
    for (double value :
         {coordinate.latitude, coordinate.longitude, double(loc.altitude), double(loc.horizontalAccuracy),
          double(loc.verticalAccuracy), double(loc.speed), double(loc.speedAccuracy), double(loc.timestamp)})
        if (!std::isfinite(value))
            return false;
    out = loc;
    return true;
}

} // namespace

bool QJWindowedSmoother::planWindows(std::size_t n, const std::vector<int>& corners,
                                     std::vector<Window>& windows) {
    std::size_t s = 0, o = 0;
    for (std::size_t k = 0; k <= corners.size(); ++k) {
        std::size_t e = n, w = n;
        if (k < corners.size()) {
            if (corners[k] < 0 || std::size_t(corners[k]) > n || std::size_t(corners[k]) < o)
                return false;
            e = std::size_t(corners[k]);
            w = std::min(n, e + kCornerOverlap);
        }
        if (w - s < kMaximumWindow) {
            windows.push_back({s, o, w, e});
        } else {
            while (s + kMaximumWindow < w) {
                std::size_t t = s + kMaximumWindow;
                if (w < s + 1940)
                    t = std::min(w, s + (w - s) / 2 + kSplitOverlap);
                windows.push_back({s, o, t, t - kSplitOverlap});
                o = t - kSplitOverlap;
                s = t - 2 * kSplitOverlap;
            }
            windows.push_back({s, o, w, e});
        }
        o = e;
        if (e < kCornerOverlap) {
            QJ_SMOOTHING_FAULT("HEALTH_SMOOTH, Indexing error");
            return false;
        }
        s = e - kCornerOverlap;
    }
    return true;
}

QJSmootherErrorCode QJWindowedSmoother::smoothPoints(const std::vector<egret::stGPSsa>& points,
                                                     std::vector<QJClientLocation>& out, bool findCorners) {
    const std::size_t n = points.size();
    if (n < kMinimumPoints) {
        QJ_SMOOTHING_DEFAULT("HEALTH_SMOOTH,too few points to smooth");
        return kQJSmootherErrorTooFewPoints;
    }
    out.reserve(out.size() + n);
    std::vector<int> corners;
    if (findCorners) {
        if (!QJSmootherCornerFinder::findCorners(points, corners)) {
            QJ_SMOOTHING_ERROR("HEALTH_SMOOTH, corner detection failed");
            corners.clear();
        }
        for (int c : corners)
            QJ_SMOOTHING_DEFAULT("HEALTH_SMOOTH: Corner found at %{public}d, %{private}.7f, %{private}.7f", c,
                                 points[std::size_t(c)].latitude, points[std::size_t(c)].longitude);
    }
    PVTransaction activity("QJWindowedSmoother.smoothPoints");

    bool isTrack = false;
    if (!QJRunningTrackDetector::detectRunningTrack(points, isTrack)) {
        QJ_SMOOTHING_DEFAULT("HEALTH_SMOOTH: Running track detection failed");
        isTrack = false;
    }
    if (isTrack) {
        QJ_SMOOTHING_DEFAULT("QJRTD: Running track detected!");
        std::printf("QJRTD,Running track detected!\n");
    }
    const double horizontalNoise = isTrack ? 2.0 : 0.1;
    QJ_SMOOTHING_DEFAULT("QJRTD: horizontalPositionProcessNoise,%.3lf", horizontalNoise);

    egret::BatchedGNSSDataSmoother smoother;
    egret::BatchedGNSSDataSmootherConfig config;
    config.horizontal_position_process_noise = horizontalNoise;
    config.vertical_position_process_noise = 0.1;
    config.velocity_sigma_fudge_factor = 8.0;
    config.vertical_speed_limit = 50.0;
    config.minimum_single_component_speed_standard_deviation = 0.353553390593274;
    config.mimimum_driving_speed_that_requires_speed_uncertainty_inflation = 10.0;
    config.minimum_driving_speed_standard_deviation = 2.82842712474619;
    smoother.Configure(config);

    std::vector<Window> windows;
    if (!planWindows(n, corners, windows))
        return kQJSmootherErrorFailed;

    std::vector<egret::stGPSsa> kept;
    std::vector<std::size_t> keptIndex; // the input index of each kept point
    std::vector<double> unused, timeOfWeek;
    std::vector<int> weeks, flags;
    std::vector<egret::BatchedGNSSDataSmoother::State> states;
    std::vector<egret::BatchedGNSSDataSmoother::Covariance> covariances;
    for (auto* v : {&unused, &timeOfWeek})
        v->reserve(kMaximumWindow);
    weeks.reserve(kMaximumWindow);
    states.reserve(kMaximumWindow);
    covariances.reserve(kMaximumWindow);
    kept.reserve(kMaximumWindow);
    keptIndex.reserve(kMaximumWindow);
    for (const Window& window : windows) {
        kept.clear();
        keptIndex.clear();
        for (std::size_t i = window.windowStart; i < window.windowEnd; ++i) {
            const egret::stGPSsa& p = points[i];
            // A time that is not a finite number has no place on the engine's time axis (handed over, it
            // turns every state of its window into nothing a location can be made of), and a coordinate
            // off the globe would pull its neighbours' smoothed positions kilometres away.
            if (QJCommonIsZeroCoordinate(p.latitude, p.longitude) || !(p.horizontalAccuracy > 0.0) ||
                !std::isfinite(p.time) || !QJCommonIsValidLatLon(p.latitude, p.longitude))
                continue;
            kept.push_back(p);
            if (kept.back().speedAccuracy <= 0.0)
                kept.back().speedAccuracy = kMissingSpeedAccuracy;
            keptIndex.push_back(i);
        }
        if (window.outputStart < window.windowStart || window.outputEnd < window.windowStart ||
            window.outputEnd > window.windowEnd || window.outputStart > window.outputEnd) {
            QJ_SMOOTHING_FAULT("HEALTH_SMOOTH,Indexing error");
            return kQJSmootherErrorFailed;
        }
        // A window with nothing measurable is handed over empty: the engine refuses it, and the track is
        // answered as failed rather than as smoothed with nothing (or a hole) in it.
        int health = 0;
        std::size_t accepted = 0;
        const int result = smoother.Run(kept.data(), kept.size(), health, unused, timeOfWeek, weeks, states,
                                        covariances, accepted, flags);
        if (result != 0 || health != 0) {
            QJ_SMOOTHING_ERROR("HEALTH_SMOOTH,smoother is unhealthy");
            QJ_SMOOTHING_FAULT("HEALTH_SMOOTH,Smoother Run Failed");
            return kQJSmootherErrorFailed;
        }
        if (accepted != kept.size() || states.size() != kept.size() || covariances.size() != kept.size()) {
            QJ_SMOOTHING_ERROR("HEALTH_SMOOTH,samples rejected,%{public}lu",
                               (unsigned long)(kept.size() - accepted));
            QJ_SMOOTHING_FAULT("HEALTH_SMOOTH,Smoother Run Failed");
            return kQJSmootherErrorFailed;
        }
        // Outputs are chosen by input index, so dropped points shift nothing: each kept input index of
        // [outputStart, outputEnd) is output once, from the state the smoother gave for it.
        std::size_t due = 0, converted = 0;
        for (std::size_t j = 0; j < kept.size(); ++j) {
            if (keptIndex[j] < window.outputStart || keptIndex[j] >= window.outputEnd)
                continue;
            ++due;
            QJClientLocation location;
            if (!convertState(states[j], covariances[j], weeks[j], timeOfWeek[j], kept[j], location)) {
                QJ_SMOOTHING_DEFAULT("#Warning HEALTH_SMOOTH,Conversion Failed, excluding point at gpsSec %f",
                                     timeOfWeek[j]);
                continue;
            }
            out.push_back(location);
            ++converted;
        }
        // A stretch none of whose states became a location (times or heights no fix has) fails the track,
        // as a refused window does: it is never answered as smoothed with the stretch missing, or empty.
        if (due > 0 && converted == 0) {
            QJ_SMOOTHING_FAULT("HEALTH_SMOOTH,Smoother Run Failed");
            return kQJSmootherErrorFailed;
        }
    }
    return kQJSmootherErrorNone;
}
