#pragma once
// QJMotionStateMediator (stand-in until the motion-state mediator comes): the service of that name with
// the mediator's notifications (1 mediated activity, 2 workout event) and nothing behind them. It
// publishes only the workout events it is handed (postWorkoutEvent), so that the mediator's clients are
// wired as they will be. Runs on "QJMotionStateMediatorSilo"; the service object is
// QJMotionStateMediatorAdapter.
#include "Daemon/Core/StandIns/QJStandInNotifierAdapter.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

class QJMotionStateMediator : public QJStandInNotifier<QJMotionStateMediator_Type> {
public:
    explicit QJMotionStateMediator(const std::shared_ptr<QJIntersiloUniverse>& universe);

    // On the service's silo: the event goes out as notification 2 (not kept).
    void postWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
};

struct QJMotionStateMediatorNames {
    static constexpr const char* kSiloName = "QJMotionStateMediatorSilo";
};
class QJMotionStateMediatorAdapter
    : public QJStandInNotifierAdapter<QJMotionStateMediator, QJMotionStateMediatorNames> {};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJMotionStateMediatorRegisterService();
