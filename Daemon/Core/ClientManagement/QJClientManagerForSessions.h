#pragma once
// QJClientManagerForSessions: what a client session (QJDaemonClient) calls on the client manager
// directly, on the client manager's silo. The client manager implements it; tests give the session a
// double. Services and generic clients that only need the client manager's service reach it through
// its proxy instead ("QJClientManager", QJClientManagerPublicProtocol).
//
// Every call is made on the client manager's silo (universe().silo()), most of them holding mutex().
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

class BasicMutex;
class QJDaemonClient;
class QJIntersiloUniverse;

class QJClientManagerForSessions {
public:
    // A notifier client of the client manager (QJClientManager_Type::Client): registered for a
    // notification number, it calls its callback on the client manager's silo with the number and the
    // notification's data (the client manager's own record, valid during the call). Destroying it ends
    // its registrations.
    class Client {
    public:
        virtual ~Client() = default;
        virtual void registerForNotification(int32_t notification) = 0;
        virtual void unregisterForNotification(int32_t notification) = 0;
    };
    using ClientCallback = std::function<void(int32_t notification, const void* data)>;

    virtual ~QJClientManagerForSessions() = default;

    // The client manager's recursive mutex; a session locks it through its DestructionAwareMutex.
    virtual BasicMutex& mutex() = 0;
    // The client manager's universe: its silo (where every session runs) and the service vendor.
    virtual const std::shared_ptr<QJIntersiloUniverse>& universe() const = 0;

    // Fills name for a process id; false when no name could be determined.
    virtual bool getClientNameFromPid(pid_t pid, QJClientManager_Type::Name& name) = 0;
    // An assertion of the client manager's in-use logic for the key, with the reason, at level (1 to 4).
    virtual std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(const std::string& clientKey, const std::string& reason,
                       QJClientManager_Type::ClientInUseLevel level) = 0;
    // A new notifier client; null when none can be made.
    virtual std::unique_ptr<Client> createClient(ClientCallback callback) = 0;

    // ---- authorization and usage, as sessions and their subscriptions ask them ----
    // The defaults are those of a client manager that keeps nothing (test doubles override what they
    // record); the real client manager overrides those whose behaviour it has (the remote prompt, the
    // client state refresh and the unsubscribe grace keep these defaults until it has them).
    // Registration results and statuses are the values of QJClientRegistrationResult and
    // QJClientAuthorizationStatus (QJClientAuthorization.h).
    virtual int32_t getClientEffectiveRegistrationResult(QJDaemonClient*, const QJClientManager_Type::Name&) {
        return 4; // FailedUnavailable: never asked
    }
    virtual int32_t registrationResultToAuthorizationStatus(int32_t result) {
        switch (result) {
        case 0:
            return 3;
        case 1:
            return 4;
        case 2:
            return 2;
        case 3:
            return 1;
        default:
            return 0;
        }
    }
    virtual void updateClientAllowableAuthorizationMask(const QJClientManager_Type::Name&, uint32_t) {}
    // Gives every session of the name its context again (setAuthorizationContext).
    virtual void updateAuthorizationContextForClient(const QJClientManager_Type::Name&) {}
    virtual void updateBackgroundIndicatorForClient(const QJClientManager_Type::Name&) {}
    virtual void
    noteAuthorizationUse(const QJClientManager_Type::Name&, uint32_t /*serviceMask*/,
                         const std::shared_ptr<const class QJClientManagerAuthorizationContext>&) {}
    virtual int32_t refreshClientState(QJDaemonClient*, bool /*allowed*/) { return 0; }
    virtual void refreshClientRangingState(QJDaemonClient*, bool /*allowed*/) {}
    // Request types of QJClientManager_Type::AuthorizationRequestType; the answer is the registration
    // result after the request.
    virtual int32_t requestClientAuthorization(QJDaemonClient*, int32_t /*requestType*/) { return 4; }
    virtual void requestRemotePromptForClient(QJDaemonClient*, int32_t /*requestType*/) {}
    // Whether the one-time upgrade allowance was still there (it is used up either way).
    virtual bool consumeAuthorizationUpgradeAvailable(const QJClientManager_Type::Name&) { return false; }
    virtual bool markReceivingLocationInformation(const QJClientManager_Type::Name&) { return false; }
    virtual void markClientServiceUsed(const QJClientManager_Type::Name&, int32_t /*serviceType*/) {}
    virtual void ensureTechnologyEnabled(int32_t /*technology*/, QJDaemonClient*) {}
    virtual bool mayTakeProcessAssertion(QJDaemonClient*) { return false; }
    // Keeps the process busy for the unsubscribe grace period after a subscription's transaction ends.
    virtual void holdUnsubscribeGrace() {}
    // Records the identity a session presents; the session is the one that asks (its own entitlement
    // is what the record's preauthorization tells).
    virtual void updateClientDictionary(QJDaemonClient*, const QJClientManager_Type::Name&) {}
    virtual void setPurpose(const QJClientManager_Type::Name&, const std::string*) {}
    // The application registry's answers as the session's registration asks them.
    virtual bool isApplicationInstalled(const std::string& bundleIdentifier);
    // "" when the identifier has no bundle directory.
    virtual std::string getBundlePathForIdentifier(const std::string& bundleIdentifier);
    // Whether a system-service bundle has the capabilities it requires (the capability monitor).
    virtual bool hasCapabilitiesOfBundle(const std::string& bundlePath);

    // An accessory location shifted into another reference frame (type 3, frame 2). Every fix of every
    // location client is asked about: the record is logged at debug level unless it is altered.
    static bool isAlteredAccessoryLocation(const QJDaemonLocation& record);
    // Puts the unaltered coordinates and accuracy kept in the private record into record (type 1, frame
    // 1), logging the record before and after; false, with record untouched, when there are none.
    static bool unalterAccessoryLocation(QJDaemonLocation& record, const QJDaemonLocationPrivate& companion);
};
