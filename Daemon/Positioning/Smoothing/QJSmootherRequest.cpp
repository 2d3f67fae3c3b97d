/*
 * Turns a client's payload into a checked QJSmootherRequest, and converts locations into archive
 * objects for replies and into the smoothing engine's input points. Decoding goes from the
 * dictionary to its array to each location, and hands the caller a request only after every
 * location has been read.
 */
#include "Daemon/Positioning/Smoothing/QJSmootherRequest.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/QJLocationObject.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

const PVKeyedArchiveClassSet& QJSmootherRequestClasses() {
    static const PVKeyedArchiveClassSet sClasses = {"PVDictionary", "PVArray",  "PVNumber",
                                                    "PVData",       "PVString", kQJSmootherLocationClass};
    return sClasses;
}

QJSmootherDecodeResult QJSmootherDecodeRequest(const PVTypeRef& payload, QJSmootherRequest& out) {
    auto dictionary = PVCast<PVDictionary>(payload);
    // Both tests must pass: a payload that casts to a dictionary but is archived under another
    // class name is refused too.
    if (!dictionary || PVKeyedArchiveClassName(payload) != kPVArchiveClassDictionary)
        return QJSmootherDecodeResult::kMalformed;
    auto locations = dictionary->valueForKeyAs<PVArray>(kQJSmootherLocationsKey);
    if (!locations)
        return QJSmootherDecodeResult::kMalformed;
    // The bound is checked before the reserve and the loop, so an oversized array costs no work
    // per location. Exactly 4000 locations pass; 4001 do not.
    if (locations->count() > kQJSmootherMaximumLocations)
        return QJSmootherDecodeResult::kTooLong;
    QJSmootherRequest request;
    request.received = locations;
    request.locations.reserve(locations->count());
    for (const PVTypeRef& value : *locations) {
        std::optional<QJClientLocation> location = QJLocationObjectRead(value);
        // One unreadable location refuses the whole request. An empty array still decodes as kOk;
        // smoothPoints is what turns down tracks under ten points.
        if (!location)
            return QJSmootherDecodeResult::kMalformed;
        request.locations.push_back(*location);
    }
    if (auto type = dictionary->valueForKeyAs<PVNumber>(kQJSmootherTypeKey)) {
        long value = 0;
        if (type->getLong(value))
            request.type = value;
    }
    // The only write to out: on any refusal the caller's request keeps what it held.
    out = std::move(request);
    return QJSmootherDecodeResult::kOk;
}

PVTypeRef QJSmootherLocationObject(const QJClientLocation& location) {
    return QJLocationObjectCreate(location);
}

PVArrayRef QJSmootherLocationArray(const std::vector<QJClientLocation>& locations) {
    std::vector<PVTypeRef> objects;
    objects.reserve(locations.size());
    for (const QJClientLocation& location : locations)
        objects.push_back(QJSmootherLocationObject(location));
    return PVArray::create(std::move(objects));
}

egret::stGPSsa QJSmootherInputPoint(const QJClientLocation& location) {
    egret::stGPSsa p;
    p.time = location.timestamp;
    p.latitude = location.coordinate.latitude;
    p.longitude = location.coordinate.longitude;
    p.horizontalAccuracy = p.horizontalAccuracy2 = p.horizontalAccuracy3 = location.horizontalAccuracy;
    p.speed = location.speed;
    p.course = location.course;
    p.altitude = location.altitude;
    p.verticalAccuracy = location.verticalAccuracy;
    p.speedAccuracy = location.speedAccuracy;
    p.courseAccuracy = location.courseAccuracy;
    int ms = 0;
    // Week and millisecond come from the same timestamp as p.time. A timestamp that is not finite
    // is not refused here; smoothPoints drops that point by its p.time.
    QJCommonPVTimeToGpsTime(location.timestamp, p.gpsWeek, ms);
    p.gpsTimeOfWeekMs = ms;
    return p;
}
