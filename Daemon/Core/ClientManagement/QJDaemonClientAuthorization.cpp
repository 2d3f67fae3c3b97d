// The session's authorization: its context, the status it tells the client, the client's requests for
// authorization and the prompt flags, the denied error, the entitlement tests, and the registration
// that decides which authorization levels the client may ask for at all.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"

#include "Daemon/Core/ClientManagement/QJClientServiceType.h"

#include "Daemon/Core/ClientManagement/QJClientKey.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderAvailability.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <sys/stat.h>

namespace {

constexpr const char* kEffectiveBundleEntitlement = "com.veltrix.vantaged.effective_bundle";
constexpr const char* kPromptBehaviorEntitlement = "com.veltrix.vantaged.prompt_behavior";
constexpr const char* kMotionActivityEntitlement = "com.veltrix.vantaged.activity";
constexpr const char* kPeerRangingEntitlement = "com.veltrix.vantaged.peer_ranging";
constexpr const char* kWebAppPrefix = "com.veltrix.webapp-";
// The usage text of the always level as bundles built before the when-in-use split carry it.
constexpr const char* kAlwaysOnlyUsageKey = "PVLocationAlwaysUsageDescription";
constexpr const char* kBackgroundModesKey = "PVBackgroundModes";
constexpr uint32_t kSdkWhenInUseSplit = 0x000B0000;

const char* registrationResultName(int32_t result) {
    return QJCommonRegistrationResultName(result);
}

QJNameValuePair payloadOf(const QJConnectionMessage& message) {
    return QJNameValuePair(PVCast<PVDictionary>(message.getObject()));
}

std::shared_ptr<QJConnectionMessage> messageWith(const char* name, PVDictionary::Map payload) {
    return std::make_shared<QJConnectionMessage>(name, PVDictionary::create(std::move(payload)));
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void logMissingAuthorizationKey(const char* key) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Couldn't get value for key %{public}s", key);
}

using DeniedLog = void (*)(const std::string& client);

} // namespace

std::optional<bool> QJDaemonClient::enabledFlagOf(const QJConnectionMessage& message, const char* entitlement,
                                                  void (*denied)(const std::string& client)) {
    if (!isEntitled(entitlement)) {
        denied(fName.displayName());
        return std::nullopt;
    }
    bool enabled = false;
    if (!payloadOf(message).get(kQJConnectionMessageEnabledKey, enabled)) {
        logMissingAuthorizationKey(kQJConnectionMessageEnabledKey);
        return std::nullopt;
    }
    return enabled;
}

// ---- context and status ----

void QJDaemonClient::setAuthorizationContext(const QJClientManagerAuthorizationContextRef& context) {
    MutexLock lock(fMutex);
    if (!context)
        return;
    const QJClientManagerAuthorizationContextRef old = fAuthorizationContext;
    fAuthorizationContext = context;
    fClientManager->noteAuthorizationUse(fName, fSubscribedServiceMask, context);
    for (auto& [type, subscription] : fSubscriptions)
        subscription->setAuthorizationContext(context);
    const int32_t result = context->registrationResult();
    if (old && old->registrationResult() == result && result != 1)
        return;
    bool allowed = true;
    switch (result) {
    case 0:
    case 1: {
        std::deque<OutgoingMessage> held;
        held.swap(fPendingMessages);
        for (const OutgoingMessage& message : held) {
            if (isSubscribed(message.message->name())) {
                PVLOG_DEFAULT(QJConnectionLogHandle(), "client authorized; sending out cached message %s",
                              message.message->name().c_str());
                sendMessage(message);
            } else {
                PVLOG_DEFAULT(
                    QJConnectionLogHandle(),
                    "client authorized but no longer interested in cached message %s; discarding cache",
                    message.message->name().c_str());
            }
        }
        if (!fPendingMessages.empty()) {
            std::string names = "{";
            for (const OutgoingMessage& message : fPendingMessages)
                names += (names.size() > 1 ? ", " : "") + message.message->name();
            names += "}";
            PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning %s is still not authorized for %s, dropping",
                          fName.displayName().c_str(), names.c_str());
            fPendingMessages.clear();
        }
        break;
    }
    case 2:
    case 3:
    case 4:
        allowed = false;
        break;
    case 5:
        PVLOG_FAULT(QJConnectionLogHandle(), "Assertion failed: %{public}s",
                    "kQJClientRegistrationResultFailedUnverified != getRegistrationResult()");
        PV_ASSERT(result != 5);
        break;
    default:
        break;
    }
    handleAuthorizationStatusChange();
    fClientManager->refreshClientState(this, allowed);
    fClientManager->refreshClientRangingState(this, allowed);
}

