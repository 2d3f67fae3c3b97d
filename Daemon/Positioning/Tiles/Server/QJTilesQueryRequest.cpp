/*
 * Decodes a request dictionary into a plain value: strings are taken leniently, then numbers are
 * checked in turn up to the first bad one, whose key becomes the error.
 */
#include "Daemon/Positioning/Tiles/Server/QJTilesQueryRequest.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <cmath>
#include <limits>

namespace {
std::string stringFor(const PVDictionary& message, const char* key) {
    auto value = message.valueForKeyAs<PVString>(key);
    return value ? value->str() : std::string();
}

// Absent: NaN and true. Present: true only for a finite number within [low, high].
bool numberFor(const PVDictionary& message, const char* key, double low, double high, double& out) {
    // Set before any return, so a refused number leaves NaN too, not a 0 that would pass for a
    // coordinate.
    out = std::numeric_limits<double>::quiet_NaN();
    if (!message.containsKey(key))
        return true;
    auto number = message.valueForKeyAs<PVNumber>(key);
    double value = 0;
    // NaN compares false with both bounds, so only the finite test stops it.
    if (!number || !number->getDouble(value) || !std::isfinite(value) || value < low || value > high)
        return false;
    out = value;
    return true;
}
} // namespace

QJTilesQueryRequest QJTilesQueryRequest::decode(const PVDictionary& message) {
    QJTilesQueryRequest r;
    r.requestType = stringFor(message, "requestType");
    r.notificationType = stringFor(message, "notificationType");
    r.dataType = stringFor(message, "dataType");
    // A failure skips the later checks: lat 91 leaves longitude and radius at their initial 0, not
    // NaN, so read the numbers only when valid is true.
    if (!numberFor(message, "lat", -90, 90, r.latitude))
        r.error = "lat";
    else if (!numberFor(message, "lon", -180, 180, r.longitude))
        r.error = "lon";
    else if (!numberFor(message, "radius", 0, kMaximumRadius, r.radius))
        r.error = "radius";
    r.valid = r.error.empty();
    return r;
}
