#include "Daemon/Motion/Utilities/QJMotionCoprocessorTables.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Root/PVResources.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <map>
#include <vector>

namespace QJMotionCoprocessorTables {

namespace {

struct Tables {
    std::map<int64_t, std::string> wakeReasons, thresholds;
    std::vector<std::string> ranges;
    std::vector<uint32_t> compact;
    std::map<int64_t, int> activityTypes;
    std::string wakeNote;
};

bool integer(const PVTypeRef& value, int64_t& out) {
    auto number = PVCast<PVNumber>(value);
    return number && number->getSInt64(out);
}

// A dictionary of decimal keys to texts.
std::map<int64_t, std::string> texts(const PVDictionaryRef& dictionary) {
    std::map<int64_t, std::string> out;
    if (dictionary)
        for (const auto& [key, value] : *dictionary)
            if (auto text = PVCast<PVString>(value))
                out[std::strtoll(key.c_str(), nullptr, 10)] = text->str();
    return out;
}

const Tables& tables() {
    static const Tables loaded = [] {
        Tables t;
        const std::string path = PVResources::path("Motion/CoprocessorTables.plist");
        PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
        auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
        if (!root) {
            PVLOG_FAULT(QJMotionLogHandle(), "could not read the coprocessor tables from %{public}s",
                        path.c_str());
            return t;
        }
        t.wakeReasons = texts(root->valueForKeyAs<PVDictionary>("WakeReasonNames"));
        t.thresholds = texts(root->valueForKeyAs<PVDictionary>("BasebandSpeedThresholds"));
        if (auto note = root->valueForKeyAs<PVString>("AlwaysOnLoggingWakeNote"))
            t.wakeNote = note->str();
        if (auto ranges = root->valueForKeyAs<PVArray>("BasebandSpeedRanges"))
            for (size_t i = 0; i < ranges->count(); ++i) {
                auto text = PVCast<PVString>(ranges->valueAt(i));
                t.ranges.push_back(text ? text->str() : "Undefined");
            }
        if (auto compact = root->valueForKeyAs<PVArray>("CompactActivityMotionTypes"))
            for (size_t i = 0; i < compact->count(); ++i) {
                int64_t type = 0;
                t.compact.push_back(integer(compact->valueAt(i), type) ? uint32_t(type) : 0);
            }
        if (auto types = root->valueForKeyAs<PVDictionary>("ActivityTypesOfMotionTypes"))
            for (const auto& [key, value] : *types) {
                int64_t type = 0;
                if (integer(value, type))
                    t.activityTypes[std::strtoll(key.c_str(), nullptr, 10)] = int(type);
            }
        return t;
    }();
    return loaded;
}

} // namespace

std::optional<std::string> wakeReasonName(uint8_t code) {
    auto it = tables().wakeReasons.find(code);
    if (it == tables().wakeReasons.end())
        return std::nullopt;
    return it->second;
}

const std::string& alwaysOnLoggingWakeNote() {
    return tables().wakeNote;
}

std::string basebandThresholdText(uint8_t value) {
    auto it = tables().thresholds.find(value);
    return it == tables().thresholds.end() ? "Undefined" : it->second;
}

std::string basebandRangeText(uint8_t value) {
    return value < tables().ranges.size() ? tables().ranges[value] : "Undefined";
}

uint32_t motionTypeOfCompactActivity(uint8_t compact) {
    return compact < tables().compact.size() ? tables().compact[compact] : 0;
}

int activityTypeOfMotionType(uint32_t motionType) {
    auto it = tables().activityTypes.find(motionType);
    return it == tables().activityTypes.end() ? 0 : it->second;
}

} // namespace QJMotionCoprocessorTables