void QJDaemonClient::handleAuthorizationStatusChange() {
    PV_ASSERT(fMutex.__assertOwned());
    if (!fAuthorizationContext)
        return;
    const int32_t result = fAuthorizationContext->registrationResult();
    const int32_t effective = fClientManager->getClientEffectiveRegistrationResult(this, fName);
    if (result != effective)
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "getRegistrationResult() != QJClientManager->getClientEffectiveRegistrationResult for "
                      "%{public}s: %{public}d != %{public}d",
                      fName.displayName().c_str(), int(result), int(effective));
    const int32_t status = fClientManager->registrationResultToAuthorizationStatus(result);
    if (fRegistrationReceived)
        sendMessage(OutgoingMessage{
            messageWith(kQJConnectionMessageAuthorizationStatus,
                        {{kQJConnectionMessageStatusKey, PVNumber::createSInt64(int64_t(uint32_t(status)))}}),
            false});
}

void QJDaemonClient::onManagerNotification(int32_t notification, const void*) {
    MutexLock lock(fMutex);
    if (notification == 5)
        handleAuthorizationStatusChange();
    else
        PVLOG_DEFAULT(QJConnectionLogHandle(), "'%{public}s' received unknown notification: %{public}d",
                      fName.displayName().c_str(), int(notification));
}

void QJDaemonClient::sendDeniedErrorMessage() {
    PV_ASSERT(fMutex.__assertOwned());
    if (!isSubscribed(kQJConnectionMessageLocation) &&
        !isSubscribed(kQJConnectionMessageSignificantLocationChange))
        return;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Sending denied error message to %s", fName.displayName().c_str());
    sendMessage(OutgoingMessage{
        messageWith(kQJConnectionMessageError, {{kQJConnectionMessageErrorKey, PVNumber::createSInt64(1)}}),
        false});
}

// ---- requests ----

// The integer value of a requested status as clients send it: a number of any kind, truncated toward
// zero and saturated (NaN 0); a boolean as 0 or 1; a text read for the decimal integer it begins with
// (leading blanks, an optional sign; saturated). A text without one, and any other value, has none.
bool QJDaemonClient::readRequestedStatus(const QJConnectionMessage& message, int64_t& status) {
    QJConnectionMessageClassSet classes = {"PVNumber", "PVString"};
    auto payload = PVCast<PVDictionary>(message.getObjectOfAdditionalClasses(classes));
    const PVTypeRef value = payload ? payload->valueForKey(kQJConnectionMessageStatusKey) : nullptr;
    if (auto number = PVCast<PVNumber>(value)) {
        number->getSInt64(status); // the clamped, truncated value whether or not it was exact
        return true;
    }
    if (auto flag = PVCast<PVBoolean>(value)) {
        status = flag->value() ? 1 : 0;
        return true;
    }
    auto text = PVCast<PVString>(value);
    if (!text)
        return false;
    const std::string& s = text->str();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    const bool negative = i < s.size() && s[i] == '-';
    if (i < s.size() && (s[i] == '-' || s[i] == '+'))
        ++i;
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i])))
        return false;
    constexpr uint64_t kLimit = uint64_t(std::numeric_limits<int64_t>::max());
    uint64_t magnitude = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i)
        magnitude = magnitude > kLimit / 10
                        ? kLimit + 1
                        : std::min<uint64_t>(magnitude * 10 + uint64_t(s[i] - '0'), kLimit + 1);
    if (negative)
        status = magnitude > kLimit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
    else
        status = int64_t(std::min(magnitude, kLimit));
    return true;
}

