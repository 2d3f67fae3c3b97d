// Exercise minutes: the calorimetry service's live exercise-minute records and a query of the stored
// ones since a record.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Platform/MotionFramework/JXPedometerData.h"
#include "Platform/Process/PVTransaction.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <optional>

using namespace QJMotionPayload;

namespace {
// Gives one client exercise-minute records, live and stored, with checkAccess in front of both
// paths. A subscription registers fVerbenametryClient for the exercise-minute notification, and
// onVerbenametryUpdate forwards each accepted record. A query asks the service's proxy and waits
// for the answer within the handler. Both paths build their records with exerciseMinuteData and
// send them as an array under the same key, a live update being an array of one.
constexpr const char* kExerciseMinuteUpdate = "kQJConnectionMessageExerciseMinuteUpdate";

// Builds the dictionary the client receives for one record. An empty source leaves out the
// sourceId key altogether, so a record without a source is told by the missing key and not by an
// empty string.
PVDictionaryRef exerciseMinuteData(int32_t recordId, double startTime, const std::string& source) {
    PVDictionary::Map m{{"recordId", PVNumber::createSInt32(recordId)},
                        {"startDate", PVDate::create(startTime)}};
    if (!source.empty())
        m.emplace("sourceId", PVString::create(source));
    return PVDictionary::create(std::move(m));
}
// The text a record shows in the internal builds' log lines.
std::string describe(int64_t recordId, double startTime, const std::string& source) {
    // Takes a 64-bit id, so the query can pass the number it read from the answer without
    // narrowing it. An empty source shows as (null).
    return "JXExerciseMinuteData recordId " + std::to_string(recordId) + ", startDate " +
           std::to_string(startTime) + ", sourceId " + (source.empty() ? "(null)" : source);
}
} // namespace

QJTransientSubscriptionBase::HandlerMap QJExerciseMinuteSubscription::handlerMap() {
    using S = QJExerciseMinuteSubscription;
    return {
        {kExerciseMinuteUpdate, subscriptionHandler(&S::handleRequestExerciseMinuteUpdate)},
        {"kQJConnectionMessageExerciseMinuteQuery", messageHandler(&S::handleMessageExerciseMinuteQuery)}};
}

QJExerciseMinuteSubscription::QJExerciseMinuteSubscription(Delegate* delegate,
                                                           std::shared_ptr<QJIntersiloUniverse> universe,
                                                           QJClientManagerAuthorizationContextRef context,
                                                           QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // The callback is a static function, so this object is passed along as its context and cast
    // back there.
    fVerbenametryClient = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, "QJVerbenametryNotifier", &onVerbenametryUpdate, this,
        this->universe());
}

QJExerciseMinuteSubscription::~QJExerciseMinuteSubscription() = default;

bool QJExerciseMinuteSubscription::isEntitledForVerbenametry() {
    if (isEntitled("com.veltrix.vantaged.verbenametry"))
        return true;
    PVLOG_DEFAULT(QJConnectionLogHandle(), "#Warning Client failed entitlement check for calorimetry, %s, %p",
                  clientName().displayName().c_str(), static_cast<void*>(this));
    return false;
}

// Returns 0 if access is granted, otherwise the code to send. A missing entitlement and a missing
// motion authorization give the same code; only the first also writes a log line here, which tells
// them apart.
uint32_t QJExerciseMinuteSubscription::checkAccess() {
    if (!isEntitledForVerbenametry())
        return kJXErrorNotAuthorized;
    if (!universe()->vendor()->isServiceEnabled(QJVerbenametryNotifier_Type::kServiceName))
        return kJXErrorServiceUnavailable;
    if (!isAuthorizedForMotionActivity())
        return kJXErrorNotAuthorized;
    return 0;
}

void QJExerciseMinuteSubscription::handleRequestExerciseMinuteUpdate(bool subscribe, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "ExerciseMinute, Subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), subscribe);
    // Applies to subscribing and unsubscribing alike, and comes before either the subscription or
    // the registration changes.
    if (uint32_t refusal = checkAccess())
        return delegate()->sendMessageOnce(message(kExerciseMinuteUpdate, errorPayload(refusal)),
                                           kExerciseMinuteUpdate, false);
    modifySubscription(kExerciseMinuteUpdate, subscribe);
    if (subscribe)
        fVerbenametryClient->registerForNotification(
            QJVerbenametryNotifier_Type::kNotificationExerciseMinute);
    else
        fVerbenametryClient->unregisterForNotification(
            QJVerbenametryNotifier_Type::kNotificationExerciseMinute);
}

