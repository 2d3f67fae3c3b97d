/*
 * Gathers one metrics record per workout session and submits it when the session's reports are
 * complete. Reporters call the setters and adders from their own threads, and each call becomes a
 * block on one serial queue that guards the shared State. feedWorkoutEvent opens and closes the
 * session; the end event, the VO2 max report and the stride report each set a flag, and
 * maybeSubmit acts once all three are set, in whatever order they came. submitSessionStats then
 * turns the raw sums into percentages and differences, and reset clears the state for the next
 * session. An "other" workout first waits for a health store query that may label it.
 */
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxStats.h"
#include "Daemon/Motion/Swimming/QJSwimSessionStats.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/density.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace ba = boost::accumulators;

namespace {

PVLogRef mtxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "MTX");
    return log;
}
// MTX_LOG pastes a line end to its format for this log, so the format must be a string literal.
// The macro also evaluates its arguments once per log, so they must have no side effects.
PVLogRef legacyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}
// Every line goes to the unified log and, with a line end, to the legacy log.
#define MTX_LOG(type, fmt, ...)                                                                              \
    do {                                                                                                     \
        PVLOG_WITH_TYPE(mtxLog(), type, fmt, __VA_ARGS__);                                                   \
        PVLOG_WITH_TYPE(legacyLog(), type, fmt "\n", __VA_ARGS__);                                           \
    } while (0)

// The largest finite value marks "not set" and is compared exactly. Pressures need the float
// version: the largest float is a different number from the largest double, so the two marks
// cannot be exchanged.
constexpr double kUnsetTime = std::numeric_limits<double>::max();
constexpr double kUnsetPosition = std::numeric_limits<double>::max();
constexpr float kUnsetPressure = std::numeric_limits<float>::max();
constexpr double kLongSession = 1200;
// A pause that follows a resume by less than this many seconds counts the resume as false.
constexpr float kFalseResume = 5.76f;
constexpr double kHealthQueryDelay = 30;
constexpr const char* kWorkoutAppDomain = "com.veltrix.Workout";

using Histogram =
    ba::accumulator_set<double, ba::stats<ba::tag::count, ba::tag::min, ba::tag::max, ba::tag::density>>;

// Seeding with 0.5 and 10.0 fixes the bins: an underflow bin, 18 bins of 9.5/18 from 0.5, an overflow bin.
Histogram seededHistogram() {
    // With a cache of two samples the bin edges are settled as soon as both seeds are in, so real
    // intervals cannot move them. The seeds remain in the counts: a histogram without any interval
    // still has a sample count of 2.
    Histogram h(ba::tag::density::num_bins = 18, ba::tag::density::cache_size = 2);
    h(0.5);
    h(10.0);
    return h;
}

// A bin's density is its count over the sample count; their product lands a hair off a whole count
// (15 of 22 gives 14.999...), so it is rounded, not truncated, back to the count.
void appendBins(const Histogram& h, std::vector<uint32_t>& out) {
    // Appends underflow, the 18 regular bins and overflow, so 20 numbers per histogram and 80 for
    // the four. An interval of 4.5 s lands in the eighth regular bin (about 4.19 to 4.72), which
    // is offset 8; in histogram 2 that is position 48 of the whole list.
    const double n = double(ba::count(h));
    for (const auto& bin : ba::density(h))
        out.push_back(uint32_t(std::llround(bin.second * n)));
}

// Positions, pressures and the reporters' figures may be non-finite or out of range: the record's
// integers saturate (NaN gives 0) rather than take an undefined conversion.
int32_t toInt32(double v) {
    if (std::isnan(v))
        return 0;
    // The conversion cuts off the fraction, so callers that want the nearest whole number round
    // first. Both limits are exact in a double, so the clamped value always fits.
    return int32_t(std::clamp(v, double(std::numeric_limits<int32_t>::min()),
                              double(std::numeric_limits<int32_t>::max())));
}
uint32_t toUInt32(double v) {
    if (std::isnan(v))
        return 0;
    return uint32_t(std::clamp(v, 0.0, double(std::numeric_limits<uint32_t>::max())));
}

// Rounds half away from zero: 3 of 8 is 37.5 and gives 38. Callers check for a zero whole first
// and choose the result themselves.
int32_t percent(float part, float whole) {
    return toInt32(std::round(part * 100.0f / whole));
}

// Maps workout types to the record's own types, with three columns for the location. The 7s apply
// when the resource has no usable "Unlisted" entry.
struct WorkoutTable {
    struct Row {
        std::vector<int32_t> types;
        std::array<int32_t, 3> mapped{};
    };
    std::vector<Row> rows;
    std::array<int32_t, 3> unlisted{7, 7, 7};
};

// Leaves out untouched when the entry is not a number or does not fit in 32 bits.
bool integerAt(const PVArrayRef& array, size_t i, int32_t& out) {
    int64_t v = 0;
    auto number = PVCast<PVNumber>(array->valueAt(i));
    if (!number || !number->getSInt64(v) || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = int32_t(v);
    return true;
}

bool triple(const PVArrayRef& array, std::array<int32_t, 3>& out) {
    if (!array || array->count() != 3)
        return false;
    for (size_t i = 0; i < 3; ++i)
        if (!integerAt(array, i, out[i]))
            return false;
    return true;
}

// Falls back rather than fails: without a readable file the table has no rows, and each workout
// type maps to 7.
WorkoutTable readWorkoutTable() {
    WorkoutTable table;
    const std::string path = PVResources::path("Motion/FitnessSessionWorkoutTypes.plist");
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
    if (!root) {
        PVLOG_FAULT(mtxLog(), "could not read the fitness-session workout types from %{public}s",
                    path.c_str());
        return table;
    }
    triple(root->valueForKeyAs<PVArray>("Unlisted"), table.unlisted);
    if (auto rows = root->valueForKeyAs<PVArray>("Rows"))
        for (size_t i = 0; i < rows->count(); ++i) {
            auto entry = PVCast<PVDictionary>(rows->valueAt(i));
            WorkoutTable::Row row;
            auto types = entry ? entry->valueForKeyAs<PVArray>("WorkoutTypes") : nullptr;
            // A row lacking its types, or without exactly three integers in "Mapped", is skipped
            // whole; below, a bad entry among the types is dropped on its own.
            if (!types || !triple(entry->valueForKeyAs<PVArray>("Mapped"), row.mapped))
                continue;
            for (size_t t = 0; t < types->count(); ++t)
                if (int32_t v = 0; integerAt(types, t, v))
                    row.types.push_back(v);
            table.rows.push_back(std::move(row));
        }
    return table;
}

} // namespace

