/*
 * Reads a property list once into two lookup tables and answers both public queries from them. The
 * first query of either kind triggers the read, and the result lives in a function-local static,
 * so a failed read is kept too: names then come back as "ERROR" and workout types as 25.
 */
#include "Juniper/Math/QJMotionTypeCode.h"

#include "Juniper/Math/JXAssert.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <map>
#include <vector>

namespace {

constexpr const char* kMotionTypesResource = "Motion/MotionTypes.plist";

struct MotionTypeTables {
    std::map<QJMotionTypeCode, std::string> names;
    std::vector<int32_t> workoutTypes; // by classifier class
    int32_t otherWorkoutType = 25;
};

bool integer(const PVTypeRef& value, int64_t& out) {
    auto number = PVCast<PVNumber>(value);
    return number && number->getSInt64(out);
}

MotionTypeTables readTables() {
    MotionTypeTables tables;
    const std::string path = PVResources::path(kMotionTypesResource);
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
    if (!root) {
        PVLOG_FAULT(JXMathLog(), "could not read the motion types from %{public}s", path.c_str());
        return tables;
    }
    if (auto names = root->valueForKeyAs<PVDictionary>("MotionTypeNames"))
        for (const auto& [name, value] : *names) {
            int64_t code = 0;
            // The range is tested before the narrowing cast, which would otherwise wrap 4294967296
            // to code 0.
            if (integer(value, code) && code >= 0 && code <= int64_t(UINT32_MAX))
                tables.names[QJMotionTypeCode(code)] = name;
        }
    // Read before the class array, whose unusable entries take this value.
    int64_t other = 0;
    if (integer(root->valueForKey("OtherWorkoutClassType"), other))
        tables.otherWorkoutType = int32_t(other);
    if (auto types = root->valueForKeyAs<PVArray>("WorkoutClassTypes"))
        for (size_t i = 0; i < types->count(); ++i) {
            int64_t type = 0;
            // A bad entry still adds an element, so the index stays equal to the class: 3, "x", 5
            // gives 3, the other type, 5.
            tables.workoutTypes.push_back(integer(types->valueAt(i), type) ? int32_t(type)
                                                                           : tables.otherWorkoutType);
        }
    return tables;
}

const MotionTypeTables& tables() {
    static const MotionTypeTables loaded = readTables();
    return loaded;
}

} // namespace

std::string motionTypeToString(QJMotionTypeCode code) {
    const auto& names = tables().names;
    auto found = names.find(code);
    return found == names.end() ? "ERROR" : found->second;
}

int32_t workoutClassToWorkoutType(int32_t workoutClass) {
    const MotionTypeTables& t = tables();
    // With four entries, classes 0 to 3 use the table, while 4 and -1 give the other type.
    if (workoutClass < 0 || size_t(workoutClass) >= t.workoutTypes.size())
        return t.otherWorkoutType;
    return t.workoutTypes[size_t(workoutClass)];
}
