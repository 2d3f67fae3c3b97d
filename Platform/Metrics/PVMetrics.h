#pragma once
// The metrics service's posting call: one message under a 32-bit metric identifier. This platform has
// no metrics service, so a posted message becomes one JSON line ({"metric":<id>,"time":<absolute
// time>,"message":<the message as JSON>}) appended to "<root>/var/mobile/Library/Logs/Metrics/
// metrics.jsonl" and an entry of a small journal that tests read. The messages are those of
// MTXMicroLocationMetrics.proto (mtx::metrics). Any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace PVMetrics {
// False when the line could not be written (the journal still holds the message).
bool post(uint32_t metricId, const google::protobuf::Message& message);
// The file the lines go to.
std::string journalPath();

// ---- tests ----
struct Posted {
    uint32_t metricId = 0;
    std::string json;  // the message as JSON
    std::string bytes; // its wire encoding
};
// The messages posted since the last reset (at most the last 64), oldest first.
std::vector<Posted> postedForTesting();
void resetForTesting();
} // namespace PVMetrics
