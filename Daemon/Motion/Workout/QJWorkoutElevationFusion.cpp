/*
 * Fuses barometric height changes from watch and phone with ground altitudes from the odometer
 * into one running pair of ascent and descent counters. Locations are only stored; each watch or
 * phone sample drives a tick, which selects a source, adds that source's latest change and then
 * records the source. Watch samples also refresh the residuals and deltas that decide between
 * barometer and DEM, so these must be updated before the tick. A reset drops the histories but
 * keeps the fused totals.
 */
#include "Daemon/Motion/Workout/QJWorkoutElevationFusion.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace {
const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

// Marks a missing value inside the queues. Storing the marker instead of skipping the sample keeps
// one element per watch sample, so positions in different queues still match.
constexpr double kInvalid = std::numeric_limits<double>::lowest();
constexpr double kMaxUncertainty = 32.5;       // m
constexpr double kPairingWindow = 2.56;        // s
constexpr double kRecentLocationWindow = 25.0; // s
constexpr double kMaxSampleGap = 20.0;         // s
constexpr double kRiseLimit = 400.0;           // cm per tick
constexpr size_t kAgreementSamples = 11;
constexpr uint8_t kQualityGood = 1;
constexpr uint8_t kQualityUnknown = 2;
constexpr uint8_t kQualityBad = 3;

// Drops the oldest element before adding, so the queue never grows past the limit. The limit must
// be at least 1: with 0, an empty queue would be popped.
template <class T> void pushBounded(std::deque<T>& queue, const T& value, size_t limit) {
    if (queue.size() >= limit)
        queue.pop_front();
    queue.push_back(value);
}

// Adds a height change in centimetres to the fused counters, saturating instead of wrapping.
void addHeight(QJElevationChangeEntry& fused, double h) {
    const double magnitude = std::min(std::fabs(h), double(UINT32_MAX));
    uint32_t& counter = h > 0 ? fused.elevationAscended : fused.elevationDescended;
    // Adds in 64 bits so the sum cannot wrap before it is capped. The cast cuts fractions: a DEM
    // change of 12.9 cm adds 12.
    const uint64_t sum = uint64_t(counter) + uint64_t(magnitude);
    counter = uint32_t(std::min<uint64_t>(sum, UINT32_MAX));
}
} // namespace

QJWorkoutElevationFusion::QJWorkoutElevationFusion() : fDemResiduals(kResidualWindow, kInvalid) {
    fFusedEntry.source = kQJElevationSourceNone;
}

// The uncertainties -1 and the marker need their own tests because both would pass the upper
// limit. A NaN uncertainty already fails that limit.
bool QJWorkoutElevationFusion::isValid(const QJOdometerEntry& e) {
    // A non-finite ground altitude would carry into every later fused height.
    return e.groundAltitudeUncertainty <= kMaxUncertainty && e.groundAltitudeUncertainty != -1.0 &&
           e.groundAltitudeUncertainty != kInvalid && std::isfinite(e.groundAltitude) &&
           e.groundAltitude != kInvalid;
}

QJOdometerEntry QJWorkoutElevationFusion::invalidEntry() {
    QJOdometerEntry e{};
    e.startTime = kInvalid;
    e.groundAltitude = kInvalid;
    e.groundAltitudeUncertainty = kInvalid;
    e.smoothedGPSAltitude = kInvalid;
    e.smoothedGPSAltitudeUncertainty = kInvalid;
    return e;
}

// Net climb since the counters began, in centimetres. Converting before subtracting matters: 200
// up and 500 down gives -300, where unsigned arithmetic would wrap.
double QJWorkoutElevationFusion::netChange(const QJElevationChangeEntry& e) {
    return double(e.elevationAscended) - double(e.elevationDescended);
}

// Produces no output of its own; the next watch sample picks the location up.
void QJWorkoutElevationFusion::feedLocation(const QJOdometerEntry& entry) {
    fLatestLocation = entry;
    pushBounded(fRecentLocations, entry, kRecentLocationsSize);
}

