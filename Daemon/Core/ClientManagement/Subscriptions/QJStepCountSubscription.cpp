/*
 * Serves one client's pedometer needs: live step counts and events, totals over a span, stored
 * records after a given one, reset and calibration data. The handlers check availability,
 * authorization or entitlement as each needs, and then turn to a service. Live data comes through
 * one notifier client, registered separately for each kind of notification; the rest goes through
 * two proxies, for the step-count service and for the sync store, which share one adapter as
 * delegate. Step-count entries are converted to client records in one place, which leaves out what
 * the device does not offer.
 */
#include "Daemon/Core/ClientManagement/Subscriptions/QJStepCountSubscription.h"

#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJSubscriptionServiceProxy.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreProtocol.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDate.h"
#include "Platform/MotionFramework/JXPedometerData.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <atomic>

using namespace QJMotionPayload;

namespace {
using StepCountType = QJStepCountNotifier_Type;
constexpr const char* kStepCountUpdate = "kQJConnectionMessageStepCountUpdate";
constexpr const char* kEvent = "kQJConnectionMessagePedometerEvent";
constexpr const char* kReset = "kQJConnectionMessageStepCountReset";
constexpr const char* kActivity = "com.veltrix.vantaged.activity";
constexpr const char* kVerbenametry = "com.veltrix.vantaged.verbenametry";
constexpr const char* kWrongParameters = "Programmer error: Wrong parameters were passed!";

// Archives remote and local calibration bins alike. An empty list gives an empty array; the
// callers answer a missing list as not available before they get here.
PVArrayRef archivedBins(const std::vector<JXPedometerBin>& bins) {
    std::vector<PVTypeRef> out;
    out.reserve(bins.size());
    for (const JXPedometerBin& b : bins)
        out.push_back(b.toArchiveObject());
    return PVArray::create(std::move(out));
}

// The text a live record shows in the debug line of its sending.
std::string describe(const JXPedometerData& d) {
    return "JXPedometerData recordId " + std::to_string(d.recordId) + ", startDate " +
           std::to_string(d.startDate) + ", steps " + std::to_string(d.steps) + ", distance " +
           std::to_string(d.distance) + ", sourceId " + (d.sourceId.empty() ? "(null)" : d.sourceId);
}

// Motion capability bit 27 decides about pedometer events alone; step counting has its own test in
// stepCountingAvailable().
bool pedometerEventsSupported() {
    return QJPlatformInfo::motionCaps().bit(27);
}
} // namespace

// The subscription's face towards the step-count service and the sync store: their replies run on the
// session's silo because this adapter is their delegate there.
class QJStepCountSubscriptionAdapter
    : public QJSubscriptionProxyDelegate<QJNotifierServiceClientProtocol, QJMotionSyncStoreClientProtocol> {};

QJTransientSubscriptionBase::HandlerMap QJStepCountSubscription::handlerMap() {
    using S = QJStepCountSubscription;
    // The two subscription handlers get an on/off flag, the message handlers the message. Reset is
    // a message handler as well, but it reports a refusal as a message under its own name and not
    // as a reply.
    return {
        {kStepCountUpdate, subscriptionHandler(&S::handleRequestStepCountUpdate)},
        {kEvent, subscriptionHandler(&S::handleRequestPedometerEvent)},
        {"kQJConnectionMessageStartStepCountAvailable",
         messageHandler(&S::handleMessageStartStepCountAvailable)},
        {"kQJConnectionMessageStepCountQuery", messageHandler(&S::handleMessageStepCountQuery)},
        {"kQJConnectionMessageStepCountRecordQuery", messageHandler(&S::handleMessageStepCountRecordQuery)},
        {kReset, messageHandler(&S::handleMessageStepCountReset)},
        {"kQJConnectionMessageFloorCountAvailable", messageHandler(&S::handleMessageFloorCountAvailable)},
        {"kQJConnectionMessagePaceAndCadenceAPIAvailable",
         messageHandler(&S::handleMessagePaceAndCadenceAPIAvailable)},
        {"kQJConnectionMessageStrideCalibrationDump", messageHandler(&S::handleMessageStrideCalibrationDump)},
        {"kQJConnectionMessagePedometerCalibrationQuery",
         messageHandler(&S::handleMessagePedometerCalibrationQuery)}};
}

