#include "Daemon/Motion/Utilities/QJActivityLogRecords.h"

namespace QJActivityLogRecords {

QJActivityLogRecord activityOverride(double, const QJMotionStateMediator_Type::MotionOverride&) {
    return {};
}

std::optional<std::vector<uint8_t>> encode(const PVDictionaryRef&) {
    return std::nullopt;
}

bool formatText(const uint8_t*, size_t, std::string&) {
    return false;
}

} // namespace QJActivityLogRecords
