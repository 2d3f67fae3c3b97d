/*
 * Judges from locations and motion states whether the user has stayed in one place long enough to
 * pause, with separate flags for fitness, navigation and other use. updateMotionState keeps the
 * current motion, and update stamps it on each location point, so a motion has to be reported
 * before the locations it belongs to. Points are condensed into clusters, and once the window is
 * longer than the required duration the clusters' spread around their common centre is compared
 * with a threshold per flag. Long stillness pauses all three without that measurement, while high
 * speed or a long gap between locations starts over.
 */
#include "Daemon/Positioning/Autopause/QJAutopauseCalculator.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Autopause/QJAutopauseLog.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

namespace {
constexpr double kGoodAccuracy = 85;   // m
constexpr double kGoodShare = 0.68;    // of a cluster's points
constexpr double kMaximumRadius = 300; // m
constexpr double kSpeedGap = 3;        // s
constexpr double kVetoSpeed = 6;       // m/s
constexpr double kReevaluation = 60;   // s
// Applied to walking and running clusters as well as to driving ones.
constexpr double kDrivingShare = 0.25;
// Also the limit for other use while walking or running dominates.
constexpr float kFitnessThreshold = 78.5f; // m
constexpr float kVehicleStillThreshold = 110.0f;
constexpr float kNavigationThreshold = 300.0f;

// The values index the counts[5] arrays, so they have to stay 0 to 4.
enum Category { kStationary, kWalking, kRunning, kDriving, kOther };

// Only these types feed the speed window; 4, 10 and 11 are supported but their speed is ignored.
bool isGnssType(int32_t type) {
    return type == 1 || type == 2 || type == 3 || type == 9;
}
// Points that fail this are left out of the averages but still count towards the size of a
// cluster.
bool isUsable(const QJAutopauseCalculator::CoordAndMotion& p) {
    return std::isfinite(p.latitude) && std::isfinite(p.longitude) && std::isfinite(p.horizontalAccuracy);
}
} // namespace

const PVLogRef& QJAutopauseLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

// The bounds start inverted, so the first point replaces all four. The maxima need -DBL_MAX
// because DBL_MIN is a tiny positive number.
QJAutopauseCalculator::AggregateCoord::AggregateCoord()
    : minLatitude(DBL_MAX), maxLatitude(-DBL_MAX), minLongitude(DBL_MAX), maxLongitude(-DBL_MAX) {}

// The built-in duration stays when the setting is absent.
QJAutopauseCalculator::QJAutopauseCalculator() {
    float duration = fRequiredDuration;
    if (QJDaemonSettings::instance()->getExact("AutopauseRequiredDuration", duration))
        fRequiredDuration = duration;
}

QJAutopauseCalculator::~QJAutopauseCalculator() = default;

// Types 0, 5 to 8 and 12 are refused silently, while 13 and above also log a fault because no
// decision exists for them.
bool QJAutopauseCalculator::isLocationTypeSupported(int32_t type) {
    switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 9:
    case 10:
    case 11:
        return true;
    default:
        if (type >= 13)
            QJ_AUTOPAUSE_LOG(kPVLogTypeFault, 0,
                             "Unknown whether or not provider %{public}d is a candidate for autopause", type);
        return false;
    }
}

// Type 0, the state after reset(), falls into kOther.
int QJAutopauseCalculator::categoryOf(int32_t t) {
    switch (t) {
    case 1:
    case 2:
    case 10:
    case 11:
        return kStationary;
    case 4:
    case 41:
        return kWalking;
    case 8:
        return kRunning;
    case 5:
    case 52:
    case 56:
        return kDriving;
    default:
        return kOther;
    }
}

// Returns a motion type that stands for the winning category (2, 4, 8, 5 or 0), not the category
// itself. Only a strictly larger count takes over, so a tie goes to the earlier one: 2 stationary
// and 2 walking give 2, while 3 driving on top of them give 5. Without votes the result is 0.
int32_t QJAutopauseCalculator::categoryVote(const uint32_t counts[5]) {
    int32_t result = 0;
    uint32_t best = 0;
    if (counts[kStationary] > 0) {
        result = 2;
        best = counts[kStationary];
    }
    const std::pair<Category, int32_t> order[] = {{kWalking, 4}, {kRunning, 8}, {kDriving, 5}, {kOther, 0}};
    for (const auto& [category, type] : order)
        if (counts[category] > best) {
            result = type;
            best = counts[category];
        }
    return result;
}

// Counts the points still waiting in fRecentPoints, so a cluster has to be built before that queue
// is cleared.
int32_t QJAutopauseCalculator::dominantRecentMotion() const {
    uint32_t counts[5] = {};
    for (const CoordAndMotion& p : fRecentPoints)
        ++counts[categoryOf(p.motionType)];
    return categoryVote(counts);
}