QJDaemonClient::RegistrationPayload
QJDaemonClient::readRegistrationPayload(const QJConnectionMessage& message) {
    const QJNameValuePair payload = payloadOf(message);
    RegistrationPayload out;
    out.hasBundleIdentifier = payload.get(kQJConnectionMessageBundleIdentifierKey, out.bundleIdentifier);
    out.hasBundlePath = payload.get(kQJConnectionMessageBundlePathKey, out.bundlePath);
    if (!payload.get(kQJConnectionMessageClientSDKKey, out.sdkVersion))
        out.sdkVersion = 0;
    return out;
}

void QJDaemonClient::handleMessageRequestAuthorization(const MessageRef& message) {
    int64_t status = 0;
    if (!readRequestedStatus(*message, status)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Malformed authorization request from '%{public}s'",
                      fName.displayName().c_str());
        return;
    }
    requestAuthorization(status);
}

void QJDaemonClient::requestAuthorization(int64_t status) {
    const std::string client = fName.displayName();
    if (fName.isSystemService) {
        PVLOG_FAULT(
            QJConnectionLogHandle(),
            "{\"msg%{public}.0s\":\"System services may not request authorization\", \"client\":%{public, "
            "location:escape_only}s, \"requestedStatus\":%{public}lld}",
            "", client.c_str(), (long long)status);
        return;
    }
    QJClientManager_Type::AuthorizationRequestType type;
    uint32_t needed;
    const char* level;
    if (status == 3) {
        type = QJClientManager_Type::AuthorizationRequestTypeAlways;
        needed = 4;
        level = "Always";
    } else if (status == 4) {
        type = QJClientManager_Type::AuthorizationRequestTypeWhenInUse;
        needed = 2;
        level = "WhenInUse";
    } else {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Unrecognized authorization value (%{public}d) requested by '%{public}s'",
                      int(std::clamp<int64_t>(status, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max())),
                      client.c_str());
        return;
    }
    if (!(fAllowableAuthorizationMask & needed)) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "Dropping %{public}s authorization request from '%{public}s': its bundle lacks the usage "
            "description for that level",
            level, client.c_str());
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Authorization value %{public}s requested by '%{public}s' ignored because not in its "
                      "allowable mask (%{public}lu)",
                      level, client.c_str(), (unsigned long)fAllowableAuthorizationMask);
        return;
    }
    if (fRequestTypeInFlight != QJClientManager_Type::AuthorizationRequestTypeInvalid) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Authorization value %{public}s requested by '%{public}s' ignored because another "
                      "authorization effort (%{public}d) is already in flight",
                      level, client.c_str(), int(fRequestTypeInFlight));
        return;
    }
    if (fUsesFallbackPrompting) {
        fClientManager->requestRemotePromptForClient(this, type);
        return;
    }
    const int32_t r = fAuthorizationContext ? fAuthorizationContext->registrationResult() : 4;
    if (r == 4) {
        if (type == QJClientManager_Type::AuthorizationRequestTypeAlways)
            fClientManager->consumeAuthorizationUpgradeAvailable(fName);
        fClientManager->requestClientAuthorization(this, type);
        return;
    }
    if (type == QJClientManager_Type::AuthorizationRequestTypeAlways && r == 1 &&
        fClientManager->consumeAuthorizationUpgradeAvailable(fName)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Showing upgrade prompt on the companion");
        fClientManager->requestRemotePromptForClient(this, type);
        return;
    }
    if (!fShowLocationPrompt) {
        if (r == 2) {
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "Client %{public}s is denied.  Asking client manager to consider doing a big switch prompt",
                client.c_str());
            fClientManager->requestClientAuthorization(
                this, QJClientManager_Type::AuthorizationRequestTypeLocationServices);
        } else {
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "Authorization value %{public}s requested by '%{public}s' ignored because registration is "
                "already %{public}s",
                level, client.c_str(), registrationResultName(r));
        }
        return;
    }
    if (r == 2)
        fClientManager->requestClientAuthorization(this, type);
    else
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "Client %{public}s requested that we show a prompt for %{public}s, but they already have "
            "authorization level %{public}s.",
            client.c_str(), level, registrationResultName(r));
}

