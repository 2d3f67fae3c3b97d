#pragma once
// The diagnostics metrics service as the daemon sees it: a connection per component, a shared factory of
// metric containers (one identifier each), the service's millisecond clock, and registration of callbacks
// for metrics the service asks for. This platform has no metrics service of its own: a submitted container
// becomes one JSON line in the sink file (sinkPath(), 0600: emergency records carry coordinates) and an
// entry of a process-wide journal that tests read. Messages are protobuf messages of MTXMetrics.proto; this
// header keeps libprotobuf out. Any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace mtx {

using MetricId = uint32_t;

// The service's current time stamp: milliseconds since 1970 of the platform clock.
uint64_t getMTXTimestamp();

class MetricContainer {
public:
    explicit MetricContainer(MetricId identifier);
    ~MetricContainer();
    MetricContainer(const MetricContainer&) = delete;
    MetricContainer& operator=(const MetricContainer&) = delete;

    MetricId identifier() const { return fIdentifier; }
    // Copies message into the container (a later call replaces it).
    void storeMetric(uint64_t timestamp, MetricId identifier, const google::protobuf::Message& message);
    const google::protobuf::Message* message() const { return fMessage.get(); }
    uint64_t timestamp() const { return fTimestamp; }

private:
    MetricId fIdentifier;
    uint64_t fTimestamp = 0;
    std::unique_ptr<google::protobuf::Message> fMessage;
};

class MetricFactory {
public:
    static MetricFactory* getSharedMetricFactory();
    // A new, empty container for identifier (the caller owns it until it is submitted), or null.
    MetricContainer* newMetricContainerWithIdentifier(MetricId identifier);
};

class MTXServerConnection {
public:
    using QueriedMetricBlock = std::function<void(MetricId identifier)>;

    // The connection of component; null when the service cannot be reached (testing::setConnectionFails).
    static std::unique_ptr<MTXServerConnection> create(uint32_t component);
    explicit MTXServerConnection(uint32_t component);
    ~MTXServerConnection();
    MTXServerConnection(const MTXServerConnection&) = delete;
    MTXServerConnection& operator=(const MTXServerConnection&) = delete;

    uint32_t component() const { return fComponent; }
    // The service calls block with identifier when it wants that metric; lasts as long as the connection.
    // The simulated service asks for every registered identifier each "QueryInterval" seconds of the
    // device profile's "Metrics" (1 s to 7 days; absent: only tests ask), read at the first registration
    // after start or a testing::reset; the blocks run on a queue of the service's.
    void RegisterQueriableMetricCallbackForIdentifier(QueriedMetricBlock block, MetricId identifier);
    // Hands container over (it is the service's from now on, also on failure); true when accepted. A
    // container without a message is refused.
    bool SubmitMetric(MetricContainer* container);

private:
    uint32_t fComponent;
};

// A simple metric: the identifier alone, without a message, from the component in its upper 16 bits.
// Its sink line has the type "simple" and the metric null; its journal entry has no message. True when
// the service took it.
bool postSimpleMetric(MetricId identifier);

// The sink file: "<root>/var/mobile/Library/Logs/MTX/vantaged-metrics.jsonl".
std::string sinkPath();

namespace testing {
struct JournalEntry {
    uint32_t component = 0;
    MetricId identifier = 0;
    uint64_t timestamp = 0;
    std::string messageType; // e.g. "LocationMonitorSession"; "simple" for a simple metric
    std::string json;        // the message in protobuf's JSON form (field names as declared); "null"
    std::shared_ptr<const google::protobuf::Message> message; // null for a simple metric
};
// The submitted containers since the last reset (at most the last 512), oldest first.
std::vector<JournalEntry> journal();
std::vector<JournalEntry> journalFor(MetricId identifier);
// The messages of identifier's entries as Message (the generated class of that identifier's message;
// the caller includes MTXMetrics.pb.h), oldest first.
template <class Message> std::vector<Message> messagesFor(MetricId identifier) {
    std::vector<Message> out;
    for (const JournalEntry& entry : journalFor(identifier)) {
        if (!entry.message)
            continue; // a simple metric
        out.emplace_back();
        out.back().CopyFrom(*entry.message);
    }
    return out;
}
// Forgets the journal and the failure switches and stops the service's own asking (registered callbacks
// stay with their connections).
void reset();
void setConnectionFails(bool fails);
void setContainerFails(bool fails);
void setSubmitFails(bool fails);
// Calls every block registered for identifier, as the service does when it wants the metric; the number
// of blocks called.
int requestMetric(MetricId identifier);
} // namespace testing

} // namespace mtx