QJStepCountSubscription::QJStepCountSubscription(Delegate* delegate,
                                                 std::shared_ptr<QJIntersiloUniverse> universe,
                                                 QJClientManagerAuthorizationContextRef context,
                                                 QJClientManager_Type::Name name)
    : QJTransientSubscription(delegate, std::move(universe), std::move(context), std::move(name)) {
    // The three capabilities are read once and kept for the life of the subscription, because
    // toPedometerData() consults them for each entry. The first two also answer the client's
    // availability questions.
    fFloorCountingAvailable = QJStepCountNotifier::isFloorCountingAvailable();
    fPaceAndCadenceAvailable = QJStepCountNotifier::isPaceAndCadenceAPIAvailable();
    fElevationAvailable = QJStepCountNotifier::isElevationAvailable();
    fClient = StepCountType::Client::create(&onPedometerNotification, this, this->universe());
    fAdapter = std::make_shared<QJStepCountSubscriptionAdapter>();
    fAdapter->setValid(true);
}

QJStepCountSubscription::~QJStepCountSubscription() {
    // The notifier client holds this object as its raw context and the proxies were given the
    // adapter, so all three are released before the adapter is marked invalid. The reply blocks in
    // this code capture only the message and do not need this object.
    fClient.reset();
    fProxy.reset();
    fSyncStore.reset();
    fAdapter->setValid(false);
}

// A client can come right after launch, before the step-count notifier is made: it waits for the
// service rather than hearing 104 until then.
bool QJStepCountSubscription::stepCountingAvailable() {
    return QJStepCountNotifier::isAvailable(universe()->vendor());
}

std::shared_ptr<QJStepCountNotifierProtocol> QJStepCountSubscription::stepCountProxy() {
    return QJSubscriptionServiceProxy(fProxy, universe(), StepCountType::kServiceName, fAdapter);
}

// Uses the same adapter as the step-count proxy but a member of its own, so the two proxies are
// held independently.
std::shared_ptr<QJMotionSyncStoreProtocol> QJStepCountSubscription::syncStoreProxy() {
    return QJSubscriptionServiceProxy(fSyncStore, universe(), "QJMotionSyncStore", fAdapter);
}

void QJStepCountSubscription::sendError(const char* name, uint32_t code) {
    // For errors sent under the name of the request they concern. Handlers that answer a
    // particular message use replyError() instead.
    delegate()->sendMessageOnce(message(name, errorPayload(code)), name, false);
}

QJConnectionMessageClassSet QJStepCountSubscription::recordQueryClasses() {
    return {kJXPedometerDataClass, kPVArchiveClassString};
}

std::optional<QJStepCountEntry> QJStepCountSubscription::sinceEntryFromPayload(const PVTypeRef& payload) {
    auto d = dictionary(payload);
    // The dictionary is null when the payload is something else, so it is tested before the
    // lookup; that case and a record that does not decode both give an empty result.
    auto record =
        d ? JXPedometerData::fromArchiveObject(d->valueForKey(kJXPedometerDataObject)) : std::nullopt;
    if (!record)
        return std::nullopt;
    // Only steps, distance, record identifier and source are taken over. The other fields keep the
    // entry's defaults, so they say nothing about the record the client sent.
    QJStepCountEntry since;
    since.count = record->steps;
    since.distance = record->distance;
    since.recordId = record->recordId;
    since.sourceId = record->sourceId;
    return since;
}

