#include "Daemon/Shared/Harvester/Service/QJHarvesterSample.h"

#include <cmath>

std::optional<qjp::QJPPoiHarvest> QJHarvesterDecodeSample(const void* bytes, size_t length, std::string& reason) {
    if (!bytes && length) {
        reason = "no bytes";
        return std::nullopt;
    }
    if (length > kQJHarvesterSampleMaxBytes) {
        reason = "too large";
        return std::nullopt;
    }
    qjp::QJPPoiHarvest harvest;
    if (!harvest.ParseFromArray(bytes, static_cast<int>(length))) {
        reason = "malformed";
        return std::nullopt;
    }
    if (!harvest.has_triggerevent()) {
        reason = "no trigger event";
        return std::nullopt;
    }
    if (harvest.locations_size() > kQJHarvesterSampleMaxLocations ||
        harvest.accesspoints_size() > kQJHarvesterSampleMaxAccessPoints) {
        reason = "too many records";
        return std::nullopt;
    }
    if (!std::isfinite(harvest.triggerevent().triggertimestamp())) {
        reason = "trigger time not finite";
        return std::nullopt;
    }
    return harvest;
}
