/*
 * Works out from a report what its record should hold and names the first rule the record breaks,
 * without calling the conversion under test. The small helpers decide whether one value is usable,
 * by kind and range for numbers and by parsing for UUIDs. brokenRecordRule derives the expected
 * key set from them, checks the six ordered keys, then the three beacon keys, and counts as it
 * goes so that one comparison at the end exposes strangers.
 */
#pragma once
// What every scanner record of QJYBBridge::recordFromReport must keep, worked out again from the report
// (shared by the bounded random test and the fuzz target): only the nine keys, each of its kind and
// range, the first six a prefix of their order, the last three only for a company or no-ranging beacon,
// and each key present exactly when the report has a usable value for it.
#include "Daemon/Positioning/BTLEBeaconProvider/QJYBBridge.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <cstdint>
#include <string>

namespace qjtest {

inline bool usableInteger(const PVDictionaryRef& report, const char* key, int64_t low, int64_t high) {
    // A null report is treated like one without the key, so callers need no check of their own.
    auto number = report ? report->valueForKeyAs<PVNumber>(key) : nullptr;
    int64_t value = 0;
    // A number that getSInt64 refuses is as unusable as a missing one. Both bounds are inclusive:
    // with INT16_MAX as high, 32767 passes and 40000 does not.
    return number && number->getSInt64(value) && value >= low && value <= high;
}

inline bool usableUUID(const PVDictionaryRef& report, const char* key) {
    auto text = report ? report->valueForKeyAs<PVString>(key) : nullptr;
    return text && PVProximityUUIDFromText(text->str());
}

inline bool canonicalUUID(const PVDictionaryRef& record, const char* key) {
    auto text = record->valueForKeyAs<PVString>(key);
    // Parsing and printing back must give the same text, so a UUID that parses but is spelled
    // differently, such as in lower case when the printer uses upper case, fails here although
    // usableUUID accepts it.
    auto uuid = text ? PVProximityUUIDFromText(text->str()) : std::nullopt;
    return uuid && PVProximityUUIDText(*uuid) == text->str();
}

inline bool integerIn(const PVDictionaryRef& record, const char* key, int64_t low, int64_t high) {
    return usableInteger(record, key, low, high);
}

// Null when the record keeps every rule, else the rule it breaks.
inline const char* brokenRecordRule(const PVDictionaryRef& report, const PVDictionaryRef& record,
                                    PVAbsoluteTime now) {
    using namespace QJYBBridge_Type;
    // This has to come first, because the checks below dereference the record.
    if (!record)
        return "a record is never null";
    // The bits of all entries are joined: a company and a no-ranging entry together give 3, a
    // repeated entry changes nothing, and an unknown string or a value that is no string adds 0.
    int32_t mask = 0;
    if (auto types = report ? report->valueForKeyAs<PVArray>(kPuckTypes) : nullptr)
        for (const auto& value : *types)
            if (auto text = PVCast<PVString>(value))
                mask |= text->str() == kYBPuckCompany ? 1 : text->str() == kYBPuckBeaconNoRanging ? 2 : 0;
    const char* order[] = {kRecordBeaconID, kRecordTypeMask,   kRecordRSSI,
                           kRecordTx,       kRecordDiscovered, kRecordChannel};
    // Same order as the key names above. The type mask shares the identifier's condition, so it is
    // expected even when it is 0, and the date has none of its own.
    const bool expected[] = {
        usableUUID(report, kPuckID),
        usableUUID(report, kPuckID),
        usableInteger(report, kPuckRSSI, INT16_MIN, INT16_MAX),
        usableInteger(report, kPuckTx, INT16_MIN, INT16_MAX),
        true,
        usableInteger(report, kPuckAdvertisingChannel, INT16_MIN, INT16_MAX),
    };
    // Once false it stays false. With only the RSSI missing, the first two keys are expected and
    // the other four are not, although tx and channel are usable, and keys ends at 2.
    bool open = true;
    size_t keys = 0;
    for (size_t i = 0; i < 6; ++i) {
        open = open && expected[i];
        if (record->containsKey(order[i]) != open)
            return "the first six keys are the usable prefix of their order";
        keys += open;
    }
    if (record->containsKey(kRecordBeaconID) && !canonicalUUID(record, kRecordBeaconID))
        return "beaconID is canonical UUID text";
    // Equal bounds turn the range check into a test for exactly this mask.
    if (record->containsKey(kRecordTypeMask) && !integerIn(record, kRecordTypeMask, mask, mask))
        return "typeMask is the report's company and no-ranging bits";
    for (const char* key : {kRecordRSSI, kRecordTx, kRecordChannel})
        if (record->containsKey(key) && !integerIn(record, key, INT16_MIN, INT16_MAX))
            return "rssi, tx and channel are 16-bit integers";
    // Fetched without a kind, so that a value which is no date is reported instead of passing as
    // absent.
    if (auto date = record->valueForKey(kRecordDiscovered)) {
        auto discovered = PVCast<PVDate>(date);
        if (!discovered || discovered->absoluteTime() != now)
            return "discovered is the date of the conversion";
    }
    const bool beacon = (mask & 3) != 0;
    // Unlike the first six, each of these stands alone: a missing major does not take the minor
    // with it.
    const bool last[] = {beacon && usableUUID(report, kPuckCompanyUUID),
                         beacon && usableInteger(report, kPuckCompanyMajor, 0, UINT16_MAX),
                         beacon && usableInteger(report, kPuckCompanyMinor, 0, UINT16_MAX)};
    const char* lastKeys[] = {kRecordProximityUUID, kRecordMajor, kRecordMinor};
    for (size_t i = 0; i < 3; ++i) {
        if (record->containsKey(lastKeys[i]) != last[i])
            return "the last three keys are there for a beacon's usable values only";
        keys += last[i];
    }
    if (record->containsKey(kRecordProximityUUID) && !canonicalUUID(record, kRecordProximityUUID))
        return "proximityUUID is canonical UUID text";
    for (const char* key : {kRecordMajor, kRecordMinor})
        if (record->containsKey(key) && !integerIn(record, key, 0, UINT16_MAX))
            return "major and minor are 0 to 65535";
    // Presence was settled key by key above, so a higher count can only come from a key outside
    // both lists.
    if (record->count() != keys)
        return "no key beyond the nine";
    return nullptr;
}

} // namespace qjtest
