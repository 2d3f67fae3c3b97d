/*
 * Decides whether a workout goes on indoors (1) or outdoors (2), or leaves it open (0), from
 * steps, body turns, GNSS and Wi-Fi. An update handles one step record: it extends one path from
 * step distance and gyro heading and one from GNSS, compares their turns and lengths, and turns
 * the results into log-likelihood sums. Those sums move a turn state and a GNSS state, which
 * updateLocationType weighs together with the Wi-Fi state. The order within an epoch matters,
 * because later steps read what earlier ones left. Once the allowed time is over, an update just
 * reports the last result.
 */
#include "Daemon/Motion/Workout/QJWorkoutIndoorOutdoorDetector.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string_view>

namespace {

#define IO_LOG(type, format, ...) QJ_COMMON_LOG(QJWorkoutLog(), (type), 2, format __VA_OPT__(, ) __VA_ARGS__)

// Two markers for no value: kUnset for times not reached yet, kMissing for a GNSS distance that
// could not be had. kMissing is a finite number, so isfinite() lets it through and missingOrNaN()
// has to be asked.
constexpr double kUnset = -DBL_MAX;
constexpr double kMissing = DBL_MAX;
constexpr double kMinPathForEnvelope = 7.629470020057162;  // m over 6 or 7 segments
constexpr double kMinPathForResidual = 12.207152032091459; // m over 7 segments
constexpr double kMaxBodyTurn = 0.3490658476948738;        // 20 degrees
constexpr double kDegrees = 57.295780181884766;
constexpr double kSignificantTurn = 35;           // degrees
constexpr double kSignificantTurnSpacing = 33.28; // s, 13 epochs
constexpr double kTurnEnvelopeDelay = 23.04;      // s, 9 epochs
constexpr double kTurnLikelihoodDelay = 20.48;    // s, 8 epochs
constexpr double kTurnLLRCap = 25.01;
// 1/180 per degree where the GNSS path turns more than the step path, and a thousandth of that
// where it turns less.
constexpr double kPriorPositive = 0.005555555555555556;
constexpr double kPriorNegative = 5.555555555555556e-6;
constexpr double kWanderSigma = 40;
constexpr double kTurnSampleOffset = 15;
constexpr double kGpsLookAhead = 1.5;
constexpr double kEpoch = 2.56;
constexpr double kOdometerTolerance = 0.001; // m, and s between two samples
constexpr double kIndoorElapsed = 135, kTurnOutdoorElapsed = 140;

bool missingOrNaN(double v) {
    return v == kMissing || std::isnan(v);
}

double orZero(double v) {
    return std::isfinite(v) ? v : 0;
}

double normalDensity(double x) {
    return (1 / kWanderSigma) * 0.3989422804014327 * std::exp(-(x * x) / (2 * kWanderSigma * kWanderSigma));
}

// Zero below -60 degrees makes the ratio in computeTurnLLR infinite, which orZero() then turns
// into no evidence.
double prior(double x) {
    if (x >= 0)
        return kPriorPositive;
    return x >= -60 ? kPriorNegative : 0;
}

using Point = QJWorkoutIndoorOutdoorDetector::Point;
using Track = QJWorkoutIndoorOutdoorDetector::Track;

double distance(const Point& a, const Point& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// The length of the last `segments` segments; asking past the filled part is a broken invariant.
double pathLength(const Track& track, size_t segments) {
    PV_ASSERT_MSG(segments < track.size(), "Iterator indices are outside of the buffer range.");
    double sum = 0;
    for (size_t i = track.size() - segments; i < track.size(); ++i)
        sum += distance(track[i - 1], track[i]);
    return sum;
}

Point advance(const Point& from, double d, double heading) {
    return {from.x + d * std::cos(heading), from.y + d * std::sin(heading)};
}

template <class Q> double sumOf(const Q& q) {
    double sum = 0;
    for (size_t i = 0; i < q.size(); ++i)
        sum += q[i];
    return sum;
}

} // namespace

QJWorkoutIndoorOutdoorDetector::QJWorkoutIndoorOutdoorDetector(QJWorkoutPredictorInputs& inputs,
                                                               QJWorkoutPredictor_Type::Callback callback)
    : fN1(0), fN2(0), fN3(0), fN4(0), fInputs(inputs), fCallback(std::move(callback)),
      fStartTime(PVAbsoluteTimeGetCurrent()) {
    computeLikelihoodNormalizers();
    reset();
}

// Discretised exponential densities, summed term by term in this order (the float sums are the ones the
// thresholds were set against).
void QJWorkoutIndoorOutdoorDetector::computeLikelihoodNormalizers() {
    // fN1 comes to about 0.98 and fN2 to 1.10, which puts the slow and the fast turn density on
    // one scale. fN3 is about 105, as its step is 0.01, and cancels out in updateStates, where it
    // stands on both sides of the ratio.
    fN1 = fN2 = fN3 = fN4 = 0;
    for (int a = 0; a <= 180; ++a)
        fN1 += 0.02 * std::exp(-0.02 * a);
    for (int a = 0; a <= 180; ++a)
        fN2 += 0.2 * std::exp(-0.2 * a);
    for (double a = 0; a <= 1; a += 0.01)
        fN3 += 10 * std::exp(-10 * a);
    // The total mass of the turn prior: 62 one-degree steps of the negative side, 180 of the positive.
    for (int i = 0; i < 62; ++i)
        fN4 += kPriorNegative;
    for (int i = 0; i < 180; ++i)
        fN4 += kPriorPositive;
    // The sum of the wander density over -180 .. 180 degrees: the same at every turn, so summed once.
    fWanderNormal = 0;
    for (int a = -180; a <= 180; ++a)
        fWanderNormal += normalDensity(a);
}

double QJWorkoutIndoorOutdoorDetector::computeTurnLLR(double d) const {
    return orZero(std::log10((normalDensity(d) / fWanderNormal) / (prior(d) / fN4)));
}

// Goes back to an empty first epoch. The start time, the allowed time and the Wi-Fi results are
// kept, so a reset does not extend the time limit.
void QJWorkoutIndoorOutdoorDetector::reset() {
    fImuTrack.clear();
    fGpsTrack.clear();
    for (Values* q : {&fImuRatios, &fGpsRatios, &fBodyTurns, &fGpsWanderLLR, &fGpsLLR})
        q->clear();
    fGpsFix.clear();
    for (int i = 0; i < 4; ++i) {
        ResidualWindow& w = fWindows[i];
        w.track.clear();
        // The last valid heading stays: a window whose first epochs after a reset bring no usable gyro or
        // GNSS heading goes on from it rather than from north.
        w.headingOffset = w.residual = w.imuPathLength = 0;
        // Phases 0, 2, 4 and 6 of a cycle of 8 epochs, so that one of the windows comes due at
        // every second epoch.
        w.phase = 2 * i;
    }
    fTurnEnv = fGPSTurnEnv = fResidScalar = NAN;
    fTurnLLR = fGpsWanderLLRBufferSum = fGpsLLRBufferSum = fGpsFixBufferSum = 0;
    fEpochCount = 0;
    fLastStepCount = 0;
    fPrevGyroHeading = fPrevGpsHeading = 0;
    fSignificantTurns = 0;
    fFirstMovingTime = fLastSignificantTurnTime = 0;
    fDetectionStart = fFirstTurnTime = kUnset;
    fStepRecord = QJExtendedStepCountEntry{};
    fStepRecord.startTime = kUnset;
    fTurnState = 0;
    fStepState = 1;
    fGpsState = 0;
    fEpochsNoFix = 0;
    fLocationType = 0;
}

void QJWorkoutIndoorOutdoorDetector::notify() {
    QJWorkoutPredictor_Type::NotificationData data;
    data.words[0] = fLocationType;
    data.words[1] = fLocationType;
    data.words[2] = fGpsState;
    data.words[3] = fTurnState;
    data.words[4] = fWifiState;
    if (fCallback)
        fCallback(QJWorkoutPredictor_Type::kNotificationPredictorState, data);
}

// Takes 1 or 2, indoors or outdoors, and ignores anything else. The forced value stands until
// updateLocationType next runs and sets its own.
void QJWorkoutIndoorOutdoorDetector::forceLocationType(int32_t type) {
    if (type != 1 && type != 2)
        return;
    IO_LOG(kPVLogTypeDefault, "Location type was forced to %ld", long(type));
    fLocationType = type;
    notify();
}

void QJWorkoutIndoorOutdoorDetector::overrideMaxAllowedSecondsForIndoorOutdoorDetector(double seconds) {
    IO_LOG(kPVLogTypeDefault, "MaxAllowedSecondsForIndoorOutdoorDetector was forced to %f seconds", seconds);
    fMaxAllowedSeconds = seconds;
}

void QJWorkoutIndoorOutdoorDetector::feedWifiScanResult(const QJWifiService_Type::ScanResult& scan, double) {
    fAccessPoints.feedWifiScanResult(scan);
}

// Works one record behind: it handles the record fetched by the previous update and stores the
// newest at the end for the next one. By then the GNSS sample 1.5 s after the record's start can
// have arrived.
void QJWorkoutIndoorOutdoorDetector::update() {
    const double now = PVAbsoluteTimeGetCurrent();
    if (std::fabs(now - fStartTime) > fMaxAllowedSeconds) {
        IO_LOG(kPVLogTypeDefault, "IndoorOutdoor,TimeExceeded,maxAllowed,%f,timePassed,%f,locType:%d",
               fMaxAllowedSeconds, now - fStartTime, fLocationType);
        notify();
        return;
    }
    fAccessPoints.removeStaleAccessPoints(now);
    auto& sources = fInputs.fSources;
    sources.odometer().refreshActive();
    sources.extendedStepCount().refreshActive();
    sources.turns().refreshActive();

    const QJExtendedStepCountEntry& latest = sources.extendedStepCount().lastItem();
    if (fStepRecord.startTime == kUnset) {
        if (latest.startTime != -1) {
            fStepRecord = latest;
            fLastStepCount = int32_t(latest.entry.count);
        }
        return;
    }
    // Epoch 9 is the first in which updateStates gets past its own start-up check, so elapsed
    // times count from there.
    if (fDetectionStart == kUnset && fEpochCount > 8)
        fDetectionStart = now;
    const double t = fStepRecord.startTime;
    const double s = fStepRecord.entry.distance;

    QJWorkoutPredictorTurnDetector::Turn turn;
    double hg = 0;
    const bool haveTurn = sources.turns().getItemAt(t - kTurnSampleOffset, turn);
    if (haveTurn) {
        fBodyTurns.push(turn.bodySum);
        hg = turn.crownHeading;
        if (fFirstTurnTime == kUnset)
            fFirstTurnTime = now;
    } else {
        // A zero keeps one entry per epoch in the buffer, so old turns age out even when no sample
        // is found.
        fBodyTurns.push(0);
    }
    const auto [dg, hG] = getGpsDeltaDistanceAndHeading(t);
    processSamples(s, hg, dg, hG, fPrevGyroHeading, fPrevGpsHeading, t,
                   int64_t(fStepRecord.entry.count) - int64_t(fLastStepCount));
    fLastStepCount = int32_t(fStepRecord.entry.count);
    fPrevGyroHeading = hg;
    fPrevGpsHeading = hG;
    IO_LOG(kPVLogTypeDebug,
           "IndoorOutdoor[%d][step],startTime,%f,stepCount,%u,stepDistance,%f,rawStepDistance,%f,",
           int(fEpochCount), t, unsigned(fStepRecord.entry.count), s, fStepRecord.entry.rawDistance);
    if (haveTurn)
        IO_LOG(kPVLogTypeDebug, "IndoorOutdoor[%d][turn-recv],startTime,%f,gyroHeadingRad,%f",
               int(fEpochCount), turn.time, hg);
    else
        IO_LOG(kPVLogTypeDebug, "IndoorOutdoor[%d][turn-none],requestedSampleTime,%f", int(fEpochCount),
               t - kTurnSampleOffset);
    if (latest.startTime != -1)
        fStepRecord = latest;
}

bool QJWorkoutIndoorOutdoorDetector::gpsOdometerAndHeadingAt(double t, double& odometer, double& heading,
                                                             const char* which) {
    QJOdometerEntry a, b;
    const auto& buffer = fInputs.fSources.odometer();
    if (!buffer.getItemAt(t, a) || !buffer.getItemAt(t + kGpsLookAhead, b) || a.distance == -1 ||
        b.distance == -1)
        return false;
    // Two samples with no time between them give no interpolation: the first one's odometer stands
    // (dividing by their time difference would give an infinite or NaN distance).
    const double span = b.timestampGps - a.timestampGps;
    // Example: odometer 200 at 99.6 s and 203 at 101.1 s give 200 + 3 * 0.4 / 1.5 = 200.8 at t =
    // 100.
    if (std::fabs(a.odometer - b.odometer) <= kOdometerTolerance || std::fabs(span) <= kOdometerTolerance)
        odometer = a.odometer;
    else
        odometer = a.odometer + (b.odometer - a.odometer) * (t - a.timestampGps) / span;
    heading = b.gpsCourseRadians;
    const bool current = std::string_view(which) == "current";
    IO_LOG(
        kPVLogTypeDebug,
        current
            ? "IndoorOutdoor[%d][gps-%s],[A-%s],timestampGps,%f,odometer,%f,gpsHeadingRad,%f,accuracy,%f[B-%"
              "s],"
              "timestampGps,%f,odometer,%f,gpsHeadingRad,%f,accuracy,%f[interp],startTime,%f,gpsDistance,%f,"
              "gpsHeadingRad,%f"
            : "IndoorOutdoor[%d][gps-%s],[A-%s],timestampGps,%f,odometer,%f,gpsHeadingRad,%f,accuracy,%f,[B-%"
              "s],"
              "timestampGps,%f,odometer,%f,gpsHeadingRad,%f,accuracy,%f[interp],startTime,%f,gpsDistance,%f,"
              "gpsHeadingRad,%f",
        int(fEpochCount), which, "GOOD", a.timestampGps, a.odometer, a.gpsCourseRadians, a.accuracy, "GOOD",
        b.timestampGps, b.odometer, b.gpsCourseRadians, b.accuracy, t, odometer, heading);
    return true;
}

std::pair<double, double> QJWorkoutIndoorOutdoorDetector::getGpsDeltaDistanceAndHeading(double t) {
    double current = 0, heading = 0, previous = 0, previousHeading = 0;
    if (!gpsOdometerAndHeadingAt(t, current, heading, "current") ||
        !gpsOdometerAndHeadingAt(t - kEpoch, previous, previousHeading, "previous"))
        return {kMissing, 0};
    return {current - previous, heading};
}

void QJWorkoutIndoorOutdoorDetector::processSamples(double s, double hg, double dg, double hG,
                                                    double prevGyro, double prevGps, double t,
                                                    int64_t stepDelta) {
    const double now = PVAbsoluteTimeGetCurrent();
    if (fImuTrack.empty()) {
        fImuTrack.push(advance({}, s, hg));
        fGpsTrack.push(missingOrNaN(dg) || missingOrNaN(hG) ? Point{} : advance({}, dg, hG));
        ++fEpochCount;
        return;
    }
    fImuTrack.push(advance(fImuTrack[fImuTrack.size() - 1], s, hg));
    // Copied before the push. Without a usable GNSS distance or heading the same point goes in
    // again, which keeps both tracks at one point per epoch and adds no length.
    const Point gpsNewest = fGpsTrack[fGpsTrack.size() - 1];
    const bool gpsMissing = missingOrNaN(dg) || missingOrNaN(hG) || std::isinf(dg) || std::isinf(hG);
    fGpsTrack.push(gpsMissing ? gpsNewest : advance(gpsNewest, dg, hG));
    if (stepDelta != 0 && fFirstMovingTime == 0)
        fFirstMovingTime = t;
    if (fFirstTurnTime != kUnset && now - fFirstTurnTime > kTurnEnvelopeDelay) {
        computeTurnEnvelope(fImuTrack, fImuRatios, true, fTurnEnv);
        // A lasting bend is counted again after 33.28 s: an envelope of 36 counts at 1000 s, not
        // at 1030 s, and again at 1034 s.
        if (fTurnEnv > kSignificantTurn && t > fLastSignificantTurnTime + kSignificantTurnSpacing) {
            fLastSignificantTurnTime = t;
            ++fSignificantTurns;
        }
    } else {
        fTurnEnv = NAN;
    }
    computeTurnEnvelope(fGpsTrack, fGpsRatios, false, fGPSTurnEnv);
    updateStates(dg, hG, prevGyro, prevGps, t);
    const Point imu = fImuTrack[fImuTrack.size() - 1], gps = fGpsTrack[fGpsTrack.size() - 1];
    IO_LOG(
        kPVLogTypeInfo,
        "in-out-metrics,stepDeltaDistance,%f,gyroHeadingRadians,%f,gpsDeltaDistance,%f,gpsHeadingRadians,%f,"
        "bodySum,%f,fTurnEnv,%f,fGPSTurnEnv,%f,fResidScalar,%f,fIMUDistanceX,%f,fIMUDistanceY,%f,"
        "fGPSDistanceX,%f,"
        "fGPSDistanceY,%f,fGpsWanderLLRBufferSum,%f,fGpsLLRBufferSum,%f,fGpsFixBufferSum,%f,fTurnLLR,%f,"
        "stepTimestamp,%f,locationType,%d,timeSinceStart,%4.2f,fGpsState,%d,fTurnState,%d,fStepState,%d,"
        "fWifiState,%d,numActiveAccessPoints,%d,numInitialStableAccessPoints,%d,numOfNewAccessPoints,%d",
        s, hg, std::min(dg, 9999.0), hG, fBodyTurns.empty() ? 0.0 : fBodyTurns[fBodyTurns.size() - 1],
        fTurnEnv, fGPSTurnEnv, fResidScalar, imu.x, imu.y, gps.x, gps.y, fGpsWanderLLRBufferSum,
        fGpsLLRBufferSum, fGpsFixBufferSum, fTurnLLR, t, fLocationType, now - fStartTime, fGpsState,
        fTurnState, fStepState, fWifiState, fNumActiveAccessPoints, fNumInitialStableAccessPoints,
        fNumOfNewAccessPoints);
    ++fEpochCount;
}

// Takes the chord over the path of the last 5 segments. For two equal legs that ratio is the
// cosine of half the bend between them, so twice its arc cosine is the turn: 1 gives 0 degrees,
// 0.95 gives 36.4. The smallest ratio in the buffer decides, so a turn shows for as long as its
// ratio is held. On an early return the envelope keeps its former value.
void QJWorkoutIndoorOutdoorDetector::computeTurnEnvelope(const Track& track, Values& ratios, bool bodyCheck,
                                                         double& envelope) {
    if (track.size() < 7 || !(pathLength(track, 6) > kMinPathForEnvelope))
        return;
    const double p5 = pathLength(track, 5);
    if (std::fabs(p5) <= 0.0001)
        return;
    const double c5 = distance(track[track.size() - 1], track[track.size() - 6]);
    ratios.push(c5 / p5);
    // A body turn of 20 degrees or more in the buffer holds back a new envelope for the step path,
    // though the ratio is already stored for later epochs.
    if (bodyCheck) {
        double largest = -DBL_MAX;
        for (size_t i = 0; i < fBodyTurns.size(); ++i)
            largest = std::max(largest, fBodyTurns[i]);
        if (largest >= kMaxBodyTurn)
            return;
    }
    if (fEpochCount >= 9) {
        double smallest = DBL_MAX;
        for (size_t i = 0; i < ratios.size(); ++i)
            smallest = std::min(smallest, ratios[i]);
        // Rounding can put a straight line's ratio a little above 1, where acos has no value.
        envelope = 2 * std::acos(std::clamp(smallest, -1.0, 1.0)) * kDegrees;
    }
}

void QJWorkoutIndoorOutdoorDetector::updateStates(double dg, double hG, double prevGyro, double prevGps,
                                                  double t) {
    const bool gpsMissing = missingOrNaN(dg);
    for (ResidualWindow& w : fWindows) {
        const Point newest = w.track.empty() ? Point{} : w.track[w.track.size() - 1];
        // With no GNSS distance a window repeats its last point; seven such epochs give a length
        // of 0 and so a residual of 1 if the step path is long enough.
        if (gpsMissing) {
            w.track.push(newest);
            continue;
        }
        // Order of preference for the heading: the GNSS course, then the previous gyro heading,
        // then the last one that was valid.
        if (!missingOrNaN(prevGyro) && std::isfinite(prevGyro))
            w.lastValidHeading = prevGyro;
        const double gyro = w.lastValidHeading;
        double h = gyro;
        if (!missingOrNaN(hG) && std::isfinite(hG)) {
            h = hG;
            w.lastValidHeading = hG;
        }
        // At its phase the window starts over from the newest step point with a fresh offset
        // between GNSS and gyro heading, so errors of the last round are not carried on.
        if (int32_t(fEpochCount % 8) == w.phase) {
            w.headingOffset = prevGps - prevGyro;
            w.track.push(advance(fImuTrack[fImuTrack.size() - 1], dg, w.headingOffset + h));
        } else {
            w.track.push(advance(newest, dg, h + w.headingOffset));
        }
    }
    if (fEpochCount < 9)
        return;
    // False at even epochs, so what follows runs at every second epoch, about 5.12 s apart.
    if (!calculateDirectionResiduals())
        return;

    if (t > fFirstMovingTime + kTurnLikelihoodDelay && pathLength(fImuTrack, 7) > kMinPathForEnvelope &&
        std::isfinite(fTurnEnv)) {
        // Weighs a density falling slowly with the angle (0.02) against one falling fast (0.2).
        // The result is about 0.078 * e - 0.95: zero near 12 degrees, 1.79 at 35, so twelve runs
        // at 35 degrees pass the 20 needed below. Negative results are dropped, so the sum does
        // not fall until reset().
        const double e = fTurnEnv;
        const double l =
            orZero(std::log10((0.02 * std::exp(-0.02 * e) / fN1) / (0.2 * std::exp(-0.2 * e) / fN2)));
        if (l > 0)
            fTurnLLR += l;
    }
    fTurnLLR = std::min(fTurnLLR, kTurnLLRCap);

    const bool evidence = fTurnLLR > 20 || fSignificantTurns >= 2;
    const int32_t oldTurn = fTurnState;
    // Moves forward only: from 0 to 1 or 2, from 1 to 2, and 2 holds until reset().
    if (fTurnState == 0)
        fTurnState = evidence ? 2 : (fStepState != 0 ? 1 : 0);
    else if (fTurnState == 1 && evidence)
        fTurnState = 2;
    if (fTurnState != oldTurn)
        IO_LOG(kPVLogTypeDefault, "IndoorOutdoorTurnChange,from,%d,to,%d,significantTurns,%d,fTurnLLR,%f",
               oldTurn, fTurnState, fSignificantTurns, fTurnLLR);

    const bool gpsEvidence = fGpsState == 2 || fGpsState == 3 || fGpsState == 4;
    if (gpsEvidence) {
        const double x = fGPSTurnEnv - fTurnEnv;
        if (std::isfinite(x))
            fGpsWanderLLR.push(computeTurnLLR(x));
    }
    if (gpsEvidence && std::isfinite(fResidScalar)) {
        // Comes to 4.34 * (1 - 2m): 3.47 for m = 0.1, 0 for 0.5, -4.34 for 1. Five perfect matches
        // sum to 21.7, just short of the 22 that updateGpsState asks for.
        const double m = fResidScalar;
        fGpsLLR.push(
            orZero(std::log10((10 * std::exp(-10 * m) / fN3) / (10 * std::exp(-10 * (1 - m)) / fN3))));
    } else {
        // A neutral value pushes older evidence out while there is no fix or no residual.
        fGpsLLR.push(0);
    }
    fGpsFix.push(dg != kMissing && fDetectionStart != kUnset ? 1 : 0);
    fGpsWanderLLRBufferSum = sumOf(fGpsWanderLLR);
    fGpsLLRBufferSum = sumOf(fGpsLLR);
    fGpsFixBufferSum = sumOf(fGpsFix);
    // Reads the three sums, so they must be renewed first; the tests of fGpsState above still saw
    // the previous state.
    updateGpsState();

    const auto [state, active, initial, fresh] = fAccessPoints.evaluateStableAccessPoints();
    fWifiState = state;
    fNumActiveAccessPoints = active;
    fNumInitialStableAccessPoints = initial;
    fNumOfNewAccessPoints = fresh;
    updateLocationType(t);
}

bool QJWorkoutIndoorOutdoorDetector::calculateDirectionResiduals() {
    // A window starts over at the epoch whose remainder is its phase, and 7 epochs later it holds
    // 7 segments drawn since then. Phase 2 starts at epoch 2 and is judged at 9, as (9 + 1) % 8 =
    // 2. At even epochs no phase matches.
    const int32_t wanted = int32_t((fEpochCount + 1) % 8);
    ResidualWindow* match = nullptr;
    for (ResidualWindow& w : fWindows)
        if (w.phase == wanted) {
            PV_ASSERT_MSG(!match, "We should have picked at least one of the windows.");
            match = &w;
        }
    if (!match) {
        fResidScalar = NAN;
        return false;
    }
    const double b = pathLength(fImuTrack, 7);
    const double w = pathLength(match->track, 7);
    match->imuPathLength = b;
    // Relative difference between GNSS and step distance over the same 7 epochs: 26 m against 20 m
    // gives 0.3. Too short a step path gives NaN, which also keeps a zero out of the division.
    match->residual = b > kMinPathForResidual ? std::fabs(w - b) / b : NAN;
    fResidScalar = std::isnan(match->residual) ? NAN : std::min(match->residual, 1.0);
    return true;
}

// State 1 is no fix, 5 the same for long, 2 a fix not yet judged, 3 a fix whose distance disagrees
// with the steps, 4 one that agrees. State 3 is entered at a sum of -20 and 4 at 22, but both are
// held until the sum is back at about 0, so the state does not flicker.
void QJWorkoutIndoorOutdoorDetector::updateGpsState() {
    const bool low = fGpsFixBufferSum < 6;
    const int32_t old = fGpsState;
    bool counting = false;
    switch (fGpsState) {
    case 0:
        fGpsState = low ? 1 : 2;
        counting = low;
        break;
    case 1:
        // fEpochsNoFix counts runs of this method, one every second epoch, so 26 of them are about
        // 133 s.
        if (!low)
            fGpsState = 2;
        else if (fEpochsNoFix >= 26)
            fGpsState = 5;
        counting = low;
        break;
    case 2:
        if (low)
            fGpsState = 1;
        else if (fGpsLLRBufferSum <= -20)
            fGpsState = 3;
        else if (fGpsLLRBufferSum >= 22 && fGpsWanderLLRBufferSum >= -5)
            fGpsState = 4;
        counting = low;
        break;
    case 3:
        // Losing the fix does not end this state; that takes at least 6 fixes, a sum of at least 0
        // and a wander sum of at least -5.
        if (!(low || fGpsLLRBufferSum < 0 || fGpsWanderLLRBufferSum < -5))
            fGpsState = 2;
        break;
    case 4:
        if (low)
            fGpsState = 1;
        else if (!(fGpsLLRBufferSum > 0))
            fGpsState = 2;
        counting = low;
        break;
    case 5:
        if (!low)
            fGpsState = 2;
        counting = low;
        break;
    default:
        break;
    }
    fEpochsNoFix = counting ? fEpochsNoFix + 1 : 0;
    if (fGpsState != old)
        IO_LOG(kPVLogTypeDefault,
               "IndoorOutdoorGpsChange,from,%d,to,%d,epochsNoFix,%d,fGpsWanderLLRBufferSum,%f,"
               "fGpsLLRBufferSum,%f,"
               "fGpsFixBufferSum,%f",
               old, fGpsState, fEpochsNoFix, fGpsWanderLLRBufferSum, fGpsLLRBufferSum, fGpsFixBufferSum);
}

// The first matching rule wins: GNSS that agrees with the steps, then Wi-Fi, then missing or
// disagreeing GNSS, then turns. GNSS states 1, 3 and 5 are already taken after 135 s, so the turn
// rule at 140 s is left to decide for state 2. If no rule holds, the type goes back to 0.
void QJWorkoutIndoorOutdoorDetector::updateLocationType(double t) {
    const bool started = fDetectionStart != kUnset;
    const double elapsed = t - fDetectionStart;
    int32_t type = 0;
    if (fGpsState == 4)
        type = 2;
    else if (started && fWifiState == QJStableWiFiAccessPointDetector::Changing)
        type = 2;
    else if (started && fWifiState == QJStableWiFiAccessPointDetector::Stable)
        type = 1;
    else if (started && (fGpsState == 1 || fGpsState == 5) && elapsed > kIndoorElapsed)
        type = 1;
    else if (started && fGpsState == 3 && elapsed > kIndoorElapsed)
        type = 1;
    else if (started && fTurnState == 2 && elapsed > kTurnOutdoorElapsed && fStepState != 0)
        type = 2;
    if (type != fLocationType) {
        const double body = fBodyTurns.empty() ? 0.0 : fBodyTurns[fBodyTurns.size() - 1];
        IO_LOG(
            kPVLogTypeDefault,
            "IndoorOutdoorLocationChange,bodySum,%f,fTurnEnv,%f,fGPSTurnEnv,%f,fResidScalar,%f,"
            "fGpsWanderLLRBufferSum,%f,fGpsLLRBufferSum,%f,fGpsFixBufferSum,%f,fTurnLLR,%f,timeSinceStart,%f,"
            "fGpsState,%d,fTurnState,%d,fStepState,%d,fWifiState,%d,from,%d,to,%d",
            body, fTurnEnv, fGPSTurnEnv, fResidScalar, fGpsWanderLLRBufferSum, fGpsLLRBufferSum,
            fGpsFixBufferSum, fTurnLLR, PVAbsoluteTimeGetCurrent() - fStartTime, fGpsState, fTurnState,
            fStepState, fWifiState, fLocationType, type);
    }
    fLocationType = type;
}
