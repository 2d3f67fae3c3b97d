#pragma once
// QJOutdoorCycleWorkoutStopModel: ends outdoor cycling workouts. Its QJOutdoorCycleWorkoutStopDetector
// classifies every epoch from GPS speed, qualified steps (steps while the pedestrian speed keeps up with
// the GPS speed), elevation grade, heart rate against the work-rate METs of the speed, and the tier-1
// activity, into riding (6), stopped without steps or speed (1), walking with the bike (2), vehicle (3),
// vehicle held (4), stopped after a vehicle (5) and slow or uncertain (7). The states of 1 and 5 grow a
// stop counter by 5/12 per second, those of 2 and 3 by 10/3; the counter counts only after 60 s of riding
// or 300 s from the start, and more than 20 s of continuous riding clears it. A counter above 100, at
// least 300 s after it started and with 15 s of uninterrupted growth, stops the workout, dated to the
// counter's start.
//
// Riding only stops (6 to 1) when the heart rate of the last 30 s is at most 65 % of the reserve.
//
// Plain objects of the motion-state mediator's silo; reset (time ran backwards) starts a fresh detector.
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Juniper/Math/JXFiniteStateMachine.h"

#include <deque>
#include <memory>
#include <vector>

class QJOutdoorCycleWorkoutStopDetector : public JXFiniteStateMachine {
public:
    enum State : uint8_t {
        kStart = 0,
        kNoStepsNoSpeed = 1,
        kWalkingWithBike = 2,
        kVehicle = 3,
        kVehicleHeld = 4,
        kStoppedAfterVehicle = 5,
        kRiding = 6,
        kSlow = 7,
    };
    enum Signal : uint8_t {
        kSignalNoStepsNoSpeed = 0,
        kSignalRiding = 1,
        kSignalWalkingWithBike = 2,
        kSignalVehicle = 3,
        kSignalUncertain = 4,
        kSignalTier1NotCycling = 5,
        kSignalElapsed = 6,
        kSignalSlowLevel = 7,
        kSignalSlowClimbing = 8,
        kSignalHeartRateDiscordant = 9,
        kSignalVehicleHeldLong = 10,
    };
    // The data of the no-steps-no-speed event: its time and the heart-rate range of the body metrics.
    struct ENoStepsNoSpeed {
        double time = 0;
        double minHr = 0;
        double maxHr = 0;
    };

    QJOutdoorCycleWorkoutStopDetector();

    QJWorkoutStopDetectionEvent update(const QJWorkoutPredictorInputs& inputs);
    void setStopCounterUpdateRate(const QJWorkoutPredictorInputs& inputs,
                                  const QJWorkoutPredictorInputs::Items& items);
    bool isLowHRExertion(const ENoStepsNoSpeed* e) const;

    double stopCounter() const { return fStopCounter; }
    double stopCounterUpdateRate() const { return fStopCounterUpdateRate; }
    double timeSinceCounterStart() const { return fTimeSinceCounterStart; }
    size_t heartRateSampleCount() const { return fHrWindow.size(); }
    double meanWrMets30s() const { return fMeanWrMets30s; }
    uint8_t discordanceStatus() const { return fDiscordanceStatus; }
    double percentNonCycleInBuffer() const { return fPercentNonCycleInBuffer; }
    double percentModelTier1Concordant() const { return fPercentModelTier1Concordant; }

private:
    struct WrReading {
        double time;
        double wrMets;
        double grade;
    };
    struct Tier1Reading {
        uint64_t startTime; // microseconds
        uint32_t type;
    };
    struct HrReading {
        double heartRate;
        double confidence;
        double time;
    };
    // What the classification reads of one epoch's items.
    struct Epoch {
        bool hasGPS = false, hasStep = false, hasElevation = false, hasHR = false, hasStepsQual = false;
        double gpsSpeed = 0, rawGPSSpeed = -1, grade = 0, pedSpeed = 0, wrMets = 0;
        uint32_t stepsRaw = 0, stepsQual = 0;
    };

    static const Transition kTransitions[];
    static void setRate(JXFiniteStateMachine* m, const void* data);
    static bool lowHRExertion(JXFiniteStateMachine* m, const void* data);

    Epoch readEpoch(const QJWorkoutPredictorInputs& inputs,
                    const QJWorkoutPredictorInputs::Items& items) const;
    void updateWrWindow(double time, const Epoch& e);
    void updateTier1(const QJWorkoutPredictorInputs::MotionState& activity);
    void updateDiscordance(const QJWorkoutPredictorInputs& inputs, const QJMarigoldData& hr);

    uint8_t fPreviousStateAtClassification = kStart;
    double fMeanWrMets30s = -1; // none in the window
    double fMeanGrade30s = 0;
    size_t fWrCount = 0;
    std::vector<WrReading> fWrWindow;
    std::vector<Tier1Reading> fTier1Window;
    double fPercentNonCycleInBuffer = -1;
    double fPercentModelTier1Concordant = -1;
    uint32_t fRidingEpochs = 0, fConcordantEpochs = 0, fCountedEpochs = 0;
    uint8_t fDiscordanceStatus = 0;
    uint8_t fPreviousState = kStart;
    double fPreviousRate = 0;
    double fPreviousCounter = 0;
    double fElapsed = 0;
    double fRidingContinuous = 0;
    double fRidingTotal = 0;
    double fAccumulatingContinuous = 0;
    double fTimeInState4 = 0;
    double fStopCounterUpdateRate = 0;
    double fStopCounter = 0;
    double fTimeSinceCounterStart = 0;
    std::deque<HrReading> fHrWindow;
    Epoch fEpoch; // this epoch's readings, for the log line
};

class QJOutdoorCycleWorkoutStopModel final : public QJWorkoutStopModel {
public:
    QJOutdoorCycleWorkoutStopModel();
    Event update(const QJWorkoutPredictorInputs& inputs) override;
    void reset() override;

    const QJOutdoorCycleWorkoutStopDetector& detector() const { return *fDetector; }

private:
    std::unique_ptr<QJOutdoorCycleWorkoutStopDetector> fDetector;
};
