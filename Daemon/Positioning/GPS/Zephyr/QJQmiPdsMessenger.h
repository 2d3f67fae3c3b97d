#pragma once
// QJQmiPdsMessenger: the state-machine stack's sender of PDS requests, one operation per request. Each
// logs the request, builds it, hands it to the QMI controller's client proxy and, when the reply comes,
// logs it and hands the typed response (or, for a transport failure, the id and the library's error) to
// the caller's callback, which may be null. It decides nothing about when to send; it refuses only a
// position without usable uncertainty or confidence and an event-report list that names a TLV type
// twice. Stateless: copies share the proxy. Runs on the controller's queue; replies come back there.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsStuffing.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QJQmiClientProxy;
namespace qmi {
class MessageBase;
class MutableMessageBase;
} // namespace qmi

class QJQmiPdsMessenger {
public:
    using Callback = std::function<void(const qmi::MessageBase&)>;
    // (TLV type of the set-event-report request, enable).
    using EventReportEntry = std::pair<uint8_t, bool>;

    explicit QJQmiPdsMessenger(std::shared_ptr<QJQmiClientProxy> proxy) : fProxy(std::move(proxy)) {}

    void sendReset(Callback callback) const;
    void sendSetEventReport(std::vector<EventReportEntry> entries) const;
    void sendGetServiceState(Callback callback) const;
    void sendSetServiceState(uint64_t allowedServices, Callback callback) const;
    void sendSetDefaultTrackingSession(uint8_t mode, uint8_t timeout, uint32_t interval, uint32_t accuracy,
                                       uint32_t powerTarget, Callback callback) const;
    void sendSetAutoTrackingState(bool enable, Callback callback) const;
    void sendForceXTRADownload(Callback callback) const;
    void sendResetGpsServiceState(uint32_t gpsDataMask, uint32_t cell, uint32_t common, uint32_t gps,
                                  uint32_t glo, uint32_t bds, uint32_t qzss, uint32_t gal,
                                  Callback callback) const;
    void sendSetCellDbControlMask(uint32_t mask, Callback callback) const;
    void sendInjectXTRAData(uint8_t sequenceNumber, uint16_t totalLength, const std::vector<uint8_t>& data,
                            Callback callback) const;
    void sendInjectAbsoluteTimeRef(uint64_t timeMs, uint32_t uncertaintyMs, uint8_t timeBase, bool force,
                                   Callback callback) const;
    void sendForceReceiverOff(bool off, Callback callback) const;
    void sendGnssMeasReportConfig(const qmi::pds::GnssMeasConfig& config, Callback callback) const;
    void sendSetNavigationConfig(const qmi::pds::NavigationConfig& config, Callback callback) const;
    void sendInjectPositionData(const qmi::pds::InjectedPosition& position, Callback callback) const;
    void sendSvUseInFixReport(bool enable, Callback callback) const;
    void sendSetNmeaConfig(uint8_t sentenceMask, bool usbOutput, uint16_t extendedMask, bool accurateAzEl,
                           uint64_t additionalMask, Callback callback) const;
    void sendSetDpoConfig(uint8_t config, Callback callback) const;
    void sendSetLppConfig(uint32_t enableMask, Callback callback) const;
    void sendSetOtdoaConfig(uint32_t config, Callback callback) const;
    void sendSetGnssEngineMonitorConfig(bool enable, Callback callback) const;
    void sendSetBlackList(const qmi::pds::BlackListSv& blacklist, Callback callback) const;
    void sendSetTimeTransferConfig(uint8_t config, Callback callback) const;
    void sendSendClientPulseTime(uint64_t pulseTime, Callback callback) const;
    void sendInjectSpeedData(uint32_t timeType, uint64_t timestamp, float speed, float speedUncertainty,
                             Callback callback) const;
    void sendInjectSpeedInequalityConstraint(uint32_t timeType, uint64_t timestamp, uint32_t validityDuration,
                                             float minimum, float maximum, Callback callback) const;
    void sendSetInjectMotionData(uint32_t state, uint32_t mode, uint32_t subMode, float probability,
                                 uint16_t age, uint16_t timeout, Callback callback) const;
    void sendApnConfig(uint32_t apnType, uint32_t pdnType, std::string apnName, Callback callback) const;
    void sendSuplUdpPortConfig(uint32_t config, Callback callback) const;
    void sendSetEmergencySupportConfig(bool coarsePosition, bool earlyReturn, Callback callback) const;
    void sendCancelOngoingSession(Callback callback) const;
    void sendsetUserPlanePositionModes(uint32_t userPlane, uint32_t controlPlane, uint32_t common,
                                       uint8_t gsmUserPlane, Callback callback) const;
    void sendInjectDirectionOfTravel(uint32_t timeType, uint64_t timestamp, float course,
                                     float courseUncertainty, uint8_t reliability, Callback callback) const;
    void sendSetEmergencyModeLockoutConfig(bool enable, uint64_t config, Callback callback) const;
    void sendNiResponse(bool response, const QJZephyrNilrTypes::SuplInit& suplInit, Callback callback) const;

private:
    template <class Message> void send(const qmi::MutableMessageBase& request, Callback callback) const;

    std::shared_ptr<QJQmiClientProxy> fProxy;
};
