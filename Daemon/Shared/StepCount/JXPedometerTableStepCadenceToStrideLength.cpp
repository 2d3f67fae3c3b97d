/*
 * Turns step cadence into stride length, by bins for walking and by a single averaged value for
 * running. From the bins it derives that running stride and one walking pair of stride and
 * cadence, which goes to the coprocessor or to a sink given in its place. Tracks and a new user
 * height both change bins through setBins, whose binsDidChange call refreshes the derived values
 * before sending them. Construction calculates them too but sends nothing, so the first
 * setUserHeight call makes sure that the pair goes out.
 */
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"

#include "Daemon/Motion/MotionSync/QJMotionSyncStoreAnnounce.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Shared/StepCount/JXPedometerTableLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Logging/Binary/QJBinaryLog.h"
#include "Shared/Logging/Binary/QJBinaryLogTypes.h"
#include "Shared/Motion/Msl/JXMslCalorimetryWorkout.h"
#include "Shared/Motion/Msl/JXMslItem.h"
#include "Shared/Motion/Msl/Logger/JXMslLogger.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cmath>

namespace {
// Stride as a share of body height: a height of 1.75 gives about 0.726 walking and 1.024 running.
constexpr float kWalkFactor = 0.415f;
constexpr float kRunFactor = 0.585f;
constexpr double kWalkPairLow = double(7.0f / 6.0f);
constexpr double kWalkPairHigh = double(13.0f / 6.0f);
} // namespace

JXPedometerTableStepCadenceToStrideLength& JXPedometerTableStepCadenceToStrideLength::sharedInstance() {
    static auto* instance = new JXPedometerTableStepCadenceToStrideLength(false);
    return *instance;
}

JXPedometerTableStepCadenceToStrideLength::JXPedometerTableStepCadenceToStrideLength(bool testMode,
                                                                                     QJPersistentStore* store,
                                                                                     WalkPairSink sink)
    : JXPedometerTable(kTableName, "StepCadence", "StrideLength", double(kDefaultStrideLength),
                       {0.75,   0.8333, 0.9167, 1.0,    1.0833, 1.1667, 1.25,   1.3333, 1.4167, 1.5,
                        1.5833, 1.6667, 1.75,   1.8333, 1.9167, 2.0,    2.0833, 2.1667, 2.25,   2.3333},
                       {2.4167, 2.5, 2.5833, 2.6667, 2.75, 2.8333, 2.9167, 3.0, 3.0833, 3.1667, 3.25, 3.3333,
                        3.4167, 3.5, 3.5833, 3.6667, 3.75, 3.8333, 3.9167, 4.0, 4.0833, 4.1667, 4.25, 4.3333},
                       testMode, store),
      fSink(std::move(sink)) {
    // The base constructor loads bins without calling binsDidChange, so the values derived from
    // them are calculated here.
    updateStrideLengthRun();
    updateStrideLengthStepCadenceWalk();
}

double JXPedometerTableStepCadenceToStrideLength::strideLengthForStepCadence(double cadence) const {
    // All running cadences share one stride and skip the bins. 2.3333 is still walking and gets an
    // interpolated value; 2.34 already gets the running stride.
    return isValueInRun(cadence) ? fStrideLengthRun : valueOutForValueIn(cadence);
}

double
JXPedometerTableStepCadenceToStrideLength::strideLengthForStepCadence(double cadence,
                                                                      JXPedometerTableCopy& copy) const {
    return isValueInRun(cadence) ? fStrideLengthRun : valueOutForValueIn(cadence, copy);
}

bool JXPedometerTableStepCadenceToStrideLength::isCalibrationAvailableForStepCadence(double cadence) const {
    return isValueInRun(cadence) ? isRunNativeValueOutAvailable() : isWalkNativeValueOutAvailable();
}

void JXPedometerTableStepCadenceToStrideLength::updateBinsWithTrack(const JXCalibrationTrack& track) {
    const double duration = track.stop - track.start;
    const double cadence = track.steps / duration;
    // A track of 400 m with 500 steps in 250 s gives a stride of 0.8 at cadence 2.0, which updates
    // the bin from 1.9167 to 2.0. Without steps or duration the quotients are meaningless, and the
    // flag has them refused.
    if (!updateBinsWithTrackValues(track.distanceGps / track.steps, cadence, track.steps > 0 && duration > 0,
                                   track.distanceGps, track.description))
        return;
    // The stored bins have refreshed the run stride and the walk pair (binsDidChange).
}

void JXPedometerTableStepCadenceToStrideLength::updateStrideLengthRun() {
    const std::vector<JXPedometerBin> bins = copyBins();
    if (bins.empty())
        return;
    double sum = 0;
    int n = 0;
    // A plain mean of the calibrated running bins, whatever their states: 1.1 and 1.3 give 1.2.
    for (size_t i = walkBinCount(); i < bins.size(); ++i)
        if (bins[i].state >= kCalibratedState) {
            sum += bins[i].valueOut;
            ++n;
        }
    // With no calibrated running bin the stride follows the height, so fUserHeight must be current
    // before this runs.
    fStrideLengthRun = n ? sum / n : double(fUserHeight * kRunFactor);
    PVLOG_DEFAULT(JXPedometerTableLog(), "%s,%sRun,%0.4f", kTableName, "StrideLength", fStrideLengthRun);
}

