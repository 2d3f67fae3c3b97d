/*
 * Logging and range checks for the dispatcher templates, kept out of the header because they need
 * only the sample's type_info.
 */
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cxxabi.h>

#include <cstdlib>
#include <string>

namespace {

std::string typeName(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    // A name that cannot be demangled is logged in its mangled form.
    std::string name = status == 0 && demangled ? demangled : type.name();
    // The demangler allocates its result with malloc; freeing null after a failure is harmless.
    std::free(demangled);
    return name;
}

} // namespace

void QJMotionLogSizeMismatch(const std::type_info& type, size_t expected, size_t size, int notification) {
    // The type's name is made only when one of the logs takes the line.
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                  "SIZE MISMATCH: %{public}s=%lu vs sz=%zu notification=%d", typeName(type).c_str(),
                  (unsigned long)expected, size, notification);
}

bool QJMotionBatchCapacityAllowed(const std::type_info& type, unsigned capacity) {
    // Both ends are accepted: 1 and 65535 pass, 0 and 65536 are refused.
    if (capacity >= 1 && capacity <= kQJMotionMaximumBatchCapacity)
        return true;
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeFault, 0,
                  "Batch capacity %u of a %{public}s dispatcher is outside 1..%u", capacity,
                  typeName(type).c_str(), kQJMotionMaximumBatchCapacity);
    return false;
}
