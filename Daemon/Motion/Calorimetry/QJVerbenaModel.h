#pragma once
// The calorie models' common ground: the result of one model for one epoch (QJMetsInfo), the interface
// every model implements, and the intensity table shared by the models that fall back on the motion
// intensity (QJVerbenaModel::thresholdMETs). A model reads only the model input (QJVerbenaModelInput.h);
// the models with a state keep it between epochs. Calorimetry notifier's silo only.
#include <cstdint>

class QJMotionSettings;
class QJVerbenaModelInput;

// Where a METs value came from (the activity log renders these names).
enum QJMetsSource : int32_t {
    kWorkRate = 0,
    kHeartRate = 1,
    kCalibratedWorkRate = 2,
    kDefaultValue = 3,
    kFitnessMachine = 4,
};

struct QJMetsInfo {
    float metsHR = 0;   // from heart rate
    float metsWR = 0;   // from work rate (speed, cadence, machine features, pushes, strokes)
    float metsFM = 0;   // from fitness-machine data
    float hrwrDiff = 0; // relative difference of heart-rate and work-rate METs, where a model computes it
    float userMets = 0;
    int32_t userMetsSource = kWorkRate;
    float truthMets = 0;
    int32_t truthMetsSource = kDefaultValue;
};

class QJVerbenaModelInterface {
public:
    virtual ~QJVerbenaModelInterface() = default;
    virtual QJMetsInfo computeMETS(const QJVerbenaModelInput& input) = 0;
    // Whether the inputs of the epoch at t are ready; by default what the model input's activity needs.
    virtual bool isInputReady(const QJVerbenaModelInput& input, double t);
    // Starts the sensors that a model needs during a workout; by default none.
    virtual void activateInputs(const QJVerbenaModelInput& input, double t);
};

class QJVerbenaModel {
public:
    // METs from the activity's vector magnitude: the walking table, or the wheelchair table for a
    // wheelchair user on a watch.
    static float thresholdMETs(const QJVerbenaModelInput& input);
    // When the activity record at t is in a workout session, refreshes the inputs given (in their order)
    // so that their sensors deliver their full stream. Returns whether it did.
    template <class... Inputs>
    static bool refreshInSession(const QJVerbenaModelInput& input, double t, Inputs*... inputs);
    static bool isInSessionAt(const QJVerbenaModelInput& input, double t);
    // A number of the settings given (null: the motion settings), or the fallback.
    static double setting(const QJMotionSettings* settings, const char* key, double fallback);
    // An integer of those settings; false (value untouched) when absent.
    static bool setting(const QJMotionSettings* settings, const char* key, int64_t& value);
};

template <class... Inputs>
bool QJVerbenaModel::refreshInSession(const QJVerbenaModelInput& input, double t, Inputs*... inputs) {
    if (!isInSessionAt(input, t))
        return false;
    bool last = true;
    ((last = inputs->refreshActive()), ...);
    return last;
}