void QJDaemonClient::setPromptBehaviour(const QJConnectionMessage& message, bool& field, const char* which) {
    MutexLock lock(fMutex);
    const std::optional<bool> flag =
        enabledFlagOf(message, kPromptBehaviorEntitlement, [](const std::string& client) {
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "Client %{public}s does not have appropriate entitlement to change prompt behaviour",
                client.c_str());
        });
    if (!flag)
        return;
    field = *flag;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s is setting location prompt %s to %d",
                  fName.displayName().c_str(), which, int(field));
}

void QJDaemonClient::handleMessageAllowsLocationPrompts(const MessageRef& message) {
    setPromptBehaviour(*message, fAllowsLocationPrompts, "allowed");
}

void QJDaemonClient::handleMessageShowLocationPrompt(const MessageRef& message) {
    setPromptBehaviour(*message, fShowLocationPrompt, "show");
}

void QJDaemonClient::handleMessageMarkAsHavingReceivedLocation(const MessageRef&) {
    MutexLock lock(fMutex);
    if (!isEntitled(kEffectiveBundleEntitlement)) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Unentitled entity '%{public}s' trying to mark itself as having received location?!",
                      fName.displayName().c_str());
        return;
    }
    if (!isServiceAllowed(kQJClientServiceTypeReceivingLocationInformation))
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "#Warning, request to mark client as having received location while it is not authorized");
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "Marking client as having received location without regard to authorization");
    fClientManager->markReceivingLocationInformation(fName);
}

void QJDaemonClient::handleMessageMatchInfoEnabled(const MessageRef& message) {
    MutexLock lock(fMutex);
    const std::optional<bool> flag =
        enabledFlagOf(*message, "com.veltrix.vantaged.private_info", [](const std::string& client) {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "Client %{public}s does not have appropriate entitlement to enable match info",
                          client.c_str());
        });
    if (!flag)
        return;
    fMatchInfoEnabled = *flag;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s is setting match info enabled to %d",
                  fName.displayName().c_str(), int(fMatchInfoEnabled));
}

// ---- prompt bookkeeping for the client manager ----

bool QJDaemonClient::allowsLocationPrompts() {
    MutexLock lock(fMutex);
    return fAllowsLocationPrompts;
}

bool QJDaemonClient::getAndClearShowLocationPrompt() {
    MutexLock lock(fMutex);
    const bool value = fShowLocationPrompt;
    fShowLocationPrompt = false;
    return value;
}

bool QJDaemonClient::getAndClearNeedsAuthorizationRecheck() {
    MutexLock lock(fMutex);
    const bool value = fNeedsAuthorizationRecheck;
    fNeedsAuthorizationRecheck = false;
    return value;
}

void QJDaemonClient::setAuthorizationRequested(QJClientManager_Type::AuthorizationRequestType requestType) {
    MutexLock lock(fMutex);
    PV_ASSERT(!fAuthorizationRequested);
    PV_ASSERT(QJClientManager_Type::AuthorizationRequestTypeInvalid != requestType);
    fAuthorizationRequested = true;
    fRequestTypeInFlight = requestType;
}

QJClientManager_Type::AuthorizationRequestType QJDaemonClient::getAndClearAuthorizationRequested() {
    MutexLock lock(fMutex);
    PV_ASSERT(fAuthorizationRequested);
    PV_ASSERT(QJClientManager_Type::AuthorizationRequestTypeInvalid != fRequestTypeInFlight);
    const auto type = fRequestTypeInFlight;
    fAuthorizationRequested = false;
    fRequestTypeInFlight = QJClientManager_Type::AuthorizationRequestTypeInvalid;
    return type;
}