QJElevationChangeEntry QJWorkoutElevationFusion::feedWatchBaroElevation(const QJElevationChangeEntry& e) {
    // A repeated or older time, or a gap above 20 s, makes a difference to the previous sample
    // meaningless, so the histories start over. This also clears the phone's samples and its claim
    // as source.
    if (!fWatchEntries.empty() && (e.startTime <= fWatchEntries.back().startTime ||
                                   e.startTime - fWatchEntries.back().startTime > kMaxSampleGap)) {
        PVLOG_ERROR(workoutLog(), "WorkoutElevationFusion,watch source time rolled back, now %f, prev, %f",
                    e.startTime, fWatchEntries.front().startTime);
        reset();
    }
    pushBounded(fWatchEntries, e, kWatchQueueSize);
    // Pairs the sample with the latest location if that is less than 2.56 s older. A sample at
    // 100.0 s takes a location from 97.5 s but not one from 97.4 s, which leaves an invalid entry
    // in its place.
    pushBounded(fPairedLocations,
                e.startTime - fLatestLocation.startTime < kPairingWindow ? fLatestLocation : invalidEntry(),
                kWatchQueueSize);
    while (!fRecentLocations.empty() &&
           e.startTime - fRecentLocations.front().startTime > kRecentLocationWindow)
        fRecentLocations.pop_front();
    const QJOdometerEntry& paired = fPairedLocations.back();
    // The residual is ground altitude less barometric climb, in metres, and stays constant while
    // both agree. Ground at 120 m with 1500 cm climbed gives 105; 123 m with 1800 cm gives 105
    // again.
    fDemResiduals.addSample(isValid(paired) ? paired.groundAltitude - netChange(fWatchEntries.back()) / 100.0
                                            : kInvalid);
    // Must come before the tick: source selection and the case counters both read the availability
    // set here.
    updateSourceAvailability();
    if (fWatchEntries.size() >= 2) {
        const size_t n = fWatchEntries.size();
        pushBounded(fBaroDeltas, (netChange(fWatchEntries[n - 1]) - netChange(fWatchEntries[n - 2])) / 100.0,
                    kDeltaQueueSize);
    }
    if (fPairedLocations.size() >= 2) {
        const size_t n = fPairedLocations.size();
        const auto& newest = fPairedLocations[n - 1];
        const auto& previous = fPairedLocations[n - 2];
        // Needs both ends valid; otherwise the marker goes in, so this queue grows in step with
        // the barometric deltas.
        pushBounded(fDemDeltas,
                    isValid(newest) && isValid(previous) ? newest.groundAltitude - previous.groundAltitude
                                                         : kInvalid,
                    kDeltaQueueSize);
    }
    return tick();
}

QJElevationChangeEntry QJWorkoutElevationFusion::feedPhoneBaroElevation(const QJElevationChangeEntry& e) {
    fPhoneSourceActive = true;
    if (!fPhoneEntries.empty() && (e.startTime <= fPhoneEntries.back().startTime ||
                                   e.startTime - fPhoneEntries.back().startTime > kMaxSampleGap)) {
        PVLOG_ERROR(workoutLog(), "WorkoutElevationFusion,phone source time rolled back, now %f, prev, %f",
                    e.startTime, fPhoneEntries.front().startTime);
        reset();
        // The reset has just cleared this flag, yet the sample in hand comes from the phone.
        fPhoneSourceActive = true;
    }
    pushBounded(fPhoneEntries, e, kPhoneQueueSize);
    // Set only for the length of this tick, so fuseElevation can tell a new phone sample from a
    // watch tick that also selects the phone.
    fPhoneTick = true;
    auto out = tick();
    fPhoneTick = false;
    return out;
}

void QJWorkoutElevationFusion::updateSourceAvailability() {
    fDemAvailable = !fPairedLocations.empty() && isValid(fPairedLocations.back());
    PVLOG_DEBUG(workoutLog(),
                "WorkoutElevationFusion,BaroQuality,%d,DEMSourceAvailable,%d,GPSSourceAvailable,%d",
                fWatchEntries.empty() ? 0 : int(fWatchEntries.back().pressureQuality), int(fDemAvailable), 0);
}

// The first matching rule wins. Once a phone sample has arrived, the phone stays selected until a
// reset. Otherwise good pressure selects the watch, bad pressure the DEM or nothing, and any other
// quality is settled by comparing the two. Sets fLimitRise as a side effect for fuseElevation.
int32_t QJWorkoutElevationFusion::selectSource() {
    fLimitRise = false;
    if (fPhoneSourceActive)
        return kQJElevationSourcePhone;
    if (fWatchEntries.empty())
        return kQJElevationSourceNone;
    // Without this capability the watch is used whatever its pressure quality.
    if (!QJPlatformInfo::motionCaps().watchElevation())
        return kQJElevationSourceWatch;
    const uint8_t quality = fWatchEntries.back().pressureQuality;
    if (quality == kQualityGood)
        return kQJElevationSourceWatch;
    if (quality == kQualityBad) {
        if (!fDemAvailable)
            return kQJElevationSourceNone;
        fLimitRise = true;
        return kQJElevationSourceDEM;
    }
    if (!fDemAvailable) {
        // Neither the pressure nor a ground altitude vouches for the reading, so it is used with
        // its rise capped.
        fLimitRise = true;
        return kQJElevationSourceWatch;
    }
    // The agreement check must run first: it updates the state that the case counters read later.
    // The variability check runs only if it fails.
    if (baroAgreesWith() || baroLessVariable())
        return kQJElevationSourceWatch;
    return kQJElevationSourceDEM;
}

