#pragma once
// QJFallVitaraManager: records an answered fall in the health-data store: one "FallEvent" quantity sample
// (1 count, at the event's time) with {"YHFallActionRequested": bool}, only for falls the user confirmed
// (responses 1, 2 and 5; 1 and 5 asked for help). Unavailable health data, no response yet and a failed
// save are logged and dropped. Called on the fall silo; the save completes on the store's queue.
#include "Daemon/Motion/Fall/QJFall_Types.h"

namespace QJFallVitaraManager {
void recordFallEventInVitara(const QJFall_Types::ImpactEvent& event);
}
