/*
 * Connects one client to the motion alarm notifier in both directions. Register, unregister and
 * acknowledge requests share forward(), which checks the entitlement, rebuilds the alarm under the
 * client's own identifier and turns the notifier's answer into the reply. Fired alarms come the
 * other way, from the notifier to the adapter and on to fireAlarm(). The adapter is shared with
 * the notifier and may outlive the subscription, so the destructor has to detach it. The notifier
 * knows a client by bundle identifier and adapter together, and both must be the same when
 * registering and unregistering.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionAlarmSubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/MotionAlarm/JXMotionAlarm.h"
#include "Daemon/Motion/MotionAlarm/QJMotionAlarmNotifierProtocol.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>

using namespace QJMotionPayload;

namespace {
constexpr const char* kFire = "kQJConnectionMessageMotionAlarmFire";
constexpr const char* kJXMotionAlarmKey = "JXMotionAlarmKey";
constexpr uint32_t kNotEntitled = 110;
constexpr uint32_t kInvalidArgument = 107;
} // namespace

// The subscription's face towards the notifier: fired alarms arrive here on the session's silo, and reach
// the subscription only while it lives (valid is cleared when it goes).
class QJMotionAlarmSubscriptionAdapter final : public QJIntersiloProxyDelegateProtocol,
                                               public virtual QJMotionAlarmNotifierClientProtocol {
public:
    // Starts out invalid; the constructor of the subscription switches it on. The pointer back is
    // raw, so detach() must be called before the subscription is gone.
    explicit QJMotionAlarmSubscriptionAdapter(QJMotionAlarmSubscription* subscription)
        : fSubscription(subscription) {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    // Empty because alarms do not come as generic notifications; they arrive through
    // fireAlarmError().
    void onNotification(int32_t, QJNotifierDataRef) override {}
    void fireAlarmError(PVDictionaryRef alarm, uint32_t error) override {
        if (fValid && fSubscription)
            fSubscription->fireAlarm(alarm, error);
    }
    // After this a late call from the notifier finds the adapter invalid and does nothing, even
    // while the notifier still holds a reference to it.
    void detach() {
        fValid = false;
        fSubscription = nullptr;
    }

private:
    QJMotionAlarmSubscription* fSubscription;
    // The flag alone is atomic. fSubscription is a plain pointer, so firing and detaching have to
    // happen on the same silo.
    std::atomic<bool> fValid{false};
};

QJTransientSubscriptionBase::HandlerMap QJMotionAlarmSubscription::handlerMap() {
    using S = QJMotionAlarmSubscription;
    return {
        {kFire, subscriptionHandler(&S::handleRequestMotionAlarmFire)},
        {"kQJConnectionMessageMotionAlarmRegister", messageHandler(&S::handleMessageMotionAlarmRegister)},
        {"kQJConnectionMessageMotionAlarmUnregister", messageHandler(&S::handleMessageMotionAlarmUnregister)},
        {"kQJConnectionMessageMotionAlarmAcknowledge",
         messageHandler(&S::handleMessageMotionAlarmAcknowledge)},
        {"kQJConnectionMessageMotionAlarmLaunchRemoteApplication",
         messageHandler(&S::handleMessageMotionAlarmLaunchRemoteApplication)}};
}

QJMotionAlarmSubscription::QJMotionAlarmSubscription(Delegate* delegate,
                                                     std::shared_ptr<QJIntersiloUniverse> universe,
                                                     QJClientManagerAuthorizationContextRef context,
                                                     QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    fAdapter = std::make_shared<QJMotionAlarmSubscriptionAdapter>(this);
    // Made valid before it is registered as the delegate, so an alarm fired straight after that is
    // not dropped.
    fAdapter->setValid(true);
    auto vendor = this->universe()->vendor();
    if (vendor && vendor->isServiceEnabled("QJMotionAlarmNotifier"))
        fNotifier = vendor->proxyForService<QJMotionAlarmNotifierProtocol>("QJMotionAlarmNotifier");
    if (fNotifier)
        fNotifier->registerDelegate(fAdapter, this->universe()->silo());
}

// The order matters: unregistering needs both the notifier and the adapter, so it comes before
// either is let go. It is skipped when no fire subscription is active, as fRegistered tells.
QJMotionAlarmSubscription::~QJMotionAlarmSubscription() {
    if (fRegistered && fNotifier)
        if (auto bundle = bundleIdForClient(clientName()))
            fNotifier->unregisterClientAdapter(*bundle, fAdapter);
    fNotifier.reset();
    fAdapter->detach();
}

std::optional<std::string>
QJMotionAlarmSubscription::bundleIdForClient(const QJClientManager_Type::Name& name) {
    // Called before the identifier and the display name are read, so that both are taken from the
    // resolved name.
    name.resolve();
    std::string bundle = !name.pluginIdentifier.empty() ? name.pluginIdentifier : name.displayName();
    if (bundle.empty()) {
        PVLOG_INFO(QJConnectionLogHandle(), "Unable to find bundle identifier!");
        return std::nullopt;
    }
    return bundle;
}

// A client without the entitlement is ignored silently here, as there is no message to reply to;
// the requests in forward() answer 110 instead.
void QJMotionAlarmSubscription::handleRequestMotionAlarmFire(bool subscribe, const QJNameValuePair&) {
    if (!isEntitledForMotionAlarms())
        return;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "Motion alarm fire subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), int(subscribe));
    // Recorded before the notifier is told, so an alarm fired during registration finds the client
    // subscribed. It is also recorded when the notifier or the identifier is absent.
    modifySubscription(kFire, subscribe);
    auto bundle = bundleIdForClient(clientName());
    if (!fNotifier || !bundle)
        return;
    if (subscribe)
        fNotifier->registerClientAdapter(*bundle, fAdapter);
    else // this connection only: another of the application's may still be subscribed
        fNotifier->unregisterClientAdapter(*bundle, fAdapter);
    // Reached only when the notifier was really called, so the destructor unregisters just what
    // was registered.
    fRegistered = subscribe;
}

void QJMotionAlarmSubscription::forward(Request request, const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isEntitledForMotionAlarms())
        return replyError(*m, kNotEntitled);
    // A client acts on its own alarms only, whatever bundle identifier it sent.
    std::optional<JXMotionAlarm> alarm;
    // Stays empty when the message has no dictionary or the alarm in it cannot be read.
    if (auto payload = dictionary(m->getObject()))
        alarm = JXMotionAlarm::fromDictionary(payload->valueForKey(kJXMotionAlarmKey));
    if (alarm)
        alarm->bundleId = bundleIdForClient(clientName()).value_or("");
    // Without a notifier the code still tells the two cases apart: 109 for a readable alarm, 107
    // for a missing or unreadable one. With a notifier, an unreadable alarm is passed on as null
    // and the notifier chooses the code.
    if (!fNotifier)
        return replyError(*m, alarm ? 109u : kInvalidArgument);
    PVDictionaryRef sent = alarm ? alarm->toDictionary() : nullptr;
    // Captures the message and not this object, so the answer may come after the subscription has
    // gone. The code is always in the reply, the alarm only if the notifier returned one: code 107
    // with a null alarm gives a dictionary with one entry.
    auto answer = [m](PVDictionaryRef returned, uint32_t code) {
        PVDictionary::Map reply{{kJXErrorMessage, PVNumber::createUInt64(code)}};
        if (returned)
            reply.emplace(kJXMotionAlarmKey, returned);
        replyResult(*m, PVDictionary::create(std::move(reply)));
    };
    // There is no default case, so a compiler that checks enum switches can point out a new
    // Request that is not handled here.
    switch (request) {
    case Request::kRegister:
        return fNotifier->registerAlarmWithReply(sent, std::move(answer));
    case Request::kUnregister:
        return fNotifier->unregisterAlarmWithReply(sent, std::move(answer));
    case Request::kAcknowledge:
        return fNotifier->acknowledgeAlarmWithReply(sent, std::move(answer));
    }
}

void QJMotionAlarmSubscription::handleMessageMotionAlarmRegister(
    const std::shared_ptr<QJConnectionMessage>& m) {
    forward(Request::kRegister, m);
}

void QJMotionAlarmSubscription::handleMessageMotionAlarmUnregister(
    const std::shared_ptr<QJConnectionMessage>& m) {
    forward(Request::kUnregister, m);
}

void QJMotionAlarmSubscription::handleMessageMotionAlarmAcknowledge(
    const std::shared_ptr<QJConnectionMessage>& m) {
    forward(Request::kAcknowledge, m);
}

void QJMotionAlarmSubscription::handleMessageMotionAlarmLaunchRemoteApplication(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isEntitledForMotionAlarms())
        return replyError(*m, kNotEntitled);
    if (!fNotifier)
        return replyError(*m, 109);
    // The identifier comes from the connection and the payload is not read, so a client cannot
    // name another application to launch. The notifier's code is passed back whatever its value.
    fNotifier->launchRemoteApplicationWithReply(bundleIdForClient(clientName()).value_or(""),
                                                [m](uint32_t code) { replyError(*m, code); });
}

// The entitlement is checked again for each fired alarm, not just at subscription. The error code
// travels with the alarm, so the client gets both in one message.
void QJMotionAlarmSubscription::fireAlarm(const PVDictionaryRef& alarm, uint32_t error) {
    if (!isEntitledForMotionAlarms() || !alarm)
        return;
    sendMessage(message(kFire, PVDictionary::create({{kJXMotionAlarmKey, alarm},
                                                     {kJXErrorMessage, PVNumber::createUInt64(error)}})),
                false);
}