// ---- tests ----

bool QJDaemonClient::isEntitled(const std::string& entitlement) {
    MutexLock lock(fMutex);
    const bool entitled = fConnection && fConnection->isEntitled(entitlement);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "%s is %s for %s", fName.key().c_str(),
                  entitled ? "entitled" : "not entitled", entitlement.c_str());
    return entitled;
}

bool QJDaemonClient::isEntitledForPeerRanging() {
    const bool entitled = isEntitled(kPeerRangingEntitlement);
    if (!entitled)
        PVLOG_ERROR(QJConnectionLogHandle(),
                    "WRTT: client %s does not have appropriate entitlement to access SPI",
                    fName.displayName().c_str());
    return entitled;
}

bool QJDaemonClient::hasActivityEntitlement() {
    return isEntitled(kMotionActivityEntitlement);
}

bool QJDaemonClient::isAuthorizedForMotionActivity() {
    if (fMotionActivityAuthorization == 0) {
        // No privacy-consent store exists on this platform: the entitlement decides.
        fMotionActivityAuthorization = hasActivityEntitlement() ? 1 : 2;
        if (fMotionActivityAuthorization == 2)
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "#Warning client %{public}s did not pass the entitlement and privacy-consent checks",
                fName.displayName().c_str());
    }
    return fMotionActivityAuthorization == 1;
}

bool QJDaemonClient::isAuthorizedForSensorRecorder() {
    if (fSensorRecorderAuthorization == 0) {
        if (hasActivityEntitlement()) {
            fSensorRecorderAuthorization = 1;
        } else if (QJSensorRecorderIsAvailable(0)) {
            // No privacy-consent store exists on this platform: without the entitlement, no access.
            fSensorRecorderAuthorization = 2;
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "#Warning client %{public}s did not pass the entitlement and privacy-consent checks",
                fName.displayName().c_str());
        } else {
            // Asked again next time: the recorder may become available.
            PVLOG_DEFAULT(QJConnectionLogHandle(), "Client %s cannot access sensor recorder, invalid target.",
                          fName.displayName().c_str());
        }
    }
    return fSensorRecorderAuthorization == 1;
}

bool QJDaemonClient::isServiceAllowed(int32_t serviceType) const {
    if (serviceType < 0 || serviceType >= 32 || !fAuthorizationContext)
        return false;
    return (fAuthorizationContext->allowableServiceMask() >> serviceType) & 1u;
}

// ---- delegate operations that reach the client manager ----

void QJDaemonClient::markClientServiceUsed(int32_t serviceType) {
    fClientManager->markClientServiceUsed(fName, serviceType);
}

void QJDaemonClient::ensureTechnologyEnabled(int32_t technology) {
    fClientManager->ensureTechnologyEnabled(technology, this);
}

int32_t QJDaemonClient::refreshClientState() {
    return fClientManager->refreshClientState(this, true);
}

void QJDaemonClient::noteAuthorizationUse(const QJClientManager_Type::Name& name, uint32_t serviceMask,
                                          const QJClientManagerAuthorizationContextRef& context) {
    fClientManager->noteAuthorizationUse(name, serviceMask, context);
}

std::unique_ptr<QJInUseAssertionLogic::Assertion>
QJDaemonClient::takeInUseAssertion(std::string clientKey, std::string reason,
                                   QJClientManager_Type::ClientInUseLevel level) {
    return fClientManager->takeInUseAssertion(clientKey, reason, level);
}

// ---- registration ----

bool QJDaemonClient::isBezelwareExtension() const {
    fName.resolve();
    return fName.isBezelwareExtension;
}

void QJDaemonClient::setBackgroundIndicatorEnabled(bool enabled) {
    MutexLock lock(fMutex);
    fBackgroundIndicatorEnabled = enabled;
    for (auto& [type, subscription] : fSubscriptions)
        subscription->setBackgroundIndicatorEnabled(enabled);
}