// Turns a service entry into the client's record. What the device does not offer keeps the
// record's own defaults instead of the entry's value, and the live flag adds the odometer marks,
// which stored records and span totals are sent without.
JXPedometerData QJStepCountSubscription::toPedometerData(const QJStepCountEntry& e, bool live) const {
    JXPedometerData d;
    // An entry has a single time, so start and end are equal here. The span query puts in its own
    // end afterwards.
    d.startDate = d.endDate = e.startTime;
    d.steps = e.count;
    d.distance = e.distance;
    if (fFloorCountingAvailable) {
        d.floorsAscended = e.floorsAscended;
        d.floorsDescended = e.floorsDescended;
    }
    d.recordId = e.recordId;
    if (fPaceAndCadenceAvailable) {
        // A pace or cadence of 0 counts as no reading and is not copied: with pace 0 and cadence
        // 1.5 only the cadence is set. Active time has no such rule, so its 0 is copied.
        if (e.currentPace != 0)
            d.currentPace = e.currentPace;
        if (e.currentCadence != 0)
            d.currentCadence = e.currentCadence;
        d.activeTime = e.activeTime;
    }
    // A source that is no UUID string is left out and the record goes on without it. The live path
    // and the span query have tested theirs before calling, so among the callers here this decides
    // only for the record query.
    if (JXIsUUIDString(e.sourceId))
        d.sourceId = e.sourceId;
    if (live) {
        d.isOdometerDistance = e.isOdometerDistance;
        d.isOdometerPace = e.isOdometerPace;
    }
    d.pushes = e.pushCount;
    d.workoutType = e.workoutType;
    // Elevation has a capability of its own, apart from floors: a device may offer either without
    // the other, so the two tests must not be merged.
    if (fElevationAvailable) {
        d.elevationAscended = e.elevationAscended;
        d.elevationDescended = e.elevationDescended;
    }
    d.distanceSource = e.distanceSource;
    return d;
}

void QJStepCountSubscription::handleRequestStepCountUpdate(bool on, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "StepCount subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), on);
    // Availability is tested before authorization, so where step counting is missing a client
    // hears 104 whether or not it is authorized.
    if (!stepCountingAvailable()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Cannot subscribe to step count updates, step counting is not available");
        return sendError(kStepCountUpdate, kJXErrorServiceUnavailable);
    }
    if (!isAuthorizedForMotionActivity())
        return sendError(kStepCountUpdate, kJXErrorNotAuthorized);
    auto proxy = stepCountProxy();
    // The service can be there without being enabled. Nothing is registered then, and the
    // subscription stays as it was.
    if (!proxy || !proxy->syncgetEnabled()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Cannot subscribe to step count updates as step counting is not enabled");
        return;
    }
    // The subscription and the notifier registration change together. Step counts and pedometer
    // events are registered separately, so switching one stream leaves the other alone.
    modifySubscription(kStepCountUpdate, on);
    if (on)
        fClient->registerForNotification(StepCountType::kNotificationStepCountEntry);
    else
        fClient->unregisterForNotification(StepCountType::kNotificationStepCountEntry);
}

void QJStepCountSubscription::handleRequestPedometerEvent(bool on, const QJNameValuePair&) {
    PVLOG_DEFAULT(QJConnectionLogHandle(), "PedometerEvent subscription changed, %s, %p, %d",
                  clientName().displayName().c_str(), static_cast<void*>(this), on);
    // Authorization comes first here and the capability second, the reverse of the step-count
    // request, so an unauthorized client gets the not-authorized code even on a device without
    // pedometer events.
    if (!isAuthorizedForMotionActivity())
        return sendError(kEvent, kJXErrorNotAuthorized);
    if (!pedometerEventsSupported())
        return sendError(kEvent, kJXErrorNotAvailable);
    modifySubscription(kEvent, on);
    if (on)
        fClient->registerForNotification(StepCountType::kNotificationPedometerEvent);
    else
        fClient->unregisterForNotification(StepCountType::kNotificationPedometerEvent);
}

void QJStepCountSubscription::handleMessageStartStepCountAvailable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    // Answered without an authorization check, as are the floor and the pace and cadence
    // questions, so a client can find out what the device offers before it is allowed to use it.
    replyResult(*m, one(kJXAvailable, PVBoolean::create(stepCountingAvailable())));
}

void QJStepCountSubscription::handleMessageFloorCountAvailable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    replyResult(*m, one(kJXAvailable, PVBoolean::create(fFloorCountingAvailable)));
}

void QJStepCountSubscription::handleMessagePaceAndCadenceAPIAvailable(
    const std::shared_ptr<QJConnectionMessage>& m) {
    replyResult(*m, one(kJXAvailable, PVBoolean::create(fPaceAndCadenceAvailable)));
}