// Location type 1 picks the first column, 2 the second and anything else the third. The first row
// that lists the type wins, so a duplicate further down has no effect. The table is read once, at
// the first call, and kept for the life of the process.
int32_t QJFitnessTrackingMTX::mappedWorkoutType(int32_t workoutType, int32_t locationType) {
    static const WorkoutTable table = readWorkoutTable();
    const size_t column = locationType == 1 ? 0 : locationType == 2 ? 1 : 2;
    for (const auto& row : table.rows)
        for (int32_t type : row.types)
            if (type == workoutType)
                return row.mapped[column];
    return table.unlisted[column];
}

// The collector's working data, to be touched on the queue alone once the constructor is done.
// Blocks and the notification observer hold its address, so it is reset or assigned in place and
// never replaced by another object.
struct QJFitnessTrackingMTX::State {
    Record record;
    double minSessionLength = 300;
    bool wheelchairDataAllowed = false;

    std::array<uint8_t, 16> sessionId{};
    double sessionStart = kUnsetTime, sessionEnd = kUnsetTime;
    // The three conditions for submission. maybeSubmit needs all of them, and reset() clears them
    // together.
    bool vo2MaxReady = false, strideStatsReady = false, sessionEnded = false;

    // The current connection state lives across sessions; the two "Qualified" flags record whether
    // it held at the start or at some point during the session, which decides how the altitude
    // change is reported.
    bool companionConnected = false, companionQualifies = false;
    bool companionQualifiedAtStart = false, companionQualifiedDuringSession = false;
    // connectedTime holds the closed stretches of connection within the session; the stretch still
    // open is measured from lastConnectionChange when the record is built.
    double lastConnectionChange = 0, connectedTime = 0;
    std::string modelId;

    int32_t calorimetryRecords = 0;
    // Positions are fixed by the targets array in submitSessionStats; a new count has to be added
    // at the same place in both.
    std::array<int32_t, 11> counts{};
    float hrKcal = 0, wrKcal = 0;
    int32_t metsSum = 0, gradeMetsSum = 0;
    std::array<int32_t, 5> strokes{}; // styles 1 to 5
    int32_t nonSwimmingEpochs = 0;
    // Running count, mean and sum of squared deviations, from which the deviation follows without
    // keeping the samples.
    int64_t metDiffCount = 0;
    double metDiffMean = 0, metDiffM2 = 0;
    bool hasFusionSummary = false;
    QJStrideCalibrationSessionMetrics fusion;
    int64_t phoneElevation = 0, watchElevation = 0;
    WorkoutEvent lastPauseResume;
    // Tells a missing previous event from a stored one, as lastPauseResume has a value either way.
    bool hasPauseResume = false;
    // pause-to-pause, pause-to-resume, resume-to-pause, resume-to-resume
    std::array<Histogram, 4> histograms{seededHistogram(), seededHistogram(), seededHistogram(),
                                        seededHistogram()};
    double firstLat = kUnsetPosition, firstLon = kUnsetPosition, lastLat = kUnsetPosition,
           lastLon = kUnsetPosition, firstAlt = kUnsetPosition, lastAlt = kUnsetPosition;
    float firstPressure = kUnsetPressure, lastPressure = kUnsetPressure, meanPressure = 0;
    int64_t pressureCount = 0;
    float firstWeather = kUnsetPressure, lastWeather = kUnsetPressure;
    bool autoPause = false;

    bool hasHealthStore = false; // the device keeps health data
    std::shared_ptr<PVDispatchTimerSource> healthTimer;

    // True from the start event until reset(), so it remains true after the end event while the
    // other reports are awaited.
    bool inSession() const { return sessionStart != kUnsetTime; }
    void reset();
    void refreshWheelchairPermission();
    void readSettings();
    void startSession(int32_t workoutType, int32_t locationType, const std::shared_ptr<PVDispatchQueue>& q);
    // atStart: a new session is starting, so a complete record cannot wait for the health store.
    void maybeSubmit(const std::shared_ptr<PVDispatchQueue>& queue, bool atStart = false);
    void submitSessionStats();
    void describe() const;
    void queryForWorkoutType();
    void cancelHealthTimer() {
        if (healthTimer)
            healthTimer->cancel();
        healthTimer.reset();
    }
};

// Clears field by field, because some fields must survive. A field added to State for one session
// has to be cleared here too, or it leaks into the next record.
void QJFitnessTrackingMTX::State::reset() {
    // The session UUID, the companion state, companionQualifiedAtStart, the auto-pause value, the
    // wheelchair permission and minSessionLength survive a reset.
    record = Record{};
    vo2MaxReady = strideStatsReady = sessionEnded = false;
    sessionStart = sessionEnd = kUnsetTime;
    connectedTime = 0;
    calorimetryRecords = 0;
    counts = {};
    hrKcal = wrKcal = 0;
    metsSum = gradeMetsSum = 0;
    strokes = {};
    nonSwimmingEpochs = 0;
    metDiffCount = 0;
    metDiffMean = metDiffM2 = 0;
    hasFusionSummary = false;
    fusion = {};
    phoneElevation = watchElevation = 0;
    lastPauseResume = {};
    hasPauseResume = false;
    // The accumulators have no way to drop samples, so each histogram is replaced by a freshly
    // seeded one with the same bins.
    for (auto& h : histograms)
        h = seededHistogram();
    firstLat = firstLon = lastLat = lastLon = firstAlt = lastAlt = kUnsetPosition;
    firstPressure = lastPressure = kUnsetPressure;
    meanPressure = 0;
    pressureCount = 0;
    firstWeather = lastWeather = kUnsetPressure;
    companionQualifiedDuringSession = false;
}

void QJFitnessTrackingMTX::State::readSettings() {
    hasHealthStore = PVHealthStore::isHealthDataAvailable();
    // Set before the lookup, so the 300 s hold when there are no settings to ask.
    minSessionLength = 300;
    if (auto settings = QJMotionCore::getSettings())
        settings->getDouble("MinSessionLengthMTX", minSessionLength);
}

