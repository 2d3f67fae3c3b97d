#pragma once
// QJClientManagerForSessions: what a client session (QJDaemonClient) calls on the client manager
// directly, on the client manager's silo. The client manager implements it; tests give the session a
// double. Services and generic clients that only need the client manager's service reach it through
// its proxy instead ("QJClientManager", QJClientManagerPublicProtocol).
//
// Every call is made on the client manager's silo (universe().silo()), most of them holding mutex().
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

class BasicMutex;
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
};
