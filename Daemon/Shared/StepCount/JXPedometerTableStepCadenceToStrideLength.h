#pragma once
// JXPedometerTableStepCadenceToStrideLength: the user's stride length (m per step) by step cadence (steps
// per second). 44 bins of 1/12 step/s (20 walking up to 2.3333, 24 running up to 4.3333), default 0.7055 m,
// persisted under "StepCadenceToStrideLengthTable". Running uses one stride length (the mean of the
// calibrated running bins, else 0.585 x height); walking sends one (stride length, cadence) pair to the
// motion coprocessor (the most calibrated bin between 7/6 and 13/6 steps/s, else 0.415 x height at
// 1.8333334), both refreshed whenever bins are stored, before they are announced, and the pair sent again at
// the first height told after construction even when unchanged. Uncalibrated bins follow the user's height.
//
// A track without steps or duration changes no bin; a height outside 0.5 m to 2.75 m is ignored.
// Any thread for the bins (the base's lock); the derived values are written without it.
#include "Daemon/Shared/StepCount/JXPedometerTable.h"

#include <atomic>
#include <functional>
#include <string>

struct QJStrideLengthStepCadencePair {
    float strideLength = 0;
    float stepCadence = 0;
};

class JXPedometerTableStepCadenceToStrideLength : public JXPedometerTable {
public:
    static constexpr const char* kTableName = "StepCadenceToStrideLengthTable";
    static constexpr float kDefaultStrideLength = 0.7055f;
    static constexpr float kDefaultHeight = 1.7f;
    static constexpr float kMinHeight = 0.5f;
    static constexpr float kMaxHeight = 2.75f;
    static constexpr int64_t kCalibratedState = 11;
    // Where the walk pair goes (the coprocessor when unset); test mode sends nothing.
    using WalkPairSink = std::function<void(const QJStrideLengthStepCadencePair&)>;

    static JXPedometerTableStepCadenceToStrideLength& sharedInstance();
    explicit JXPedometerTableStepCadenceToStrideLength(bool testMode, QJPersistentStore* store = nullptr,
                                                       WalkPairSink sink = {});

    double strideLengthForStepCadence(double cadence) const;
    // From the caller's copy of the bins (see valueOutForValueIn).
    double strideLengthForStepCadence(double cadence, JXPedometerTableCopy& copy) const;
    bool isCalibrationAvailableForStepCadence(double cadence) const;
    bool isWalkCalibrationAvailable() const { return isWalkNativeValueOutAvailable(); }
    bool isRunCalibrationAvailable() const { return isRunNativeValueOutAvailable(); }
    std::pair<double, double> binIntervalForStepCadence(double cadence) const {
        return binIntervalForValueIn(cadence);
    }
    bool isStepCadenceValid(double cadence) const { return isValueInValid(cadence); }
    void updateBinsWithTrack(const JXCalibrationTrack& track);
    void setUserHeight(float height);
    void updateStrideLengthRun();
    void updateStrideLengthStepCadenceWalk();

    float userHeight() const { return fUserHeight; }
    double strideLengthRun() const { return fStrideLengthRun; }
    QJStrideLengthStepCadencePair strideLengthStepCadencePairWalk() const { return fPairWalk; }

protected:
    void logBins() override;
    void binsDidChange() override;

private:
    // The walk pair to the coprocessor (or the sink).
    void sendWalkPair();

    float fUserHeight = kDefaultHeight;
    // Whether a height was told since construction: the first one sends the pair even when unchanged.
    std::atomic<bool> fHeightTold{false};
    double fStrideLengthRun = 0;
    QJStrideLengthStepCadencePair fPairWalk;
    WalkPairSink fSink;
};