void QJFitnessTrackingMTX::State::refreshWheelchairPermission() {
    wheelchairDataAllowed = PVManagedConfiguration::isWheelchairDataSubmissionAllowed();
    // The local setting is consulted just when the managed configuration says no. It can therefore
    // grant the permission but not withdraw one already given.
    if (!wheelchairDataAllowed)
        if (auto settings = QJMotionCore::getSettings())
            settings->getBool("EnableWheelchairMTXCollection", wheelchairDataAllowed);
}

void QJFitnessTrackingMTX::State::startSession(int32_t workoutType, int32_t locationType,
                                               const std::shared_ptr<PVDispatchQueue>& queue) {
    connectedTime = 0;
    // Stores the mapped type, not the raw one. Later tests such as workout 1, 11 or 12 refer to
    // this mapped value, whereas the check for 17 and 18 below uses the raw type.
    record.workout = mappedWorkoutType(workoutType, locationType);
    // Running and cycling sessions read the auto-pause preference (the collapse of 25 and 26 to 0 cannot
    // reach either type).
    if (workoutType == 17 || workoutType == 18)
        queue->async([this] {
            auto value = PVCast<PVBoolean>(
                PVPreferences::copyAppValue("EnableAutoPause", kWorkoutAppDomain, "mobile"));
            // If the preference is absent or not a boolean, autoPause keeps the value from before.
            if (value)
                autoPause = value->value();
        });
}

// Called after each of the three conditions is set, so the last to arrive triggers the submission
// and the earlier calls return here. A new start calls it as well, to flush a record that is
// complete but still waiting.
void QJFitnessTrackingMTX::State::maybeSubmit(const std::shared_ptr<PVDispatchQueue>& queue, bool atStart) {
    if (!vo2MaxReady || !strideStatsReady || !sessionEnded)
        return;
    // Only mapped type 1 needs the label from the health store. The others go out at once, and
    // reset() then clears the flags so that a later report does not submit the same session twice.
    if (record.workout != 1) {
        submitSessionStats();
        reset();
        return;
    }
    // A repeated report can bring us here while a wait is already running; the old timer is
    // dropped so that just one query follows.
    cancelHealthTimer();
    // A new start would take over the session's times and counters while the wait ran, and both records
    // would be lost: ask the store now.
    if (atStart) {
        queryForWorkoutType();
        return;
    }
    // An "other" workout (record type 1) waits for the health store to record the watch's workout, whose
    // activity type labels it.
    healthTimer = PVDispatchTimerSource::create(queue);
    healthTimer->setEventHandler([this] { queryForWorkoutType(); });
    healthTimer->setTimer(PVDispatchTimeAfter(int64_t(kHealthQueryDelay * 1e9)), 0, 0);
    healthTimer->resume();
}

void QJFitnessTrackingMTX::State::queryForWorkoutType() {
    // Without a health store the session goes out unlabelled.
    if (hasHealthStore) {
        const auto answer = PVHealthStore::queryWorkoutSamples(sessionStart, sessionEnd, true, 1);
        if (answer.error == PVHealthStore::kErrorDatabaseInaccessible) {
            MTX_LOG(kPVLogTypeDebug, "#Warning Vitara Inaccessible error,%ld", answer.error);
            return;
        }
        if (answer.error != 0) {
            MTX_LOG(kPVLogTypeError, "#Warning Vitara query error,%ld", answer.error);
            return;
        }
        std::vector<int32_t> preferred;
        // Samples from other sources are ignored. The label is set when exactly one preferred
        // sample is left: with none, or with two or more, the choice would be unclear and the
        // record goes out without a label.
        for (const auto& sample : answer.samples)
            if (sample.fromPreferredSource)
                preferred.push_back(sample.activityType);
        if (preferred.size() == 1) {
            MTX_LOG(kPVLogTypeDebug, "Setting otherWorkoutLabel: %d", preferred[0]);
            record.otherWorkoutLabel = preferred[0];
        }
    }
    submitSessionStats();
    reset();
}

