#pragma once
// The subscription framework: a subscription attaches one client session to one feature's service and
// sends the service's results back through the session (its Delegate). Each concrete class T derives
// from QJTransientSubscription<T>, has a static handlerMap() of (message name, handler) and is entered
// into the sessions' routes with QJDaemonClient::addSubscription<T>(allowBeforeRegistration), which
// the class's own subsystem calls before the first session is made. Which names route to which class
// is data (Resources/ClientManagement/SubscriptionRoutes.plist); a routed name whose class is not
// entered yet reaches no class and is logged.
//
// Everything runs on the session's silo (the client manager's).
#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/ClientManagement/QJClientLocationPayload.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAuthorizationContext.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

class QJIntersiloUniverse;

class QJTransientSubscriptionBase {
public:
    // What a subscription asks of its session.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void sendMessage(const std::shared_ptr<QJConnectionMessage>& message,
                                 bool isLocationInformation) = 0;
        // Sends under a name the client need not be subscribed to (a refused subscribe answered once).
        virtual void sendMessageOnce(const std::shared_ptr<QJConnectionMessage>& message,
                                     const std::string& name, bool isLocationInformation) = 0;
        virtual bool modifySubscription(const char* name, bool subscribe) = 0;
        virtual bool isEntitled(const std::string& entitlement) = 0;
        virtual bool isSubscribed(const std::string& name) = 0;
        virtual void fetchLocationSystemStateWithReply(
            std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) = 0;
        // The client's location message payload of a location notification; above 0: to be sent.
        virtual int davezadaZataToNvp(const QJLocationProvider_Type::NotificationData& data,
                                      QJNameValuePair& payload) = 0;
        virtual void markClientServiceUsed(int32_t serviceType) = 0;
        virtual void ensureTechnologyEnabled(int32_t technology) = 0;
        virtual bool mayTakeProcessAssertion() = 0;
        virtual int32_t refreshClientState() = 0;
        virtual void noteAuthorizationUse(const QJClientManager_Type::Name& name, uint32_t serviceMask,
                                          const QJClientManagerAuthorizationContextRef& context) = 0;
        virtual std::unique_ptr<QJInUseAssertionLogic::Assertion>
        takeInUseAssertion(std::string clientKey, std::string reason,
                           QJClientManager_Type::ClientInUseLevel level) = 0;
        virtual bool isConnectedToCompanion() = 0;
        virtual bool isAuthorizedForMotionActivity() = 0;
        // Whether the client's registration has been handled (a delegate without one counts as registered).
        virtual bool hasRegistered() { return true; }
    };

    using Handler =
        std::function<void(QJTransientSubscriptionBase&, const std::shared_ptr<QJConnectionMessage>&)>;
    using HandlerMap = std::unordered_map<std::string, Handler>;

    QJTransientSubscriptionBase(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                QJClientManagerAuthorizationContextRef context,
                                QJClientManager_Type::Name name);
    virtual ~QJTransientSubscriptionBase();
    QJTransientSubscriptionBase(const QJTransientSubscriptionBase&) = delete;
    QJTransientSubscriptionBase& operator=(const QJTransientSubscriptionBase&) = delete;

    // Object classes a subscribe payload may hold besides the property-list ones.
    virtual QJConnectionMessageClassSet additionalPayloadClasses() const { return {}; }
    virtual void onAuthorizationContextChanged() {}
    // What the session asks of the location subscription; nothing for every other class.
    virtual void checkPauseState() {}
    // Whether the subscription's location updates are paused automatically; a paused client may send no
    // watchdog, and is kept.
    virtual bool isPaused() const { return false; }
    virtual void setBackgroundIndicatorEnabled(bool) {}
    virtual void checkVisibilityAssertion() {}
    // The location subscription's part of the client's location payload; false: none.
    virtual bool fillLocationPayloadOptions(QJClientLocationPayloadOptions&) { return false; }
    // The location subscription's request while it is subscribed to locations; false: none.
    virtual bool getLocationRequestParameters(double& /*desiredAccuracy*/, double& /*distanceFilter*/) {
        return false;
    }
    // Whether the location subscription's deferred updates are on; false: none.
    virtual bool isBatching() const { return false; }
    // Whether the location subscription holds its background process assertion; false: none.
    virtual bool hasProcessAssertion() const { return false; }

    void setAuthorizationContext(const QJClientManagerAuthorizationContextRef& context);
    const QJClientManagerAuthorizationContextRef& authorizationContext() const {
        return fAuthorizationContext;
    }
    // The bundle identifier, else the bundle path, else the executable path; no key prefix.
    std::string getClientIdentifier() const;
    bool isServiceAllowed(int32_t serviceType) const;
    const QJClientManager_Type::Name& clientName() const { return fName; }
    bool metricsEnabled() const { return fMetricsEnabled; }

    // A plain message to a member function of T.
    template <class T>
    static Handler messageHandler(void (T::*method)(const std::shared_ptr<QJConnectionMessage>&)) {
        return [method](QJTransientSubscriptionBase& s, const std::shared_ptr<QJConnectionMessage>& m) {
            std::shared_ptr<QJConnectionMessage> keep = m;
            (static_cast<T&>(s).*method)(keep);
        };
    }
    // A subscribe or unsubscribe request: the member function gets the flag and the payload.
    template <class T> static Handler subscriptionHandler(void (T::*method)(bool, const QJNameValuePair&)) {
        return [method](QJTransientSubscriptionBase& s, const std::shared_ptr<QJConnectionMessage>& m) {
            bool subscribe = false;
            QJNameValuePair payload;
            if (decodeSubscribeRequest(s, *m, subscribe, payload))
                (static_cast<T&>(s).*method)(subscribe, payload);
        };
    }

    // ---- forwarded to the delegate ----
    void sendMessage(const std::shared_ptr<QJConnectionMessage>& message, bool isLocationInformation) {
        fDelegate->sendMessage(message, isLocationInformation);
    }
    bool modifySubscription(const char* name, bool subscribe) {
        return fDelegate->modifySubscription(name, subscribe);
    }
    bool isEntitled(const std::string& entitlement) { return fDelegate->isEntitled(entitlement); }
    bool isSubscribed(const std::string& name) { return fDelegate->isSubscribed(name); }
    void fetchLocationSystemStateWithReply(
        std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) {
        fDelegate->fetchLocationSystemStateWithReply(std::move(reply));
    }
    // The device context of a metrics record (cell, Wi-Fi, passcode lock, airplane mode and the rest of
    // the location system snapshot), answered on the session's silo.
    void fetchMetricContext(std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) {
        fDelegate->fetchLocationSystemStateWithReply(std::move(reply));
    }
    int davezadaZataToNvp(const QJLocationProvider_Type::NotificationData& data, QJNameValuePair& payload) {
        return fDelegate->davezadaZataToNvp(data, payload);
    }
    void markClientServiceUsed(int32_t serviceType) { fDelegate->markClientServiceUsed(serviceType); }
    void ensureTechnologyEnabled(int32_t technology) { fDelegate->ensureTechnologyEnabled(technology); }
    bool mayTakeProcessAssertion() { return fDelegate->mayTakeProcessAssertion(); }
    int32_t refreshClientState() { return fDelegate->refreshClientState(); }
    bool isConnectedToCompanion() { return fDelegate->isConnectedToCompanion(); }
    bool isAuthorizedForMotionActivity() { return fDelegate->isAuthorizedForMotionActivity(); }
    void noteAuthorizationUse(uint32_t serviceMask) {
        fDelegate->noteAuthorizationUse(fName, serviceMask, fAuthorizationContext);
    }
    std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(std::string reason, QJClientManager_Type::ClientInUseLevel level) {
        return fDelegate->takeInUseAssertion(fName.key(), std::move(reason), level);
    }

protected:
    Delegate* delegate() const { return fDelegate; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

private:
    // Decodes the payload with the class's extra classes and reads "kQJConnectionMessageSubscribeKey";
    // false (with the fault line) when the key is missing.
    static bool decodeSubscribeRequest(QJTransientSubscriptionBase& s, const QJConnectionMessage& message,
                                       bool& subscribe, QJNameValuePair& payload);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJClientManagerAuthorizationContextRef fAuthorizationContext;
    QJClientManager_Type::Name fName;
    Delegate* fDelegate;
    bool fMetricsEnabled = true;
};

// Between the base and each concrete class T (T derives from QJTransientSubscription<T>).
template <class T> class QJTransientSubscription : public QJTransientSubscriptionBase {
public:
    using QJTransientSubscriptionBase::QJTransientSubscriptionBase;
};
