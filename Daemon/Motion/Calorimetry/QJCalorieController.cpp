/*
 * Charges energy epoch by epoch, from activity records to history records. feedActivity queues an
 * epoch and runs updateCalorimetry, which works from the oldest epoch and stops at the first whose
 * model still waits for inputs. A handled epoch passes through its model, the climbing addition, a
 * running median, the limits and, outside a session, averaging over a span. The model input is
 * shared and moved from epoch to epoch, so one epoch must be finished before the next starts.
 * While paused, epochs stay queued and inputs are still refreshed.
 */
#include "Daemon/Motion/Calorimetry/QJCalorieController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJCalorimetryRestingMetabolicRate.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModels.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "External/ActivityLogger/ALCalorimetry.h"
#include "External/ActivityLogger/ALElevation.h"
#include "External/ActivityLogger/ALStepCount.h"
#include "External/ActivityLogger/ALWorkout.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslFitnessStatus.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/JXMslLocationFallHint.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"

#include <array>
#include <cmath>

namespace {

const PVLogRef& log() {
    return QJVerbena::log();
}

} // namespace

// The counts of one update over its stored epochs, in the order the fitness-tracking metrics take them.
struct QJCalorieController::Statistics {
    // Summed only over records that have both heart-rate and work-rate METs, so the two totals
    // cover the same epochs.
    float hrKcal = 0, wrKcal = 0;
    int32_t records = 0;
    std::array<int32_t, 11> counts{};
};

// Adds a sample and returns the filter's statistic. After a gap longer than kMedianGap the old
// samples are dropped first, so they cannot weigh on the new stretch. The -1 returned when there
// is no statistic lies below the basal rate, so sanitizeMets turns it into basal.
double QJCalorieController::Median::feed(double t0, double value) {
    if (t0 - lastTime > kMedianGap)
        filter.reset();
    lastTime = t0;
    filter.addSample(value);
    double median = -1;
    if (!filter.getStatistic(2, median))
        return -1;
    return median;
}

// The sink is copied into the estimator and then moved into fSink. Members are initialised in the
// order the class declares them, so the estimator has to be declared before fSink or it would
// receive an emptied pointer.
QJCalorieController::QJCalorieController(std::shared_ptr<QJVerbenaModelInput> modelInput,
                                         const QJMotionSettings* settings,
                                         std::shared_ptr<QJExerciseMinuteEstimator::Sink> sink,
                                         std::shared_ptr<QJWorkloadCalibratorRecorderDb> db)
    : fModels(settings, std::move(db)), fModelInput(std::move(modelInput)),
      fMaxDelay(QJVerbenaModel::setting(settings, "VerbenametryMaxDelay", 216)),
      fExerciseMinuteEstimator(sink), fSink(std::move(sink)) {
    int64_t logBinary = 0;
    QJVerbenaModel::setting(settings, "LogBinaryVerbenametryOutputs", logBinary);
    // Any non-zero setting turns the binary records on. It is read once, so a later change of the
    // setting does not reach this object.
    fLogBinaryOutputs = logBinary != 0;
}

QJCalorieController::~QJCalorieController() = default;

// Returns the records finished by this call, which may belong to earlier epochs or be none at all.
// An unknown activity still updates the inputs but is neither queued nor charged.
std::vector<QJVerbenaData> QJCalorieController::feedActivity(const QJVerbenametryMediatedActivity& activity) {
    fModelInput->updateInputs(activity.startTime);
    if (activity.activity.type == QJMotionActivity::kTypeUnknown)
        return {};
    // The queued time and the stored activity must both be in place before the update, which finds
    // the record again by comparing its startTime with the queued value exactly.
    fPendingEpochs.push_back(activity.startTime);
    fModelInput->activityInput->add(activity);
    return updateCalorimetry(activity.startTime);
}

