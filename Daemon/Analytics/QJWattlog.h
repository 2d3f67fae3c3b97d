#pragma once
// The power-log switch and its event sender. QJWattlogInit reads "QJWattlogEnable" from the daemon
// settings once at start (main thread, before services exist); afterwards events are sent only when it
// was true. This platform has no power log of its own, so a sent event becomes a debug line of the
// unified log (subsystem "com.veltrix.vantaged.Core", category "Wattlog") and an entry of a small journal
// that tests read. Any thread may send.
#include "Platform/Core/PVDictionary.h"

#include <string>
#include <vector>

void QJWattlogInit();
bool QJWattlogIsEnabled();
// Sends the event name with payload as a time-sensitive registered event when power logging is on.
void QJWattlogLogEventDictionary(const PVDictionaryRef& payload, const char* eventName);

// ---- tests ----
struct QJWattlogEvent {
    std::string name;
    PVDictionaryRef payload;
};
// The events sent since the last reset (at most the last 64), oldest first.
std::vector<QJWattlogEvent> QJWattlogSentEventsForTesting();
// Forgets the switch (QJWattlogInit reads the setting again) and the journal.
void QJWattlogResetForTesting();
