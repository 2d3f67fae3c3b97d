/*
 * Supplies the indoor-cycling tests for the base class's state machine. beginEpoch keeps the run
 * of stepping epochs, which runEpoch copies with the other readings into a Features before it
 * signals kEpoch. During an episode exitTest gathers evidence for leaving and activityTest
 * evidence for riding, each in its own counter that persists from epoch to epoch.
 */
#include "Daemon/Motion/Workout/StopModels/QJStationaryCycleStopModel.h"

#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>

namespace {
const QJStationaryCycleStopModel::Features& features(const void* data) {
    return *static_cast<const QJStationaryCycleStopModel::Features*>(data);
}
} // namespace

QJStationaryCycleStopModel::QJStationaryCycleStopModel() = default;

void QJStationaryCycleStopModel::logHeartRateStop(int state) const {
    QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2,
                  "HRStop detect in indoor cycle model during state,%{public}d", state);
}

// One epoch without steps ends the run. It has to be called before runEpoch, which copies the
// count.
void QJStationaryCycleStopModel::beginEpoch(const Readings& readings) {
    fStepsRun = readings.steps != 0 ? fStepsRun + 1 : 0;
}

void QJStationaryCycleStopModel::runEpoch(const Readings& readings, const Common& common) {
    Features f;
    f.headingStd = common.headingStd;
    f.headingDelta = common.headingDelta;
    f.statistics = common.statistics;
    f.vm = common.vm;
    f.stepsRun = fStepsRun;
    f.deltaH = readings.bodySum;
    signal(kEpoch, &f);

    double drop = kUnknown;
    if (!validDrop(f.statistics, drop))
        drop = kUnknown;
    QJ_COMMON_LOG(
        QJStopModelLog(), kPVLogTypeInfo, 2,
        "IndoorCycleStop,state,%d,headingCnt,%d,longStd,%f,shortStd,%f,exertionDelta,%f,exertionLow,%d,"
        "vm,%f,fromBaseline,%f,inLikely,%d,steps,%d,combinedCnt,%d,deltaH,%f",
        int(currentState), fHeadingCount, double(f.headingStd), double(f.headingDelta),
        f.statistics.exertionDelta, int(f.statistics.isLowExertion), double(f.vm), drop, fEpochsInState,
        fStepsRun, fCombinedCount, double(fLargestHeadingChange));
}

void QJStationaryCycleStopModel::warmUpStep(const void* data) {
    if (features(data).headingStd > 30.0f) {
        fQuietCount = 0;
        return;
    }
    if (fQuietCount++ >= 70)
        signal(kWarmedUp, data);
}

bool QJStationaryCycleStopModel::exitGuard(const void* data) const {
    return features(data).headingDelta > 15.0f;
}

void QJStationaryCycleStopModel::possibleExitStep(const void* data) {
    const Features& f = features(data);
    episodeStep();
    // The exit is tested first and wins when both tests would pass; activityTest, and with it the
    // riding count, is then skipped for the epoch.
    if (exitTest(f))
        signal(kExitLikely, data);
    else if (activityTest(f))
        signal(kBackToActive, data);
}

void QJStationaryCycleStopModel::likelyExitStep(const void* data) {
    const Features& f = features(data);
    episodeStep();
    // From epoch 51 the stop is signalled without asking activityTest, so riding seen in that same
    // epoch no longer prevents it.
    if (fEpochsInState >= 51) {
        signal(kStop, data);
        return;
    }
    double drop = 0;
    const bool bigDrop = validDrop(f.statistics, drop) && drop <= -20;
    // activityTest stands first because it also updates fQuietCount, which has to go on counting
    // while a big drop blocks the return.
    if (activityTest(f) && !bigDrop)
        signal(kBackToActive, data);
}

// The warm-up leaves fQuietCount at 71 and activityTest reuses the field, so without this reset
// the leftover would pass its limit of 17.
void QJStationaryCycleStopModel::clearCounters() {
    fCombinedCount = 0;
    fQuietCount = 0;
}

bool QJStationaryCycleStopModel::exitTest(const Features& f) {
    double drop = 0;
    const bool valid = validDrop(f.statistics, drop);
    const bool exertion =
        valid && drop <= -5 && (f.statistics.exertionDelta <= -0.75 || f.statistics.isLowExertion);
    const bool heading = headingEvidence(f.headingStd, f.headingDelta);
    if (f.stepsRun > 11 || f.vm < 0.1f || heading || exertion)
        ++fCombinedCount;
    if (heading)
        ++fHeadingCount;

    bool counted = float(fCombinedCount) > allowance() && fEpochsInState >= 24;
    // With no heading evidence and no change above 180 degrees, the counted epochs do not suffice
    // and a drop of 20 is required as well.
    if (fHeadingCount == 0 && fLargestHeadingChange <= 180.0f)
        counted = counted && valid && drop <= -20;
    // A drop of -30 gives 1.5 * -30 + 60 = 15, so 16 heading epochs are needed. At -50 the formula
    // gives -15, and the floor of 1 keeps it from passing with no heading epoch at all.
    const bool bigDrop = valid && drop <= -20 && fEpochsInState >= 24 &&
                         std::max(1.5f * float(drop) + 60.0f, 1.0f) < float(fHeadingCount);
    if (!counted && !bigDrop)
        return false;
    // Still working hard: the wearer only turned the wrist.
    const double current = f.statistics.currentExertion;
    const double atExit = fStatisticsAtExit.currentExertion;
    // With 60 at the exit, a current exertion of 71 blocks the exit although it is below 75. An
    // unknown current exertion does not block it.
    const bool stillHigh = known(current) && (current > 75 || (known(atExit) && current > atExit + 10));
    return !stillHigh;
}

bool QJStationaryCycleStopModel::activityTest(const Features& f) {
    const bool early = fEpochsInState <= 5 && f.headingDelta < 1.5f;
    double drop = 0;
    const bool deepDrop = validDrop(f.statistics, drop) && drop <= -40;
    const bool late =
        fEpochsInState >= 71 && fLargestHeadingChange < 180.0f && !deepDrop && currentState != kLikelyExit;
    // An epoch that meets neither condition, such as a steady heading with steps, leaves the count
    // as it was, so the 18 riding epochs need not be consecutive.
    if (f.headingDelta < 5.0f && f.stepsRun == 0 && f.vm > 0.5f && f.deltaH < 20.0f)
        ++fQuietCount;
    else if (f.headingDelta > 5.0f || f.vm < 0.5f)
        fQuietCount = 0;
    return early || late || fQuietCount > 17;
}