bool QJDaemonClient::bundleHasUsageText(const std::string& bundlePath, const char* key) const {
    if (bundlePath.empty())
        return false;
    // A bundle counts only where the system installed it.
    if (!PVAppRegistry::isTrustedPath(bundlePath) ||
        !PVAppRegistry::isTrustedPath(bundlePath + "/Info.plist"))
        return false;
    // A usage text counts under the platform's name ("PVLocation...") or under the name the
    // authorization prompt reads it by ("QJLocation...").
    const std::string platformKey = key;
    const std::string promptKey =
        platformKey.rfind("PV", 0) == 0 ? "QJ" + platformKey.substr(2) : std::string();
    for (const std::string& name : {platformKey, promptKey}) {
        if (name.empty())
            continue;
        auto value = PVCast<PVString>(QJCommonCopyTrustedBundleInfoValue(bundlePath, name.c_str()));
        if (value && !value->str().empty())
            return true;
    }
    return false;
}

void QJDaemonClient::handleMessageRegistration(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (++fRegistrationCount > kQJMaxRegistrations) {
        // Each registration re-reads bundles and re-tells the client manager: a client may not loop it.
        PVLOG_ERROR(QJConnectionLogHandle(),
                    "#Warning Client '%{public}s' registered %{public}d times; registration refused",
                    fName.displayName().c_str(), fRegistrationCount);
        fRegistrationCount = kQJMaxRegistrations + 1;
        return;
    }
    const RegistrationPayload request = readRegistrationPayload(*message);
    const std::string& bundleIdentifier = request.bundleIdentifier;
    const std::string& bundlePath = request.bundlePath;
    const bool hasIdentifier = request.hasBundleIdentifier;
    const bool hasPath = request.hasBundlePath;
    const uint32_t sdk = request.sdkVersion;
    fClientSdkVersion = sdk;

    bool valid = false;
    bool identityChanged = false;
    bool isWebApp = false;
    std::string openedBundle;
    if (hasIdentifier || hasPath) {
        if (!isEntitled(kEffectiveBundleEntitlement)) {
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "#Warning Client '%{public}s' does not have required entitlement '%{public}s' to set "
                "effective bundle identifier, '%{public}s', or effective bundle, '%{public}s'",
                fName.displayName().c_str(), kEffectiveBundleEntitlement, bundleIdentifier.c_str(),
                bundlePath.c_str());
        } else if (hasIdentifier) {
            if (fClientManager->isApplicationInstalled(bundleIdentifier)) {
                QJClientManager_Type::Name name = QJClientKey::initWithBundleIdentifier(bundleIdentifier);
                PVLOG_DEFAULT(QJConnectionLogHandle(),
                              "Client '%{public}s' is setting effective bundle identifier to '%{public}s'",
                              fName.displayName().c_str(), bundleIdentifier.c_str());
                setClientName(name);
                openedBundle = fClientManager->getBundlePathForIdentifier(bundleIdentifier);
                if (openedBundle.empty())
                    isWebApp = bundleIdentifier.rfind(kWebAppPrefix, 0) == 0;
                identityChanged = true;
                valid = true;
            } else {
                PVLOG_ERROR(
                    QJConnectionLogHandle(),
                    "Client '%{public}s' is attempting to masquerade as uninstalled app with effective "
                    "bundle identifier '%{public}s'",
                    fName.displayName().c_str(), bundleIdentifier.c_str());
            }
        } else if (isDirectory(bundlePath)) {
            QJClientManager_Type::Name name = QJClientKey::initWithBundlePath(bundlePath);
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "Client '%{public}s' is setting effective bundle path to '%{public}s'",
                          fName.displayName().c_str(), bundlePath.c_str());
            if (name.isSystemService)
                PVLOG_DEFAULT(QJConnectionLogHandle(),
                              "Client '%{public}s' is registering as a system service",
                              fName.displayName().c_str());
            setClientName(name);
            openedBundle = bundlePath;
            identityChanged = true;
            valid = true;
        } else {
            PVLOG_ERROR(
                QJConnectionLogHandle(),
                "Client %{public}s is attempting to masquerade as uninstalled app with effective bundle path "
                "<%{public}s>",
                fName.displayName().c_str(), bundlePath.c_str());
        }
    } else {
        valid = true;
        fName.resolve();
        if (!fName.pluginIdentifier.empty())
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "Client '%{public}s' is a plugin, auto-masquerading as its containing app",
                          fName.displayName().c_str());
        if (fName.isBezelwareExtension) {
            // The placeholder of a watch extension is the bundle of its companion application (the
            // identifier the name carries), which the watch holds only when it was installed here.
            auto placeholder = PVAppRegistry::bundleWithIdentifier(fName.bundleIdentifier);
            if (placeholder)
                openedBundle = placeholder->path;
            else
                PVLOG_DEFAULT(QJConnectionLogHandle(),
                              "#warning Could not find placeholder bundle for client");
        } else if (!fName.bundleIdentifier.empty()) {
            auto bundle = PVAppRegistry::bundleWithIdentifier(fName.bundleIdentifier);
            if (bundle)
                openedBundle = bundle->path;
        } else {
            openedBundle = fName.bundlePath;
        }
    }

    sendMessage(OutgoingMessage{
        std::make_shared<QJConnectionMessage>(kQJPrefixedMessageLocationManagerRegistration), false});
    uint32_t mask = 0;
    if (identityChanged && openedBundle.empty()) {
        if (isWebApp)
            mask = 3;
        else
            PVLOG_ERROR(QJConnectionLogHandle(), "Could not access bundle for masquerading client %{public}s",
                        fName.displayName().c_str());
    } else if (valid) {
        mask = 1;
        if (openedBundle.empty() && isBezelwareExtension()) {
            PVLOG_DEFAULT(
                QJConnectionLogHandle(),
                "Using fallback prompting for client because their placeholder bundle could not be found");
            fUsesFallbackPrompting = true;
        }
        if (fUsesFallbackPrompting) {
            mask |= 7;
        } else {
            const bool whenInUse = bundleHasUsageText(openedBundle, PVAppRegistry::kWhenInUseUsageKey);
            if (sdk >= kSdkWhenInUseSplit) {
                if (whenInUse && bundleHasUsageText(openedBundle, PVAppRegistry::kAlwaysUsageKey))
                    mask |= 6;
            } else if (bundleHasUsageText(openedBundle, kAlwaysOnlyUsageKey)) {
                // Before the split the always-and-when-in-use text did not exist: a bundle that has
                // only it was not built for such a version, so it earns nothing here.
                mask |= 6;
            }
            if (whenInUse) {
                mask |= 2;
            } else if (mask == 1) {
                // The SDK version is the client's own word: it never earns a level on its own, so a
                // client without usage texts is prompted through the fallback whatever it claims.
                if (fName.isSystemService && fClientManager->hasCapabilitiesOfBundle(fName.bundlePath)) {
                    mask |= 4;
                } else {
                    PVLOG_DEFAULT(
                        QJConnectionLogHandle(),
                        "{\"msg%{public}.0s\":\"#warning Client doesn't have any supported authorization "
                        "levels -- enabling fallback prompts\", \"client\":%{public, location:escape_only}s}",
                        "", fName.displayName().c_str());
                    fUsesFallbackPrompting = true;
                    mask |= 7;
                }
            }
        }
    }
    fAllowableAuthorizationMask = mask;
    if (!fUsesFallbackPrompting)
        fClientManager->updateClientAllowableAuthorizationMask(fName, mask);
    if (identityChanged) {
        fClientManager->updateAuthorizationContextForClient(fName);
        fClientManager->updateBackgroundIndicatorForClient(fName);
    }
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "{\"msg%{public}.0s\":\"QJDaemonClient registered\", \"client\":%{public, location:escape_only}s, "
        "\"tag\":\"%{public}p\"}",
        "", fName.displayName().c_str(), static_cast<void*>(this));
    fRegistrationReceived = valid;
    assessClientCapabilities();
    handleAuthorizationStatusChange();
    if (valid) {
        // The visit and region classes exist from registration on once their subsystems entered them.
        for (const char* className : {"QJVisitMonitoringSubscription", "QJFenceSubscription"}) {
            SubscriptionClass c;
            if (findSubscriptionClass(className, c) && !fSubscriptions[c.type]) {
                logCreatingSubscription(className);
                fSubscriptions[c.type] = c.make(*this);
            }
        }
    }
}

