#pragma once
// QJClientManagerAdapter: the service "QJClientManager" on "QJClientManagerSilo". Its beginService makes
// the QJClientManager (never destroyed while the process runs) and adapts it; endService shuts it down,
// so a start after a retirement makes a new one. Every operation runs on the silo and hands over to the
// client manager.
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>
#include <string>

class QJClientManager;

class QJClientManagerAdapter : public QJNotifierServiceAdapter, public virtual QJClientManagerProtocol {
public:
    QJClientManagerAdapter();
    ~QJClientManagerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJClientManagerAdapter" (the vendor finds it for "QJClientManager").
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    // The adapted client manager; null before beginService.
    QJClientManager* adaptee() const;

    void takeInUseAssertionForClientKeyWithReply(std::string clientKey, std::string reason,
                                                 int32_t assertionLevel,
                                                 QJReply<void(QJNotifierDataRef)> reply) override;
    void setClientsRegionOfTypeTo(QJNotifierDataRef clients, int32_t regionType, bool active) override;
    void setClientsSignificantLocationChangeTo(QJNotifierDataRef clients, bool active) override;
    void setClientsSignificantLocationVisitTo(QJNotifierDataRef clients, bool active) override;
    void setClientsSignificantLocationVisitStoppedWithReply(QJNotifierDataRef clients, QJReply<void()> reply) override;
    void markClientEmergencyEnablementTransitionHolder(bool coming, std::string holder) override;
    void markReceivingLocationInformation(QJClientManager_Type::Name identity) override;
    void onCapabilityChange() override;
    bool syncgetResetClients() override;
    void performMigration() override;
    void reduceAccuracyWithReply(QJNotifierDataRef location, QJReply<void(QJNotifierDataRef)> reply) override;
    void wakeUpIgnitorManagedClient(std::string clientName) override;
    bool syncgetSetClientBackgroundIndicatorEnabledEntity(QJClientManager_Type::Name identity, bool enabled,
                                                          std::string entity) override;
    bool syncgetSetClientAuthorizationStatusEntity(QJClientManager_Type::Name identity, int32_t status,
                                                   std::string entity) override;
    void setLastLocationSettingsEventSource(std::string source) override;
    void setClient(QJClientManager_Type::Name identity) override;
    void setPurposeForClient(PVStringRef purpose, QJClientManager_Type::Name identity) override;
    PVDictionaryRef syncgetCopyClients() override;
    PVArrayRef syncgetLocationClientKeys() override;
    PVArrayRef syncgetNonSystemLocationClientKeys() override;
    PVStringRef syncgetNonSystemLocationClientKey() override;
    int32_t syncgetClientStaticRegistrationResult(QJClientManager_Type::Name identity) override;
    int32_t syncgetClientEffectiveRegistrationResult(QJClientManager_Type::Name identity) override;
    int32_t syncgetRegistrationResultToAuthorizationStatus(int32_t registrationResult) override;
    bool syncgetHasClientByNamePid(QJClientManager_Type::Name identity, int32_t pid) override;
    bool syncgetHasAuthorizedClients() override;
    bool syncgetZadivudEvIvovAZivIviverAzoderizOrodod() override;

private:
    void setServiceActive(const QJNotifierDataRef& clients, int32_t service, bool active);
};
