#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"

#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

bool QJClientManagerForSessions::isApplicationInstalled(const std::string& bundleIdentifier) {
    // A client is an application or one of its extensions.
    return QJAppMonitor::isApplicationInstalled(bundleIdentifier) || QJAppMonitor::isPlugin(bundleIdentifier);
}

std::string QJClientManagerForSessions::getBundlePathForIdentifier(const std::string& bundleIdentifier) {
    return QJAppMonitor::getBundlePathForIdentifier(bundleIdentifier).value_or(std::string());
}

bool QJClientManagerForSessions::hasCapabilitiesOfBundle(const std::string& bundlePath) {
    // The monitor's service where the vendor has it; its answers otherwise (a vendor of tests).
    const auto& u = universe();
    if (u && u->vendor())
        if (auto monitor =
                u->vendor()->proxyForService<QJCapabilityMonitorServiceProtocol>("QJCapabilityMonitor"))
            return monitor->syncgetHasCapabilitiesOfBundle(bundlePath);
    return QJCapabilityMonitor::instance().hasCapabilitiesOfBundle(bundlePath);
}

bool QJClientManagerForSessions::isAlteredAccessoryLocation(const QJDaemonLocation& record) {
    const bool altered = record.type == kQJLocationTypeAccessory &&
                         record.referenceFrame == kQJLocationReferenceFrameChinaShifted;
    const QJClientLocationCoordinate c = record.coordinate;
    PVLOG_WITH_TYPE(QJClientManagerLog(), altered ? kPVLogTypeDefault : kPVLogTypeDebug,
                    "ALTERED: location: %{private}.8f, %{private}.8f, %{private}.2f, %d, %d", c.latitude,
                    c.longitude, double(record.horizontalAccuracy), int(record.type),
                    int(record.referenceFrame));
    return altered;
}

bool QJClientManagerForSessions::unalterAccessoryLocation(QJDaemonLocation& record,
                                                          const QJDaemonLocationPrivate& companion) {
    QJClientLocationCoordinate c = record.coordinate;
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "ALTERED: original location: %{private}.8f, %{private}.8f, %{private}.2f, %d, %d",
                  c.latitude, c.longitude, double(record.horizontalAccuracy), int(record.type),
                  int(record.referenceFrame));
    if (companion.specialHorizontalAccuracy == -1)
        return false;
    record.coordinate = companion.specialCoordinate;
    record.horizontalAccuracy = companion.specialHorizontalAccuracy;
    record.type = kQJLocationTypeGPS;
    record.referenceFrame = kQJLocationReferenceFrameWGS84;
    c = record.coordinate;
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "ALTERED:  unaltered location: %{private}.8f, %{private}.8f, %{private}.2f, %d, %d",
                  c.latitude, c.longitude, double(record.horizontalAccuracy), int(record.type),
                  int(record.referenceFrame));
    return true;
}