void QJStepCountSubscription::handleMessageStepCountQuery(const std::shared_ptr<QJConnectionMessage>& m) {
    if (!stepCountingAvailable()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "query for step count was received but step counts were not available");
        return replyError(*m, kJXErrorServiceUnavailable);
    }
    if (!isAuthorizedForMotionActivity())
        return replyError(*m, kJXErrorNotAuthorized);
    auto payload = dictionary(m->getObject());
    auto start = number(payload, kJXPedometerStartTime), stop = number(payload, kJXPedometerStopTime);
    // A missing time is reported as a failed query and a pair in the wrong order as an invalid
    // parameter, so the client can tell the two apart.
    if (!start || !stop) {
        PVLOG_FAULT(QJConnectionLogHandle(), "%s", kWrongParameters);
        return replyError(*m, kJXErrorQueryFailed);
    }
    // Equal times pass: start 100 with stop 100 is accepted, start 100 with stop 99 is refused.
    if (*stop < *start)
        return replyError(*m, kJXErrorInvalidParameter);
    auto proxy = stepCountProxy();
    QJStepDistance totals;
    // The service returns the span its totals belong to, and that span replaces the one asked for,
    // so the reply's times fit its numbers. When counting is not enabled, the totals keep their
    // defaults and the times stay as the client sent them.
    if (proxy && proxy->syncgetEnabled()) {
        const QJStepCountQueryAnswer answer = proxy->syncgetQueryStartTimeAndStopTime(*start, *stop);
        totals = answer.distance;
        *start = answer.start;
        *stop = answer.stop;
    }
    // The database's UUID becomes the source of the reply's record and is required. No proxy, no
    // UUID and a malformed one all end as not available, whatever the totals were.
    const std::optional<std::string> uuid = proxy ? proxy->syncgetDbUUID() : std::nullopt;
    if (!uuid || !JXIsUUIDString(*uuid)) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Error querying step count data");
        return replyError(*m, kJXErrorNotAvailable);
    }
    // The span as one record: no record identifier, pace, cadence, elevation, workout or distance source.
    QJStepCountEntry span;
    span.startTime = *start;
    span.count = uint32_t(totals.count);
    span.distance = totals.distance;
    span.floorsAscended = uint32_t(totals.floorsAscended);
    span.floorsDescended = uint32_t(totals.floorsDescended);
    span.activeTime = totals.activeTime;
    span.sourceId = *uuid;
    span.pushCount = uint32_t(totals.pushCount);
    // Going through the common conversion applies the device's limits to the totals too, such as
    // leaving out floors where they are not counted. The flag is false, so no odometer marks are
    // set.
    JXPedometerData d = toPedometerData(span, false);
    // The conversion has set the end equal to the start, so the real end can only go in after it.
    d.endDate = *stop;
    // Where elevation is available the conversion copies the span's untouched defaults, which
    // would read as measured values. Clearing both tells the client that this answer has no
    // elevation.
    d.elevationAscended = d.elevationDescended = std::nullopt;
    replyResult(*m, one(kJXPedometerDataObject, d.toArchiveObject()));
}

void QJStepCountSubscription::handleMessageStepCountRecordQuery(
    const std::shared_ptr<QJConnectionMessage>& m) {
    // The entitlement is tested before everything else, and a client that has it still needs the
    // motion authorization further down. Either one missing gives the same code.
    if (!isEntitled(kVerbenametry))
        return replyError(*m, kJXErrorNotAuthorized);
    if (!stepCountingAvailable()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "query for step count was received but step counts were not available");
        return replyError(*m, kJXErrorServiceUnavailable);
    }
    if (!isAuthorizedForMotionActivity())
        return replyError(*m, kJXErrorNotAuthorized);
    const std::optional<QJStepCountEntry> since =
        sinceEntryFromPayload(m->getObjectOfAdditionalClasses(recordQueryClasses()));
    if (!since) {
        PVLOG_FAULT(QJConnectionLogHandle(), "%s", kWrongParameters);
        return replyError(*m, kJXErrorInvalidParameter);
    }
    // A transaction on the stack is enough here: the query below returns its answer directly, and
    // the reply is sent before the method ends.
    PVTransaction transaction("QJDaemonClient.StepCountRecordQuery");
    auto proxy = stepCountProxy();
    if (!proxy)
        return replyError(*m, kJXErrorServiceUnavailable);
    const QJPedometerDataAnswer answer = proxy->syncgetQueryPedometerDataSince(*since);
    // The service's own result code is passed on to the client, and the records are looked at only
    // on success.
    if (answer.result != int32_t(kJXErrorSuccess)) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Error querying pedometer data, %{public}d", answer.result);
        return replyError(*m, uint32_t(answer.result));
    }
    std::vector<PVTypeRef> records;
    records.reserve(answer.records.size());
    // Each entry gives one record, in the service's order, and an empty answer gives an empty
    // array. These are stored entries, so they go out without the odometer marks.
    for (const QJStepCountEntry& e : answer.records)
        records.push_back(toPedometerData(e, false).toArchiveObject());
    replyResult(*m, one(kJXPedometerDataArray, PVArray::create(std::move(records))));
}

