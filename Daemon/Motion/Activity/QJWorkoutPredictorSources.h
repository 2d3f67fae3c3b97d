/*
 * Gives the predictor's readers and feeders one interface to its input streams, while the choice
 * of buffer type fixes how each stream's producer is switched. Six streams register with a
 * notifier while active, the tier 2 classification and the turns are switched by an installed
 * function, and the remaining three are plain buffers whose switching does nothing. Whoever owns
 * the streams has to call update on each buffer, since holds and retention are measured in update
 * time.
 */
#pragma once
// QJWorkoutPredictorSources: the eleven input buffers of the workout predictor, each reachable for
// reading and for writing (both return the same buffer). QJWorkoutPredictorSourcesImpl is the mediator's.
#include "Daemon/Motion/Activity/QJWorkoutPredictorSourceFromNotifier.h"

class QJWorkoutPredictorSources {
public:
    using Elevation = QJWorkoutPredictorSourceFromNotifier<QJElevationChangeEntry>;
    using HeartRate = QJWorkoutPredictorSourceFromNotifier<QJMarigoldData>;
    using Odometer = QJWorkoutPredictorSourceFromNotifier<QJOdometerEntry>;
    using StepCount = QJWorkoutPredictorSourceFromNotifier<QJStepCountEntry>;
    using ExtendedStepCount = QJWorkoutPredictorSourceFromNotifier<QJExtendedStepCountEntry>;
    using Tier2Classification =
        QJWorkoutPredictorExternallyActivatedSource<QJWorkoutClassifier_Type::QJWorkoutClassifierResult>;
    using Tier2SmoothedClassification =
        QJWorkoutPredictorSourceBuffer<QJWorkoutClassifier_Type::QJWorkoutClassifierResult>;
    using Turns = QJWorkoutPredictorExternallyActivatedSource<QJWorkoutPredictorTurnDetector::Turn>;
    using Swim = QJWorkoutPredictorSourceFromNotifier<QJSwimEntry>;
    using WatchPressure = QJWorkoutPredictorSourceBuffer<QJWorkoutPredictorWatchPressure>;
    using ExerciseMinutes = QJWorkoutPredictorSourceBuffer<QJExerciseMinuteData>;

    // Enough for getItemAt and the time queries; refreshActive is not const, so a reader that must
    // keep a producer running needs the writable overload.
    virtual const Elevation& elevation() const = 0;
    virtual const HeartRate& heartRate() const = 0;
    virtual const Odometer& odometer() const = 0;
    virtual const StepCount& stepCount() const = 0;
    virtual const ExtendedStepCount& extendedStepCount() const = 0;
    virtual const Tier2Classification& tier2Classification() const = 0;
    virtual const Tier2SmoothedClassification& tier2SmoothedClassification() const = 0;
    virtual const Turns& turns() const = 0;
    virtual const Swim& swim() const = 0;
    virtual const WatchPressure& watchPressure() const = 0;
    virtual const ExerciseMinutes& exerciseMinutes() const = 0;

    // Overload choice follows the constness of the object, not the use made of the result. Bind
    // the result to a reference, as the buffers cannot be copied.
    virtual Elevation& elevation() = 0;
    virtual HeartRate& heartRate() = 0;
    virtual Odometer& odometer() = 0;
    virtual StepCount& stepCount() = 0;
    virtual ExtendedStepCount& extendedStepCount() = 0;
    virtual Tier2Classification& tier2Classification() = 0;
    virtual Tier2SmoothedClassification& tier2SmoothedClassification() = 0;
    virtual Turns& turns() = 0;
    virtual Swim& swim() = 0;
    virtual WatchPressure& watchPressure() = 0;
    virtual ExerciseMinutes& exerciseMinutes() = 0;

    virtual ~QJWorkoutPredictorSources() = default;
};
