#pragma once
// Test support for everything that reads QJWorkoutPredictorInputs: a set of source buffers whose notifier
// clients register nothing, the inputs over it, and one-call helpers that add an entry at a time and run
// an epoch. Tests of the stop models, the labeler and the detectors feed their inputs through this.
#include "Daemon/Motion/Activity/QJWorkoutPredictorSourcesImpl.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <memory>
#include <string>

namespace qjtest {

class SilentSourceClient final : public QJWorkoutPredictorSourceClient {
public:
    void registerForNotification(int32_t) override {}
    void unregisterForNotification(int32_t) override {}
};

// Sources and inputs for one test. epoch(t) adds a motion state at t (edit it with the callback) and
// runs QJWorkoutPredictorInputs::update.
struct WorkoutInputs {
    WorkoutInputs()
        : universe(std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create())),
          sources(universe, [](const std::string&) { return std::make_unique<SilentSourceClient>(); }),
          inputs(sources) {}

    template <class T> static T at(double t) {
        T e{};
        QJWorkoutPredictorEntryTime<T>::set(e, t);
        return e;
    }
    template <class Edit = void (*)(QJWorkoutPredictorInputs::MotionState&)>
    void epoch(
        double t, Edit edit = [](QJWorkoutPredictorInputs::MotionState&) {}) {
        auto state = at<QJWorkoutPredictorInputs::MotionState>(t);
        edit(state);
        inputs.update(state);
    }

    std::shared_ptr<QJIntersiloUniverse> universe;
    QJWorkoutPredictorSourcesImpl sources;
    QJWorkoutPredictorInputs inputs;
};

} // namespace qjtest