void JXPedometerTableStepCadenceToStrideLength::updateStrideLengthStepCadenceWalk() {
    const std::vector<JXPedometerBin> bins = copyBins();
    if (bins.empty())
        return;
    // Points into the local copy, so it must not outlive this call.
    const JXPedometerBin* best = nullptr;
    for (size_t i = 0; i < walkBinCount() && i < bins.size(); ++i) {
        const JXPedometerBin& b = bins[i];
        // The bin with the highest state wins, and on a tie the one with the higher cadence,
        // because a later equal bin replaces an earlier one.
        if (b.state >= kCalibratedState && b.begin >= kWalkPairLow && b.end <= kWalkPairHigh &&
            (!best || b.state >= best->state))
            best = &b;
    }
    // The stride and the centre of the same bin stay together; without a calibrated bin the pair
    // is the height's stride at a fixed cadence.
    fPairWalk = best ? QJStrideLengthStepCadencePair{float(best->valueOut), float(best->center())}
                     : QJStrideLengthStepCadencePair{fUserHeight * kWalkFactor, 1.8333334f};
    PVLOG_DEFAULT(JXPedometerTableLog(), "%s,%sWalk,%0.4f,%sWalk,%0.4f", kTableName, "StrideLength",
                  double(fPairWalk.strideLength), "StepCadence", double(fPairWalk.stepCadence));
}

void JXPedometerTableStepCadenceToStrideLength::setUserHeight(float height) {
    // The pair goes out only when bins are stored, and a start keeps the height of construction: without
    // this, a user of that height (or of none we take) would have the coprocessor run on the default pair
    // its user info carries after every start, calibrated walks or not.
    const bool first = !fHeightTold.exchange(true);
    // An infinite or NaN height is refused along with one out of range, and the previous height
    // stays in use.
    const bool valid = std::isfinite(height) && height >= kMinHeight && height <= kMaxHeight;
    if (height == fUserHeight || !valid) {
        if (!valid)
            PVLOG_ERROR(JXPedometerTableLog(), "%s,Ignored,UserHeight,%f", kTableName, double(height));
        // Only this early return needs its own send. A new valid height reaches sendWalkPair
        // through setBins and binsDidChange.
        if (first)
            sendWalkPair();
        return;
    }
    // Set before setBins, because the refresh it triggers reads fUserHeight when no bin is
    // calibrated.
    fUserHeight = height;
    std::vector<JXPedometerBin> bins = copyBins();
    if (bins.empty())
        return;
    // Only bins of state 0 follow the height; a measured or blended value is kept. The state stays
    // 0, so the next height can change them again.
    for (size_t i = 0; i < bins.size(); ++i)
        if (bins[i].state == 0)
            bins[i].valueOut = double(height * (i < walkBinCount() ? kWalkFactor : kRunFactor));
    setBins(bins); // refreshes the run stride and the walk pair (binsDidChange)
}

void JXPedometerTableStepCadenceToStrideLength::binsDidChange() {
    // Derived from the bins just stored, before they go out: refreshed afterwards, the coprocessor would
    // keep the pair of the bins they replaced, and bins set from outside would leave both stale.
    updateStrideLengthRun();
    updateStrideLengthStepCadenceWalk();
    // In test mode the derived values above are still refreshed, but nothing leaves the process.
    if (testMode())
        return;
    // The paired device receives the new bins through the sync store.
    if (!fSink)
        QJMotionSyncStoreAnnounceBinsChanged(QJMotionCore::sharedUniverse(), 1);
    // Comes after both refreshes, since it sends fPairWalk as it stands.
    sendWalkPair();
}

void JXPedometerTableStepCadenceToStrideLength::sendWalkPair() {
    if (testMode())
        return;
    // A sink takes the coprocessor's place altogether: the pair goes to one or the other, never to
    // both.
    if (fSink)
        return fSink(fPairWalk);
    // Without a coprocessor interface the pair is dropped here; the next change of bins sends the
    // pair current then.
    if (QJMotionCoprocessorInterface* coprocessor = QJMotionCoprocessorInterface::instance())
        coprocessor->setUserStrideLengthStepCadencePairWalk(fPairWalk.strideLength, fPairWalk.stepCadence);
}

// setBins calls this before binsDidChange, so the bins are logged ahead of the running stride and
// walking pair derived from them.
void JXPedometerTableStepCadenceToStrideLength::logBins() {
    logDescriptionLines();
    if (!logsBinaryTables())
        return;
    // Works on a copy, so the lock is not taken again for each record written.
    const std::vector<JXPedometerBin> bins = copyBins();
    const double now = PVAbsoluteTimeGetCurrent();
    JXMsl::Logger* logger = JXMsl::Logger::instance();
    for (size_t i = 0; i < bins.size(); ++i) {
        const JXPedometerBin& b = bins[i];
        QJBinaryLogTypes::StepCadenceToStrideLengthBin record;
        record.Time = now;
        record.bin = int32_t(i);
        record.begin = b.begin, record.end = b.end;
        record.state = int32_t(b.state);
        record.strideLength = b.valueOut;
        QJBinaryLog::instance().write(record);
        // Skips only the second record; the binary log already has this bin.
        if (!logger)
            continue;
        JXMsl::Item item;
        item.cftime = now, item.has.cftime = 1;
        JXMsl::StepCadenceToStrideLengthBin* m = item.mutableStepCadenceToStrideLengthBin();
        m->bin = uint32_t(i), m->has.bin = 1;
        m->begin = b.begin, m->has.begin = 1;
        m->end = b.end, m->has.end = 1;
        m->state = uint32_t(b.state), m->has.state = 1;
        m->strideLength = b.valueOut, m->has.strideLength = 1;
        logger->logItem(item);
    }
}
