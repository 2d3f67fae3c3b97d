/*
 * Holds the process's installed framework and translates between event-info dictionaries and typed
 * values. The readers accept a null info and leave the caller's output alone when they return
 * false without a value, while regionInfo builds the dictionary that getRegion reads back.
 */
#include "Platform/LocationFramework/PVLocationFramework.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <mutex>

namespace PVLocationFramework {
namespace {
std::mutex gMutex;
std::shared_ptr<Framework> gShared;
} // namespace

void setShared(std::shared_ptr<Framework> framework) {
    std::lock_guard<std::mutex> lock(gMutex);
    gShared = std::move(framework);
}

// The caller gets its own reference, so a framework in use survives being replaced by setShared.
// Null before the first install.
std::shared_ptr<Framework> shared() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gShared;
}

bool getLocation(const PVDictionaryRef& info, std::vector<uint8_t>& record) {
    auto data = info ? info->valueForKeyAs<PVData>(kLocationKey) : nullptr;
    if (!data)
        return false;
    record.assign(data->bytes(), data->bytes() + data->length());
    return true;
}

bool getError(const PVDictionaryRef& info, long& error) {
    auto number = info ? info->valueForKeyAs<PVNumber>(kErrorKey) : nullptr;
    return number && number->getLong(error);
}

bool getAuthorizationStatus(const PVDictionaryRef& info, int& status) {
    auto number = info ? info->valueForKeyAs<PVNumber>(kAuthorizationStatusKey) : nullptr;
    // Read into a local first, so status changes only on success.
    int32_t value = 0;
    if (!number || !number->getSInt32(value))
        return false;
    status = value;
    return true;
}

bool getRegion(const PVDictionaryRef& info, CircularRegion& region) {
    auto identifier = info ? info->valueForKeyAs<PVString>(kRegionIdentifierKey) : nullptr;
    if (!identifier)
        return false;
    // Filled aside and moved out at the end, which replaces the caller's whole region,
    // nearbyAllowed included: the info doesn't carry that flag, so it comes back false.
    CircularRegion out;
    out.identifier = identifier->str();
    const std::pair<const char*, double*> numbers[] = {{kRegionLatitudeKey, &out.latitude},
                                                       {kRegionLongitudeKey, &out.longitude},
                                                       {kRegionRadiusKey, &out.radius}};
    // Only the identifier is required; a number that is missing or can't be read as a double
    // becomes 0 without failing the call.
    for (auto [key, field] : numbers)
        if (auto number = info->valueForKeyAs<PVNumber>(key); !number || !number->getDouble(*field))
            *field = 0;
    region = std::move(out);
    return true;
}

bool getRegionState(const PVDictionaryRef& info, int& state) {
    auto number = info ? info->valueForKeyAs<PVNumber>(kRegionStateKey) : nullptr;
    int32_t value = 0;
    if (!number || !number->getSInt32(value))
        return false;
    state = value;
    return true;
}

// The region's entries are written last and replace any of the same key in extra. As extra is
// taken by value, the caller's map stays as it was unless moved in.
PVDictionaryRef regionInfo(const CircularRegion& region, PVDictionary::Map extra) {
    extra[kRegionIdentifierKey] = PVString::create(region.identifier);
    extra[kRegionLatitudeKey] = PVNumber::createDouble(region.latitude);
    extra[kRegionLongitudeKey] = PVNumber::createDouble(region.longitude);
    extra[kRegionRadiusKey] = PVNumber::createDouble(region.radius);
    return PVDictionary::create(std::move(extra));
}

} // namespace PVLocationFramework