void QJStepCountSubscription::handleMessageStepCountReset(const std::shared_ptr<QJConnectionMessage>&) {
    if (!stepCountingAvailable()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Step count reset failed as it was not available!");
        return sendError(kReset, kJXErrorServiceUnavailable);
    }
    // An entitlement decides here; the motion authorization is not asked for.
    if (!isEntitled(kActivity)) {
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "#Warning Client %s does not have appropriate entitlement to access motion activity spi",
            clientName().displayName().c_str());
        return sendError(kReset, 106);
    }
    // A reset that is passed on gets no answer from here. The client hears only of a refusal.
    if (auto proxy = stepCountProxy())
        proxy->reset();
}

void QJStepCountSubscription::handleMessageStrideCalibrationDump(
    const std::shared_ptr<QJConnectionMessage>& m) {
    // The entitlement is tested before the request is logged or the service is looked at, so a
    // client without it learns nothing about availability.
    if (!isEntitled(kActivity))
        return replyError(*m, kJXErrorNotAuthorized);
    PVLOG_DEFAULT(QJConnectionLogHandle(), "QJDaemonClient received StrideCalibrationDump request,client,%s",
                  clientName().displayName().c_str());
    if (!stepCountingAvailable()) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Step count notifier not available");
        return replyError(*m, kJXErrorServiceUnavailable);
    }
    auto proxy = stepCountProxy();
    // The availability check above does not prove that a proxy exists, so null still has to be
    // tested before the call.
    if (!proxy) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Cannot find step count proxy");
        return replyError(*m, kJXErrorServiceUnavailable);
    }
    // The reply is asynchronous and captures the message, which keeps it there to be answered
    // after this handler has returned.
    proxy->getPedometerBinsAndHistoryWithReply(
        [m](PVArrayRef history, PVArrayRef kValues, PVArrayRef strides) {
            // Any of the three arrays may be null and is then left out, so the reply has between
            // none and three keys. A missing key means no data and is not an error.
            PVDictionary::Map out;
            if (history)
                out.emplace("history", history);
            if (kValues)
                out.emplace("rawSpeedToKValueBins", kValues);
            if (strides)
                out.emplace("stepCadenceToStrideLengthBins", strides);
            replyResult(*m, PVDictionary::create(std::move(out)));
        });
}

