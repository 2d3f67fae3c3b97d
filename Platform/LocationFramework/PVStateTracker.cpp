#include "Platform/LocationFramework/PVStateTracker.h"
#include "Platform/Log/PVLog.h"

#include <cstring>

namespace {

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

} // namespace

namespace PVStateTracker {

std::string hex(const void* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void logLifecycle(const char* state, const void* identifier, const void* from, const void* to) {
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"%{public}s\", \"id\":\"%{public}p\", \"property\":\"lifecycle\", "
                  "\"old\":\"%{public}p\", \"new\":\"%{public}p\"}",
                  "", state, identifier, from, to);
}

void logTransition(const char* state, const void* identifier, const char* property, const char* type,
                   const void* oldValue, const void* newValue, size_t size) {
    if (oldValue)
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"%{public}s\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                      "\"old\":{\"%{public}s\":\"%{public}s\"}, \"new\":{\"%{public}s\":\"%{public}s\"}}",
                      "", state, identifier, property, type, hex(oldValue, size).c_str(), type,
                      hex(newValue, size).c_str());
    else
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"%{public}s\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                      "\"new\":{\"%{public}s\":\"%{public}s\"}}",
                      "", state, identifier, property, type, hex(newValue, size).c_str());
}

bool dump(const void* state, size_t size, void* buffer, size_t bufferSize) {
    if (!buffer || bufferSize < size) {
        PVLOG_FAULT(coreLog(),
                    "{\"msg%{public}.0s\":\"state dump failure\", \"expected_size\":%{public}zu, "
                    "\"provided_size\":%{public}zu}",
                    "", size, bufferSize);
        return false;
    }
    std::memcpy(buffer, state, size);
    return true;
}

} // namespace PVStateTracker
