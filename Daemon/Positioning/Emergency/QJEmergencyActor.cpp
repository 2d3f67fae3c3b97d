#include "Daemon/Positioning/Emergency/QJEmergencyActor.h"

#include "Daemon/Positioning/Utilities/QJCell.h"

void QJEmergencyActor::NetworkAndSimInfo::setImsi(const std::string& value) {
    imsi = value;
    blankedImsi = blankImsi(imsi, subscriberMnc);
}

void QJEmergencyActor::NetworkAndSimInfo::setImei(const std::string& value) {
    imei = value;
    blankedImei = blankImei(imei);
}

void QJEmergencyActor::NetworkAndSimInfo::setSubscriberMccAndMnc(int32_t mccValue, int32_t mncValue) {
    subscriberMcc = mccValue;
    subscriberMnc = mncValue;
    blankedImsi = blankImsi(imsi, subscriberMnc);
}

namespace {
std::string blankAfter(const std::string& identity, size_t kept) {
    if (identity.size() <= kept)
        return identity;
    return identity.substr(0, kept) + std::string(identity.size() - kept, '0');
}
} // namespace

std::string QJEmergencyActor::NetworkAndSimInfo::blankImsi(const std::string& imsi, int32_t subscriberMnc) {
    // The country code and a two- or three-digit network code.
    return blankAfter(imsi, subscriberMnc < 100 ? 5 : 6);
}

std::string QJEmergencyActor::NetworkAndSimInfo::blankImei(const std::string& imei) {
    return blankAfter(imei, 8);
}

QJEmergencyActor::QJEmergencyActor(std::shared_ptr<QJIntersiloUniverse> universe,
                                   QJEmergencyController::SendNilrLockoutCallback sendNilrLockout,
                                   QJEmergencyController::SendAllowLocalClientsCallback sendAllowLocalClients,
                                   QJEmergencyController::GetVesperEnabledCallback getVesperEnabled)
    : fUniverse(std::move(universe)), fSendNilrLockout(std::move(sendNilrLockout)),
      fSendAllowLocalClients(std::move(sendAllowLocalClients)),
      fGetVesperEnabled(std::move(getVesperEnabled)) {}

QJEmergencyActor::~QJEmergencyActor() = default;

// The delivery of positions (its state machine, senders, session report and metrics) is not built yet:
// what the controller tells the actor changes nothing here.
void QJEmergencyActor::handleEmergencyStateChange(QJEmergencyController::EmergencyState) {}
void QJEmergencyActor::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings&,
                                                     QJEmergencyController::SettingsChangedReason) {}
void QJEmergencyActor::handleLocationServicesStatusChange(bool) {}
void QJEmergencyActor::handleInHomeCountryStatus(uint32_t, bool) {}
void QJEmergencyActor::handleInHomeCountryStatusLegacy(bool) {}
void QJEmergencyActor::handleSimStatusChange(uint32_t, const std::string&, const std::string&) {}
void QJEmergencyActor::handleCellInfo(uint32_t, const std::optional<QJCell>&) {}
void QJEmergencyActor::handleSubscriberMccAndMncNotification(uint32_t, int32_t, int32_t) {}
void QJEmergencyActor::handlePhoneNumberChange(uint32_t, const std::string&) {}
void QJEmergencyActor::handleCompanionNumberChange(const std::string&) {}
void QJEmergencyActor::handleUplinkFreqBwChange(float, float) {}
void QJEmergencyActor::handleSmsSendNotification(uint32_t, bool, uint32_t, int32_t, int32_t) {}
void QJEmergencyActor::handleLegacySmsSendNotification(bool, uint32_t, int32_t, int32_t) {}
void QJEmergencyActor::forwardTelephonyNotification(const QJTelephonyService_Type::Notification&,
                                                    const QJTelephonyService_Type::NotificationData&) {}
