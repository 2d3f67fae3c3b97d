#pragma once
// QJStepDistanceEstimator: per-epoch distance and pace from the coprocessor's cumulative step records. The
// raw stride is scaled by the K value of the raw-speed table (source 2, or 3 for K 1); with the arm
// constrained, a known cadence and stride length, the cadence table's stride length is used instead
// (source 4 calibrated, 5 not). The pace gets a band of 8 % to 21 % in speed. A K that is not finite or
// not positive counts as uncalibrated (K 1, source 3) and is logged.
//
// Plain object of the step-count notifier's silo.
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"

#include <memory>

class JXPedometerTableRawSpeedToKValue;
class JXPedometerTableStepCadenceToStrideLength;
struct JXPedometerTableCopy;

class QJStepDistanceEstimator {
public:
    // The shared tables unless given (tests).
    explicit QJStepDistanceEstimator(const JXPedometerTableRawSpeedToKValue* kTable = nullptr,
                                     const JXPedometerTableStepCadenceToStrideLength* cadenceTable = nullptr,
                                     bool supportsFirstStepTime = false);
    ~QJStepDistanceEstimator();
    QJStepDistanceEstimator(const QJStepDistanceEstimator&) = delete;
    QJStepDistanceEstimator& operator=(const QJStepDistanceEstimator&) = delete;

    static double computeWalkRunSigma(double speedMph);
    // On input the entry's rawDistance is the raw stride length and currentPace the raw pace; on output
    // they are the epoch's raw distance and the calibrated pace, with distance and its source.
    QJExtendedStepCountEntry updateEntryDistanceAndPace(QJStepCountEntry& entry);
    // The same for an entry the caller no longer needs: it is moved into the result, not copied.
    QJExtendedStepCountEntry updateEntryDistanceAndPace(QJStepCountEntry&& entry);
    // The same into out, every field of which is set (a reused record, such as the fusion's slot: no
    // result to build and move).
    void updateEntryDistanceAndPace(QJStepCountEntry&& entry, QJExtendedStepCountEntry& out);

private:
    // Updates e (which may be out.entry) and fills out; copies e into out.entry unless it is that.
    void update(QJStepCountEntry& e, QJExtendedStepCountEntry& out);

    const JXPedometerTableRawSpeedToKValue* fKTable;
    const JXPedometerTableStepCadenceToStrideLength* fCadenceTable;
    // This estimator's copies of the two tables' bins: a look-up per epoch without the tables' lock.
    std::unique_ptr<JXPedometerTableCopy> fKBins, fCadenceBins;
    bool fSupportsFirstStepTime;
    // What the next epoch needs of the last one (a copy of the whole entry cost more than the epoch's
    // arithmetic).
    struct Last {
        double timestamp = 0;
        double startTime = 0;
        double activeTime = 0;
        double rawPace = 0;
        uint32_t count = 0;
    } fLast;
    double fTotalCalibratedDistance = 0;
};
