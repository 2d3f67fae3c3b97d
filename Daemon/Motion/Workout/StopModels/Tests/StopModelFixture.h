#pragma once
// The per-epoch fixture of the stop-model tests. A test writes what the watch measured in each epoch as a
// StopModelFixture::Epoch (designated initialisers, in declaration order), usually as a few segments of
// repeated epochs; the fixture adds each stream's entry to the predictor's sources at the epoch's time,
// then the motion state, which advances the inputs one epoch, and then runs the model. Epochs are 2.56 s
// apart from time 1000. Streams left at their defaults add no entry, so the gather of a model that needs
// them fails.
//
//     StopModelFixture::Driver d;
//     auto r = d.run(model, {{70, {.steps = 40, .heading = 0, .hr = 150}}, {80, {.steps = 0, ...}}});
//     EXPECT_EQ(r.firstStopEpoch, 121);
//
// Plain test helper over the inputs' test support (sources whose clients register nothing).
#include "Daemon/Motion/Workout/StopModels/QJWorkoutStopModel.h"
#include "Daemon/Motion/Workout/Tests/QJWorkoutInputsTestSupport.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace StopModelFixture {

// One epoch's readings. Defaults add nothing: a negative count, speed or heart rate, or a NaN, means
// that stream has no entry in this epoch; the motion state (Activity) is always added.
struct Epoch {
    int32_t steps = -1;           // extended-step increment; < 0: no extended-step entry
    double activeTime = 0;        // s of stepping in the epoch
    double stepDistance = 0;      // m walked in the epoch
    uint8_t arm = 0;              // constrained-arm state: 0 free, 1 stroller, 3 rails
    double heading = NAN;         // crown heading, degrees; NaN: no turn entry
    double turn = 0;              // turn angle (net change) of crown and face, degrees
    double bodySum = 0;           // degrees
    double hr = -1;               // beats per minute; < 0: no heart-rate entry
    double hrConfidence = 1;      //
    double speed = -1;            // GPS speed, m/s; < 0: no odometer entry
    double rawSpeed = NAN;        // raw GPS speed; NaN: as speed
    double verticalSpeed = NAN;   // m/s, through the graded elevation buffer; NaN: no entry
    float vm = 0;                 // the motion state's vector magnitude
    uint32_t activity = 0;        // the motion state's tier-1 type bits
    float machineFrequency = 0;   //
    float strokeFrequency = 0;    //
    float strokeAmplitude = 0;    //
    float strokePower = 0;        //
    int32_t activity2 = -1;       // tier-2 classifier result; < 0: no entry
    int32_t activity2Smooth = -1; // the labeler's label; < 0: no entry
    int32_t swimStrokes = -1;     // swim entry's stroke count; < 0: no entry
    int32_t swimStyle = 0;        //
    float angeX = 0;              // the motion state's tilt angle, radians
};

// count epochs of the same readings.
struct Segment {
    int count;
    Epoch epoch;
};

struct Result {
    int epochs = 0;          // epochs run
    int firstStopEpoch = -1; // 1-based epoch of the first stop; -1: none
    QJWorkoutStopDetectionEvent firstStop;
    double firstStopTime = 0; // the inputs' current time at that epoch
};

class Driver {
public:
    static constexpr double kStart = 1000;

    QJWorkoutPredictorInputs& inputs() { return fWorld.inputs; }
    QJWorkoutPredictorSources& sources() { return fWorld.sources; }
    // The time of the next epoch.
    double nextTime() const { return kStart + QJWorkoutStopModel::kEpochSeconds * fEpoch; }
    int epochsFed() const { return fEpoch; }

