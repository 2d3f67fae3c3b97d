#include "Daemon/Positioning/Emergency/QJEmergencyMonitoring.h"

#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

namespace QJEmergencyMonitoring {
namespace {
std::mutex& sourceMutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}
Source& source() {
    static auto* s = new Source();
    return *s;
}
} // namespace

void setSourceForTesting(Source replacement) {
    std::lock_guard lock(sourceMutex());
    source() = std::move(replacement);
}

std::shared_ptr<QJEmergencyControllerProtocol>
controllerForClient(const std::shared_ptr<QJIntersiloUniverse>& universe, const char* client) {
    Source replacement;
    {
        std::lock_guard lock(sourceMutex());
        replacement = source();
    }
    if (replacement)
        return replacement(universe, client);
    if (!universe || universe->isIsolated())
        return nullptr;
    const auto& vendor = universe->vendor();
    if (!vendor->isServiceEnabled(kService))
        return nullptr;
    auto half = vendor->proxyForService(kService, client);
    if (!half)
        return nullptr;
    return std::static_pointer_cast<QJIntersiloProxy>(half)->as<QJEmergencyControllerProtocol>();
}

} // namespace QJEmergencyMonitoring