// Sets the flag and records the change; it does not touch the queue. After a resume the held
// epochs are worked off by the next feedActivity, as far as the activity input still has their
// records.
void QJCalorieController::setPaused(bool paused) {
    fPaused = paused;
    QJ_COMMON_LOG(log(), kPVLogTypeDefault, 2, "%s", paused ? "pause" : "resume");
    if (!fLogBinaryOutputs)
        return;
    // One reading of the clock serves both logs, so their pause events carry the same time.
    const double now = PVAbsoluteTimeGetCurrent();
    QJBinaryLogTypes::CalorimetryPauseEvent record;
    record.Time = now;
    record.pause = paused;
    QJBinaryLog::instance().write(record);
    JXMsl::Logger::logNewItem(now, [paused](JXMsl::Item& item) {
        JXMsl::CalorimetryPauseEvent* event = item.mutableCalorimetryPauseEvent();
        event->pause = paused, event->has.pause = 1;
    });
}

void QJCalorieController::pause() {
    setPaused(true);
}

void QJCalorieController::resume() {
    setPaused(false);
}

// Reaches the exercise-minute estimator only. The energy and basal calculations read the metrics
// from the model input instead.
void QJCalorieController::feedBodyMetrics(const QJBodyMetrics& metrics) {
    fExerciseMinuteEstimator.feedBodyMetrics(metrics);
}

// Brings a figure into the range from basal to kUpperMets. The order matters: a spike is thrown
// away and replaced by basal, while a value above the upper bound but not above the spike limit is
// cut to the bound.
float QJCalorieController::sanitizeMets(float mets, float basal) {
    // A model result that is no number would pass both range tests below and reach the history.
    if (!std::isfinite(mets)) {
        QJ_COMMON_LOG(log(), kPVLogTypeError, 0, "#Warning MET spike,%f,setting to basal,%f", double(mets),
                      double(basal));
        return basal;
    }
    if (mets < basal)
        return basal;
    if (mets > kSpikeMets) {
        QJ_COMMON_LOG(log(), kPVLogTypeError, 0, "#Warning MET spike,%f,setting to basal,%f", double(mets),
                      double(basal));
        return basal;
    }
    if (mets > kUpperMets) {
        QJ_COMMON_LOG(log(), kPVLogTypeError, 0, "#Warning In-human MET spike,%f,setting to upper bound,%f",
                      double(mets), double(kUpperMets));
        return kUpperMets;
    }
    return mets;
}

// Returns the span that mets now stands for, or 0 while the window is still filling, in which case
// mets is unchanged. If 20 s at 2 METs and 40 s at 5 METs fill the span, mets becomes (40 + 200) /
// 60 = 4 and 60 is returned.
double QJCalorieController::averageMets(std::deque<std::pair<double, float>>& window, bool session,
                                        float& mets, double d) {
    // In a session each epoch stands for itself. A partly filled window from before the session is
    // dropped, so it cannot mix with epochs after it.
    if (session) {
        window.clear();
        return d;
    }
    window.emplace_back(d, mets);
    double sum = 0;
    for (const auto& [duration, m] : window)
        sum += duration;
    if (sum < kAveragingSpan)
        return 0;
    float weighted = 0;
    for (const auto& [duration, m] : window)
        weighted += float(duration * double(m));
    mets = float(double(weighted) / sum);
    window.clear();
    return sum;
}

