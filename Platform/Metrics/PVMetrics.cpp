/*
 * Turns one protobuf message into an entry of a bounded in-memory journal, then hands the same
 * message to the metrics service as a stored and submitted container. The journal comes first and
 * on its own lock, so a message the service refuses is still there for tests to read. The two
 * encodings in an entry are made before the lock is taken.
 */
#include "Platform/Metrics/PVMetrics.h"

#include "Platform/Metrics/MTXMetrics.h"

#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>

#include <deque>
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
    return mtx::sinkPath();
}

bool PVMetrics::post(uint32_t metricId, const google::protobuf::Message& message) {
    Posted entry;
    entry.metricId = metricId;
    google::protobuf::util::JsonPrintOptions options;
    // Keeps field names as the .proto spells them; protobuf would otherwise turn them into
    // lowerCamelCase.
    options.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(message, &entry.json, options);
    entry.bytes = message.SerializeAsString();
    {
        // The block ends before the service is called, so this lock is never held across a
        // submission.
        Journal& j = journal();
        std::lock_guard<std::mutex> lock(j.mutex);
        j.posted.push_back(std::move(entry));
        if (j.posted.size() > kJournalCapacity)
            j.posted.pop_front();
    }
    // The metrics service's own path: a container of the identifier's component (its upper 16 bits).
    auto connection = mtx::MTXServerConnection::create(metricId >> 16);
    mtx::MetricContainer* container =
        connection ? mtx::MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(metricId)
                   : nullptr;
    if (!container)
        return false;
    container->storeMetric(mtx::getMTXTimestamp(), metricId, message);
    return connection->SubmitMetric(container);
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
