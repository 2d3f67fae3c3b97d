#pragma once
// What the streaming-aware provider reads of two motion services: the motion state mediator's motion
// override (notification 1, QJMotionStateMediator_Type.h) and the step-count notifier's extended entries
// (QJStepCountNotifier_Type.h, served by QJStepCountNotifierAdapter).
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier_Type.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProviderStateMachine.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include <array>
#include <cstdint>
#include <limits>
