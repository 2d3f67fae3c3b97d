#pragma once
// The platform's three other statistics services beside the metrics service: the aggregate-statistics
// client (scalar counters added to or set, distributions sampled, by full key), the power-logging service
// (named events with a dictionary payload) and the analytics-event service (named events with a
// dictionary of fields). This platform has none of them: each call becomes one JSON line of its sink below
// the root (0600, never through a symbolic link) and an entry of a process-wide journal that tests read;
// nothing leaves the machine. Any thread.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <string>
#include <vector>

namespace PVAggregateStatistics {
// "<root>/var/mobile/Library/Logs/MTX/vantaged-aggregate.jsonl"
std::string sinkPath();
void addValueForScalarKey(const std::string& key, int64_t value);
void setValueForScalarKey(const std::string& key, int64_t value);
void pushValueForDistributionKey(const std::string& key, double value);

// ---- tests ----
// The counter's value (0 when never touched) and the samples of a distribution (at most the last 256).
int64_t scalarValueForTesting(const std::string& key);
std::vector<double> distributionForTesting(const std::string& key);
void resetForTesting();
} // namespace PVAggregateStatistics

namespace PVPowerLog {
// "<root>/var/mobile/Library/Logs/MTX/vantaged-powerlog.jsonl"
std::string sinkPath();
// Posts the event of client; a time-sensitive event is posted at once, a registered one may be batched
// by the service. True when the service took it.
bool postEvent(int client, const std::string& name, const PVDictionaryRef& payload, bool timeSensitive);

// ---- tests ----
struct Event {
    int client = 0;
    std::string name;
    PVDictionaryRef payload;
    bool timeSensitive = false;
};
// The events posted since the last reset (at most the last 64), oldest first.
std::vector<Event> eventsForTesting();
void resetForTesting();
} // namespace PVPowerLog

namespace PVAnalytics {
// "<root>/var/mobile/Library/Logs/MTX/vantaged-analytics.jsonl"
std::string sinkPath();
// Sends the event name with its fields (null: none). True when the service took it.
bool sendEvent(const std::string& name, const PVDictionaryRef& fields);
} // namespace PVAnalytics

namespace pvsim::Analytics {
struct Event {
    std::string name;
    PVDictionaryRef fields;
};
// The events sent since the last reset (at most the last 64), oldest first.
std::vector<Event> journal();
void reset();
} // namespace pvsim::Analytics
