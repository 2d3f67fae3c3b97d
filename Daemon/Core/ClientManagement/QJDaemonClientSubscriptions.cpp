// The session's subscriptions: the routes to them, the gate every outgoing message passes, and what the
// client is subscribed to (with the keep-alive transactions of those subscriptions).
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"

#include "Daemon/Core/ClientManagement/QJClientServiceType.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Root/PVResources.h"
#include "Shared/IPC/QJConnectionLog.h"

#include <cstring>
#include <mutex>
#include <set>

namespace {

constexpr const char* kNamesResource = "ClientManagement/SubscriptionNames.plist";
constexpr size_t kNamesMaxBytes = 64 * 1024;

struct NameLists {
    std::set<std::string> alwaysDelivered;
    std::set<std::string> withoutTransaction;
    std::set<std::string> notLocationUse;
};

const NameLists& nameLists() {
    static const NameLists lists = [] {
        NameLists l;
        const std::string path = PVResources::path(kNamesResource);
        PVError error;
        PVDataRef data = PVDataCreateWithContentsOfFile(path, kNamesMaxBytes, &error);
        auto top = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, &error)) : nullptr;
        if (!top)
            PVLOG_FAULT(QJConnectionLogHandle(),
                        "Subscription name lists %{public}s are unreadable: %{public}s", path.c_str(),
                        error.description.c_str());
        auto read = [&](const char* key, std::set<std::string>& out) {
            auto array = top ? top->valueForKeyAs<PVArray>(key) : nullptr;
            if (!array)
                return;
            for (const PVTypeRef& item : *array)
                if (auto s = PVCast<PVString>(item))
                    out.insert(s->str());
        };
        read("AlwaysDelivered", l.alwaysDelivered);
        read("WithoutTransaction", l.withoutTransaction);
        read("NotLocationUse", l.notLocationUse);
        return l;
    }();
    return lists;
}

std::mutex gClassesMutex;
std::map<std::string, QJDaemonClient::SubscriptionClass>& subscriptionClasses() {
    static auto* classes = new std::map<std::string, QJDaemonClient::SubscriptionClass>;
    return *classes;
}

} // namespace

bool QJDaemonClient::findSubscriptionClass(const std::string& className, SubscriptionClass& out) {
    std::lock_guard<std::mutex> lock(gClassesMutex);
    auto it = subscriptionClasses().find(className);
    if (it == subscriptionClasses().end())
        return false;
    out = it->second;
    return true;
}

// ---- subscription classes and routes ----

void QJDaemonClient::addSubscriptionClass(const std::string& className, SubscriptionClass subscriptionClass) {
    std::lock_guard<std::mutex> lock(gClassesMutex);
    // The first entry of a class stays, as the routes of a name do.
    subscriptionClasses().try_emplace(className, std::move(subscriptionClass));
}

void QJDaemonClient::removeSubscriptionClassesForTesting() {
    std::lock_guard<std::mutex> lock(gClassesMutex);
    subscriptionClasses().clear();
}

void QJDaemonClient::logCreatingSubscription(const char* type) {
    PVLOG_INFO(QJConnectionLogHandle(),
               "{\"msg%{public}.0s\":\"Creating subscription due to demand\", \"type\":%{public, "
               "location:escape_only}s}",
               "", type);
}

void QJDaemonClient::subscriptionInvariantFailed(const char* condition, const char* function) {
    PVLOG_FAULT(QJConnectionLogHandle(), "%{public}s, condition %{public}s",
                std::strcmp(condition, "result") == 0 ? "dynamic_cast must never fail in this context"
                                                      : "We should never have a nullptr here",
                condition);
    PVLOG_FAULT(QJConnectionLogHandle(), "%s:%d: assertion failure in %s", __FILE__, __LINE__, function);
    abort();
}

void QJDaemonClient::routeToSubscription(const std::string& className, bool allowBeforeRegistration,
                                         const MessageRef& message) {
    PVTraceActivity activity("QJ: Incoming message");
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":\"Incoming message\", \"event\":%{public, location:escape_only}s, "
                  "\"name\":%{public, location:escape_only}s, \"this\":\"%{public}p\", "
                  "\"registrationReceived\":%{public}hhd}",
                  "", "activity", message->name().c_str(), static_cast<void*>(this), fRegistrationReceived);
    if (!fRegistrationReceived && !allowBeforeRegistration)
        return;
    SubscriptionClass subscriptionClass;
    if (!findSubscriptionClass(className, subscriptionClass)) {
        // The class's subsystem has not entered it: the name reaches no class.
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "#Warning %{public}s reaches no subscription: %{public}s is not served",
                      message->name().c_str(), className.c_str());
        return;
    }
    auto handler = subscriptionClass.handlers.find(message->name());
    if (handler == subscriptionClass.handlers.end()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning %{public}s has no handler for %{public}s",
                      className.c_str(), message->name().c_str());
        return;
    }
    auto& entry = fSubscriptions[subscriptionClass.type];
    if (!entry) {
        logCreatingSubscription(className.c_str());
        entry = subscriptionClass.make(*this);
    }
    if (!entry)
        subscriptionInvariantFailed("subscriptionPtr", "getOrCreateSubscription");
    MessageRef copy = message;
    handler->second(*entry, copy);
}

