#pragma once
// The metrics service's posting call: one message under a 32-bit metric identifier (component in the
// upper 16 bits). It is submitted through the metrics service of MTXMetrics.h, so that a posted message
// becomes one line of the service's sink (mtx::sinkPath(), 0600) and an entry of its journal; a small
// journal of the posted messages' encodings is kept for tests too. The messages are those of
// MTXMicroLocationMetrics.proto and the Wi-Fi look-up session of MTXMetrics.proto (mtx::metrics). Any
// thread.
#include <cstdint>
#include <string>
#include <vector>

namespace google::protobuf {
class Message;
}

namespace PVMetrics {
// False when the service refused the message (the posted journal still holds it).
bool post(uint32_t metricId, const google::protobuf::Message& message);
// The file the lines go to: the metrics service's sink.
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
