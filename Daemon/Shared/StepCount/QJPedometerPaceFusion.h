#pragma once
// QJPedometerPaceFusion: once per step epoch, the pace the daemon records from the pedometer's pace and the
// GNSS odometer: a long and a short smoothed odometer pace, a mean-pace state machine that decides whether
// the smoothed pace is trusted (quality 2, state 3 or more, inside [0.0909, 1.6777] s/m), and a pure-GNSS
// pace over the last two minutes. Built by the step-distance fusion over its odometer input. The member
// names carry the epoch log's names. One owner, its silo.
#include "Daemon/Motion/Odometer/QJOdometerEntry.h"
#include "Daemon/Shared/StepCount/QJExtendedStepCountEntry.h"

#include <cstdint>
#include <optional>

template <class T> class QJVerbenaInput;

class QJPedometerPaceFusion {
public:
    // 1 - e^(-2.56 / 15) in double precision; each epoch recomputes the weights before it uses them.
    static constexpr double kInitialSmootherWeight = 0.15689743917526577;

    struct Smoother {
        int32_t sampleCount = 0;
        double weight = kInitialSmootherWeight;
        double value = 0;
    };

    explicit QJPedometerPaceFusion(QJVerbenaInput<QJOdometerEntry>* odometerInput)
        : odometerInput(odometerInput) {}

    // quality: -1 odometer disallowed, 0 unusable, 1 usable, 2 use the odometer pace.
    double computeFusedPace(double time, const QJExtendedStepCountEntry& entry, int32_t quality,
                            bool requestPureGps);
    double computeMeanPace(double t1, double t2) const;
    double getOdometerDistance(double t1, double t2) const;
    const QJOdometerEntry* findOdometerEntry(double t) const;
    std::optional<double> getOdometerAt(double t) const;
    double getLatestOdometerTime(double c) const;
    double getPaceSegmentStart() const;
    double getPureGpsSegmentStart() const;
    void updateTimeConstant(double c, double pace);
    static double walkRunWeight(double pace);
    static void updateSmoother(Smoother& smoother, double x);

    QJVerbenaInput<QJOdometerEntry>* odometerInput; // not owned
    double smoothingTimeConstant = 60;
    double fastAdaptationWindowStart = 0;     // meaningless until the first epoch sets it to its time + 20
    double paceResetTime = -1;                // "PaceFusion_Epoch_PaceResetTime"
    double pureGpsOdometerPaceResetTime = -1; // "PaceFusion_Epoch_PureGpsOdometerPaceResetTime"
    double previousEpochTime = -1;
    double previousPedometerPace = -1;
    double previousUncalibratedPedometerPace = -1;
    double latestOdometerEntryTime = -1;
    Smoother longSmoother;        // "PaceFusion_Epoch_SmoothOdometerPace"
    Smoother shortSmoother;       // "PaceFusion_Epoch_SmoothShortOdometerPace"
    int32_t meanPaceState = 0;    // "PaceFusion_Epoch_MeanPaceState"
    int32_t paceFusionOutput = 0; // "PaceFusion_Epoch_PaceFusionOutput"
    bool initialised = false;
};
