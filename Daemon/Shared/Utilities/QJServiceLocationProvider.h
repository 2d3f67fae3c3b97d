#pragma once
// QJServiceLocationProvider: the bundle location provider of one of the daemon's own services
// ("MotionCalibration", "Traffic", "TimeZone", ...), whose bundle is
// <system library>/LocationBundles/<service name>.bundle.
#include "Daemon/Shared/Utilities/QJBundleLocationProvider.h"

class QJServiceLocationProvider : public QJBundleLocationProvider {
public:
    QJServiceLocationProvider(const char* serviceName, std::shared_ptr<QJIntersiloUniverse> universe);

    // Null (with a fault) for a null name.
    static std::optional<std::string> bundlePathFromServiceName(const char* serviceName);
};

namespace QJServiceLocationProvider_Type {
using Client = QJBundleLocationProvider_Type::Client;
} // namespace QJServiceLocationProvider_Type