void QJStepCountSubscription::handleMessagePedometerCalibrationQuery(
    const std::shared_ptr<QJConnectionMessage>& m) {
    if (!isAuthorizedForMotionActivity())
        return replyError(*m, kJXErrorNotAuthorized);
    auto payload = dictionary(m->getObject());
    auto type = integer(payload, kJXPedometerCalibrationTypeId);
    auto remote = boolean(payload, kJXPedometerFetchRemoteCalibrations);
    // Neither field has a default. A request that does not say whether it wants remote
    // calibrations is refused instead of being answered with the local ones.
    if (!type || !remote)
        return replyError(*m, kJXErrorInvalidParameter);
    if (*remote) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "received request for remote pedometer calibrations");
        // Only types 0 and 1 go on to the sync store, which also makes the cast to int32_t below
        // exact.
        if (*type != 0 && *type != 1) {
            PVLOG_ERROR(QJConnectionLogHandle(), "Requested calibration type not recognized");
            return replyError(*m, kJXErrorInvalidParameter);
        }
        // Built before the store is looked up, so that a missing store and a store without data
        // take the same path: a default QJRemotePedometerCalibration has no bins and is answered
        // as not available.
        auto answer = [m](const QJRemotePedometerCalibration& remote) {
            if (!remote.bins) {
                PVLOG_DEFAULT(QJConnectionLogHandle(), "No remote pedometer calibrations available");
                return replyError(*m, kJXErrorNotAvailable);
            }
            PVDictionary::Map out{{kJXPedometerCalibrationBins, archivedBins(*remote.bins)}};
            // The date is sent only when the store has one; bins without a date are still a full
            // answer.
            if (remote.lastUpdate)
                out.emplace(kQJMotionSyncStoreLastUpdate, PVDate::create(*remote.lastUpdate));
            replyResult(*m, PVDictionary::create(std::move(out)));
        };
        auto store = syncStoreProxy();
        if (!store)
            return answer(QJRemotePedometerCalibration{});
        store->copyRemotePedometerCalibrationWithReply(int32_t(*type), std::move(answer));
        return;
    }
    PVLOG_DEFAULT(QJConnectionLogHandle(), "received request for pedometer calibrations");
    auto proxy = stepCountProxy();
    if (!proxy) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Cannot find step count proxy");
        return replyError(*m, kJXErrorNotAuthorized);
    }
    // A type beyond the 32-bit range becomes -1 and is not cut down: 4294967296 would turn into 0
    // and ask for type 0. Other types go to the service as they are, unlike in the remote case,
    // where only 0 and 1 pass.
    const int32_t requested = *type >= INT32_MIN && *type <= INT32_MAX ? int32_t(*type) : -1;
    proxy->getPedometerCalibrationBinsWithReply(
        requested, [m](std::optional<std::vector<JXPedometerBin>> bins) {
            // No list is an error to the client, while an empty list is a result with an empty
            // array.
            if (!bins) {
                PVLOG_DEFAULT(QJConnectionLogHandle(), "No pedometer calibrations available");
                return replyError(*m, kJXErrorNotAvailable);
            }
            // The date sent with the local bins is the moment of this reply, whereas the remote
            // answer carries the store's own date.
            replyResult(*m, PVDictionary::create({{kJXPedometerCalibrationBins, archivedBins(*bins)},
                                                  {kQJMotionSyncStoreLastUpdate,
                                                   PVDate::create(PVAbsoluteTimeGetCurrent())}}));
        });
}

void QJStepCountSubscription::onPedometerNotification(int, const StepCountType::Notification& n,
                                                      const StepCountType::NotificationData& data,
                                                      void* context) {
    // One callback serves both registrations, so the notification's number picks the branch, and a
    // number that is neither of the two is ignored. The context is the pointer given to the client
    // in the constructor.
    auto* self = static_cast<QJStepCountSubscription*>(context);
    const QJNotificationEntry entry("QJStepCountSubscription::onPedometerNotification",
                                    *self->universe()->silo(), self);
    if (n == StepCountType::kNotificationPedometerEvent) {
        const JXPedometerEvent event{data.event.date, data.event.type};
        // Only the log line depends on an internal build; the event itself is sent on all builds.
        if (QJPlatformInfo::isInternalBuild())
            PVLOG_DEFAULT(QJConnectionLogHandle(), "Sending pedometer event,%ld,eventTime,%.3f,%s",
                          long(event.type), event.date, self->clientName().displayName().c_str());
        self->sendMessage(message(kEvent, one(kJXPedometerEventKey, event.toArchiveObject())), false);
    } else if (n == StepCountType::kNotificationStepCountEntry) {
        // An entry without a proper source is dropped before the conversion, which would only
        // leave the source out and let the record through. The record query is more lenient and
        // sends such entries without a source.
        if (!JXIsUUIDString(data.entry.sourceId)) {
            PVLOG_ERROR(QJConnectionLogHandle(), "Error in step count update");
            return;
        }
        // The only call here with the live flag set, so only these updates carry the odometer
        // marks.
        const JXPedometerData record = self->toPedometerData(data.entry, true);
        PVLOG_DEBUG(QJConnectionLogHandle(), "%@ -> %s", describe(record).c_str(),
                    self->clientName().displayName().c_str());
        self->sendMessage(message(kStepCountUpdate, one(kJXPedometerDataObject, record.toArchiveObject())),
                          false);
    }
}
