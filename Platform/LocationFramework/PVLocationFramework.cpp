#include "Platform/LocationFramework/PVLocationFramework.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"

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
    int32_t value = 0;
    if (!number || !number->getSInt32(value))
        return false;
    status = value;
    return true;
}

} // namespace PVLocationFramework