// Computes the derived fields from the raw sums and submits the record if the session qualifies.
// The raw sums are left for reset(), which the callers run afterwards whether or not the record
// was sent.
void QJFitnessTrackingMTX::State::submitSessionStats() {
    Record& r = record;
    r.timestamp = PVAbsoluteTimeGetCurrent();
    const double length = sessionEnd - sessionStart;
    // Closes the stretch of connection that is still open. For a session from 1000 to 2000 with a
    // companion connected since 1400, this adds 600 and idsAvail becomes 60. The max() keeps time
    // before the session out.
    if (companionConnected)
        connectedTime += sessionEnd - std::max(lastConnectionChange, sessionStart);
    // If both times are zero the quotient is NaN, which toInt32 turns into 0.
    r.idsAvail = toInt32(connectedTime / length * 100);
    connectedTime = 0;
    r.companion = companionConnected;
    r.pairedModelId = modelId;
    // With no calorimetry records there is nothing to divide by, and the shares keep the defaults
    // of a new record.
    if (calorimetryRecords > 0) {
        const float n = float(calorimetryRecords);
        // The order has to match the counts array that addCalorimetryCounts receives, since values
        // are assigned by position.
        int32_t* targets[11] = {&r.GPS,
                                &r.PedGPSAvailable,
                                &r.HRUtil,
                                &r.loadUtil,
                                &r.defaultUtil,
                                &r.PedCalibrated,
                                &r.PaceFail,
                                &r.SeshUp,
                                &r.SeshDown,
                                &r.SeshGPSSourceWatch,
                                &r.SeshGPSSourcePhone};
        for (size_t i = 0; i < counts.size(); ++i)
            *targets[i] = percent(float(counts[i]), n);
        // Stroke and swimming shares are filled for mapped type 11 alone. Swimming is the
        // complement of the non-swimming epochs: 4 of 40 records give 10 percent, so 90.
        if (r.workout == 11) {
            int32_t* styles[5] = {&r.Free, &r.Back, &r.Breast, &r.Butter, &r.Other}; // styles 1 to 5
            for (size_t i = 0; i < strokes.size(); ++i)
                *styles[i] = percent(float(strokes[i]), n);
            r.Swimming = 100 - percent(float(nonSwimmingEpochs), n);
        }
    }
    const auto& calibration = JXPedometerTableRawSpeedToKValue::sharedInstance();
    r.walkAvail = calibration.isWalkCalibrationAvailable();
    r.runAvail = calibration.isRunCalibrationAvailable();
    // The excess of wrKcal over hrKcal in percent of hrKcal: 250 against 200 gives 25, and a
    // smaller wrKcal gives a negative figure. Without a positive hrKcal it is 0.
    r.WRHR = hrKcal > 0 ? toInt32(std::round((wrKcal - hrKcal) * 100.0f / hrKcal)) : 0;
    // The total is the divisor of all five shares, so a summary with a total of 0 is treated like
    // a missing one.
    if (hasFusionSummary && fusion.total > 0) {
        auto share = [&](double d) { return toInt32(std::round(d * 100 / fusion.total)); };
        r.DistTrackUsed = share(fusion.success);
        r.DistTrackInvalidGradient = share(fusion.gradient);
        r.DistTrackInvalidGain = share(fusion.gain);
        r.DistTrackInvalidSpeed = share(fusion.speed);
        r.DistTrackInvalidLength = share(fusion.length);
    }
    r.SeshDuration = 0;
    // Whole minutes rounded up to tens, with 70 for anything above an hour: 1490 s is 24 minutes
    // and gives 30, 60 minutes stay 60, and 61 give 70. Less than one full minute gives 0.
    if (r.workout >= 2 && r.workout <= 5) {
        const int64_t m = int64_t(std::llround(length)) / 60;
        r.SeshDuration = m == 0 ? 0 : m > 60 ? 70 : int32_t((m + 9) / 10 * 10);
    }
    // The deviation divides by the count less one, so it needs two samples; with fewer it is
    // reported as 0.
    r.PedMetSourceDiffMean = metDiffCount == 0 ? 0.0f : float(metDiffMean);
    r.PedMetSourceDiffDeviation =
        metDiffCount < 2 ? 0.0f : float(std::sqrt(metDiffM2 / double(metDiffCount - 1)));
    if (metsSum > 0)
        r.SeshCaloriesFromGrade = toInt32(std::round(double(gradeMetsSum) * 100 / double(metsSum)));
    r.autoPauseEnabled = autoPause;
    // Emptied first because appendBins adds to the end. The four histograms follow in array order,
    // and a reader can tell them apart by position alone.
    r.pauseResumeHistogram.clear();
    for (const auto& h : histograms)
        appendBins(h, r.pauseResumeHistogram);
    r.isLongSession = length > kLongSession;
    // Integer division drops the remainder towards zero: 1550 against 1200 gives 3, and the
    // reverse gives -3.
    r.ElevationError = (watchElevation - phoneElevation) / 100;
    if (firstPressure != kUnsetPressure && lastPressure != kUnsetPressure)
        r.pressureChange = toInt32((double(lastPressure) - double(firstPressure)) / 10);
    // The extreme values are codes, not altitudes: the minimum says that a qualifying companion
    // was there at the start or during the session, the maximum that no usable altitude was seen.
    // The companion test comes first, so it wins when both apply.
    if (companionQualifiedAtStart || companionQualifiedDuringSession)
        r.gpsAltitudeChange = std::numeric_limits<int32_t>::min();
    else if (firstAlt == kUnsetPosition || lastAlt == kUnsetPosition)
        r.gpsAltitudeChange = std::numeric_limits<int32_t>::max();
    else
        r.gpsAltitudeChange = toInt32(lastAlt - firstAlt);
    // The maximum again stands for "unknown". A single weather reading also ends here, because the
    // first reading fills firstWeather and lastWeather needs a second one.
    r.weatherPressureChange = firstWeather == kUnsetPressure || lastWeather == kUnsetPressure
                                  ? std::numeric_limits<int32_t>::max()
                                  : toInt32((double(lastWeather) - double(firstWeather)) / 10);
    r.startEndDistance = 0;
    // NaN differs from the unset mark and would pass that comparison, so finiteness is tested
    // separately. If either test fails the distance remains 0.
    const bool finite = std::isfinite(firstLat) && std::isfinite(firstLon) && std::isfinite(lastLat) &&
                        std::isfinite(lastLon);
    if (firstLat != kUnsetPosition && lastLat != kUnsetPosition && finite)
        r.startEndDistance = toUInt32(
            QJDistanceCalc().calculateDistanceBetweenCoordinates(firstLat, firstLon, lastLat, lastLon, 0));
    r.meanPressure = toUInt32(double(meanPressure) / 10);
    // Type 12 needs the wheelchair permission, and the length must exceed the minimum: with the
    // default, 300 s exactly is too short. A record that fails is logged as "NOT" submitted and
    // not kept.
    const bool submitted = (r.workout != 12 || wheelchairDataAllowed) && length > minSessionLength;
    if (submitted) {
        QJDaemonStats::instance().submitMetric(r);
        describe();
    }
    MTX_LOG(kPVLogTypeDebug, "%{public}sSubmitted session stats; session length, %f", submitted ? "" : "NOT ",
            length);
}

