/*
 * Sorts the messages of one connection by name to four handlers, which share one pattern:
 * refusal() decides first, and a nonzero code is the whole answer; past it the handler calls the
 * notifier proxy under a transaction and replies on the same message. Is-tracking, start and stop
 * wait for the notifier's result, while the query hands over a reply block that may run later. The
 * proxy and its delegate are set up in the constructor and not replaced afterwards, so the
 * handlers keep no state of their own between messages.
 */
#include "Daemon/Core/ClientManagement/QJDaemonSpringTrackingClient.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifierProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSleepData.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>
#include <cstdio>
#include <string>

using namespace QJMotionPayload;

namespace {
constexpr const char* kSpringTrackingEntitlement = "com.veltrix.vantaged.activity";
constexpr const char* kSpringTracking = "QJSpringTrackingNotifier";

// One event of an answer as the internal-build line shows it.
std::string describeSleepData(const PVTypeRef& object) {
    const auto data = JXSleepData::fromArchiveObject(object);
    if (!data)
        return "(null)";
    char text[160];
    // snprintf cuts the text to the 160 bytes including the terminator, so a long sourceId costs
    // the end of the line but does not overrun the buffer.
    std::snprintf(text, sizeof text, "<JXSleepData: recordId,%llu,sourceId,%s,startDate,%.3f,eventType,%lld>",
                  static_cast<unsigned long long>(data->recordId), data->sourceId.c_str(), data->startDate,
                  static_cast<long long>(data->eventType));
    return text;
}
} // namespace

// The notifier proxy's delegate: replies reach the client only while it is valid. The notifier sends
// no notifications.
class QJDaemonSpringTrackingClientAdapter final : public QJIntersiloProxyDelegateProtocol {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    // Atomic, so a reply path on another thread can read it while the client's destructor clears
    // it.
    std::atomic<bool> fValid{false};
};

QJDaemonSpringTrackingClient::QJDaemonSpringTrackingClient(QJConnectionPtr connection,
                                                           std::shared_ptr<QJIntersiloUniverse> universe)
    : QJDaemonGenericClient(std::move(connection), std::move(universe)),
      fAdapter(std::make_shared<QJDaemonSpringTrackingClientAdapter>()) {
    // Set before the delegate is registered, so that the proxy does not meet one still marked
    // invalid.
    fAdapter->setValid(true);
    // Without a universe or vendor fNotifier stays null; refusal() then turns requests away, so
    // construction need not fail.
    if (auto vendor = this->universe() ? this->universe()->vendor() : nullptr)
        fNotifier = vendor->proxyForService<QJSpringTrackingNotifierProtocol>(kSpringTracking);
    if (fNotifier)
        fNotifier->registerDelegate(fAdapter, this->universe()->silo());
}

QJDaemonSpringTrackingClient::~QJDaemonSpringTrackingClient() {
    // The proxy goes first; the delegate is then marked invalid before our reference is dropped,
    // because another holder may keep the object alive and still ask valid().
    fNotifier.reset();
    fAdapter->setValid(false);
    fAdapter.reset();
}

void QJDaemonSpringTrackingClient::handleMessage(const std::shared_ptr<QJConnectionMessage>& message) {
    if (!message)
        return;
    const std::string& name = message->name();
    if (name == kQJPrefixedMessageSpringTrackerIsTracking)
        return handleMessageSpringTrackerIsTracking(message);
    if (name == kQJPrefixedMessageSpringTrackerStart)
        return handleMessageSpringTrackerStart(message);
    if (name == kQJPrefixedMessageSpringTrackerStop)
        return handleMessageSpringTrackerStop(message);
    if (name == kQJPrefixedMessageSpringTrackerQuery)
        return handleMessageSpringTrackerQuery(message);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeError, 2, "Got unhandled mesage of type %{public}s", name.c_str());
}

// Both conditions are worked out anew per request, so a service switched off after construction is
// refused from then on. The entitlement decides the code when both fail: an unentitled client
// hears 105 even while the service is off. A result of 0 also proves fNotifier non-null, which the
// handlers rely on when they call it unchecked.
uint32_t QJDaemonSpringTrackingClient::refusal() {
    const bool entitled = isEntitled(kSpringTrackingEntitlement);
    const bool enabled = fNotifier && universe() && universe()->vendor() &&
                         universe()->vendor()->isServiceEnabled(kSpringTracking);
    if (entitled && enabled)
        return 0;
    return entitled ? kJXErrorServiceUnavailable : kJXErrorNotAuthorized;
}

