#pragma once
// QJDaemonClient: the daemon's session for one location client's connection. The client manager makes
// one for each connection whose first message is not of another client kind, hands it the first
// message and deletes it when the connection goes away. The session owns the connection, knows who
// the client is, follows its application between foreground and background (visible while in front
// and for a 10-second grace period after) with the matching in-use halo assertion, and dispatches every
// message by name through the process-wide handler table.
//
// Everything runs on the client manager's silo. The session lock fMutex is the client manager's own
// recursive mutex seen through a DestructionAwareMutex; construction, init, setClientName's callers,
// shutdown and the visibility steps run under it; handleMessage itself does not lock.
//
// A session whose client-manager client cannot be made is refused: its connection is torn down at once
// (isRefused()), and the client manager deletes it without handing it any message.
#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/IPC/QJConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

class QJDaemonClientAdapter;
class QJIntersiloUniverse;
class QJSilo;
class QJTimer;

// The largest number of measurements of one Wi-Fi round-trip-time burst.
constexpr int32_t kQJMaxNumberOfMeasurementsInBurst = 8;

class QJDaemonClient {
public:
    using MessageRef = std::shared_ptr<QJConnectionMessage>;
    using MessageHandler = std::function<void(QJDaemonClient*, MessageRef)>;
    using HandlerMap = std::unordered_map<std::string, MessageHandler>;
    using HandlerMethod = void (QJDaemonClient::*)(const MessageRef&);

    // Takes the connection out of the pointer and starts it; the manager's mutex is the session lock.
    QJDaemonClient(QJConnectionPtr& connection, QJClientManagerForSessions* manager, BasicMutex& managerMutex,
                   std::shared_ptr<QJIntersiloUniverse> universe);
    virtual ~QJDaemonClient();
    QJDaemonClient(const QJDaemonClient&) = delete;
    QJDaemonClient& operator=(const QJDaemonClient&) = delete;

    // Made by the constructor: the adapter state, the two notifier clients, the settings and the first
    // visibility. False (and the session refused) when the client-manager client cannot be made.
    bool init();
    bool isRefused() const { return fRefused; }
    // The caller holds fMutex.
    void setClientName(const QJClientManager_Type::Name& name);
    void shutdown();

    void enteredBackground();
    void enteredForeground();

    void handleMessage(const MessageRef& message);
    void handleMessageUnknown(const MessageRef& message);

    const QJClientManager_Type::Name& getClientName() const { return fName; }
    pid_t getPid() const { return fPid; }
    // The client manager's watchdog check: whether a watchdog message came since the last check.
    bool consumeWatchdog();

    QJConnection* connection() const { return fConnection.get(); }
    Mutex& mutex() { return fMutex; }
    bool isVisible() const { return fIsVisible; }
    double backgroundTime() const { return fBackgroundTime; }
    int32_t rttBurstSize() const { return fRttBurstSize; }
    bool registrationReceived() const { return fRegistrationReceived; }
    bool disableAuthorizationRequests() const { return fDisableAuthorizationRequests; }
    // The level of the held in-use halo assertion, NotInUse without one.
    QJClientManager_Type::ClientInUseLevel inUseHaloLevel() const;
    bool isConnectedToCompanion() const { return fConnectedToCompanion; }

    // The process-wide table, built once by the first session (populateHandlerMap).
    static void populateHandlerMap();
    static const HandlerMap& handlerMap();
    // The handler method of a handler name of the table's data file; null for an unknown name.
    static HandlerMethod handlerMethodNamed(const std::string& handler);

    // The handlers of the table.
    void handleMessageWatchdog(const MessageRef& message);
    // The rows whose handlers the session does not serve yet: logged and dropped (a request answered
    // with nothing, as a refused one).
    void handleMessageNotServed(const MessageRef& message);

protected:
    // The registration handler sets it; tests of the gate set it directly.
    void setRegistrationReceived(bool received) { fRegistrationReceived = received; }

private:
    void setVisible(bool visible);
    void reevaluateInUseHalo();
    void dropAndReevaluateInUseHalo();
    static void onCompanionNotificationTrampoline(int client, const QJCompanionNotifier_Type::Notification& n,
                                                  const QJCompanionNotifier_Type::NotificationData& data,
                                                  void* context);
    // Names the callback to the profiling hook, checks that it runs on the session's silo and, with
    // debug logging on, opens its activity with its log line.
    void enterCallback(const char* name, std::optional<PVTraceActivity>& activity) const;
    void onManagerNotification(int32_t notification, const void* data);
    void onCompanionNotification(const QJCompanionNotifier_Type::Notification& notification,
                                 const QJCompanionNotifier_Type::NotificationData& data);

    QJClientManagerForSessions* fClientManager;
    DestructionAwareMutex fMutex;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJSilo> fSilo;
    // Null until init; callbacks hold it weakly and do nothing once it is invalid.
    std::shared_ptr<QJDaemonClientAdapter> fAdapter;
    QJClientManager_Type::Name fName;
    bool fWatchdogReceived = true;
    bool fRegistrationReceived = false;
    bool fAuthorizationRequested = false;
    bool fDisableAuthorizationRequests = false;
    uint32_t fAllowableAuthorizationMask = 0;
    QJClientManager_Type::AuthorizationRequestType fRequestTypeInFlight =
        QJClientManager_Type::AuthorizationRequestTypeInvalid;
    bool fIsVisible = false;
    std::unique_ptr<QJInUseAssertionLogic::Assertion> fInUseHaloAssertion;
    std::shared_ptr<QJTimer> fVisibilityTimer;
    bool fBackgroundIndicatorEnabled = true;
    uint32_t fClientSdkVersion = 0x20000;
    std::unique_ptr<QJClientManagerForSessions::Client> fClientManagerClient;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fCompanionClient;
    QJConnectionPtr fConnection;
    pid_t fPid = -1;
    double fBackgroundTime = 0.0;
    bool fConnectedToCompanion = false;
    int32_t fRttBurstSize = 4;
    bool fRefused = false;
};
