#pragma once
// How the emergency controller's observers reach it: the vendor's proxy for the service
// "QJEmergencyController" on behalf of the observing service. Its startMonitoringEmergencyState with the
// return-address placeholder (null) makes the proxy's peer half, the observing service, the observer.
#include <functional>
#include <memory>

class QJEmergencyControllerProtocol;
class QJIntersiloUniverse;

namespace QJEmergencyMonitoring {

inline constexpr const char* kService = "QJEmergencyController";

// The proxy for client, or null in an isolated universe and where the daemon has no such service.
std::shared_ptr<QJEmergencyControllerProtocol>
controllerForClient(const std::shared_ptr<QJIntersiloUniverse>& universe, const char* client);

// Where controllerForClient takes the controller from instead (a test's double); null restores the vendor.
using Source = std::function<std::shared_ptr<QJEmergencyControllerProtocol>(
    const std::shared_ptr<QJIntersiloUniverse>&, const char* client)>;
void setSourceForTesting(Source source);

} // namespace QJEmergencyMonitoring
