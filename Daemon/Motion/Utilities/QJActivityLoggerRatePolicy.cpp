/*
 * Limits how often messages of one tag pass, by comparing each message's own time with that of the
 * tag's last accepted one.
 */
#include "Daemon/Motion/Utilities/QJActivityLoggerRatePolicy.h"

#include "Platform/Log/PVLog.h"

namespace {
PVLogRef log() {
    static PVLogRef sLog = PVLogCreate("com.veltrix.vantaged.Motion", "ActivityLogger");
    return sLog;
}
} // namespace

QJActivityLoggerRatePolicy::QJActivityLoggerRatePolicy(std::shared_ptr<const std::vector<uint8_t>> rateTable)
    : QJActivityLoggerMsgPolicy(std::move(rateTable)) {}

bool QJActivityLoggerRatePolicy::shouldILog(const QJActivityLoggerMessage& message) {
    const uint16_t tag = message.tag;
    auto found = fLastAllowed.find(tag);
    const double last = found == fLastAllowed.end() ? 0.0 : found->second;
    unsigned long interval = 0;
    const size_t index = tag / 2;
    if (fTable && index < fTable->size()) {
        const uint8_t byte = (*fTable)[index];
        // With byte 0x3A at index 2, tag 4 gets 3 seconds and tag 5 gets 10; beyond the table the
        // interval stays 0.
        interval = tag % 2 == 0 ? byte >> 4 : byte & 0x0F;
    }
    const bool allowed = message.time - last >= double(interval);
    // A refused message leaves the stored time alone, so a steady stream still passes once per
    // interval.
    if (allowed)
        fLastAllowed[tag] = message.time;
    PVLOG_DEBUG(log(), "shouldILog returned %d for tag %d, last %f now %f, threshold is %lu", allowed, tag,
                last, message.time, interval);
    return allowed;
}