void QJExerciseMinuteSubscription::onVerbenametryUpdate(
    int, const int32_t& notification, const QJVerbenametryNotifier_Type::NotificationData& data,
    void* context) {
    auto* self = static_cast<QJExerciseMinuteSubscription*>(context);
    // The callback sends through the subscription, so it has to run on the universe's silo; this
    // asserts it.
    self->universe()->silo()->assertInside();
    // Declared outside the test so that the activity, when debug logging is on, lasts until the
    // function returns. With debug logging off none is created.
    std::optional<PVTraceActivity> activity;
    if (PVLogTypeEnabled(QJConnectionLogHandle(), kPVLogTypeDebug))
        activity.emplace("QJ: QJExerciseMinuteSubscription::onVerbenametryUpdate");
    // Must precede the read of data.exerciseMinute, which is meant for this notification alone.
    if (notification != QJVerbenametryNotifier_Type::kNotificationExerciseMinute)
        return;
    const auto& record = data.exerciseMinute;
    // A live record with a missing source, or one that is no UUID, is dropped whole. The query
    // below differs: it keeps such a record and leaves out its source.
    if (!record.hasSourceId || !JXIsUUIDString(record.sourceId)) {
        PVLOG_FAULT(QJConnectionLogHandle(), "ExerciseMinute, error in update");
        return;
    }
    PVTypeRef item = exerciseMinuteData(record.recordId, record.startTime, record.sourceId);
    if (QJPlatformInfo::isInternalBuild())
        PVLOG_DEFAULT(QJConnectionLogHandle(), "%@, %s, %p",
                      describe(record.recordId, record.startTime, record.sourceId).c_str(),
                      self->clientName().displayName().c_str(), static_cast<void*>(self));
    auto array = PVArray::create({item});
    self->sendMessage(message(kExerciseMinuteUpdate, one(kJXExerciseMinuteDataArray, array)), false);
}

void QJExerciseMinuteSubscription::handleMessageExerciseMinuteQuery(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (uint32_t refusal = checkAccess())
        return replyError(*m, refusal);
    auto payload = dictionary(m->getObject());
    auto recordId = integer(payload, kJXExerciseMinuteRecordId);
    // The id is compared as a wider integer before it is narrowed to int32_t for the service:
    // 2147483647 passes, while 2147483648 is refused instead of turning into another record's id.
    // A request without an id is refused too.
    if (!recordId || *recordId < INT32_MIN || *recordId > INT32_MAX) {
        PVLOG_FAULT(QJConnectionLogHandle(), "ExerciseMinute, Error in query request.");
        return replyError(*m, kJXErrorInvalidParameter);
    }
    PVTransaction transaction("QJDaemonClient.ExerciseMinuteQuery");
    // Only the record id is required. A missing start date becomes 0 and a missing or non-string
    // source becomes empty, and the query goes ahead with those.
    const double start = number(payload, kJXExerciseMinuteStartDate).value_or(0);
    std::string source;
    if (auto text = payload ? PVCast<PVString>(payload->valueForKey(kJXExerciseMinuteSourceId)) : nullptr)
        source = text->str();
    auto calorimetry = universe()->vendor()->proxyForService<QJVerbenametryNotifierProtocol>(
        QJVerbenametryNotifier_Type::kServiceName);
    // The answer is the call's return value, so this handler waits until the service has
    // responded. Without a proxy the answer is null and is handled as a failed query below.
    PVDictionaryRef answer =
        calorimetry ? calorimetry->syncgetQueryExerciseMinuteDataSince(int32_t(*recordId), start, source)
                    : nullptr;
    // An answer that is null or carries no Code counts as kJXErrorQueryFailed. Getting past the
    // test below therefore means that there is an answer to read Records from.
    const int64_t code = integer(answer, "Code").value_or(kJXErrorQueryFailed);
    if (code != kJXErrorSuccess) {
        PVLOG_ERROR(QJConnectionLogHandle(), "ExerciseMinute, Error query response, %{public}d, %s, %p",
                    int(code), clientName().displayName().c_str(), static_cast<void*>(this));
        // The service's own code is passed on to the client unchanged.
        return replyError(*m, uint32_t(code));
    }
    std::vector<PVTypeRef> records;
    PVDictionaryRef lastRecord;
    std::string lastSource;
    // A successful answer without a Records array leaves the list empty, and the client gets an
    // empty array, not an error.
    if (auto list = PVCast<PVArray>(answer->valueForKey("Records")))
        for (const PVTypeRef& item : *list) {
            auto r = dictionary(item);
            auto text = r ? PVCast<PVString>(r->valueForKey("sourceId")) : nullptr;
            // A source that is no UUID is none, as for a live record.
            lastRecord = r;
            // Kept outside the loop together with lastRecord, because the log line after it
            // describes the final record only.
            lastSource = text && JXIsUUIDString(text->str()) ? text->str() : "";
            // Translates the service's startTime into the startDate the client reads. A missing id
            // or time becomes 0, so one incomplete entry does not fail the whole query.
            records.push_back(exerciseMinuteData(int32_t(integer(r, "recordId").value_or(0)),
                                                 number(r, "startTime").value_or(0), lastSource));
        }
    // The test for an empty list matters because lastRecord is set only inside the loop. It also
    // has to come before the reply, which moves the records away.
    if (QJPlatformInfo::isInternalBuild() && !records.empty())
        PVLOG_INFO(QJConnectionLogHandle(), "%@, %s, %p",
                   describe(integer(lastRecord, "recordId").value_or(0),
                            number(lastRecord, "startTime").value_or(0), lastSource).c_str(),
                   clientName().displayName().c_str(), static_cast<void*>(this));
    replyResult(*m, one(kJXExerciseMinuteDataArray, PVArray::create(std::move(records))));
}
