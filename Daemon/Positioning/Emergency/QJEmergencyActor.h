#pragma once
// QJEmergencyActor: what delivers the device's position to the emergency services during an emergency
// call (Supplemented 911 over HTTPS or Advanced Mobile Location by SMS, as the active SIM's carrier
// configures). The emergency controller makes exactly one, owns it and calls every operation on its own
// silo. Its location delivery comes with the emergency location delivery; until then it keeps its
// configuration, its callbacks and what it is told, and acts on nothing.
#include "Daemon/Positioning/Emergency/QJEmergencyActorConfig.h"
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QJCell;
class QJIntersiloUniverse;

class QJEmergencyActor {
public:
    // One SIM instance's network and SIM facts, as the senders report them. The blanked identities keep
    // the country and network code of the IMSI (5 characters while the subscriber MNC is below 100, else
    // 6) and the type allocation code of the IMEI (8), every further character '0'; the setters keep them
    // in step with their sources.
    struct NetworkAndSimInfo {
        int32_t rat = 10;
        int32_t mcc = -1;
        int32_t mnc = -1;
        int32_t sid = -1;
        int32_t nid = -1;
        int32_t cellId = -1;
        int32_t subscriberMcc = -1;
        int32_t subscriberMnc = -1;
        std::string imsi;
        std::string blankedImsi;
        std::string imei;
        std::string blankedImei;
        std::string phoneNumber;

        void setImsi(const std::string& value);
        void setImei(const std::string& value);
        void setSubscriberMccAndMnc(int32_t mccValue, int32_t mncValue);
        static std::string blankImsi(const std::string& imsi, int32_t subscriberMnc);
        static std::string blankImei(const std::string& imei);
    };

    QJEmergencyActor(std::shared_ptr<QJIntersiloUniverse> universe,
                     QJEmergencyController::SendNilrLockoutCallback sendNilrLockout,
                     QJEmergencyController::SendAllowLocalClientsCallback sendAllowLocalClients,
                     QJEmergencyController::GetVesperEnabledCallback getVesperEnabled);
    ~QJEmergencyActor();

    // The controller's inputs.
    void handleEmergencyStateChange(QJEmergencyController::EmergencyState state);
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason);
    void handleLocationServicesStatusChange(bool enabled);
    void handleInHomeCountryStatus(uint32_t instance, bool inHomeCountry);
    void handleInHomeCountryStatusLegacy(bool inHomeCountry);
    void handleSimStatusChange(uint32_t instance, const std::string& imsi, const std::string& imei);
    void handleCellInfo(uint32_t instance, const std::optional<QJCell>& cell);
    void handleSubscriberMccAndMncNotification(uint32_t instance, int32_t mcc, int32_t mnc);
    void handlePhoneNumberChange(uint32_t instance, const std::string& number);
    void handleCompanionNumberChange(const std::string& number);
    void handleUplinkFreqBwChange(float frequency, float bandwidth);
    void handleSmsSendNotification(uint32_t instance, bool success, uint32_t messageID, int32_t sendError,
                                   int32_t modemError);
    void handleLegacySmsSendNotification(bool success, uint32_t messageID, int32_t sendError,
                                         int32_t modemError);
    void forwardTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                      const QJTelephonyService_Type::NotificationData& data);

    QJEmergencyActorConfig& config() { return fConfig; }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJEmergencyActorConfig fConfig;
    QJEmergencyController::SendNilrLockoutCallback fSendNilrLockout;
    QJEmergencyController::SendAllowLocalClientsCallback fSendAllowLocalClients;
    QJEmergencyController::GetVesperEnabledCallback fGetVesperEnabled;
};
