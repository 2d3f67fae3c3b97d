#include "Daemon/Core/ClientManagement/Subscriptions/QJSwimDataSubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSubscriptionServiceProxy.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Swimming/QJSwimNotifierProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Platform/MotionFramework/JXSwimData.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstring>
#include <vector>

using namespace QJMotionPayload;

namespace {
using SwimType = QJSwimNotifier_Type;
constexpr const char* kSwimUpdate = "kQJConnectionMessageSwimDataUpdate";
constexpr const char* kSwimEntitlement = "com.veltrix.vantaged.verbenametry";

std::string uuidText(const std::array<uint8_t, 16>& bytes) {
    uint8_t raw[16];
    std::memcpy(raw, bytes.data(), sizeof raw);
    return JXUUIDText(raw);
}

// The subscription's lines belong to the motion side, not to the session's "Client" lines.
PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}
PVLogRef swimmingLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Swimming");
    return log;
}

// The vendor caches the service's support, so asking again costs a lookup.
bool swimServiceEnabled(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return universe && universe->vendor() &&
           universe->vendor()->isServiceEnabled(QJSwimNotifier_Type::kServiceName);
}
} // namespace

// The subscription's face towards the swim notifier: the query's answer runs on the session's silo
// because this delegate is the proxy's there.
class QJSwimDataSubscriptionAdapter : public QJSubscriptionProxyDelegate<QJSwimNotifierClientProtocol> {};

QJTransientSubscriptionBase::HandlerMap QJSwimDataSubscription::handlerMap() {
    using S = QJSwimDataSubscription;
    return {{kSwimUpdate, subscriptionHandler(&S::handleRequestSwimDataUpdate)},
            {"kQJConnectionMessageSwimDataQuery", messageHandler(&S::handleMessageSwimDataQuery)}};
}

QJSwimDataSubscription::QJSwimDataSubscription(Delegate* delegate,
                                               std::shared_ptr<QJIntersiloUniverse> universe,
                                               QJClientManagerAuthorizationContextRef context,
                                               QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    fClient = SwimType::Client::create(
        [](int, const SwimType::Notification& n, const SwimType::NotificationData& data, void* self) {
            static_cast<QJSwimDataSubscription*>(self)->onSwimNotification(n, data.entry);
        },
        this, this->universe());
    fAdapter = std::make_shared<QJSwimDataSubscriptionAdapter>();
    fAdapter->setValid(true);
}

QJSwimDataSubscription::~QJSwimDataSubscription() {
    fClient.reset();
    fProxy.reset();
    fAdapter->setValid(false);
}

std::shared_ptr<QJSwimNotifierProtocol> QJSwimDataSubscription::swimProxy() {
    return QJSubscriptionServiceProxy(fProxy, universe(), SwimType::kServiceName, fAdapter);
}

uint32_t QJSwimDataSubscription::refusal() {
    if (!isEntitled(kSwimEntitlement))
        return kJXErrorNotEntitled;
    if (!isAuthorizedForMotionActivity())
        return kJXErrorNotAuthorizedForData;
    if (!swimServiceEnabled(universe()) || !QJPlatformInfo::motionCaps().swimming())
        return kJXErrorNotAvailable;
    return 0;
}

QJConnectionMessageClassSet QJSwimDataSubscription::queryClasses() {
    return {kJXSwimDataClass, kPVArchiveClassString};
}

std::optional<QJSwimEntry> QJSwimDataSubscription::queryEntryFromPayload(const PVTypeRef& payload) {
    auto d = dictionary(payload);
    if (!d)
        return std::nullopt;
    // The decode lets strings and property-list values stand under the key too: only a record that is a
    // JXSwimData and converts is a query.
    auto record = JXSwimData::fromArchiveObject(d->valueForKey(kJXSwimKeyDataRecord));
    return record ? record->convertToSwimEntry() : std::nullopt;
}

void QJSwimDataSubscription::handleRequestSwimDataUpdate(bool subscribe, const QJNameValuePair&) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 2, "SwimData subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), int(subscribe));
    if (const uint32_t code = refusal()) {
        QJ_COMMON_LOG(motionLog(), kPVLogTypeDefault, 0, "#Warning Failed to subscribe to swim updates.");
        // A refused subscribe is answered once, whether or not the client is subscribed.
        delegate()->sendMessageOnce(message(kSwimUpdate, errorPayload(code)), kSwimUpdate, false);
        return;
    }
    modifySubscription(kSwimUpdate, subscribe);
    // Only a registration made here is ended here: an unsubscribe without one changes nothing.
    if (subscribe && !fSubscribed)
        fClient->registerForNotification(SwimType::kNotificationSwimEntry);
    else if (!subscribe && fSubscribed)
        fClient->unregisterForNotification(SwimType::kNotificationSwimEntry);
    fSubscribed = subscribe;
}

void QJSwimDataSubscription::handleMessageSwimDataQuery(const std::shared_ptr<QJConnectionMessage>& m) {
    if (const uint32_t code = refusal())
        return replyError(*m, code);
    const std::optional<QJSwimEntry> entry =
        queryEntryFromPayload(m->getObjectOfAdditionalClasses(queryClasses()));
    if (!entry) {
        QJ_COMMON_LOG(motionLog(), kPVLogTypeFault, 0, "Programmer error: Wrong parameters were passed.");
        return replyError(*m, kJXErrorInvalidParameter);
    }
    // Held for the rest of the handler only, not until the answer.
    PVTransaction transaction("QJDaemonClient.SwimNotifierQuery");
    auto answer = [m, asked = *entry](std::vector<JXSwimData> records) {
        QJ_COMMON_LOG(swimmingLog(), kPVLogTypeDefault, 2,
                      "Query: id, %llu, session, %s, db, %s, Response (numel): %lu",
                      static_cast<unsigned long long>(asked.id), uuidText(asked.uuid).c_str(),
                      uuidText(asked.dbUuid).c_str(), static_cast<unsigned long>(records.size()));
        std::vector<PVTypeRef> archived;
        archived.reserve(records.size());
        for (const JXSwimData& r : records)
            archived.push_back(r.toArchiveObject());
        replyResult(*m, one(kJXSwimKeyDataArray, PVArray::create(std::move(archived))));
    };
    auto proxy = swimProxy();
    if (!proxy)
        return answer({}); // no swim history here: no records
    proxy->querySwimDataUsingRecordWithReply(*entry, std::move(answer));
}

void QJSwimDataSubscription::onSwimNotification(SwimType::Notification notification,
                                                const QJSwimEntry& entry) {
    universe()->silo()->assertInside();
    if (notification != SwimType::kNotificationSwimEntry)
        return;
    auto data = JXSwimData::initWithSwimEntry(entry);
    if (!data)
        return;
    QJ_COMMON_LOG(swimmingLog(), kPVLogTypeDebug, 2, "%s", data->description().c_str());
    sendMessage(message(kSwimUpdate, one(kJXSwimKeyDataArray, PVArray::create({data->toArchiveObject()}))),
                false);
}