// Called after submission only, so its lines show the derived values and not the raw sums. Values
// are matched to the format by position; a field added to one must be added at the same place in
// the other.
void QJFitnessTrackingMTX::State::describe() const {
    const Record& r = record;
    MTX_LOG(kPVLogTypeDebug,
            "MTX: workout:%d, companion:%d, %{public}s, GPS:%u, HR:%u, Onset:%d, HRUtil:%u, VO2Avail:%d, "
            "HRSrc:%d, VO2Cons:%u, PALStat:%d, VO2Stat:%d, loadUtil:%u, strideAvail:%u, walkAvail:%d, "
            "runAvail:%d, walkStat:%d, runStat:%d, VO2Grade:%d, idsAvail:%d, defaultUtil:%d, WRHR:%d, "
            "PedGPSAvailable:%d, DistTrackUsed:%d, DistTrackInvalidGradient:%d, DistTrackInvalidGain:%d, "
            "DistTrackInvalidSpeed:%d, DistTrackInvalidLength:%d, SeshDuration:%d, PedCalibrated:%d, "
            "PaceFail:%d, PedMetSourceDiff:%f, PedMetSourceDiff:%f, HrBoundsFail:%d, SeshUp:%d, "
            "SeshDown:%d, SeshCaloriesFromGrade:%d, SeshGPSSourcePhone:%d, SeshGPSSourceWatch:%d, "
            "ElevationError:%lld, HRSamplesValidMin: %d, HRSamplesValidMax: %d, METSamplesWithRecentHR: "
            "%d, METSamplesValidDelta: %d, VO2DeltaPercentage: %d, HRMetPairs: %d",
            r.workout, int(r.companion), r.pairedModelId.c_str(), unsigned(r.GPS), unsigned(r.HR), r.Onset,
            unsigned(r.HRUtil), int(r.VO2Avail), r.HRSrc, unsigned(r.VO2Cons), r.PALStat, r.VO2Stat,
            unsigned(r.loadUtil), unsigned(r.strideAvail), int(r.walkAvail), int(r.runAvail), r.walkStat,
            r.runStat, r.VO2Grade, r.idsAvail, r.defaultUtil, r.WRHR, r.PedGPSAvailable, r.DistTrackUsed,
            r.DistTrackInvalidGradient, r.DistTrackInvalidGain, r.DistTrackInvalidSpeed,
            r.DistTrackInvalidLength, r.SeshDuration, r.PedCalibrated, r.PaceFail,
            double(r.PedMetSourceDiffMean), double(r.PedMetSourceDiffDeviation), int(r.HrBoundsFail),
            r.SeshUp, r.SeshDown, r.SeshCaloriesFromGrade, r.SeshGPSSourcePhone, r.SeshGPSSourceWatch,
            (long long)r.ElevationError, r.HRSamplesValidMin, r.HRSamplesValidMax, r.METSamplesWithRecentHR,
            r.METSamplesValidDelta, r.VO2DeltaPercentage, r.HRMetPairs);
    MTX_LOG(kPVLogTypeDebug,
            "WorkoutElevationFusion,WorkoutType,%d,BaroGood,%d,BaroUnkDEMAgree,%d,DEMBaroUnk,%d,"
            "BaroUnkDEMDisagree,%d,BaroUnkNoDEM,%d,DEMBaroBad,%d,None,%d,GPSBaroGood,%d,GPSBaroUnk,%d,"
            "GPSBaroBad,%d,GPSUnvailBaroGood,%d,GPSUnvailBaroUnk,%d,GPSUnvailBaroBad,%d",
            r.workout, r.BaroGood, r.BaroUnkDEMAgree, r.DEMBaroUnk, r.BaroUnkDEMDisagree, r.BaroUnkNoDEM,
            r.DEMBaroBad, r.None, r.GPSBaroGood, r.GPSBaroUnk, r.GPSBaroBad, r.GPSUnvailBaroGood,
            r.GPSUnvailBaroUnk, r.GPSUnvailBaroBad);
    // The auto-pause and swimming lines are limited to the mapped types they concern, 4 and 5 for
    // the first and 11 for the second.
    if (r.workout == 4 || r.workout == 5)
        MTX_LOG(kPVLogTypeDebug, "Auto-pause: Enabled:%d, WillResume:%d, WillPause:%d, ResumeFalse:%d",
                int(r.autoPauseEnabled), r.WillResume, r.WillPause, r.ResumeFalse);
    if (r.workout == 11)
        MTX_LOG(kPVLogTypeDebug, "Swimmming: Free:%d, Breast:%d, Butter:%d, Back:%d, Other:%d, Swimming:%d",
                r.Free, r.Breast, r.Butter, r.Back, r.Other, r.Swimming);
    // The coarse location is the user's whereabouts: private.
    MTX_LOG(
        kPVLogTypeDebug,
        "WorkoutSessionStatistics,isStopAlertEnabled,%d,isStartAlertEnabled,%d,activtyTypeWhenStopDisabled,"
        "%d,activityTypeWhenStartDisabled,%d,coarseLocationLat,%{private}lld,coarseLocationLong,"
        "%{private}lld,timeSinceLastDetectedStopToWorkoutEnd,%f,numAlertsDetectedStops,%d,"
        "numStopAlertRetractions,%d,indoorOutdoorState,%d",
        int(r.isStopAlertEnabled), int(r.isStartAlertEnabled), r.activityTypeWhenStopDisabled,
        r.activityTypeWhenStartDisabled, (long long)r.coarseLocationLat, (long long)r.coarseLocationLong,
        r.timeSinceLastDetectedStopToWorkoutEnd, r.numAlertsDetectedStops, r.numStopAlertRetractions,
        r.indoorOutdoorState);
}

// ---- the collector ----

struct QJFitnessTrackingMTX::PressureLink {
    // The dispatcher's callback captures nothing, so the collector travels as the context pointer
    // and is cast back here.
    explicit PressureLink(QJFitnessTrackingMTX* owner)
        : dispatcher(
              [](const QJPressure::Sample* sample, void* context) {
                  static_cast<QJFitnessTrackingMTX*>(context)->onPressureSample(sample->pressure);
              },
              owner) {}
    CallbackDispatcher<QJPressure::Sample> dispatcher;
    // Null while not registered. Like the two fields below it, it is read and written inside
    // blocks given to QJMotionCore, not on the collector's queue.
    QJMotionNotifier* registeredWith = nullptr;
    QJMotionNotifier* testSource = nullptr;
    bool useTestSource = false;
};

// Asking twice for the same state does nothing, as registeredWith shows what is already in place.
// If there is no source or adding fails, it stays null and the next start tries again.
void QJFitnessTrackingMTX::followPressure(bool on) {
    PressureLink* link = fPressure.get();
    // Posted without waiting, as feedWorkoutEvent calls this from the collector's queue. Samples
    // come back through onQueueAsync, so neither side blocks on the other.
    QJMotionCore::runAsync([link, on] {
        if (on && !link->registeredWith) {
            // Only devices with a barometer have the filtered-pressure notifier; its spectators cost it
            // nothing it would not do anyway.
            QJMotionNotifier* source =
                link->useTestSource ? link->testSource : QJFilteredPressure::instance();
            if (source && source->addDispatcher(0, &link->dispatcher, -1))
                link->registeredWith = source;
        } else if (!on && link->registeredWith) {
            // Removal goes to the notifier that took the registration, even if the choice of
            // source has changed since.
            link->registeredWith->removeDispatcher(0, &link->dispatcher);
            link->registeredWith = nullptr;
        }
    });
}