// ---- outbound messages ----

uint32_t QJDaemonClient::serviceMaskForMessage(const std::string& name,
                                               const QJClientManagerAuthorizationContextRef& context) {
    if (name == "kQJConnectionMessageLocation" || name == "kQJConnectionMessageLocationUnavailable") {
        const bool foreground = QJPlatformInfo::isHardware1() || (context && context->inUseLevelIsAtLeast(3));
        return foreground ? QJClientServiceTypeMask(kQJClientServiceTypeLocation)
                          : QJClientServiceTypeMask(kQJClientServiceTypeBackgroundLocation);
    }
    if (name == "kQJConnectionMessageRegionMonitoring" || name == "kQJConnectionMessageRegionState")
        return QJClientServiceTypeMask(kQJClientServiceTypeBeaconRegion) |
               QJClientServiceTypeMask(kQJClientServiceTypeFence);
    if (name == "kQJConnectionMessageRanging")
        return QJClientServiceTypeMask(kQJClientServiceTypeRange);
    if (name == "kQJConnectionMessageSignificantLocationChange")
        return QJClientServiceTypeMask(kQJClientServiceTypeNonPersistentSignificantLocationChange);
    if (name == "kQJConnectionMessageSignificantLocationVisit")
        return QJClientServiceTypeMask(kQJClientServiceTypeVisit);
    return 0;
}

void QJDaemonClient::sendMessage(const OutgoingMessage& outgoing) {
    MutexLock lock(fMutex);
    const std::string& name = outgoing.message->name();
    if (!isSubscribed(name)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Client '%s' is not interested in %s",
                      fName.displayName().c_str(), name.c_str());
        return;
    }
    const uint32_t mask = serviceMaskForMessage(name, fAuthorizationContext);
    const uint32_t allowed = fAuthorizationContext ? fAuthorizationContext->allowableServiceMask() : 0;
    if ((mask & allowed) == mask) {
        if (fConnection)
            fConnection->sendMessage(outgoing.message);
        if (outgoing.isLocationInformation)
            fClientManager->markReceivingLocationInformation(fName);
        return;
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client not authorized for message %{public}s", name.c_str());
    cacheMessage(outgoing);
}

void QJDaemonClient::cacheMessage(const OutgoingMessage& outgoing) {
    // A client that stays unauthorized while messages keep coming would grow the list without end.
    if (fPendingMessages.size() >= kQJMaxPendingMessages) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "#Warning Client '%{public}s' holds %{public}zu messages back; dropping the oldest, %{public}s",
            fName.displayName().c_str(), fPendingMessages.size(),
            fPendingMessages.front().message->name().c_str());
        fPendingMessages.pop_front();
    }
    fPendingMessages.push_back(outgoing);
}

void QJDaemonClient::sendMessage(const std::shared_ptr<QJConnectionMessage>& message,
                                 bool isLocationInformation) {
    sendMessage(OutgoingMessage{message, isLocationInformation});
}

void QJDaemonClient::sendMessageOnce(const std::shared_ptr<QJConnectionMessage>& message,
                                     const std::string& name, bool isLocationInformation) {
    // Only a subscription opened here is closed here: a refused request of a subscribed client (its
    // authorization gone for a moment) must not end the subscription it holds.
    MutexLock lock(fMutex);
    const bool opened = !isSubscribed(name);
    if (opened)
        modifySubscription(name.c_str(), true);
    sendMessage(message, isLocationInformation);
    if (opened)
        modifySubscription(name.c_str(), false);
}

// ---- subscription changes ----

bool QJDaemonClient::isAlwaysDelivered(const std::string& name) {
    return nameLists().alwaysDelivered.count(name) != 0;
}

bool QJDaemonClient::subscriptionHoldsTransaction(const std::string& name) {
    return nameLists().withoutTransaction.count(name) == 0;
}

bool QJDaemonClient::countsAsLocationUse(const std::string& name) {
    return nameLists().notLocationUse.count(name) == 0;
}

bool QJDaemonClient::isSubscribed(const std::string& name) {
    return isAlwaysDelivered(name) || fSubscriptionRecord.count(name) != 0;
}

