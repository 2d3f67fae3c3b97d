// Arbitrary accessory monitor events (192 bytes each, as the accessory sends them, the last one possibly
// short) through the motion logger's event decoding: no crash and no read past an event (the decoder
// reads a zero-filled copy; the sanitizers check the rest).
#include "Daemon/Motion/Utilities/QJMotionLogger.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kEvent = sizeof(QJAccessoryMonitor::LogEvent);
    for (size_t offset = 0; offset < size; offset += kEvent) {
        const size_t take = size - offset < kEvent ? size - offset : kEvent;
        QJMotionLogger::onAccessoryMonitorLogEvent(data + offset, take);
    }
    return 0;
}