void QJFitnessTrackingMTX::setPressureSourceForTesting(QJMotionNotifier* source) {
    // Drops the registration with the old source before the choice changes; the next session start
    // registers with the new one. A null source goes back to the filtered-pressure notifier.
    followPressure(false);
    PressureLink* link = fPressure.get();
    QJMotionCore::runSync([link, source] {
        link->testSource = source;
        link->useTestSource = source != nullptr;
    });
}

// Allocated once and never deleted, so blocks, observers and the pressure dispatcher can hold
// plain pointers to it.
QJFitnessTrackingMTX& QJFitnessTrackingMTX::instance() {
    static QJFitnessTrackingMTX* collector = new QJFitnessTrackingMTX;
    return *collector;
}

QJFitnessTrackingMTX::QJFitnessTrackingMTX()
    : fQueue(PVDispatchQueue::createSerial("com.veltrix.QJFitnessTrackingMTX")),
      fState(std::make_unique<State>()), fPressure(std::make_unique<PressureLink>(this)) {
    State* state = fState.get();
    // Runs directly on the constructing thread, which is fine here because nobody else can reach
    // the state yet. From the observer registration on, access goes through the queue.
    state->readSettings();
    PVNotify::observe(
        PVManagedConfiguration::kEffectiveSettingsChangedNotification, fQueue,
        [state](PVNotifyToken) { state->refreshWheelchairPermission(); }, this);
    // The observer reports changes alone, so the first value has to be fetched separately.
    fQueue->async([state] { state->refreshWheelchairPermission(); });
}

QJFitnessTrackingMTX::~QJFitnessTrackingMTX() {
    // Matches the owner passed to PVNotify::observe in the constructor.
    PVNotify::cancelAll(this);
}

// Runs the work on the queue and waits for it, so callers may capture locals by reference and read
// results afterwards. Calling it from the queue would wait for itself; the assertion catches that.
void QJFitnessTrackingMTX::onQueue(std::function<void(State&)> work) {
    fQueue->assertNotCurrent();
    fQueue->sync([this, &work] { work(*fState); });
}

// Returns before the work has run, so callers must capture by value. It serves the location,
// weather and pressure updates, whose sources should not be held up by the queue.
void QJFitnessTrackingMTX::onQueueAsync(std::function<void(State&)> work) {
    fQueue->async([this, work = std::move(work)] { work(*fState); });
}

void QJFitnessTrackingMTX::updateCompanionConnection(bool connected, const char* modelId, bool qualifies) {
    // A null model id is stored as an empty string.
    std::string model = modelId ? modelId : "";
    onQueue([&](State& s) {
        const double now = PVAbsoluteTimeGetCurrent();
        // Closes the stretch since the last change or the session start, whichever is later. A
        // companion connected at 900 that leaves at 1250 adds 250 to a session begun at 1000.
        // Repeated "connected" calls count nothing twice, because lastConnectionChange moves on
        // each time.
        if (s.inSession() && now > s.sessionStart && s.companionConnected)
            s.connectedTime += now - std::max(s.lastConnectionChange, s.sessionStart);
        s.companionQualifies = connected && qualifies;
        // Set here and not cleared when the companion leaves, so a brief qualifying connection
        // marks the whole session.
        if (s.inSession() && s.companionQualifies)
            s.companionQualifiedDuringSession = true;
        s.companionConnected = connected;
        s.modelId = model;
        s.lastConnectionChange = now;
    });
}

void QJFitnessTrackingMTX::addCalorimetryCounts(float hrKcal, float wrKcal, int32_t records,
                                                const std::array<int32_t, 11>& counts) {
    onQueue([&](State& s) {
        s.hrKcal += hrKcal;
        s.wrKcal += wrKcal;
        s.calorimetryRecords += records;
        for (size_t i = 0; i < counts.size(); ++i)
            s.counts[i] += counts[i];
    });
}

void QJFitnessTrackingMTX::addCalorieSampleCount(int64_t n) {
    // Added as unsigned numbers, where overflow wraps by definition; a signed overflow would be
    // undefined. Just the low 32 bits of n count. gradeMetsSum is added up in the same way.
    onQueue([&](State& s) { s.metsSum = int32_t(uint32_t(s.metsSum) + uint32_t(uint64_t(n))); });
}

void QJFitnessTrackingMTX::addCaloriesFromGradeCount(int64_t n) {
    onQueue([&](State& s) { s.gradeMetsSum = int32_t(uint32_t(s.gradeMetsSum) + uint32_t(uint64_t(n))); });
}

void QJFitnessTrackingMTX::addPedometerMETSourceDiff(float diff) {
    onQueue([&](State& s) {
        ++s.metDiffCount;
        // Welford's update: the second factor must use the mean after the change. For 1 and then 3
        // the mean goes to 1 and then 2 and the sum of squares to 0 and then 2, giving a deviation
        // of sqrt(2), about 1.41.
        const double delta = double(diff) - s.metDiffMean;
        s.metDiffMean += delta / double(s.metDiffCount);
        s.metDiffM2 += delta * (double(diff) - s.metDiffMean);
    });
}

