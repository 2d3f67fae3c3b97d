/*
 * Derives a service's bundle path from its name and hands both to the bundle provider's
 * constructor.
 */
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Root/PVRoot.h"

std::optional<std::string> QJServiceLocationProvider::bundlePathFromServiceName(const char* serviceName) {
    if (!serviceName) {
        PVLOG_FAULT(QJCommonLogGenericHandle(),
                    "attempting to create service location provider with NULL service name");
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 0))
            QJCommonLogWrite("Generic", 1, 1, 0, "PVStringRef bundlePathFromServiceName(const char *)",
                             "attempting to create service location provider with NULL service name\n");
        return std::nullopt;
    }
    return PVRoot::path("/System/Library/LocationBundles/" + std::string(serviceName) + ".bundle");
}

// The name is tested here as well as in bundlePathFromServiceName, because building a std::string
// from a null pointer is undefined. A null name therefore reaches the base class as an empty name
// with no bundle path, after the fault has been logged.
QJServiceLocationProvider::QJServiceLocationProvider(const char* serviceName,
                                                     std::shared_ptr<QJIntersiloUniverse> universe)
    : QJBundleLocationProvider(serviceName ? serviceName : "", std::move(universe), std::nullopt,
                               bundlePathFromServiceName(serviceName)) {}