void QJDaemonClient::assessClientCapabilities() {
    if ((fClientSdkVersion >> 16) <= 10)
        return;
    // The process's own bundle tells its background modes.
    std::string path;
    if (!fName.bundleIdentifier.empty()) {
        if (auto bundle = PVAppRegistry::bundleWithIdentifier(fName.bundleIdentifier))
            path = bundle->path;
    }
    auto modes = path.empty()
                     ? nullptr
                     : PVCast<PVArray>(QJCommonCopyTrustedBundleInfoValue(path, kBackgroundModesKey));
    if (!modes) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "client '%s' specifies no background modes",
                      fName.displayName().c_str());
        return;
    }
    for (const PVTypeRef& item : *modes) {
        auto mode = PVCast<PVString>(item);
        if (mode && mode->str() == "location") {
            fHasBackgroundLocationMode = true;
            PVLOG_DEFAULT(QJConnectionLogHandle(), "client '%s' supports background location",
                          fName.displayName().c_str());
            return;
        }
    }
}

void QJDaemonClient::handleMessagePurpose(const MessageRef& message) {
    std::string purpose;
    QJClientManager_Type::Name name;
    {
        MutexLock lock(fMutex);
        if (!payloadOf(*message).get("kQJConnectionMessagePurposeKey", purpose))
            return logMissingAuthorizationKey("kQJConnectionMessagePurposeKey");
        name = fName;
    }
    fClientManager->setPurpose(name, &purpose);
}

