/*
 * Passes one client's ski requests to the ski notifier and sends the records back in archived
 * form. New entries and stored history take separate routes: a notifier client calls back for new
 * entries while it is registered, and a proxy answers history queries asynchronously. Both kinds
 * of request pass the same refusal check first. The adapter made in the constructor is the proxy's
 * delegate and stays valid until the destructor has released the client and the proxy.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJSkiDataSubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSubscriptionServiceProxy.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Skiing/QJSkiNotifierProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJSilo.h"

#include <vector>

using namespace QJMotionPayload;

namespace {
using SkiType = QJSkiNotifier_Type;
constexpr const char* kSkiUpdate = "kQJConnectionMessageSkiDataUpdate";
constexpr unsigned kSkiCapability = 29;
} // namespace

// The subscription's face towards the ski notifier: the query's answer runs on the session's silo
// because this delegate is the proxy's there.
class QJSkiDataSubscriptionAdapter : public QJSubscriptionProxyDelegate<QJSkiNotifierClientProtocol> {};

QJTransientSubscriptionBase::HandlerMap QJSkiDataSubscription::handlerMap() {
    using S = QJSkiDataSubscription;
    return {{kSkiUpdate, subscriptionHandler(&S::handleRequestSkiDataUpdate)},
            {"kQJConnectionMessageSkiDataQuery", messageHandler(&S::handleMessageSkiDataQuery)}};
}

QJSkiDataSubscription::QJSkiDataSubscription(Delegate* delegate,
                                             std::shared_ptr<QJIntersiloUniverse> universe,
                                             QJClientManagerAuthorizationContextRef context,
                                             QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // The lambda captures nothing; the subscription travels as the context pointer and is cast
    // back inside.
    fClient = SkiType::Client::create(
        [](int, const SkiType::Notification& n, const SkiType::NotificationData& entry, void* self) {
            static_cast<QJSkiDataSubscription*>(self)->onSkiNotification(n, entry);
        },
        this, this->universe());
    // Made here and not on first use, because skiProxy() passes it on with each call and the
    // destructor uses it without a null test.
    fAdapter = std::make_shared<QJSkiDataSubscriptionAdapter>();
    fAdapter->setValid(true);
}

QJSkiDataSubscription::~QJSkiDataSubscription() {
    // The client holds a raw pointer to this object and the proxy was given the adapter, so both
    // are released before the adapter is marked invalid.
    fClient.reset();
    fProxy.reset();
    fAdapter->setValid(false);
}

std::shared_ptr<QJSkiNotifierProtocol> QJSkiDataSubscription::skiProxy() {
    return QJSubscriptionServiceProxy(fProxy, universe(), SkiType::kServiceName, fAdapter);
}

uint32_t QJSkiDataSubscription::refusal() {
    // Authorization comes before capability, so an unauthorized client gets 111 whether or not the
    // device has the ski capability.
    if (!isAuthorizedForMotionActivity())
        return kJXErrorNotAuthorizedForData;
    if (!QJPlatformInfo::motionCaps().bit(kSkiCapability))
        return kJXErrorNotAvailable;
    return 0;
}

QJConnectionMessageClassSet QJSkiDataSubscription::queryClasses() {
    return {kJXSkiDataClass, kPVArchiveClassString};
}

std::optional<QJSkiEntry> QJSkiDataSubscription::queryEntryFromPayload(const PVTypeRef& payload) {
    auto d = dictionary(payload);
    if (!d)
        return std::nullopt;
    // The decode lets strings and property-list values stand under the key too: only a record that is a
    // JXSkiData and converts is a query.
    auto record = JXSkiData::fromArchiveObject(d->valueForKey(kJXSkiKeyDataRecord));
    // No dictionary, a record of another kind and a record that does not convert all end in the
    // same empty result, which the query handler answers as an invalid parameter.
    return record ? record->convertToSkiEntry() : std::nullopt;
}

void QJSkiDataSubscription::handleRequestSkiDataUpdate(bool subscribe, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "SkiData subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), subscribe);
    if (const uint32_t code = refusal()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Failed to subscribe to ski updates.");
        // A refused subscribe is answered once, whether or not the client is subscribed.
        delegate()->sendMessageOnce(message(kSkiUpdate, errorPayload(code)), kSkiUpdate, false);
        return;
    }
    // Reached only when nothing was refused. The notifier registration follows the subscription,
    // and it is what makes onSkiNotification() run.
    modifySubscription(kSkiUpdate, subscribe);
    if (subscribe)
        fClient->registerForNotification(SkiType::kNotificationSkiEntry);
    else
        fClient->unregisterForNotification(SkiType::kNotificationSkiEntry);
}

void QJSkiDataSubscription::handleMessageSkiDataQuery(const std::shared_ptr<QJConnectionMessage>& m) {
    if (const uint32_t code = refusal())
        return replyError(*m, code);
    const std::optional<QJSkiEntry> entry =
        queryEntryFromPayload(m->getObjectOfAdditionalClasses(queryClasses()));
    if (!entry) {
        PVLOG_FAULT(QJConnectionLogHandle(), "Programmer error: Wrong parameters were passed.");
        return replyError(*m, kJXErrorInvalidParameter);
    }
    // Shared with the answer so that it lives as long as the reply is pending. The handler returns
    // before the records arrive, and a transaction on the stack would have ended by then.
    auto transaction = std::make_shared<PVTransaction>("QJDaemonClient.SkiNotifierQuery");
    // Captures the message, the transaction and a copy of the entry asked for, but not this
    // object, so the answer does not depend on the subscription still being there.
    auto answer = [m, transaction, asked = *entry](std::optional<std::vector<JXSkiData>> records) {
        // No result and an empty result look the same to the client: count is 0 in both cases and
        // the reply holds an empty array.
        const size_t count = records ? records->size() : 0;
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Query: id, %llu, session, %s, source, %s, count: %lu",
                      static_cast<unsigned long long>(asked.id), JXUUIDText(asked.sessionId).c_str(),
                      JXUUIDText(asked.databaseId).c_str(), static_cast<unsigned long>(count));
        std::vector<PVTypeRef> archived;
        archived.reserve(count);
        if (records)
            for (const JXSkiData& r : *records)
                archived.push_back(r.toArchiveObject());
        replyResult(*m, one(kJXSkiKeyDataArray, PVArray::create(std::move(archived))));
    };
    // The answer is built before the proxy is looked up so that both outcomes share it: called at
    // once without a service, handed to the notifier otherwise.
    auto proxy = skiProxy();
    if (!proxy)
        return answer(std::nullopt); // no ski history here: no records
    proxy->queryUsingRecordWithReply(*entry, std::move(answer));
}

void QJSkiDataSubscription::onSkiNotification(SkiType::Notification notification, const QJSkiEntry& entry) {
    // Nothing here takes a lock; the method counts on running on the session's silo and asserts
    // it.
    universe()->silo()->assertInside();
    PVLOG_DEBUG(QJConnectionLogHandle(),
                "{\"msg%{public}.0s\":\"QJSkiDataSubscription::onSkiNotification\", \"event\":\"activity\", "
                "\"this\":\"%{public}p\"}",
                "", static_cast<void*>(this));
    if (notification != SkiType::kNotificationSkiEntry)
        return;
    // An entry that does not convert is dropped, and the client gets no message for it.
    auto data = JXSkiData::initWithSkiEntry(entry);
    if (!data)
        return;
    // One entry still travels as an array, under the key the query's reply uses, so the client
    // reads both the same way.
    sendMessage(message(kSkiUpdate, one(kJXSkiKeyDataArray, PVArray::create({data->toArchiveObject()}))),
                false);
}