// Compares the spread of the last 11 residuals with a threshold. With fewer samples it returns
// false and leaves the stored agreement as it was.
bool QJWorkoutElevationFusion::baroAgreesWith() {
    const auto& samples = fDemResiduals.samples();
    if (samples.size() < kAgreementSamples)
        return false;
    size_t valid = 0;
    // Starting at the opposite extremes lets the first valid residual set both.
    double lo = DBL_MAX, hi = kInvalid;
    for (size_t i = samples.size() - kAgreementSamples; i < samples.size(); ++i) {
        if (samples[i] == kInvalid)
            continue;
        ++valid;
        lo = std::min(lo, samples[i]);
        hi = std::max(hi, samples[i]);
    }
    const double spread = valid > 0 ? hi - lo : 0.0;
    // Hysteresis keeps the choice from flickering: a spread of 2.7 m upholds an existing agreement
    // but does not start one.
    const double threshold = fBaroAgreementState ? 2.95 : 2.55;
    fBaroAgreementState = spread < threshold;
    // With no valid residual the spread is 0 and the state turns true, so the answer also demands
    // at least three valid ones.
    fBaroAgrees = fBaroAgreementState && valid > 2;
    double median = 0;
    fDemResiduals.getMedian(median);
    PVLOG_DEBUG(workoutLog(),
                "WorkoutElevationFusion,ResidualCheck,agree,%d,max-min,%f,median,%f,residual,%f",
                int(fBaroAgrees), spread, median, samples.back());
    return fBaroAgrees;
}

bool QJWorkoutElevationFusion::baroLessVariable() const {
    if (fBaroDeltas.empty() || fDemDeltas.empty())
        return false;
    // The paired positions of the two queues (they grow together). Each source's spread is taken over its
    // own valid deltas: a barometric delta always is, a DEM delta is unless it carries the marker.
    const size_t n = std::min(fBaroDeltas.size(), fDemDeltas.size());
    // Aligns both queues at their newest ends: with sizes 8 and 6, the first starts at index 2 and
    // the second at 0.
    const size_t baroOffset = fBaroDeltas.size() - n, demOffset = fDemDeltas.size() - n;
    auto deviation = [n](const std::deque<double>& deltas, size_t offset) {
        double sum = 0;
        size_t count = 0;
        for (size_t i = 0; i < n; ++i)
            if (deltas[offset + i] != kInvalid) {
                sum += deltas[offset + i];
                ++count;
            }
        double total = 0;
        if (count > 0) {
            const double mean = sum / double(count);
            for (size_t i = 0; i < n; ++i)
                if (deltas[offset + i] != kInvalid)
                    total += std::fabs(deltas[offset + i] - mean);
        }
        // A sum, not an average, so it grows with the number of valid deltas. Deltas 0, 1 and 2
        // have mean 1 and give 2. Without valid deltas it is 0.
        return total;
    };
    const double b = deviation(fBaroDeltas, baroOffset), d = deviation(fDemDeltas, demOffset);
    PVLOG_DEBUG(workoutLog(), "WorkoutElevationFusion,VariabilityCheck,Baro,%f,Source,%f", b, d);
    // The barometer gets 1.5 m of slack: with 2 against 0 the DEM wins, with 1.4 against 0 the
    // barometer does.
    return b < d + 1.5;
}

