#include "Platform/Metrics/PVMetrics.h"

#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>

namespace {
constexpr size_t kJournalCapacity = 64;

struct Journal {
    std::mutex mutex;
    std::deque<PVMetrics::Posted> posted;
};

Journal& journal() {
    static Journal* j = new Journal; // posted to from any thread until the process ends
    return *j;
}
} // namespace

std::string PVMetrics::journalPath() {
    return PVRoot::path("/var/mobile/Library/Logs/Metrics/metrics.jsonl");
}

bool PVMetrics::post(uint32_t metricId, const google::protobuf::Message& message) {
    Posted entry;
    entry.metricId = metricId;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(message, &entry.json, options);
    entry.bytes = message.SerializeAsString();
    const std::string line = "{\"metric\":" + std::to_string(metricId) + ",\"time\":" +
                             std::to_string(PVAbsoluteTimeGetCurrent()) + ",\"message\":" + entry.json + "}\n";
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.posted.push_back(std::move(entry));
    if (j.posted.size() > kJournalCapacity)
        j.posted.pop_front();
    const std::string path = journalPath();
    if (!PVRoot::makeDirectories(path.substr(0, path.rfind('/')), 0755))
        return false;
    std::ofstream out(path, std::ios::app);
    out << line;
    return bool(out);
}

std::vector<PVMetrics::Posted> PVMetrics::postedForTesting() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return {j.posted.begin(), j.posted.end()};
}

void PVMetrics::resetForTesting() {
    Journal& j = journal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.posted.clear();
}