void QJFitnessTrackingMTX::setHRSource(int source) {
    // Like the plain setters below, this writes straight into the record. The last value before
    // submission wins, and reset() removes it.
    onQueue([&](State& s) { s.record.HRSrc = source; });
}
void QJFitnessTrackingMTX::setHRAvailability(int total, int valid) {
    onQueue([&](State& s) { s.record.HR = total < 1 ? 0 : percent(float(valid), float(total)); });
}
void QJFitnessTrackingMTX::setHRBoundsFailed() {
    onQueue([](State& s) { s.record.HrBoundsFail = true; });
}
void QJFitnessTrackingMTX::setHROnset(int seconds) {
    onQueue([&](State& s) { s.record.Onset = seconds; });
}
void QJFitnessTrackingMTX::setVO2MaxAvailable(bool available) {
    onQueue([&](State& s) { s.record.VO2Avail = available; });
}
void QJFitnessTrackingMTX::setVO2MaxStatus(int status) {
    onQueue([&](State& s) { s.record.VO2Stat = status; });
}
void QJFitnessTrackingMTX::setVO2MaxConsistency(float consistency) {
    onQueue([&](State& s) { s.record.VO2Cons = toInt32(std::round(consistency)); });
}
void QJFitnessTrackingMTX::setVO2MaxSessionLogged() {
    // Marks one of the three conditions as met. If it is the last, the submission happens inside
    // this call, so figures meant for the same record must be set beforehand.
    onQueue([this](State& s) {
        s.vo2MaxReady = true;
        s.maybeSubmit(fQueue);
    });
}
void QJFitnessTrackingMTX::setVO2MaxSampleStats(const QJVO2MaxStats& stats) {
    onQueue([&](State& s) {
        s.record.HRSamplesValidMin = stats.pctHRSamplesValidMin;
        s.record.HRSamplesValidMax = stats.pctHRSamplesValidMax;
        s.record.METSamplesWithRecentHR = stats.pctHRSamplesWithRecentHR;
        s.record.METSamplesValidDelta = stats.pctMETSamplesWithValidDelta;
        s.record.VO2DeltaPercentage = stats.longitudinalConsistency;
        s.record.HRMetPairs = stats.numPairs;
    });
}
void QJFitnessTrackingMTX::setStrideAvailability(unsigned total, int count) {
    onQueue([&](State& s) { s.record.strideAvail = total == 0 ? 0 : percent(float(count), float(total)); });
}
void QJFitnessTrackingMTX::setVO2MaxGradeAvailability(unsigned total, int count) {
    onQueue([&](State& s) { s.record.VO2Grade = total == 0 ? 0 : percent(float(count), float(total)); });
}
void QJFitnessTrackingMTX::setPALStatus(int status) {
    onQueue([&](State& s) { s.record.PALStat = status; });
}
void QJFitnessTrackingMTX::setWalkCalibrationStatus(int status) {
    onQueue([&](State& s) { s.record.walkStat = status; });
}
void QJFitnessTrackingMTX::setRunCalibrationStatus(int status) {
    onQueue([&](State& s) { s.record.runStat = status; });
}
// Kind 0 is walking and 1 is running; other kinds are ignored. It delegates to setters that each
// wait on the queue, so it must not be called from a block on that queue.
void QJFitnessTrackingMTX::setStrideCalStatus(int kind, int32_t index) {
    if (kind == 0)
        setWalkCalibrationStatus(index);
    else if (kind == 1)
        setRunCalibrationStatus(index);
}
void QJFitnessTrackingMTX::setDistanceFusionSummary(const QJStrideCalibrationSessionMetrics& summary) {
    onQueue([&](State& s) {
        // Kept as it came; the shares are worked out at submission. The flag tells a reported
        // summary from the empty default.
        s.fusion = summary;
        s.hasFusionSummary = true;
    });
}
void QJFitnessTrackingMTX::setStrideStatsReady() {
    onQueue([this](State& s) {
        s.strideStatsReady = true;
        s.maybeSubmit(fQueue);
    });
}
void QJFitnessTrackingMTX::addSwimStroke(int style) {
    onQueue([&](State& s) {
        // Styles count from 1 and the array from 0; a style outside 1 to 5 is dropped instead of
        // writing past the array.
        if (style >= 1 && style <= 5)
            ++s.strokes[size_t(style - 1)];
    });
}
void QJFitnessTrackingMTX::addNonSwimmingEpoch() {
    onQueue([](State& s) { ++s.nonSwimmingEpochs; });
}
void QJFitnessTrackingMTX::setSwimSessionStats(const QJSwimSessionStats& stats) {
    onQueue([&](State& s) {
        Record& r = s.record;
        r.avgInterCalibrationTime = stats.avgInterCalibrationTime;
        r.pctTurnsRejected = stats.pctTurnsRejected;
        r.poolLength = stats.poolLength;
        r.avgLapCorrection = stats.avgLapCorrection;
        r.numLapInsertions = stats.numLapInsertions;
        r.numLapsForConvergence = stats.numLapsForConvergence;
        r.pctStrokesFailCurvature = stats.pctStrokesFailCurvature;
        r.pctStrokesFailMA = stats.pctStrokesFailMA;
        r.pctStrokesFailAccel = stats.pctStrokesFailAccel;
    });
}
void QJFitnessTrackingMTX::setElevationFusionStats(const QJElevationFusionStats& stats) {
    onQueue([&](State& s) {
        Record& r = s.record;
        // The order is the contract with QJElevationFusionStats::cases, since values are copied by
        // position.
        int32_t* fields[QJElevationFusionStats::kCases] = {&r.BaroGood,
                                                           &r.BaroUnkDEMAgree,
                                                           &r.DEMBaroUnk,
                                                           &r.BaroUnkDEMDisagree,
                                                           &r.BaroUnkNoDEM,
                                                           &r.DEMBaroBad,
                                                           &r.None,
                                                           &r.GPSBaroGood,
                                                           &r.GPSBaroUnk,
                                                           &r.GPSBaroBad,
                                                           &r.GPSUnvailBaroGood,
                                                           &r.GPSUnvailBaroUnk,
                                                           &r.GPSUnvailBaroBad};
        for (size_t i = 0; i < QJElevationFusionStats::kCases; ++i)
            *fields[i] = int32_t(stats.cases[i]);
    });
}
void QJFitnessTrackingMTX::setPhoneElevation(uint32_t figure) {
    // Widened to a signed 64-bit number because submission subtracts the two elevations and the
    // result may be negative.
    onQueue([&](State& s) { s.phoneElevation = int64_t(figure); });
}
void QJFitnessTrackingMTX::setWatchElevation(uint32_t figure) {
    onQueue([&](State& s) { s.watchElevation = int64_t(figure); });
}
void QJFitnessTrackingMTX::setWorkoutAlertStats(const QJWorkoutSessionSummary& stats,
                                                const WorkoutEvent& whenStopDisabled,
                                                const WorkoutEvent& whenStartDisabled) {
    onQueue([&](State& s) {
        Record& r = s.record;
        // Both types go through the same table as the session's own type, so they can be compared
        // with record.workout.
        r.activityTypeWhenStopDisabled =
            mappedWorkoutType(whenStopDisabled.workoutType, whenStopDisabled.locationType);
        r.activityTypeWhenStartDisabled =
            mappedWorkoutType(whenStartDisabled.workoutType, whenStartDisabled.locationType);
        r.isStopAlertEnabled = stats.stopAlertsEnabled != 0;
        r.isStartAlertEnabled = stats.startAlertsEnabled != 0;
        r.timeSinceLastDetectedStopToWorkoutEnd = stats.secondsSinceSuggestedStop;
        r.numAlertsDetectedStops = stats.suggestedStopCount;
        r.numStopAlertRetractions = stats.updatesAfterSuggestedStop;
        r.indoorOutdoorState = stats.predictorState;
    });
}
void QJFitnessTrackingMTX::setCoarseLocation(int64_t latitude, int64_t longitude) {
    onQueue([&](State& s) {
        s.record.coarseLocationLat = latitude;
        s.record.coarseLocationLong = longitude;
    });
}

