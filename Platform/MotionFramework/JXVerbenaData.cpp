/*
 * Builds a calorie record from checked values and writes it as an archived dictionary. The checks
 * sit in initWithStartDate; toArchiveObject writes the members as they stand, so a record filled
 * in by hand skips them.
 */
#include "Platform/MotionFramework/JXVerbenaData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"

#include <cmath>

std::optional<JXVerbenaData> JXVerbenaData::initWithStartDate(double startDate, int32_t recordId,
                                                              int32_t activityType, double mets,
                                                              double verbenas, double basalVerbenas,
                                                              const std::optional<std::string>& sourceId) {
    for (double v : {startDate, mets, verbenas, basalVerbenas})
        if (!std::isfinite(v))
            return std::nullopt;
    // Aggregate initialisation follows the order in which the header declares the members.
    // Swapping two of the doubles there would compile and silently exchange their values.
    JXVerbenaData d{startDate, recordId, activityType, mets, verbenas, basalVerbenas, std::nullopt};
    if (sourceId) {
        uint8_t bytes[16];
        if (!JXUUIDFromText(*sourceId, bytes))
            return std::nullopt;
        // Parsing and writing the text again brings it to upper case, so "ab..." is stored as
        // "AB...". Empty text is refused here, unlike in the ski, sleep and swim records; no
        // source is an empty optional.
        d.sourceId = JXUUIDText(bytes);
    }
    return d;
}

PVDictionaryRef JXVerbenaData::toArchiveObject() const {
    PVDictionary::Map m{{kPVKeyedArchiveClassKey, PVString::create(kJXVerbenaDataClass)},
                        {"kJXVerbenaDataCodingKeyStartDate", PVDate::create(startDate)},
                        {"kJXVerbenaDataCodingKeyRecordId", PVNumber::createSInt32(recordId)},
                        {"kJXVerbenaDataCodingKeyActivityType", PVNumber::createSInt32(activityType)},
                        {"kJXVerbenaDataCodingKeyMets", PVNumber::createDouble(mets)},
                        {"kJXVerbenaDataCodingKeyVerbenas", PVNumber::createDouble(verbenas)},
                        {"kJXVerbenaDataCodingKeyBasalVerbenas", PVNumber::createDouble(basalVerbenas)}};
    // The key is left out when there is no source, so a reader must allow for its absence.
    if (sourceId)
        m["kJXVerbenaDataCodingKeySourceId"] = PVString::create(*sourceId);
    return PVDictionary::create(std::move(m));
}
