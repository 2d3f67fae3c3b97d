#pragma once
// What the SUPL and control-plane machines of the baseband-integrated GNSS controller need of their
// owner: the baseband requests the SUPL machine makes (QJZephyrDeviceExecutor, which the controller
// implements over its QMI position-service messenger), the wrapper through which each request is run on
// the controller, and the emergency metrics sink that takes every finished session report
// (docs/QMI.md, "The SUPL and control-plane machines").
//
// The wrapper runs the given request at once on the caller's (the controller's) serial queue and says
// whether it ran; the machines ignore the answer. Everything here runs on that queue.
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"

#include <cstdint>
#include <functional>
#include <string>

namespace QJZephyrNilrTypes {
struct SuplInit;
}

class QJZephyrDeviceExecutor {
public:
    virtual ~QJZephyrDeviceExecutor() = default;
    // The network-initiated SUPL answer (QMI_PDS_SEND_NI_RESPONSE) for this request.
    virtual void sendNiResponse(bool allow, const QJZephyrNilrTypes::SuplInit& suplInit) = 0;
    // Ends the engine's own ongoing session before a network-initiated one takes over.
    virtual void cancelOngoingSession() = 0;
    // The allowed-services mask of the position service: lock 0 (2 in conformance-test mode), unlock 1
    // (3 in conformance-test mode).
    virtual void lockGps() = 0;
    virtual void unlockGps() = 0;
    virtual void sendSuplUdpPortConfig(uint32_t udpPortConfig) = 0;
    // apn: the profile's index (0); pdnType 0 IPv4, 1 IPv6, 2 IPv4v6.
    virtual void sendSuplApnConfig(int apn, int pdnType, const std::string& apnName) = 0;
};

namespace QJZephyr {

using DeviceRequest = std::function<void(QJZephyrDeviceExecutor&)>;
using DeviceExecuteWrapper = std::function<bool(const DeviceRequest&)>;
// The controller's emergency metrics sink: a copy of each finished report.
using EmergencyMTXCallback = std::function<void(Emergency::QJEmergencySessionReport)>;

} // namespace QJZephyr
