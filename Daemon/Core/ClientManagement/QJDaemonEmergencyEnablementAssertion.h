#pragma once
// QJDaemonEmergencyEnablementAssertion: the connection of an entitled client that declares an emergency
// without a call ("EmergencyEnablementAssertion/kQJConnectionMessage" with a purpose). For the life of
// the connection it holds the streamed location provider's emergency enablement and one count of the
// client manager's emergency enablement (holder "QJEEA:<connection name>:<this>", so two connections of
// one process count twice), which forces location services on and, while no emergency call is active,
// keeps the emergency controller in kQJEmergencyEnablementAssertion. At most one assertion a connection;
// nothing releases it early.
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"

#include <cstddef>
#include <memory>
#include <string>

class QJStreamedLocationProviderEmergencyEnablementAssertion;

class QJDaemonEmergencyEnablementAssertion final : public QJDaemonGenericClient {
public:
    static constexpr const char* kEntitlement = "com.veltrix.vantaged.emergency_enabler";
    // The longest purpose kept; a longer one is cut (it is outside input, and only logged).
    static constexpr size_t kMaxPurposeLength = 256;

    QJDaemonEmergencyEnablementAssertion(QJConnectionPtr connection,
                                         std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonEmergencyEnablementAssertion() override;

    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override;

    bool isTaken() const { return !fReason.empty(); }
    const std::string& reason() const { return fReason; }

private:
    void handleMessageEmergencyEnablementAssertion(const std::shared_ptr<QJConnectionMessage>& message);
    void markTransition(bool coming);

    std::string fReason;
    std::string fHolder;
    std::unique_ptr<QJStreamedLocationProviderEmergencyEnablementAssertion> fStreamedAssertion;
};