void QJDaemonClient::handleMessageIsActuallyABezelwareExtension(const MessageRef& message) {
    MutexLock lock(fMutex);
    const std::optional<bool> flag =
        enabledFlagOf(*message, kEffectiveBundleEntitlement, [](const std::string& client) {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "Unentitled entity '%{public}s' trying to tell us they are Bezelware",
                          client.c_str());
        });
    if (!flag)
        return;
    const bool enabled = *flag;
    fIsActuallyABezelwareExtension = enabled;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Setting client, %s, is actually a Bezelware extension, %d",
                  fName.displayName().c_str(), int(enabled));
}

void QJDaemonClient::handleMessageProxyForRemoteClient(const MessageRef& message) {
    MutexLock lock(fMutex);
    const std::optional<bool> flag =
        enabledFlagOf(*message, kEffectiveBundleEntitlement, [](const std::string& client) {
            PVLOG_DEFAULT(QJConnectionLogHandle(),
                          "{\"msg%{public}.0s\":\"#usesync Unentitled client claims to be a remote client\", "
                          "\"client\":%{public, location:escape_only}s}",
                          "", client.c_str());
        });
    if (!flag)
        return;
    const bool enabled = *flag;
    fIsProxyForRemoteClient = enabled;
    PVLOG_DEFAULT(
        QJConnectionLogHandle(),
        "{\"msg%{public}.0s\":\"#usesync Setting client proxy for remote client\", \"client\":%{public, "
        "location:escape_only}s, \"is proxy\":%{public}hhd}",
        "", fName.displayName().c_str(), enabled);
    if (!fRegistrationReceived)
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "{\"msg%{public}.0s\":\"#usesync #warning Received a ProxyForRemoteClient message for a client "
            "that failed to register.  Is it uninstalled?\", \"pid\":%{public}d}",
            "", int(fPid));
}

void QJDaemonClient::handleMessageRegisterAsLocationClient(const MessageRef&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "Client %{public}s is registering as a location client and will show up in Settings",
                  fName.displayName().c_str());
    fClientManager->updateClientDictionary(this, fName);
}
