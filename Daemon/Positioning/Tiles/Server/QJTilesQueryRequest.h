#pragma once
// QJTilesQueryRequest: one request message of the tiles query service, decoded from its dictionary
// (outside input: another process sends it). Keys, each optional: "requestType", "notificationType",
// "dataType" (strings; absent or not a string reads as empty), "lat", "lon" (degrees) and "radius"
// (metres). An absent number reads as not-a-number (the request's own meaning: "no point", "the default
// radius"); a number that is present must be a finite number in range (latitude -90..90, longitude
// -180..180, radius 0..kMaximumRadius), else the request is refused ("rc.error"). The service's IPC
// side, which receives these messages, is not offered yet. Plain value.
#include "Platform/Core/PVDictionary.h"

#include <string>

struct QJTilesQueryRequest {
    static constexpr double kMaximumRadius = 100000; // m

    std::string requestType;
    std::string notificationType;
    std::string dataType;
    double latitude = 0;
    double longitude = 0;
    double radius = 0;
    bool valid = false;
    std::string error; // why the request was refused

    static QJTilesQueryRequest decode(const PVDictionary& message);
};
