#pragma once
// A client manager service that does nothing: every operation of its protocol is a no-op (the syncget
// ones answer zero, the visit-stop reply runs at once) except the precision reduction, which the test's
// double derives to keep or answer. Header only, for tests of other libraries. The derived double
// supplies the service's getSilo and performSyncOnSilo.
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <string>

namespace qjtest {

class ClientManagerServiceStub : public QJNotifierServiceAdapter, public virtual QJClientManagerProtocol {
public:
    ClientManagerServiceStub()
        : QJNotifierServiceAdapter(&QJClientManagerProtocol::protocolDescriptor(),
                                   &QJClientManagerClientProtocol::protocolDescriptor()) {}
    void takeInUseAssertionForClientKeyWithReply(std::string, std::string, int32_t,
                                                 QJReply<void(QJNotifierDataRef)>) override {}
    void setClientsRegionOfTypeTo(QJNotifierDataRef, int32_t, bool) override {}
    void setClientsSignificantLocationChangeTo(QJNotifierDataRef, bool) override {}
    void setClientsSignificantLocationVisitTo(QJNotifierDataRef, bool) override {}
    void setClientsSignificantLocationVisitStoppedWithReply(QJNotifierDataRef,
                                                            QJReply<void()> reply) override {
        reply();
    }
    void markClientEmergencyEnablementTransitionHolder(bool, std::string) override {}
    void markReceivingLocationInformation(QJClientManager_Type::Name) override {}
    void onCapabilityChange() override {}
    void wakeUpIgnitorManagedClient(std::string) override {}
    bool syncgetSetClientBackgroundIndicatorEnabledEntity(QJClientManager_Type::Name, bool,
                                                          std::string) override {
        return true;
    }
    bool syncgetSetClientAuthorizationStatusEntity(QJClientManager_Type::Name, int32_t,
                                                   std::string) override {
        return true;
    }
    void setLastLocationSettingsEventSource(std::string) override {}
    bool syncgetResetClients() override { return true; }
    void performMigration() override {}
    void setClient(QJClientManager_Type::Name) override {}
    void setPurposeForClient(PVStringRef, QJClientManager_Type::Name) override {}
    PVDictionaryRef syncgetCopyClients() override { return nullptr; }
    PVArrayRef syncgetLocationClientKeys() override { return nullptr; }
    PVArrayRef syncgetNonSystemLocationClientKeys() override { return nullptr; }
    PVStringRef syncgetNonSystemLocationClientKey() override { return nullptr; }
    int32_t syncgetClientStaticRegistrationResult(QJClientManager_Type::Name) override { return 0; }
    int32_t syncgetClientEffectiveRegistrationResult(QJClientManager_Type::Name) override { return 0; }
    int32_t syncgetRegistrationResultToAuthorizationStatus(int32_t) override { return 0; }
    bool syncgetHasClientByNamePid(QJClientManager_Type::Name, int32_t) override { return false; }
    bool syncgetHasAuthorizedClients() override { return false; }
    bool syncgetZadivudEvIvovAZivIviverAzoderizOrodod() override { return false; }
};

} // namespace qjtest