// One vote per cluster whatever its size, plus one for the waiting points. If no points wait, that
// vote goes to kOther, which loses a tie against any other category.
int32_t QJAutopauseCalculator::dominantMotion() const {
    uint32_t counts[5] = {};
    for (const AggregateCoord& a : fAggregates)
        ++counts[categoryOf(a.motionType)];
    ++counts[categoryOf(dominantRecentMotion())];
    return categoryVote(counts);
}

// Keeps two views of the motion: the raw type, stamped on points and used for the vehicle
// threshold, and a merged type that drives the stationary shortcut. With type 1 at 100 s and type
// 10 at 160 s the merged type stays 2 and stillness still counts from 100 s.
void QJAutopauseCalculator::updateMotionState(double time, int32_t type, int32_t confidence) {
    // The onset of stillness is compared with every later location's time: one that is not a number would
    // keep the stationary shortcut from ever firing.
    if (!std::isfinite(time)) {
        QJ_AUTOPAUSE_LOG(kPVLogTypeError, 2,
                         "PAUSE: Ignoring motion state %d with a time that is not a number", type);
        return;
    }
    fMotionTime = time;
    fMotionType = type;
    fMotionConfidence = confidence;
    if (categoryOf(type) == kStationary) {
        // The onset of stillness is kept across the four stationary kinds.
        if (fMergedMotionType != 2) {
            fMergedMotionType = 2;
            fStationarySince = time;
            fMergedMotionConfidence = confidence;
        }
        return;
    }
    // Has no effect on the shortcut while the merged type is not 2; the next stationary state sets
    // its own onset.
    fStationarySince = time;
    fMergedMotionType = type;
    fMergedMotionConfidence = confidence;
}

// Condenses points into a bounding box, a mean position and a radius of uncertainty. The motion
// type comes from fRecentPoints and not from the argument, so callers pass that queue. The time is
// left to the caller, and a count of 0 means that the other values must not be used.
QJAutopauseCalculator::AggregateCoord
QJAutopauseCalculator::aggregation(const std::deque<CoordAndMotion>& all) const {
    AggregateCoord record;
    std::vector<const CoordAndMotion*> points;
    points.reserve(all.size());
    for (const CoordAndMotion& p : all)
        if (isUsable(p))
            points.push_back(&p);
    if (points.empty())
        return record;

    const double n = double(points.size());
    const size_t good = size_t(std::count_if(points.begin(), points.end(), [](const CoordAndMotion* p) {
        return p->horizontalAccuracy < kGoodAccuracy;
    }));
    std::vector<const CoordAndMotion*> used;
    used.reserve(points.size());
    // With 10 points, 7 good ones (0.7) are enough and 6 are not. The poor points are then
    // dropped, and no radius is computed in this branch.
    if (double(good) / n > kGoodShare) {
        for (const CoordAndMotion* p : points)
            if (p->horizontalAccuracy < kGoodAccuracy)
                used.push_back(p);
    } else {
        double sum = 0;
        for (const CoordAndMotion* p : points)
            sum += p->horizontalAccuracy;
        const double mean = sum / n;
        double deviations = 0, squares = 0;
        for (const CoordAndMotion* p : points) {
            const double d = p->horizontalAccuracy - mean;
            deviations += d;
            squares += d * d;
        }
        // The sum of deviations would be 0 in exact arithmetic; its square corrects for rounding.
        // A single point divides by 1 instead of by n - 1 = 0.
        const double variance = (squares - deviations * deviations / n) / (points.size() > 1 ? n - 1 : 1);
        const double sd = std::sqrt(std::max(variance, 0.0));
        // A mean of 100 m with a deviation of 20 m gives 1.5 * 120 = 180 m; 200 m with 50 m would
        // give 375 m and is capped at 300 m. update() subtracts this radius from the measured
        // distances, so poor fixes do not pass for movement.
        record.radius = std::min(1.5 * (mean + sd), kMaximumRadius);
        for (const CoordAndMotion* p : points)
            if (p->horizontalAccuracy <= mean + 3 * sd)
                used.push_back(p);
    }

    double latitudes = 0, longitudes = 0;
    for (const CoordAndMotion* p : used) {
        latitudes += p->latitude;
        longitudes += p->longitude;
        record.minLatitude = std::min(record.minLatitude, p->latitude);
        record.maxLatitude = std::max(record.maxLatitude, p->latitude);
        record.minLongitude = std::min(record.minLongitude, p->longitude);
        record.maxLongitude = std::max(record.maxLongitude, p->longitude);
    }
    record.count = int32_t(used.size());
    if (record.count > 0) {
        record.meanLatitude = latitudes / record.count;
        record.meanLongitude = longitudes / record.count;
    }
    record.motionType = dominantRecentMotion();
    // The coordinates are the user's whereabouts: private.
    QJ_AUTOPAUSE_LOG(kPVLogTypeDebug, 2,
                     "PKAUTOPAUSE MEAN coord: %f %{private}f %{private}f %{private}f %{private}f %{private}f "
                     "%{private}f %d %d ",
                     record.time, record.meanLatitude, record.meanLongitude, record.minLatitude,
                     record.maxLatitude, record.minLongitude, record.maxLongitude, record.count,
                     record.motionType);
    return record;
}

