#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"

#include "Platform/Core/PVDictionary.h"
#include "Shared/IPC/QJConnectionLog.h"

QJTransientSubscriptionBase::QJTransientSubscriptionBase(Delegate* delegate,
                                                         std::shared_ptr<QJIntersiloUniverse> universe,
                                                         QJClientManagerAuthorizationContextRef context,
                                                         QJClientManager_Type::Name name)
    : fUniverse(std::move(universe)), fAuthorizationContext(std::move(context)), fName(std::move(name)),
      fDelegate(delegate) {}

QJTransientSubscriptionBase::~QJTransientSubscriptionBase() = default;

void QJTransientSubscriptionBase::setAuthorizationContext(
    const QJClientManagerAuthorizationContextRef& context) {
    fAuthorizationContext = context;
    onAuthorizationContextChanged();
}

std::string QJTransientSubscriptionBase::getClientIdentifier() const {
    if (fName.needsResolution)
        fName.resolve();
    if (!fName.bundleIdentifier.empty())
        return fName.bundleIdentifier;
    if (!fName.bundlePath.empty())
        return fName.bundlePath;
    return fName.executablePath;
}

bool QJTransientSubscriptionBase::isServiceAllowed(int32_t serviceType) const {
    if (serviceType < 0 || serviceType >= 32 || !fAuthorizationContext)
        return false;
    return (fAuthorizationContext->allowableServiceMask() >> serviceType) & 1u;
}

bool QJTransientSubscriptionBase::decodeSubscribeRequest(QJTransientSubscriptionBase& s,
                                                         const QJConnectionMessage& message, bool& subscribe,
                                                         QJNameValuePair& payload) {
    PVDictionaryRef dictionary =
        PVCast<PVDictionary>(message.getObjectOfAdditionalClasses(s.additionalPayloadClasses()));
    payload = QJNameValuePair(dictionary);
    if (!payload.get("kQJConnectionMessageSubscribeKey", subscribe)) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Couldn't get value for kQJConnectionMessageSubscribeKey key");
        return false;
    }
    return true;
}
