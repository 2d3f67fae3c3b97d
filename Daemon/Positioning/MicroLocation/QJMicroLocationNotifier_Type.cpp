#include "Daemon/Positioning/MicroLocation/QJMicroLocationNotifier_Type.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

PVDictionaryRef QJMicroLocationMeasurementInternal::createMeasurementObject(
    const QJMicroLocationMeasurementInternal& measurement) {
    PVDictionary::Map domains;
    for (const Domain& domain : measurement.domains) {
        std::vector<PVTypeRef> places;
        for (const Place& place : domain.places)
            places.push_back(
                PVDictionary::create({{"identifier", PVString::create(place.identifier)},
                                      {"probability", PVNumber::createDouble(place.probability)}}));
        domains.emplace(domain.name, PVArray::create(std::move(places)));
    }
    return PVDictionary::create(
        {{kPVKeyedArchiveClassKey, PVString::create(kQJMicroLocationMeasurementClass)},
         {"timestamp", PVDate::create(measurement.timestamp)},
         {"domains", PVDictionary::create(std::move(domains))}});
}

void QJMicroLocationNotifier_Type::Client::registerWithClientKey(const std::string& clientKey) {
    registerForNotification(kNotificationMicroLocation, QJNotifierData::copyOf(RegistrationInfo{clientKey}));
}
