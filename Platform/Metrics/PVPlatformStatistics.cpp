/*
 * Records counters, distribution samples, power events and analytics events twice: as a JSON line
 * in a sink file and as an entry in process memory. The three services have the same shape, each
 * with one lock, one in-memory store and one sink path below the root. A call writes its line
 * while it holds the service's lock, which gives the sink writer the serialized callers it asks
 * for and keeps the order of lines the same as the order of the updates. Distributions and event
 * lists drop their oldest entry beyond a limit, while scalars stay until a reset.
 */
#include "Platform/Metrics/PVPlatformStatistics.h"

#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Metrics/PVMetricsSink.h"
#include "Platform/Root/PVRoot.h"

#include <deque>
#include <map>
#include <mutex>

namespace {

constexpr size_t kDistributionLimit = 256;
constexpr size_t kEventLimit = 64;

struct Aggregate {
    std::mutex mutex;
    std::map<std::string, int64_t> scalars;
    std::map<std::string, std::deque<double>> distributions;
};

Aggregate& aggregate() {
    static auto* a = new Aggregate; // never destroyed: counters may come while the process ends
    return *a;
}

struct PowerLog {
    std::mutex mutex;
    std::deque<PVPowerLog::Event> events;
};

// One instance for the whole process, kept until it ends like the aggregate; C++ makes the first
// call's initialization thread-safe.
PowerLog& powerLog() {
    static auto* p = new PowerLog;
    return *p;
}

struct Analytics {
    std::mutex mutex;
    std::deque<pvsim::Analytics::Event> events;
};

Analytics& analytics() {
    static auto* a = new Analytics;
    return *a;
}

// A payload as JSON; one with values JSON cannot carry (data, dates) is written as null, journaled only.
std::string payloadJson(const PVDictionaryRef& payload) {
    // A null payload skips the writer and stays "null". After a failed write the text is put back
    // to "null", so the line does not depend on what the writer left in it.
    std::string text = "null";
    if (payload && !PVJSONWrite(payload, text))
        text = "null";
    return text;
}

// A key or name as a JSON string.
std::string quoted(const std::string& text) {
    std::string out;
    // Falls back to an empty JSON string, so the line around it still parses.
    if (!PVJSONWrite(PVString::create(text), out))
        return "\"\"";
    return out;
}

// The key is escaped here, but operation and value go in as they are: operation must need no
// escaping and value must already be JSON text. The caller holds the aggregate lock.
void aggregateLine(const char* operation, const std::string& key, const std::string& value) {
    PVMetricsAppendSinkLine(PVAggregateStatistics::sinkPath(), std::string("{\"op\":\"") + operation +
                                                                   "\",\"key\":" + quoted(key) +
                                                                   ",\"value\":" + value + "}");
}

} // namespace

namespace PVAggregateStatistics {

std::string sinkPath() {
    return PVRoot::path("/var/mobile/Library/Logs/MTX/vantaged-aggregate.jsonl");
}

// A key not seen before starts at 0. The line carries the amount added, not the total: adding 2
// and then 3 leaves 5 in memory and writes the values 2 and 3.
void addValueForScalarKey(const std::string& key, int64_t value) {
    std::lock_guard<std::mutex> lock(aggregate().mutex);
    aggregate().scalars[key] += value;
    aggregateLine("add", key, std::to_string(value));
}

void setValueForScalarKey(const std::string& key, int64_t value) {
    std::lock_guard<std::mutex> lock(aggregate().mutex);
    aggregate().scalars[key] = value;
    aggregateLine("set", key, std::to_string(value));
}

// The sample is stored as given, even when it is NaN; only its line falls back to null. The 257th
// sample of a key pushes out that key's first, and other keys are not touched.
void pushValueForDistributionKey(const std::string& key, double value) {
    std::lock_guard<std::mutex> lock(aggregate().mutex);
    auto& samples = aggregate().distributions[key];
    samples.push_back(value);
    if (samples.size() > kDistributionLimit)
        samples.pop_front();
    std::string number;
    if (!PVJSONWrite(PVNumber::createDouble(value), number))
        number = "null"; // NaN and infinities have no JSON form
    aggregateLine("push", key, number);
}

// Looks up with find, since the index operator would create the key just by reading it.
int64_t scalarValueForTesting(const std::string& key) {
    std::lock_guard<std::mutex> lock(aggregate().mutex);
    auto it = aggregate().scalars.find(key);
    return it == aggregate().scalars.end() ? 0 : it->second;
}

std::vector<double> distributionForTesting(const std::string& key) {
    std::lock_guard<std::mutex> lock(aggregate().mutex);
    auto it = aggregate().distributions.find(key);
    if (it == aggregate().distributions.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

// Clears memory only; lines already in the sink file stay.
void resetForTesting() {
    std::lock_guard<std::mutex> lock(aggregate().mutex);
    aggregate().scalars.clear();
    aggregate().distributions.clear();
}

} // namespace PVAggregateStatistics

namespace PVPowerLog {

std::string sinkPath() {
    return PVRoot::path("/var/mobile/Library/Logs/MTX/vantaged-powerlog.jsonl");
}

// The payload is turned into text before the lock is taken, which keeps that work out of the
// locked part. timeSensitive changes nothing about when the event is written; it is recorded in
// the line and the journal. The journal keeps the payload reference itself, so values that JSON
// cannot carry can still be read there.
bool postEvent(int client, const std::string& name, const PVDictionaryRef& payload, bool timeSensitive) {
    const std::string payloadText = payloadJson(payload);
    std::lock_guard<std::mutex> lock(powerLog().mutex);
    PVMetricsAppendSinkLine(sinkPath(), "{\"client\":" + std::to_string(client) +
                                            ",\"event\":" + quoted(name) +
                                            ",\"timeSensitive\":" + (timeSensitive ? "true" : "false") +
                                            ",\"payload\":" + payloadText + "}");
    powerLog().events.push_back({client, name, payload, timeSensitive});
    if (powerLog().events.size() > kEventLimit)
        powerLog().events.pop_front();
    return true;
}

std::vector<Event> eventsForTesting() {
    std::lock_guard<std::mutex> lock(powerLog().mutex);
    return {powerLog().events.begin(), powerLog().events.end()};
}

void resetForTesting() {
    std::lock_guard<std::mutex> lock(powerLog().mutex);
    powerLog().events.clear();
}

} // namespace PVPowerLog

namespace PVAnalytics {

std::string sinkPath() {
    return PVRoot::path("/var/mobile/Library/Logs/MTX/vantaged-analytics.jsonl");
}

// Works like postEvent, under the analytics lock. Null fields appear as null in the line and as a
// null reference in the journal.
bool sendEvent(const std::string& name, const PVDictionaryRef& fields) {
    const std::string fieldsText = payloadJson(fields);
    std::lock_guard<std::mutex> lock(analytics().mutex);
    PVMetricsAppendSinkLine(sinkPath(), "{\"event\":" + quoted(name) + ",\"fields\":" + fieldsText + "}");
    analytics().events.push_back({name, fields});
    if (analytics().events.size() > kEventLimit)
        analytics().events.pop_front();
    return true;
}

} // namespace PVAnalytics

namespace pvsim::Analytics {

// Returns a copy made under the lock, so the caller can walk it while other threads go on sending.
std::vector<Event> journal() {
    std::lock_guard<std::mutex> lock(analytics().mutex);
    return {analytics().events.begin(), analytics().events.end()};
}

void reset() {
    std::lock_guard<std::mutex> lock(analytics().mutex);
    analytics().events.clear();
}

} // namespace pvsim::Analytics