const PVTransaction* QJDaemonClient::subscriptionTransaction(const std::string& name) const {
    auto it = fSubscriptionRecord.find(name);
    return it == fSubscriptionRecord.end() ? nullptr : it->second.get();
}

bool QJDaemonClient::modifySubscription(const char* rawName, bool subscribe) {
    MutexLock lock(fMutex);
    const std::string name = rawName ? rawName : "";
    bool accepted = true;
    bool requestWanted = false;
    const int32_t result = fAuthorizationContext ? fAuthorizationContext->registrationResult() : 7;
    const uint32_t mask = serviceMaskForMessage(name, fAuthorizationContext);
    if (subscribe) {
        const uint32_t allowed = fAuthorizationContext ? fAuthorizationContext->allowableServiceMask() : 0;
        if ((mask & allowed) != mask) {
            switch (result) {
            case 2:
                accepted = false;
                requestWanted = QJPlatformInfo::isHardware1() ||
                                (fAuthorizationContext && fAuthorizationContext->inUseLevelIsAtLeast(3));
                break;
            case 3:
                accepted = false;
                break;
            case 4:
            case 6:
            case 7:
                requestWanted = true;
                break;
            case 5:
                PVLOG_FAULT(QJConnectionLogHandle(), "Assertion failed: %{public}s, modifySubscription",
                            "kQJClientRegistrationResultFailedUnverified != getRegistrationResult()");
                PV_ASSERT(result != 5);
                break;
            default:
                break;
            }
        }
        std::shared_ptr<PVTransaction> transaction;
        if (subscriptionHoldsTransaction(name)) {
            const char* shortName = name.c_str();
            if (name.rfind("kQJConnectionMessage", 0) == 0)
                shortName += 20;
            char text[47];
            snprintf(text, sizeof text, "QJDC.%p.%s", static_cast<void*>(this), shortName);
            transaction = PVTransactionCreate(text);
        }
        fSubscriptionRecord[name] = std::move(transaction);
        fSubscribedServiceMask |= mask;
    } else {
        auto it = fSubscriptionRecord.find(name);
        if (it != fSubscriptionRecord.end() && it->second)
            fClientManager->holdUnsubscribeGrace();
        if (it != fSubscriptionRecord.end())
            fSubscriptionRecord.erase(it);
        fSubscribedServiceMask = 0;
        for (const auto& [subscribed, unused] : fSubscriptionRecord)
            fSubscribedServiceMask |= serviceMaskForMessage(subscribed, fAuthorizationContext);
    }
    if (subscribe && mask != 0)
        fClientManager->updateClientDictionary(this, fName);
    int32_t outcome = result;
    if (requestWanted && !fName.isSystemService && !fAuthorizationRequested && !fDisableAuthorizationRequests)
        outcome = fClientManager->requestClientAuthorization(
            this, fShowLocationPrompt ? QJClientManager_Type::AuthorizationRequestTypeWhenInUse
                                      : QJClientManager_Type::AuthorizationRequestTypeLegacyOnDemand);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Client %{public}s (%{public}p) is %{public}ssubscribing to notification %{public}s",
                  fName.displayName().c_str(), static_cast<void*>(this), subscribe ? "" : "un", name.c_str());
    if (countsAsLocationUse(name)) {
        fClientManager->refreshClientState(this, true);
        fClientManager->refreshClientRangingState(this, true);
    }
    if (requestWanted && outcome == 2)
        sendDeniedErrorMessage();
    return accepted;
}

bool QJDaemonClient::mayTakeProcessAssertion() {
    MutexLock lock(fMutex);
    if (fAuthorizationContext && fAuthorizationContext->inUseLevelIsAtLeast(4)) {
        PVLOG_DEBUG(QJConnectionLogHandle(),
                    "{\"msg%{public}.0s\":\"Allowing process assertion due to foreground-ish status\", "
                    "\"name\":%{public, location:escape_only}s}",
                    "", fName.displayName().c_str());
        return true;
    }
    if (fClientManager->mayTakeProcessAssertion(this)) {
        PVLOG_DEBUG(QJConnectionLogHandle(), "Allowing process assertion for %s due to client manager.",
                    fName.displayName().c_str());
        return true;
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Denying process assertion to %s",
                  fName.displayName().c_str());
    return false;
}

int QJDaemonClient::davezadaZataToNvp(const QJLocationProvider_Type::NotificationData& data,
                                      QJNameValuePair& payload) {
    // The location subscription's map-matching, start time and altered-location wish; without one the
    // defaults.
    QJClientLocationPayloadOptions options;
    for (auto& [type, subscription] : fSubscriptions)
        if (subscription->fillLocationPayloadOptions(options))
            break;
    options.matchInfoEnabled = fMatchInfoEnabled;
    return QJClientLocationBuildPayload(data, options, payload);
}
