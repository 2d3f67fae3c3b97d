#include "Daemon/Core/ClientManagement/QJDaemonSpringTrackingClient.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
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

using namespace QJMotionPayload;

namespace {
constexpr const char* kSpringTrackingEntitlement = "com.veltrix.vantaged.activity";
constexpr const char* kSpringTracking = "QJSpringTrackingNotifier";
} // namespace

// The notifier proxy's delegate: replies reach the client only while it is valid. The notifier sends
// no notifications.
class QJDaemonSpringTrackingClientAdapter final : public QJIntersiloProxyDelegateProtocol {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    std::atomic<bool> fValid{false};
};

QJDaemonSpringTrackingClient::QJDaemonSpringTrackingClient(QJConnectionPtr connection,
                                                           std::shared_ptr<QJIntersiloUniverse> universe)
    : QJDaemonGenericClient(std::move(connection), std::move(universe)),
      fAdapter(std::make_shared<QJDaemonSpringTrackingClientAdapter>()) {
    fAdapter->setValid(true);
    if (auto vendor = this->universe() ? this->universe()->vendor() : nullptr)
        fNotifier = vendor->proxyForService<QJSpringTrackingNotifierProtocol>(kSpringTracking);
    if (fNotifier)
        fNotifier->registerDelegate(fAdapter, this->universe()->silo());
}

QJDaemonSpringTrackingClient::~QJDaemonSpringTrackingClient() {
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
    PVLOG_ERROR(QJConnectionLogHandle(), "Got unhandled mesage of type %{public}s", name.c_str());
}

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
    replyError(*message, uint32_t(result));
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Tracking START, %s, %d, %p, %d", getName().c_str(),
                  int(connection() ? connection()->getPid() : -1), static_cast<void*>(this), int(result));
}

void QJDaemonSpringTrackingClient::handleMessageSpringTrackerStop(
    const std::shared_ptr<QJConnectionMessage>& message) {
    if (const uint32_t code = refusal())
        return replyError(*message, code);
    PVTransaction transaction("QJDaemonClient.SpringTrackingNotifierStop");
    const int32_t result = fNotifier->syncgetStopTracking();
    replyError(*message, uint32_t(result));
    PVLOG_DEFAULT(QJConnectionLogHandle(), "Tracking STOP, %s, %d, %p, %d", getName().c_str(),
                  int(connection() ? connection()->getPid() : -1), static_cast<void*>(this), int(result));
}

void QJDaemonSpringTrackingClient::handleMessageSpringTrackerQuery(
    const std::shared_ptr<QJConnectionMessage>& message) {
    if (const uint32_t code = refusal())
        return replyError(*message, code);
    auto entry = queryEntryFromPayload(message->getObjectOfAdditionalClasses(queryClasses()));
    if (!entry) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Error in query request.");
        return replyError(*message, kJXErrorInvalidParameter);
    }
    PVTransaction transaction("QJDaemonClient.SpringTrackingNotifierQuery");
    fNotifier->querySinceRecordWithReply(*entry, [message](PVArrayRef records) {
        if (!records)
            records = PVArray::create({});
        replyResult(*message, one(kJXSpringKeyDataArray, records));
    });
}
