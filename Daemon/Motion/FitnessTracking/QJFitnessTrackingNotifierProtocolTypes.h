#pragma once
// Work run with the fitness-tracking service's working object on its silo
// (syncgetDoSyncOnFitnessTrackingNotifier). Selectors are process-wide, so the name carries the service's.
#include <functional>

class QJFitnessTrackingNotifier;

using QJFitnessTrackingNotifierBlock = std::function<void(QJFitnessTrackingNotifier&)>;