// Forgets motion as well as positions, so the stationary shortcut waits for the next
// updateMotionState. A window start of -1 means that none is open. The required duration and the
// speed window are kept.
void QJAutopauseCalculator::reset() {
    fWindowStart = -1;
    fReferenceAltitude = 0;
    fLastLocation = QJDaemonLocation();
    fMotionTime = 0;
    fMotionType = 0;
    fMotionConfidence = 0;
    fStationarySince = 0;
    fMergedMotionType = 0;
    fMergedMotionConfidence = 0;
    clearPauseFlags();
    fDistanceCalc.reset();
    fRecentPoints.clear();
    fAggregates.clear();
}

// changed reports that the flags were reset or judged in this call, not that one of them has a new
// value.
void QJAutopauseCalculator::update(const QJDaemonLocation& location, bool& changed) {
    changed = false;
    const int32_t type = location.type;
    if (!isLocationTypeSupported(type))
        return;
    const double t = location.timestamp;
    // The first time opens the window that every later location is measured against: one that is not a
    // number would keep the window, the gap reset and the speed gap from ever deciding again.
    if (!std::isfinite(t)) {
        QJ_AUTOPAUSE_LOG(kPVLogTypeError, 2,
                         "PAUSE: Ignoring location of type %d with a time that is not a number", type);
        return;
    }
    const double required = fRequiredDuration;
    // After a silence longer than the required duration the old points say nothing about staying
    // in place. Unlike the speed veto below, this goes on and uses the location as the first of a
    // new window.
    if (double(fLastLocation.horizontalAccuracy) > 0 && t - double(fLastLocation.timestamp) > required) {
        reset();
        changed = true;
    }
    fLastLocation = location;

    // A speed that is not a number would stay in the running sum for good: it never enters.
    const double speed = location.speed;
    // A negative speed is left out too.
    if (isGnssType(type) && speed >= 0 && std::isfinite(speed)) {
        if (fSpeedWindow.count() == 0) {
            fSpeedWindow.update(speed);
            fLastSpeedTime = t;
        } else if (t - fLastSpeedTime < kSpeedGap) {
            fSpeedWindow.update(speed);
            fLastSpeedTime = t;
            // The veto needs a full window averaging more than 6 m/s, so one fast reading does not
            // trigger it. The location that completes it is discarded with the rest.
            if (fSpeedWindow.count() == kSpeedWindow &&
                fSpeedWindow.sum() / double(fSpeedWindow.count()) > kVetoSpeed) {
                reset();
                changed = true;
                return;
            }
        } else {
            // Speeds 3 s or more apart are not averaged together; the newer one starts a new
            // window.
            fSpeedWindow.clear();
            fSpeedWindow.update(speed);
            fLastSpeedTime = t;
        }
    }

    if (fWindowStart < 0)
        fWindowStart = t;
    if (double(location.verticalAccuracy) > 0 && std::isfinite(double(location.altitude)))
        fReferenceAltitude = location.altitude;

    // The newest entry goes to the front of both queues, an order that the trimming and the check
    // of the newest cluster depend on.
    fRecentPoints.push_front(CoordAndMotion{t, location.coordinate.latitude, location.coordinate.longitude,
                                            location.horizontalAccuracy, fMotionType});
    if (fRecentPoints.size() >= kPointsPerCluster) {
        AggregateCoord cluster = aggregation(fRecentPoints);
        // A cluster ages by the time of its newest point.
        cluster.time = t;
        if (cluster.count > 0)
            fAggregates.push_front(cluster);
        fRecentPoints.clear();
    }

    if (!(t - fWindowStart > required))
        return;

    // Trim what has aged out of the window.
    auto trim = [&](auto& queue) {
        // With the newest in front, whatever follows the first expired entry is older still, so
        // the tail goes in one piece.
        auto old =
            std::find_if(queue.begin(), queue.end(), [&](const auto& e) { return t - e.time > required; });
        queue.erase(old, queue.end());
    };
    trim(fRecentPoints);
    trim(fAggregates);

    // Placed so that the next judgement comes just over 60 s from now: a later time t2 passes the
    // check above when t2 - (t - required + 60) > required, that is when t2 > t + 60.
    const double next = t - required + kReevaluation;
    if (fMergedMotionType == 2 && t - fStationarySince > required) {
        fFitnessPaused = fNavigationPaused = fOtherPaused = true;
        fWindowStart = next;
        changed = true;
        return;
    }

    // Motion can rule out a pause before any distance is measured: walking or running clears the
    // fitness flag, driving the navigation flag. A flag cleared this way is not judged by spread
    // in this pass.
    bool judgeFitness = true, judgeNavigation = true;
    if (!fAggregates.empty()) {
        uint32_t counts[5] = {};
        for (const AggregateCoord& a : fAggregates)
            ++counts[categoryOf(a.motionType)];
        const double n = double(fAggregates.size());
        // With 8 clusters more than 2 must be driving, so the third one decides.
        if (double(counts[kDriving]) > kDrivingShare * n) {
            fNavigationPaused = false;
            judgeNavigation = false;
            changed = true;
        }
        if (double(counts[kWalking] + counts[kRunning]) > kDrivingShare * n) {
            fFitnessPaused = false;
            judgeFitness = false;
            changed = true;
        }
        // The newest cluster is enough by itself, so a resumed activity ends the pause without
        // waiting to reach a quarter of the window.
        const int32_t newest = fAggregates.front().motionType;
        if (newest == 4 || newest == 8) {
            fFitnessPaused = false;
            judgeFitness = false;
            changed = true;
        } else if (newest == 5) {
            fNavigationPaused = false;
            judgeNavigation = false;
            changed = true;
        }
    }

    // The centre is weighted by points: 10 points at 47.0 and 5 at 47.3 give 47.1, not the
    // midpoint 47.15.
    double total = 0, latitudes = 0, longitudes = 0;
    for (const AggregateCoord& a : fAggregates) {
        total += a.count;
        latitudes += a.count * a.meanLatitude;
        longitudes += a.count * a.meanLongitude;
    }
    // Points that do not yet fill a cluster take part through a temporary one, so the latest
    // movement is not missed.
    AggregateCoord recent;
    if (!fRecentPoints.empty()) {
        recent = aggregation(fRecentPoints);
        if (recent.count > 0) {
            total += recent.count;
            latitudes += recent.count * recent.meanLatitude;
            longitudes += recent.count * recent.meanLongitude;
        }
    }
    // Without a usable point there is no centre to divide out; the flags stay as they are and the
    // next attempt comes after the same 60 s.
    if (total < 1) {
        fWindowStart = next;
        return;
    }
    const double centreLatitude = latitudes / total, centreLongitude = longitudes / total;

    float spread = -FLT_MAX;
    // Measures from the centre to two opposite corners of a cluster's box and subtracts its
    // radius. A corner 120 m away with a radius of 50 m counts as 70 m, which is within the
    // fitness threshold; with a radius of 0 it would not be. The result can be negative.
    auto measure = [&](const AggregateCoord& a) {
        const float toMin =
            float(fDistanceCalc.calculateDistanceBetweenCoordinates(
                      centreLatitude, centreLongitude, a.minLatitude, a.minLongitude, fReferenceAltitude) -
                  a.radius);
        const float toMax =
            float(fDistanceCalc.calculateDistanceBetweenCoordinates(
                      centreLatitude, centreLongitude, a.maxLatitude, a.maxLongitude, fReferenceAltitude) -
                  a.radius);
        spread = std::max({spread, toMin, toMax});
    };
    for (const AggregateCoord& a : fAggregates)
        measure(a);
    if (recent.count > 0)
        measure(recent);

    // A spread exactly on the threshold still pauses.
    if (judgeFitness)
        fFitnessPaused = !(spread > kFitnessThreshold);
    // Uses the raw motion type, because the merged one turns 10 and 11 into 2 and would lose the
    // stricter 110 m limit.
    if (judgeNavigation)
        fNavigationPaused = !(spread > ((fMotionType == 10 || fMotionType == 11) ? kVehicleStillThreshold
                                                                                 : kNavigationThreshold));
    float other = 200.0f;
    // The cases are the types categoryVote can return; 0 keeps the 200 m default. Motion only
    // selects the limit here and does not clear the flag outright as it does for the other two.
    switch (dominantMotion()) {
    case 2:
        other = 250.0f;
        break;
    case 4:
    case 8:
        other = kFitnessThreshold;
        break;
    case 5:
        other = 300.0f;
        break;
    default:
        break;
    }
    fOtherPaused = !(spread > other);
    changed = true;
    fWindowStart = next;
}
