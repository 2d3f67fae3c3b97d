#pragma once
// QJWorkoutLabeler: gives the workout predictor a stable workout label once a workout has begun. It
// builds its tier-2 smoother from the first motion state it can read and then, once per motion-state
// update, reports the smoothed type and confidence (notification 6 with the label) to the predictor.
// Plain object of the predictor's silo; no locks.
#include "Daemon/Motion/Workout/QJWorkoutPredictor.h"

#include <memory>

class QJWorkoutPredictorInputs;
class QJWorkoutPredictorTier2Smoother;

class QJWorkoutLabeler {
public:
    QJWorkoutLabeler(QJWorkoutPredictor_Type::Callback callback, QJWorkoutPredictorInputs& inputs);
    ~QJWorkoutLabeler();
    QJWorkoutLabeler(const QJWorkoutLabeler&) = delete;
    QJWorkoutLabeler& operator=(const QJWorkoutLabeler&) = delete;

    void update();
    // True when a smoother exists or was just made.
    bool startTier2SmootherIfNecessary();
    void stopTier2Smoother();
    const QJWorkoutPredictorTier2Smoother* smoother() const { return fSmoother.get(); }

private:
    QJWorkoutPredictor_Type::Callback fCallback;
    QJWorkoutPredictorInputs& fInputs;
    std::unique_ptr<QJWorkoutPredictorTier2Smoother> fSmoother;
};
