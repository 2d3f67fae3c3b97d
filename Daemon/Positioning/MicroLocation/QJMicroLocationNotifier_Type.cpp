/*
 * Converts a localization result into the nested dictionary that clients decode, tagging each
 * level with its archive class name, and registers a client for the notification under its key.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier_Type.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

PVDictionaryRef QJMicroLocationMeasurementInternal::createMeasurementObject(
    const QJMicroLocationMeasurementInternal& measurement) {
    PVDictionary::Map results;
    // A domain with an empty list still gets its key, holding an empty array, so clients can tell
    // it from a domain that is absent.
    for (const auto& [domain, list] : measurement.resultsByDomain) {
        std::vector<PVTypeRef> objects;
        objects.reserve(list.size());
        for (const Result& result : list) {
            // The identifier goes in as raw bytes with its length, not as text.
            PVDictionaryRef place =
                PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kQJMicroLocationClass)},
                                      {"uuid", PVData::create(result.uuid.data, result.uuid.size())}});
            objects.push_back(PVDictionary::create(
                {{kPVKeyedArchiveClassKey, PVString::create(kQJMicroLocationResultClass)},
                 {"microlocation", place},
                 {"probability", PVNumber::createDouble(result.probability)}}));
        }
        // Domains are the keys of a std::map and so occur once, which means emplace can't drop a
        // list here.
        results.emplace(domain, PVArray::create(std::move(objects)));
    }
    return PVDictionary::create(
        {{kPVKeyedArchiveClassKey, PVString::create(kQJMicroLocationMeasurementClass)},
         {"timestamp", PVDate::create(measurement.timestamp)},
         {"resultsByDomain", PVDictionary::create(std::move(results))}});
}

void QJMicroLocationNotifier_Type::Client::registerWithClientKey(const std::string& clientKey) {
    registerForNotification(kNotificationMicroLocation, QJNotifierData::copyOf(RegistrationInfo{clientKey}));
}
