#pragma once
// The pace fusion state of the step-distance fusion (QJStepDistanceFusion builds it with the odometer
// input passed to its own constructor). The log names are those of the pace fusion's epoch. One owner.
#include <cstdint>

template <class T> class QJVerbenaInput;
struct QJOdometerEntry;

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
