#pragma once
// The power-log switch and its event senders. QJWattlogInit reads "QJWattlogEnable" from the daemon
// settings once at start (main thread, before services exist); absent, the switch is on. Afterwards events
// are posted to the platform's power-logging service (client 4) only while the switch is on; before
// QJWattlogInit ran (tests that never start the daemon) nothing is posted. Any thread may post.
#include "Platform/Core/PVDictionary.h"

#include <string>
#include <vector>

class QJNameValuePair;

void QJWattlogInit();
bool QJWattlogIsEnabled();
// Posts the name-value pairs of payload as a time-sensitive registered event; false when off.
bool QJWattlogLogEvent(const QJNameValuePair& payload, const char* eventName);
// Posts payload as a time-sensitive registered event; false when off.
bool QJWattlogLogEventDictionary(const PVDictionaryRef& payload, const char* eventName);
// Posts payload as a registered event that is not time-sensitive; false when off.
bool QJWattlogLogRegisteredEvent(const PVDictionaryRef& payload, const char* eventName);

// ---- tests ----
struct QJWattlogEvent {
    std::string name;
    PVDictionaryRef payload;
};
// The events posted since the last reset (the power log's journal: at most the last 64), oldest first.
std::vector<QJWattlogEvent> QJWattlogSentEventsForTesting();
// Forgets the switch (QJWattlogInit reads the setting again) and the journal.
void QJWattlogResetForTesting();