// Handles as many queued epochs as are ready and returns the records they produced, oldest first.
std::vector<QJVerbenaData> QJCalorieController::updateCalorimetry(double now) {
    QJVerbenaModelInput& input = *fModelInput;
    QJVerbenametryMediatedActivity record;
    // Comes before the pause check so that inputs stay refreshed during a pause. The flag passed
    // here says only that heart rate is ready, whereas the loop below asks for a rate above 120,
    // so the two may pick different models.
    if (input.activityInput->isReady(now) && input.activityInput->getNearest(now, record))
        fModels.selectModel(record, input.heartRateInput->isReady(now))->activateInputs(input, now);

    std::vector<QJVerbenaData> result;
    // Leaves the queue as it is; nothing is computed or counted while paused.
    if (fPaused)
        return result;

    Statistics stats;
    const bool watch = QJPlatformInfo::isWatch();
    auto& metrics = QJFitnessTrackingMTX::instance();
    while (!fPendingEpochs.empty()) {
        const double e = fPendingEpochs.front();
        // The activity input finds its nearest record at any distance: an epoch whose own record it has let
        // go (a pause longer than it keeps records) would be charged again as a later epoch.
        if (!input.activityInput->isReady(e) || !input.activityInput->getNearest(e, record) ||
            record.startTime != e) {
            QJ_COMMON_LOG(
                log(), kPVLogTypeError, 0,
                "#Warning Popping out an activity since there's no activity associated with current time.  "
                "This shouldn't happen");
            fPendingEpochs.pop_front();
            continue;
        }
        QJMarigoldData heartRate;
        // Strictly above 120: a rate of exactly 120, or no reading at all, does not count as high.
        const bool highHeartRate =
            input.heartRateInput->getNearest(e, heartRate) && heartRate.heartRate > 120;
        const auto model = fModels.selectModel(record, highHeartRate);
        const double newest = fPendingEpochs.back();
        // The wait is measured against the newest queued epoch, not the clock. With a delay of
        // 216, an epoch at 1000 still waits when the newest is 1216, but at 1217 it is computed
        // with whatever the inputs hold. Breaking instead of skipping keeps the later epochs
        // behind it and the results in time order.
        if (std::fabs(newest - e) <= fMaxDelay && !model->isInputReady(input, e))
            break;

        // Must precede the model: computeMETS and the rest of this pass read the epoch's entries
        // from the shared input.
        input.setTime(e);
        const QJMetsInfo info = model->computeMETS(input);
        // These records take the model's own result, before climbing, median and limits change it.
        if (fLogBinaryOutputs && input.inSession()) {
            QJBinaryLogTypes::MetsInfo record;
            record.Time = PVAbsoluteTimeGetCurrent();
            record.mets = info.userMets, record.metsHR = info.metsHR, record.metsWR = info.metsWR;
            record.source = uint32_t(info.userMetsSource), record.metsDiff = info.hrwrDiff;
            QJBinaryLog::instance().write(record);
            JXMsl::Logger::logNewItem(PVAbsoluteTimeGetCurrent(), [&info](JXMsl::Item& item) {
                JXMsl::MetsInfo* m = item.mutableMetsInfo();
                m->mets = info.userMets, m->has.mets = 1;
                m->metsHR = info.metsHR, m->has.metsHR = 1;
                m->metsWR = info.metsWR, m->has.metsWR = 1;
                m->source = uint32_t(info.userMetsSource), m->has.source = 1;
                m->metsDiff = info.hrwrDiff, m->has.metsDiff = 1;
            });
        }
        float user = info.userMets;
        // Models that leave truthMets unset, such as swimming, have the user's figure used for
        // both.
        float truth = info.truthMets > 0 ? info.truthMets : info.userMets;
        const QJMetsInfo climb = fModels.climbing->computeMETS(input);
        // Climbing comes on top of the activity, which is first raised to kClimbingBaseMets if it
        // is lower. The work-rate figure below does not get this addition.
        if (climb.userMets > 0) {
            user = std::max(user, kClimbingBaseMets) + climb.userMets;
            truth =
                std::max(truth, kClimbingBaseMets) + (climb.truthMets > 0 ? climb.truthMets : climb.userMets);
        }
        const double t0 = input.epochStart;
        // The medians smooth the user and work-rate figures only; truth goes on unfiltered. They
        // are fed for every computed epoch, stored or not, so that they have no holes.
        float userMed = float(fUserMetsMedian.feed(t0, user));
        float wrMed = float(fWorkRateMetsMedian.feed(t0, info.metsWR));

        int32_t type = input.activityType();
        // Almost no movement makes the epoch count as frozen, but only for the basal rate. The
        // stored record and the log line keep the activity's own type.
        if ((type == QJMotionActivity::kTypeMoving || type == QJMotionActivity::kTypeSemiStationary) &&
            input.activity.extras.vectorMagnitude <= 1.0f)
            type = QJMotionActivity::kTypeFrozen;
        const float basal = QJCalorimetryRestingMetabolicRate(input.bodyMetrics, uint32_t(type));
        // The limits come after the median, so a missing median of -1 becomes basal and fails the
        // stored test below unless averaging lifts it.
        userMed = sanitizeMets(userMed, basal);
        user = sanitizeMets(user, basal);
        truth = sanitizeMets(truth, basal);
        wrMed = sanitizeMets(wrMed, basal);

        // Takes the limited but unsmoothed figure, and runs even for epochs that produce no
        // record.
        fExerciseMinuteEstimator.computeExerciseMinutes(user, input);

        const bool session = input.inSession();
        const double d = input.epochEnd - input.epochStart;
        // Kept for the log line, since averageMets may overwrite truth.
        const float rawTruth = truth;
        // Both windows get the same durations and session flag, so they fill and empty together
        // and the second return value is not needed.
        const double window = averageMets(fUserMetsWindow, session, userMed, d);
        averageMets(fTruthMetsWindow, session, truth, d);
        // The averaged figure must lie strictly above the basal rate of the epoch that filled the
        // window. If it does not, the span leaves no record, because averageMets has already
        // emptied the window.
        const bool stored = userMed > basal && window > 0;
        QJ_COMMON_LOG(
            log(), kPVLogTypeDefault, 2,
            "METS consumed,startTime,%.3f,computeTime,%.3f,now,%.3f,activity,%d,userMets,%f,wrMets,%f,"
            "rawTruthMets,%f,avgTruthMets,%f,basalMets,%f,duration,%lf,stored,%d,%s",
            input.epochEnd, e, newest, int(input.activityType()), double(userMed), double(wrMed),
            double(rawTruth), double(truth), double(basal), window, int(stored), input.description().c_str());
        if (stored) {
            const QJBodyMetrics& m = input.bodyMetrics;
            QJVerbenaData r;
            // The record is stamped with the end of the epoch, although the field is called
            // startTime.
            r.startTime = input.epochEnd;
            r.activityType = input.activityType();
            r.overrideSet = session;
            r.isStanding = input.activity.activity.standing;
            r.metSource = info.userMetsSource;
            r.mets = userMed;
            r.truthMets = truth;
            // METs times kilograms times hours gives kilocalories, stored as whole thousandths
            // with the rest cut off. 60 s at 3 METs and 70 kg: 60 * 3 * 70 / 3600 = 3.5, stored as
            // 3500.
            auto energy = [&](double mets) {
                return int64_t(double(float(window * mets * double(m.weightKg) / 3600)) * 1000);
            };
            r.verbenas = energy(userMed);
            r.basalVerbenas = energy(basal);
            r.duration = window;
            r.fractionalGrade = input.steps.pace * double(float(input.elevation.verticalSpeed));
            r.gradeType = input.elevation.gradeType;
            r.controllerValue = m.age;
            r.hrmin = m.hrmin;
            r.fGpsAvailability = input.gps.startTime > 0;
            r.controllerValue2 = input.steps.cadence;
            r.controllerValue3 = input.steps.pace;
            r.controllerFlag = input.steps.stroller == 1;
            r.controllerValue4 = wrMed;
            result.push_back(r);

            if (info.metsHR != 0 && info.metsWR != 0) {
                stats.hrKcal += float(window * double(m.weightKg) * double(info.metsHR) / 3600);
                stats.wrKcal += float(window * double(m.weightKg) * double(info.metsWR) / 3600);
            }
            ++stats.records;
            // The slots are told apart by position alone, so a change of order or number here has
            // to be matched in addCalorimetryCounts.
            auto& c = stats.counts;
            c[0] += r.fGpsAvailability;
            c[1] += input.steps.pedestrianGpsAvailable;
            c[2] += info.userMetsSource == kHeartRate;
            c[3] += info.userMetsSource == kCalibratedWorkRate;
            c[4] += info.userMetsSource == kDefaultValue;
            c[5] += input.steps.distance != input.steps.rawDistance;
            c[6] += input.steps.pace == 0 || input.steps.pace > 1.11847;
            c[7] += r.gradeType == 1;
            c[8] += r.gradeType == 3;
            c[9] += input.gps.originDevice == 1;
            c[10] += input.gps.originDevice == 2;

            metrics.addPedometerMETSourceDiff(info.hrwrDiff);
            // The cast drops the fraction, so 3.9 METs is passed as 3.
            metrics.addCalorieSampleCount(int64_t(userMed));
            auto& allDay = QJFitnessTrackingAllDayMTX::instance();
            if (!session)
                allDay.addAllDayCalories(userMed, climb.userMets);
            if (watch)
                logActivity(r, e, info);
            // The epoch's step count, not its pushes, flags an active epoch to the all-day collector.
            if (m.condition != 0 && watch)
                allDay.addCalories(input.steps.stepCount != 0, input.activity.activity, session,
                                   float(r.verbenas), info.userMets);
        }
        // Reached whether or not a record was stored, so an epoch is charged at most once.
        fPendingEpochs.pop_front();
    }
    // Runs at the end of every unpaused update, with zeros when no epoch was stored.
    metrics.addCalorimetryCounts(stats.hrKcal, stats.wrKcal, stats.records, stats.counts);
    return result;
}