QJElevationChangeEntry QJWorkoutElevationFusion::tick() {
    const int32_t source = selectSource();
    const auto& queue = source == kQJElevationSourcePhone ? fPhoneEntries : fWatchEntries;
    // Keeps the fused time from running backwards. If a rollback leaves the fused entry at 100 s
    // and samples resume at 90 s, it is returned unchanged, with no tick counted and no switch of
    // source, until a sample reaches 100 s.
    if (fFusedEntry.startTime != 0 && !queue.empty() && fFusedEntry.startTime > queue.back().startTime) {
        PVLOG_ERROR(
            workoutLog(),
            "WorkoutElevationFusion,unexpected timestamp on source switch,fElevationWatch.startTime,%f",
            queue.back().startTime);
        return fFusedEntry;
    }
    // Must precede the update of fCurrentSource, which here still names the previous tick's source
    // and decides whether a change may be taken across a switch.
    fuseElevation(source);
    if (source != fCurrentSource) {
        const int32_t from = fCurrentSource;
        const bool baroDem =
            (from == kQJElevationSourceWatch && source == kQJElevationSourceDEM) ||
            (from == kQJElevationSourceDEM && source == kQJElevationSourceWatch);
        if (baroDem)
            ++fStatistics[kTransBaroDEM];
        else if (source == kQJElevationSourceGPS)
            ++fStatistics[kTransToGPS];
        else if (source == kQJElevationSourceNone) {
            // Only some switches are counted; going from the phone to none, or from none to any
            // source but GPS, adds to no transition counter.
            if (from == kQJElevationSourceWatch)
                ++fStatistics[kTransBaroToNone];
            else if (from == kQJElevationSourceDEM)
                ++fStatistics[kTransDEMToNone];
            else if (from == kQJElevationSourceGPS)
                ++fStatistics[kTransGPSToNone];
        }
        fCurrentSource = source;
    }
    return fFusedEntry;
}

// Works out the height change of this tick in centimetres, adds it to the fused totals and counts
// the case. A change needs two samples of the same source, so the first sample after a reset adds
// nothing.
void QJWorkoutElevationFusion::fuseElevation(int32_t source) {
    double h = 0;
    auto count = [this](Counter c) { ++fStatistics[c]; };
    const size_t watch = fWatchEntries.size(), paired = fPairedLocations.size();
    auto demChange = [&] {
        // Ground altitudes are in metres, so the change is scaled to centimetres. Needs at least
        // two paired entries, which callers check first.
        return (fPairedLocations[paired - 1].groundAltitude - fPairedLocations[paired - 2].groundAltitude) *
               100.0;
    };
    switch (source) {
    // The phone must also have been the previous source, so its first sample only sets the
    // baseline. These ticks count toward the total but under no case.
    case kQJElevationSourcePhone:
        // Only a phone sample brings a phone change: a watch sample meanwhile would count it again.
        if (fPhoneTick && fCurrentSource == kQJElevationSourcePhone && fPhoneEntries.size() >= 2)
            h = netChange(fPhoneEntries.back()) - netChange(fPhoneEntries[fPhoneEntries.size() - 2]);
        break;
    case kQJElevationSourceWatch: {
        if (watch < 2) {
            count(kNone);
            break;
        }
        const uint8_t previous = fWatchEntries[watch - 2].pressureQuality;
        const uint8_t newest = fWatchEntries[watch - 1].pressureQuality;
        // A difference from a bad reading would carry its error into the totals. When leaving the
        // DEM, the ground altitude bridges this one step; otherwise the step is dropped.
        if (previous == kQualityBad) {
            if (fCurrentSource == kQJElevationSourceDEM && paired >= 2 &&
                isValid(fPairedLocations[paired - 1]) && isValid(fPairedLocations[paired - 2])) {
                h = demChange();
                count(kDEMBaroBad);
            } else {
                count(kNone);
            }
            break;
        }
        h = netChange(fWatchEntries[watch - 1]) - netChange(fWatchEntries[watch - 2]);
        if (newest == kQualityGood)
            count(kBaroGood);
        else if (newest == kQualityUnknown)
            count(!fDemAvailable ? kBaroUnkNoDEM : fBaroAgrees ? kBaroUnkDEMAgree : kBaroUnkDEMDisagree);
        break;
    }
    case kQJElevationSourceDEM: {
        const bool previousValid = paired >= 2 && isValid(fPairedLocations[paired - 2]);
        // The DEM may take over from the watch at once when both paired altitudes are valid,
        // because the step between them is then known. Coming from any other source, the first
        // tick adds nothing.
        if (paired >= 2 && isValid(fPairedLocations[paired - 1]) &&
            (fCurrentSource == kQJElevationSourceDEM ||
             (fCurrentSource == kQJElevationSourceWatch && previousValid))) {
            h = demChange();
            count(!fWatchEntries.empty() && fWatchEntries.back().pressureQuality == kQualityBad
                      ? kDEMBaroBad
                      : kDEMBaroUnk);
        } else {
            count(kNone);
        }
        break;
    }
    case kQJElevationSourceGPS: {
        const uint8_t q = fWatchEntries.empty() ? 0 : fWatchEntries.back().pressureQuality;
        count(q == kQualityGood ? kGPSBaroGood : q == kQualityBad ? kGPSBaroBad : kGPSBaroUnk);
        break;
    }
    default:
        count(kNone);
        break;
    }
    // A difference against the marker overflows to infinity when scaled to centimetres. Let
    // through, it would pin a counter at its maximum for good.
    if (!std::isfinite(h))
        h = 0;
    // Caps rises only: 650 cm becomes 400, while a drop of 650 passes whole.
    if (fLimitRise && h > kRiseLimit)
        h = kRiseLimit;
    ++fStatistics[kTicks];
    fFusedEntry.source = source;
    addHeight(fFusedEntry, h);
    const auto& queue = source == kQJElevationSourcePhone ? fPhoneEntries : fWatchEntries;
    // The fused entry is dated by the sample it took: its start and its end (clients read the end from
    // the timestamp; left at 0 it would end before it began).
    if (!queue.empty()) {
        fFusedEntry.startTime = queue.back().startTime;
        fFusedEntry.timestamp = queue.back().timestamp;
    }
    PVLOG_DEBUG(workoutLog(), "WorkoutElevationFusion,source,%d,deltaH,%f", source, h);
}

