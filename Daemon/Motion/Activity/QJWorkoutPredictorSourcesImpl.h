#pragma once
// QJWorkoutPredictorSourcesImpl: the motion-state mediator's set of workout-predictor inputs. The
// notifier-fed buffers take the universe's silo (the mediator's) and make their clients of the
// odometer, heart-rate, step-count and swim notifiers; the classifier and turn buffers start without an
// activation function; watch pressure and exercise minutes are added by the mediator.
//
// Windows and retentions (s): 10 and 300 for every buffer but turns (window 15) and exercise minutes
// (210 and 780).
#include "Daemon/Motion/Activity/QJWorkoutPredictorSources.h"

class QJWorkoutPredictorSourcesImpl final : public QJWorkoutPredictorSources {
public:
    // factory: the notifier clients' double (tests); empty for the real clients.
    explicit QJWorkoutPredictorSourcesImpl(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                           const QJWorkoutPredictorSourceClientFactory& factory = {});

    const Elevation& elevation() const override { return fElevation; }
    const HeartRate& heartRate() const override { return fHeartRate; }
    const Odometer& odometer() const override { return fOdometer; }
    const StepCount& stepCount() const override { return fStepCount; }
    const ExtendedStepCount& extendedStepCount() const override { return fExtendedStepCount; }
    const Tier2Classification& tier2Classification() const override { return fTier2Classification; }
    const Tier2SmoothedClassification& tier2SmoothedClassification() const override {
        return fTier2SmoothedClassification;
    }
    const Turns& turns() const override { return fTurns; }
    const Swim& swim() const override { return fSwim; }
    const WatchPressure& watchPressure() const override { return fWatchPressure; }
    const ExerciseMinutes& exerciseMinutes() const override { return fExerciseMinutes; }

    Elevation& elevation() override { return fElevation; }
    HeartRate& heartRate() override { return fHeartRate; }
    Odometer& odometer() override { return fOdometer; }
    StepCount& stepCount() override { return fStepCount; }
    ExtendedStepCount& extendedStepCount() override { return fExtendedStepCount; }
    Tier2Classification& tier2Classification() override { return fTier2Classification; }
    Tier2SmoothedClassification& tier2SmoothedClassification() override {
        return fTier2SmoothedClassification;
    }
    Turns& turns() override { return fTurns; }
    Swim& swim() override { return fSwim; }
    WatchPressure& watchPressure() override { return fWatchPressure; }
    ExerciseMinutes& exerciseMinutes() override { return fExerciseMinutes; }

private:
    Elevation fElevation;
    HeartRate fHeartRate;
    Odometer fOdometer;
    StepCount fStepCount;
    ExtendedStepCount fExtendedStepCount;
    Tier2Classification fTier2Classification;
    Tier2SmoothedClassification fTier2SmoothedClassification;
    Turns fTurns;
    Swim fSwim;
    WatchPressure fWatchPressure;
    ExerciseMinutes fExerciseMinutes;
};