// Sends the epoch's record and readings to the sink as separate entries. It reads the shared
// input, so it has to run before the loop moves on to another epoch. The calorie entry carries the
// epoch's end time, the others the queued time e.
void QJCalorieController::logActivity(const QJVerbenaData& r, double e, const QJMetsInfo& info) {
    if (!fSink)
        return;
    const QJVerbenaModelInput& input = *fModelInput;
    ALActivityLog calorie;
    calorie.setTimestamp(r.startTime);
    ALJXCalorieData& data = calorie.mutableCalorieData();
    data.setActivityType(r.activityType);
    data.setIsStanding(r.isStanding);
    data.setUserMets(r.mets);
    data.setTruthMets(r.truthMets);
    // overrideSet holds the session flag, so the sources and the partial METs are written for
    // session epochs only.
    if (r.overrideSet) {
        data.setUserMetsSource(info.userMetsSource);
        data.setTruthMetsSource(info.truthMetsSource);
        data.setMetsHR(info.metsHR);
        data.setMetsWR(info.metsWR);
        data.setMetsFM(info.metsFM);
    }
    fSink->logActivity(calorie);
    if (input.gpsInput->isActive()) {
        const QJOdometerEntry& g = input.gps;
        ALActivityLog entry;
        entry.setTimestamp(e);
        ALQJOdometer& odometer = entry.mutableOdometer();
        odometer.setDistance(float(g.distance));
        odometer.setAccuracy(float(g.accuracy));
        odometer.setGpsAltitude(float(g.gpsAltitude));
        odometer.setSpeed(float(g.gpsSpeed));
        odometer.setRawSpeed(float(g.rawSpeed));
        odometer.setOdometer(float(g.odometer));
        odometer.setGpsSpeedAccuracy(float(g.gpsSpeedAccuracy));
        odometer.setTimestampGps(g.timestampGps);
        odometer.setQuality(g.qualityMark);
        fSink->logActivity(entry);
    }
    if (input.elevationInput->isActive()) {
        const QJElevationChangeEntry& v = input.elevation;
        ALActivityLog entry;
        entry.setTimestamp(e);
        ALJXElevation& elevation = entry.mutableElevation();
        elevation.setElevationAscended(v.elevationAscended);
        elevation.setElevationDescended(v.elevationDescended);
        elevation.setGradeType(v.gradeType);
        elevation.setVerticalSpeed(float(v.verticalSpeed));
        elevation.setRawGradeType(v.gradeType);
        elevation.setSource(v.source);
        fSink->logActivity(entry);
    }
    // The stair and rowing values come from the activity's extras; the heart-rate input only
    // decides whether they are logged.
    if (input.heartRateInput->isActive()) {
        const auto& x = input.activity.extras;
        ALActivityLog stair;
        stair.setTimestamp(e);
        stair.mutableStairClimbingModel().setMachineFrequency(x.machineFrequency);
        fSink->logActivity(stair);
        ALActivityLog rowing;
        rowing.setTimestamp(e);
        ALQJRowingModel& model = rowing.mutableRowingModel();
        model.setStrokePower(x.strokePower);
        model.setStrokeAmp(x.strokeAmplitude);
        model.setStrokeFrequency(x.strokeFrequency);
        fSink->logActivity(rowing);
    }
}