// Leaves fFusedEntry and the statistics alone, so the totals go on across a gap. The fused time
// survives too, which the time check in tick depends on.
void QJWorkoutElevationFusion::reset() {
    fPairedLocations.clear();
    fWatchEntries.clear();
    fRecentLocations.clear();
    fPhoneEntries.clear();
    fDemResiduals.reset();
    fBaroDeltas.clear();
    fDemDeltas.clear();
    fDemAvailable = false;
    fCurrentSource = kQJElevationSourceNone;
    fLatestLocation = {};
    fBaroAgreementState = false;
    fBaroAgrees = false;
    fLimitRise = false;
    fPhoneSourceActive = false;
}

void QJWorkoutElevationFusion::logAndClearStatistics(int32_t workoutType) {
    auto& s = fStatistics;
    // Also guards the division by the tick count below.
    if (s[kTicks] > 0) {
        PVLOG_INFO(
            workoutLog(),
            "WorkoutElevationFusion,WorkoutType,%d,BaroGood,%d,BaroUnkDEMAgree,%d,DEMBaroUnk,%d,"
            "BaroUnkDEMDisagree,%d,BaroUnkNoDEM,%d,DEMBaroBad,%d,None,%d,GPSBaroGood,%d,GPSBaroUnk,%d,"
            "GPSBaroBad,%d,GPSUnvailBaroGood,%d,GPSUnvailBaroUnk,%d,GPSUnvailBaroBad,%d,TransBaroDEM,%d,"
            "TransToGPS,%d,TransBaroToNone,%d,TransDEMToNone,%d,TransGPSToNone,%d",
            workoutType, int(s[kBaroGood]), int(s[kBaroUnkDEMAgree]), int(s[kDEMBaroUnk]),
            int(s[kBaroUnkDEMDisagree]), int(s[kBaroUnkNoDEM]), int(s[kDEMBaroBad]), int(s[kNone]),
            int(s[kGPSBaroGood]), int(s[kGPSBaroUnk]), int(s[kGPSBaroBad]), int(s[kGPSUnvailBaroGood]),
            int(s[kGPSUnvailBaroUnk]), int(s[kGPSUnvailBaroBad]), int(s[kTransBaroDEM]), int(s[kTransToGPS]),
            int(s[kTransBaroToNone]), int(s[kTransDEMToNone]), int(s[kTransGPSToNone]));
        QJElevationFusionStats stats;
        stats.ticks = s[kTicks];
        // Copies consecutive counters starting at kBaroGood, so the order of the Counter values
        // must match the order of the cases. Rounding up keeps rare cases visible: 3 of 40 ticks
        // give 52.5 and so 53, and 1 of 1000 gives 0.7 and so 1.
        for (int i = 0; i < QJElevationFusionStats::kCases; ++i)
            stats.cases[size_t(i)] =
                uint32_t(std::ceil(double(s[size_t(kBaroGood + i)]) * 700.0 / double(s[kTicks])));
        QJFitnessTrackingMTX::instance().setElevationFusionStats(stats);
    }
    // Clears the transition counters as well, even when no tick was counted.
    s.fill(0);
}