QJConnectionMessageClassSet QJDaemonSpringTrackingClient::queryClasses() {
    return {kJXSleepDataClass, kPVArchiveClassString};
}

std::optional<QJSpringTrackerEntry>
QJDaemonSpringTrackingClient::queryEntryFromPayload(const PVTypeRef& payload) {
    auto d = dictionary(payload);
    if (!d)
        return std::nullopt;
    // The decode lets strings and property-list values stand under the key too: only a record that is a
    // JXSleepData and converts is a query.
    auto record = JXSleepData::fromArchiveObject(d->valueForKey(kJXSpringKeyDataRecord));
    return record ? record->convertToSpringTrackerEntry() : std::nullopt;
}

void QJDaemonSpringTrackingClient::handleMessageSpringTrackerIsTracking(
    const std::shared_ptr<QJConnectionMessage>& message) {
    if (const uint32_t code = refusal())
        return replyError(*message, code);
    // The transaction stays open through the blocking call and the reply, until the scope ends.
    PVTransaction transaction("QJDaemonClient.SpringTrackingNotifierIsTracking");
    const bool tracking = fNotifier->syncgetIsTracking();
    replyResult(*message, one(kJXReturnCode, PVBoolean::create(tracking)));
}

void QJDaemonSpringTrackingClient::handleMessageSpringTrackerStart(
    const std::shared_ptr<QJConnectionMessage>& message) {
    if (const uint32_t code = refusal())
        return replyError(*message, code);
    PVTransaction transaction("QJDaemonClient.SpringTrackingNotifierStart");
    const int32_t result = fNotifier->syncgetStartTracking();
    // The result goes out through replyError whatever it is, so a success travels as a code too,
    // and the cast carries a negative value as its two's complement: -1 becomes 4294967295.
    replyError(*message, uint32_t(result));
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "Tracking START, %s, %d, %p, %d", getName().c_str(),
                  int(connection() ? connection()->getPid() : -1), static_cast<void*>(this), int(result));
}

void QJDaemonSpringTrackingClient::handleMessageSpringTrackerStop(
    const std::shared_ptr<QJConnectionMessage>& message) {
    if (const uint32_t code = refusal())
        return replyError(*message, code);
    PVTransaction transaction("QJDaemonClient.SpringTrackingNotifierStop");
    const int32_t result = fNotifier->syncgetStopTracking();
    replyError(*message, uint32_t(result));
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "Tracking STOP, %s, %d, %p, %d", getName().c_str(),
                  int(connection() ? connection()->getPid() : -1), static_cast<void*>(this), int(result));
}

void QJDaemonSpringTrackingClient::handleMessageSpringTrackerQuery(
    const std::shared_ptr<QJConnectionMessage>& message) {
    if (const uint32_t code = refusal())
        return replyError(*message, code);
    auto entry = queryEntryFromPayload(message->getObjectOfAdditionalClasses(queryClasses()));
    if (!entry) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeError, 2, "Error in query request.");
        return replyError(*message, kJXErrorInvalidParameter);
    }
    PVTransaction transaction("QJDaemonClient.SpringTrackingNotifierQuery");
    // The reply may come after this client is gone: what its line names is taken now.
    const std::string peer = getName();
    const int pid = int(connection() ? connection()->getPid() : -1);
    const void* self = this;
    // The captures are copies: message keeps the request alive until the reply, and self is only
    // printed, not dereferenced.
    fNotifier->querySinceRecordWithReply(*entry, [message, peer, pid, self](PVArrayRef records) {
        // A null result is answered as an empty array, so the client finds an array under the key
        // in both cases.
        if (!records)
            records = PVArray::create({});
        // The count test also keeps count() - 1 from running below zero on an empty answer.
        if (QJPlatformInfo::isInternalBuild() && records->count() > 0) {
            const std::string last = describeSleepData(records->valueAt(records->count() - 1));
            PVLOG_DEFAULT(QJConnectionLogHandle(), "%s, %s, %d, %p", last.c_str(), peer.c_str(), pid, self);
        }
        replyResult(*message, one(kJXSpringKeyDataArray, records));
    });
}