// Event types 0 and 1 start and end a session, 2 is a pause and 3 a resume; others change nothing.
// The work runs synchronously, so a submission caused by a start or an end happens before the call
// returns.
void QJFitnessTrackingMTX::feedWorkoutEvent(const WorkoutEvent& e) {
    onQueue([&, this](State& s) {
        Record& r = s.record;
        int32_t previousType = 0;
        double previousTime = 0;
        // The previous pause or resume is read before the new one replaces it. previousType stays
        // 0 when there was none, and then neither branch below records an interval.
        if (e.eventType == 2 || e.eventType == 3) {
            if (s.hasPauseResume) {
                previousType = s.lastPauseResume.eventType;
                previousTime = s.lastPauseResume.eventTime;
            }
            s.lastPauseResume = e;
            s.hasPauseResume = true;
        }
        const double interval = e.eventTime - previousTime;
        switch (e.eventType) {
        case 0: {
            static constexpr std::array<uint8_t, 16> kNull{};
            // A repeated start of the same session is ignored, even after its record was
            // submitted, because the id survives reset(). An all-zero id is never taken as a
            // repeat.
            if (s.sessionId != kNull && s.sessionId == e.sessionId)
                return;
            followPressure(true);
            // The old session's pending query is dropped, and the maybeSubmit call that follows
            // asks the store at once if that record is complete.
            s.cancelHealthTimer();
            // Has to come before the assignments below: submission still needs the old session's
            // times and companion flag, and the reset after it would wipe a start time set
            // earlier.
            s.maybeSubmit(fQueue, true);
            s.sessionId = e.sessionId;
            s.companionQualifiedAtStart = s.companionQualifies;
            s.sessionStart = e.eventTime;
            s.startSession(e.workoutType, e.locationType, fQueue);
            break;
        }
        case 1:
            // An end that belongs to another session must not close the current one.
            if (e.sessionId != s.sessionId)
                return;
            followPressure(false);
            s.sessionEnded = true;
            s.sessionEnd = e.eventTime;
            s.maybeSubmit(fQueue);
            break;
        case 2:
            ++r.WillPause;
            // A resume at 100 followed by a pause at 104.5 gives 4.5 s: it goes into histogram 2
            // and, being under 5.76, also counts as a false resume.
            if (previousType == 3) {
                s.histograms[2](interval);
                if (float(interval) < kFalseResume)
                    ++r.ResumeFalse;
            } else if (previousType == 2) {
                s.histograms[0](interval);
            }
            break;
        case 3:
            ++r.WillResume;
            if (previousType == 3)
                s.histograms[3](interval);
            else if (previousType == 2)
                s.histograms[1](interval);
            break;
        default:
            break;
        }
    });
}

// Keeps the first and the latest position of the session. The vertical accuracy decides about the
// altitude alone, so a fix without a usable height still moves the position.
void QJFitnessTrackingMTX::updateLocation(double latitude, double longitude, double altitude,
                                          double verticalAccuracy) {
    onQueueAsync([=](State& s) {
        if (!s.inSession())
            return;
        if (s.firstLat == kUnsetPosition) {
            s.firstLat = latitude;
            s.firstLon = longitude;
        }
        s.lastLat = latitude;
        s.lastLon = longitude;
        if (verticalAccuracy > -1) {
            if (s.firstAlt == kUnsetPosition)
                s.firstAlt = altitude;
            s.lastAlt = altitude;
        }
    });
}

void QJFitnessTrackingMTX::updateWeatherPressure(float pressure) {
    onQueueAsync([=](State& s) {
        // The first reading goes to one field and each later one to the other, so a difference
        // exists only from the second reading on.
        if (s.firstWeather == kUnsetPressure)
            s.firstWeather = pressure;
        else
            s.lastWeather = pressure;
    });
}

void QJFitnessTrackingMTX::onPressureSample(float pressure) {
    onQueueAsync([=](State& s) {
        // Scaled by 1000 here and divided by 10 at submission: samples of 100 and then 101 are
        // stored as 100000 and 101000 and give a pressureChange of 100 and a meanPressure of
        // 10050.
        const float p = pressure * 1000.0f;
        s.lastPressure = p;
        if (s.inSession() && s.firstPressure == kUnsetPressure)
            s.firstPressure = p;
        // A running mean, weighted by the number of samples so far; the count may grow only after
        // this line has used it.
        s.meanPressure = (s.meanPressure * float(s.pressureCount) + p) / float(s.pressureCount + 1);
        ++s.pressureCount;
    });
}

// Copies the state on the queue. As the queue is serial, updates posted before this call have been
// applied by the time the copy is made.
QJFitnessTrackingMTX::Snapshot QJFitnessTrackingMTX::snapshotForTesting() {
    Snapshot snap;
    onQueue([&](State& s) {
        snap.record = s.record;
        snap.vo2MaxReady = s.vo2MaxReady;
        snap.strideStatsReady = s.strideStatsReady;
        snap.sessionEnded = s.sessionEnded;
        snap.inSession = s.inSession();
        snap.hasFusionSummary = s.hasFusionSummary;
        snap.fusionSummary = s.fusion;
        snap.phoneElevation = s.phoneElevation;
        snap.watchElevation = s.watchElevation;
        snap.wheelchairDataAllowed = s.wheelchairDataAllowed;
        snap.minSessionLength = s.minSessionLength;
    });
    return snap;
}

void QJFitnessTrackingMTX::setMinSessionLengthForTesting(double seconds) {
    onQueue([&](State& s) { s.minSessionLength = seconds; });
}

void QJFitnessTrackingMTX::resetForTesting() {
    // Stops the pressure samples first, so that the source does not go on feeding the fresh state.
    followPressure(false);
    onQueue([](State& s) {
        s.cancelHealthTimer();
        // Assigns into the existing object, because the settings observer keeps its address. This
        // also clears what reset() preserves, such as the session id, so the settings and the
        // permission are read again.
        s = State{};
        s.readSettings();
        s.refreshWheelchairPermission();
    });
}