    // Adds one epoch's entries and advances the inputs.
    void feed(const Epoch& e) {
        const double t = nextTime();
        ++fEpoch;
        if (e.steps >= 0) {
            QJExtendedStepCountEntry x;
            x.startTime = t;
            fStepTotal += uint32_t(e.steps);
            x.entry.startTime = t;
            x.entry.timestamp = t;
            x.entry.count = fStepTotal;
            x.entry.distance = e.stepDistance;
            x.entry.pedometerArmConstrainedState = e.arm;
            x.incrementalSteps = uint32_t(e.steps);
            x.activeTimeDelta = e.activeTime;
            x.calibratedDistanceDelta = e.stepDistance;
            fSources.extendedStepCount().add(x);
        }
        if (!std::isnan(e.heading)) {
            QJWorkoutPredictorTurnDetector::Turn turn;
            turn.time = t;
            turn.crownHeading = float(e.heading / double(QJStopModelReadings::kDegreesPerRadian));
            turn.crownHeadingNetChange = turn.faceHeadingNetChange =
                float(e.turn / double(QJStopModelReadings::kDegreesPerRadian));
            turn.bodySum = float(e.bodySum / double(QJStopModelReadings::kDegreesPerRadian));
            fSources.turns().add(turn);
        }
        if (e.hr >= 0) {
            QJMarigoldData hr;
            hr.startTime = t;
            hr.heartRate = e.hr;
            hr.confidence = e.hrConfidence;
            fSources.heartRate().add(hr);
        }
        if (e.speed >= 0) {
            QJOdometerEntry o;
            o.startTime = t;
            o.gpsSpeed = e.speed;
            o.rawSpeed = std::isnan(e.rawSpeed) ? e.speed : e.rawSpeed;
            fSources.odometer().add(o);
        }
        if (!std::isnan(e.verticalSpeed)) {
            fAltitudeCm += e.verticalSpeed * QJWorkoutStopModel::kEpochSeconds * 100;
            QJElevationChangeEntry z;
            z.startTime = z.timestamp = t;
            z.source = kQJElevationSourceWatch;
            z.elevationAscended = uint32_t(std::lround(std::max(fAltitudeCm, 0.0)));
            z.elevationDescended = uint32_t(std::lround(std::max(-fAltitudeCm, 0.0)));
            fSources.elevation().add(z);
        }
        auto classified = [t](int32_t type) {
            QJWorkoutClassifier_Type::QJWorkoutClassifierResult r;
            r.startTime = t;
            r.workoutType = type;
            return r;
        };
        if (e.activity2 >= 0)
            fSources.tier2Classification().add(classified(e.activity2));
        if (e.activity2Smooth >= 0)
            fSources.tier2SmoothedClassification().add(classified(e.activity2Smooth));
        if (e.swimStrokes >= 0) {
            QJSwimEntry s;
            s.startTime = t;
            s.numberOfStrokes = e.swimStrokes;
            s.style = e.swimStyle;
            fSources.swim().add(s);
        }
        QJWorkoutPredictorInputs::MotionState m;
        m.startTime = t;
        m.startTimeMicroseconds = uint64_t(t * 1e6);
        m.motionType = e.activity;
        m.vectorMagnitude = e.vm;
        m.machineFrequency = e.machineFrequency;
        m.strokeFrequency = e.strokeFrequency;
        m.strokeAmplitude = e.strokeAmplitude;
        m.strokePower = e.strokePower;
        m.meanAngleX = e.angeX;
        fInputs.update(m);
    }

    // Feeds the segments, running the model after each epoch; stops at the first stop when asked to.
    Result run(QJWorkoutStopModel& model, const std::vector<Segment>& segments, bool untilStop = true) {
        Result r;
        for (const Segment& s : segments)
            for (int i = 0; i < s.count; ++i) {
                feed(s.epoch);
                ++r.epochs;
                const QJWorkoutStopDetectionEvent ev = model.update(fInputs);
                if (ev.isStop() && r.firstStopEpoch < 0) {
                    r.firstStopEpoch = r.epochs;
                    r.firstStop = ev;
                    r.firstStopTime = fInputs.fCurrentTime;
                    if (untilStop)
                        return r;
                }
            }
        return r;
    }

private:
    qjtest::WorkoutInputs fWorld;
    QJWorkoutPredictorSourcesImpl& fSources = fWorld.sources;
    QJWorkoutPredictorInputs& fInputs = fWorld.inputs;
    int fEpoch = 0;
    uint32_t fStepTotal = 0;
    double fAltitudeCm = 0;
};

} // namespace StopModelFixture
