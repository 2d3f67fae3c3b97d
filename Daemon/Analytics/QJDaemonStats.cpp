/*
 * Turns the daemon's records into metrics messages and sends them through one process-wide object
 * that is also a persistent store. On the usual path a submitMetric overload logs the record,
 * copies it into a protobuf message with times and figures converted, and passes it to submit,
 * which has prepare make the container and settle its time stamp. Beacon records first pass a
 * check that holds them back on a watch, and two emergency records call prepare themselves to word
 * their own log lines. The learning event takes another way, to analytics and to one registered
 * observer. A record's valid flag is logged but never copied into a message.
 */
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJEmergencyErrorNames.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Metrics/PVPlatformStatistics.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/QJJsonLogging.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>

namespace {
// Read without a lock on the fast path. It changes only while gMaking is held, when instance()
// publishes a new object or the test reset takes it away.
std::atomic<QJDaemonStats*> gInstance{nullptr};
std::mutex gMaking;

// The log handle is made on the first call and kept. Initialization of a function-local static is
// thread safe, so silos may make the first call at the same time.
PVLogRef statsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}

PVLogRef emergencyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return log;
}

} // namespace

QJDaemonStats::QJDaemonStats(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLockedPersistentStore(std::move(universe), "stats", kDomainMutable, kQJPersistentStoreTypeDefault,
                              kQJPersistentStoreDataProtectionNone, "QJDaemonStats"),
      fConnection(mtx::MTXServerConnection::create(kComponent)) {
    // Runs in the constructor's body, when the base store and fConnection are already set up.
    // instance() publishes the pointer only after this returns, so a half-registered object is not
    // visible through it.
    registerQueriedMetrics();
}

// Drops the connection explicitly, before the other members and the base store are torn down.
QJDaemonStats::~QJDaemonStats() {
    fConnection.reset();
}

QJDaemonStats& QJDaemonStats::instance() {
    // Never destroyed: silos may still report while the process ends.
    if (QJDaemonStats* made = gInstance.load())
        return *made;
    // Only callers that found no instance come this far, so the lock costs nothing once the object
    // exists.
    std::lock_guard<std::mutex> lock(gMaking);
    // Looks again under the lock. When two threads both saw null above, the second one waits here,
    // finds the first one's object and returns it instead of making another.
    if (QJDaemonStats* made = gInstance.load())
        return *made;
    // The store's universe is bound to the main silo, whichever thread happens to call first.
    auto universe = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::sharedInstance());
    auto* made = new QJDaemonStats(std::move(universe));
    // Set before the pointer is published, so a thread that picks the object up from gInstance
    // finds the interval already in place.
    made->setStoreInterval(kStoreInterval);
    gInstance.store(made);
    return *made;
}

// Holds gMaking so that it cannot overlap with the making of an instance. The next instance() call
// makes a fresh object, and references obtained earlier dangle after this, so no other user may be
// left.
void QJDaemonStats::resetInstanceForTesting() {
    std::lock_guard<std::mutex> lock(gMaking);
    QJDaemonStats* stats = gInstance.exchange(nullptr);
    if (!stats)
        return;
    // The interval goes to 0 before the delete because the timer callback receives this object as
    // a raw pointer, and a callback after the delete would use freed memory.
    stats->setStoreInterval(0);
    delete stats;
}

// Only looks, so asking does not bring the object into being as instance() would.
bool QJDaemonStats::instanceExists() {
    return gInstance.load() != nullptr;
}

// Does nothing when no instance was made, rather than making one just to store it. The object
// stays published and alive, so submissions that arrive after this still find it.
void QJDaemonStats::shutdownInstance() {
    QJDaemonStats* stats = gInstance.load();
    if (!stats)
        return;
    stats->setStoreInterval(0);
    // One last write, made explicitly because the periodic interval was just set to 0. A failure
    // is only logged, and the caller is not told.
    if (!stats->store())
        QJ_LEGACY_FAULT("could not store stats data ");
}

// Static because the timer takes a plain function and a context pointer. The context is the object
// that setStoreInterval registered, so the cast holds only as long as that method passes this.
void QJDaemonStats::onStoreTimer(void* context) {
    static_cast<QJDaemonStats*>(context)->runStoreTimer("QJDaemonStats::onStoreTimer");
}

// Fills in the callback and context for the three-argument overload. Changing the interval
// elsewhere should go through here so that the two stay paired.
void QJDaemonStats::setStoreInterval(double interval) {
    setStoreInterval(interval, &QJDaemonStats::onStoreTimer, this);
}

void QJDaemonStats::displayStatistics() {
    std::string text;
    describe(text);
    PVAlerts::postNotice("Location Stats", text);
}

// Stores a date object, not a bare number, so a reader of this key must expect a date.
void QJCommonSetCurrentTime(QJNameValuePair& store, const char* key) {
    store.set(key, PVTypeRef(PVDate::create(PVAbsoluteTimeGetCurrent())));
}

namespace QJDaemonStatsSubmit {

// Moves a time counted from the platform's reference date to the 1970 epoch, then to milliseconds.
// A time before 1970 comes out as 0, because milliseconds gives 0 for anything not above zero.
uint64_t msTime(double absoluteTime) {
    return milliseconds(absoluteTime + kPVAbsoluteTimeIntervalSince1970);
}

// Drops the fraction of a millisecond: 0.0129 seconds is 12.9 ms and gives 12.
uint64_t milliseconds(double seconds) {
    const double ms = seconds * 1000.0;
    // Written as a negated comparison so that NaN, which fails every ordered comparison, takes
    // this branch along with zero and negative values. Converting NaN or a negative value of -1 or
    // less to uint64_t would be undefined.
    if (!(ms > 0))
        return 0;
    // The constant is 2 to the 64th, which a double holds exactly, while the largest uint64_t does
    // not fit a double. Everything from there up, infinity included, gives the maximum instead of
    // an undefined conversion.
    if (ms >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(ms);
}

// Coarsens a time to a multiple of 7200 seconds, toward zero: 10000 leaves a remainder of 2800 and
// gives 7200. A negative time moves up, since the remainder takes the sign of the dividend: -10000
// gives -7200.
double twoHourRounded(double absoluteTime) {
    if (std::isnan(absoluteTime))
        return 0;
    // The clamp keeps the value inside the int64_t range for the conversion below, and brings
    // infinities to its ends. NaN has to be sorted out before this, because the clamp would let it
    // through.
    const double whole = std::trunc(std::clamp(absoluteTime, -9.2e18, 9.2e18));
    const auto seconds = int64_t(whole);
    return double(seconds - seconds % 7200);
}

// Same limits as milliseconds but without the scaling: 30.7 gives 30, 0.9 gives 0, and negative
// values and NaN give 0.
uint64_t wholeSeconds(double seconds) {
    if (!(seconds > 0))
        return 0;
    if (seconds >= 18446744073709551616.0)
        return std::numeric_limits<uint64_t>::max();
    return uint64_t(seconds);
}

// Cuts toward zero and holds the result within int64_t: 12.9 gives 12 and -12.9 gives -12. NaN
// gives 0, because converting it would be undefined.
int64_t truncated64(double value) {
    if (std::isnan(value))
        return 0;
    // The bound is 2 to the 63rd, one more than the largest int64_t, because that largest value
    // has no exact double.
    if (value >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

// The 32-bit counterpart of truncated64, used for message fields that take whole numbers. Values
// out of range stop at the nearest limit: 3e9 gives 2147483647.
int32_t truncated(double value) {
    if (std::isnan(value))
        return 0;
    // Both 32-bit limits are exact as doubles, so they can be compared directly here, unlike in
    // the 64-bit version.
    if (value >= 2147483647.0)
        return std::numeric_limits<int32_t>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    return int32_t(value);
}

// Makes a container for the identifier, settles one time stamp for container and message, and
// stores the message in it. Returns null when the factory gives no container, and the message is
// then left as it was. Fill in the other fields before calling, because the message is stored
// here.
mtx::MetricContainer* prepare(mtx::MetricId identifier, google::protobuf::Message& message) {
    mtx::MetricContainer* container =
        mtx::MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(identifier);
    if (!container)
        return nullptr;
    uint64_t timestamp = 0;
    // The field is looked up by name, so one function serves every message type. A message type
    // without such a field still works, and then only the container gets the time.
    const auto* field = message.GetDescriptor()->FindFieldByName("timestamp");
    const auto* reflection = message.GetReflection();
    // A caller chooses the time by setting the field, or leaves it unset to get the service's
    // current time. The field must be a uint64 in each message type used here, since protobuf
    // reflection does not accept an accessor of another type.
    if (field && reflection->HasField(message, field)) {
        timestamp = reflection->GetUInt64(message, field);
    } else {
        timestamp = mtx::getMTXTimestamp();
        // Written back into the message so that it carries the same time as its container. This
        // has to happen before storeMetric below.
        if (field)
            reflection->SetUInt64(&message, field, timestamp);
    }
    container->storeMetric(timestamp, container->identifier(), message);
    return container;
}

// Takes the steps in order and returns the reason of the first one that fails, or kSubmitted. The
// message may be changed on the way, since prepare can fill in its time stamp.
Result submit(mtx::MTXServerConnection* connection, mtx::MetricId identifier,
              google::protobuf::Message& message, PVLogRef handle) {
    // Callers that pass no log handle get the generic one, so the lines below always have a handle
    // to write to.
    if (!handle)
        handle = QJCommonLogGenericHandle();
    // Checked before prepare, so no container is made that could not be handed on. This case
    // writes no line, and a caller that wants it logged must look at the result.
    if (!connection)
        return kNoConnection;
    mtx::MetricContainer* container = prepare(identifier, message);
    if (!container) {
        QJ_COMMON_LOG(handle, kPVLogTypeDefault, 2, "#Warning could not create container");
        return kNoContainer;
    }
    // A refusal is logged as a fault, while a missing container above is logged at the default
    // level.
    if (!connection->SubmitMetric(container)) {
        QJ_COMMON_LOG(handle, kPVLogTypeFault, 0, "could not submit metric container");
        return kRefused;
    }
    return kSubmitted;
}

} // namespace QJDaemonStatsSubmit

namespace {
// One lock serves the observer slots of all record kinds. It guards the slots only, not the
// running of an observer.
std::mutex gObserverMutex;
// The one observer of a record kind (the micro-location learning event, which goes to no metrics record).
template <class Record> std::function<void(const Record&)>& singleObserver() {
    // Each Record type gets its own slot from the template. The function object is allocated and
    // never freed, so a submission late in the life of the process still finds a valid slot.
    static auto* observer = new std::function<void(const Record&)>;
    return *observer;
}

// Replaces the observer set before, if there was one. Passing an empty function removes it.
template <class Record> void setSingleObserver(std::function<void(const Record&)> observer) {
    std::lock_guard<std::mutex> lock(gObserverMutex);
    singleObserver<Record>() = std::move(observer);
}

// Hands record to its kind's observer, outside the lock.
template <class Record> void tellSingleObserver(const Record& record) {
    // Holds a copy that outlives the lock. The observer may therefore register another observer
    // from inside its call without deadlocking, but it can also still run just after another
    // thread has replaced it.
    std::function<void(const Record&)> observer;
    {
        std::lock_guard<std::mutex> lock(gObserverMutex);
        observer = singleObserver<Record>();
    }
    if (observer)
        observer(record);
}
} // namespace

// The log line keeps the fractions that the message loses: a fenceRadiusMin of 150.75 is logged as
// such and sent as 150. A session that is not valid is sent all the same.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationMonitorSession& session) {
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "fenceRadiusMin,%{public}.2f,fenceRadiusMax,%{public}.2f,numFences,%{public}d,"
                    "numFencesRemoved,%{public}d,slc,%{public}d,",
                    int(session.valid), session.timestamp, session.bundleId.c_str(), session.fenceRadiusMin,
                    session.fenceRadiusMax, session.numFences, session.numFencesRemoved, int(session.slc));
    mtx::metrics::LocationMonitorSession message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(session.timestamp));
    message.set_bundleid(session.bundleId);
    message.set_fenceradiusmin(QJDaemonStatsSubmit::truncated(session.fenceRadiusMin));
    message.set_fenceradiusmax(QJDaemonStatsSubmit::truncated(session.fenceRadiusMax));
    message.set_numfences(session.numFences);
    message.set_numfencesremoved(session.numFencesRemoved);
    message.set_slc(session.slc);
    // The result is dropped here. submit has already logged a missing container or a refusal, so
    // only a missing connection passes without a line.
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0004, message);
}

// Combines the event's own figures with the system state captured in the record, so the state sent
// is the one stored with the trigger, not the one at the time of sending.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationMonitorTrigger& trigger) {
    const auto& state = trigger.locationSystemState;
    QJ_LEGACY_DEBUG("metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
                    "cellAvailable,%{public}d,wifiAvailable,%{public}d,passcodeLocked,%{public}d,"
                    "airplaneMode,%{public}d,eventType,%{public}d,eventRadius,%{public}.2f,"
                    "eventDistance,%{public}.2f,eventLatency,%{public}.3f,eventMask,0x%{public}x,",
                    int(trigger.valid), trigger.timestamp, trigger.bundleId.c_str(), int(state.cellAvailable),
                    int(state.wifiAvailable), int(state.passcodeLocked), int(state.airplaneModeEnabled),
                    trigger.eventType, trigger.eventRadius, trigger.eventDistance, trigger.eventLatency,
                    unsigned(trigger.eventMask));
    // The airplane mode is logged only: the message has no place for it.
    mtx::metrics::LocationMonitorTrigger message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(trigger.timestamp));
    message.set_bundleid(trigger.bundleId);
    message.set_cellavailable(state.cellAvailable);
    message.set_wifiavailable(state.wifiAvailable);
    message.set_passcodelocked(state.passcodeLocked);
    message.set_eventtype(trigger.eventType);
    message.set_eventradius(QJDaemonStatsSubmit::truncated(trigger.eventRadius));
    message.set_eventdistance(QJDaemonStatsSubmit::truncated(trigger.eventDistance));
    // Whole units only: a latency of 0.85 is sent as 0, though the log line shows 0.850.
    message.set_eventlatency(QJDaemonStatsSubmit::truncated(trigger.eventLatency));
    message.set_eventmask(uint32_t(trigger.eventMask));
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0006, message);
}

// Sends the two ends of the session as separate time stamps. The duration is worked out for the
// log line only, so a reader of the message has to subtract.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationUpdateSession& session) {
    using QJDaemonStatsSubmit::truncated;
    const auto& state = session.locationSystemState;
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,"
        "cellAvailable,%{public}d,wifiAvailable,%{public}d,passcodeLocked,%{public}d,"
        "airplaneMode,%{public}d,reachability,%{public}d,accessoryConnected,%{public}d,"
        "powered,%{public}d,gpsCoexWifi,%{public}d,gpsCoexBt,%{public}d,timestampEnd,%{public}.3f,"
        "duration,%{public}.3f,desiredAccuracy,%{public}.2f,achievedAccuracy,%{public}.2f,"
        "ttff,%{public}.3f,ttffGps,%{public}.3f,achievedSpeed,%{public}.2f,autoStopped,%{public}d,"
        "deferredLocations,%{public}d,",
        int(session.valid), session.timestamp, session.bundleId.c_str(), int(state.cellAvailable),
        int(state.wifiAvailable), int(state.passcodeLocked), int(state.airplaneModeEnabled),
        state.reachability, int(state.accessoryConnected), int(state.powered), state.gpsCoexWifi,
        state.gpsCoexBt, session.timestampEnd, session.timestampEnd - session.timestamp,
        session.desiredAccuracy, session.achievedAccuracy, session.ttff, session.ttffGps,
        session.achievedSpeed, int(session.autoStopped), session.deferredLocations);
    mtx::metrics::LocationUpdateSession message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(session.timestamp));
    message.set_bundleid(session.bundleId);
    message.set_cellavailable(state.cellAvailable);
    message.set_wifiavailable(state.wifiAvailable);
    message.set_passcodelocked(state.passcodeLocked);
    // This message does carry the airplane mode, unlike the one for the monitor trigger.
    message.set_airplanemode(state.airplaneModeEnabled);
    message.set_accessoryconnected(state.accessoryConnected);
    message.set_reachability(state.reachability);
    message.set_powered(state.powered);
    message.set_gpscoexwifi(state.gpsCoexWifi);
    message.set_gpscoexbt(state.gpsCoexBt);
    // Goes through the same conversion as the start, so the two can be subtracted as milliseconds.
    // An end time before 1970 would be sent as 0.
    message.set_timestampend(QJDaemonStatsSubmit::msTime(session.timestampEnd));
    message.set_desiredaccuracy(truncated(session.desiredAccuracy));
    message.set_achievedaccuracy(truncated(session.achievedAccuracy));
    // Both first-fix times lose their fraction: 2.9 is sent as 2, and anything under 1 as 0. The
    // log line above keeps three decimals.
    message.set_ttff(truncated(session.ttff));
    message.set_ttffgps(truncated(session.ttffGps));
    message.set_achievedspeed(truncated(session.achievedSpeed));
    message.set_autostopped(session.autoStopped);
    message.set_deferredlocations(session.deferredLocations);
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa0003, message);
}

namespace {
PVLogRef clientLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Client");
    return log;
}
} // namespace

// No record line: the assertion's owner logs it. The time stamp is the time of submission.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationVisibilityAssertion& assertion) {
    using Message = mtx::metrics::LocationVisibilityAssertion;
    // Filled without a valid flag to consult and without a time in the record, which is why the
    // clock is read below.
    Message message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(PVAbsoluteTimeGetCurrent()));
    // The field named for a bundle identifier receives the assertion's display name, so the two
    // should not be assumed equal when reading the data.
    message.set_bundleid(assertion.displayName);
    // Sent in milliseconds, so a duration of 1.5 seconds arrives as 1500 and short assertions do
    // not collapse to 0.
    message.set_duration(QJDaemonStatsSubmit::milliseconds(assertion.duration));
    message.set_startedinbackground(assertion.startedInBackground);
    message.set_backgrounded(assertion.backgrounded);
    message.set_everbackgrounded(assertion.everBackgrounded);
    // The message only tells whether there was a reason: every nonzero value becomes the same
    // Invalidated value, and the particular reason is lost.
    message.set_invalidationreason(assertion.invalidationReason != 0 ? Message::kInvalidationReasonInvalidated
                                                                     : Message::kInvalidationReasonNone);
    // Maps the registration result to three states. 0 is authorized, 1 is unauthorized, and 2 to 7
    // are sent as inappropriate with a fault line that keeps the exact number. Any other value,
    // such as 8 or -1, leaves the field unset and writes no line.
    if (assertion.registration == 0) {
        message.set_authorizationstate(Message::kAuthorizationStateAuthorized);
    } else if (assertion.registration == 1) {
        message.set_authorizationstate(Message::kAuthorizationStateUnauthorized);
    } else if (assertion.registration >= 2 && assertion.registration <= 7) {
        PVLOG_FAULT(
            clientLog(),
            "{\"msg%{public}.0s\":\"LocationVisibilityAssertion claiming inappropriate authorization\", "
            "\"registrationResult\":%{public}d}",
            "", assertion.registration);
        message.set_authorizationstate(Message::kAuthorizationStateInappropriate);
    }
    // The reason is kept here, unlike in most overloads, so that a missing connection is logged
    // too. For the other failures submit has already written a line to the same log, and the one
    // below adds the numeric reason.
    const int reason = QJDaemonStatsSubmit::submit(fConnection.get(), 0xa002c, message, clientLog());
    if (reason != QJDaemonStatsSubmit::kSubmitted)
        PVLOG_DEFAULT(
            clientLog(),
            "{\"msg%{public}.0s\":\"LocationVisibilityAssertion failedsubmission\", \"reason\":%{public}d}",
            "", reason);
}

namespace {
PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

PVLogRef proximityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Proximity");
    return log;
}

// The beacon records are never sent from a watch; the reason of a record that was not sent is logged.
void submitBeaconRecord(mtx::MTXServerConnection* connection, mtx::MetricId identifier,
                        google::protobuf::Message& message) {
    // Starting from this value means that a record held back on a watch is reported with the same
    // reason as one without a connection. The log line alone does not tell the two apart.
    int reason = QJDaemonStatsSubmit::kNoConnection;
    if (connection && !QJPlatformInfo::isWatch())
        reason = QJDaemonStatsSubmit::submit(connection, identifier, message);
    if (reason != QJDaemonStatsSubmit::kSubmitted)
        QJ_COMMON_LOG(proximityLog(), kPVLogTypeInfo, 2, "Zr:, failedsubmission, %{public}d", reason);
}
} // namespace

// The counts are passed on without conversion, so the log line and the message show the same
// figures.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::BeaconMonitorSession& session) {
    PVLOG_DEBUG(coreLog(),
                "{\"msg%{public}.0s\":\"Zr: submit monitor session\", \"metric.valid\":%{public}d, "
                "\"metric.timestamp\":%{public}.3f, \"metric.bundleId\":%{public, location:escape_only}s, "
                "\"onbehalfbundleid\":%{public, location:escape_only}s, \"addedRegions\":%{public}u, "
                "\"addedWildCarded\":%{public}u, \"addedEntryState\":%{public}u, "
                "\"addedConservative\":%{public}u, \"removedRegions\":%{public}u, "
                "\"removedWildCarded\":%{public}u, \"removedEntryState\":%{public}u, "
                "\"removedConservative\":%{public}u}",
                "", int(session.valid), session.timestamp, session.bundleId.c_str(),
                session.onBehalfBundleId.c_str(), unsigned(session.addedRegions),
                unsigned(session.addedWildCarded), unsigned(session.addedEntryState),
                unsigned(session.addedConservative), unsigned(session.removedRegions),
                unsigned(session.removedWildCarded), unsigned(session.removedEntryState),
                unsigned(session.removedConservative));
    mtx::metrics::LocationBeaconMonitorSession message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(session.timestamp));
    message.set_bundleid(session.bundleId);
    message.set_onbehalfbundleid(session.onBehalfBundleId);
    message.set_addedregions(session.addedRegions);
    message.set_addedwildcarded(session.addedWildCarded);
    message.set_addedentrystate(session.addedEntryState);
    message.set_addedconservative(session.addedConservative);
    message.set_removedregions(session.removedRegions);
    message.set_removedwildcarded(session.removedWildCarded);
    message.set_removedentrystate(session.removedEntryState);
    message.set_removedconservative(session.removedConservative);
    submitBeaconRecord(fConnection.get(), 0xa0026, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::BeaconMonitorTrigger& trigger) {
    PVLOG_DEBUG(coreLog(),
                "{\"msg%{public}.0s\":\"Zr: submit monitor trigger\", \"metric.valid\":%{public}d, "
                "\"metric.timestamp\":%{public}.3f, \"metric.bundleId\":%{public, location:escape_only}s, "
                "\"onBehalfBundleId\":%{public, location:escape_only}s, \"eventType\":%{public}u, "
                "\"regionMask\":%{public}u, \"monitoredRegionsClient\":%{public}u, "
                "\"monitoredZonesDevice\":%{public}u}",
                "", int(trigger.valid), trigger.timestamp, trigger.bundleId.c_str(),
                trigger.onBehalfBundleId.c_str(), unsigned(uint8_t(trigger.eventType)),
                unsigned(trigger.regionMask), unsigned(trigger.monitoredRegionsClient),
                unsigned(trigger.monitoredZonesDevice));
    mtx::metrics::LocationBeaconMonitorTrigger message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(trigger.timestamp));
    message.set_bundleid(trigger.bundleId);
    message.set_onbehalfbundleid(trigger.onBehalfBundleId);
    // The type is narrowed to uint8_t here and in the log line, so both show the same value from 0
    // to 255. A signed -1 would read 255 in both.
    message.set_eventtype(uint8_t(trigger.eventType));
    message.set_regionmask(trigger.regionMask);
    message.set_monitoredregionsclient(trigger.monitoredRegionsClient);
    message.set_monitoredzonesdevice(trigger.monitoredZonesDevice);
    submitBeaconRecord(fConnection.get(), 0xa0027, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::BeaconRangingSession& r) {
    // Only the length of the trace and its first sample are logged. The emptiness test comes
    // before front(), which is undefined on an empty container, and an empty trace is logged with
    // sample 0. The size tells it apart from a trace that really starts with 0.
    PVLOG_DEBUG(coreLog(),
                "{\"msg%{public}.0s\":\"Zr: submit ranging session\", \"metric.valid\":%{public}d, "
                "\"metric.timstamp\":%{public}.3f, \"metric.bundleId\":%{public, location:escape_only}s, "
                "\"regions\":%{public}u, \"beacons\":%{public}u, \"measurements\":%{public}u, "
                "\"duration\":%{public}u, \"trace size\":%{public}zu, \"trace sample\":%{public}d}",
                "", int(r.valid), r.timestamp, r.bundleId.c_str(), unsigned(r.regions), unsigned(r.beacons),
                unsigned(r.measurements), unsigned(r.duration), r.trace.size(),
                r.trace.empty() ? 0 : int(r.trace.front()));
    mtx::metrics::LocationBeaconRangingSession message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.timestamp));
    message.set_bundleid(r.bundleId);
    message.set_regions(r.regions);
    message.set_beacons(r.beacons);
    message.set_measurements(r.measurements);
    message.set_duration(r.duration);
    // The message gets the whole trace, in its order. An empty trace simply adds nothing to the
    // repeated field.
    for (int8_t sample : r.trace)
        message.add_trace(sample);
    submitBeaconRecord(fConnection.get(), 0xa0028, message);
}

void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationEmergencySession& s) {
    // Rounded once and used for both the log line and the message, so neither reveals the time
    // more closely than a two-hour step. A time of 10000 becomes 7200.
    const double rounded = QJDaemonStatsSubmit::twoHourRounded(s.metric.timestamp);
    // The network codes are padded to three digits in this line only: 5 is logged as 005 and sent
    // as the number 5.
    QJ_LEGACY_DEBUG(
        "metric.valid,%{public}d,metric.timestamp,%{public}.3f,metric.bundleId,%{public}s,mcc,%{public}03d,"
        "mnc,%{public}03d,achievedAccuracy,%{public}.3f,ttff,%{public}.2f,",
        int(s.metric.valid), rounded, s.metric.bundleId.c_str(), s.mcc, s.mnc, s.achievedAccuracy, s.ttff);
    mtx::metrics::LocationEmergencySession message;
    message.set_timestamp(QJDaemonStatsSubmit::msTime(rounded));
    message.set_bundleid(s.metric.bundleId);
    message.set_mcc(s.mcc);
    message.set_mnc(s.mnc);
    message.set_achievedaccuracy(QJDaemonStatsSubmit::truncated(s.achievedAccuracy));
    message.set_ttff(QJDaemonStatsSubmit::truncated(s.ttff));
    QJDaemonStatsSubmit::submit(fConnection.get(), 0xa000b, message);
}

// The coordinates are coarsened before they come here, and still private in the log. Converted figures
// are logged as the message sends them.
void QJDaemonStats::logEmergencySessionStatistics(
    const QJDaemonStats_Type::LocationEmergencySessionStatistics& s) {
    using namespace QJDaemonStats_Type;
    // Leaves early when the level is off, so the rounding and the name lookups for the long lines
    // below are not done for nothing.
    if (!PVLogTypeEnabled(emergencyLog(), kPVLogTypeDefault))
        return;
    // The arguments are matched to the format by position, so a field added to the text needs its
    // argument at the same place in the list. Besides the coordinates, sid and nid are marked
    // private as well. Enumerated values are logged by name, with a fallback text for numbers
    // outside the name tables.
    PVLOG_DEFAULT(
        emergencyLog(),
        "{\"msg%{public}.0s\":\"#mtxreport LocationEmergencySessionStatistics part 1\", "
        "\"metric.valid\":%{public}d, "
        "\"metric.timestamp\":%{public}.3f, \"metric.bundleId\":%{public, location:escape_only}s, "
        "\"lat\":%{private}.8f, "
        "\"lon\":%{private}.8f, \"alt\":%{private}f, \"accuracy\":%{public}f, "
        "\"verticalAccuracy\":%{public}f, "
        "\"ttff\":%{public}d, \"source\":%{public}d, \"methodType\":%{public}s, \"sessionType\":%{public}s, "
        "\"protocol\":%{public}s, \"rat\":%{public}s, \"mcc\":%{public}d, \"mnc\":%{public}d, "
        "\"sid\":%{private}d, \"nid\":%{private}d, \"requestedTimeout\":%{public}llu, "
        "\"requestedAccuracy\":%{public}f, \"requestReportType\":%{public}s, \"transFreq\":%{public}f, "
        "\"transBW\":%{public}f, \"errorCode\":%{public}s, \"VesperEnabled\":%{public}d, "
        "\"VesperInjected\":%{public}d, \"VesperUsed\":%{public}s, \"sendError\":%{public}d, "
        "\"modemError\":%{public}d}",
        "", s.valid, QJDaemonStatsSubmit::twoHourRounded(s.timestamp), s.bundleId.c_str(), s.lat, s.lon,
        s.alt, s.accuracy, s.verticalAccuracy, QJDaemonStatsSubmit::truncated(s.ttff), s.source,
        positionMethodToString(s.methodType), sessionTypeToString(s.sessionType),
        protocolToString(s.protocol), ratToString(s.rat), s.mcc, s.mnc, s.sid, s.nid,
        (unsigned long long)QJDaemonStatsSubmit::wholeSeconds(s.requestedTimeout), s.requestedAccuracy,
        reportTypeToString(s.requestReportType), double(s.transFreq), double(s.transBW),
        errorCodeToString(s.errorCode), int(s.VesperEnabled), int(s.VesperInjected),
        vesperUsageToString(s.VesperUsed), s.sendError, s.modemError);
    // This part repeats neither the time nor the bundle identifier, so it can only be matched with
    // part 1 by its place in the log. The two are separate calls, and lines from other threads may
    // come between them.
    PVLOG_DEFAULT(
        emergencyLog(),
        "{\"msg%{public}.0s\":\"#mtxreport LocationEmergencySessionStatistics part 2\", "
        "\"wifiAssociated\":%{public}d, \"isTwinnedDP\":%{public}d, \"isOrbitFileAvailable\":%{public}d, "
        "\"orbitFileAge\":%{public}llu, \"wasNetworkReachable\":%{public}d, "
        "\"twinnedCapability\":%{public}s, "
        "\"nInstance\":%{public}u, \"isTwinnedVD\":%{public}d, \"isSimPresent\":%{public}d, "
        "\"subscriberMCC\":%{public}d, \"subscribeMNC\":%{public}d, \"satelliteReportCount\":%{public}u, "
        "\"VesperRejected\":%{public}d, \"vesperRejectReason\":%{public}u, \"numValidFixesSent\":%{public}d, "
        "\"numNoFixMessagesSent\":%{public}d, \"numSendSuccessForValidFix\":%{public}d, "
        "\"numSendFailForValidFixes\":%{public}d, \"lastHttpPostFailureCode\":%{public}d, "
        "\"phoneNumbersAvailable\":%{public}s, \"wasNILRSent\":%{public}d, "
        "\"isNWRefLocAvailable\":%{public}d, "
        "\"nwRefLocUncertainity\":%{public}f, \"nwRefLocDeviationFromVesper\":%{public}f, "
        "\"nwRefLocDeviationFromCellLocation\":%{public}f, \"nwRefLocDeviationFromFinalFix\":%{public}f, "
        "\"nwRefLocConfidence\":%{public}f}",
        "", int(s.wifiAssociated), int(s.isTwinnedDP), int(s.isOrbitFileAvailable),
        (unsigned long long)s.orbitFileAge, int(s.wasNetworkReachable),
        twinnedCapabilityToString(s.twinnedCapability), s.nInstance, int(s.isTwinnedVD), int(s.isSimPresent),
        s.subscriberMCC, s.subscribeMNC, s.satelliteReportCount, int(s.VesperRejected), s.vesperRejectReason,
        s.numValidFixesSent, s.numNoFixMessagesSent, s.numSendSuccessForValidFix, s.numSendFailForValidFixes,
        s.lastHttpPostFailureCode, phoneNumbersAvailableToString(s.phoneNumbersAvailable), int(s.wasNILRSent),
        int(s.isNWRefLocAvailable), s.nwRefLocUncertainity, s.nwRefLocDeviationFromVesper,
        s.nwRefLocDeviationFromCellLocation, s.nwRefLocDeviationFromFinalFix, s.nwRefLocConfidence);
}

namespace {
// An enumerated value of a record: sent when the message's list has it; otherwise the field stays unset
// and a line names it, so no value outside the list is ever sent.
template <class Enum, class Message>
void setEnumerated(Message& message, void (Message::*setter)(Enum), bool (*isValid)(int), int32_t value,
                   const char* field) {
    // Adds the emergency log to the shared helper's arguments. The setter and the validity check
    // must belong to the same enumeration, otherwise a value could pass the wrong list.
    QJDaemonStatsSubmit::setEnumerated(message, setter, isValid, value, field, emergencyLog());
}

using QJDaemonStatsSubmit::wholeSeconds;
} // namespace

// Logs the record, copies it field by field and submits it without going through submit, so that
// the failure lines go to the emergency log in their own wording. The record's own time appears
// only in the log line, rounded to two hours.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationEmergencySessionStatistics& s) {
    // Comes first and does not depend on the connection, so the record is in the log even when
    // nothing can be sent.
    logEmergencySessionStatistics(s);
    using Message = mtx::metrics::LocationEmergencySessionStatistics;
    Message message;
    message.set_bundleid(s.bundleId);
    message.set_lat(s.lat);
    message.set_lon(s.lon);
    message.set_alt(s.alt);
    message.set_accuracy(s.accuracy);
    message.set_verticalaccuracy(s.verticalAccuracy);
    message.set_ttff(QJDaemonStatsSubmit::truncated(s.ttff));
    message.set_source(s.source);
    // The number is checked against the message's list, not against the name table used for
    // logging. The two lists are separate, so a value added to one needs adding to the other as
    // well.
    setEnumerated<Message::PositionMethod>(message, &Message::set_methodtype,
                                           &Message::PositionMethod_IsValid, s.methodType, "methodType");
    setEnumerated<Message::PositionSession>(message, &Message::set_sessiontype,
                                            &Message::PositionSession_IsValid, s.sessionType, "sessionType");
    setEnumerated<Message::PositionProtocol>(message, &Message::set_protocol,
                                             &Message::PositionProtocol_IsValid, s.protocol, "protocol");
    setEnumerated<Message::RadioAccessTechnology>(message, &Message::set_rat,
                                                  &Message::RadioAccessTechnology_IsValid, s.rat, "rat");
    message.set_mcc(s.mcc);
    message.set_mnc(s.mnc);
    message.set_sid(s.sid);
    message.set_nid(s.nid);
    // Whole seconds, as in the log line: a timeout of 30.7 is sent as 30, and a negative one as 0.
    message.set_requestedtimeout(wholeSeconds(s.requestedTimeout));
    message.set_requestedaccuracy(s.requestedAccuracy);
    setEnumerated<Message::PositionReport>(message, &Message::set_requestreporttype,
                                           &Message::PositionReport_IsValid, s.requestReportType,
                                           "requestReportType");
    message.set_transfreq(s.transFreq);
    message.set_transbw(s.transBW);
    setEnumerated<Message::SessionErrorCode>(message, &Message::set_errorcode,
                                             &Message::SessionErrorCode_IsValid, s.errorCode, "errorCode");
    message.set_vesperenabled(s.VesperEnabled);
    message.set_vesperinjected(s.VesperInjected);
    setEnumerated<Message::VesperUsage>(message, &Message::set_vesperused, &Message::VesperUsage_IsValid,
                                        s.VesperUsed, "VesperUsed");
    message.set_senderror(s.sendError);
    message.set_modemerror(s.modemError);
    message.set_wifiassociated(s.wifiAssociated);
    message.set_istwinneddp(s.isTwinnedDP);
    message.set_isorbitfileavailable(s.isOrbitFileAvailable);
    message.set_orbitfileage(s.orbitFileAge);
    message.set_wasnetworkreachable(s.wasNetworkReachable);
    setEnumerated<Message::TwinnedCapability>(message, &Message::set_twinnedcapability,
                                              &Message::TwinnedCapability_IsValid, s.twinnedCapability,
                                              "twinnedCapability");
    message.set_ninstance(s.nInstance);
    message.set_istwinnedvd(s.isTwinnedVD);
    message.set_issimpresent(s.isSimPresent);
    message.set_subscribermcc(s.subscriberMCC);
    message.set_subscribemnc(s.subscribeMNC);
    message.set_satellitereportcount(s.satelliteReportCount);
    message.set_vesperrejected(s.VesperRejected);
    message.set_vesperrejectreason(s.vesperRejectReason);
    message.set_numvalidfixessent(s.numValidFixesSent);
    message.set_numnofixmessagessent(s.numNoFixMessagesSent);
    message.set_numsendsuccessforvalidfix(s.numSendSuccessForValidFix);
    message.set_numsendfailforvalidfixes(s.numSendFailForValidFixes);
    message.set_lasthttppostfailurecode(s.lastHttpPostFailureCode);
    setEnumerated<Message::PhoneNumberAvailability>(message, &Message::set_phonenumbersavailable,
                                                    &Message::PhoneNumberAvailability_IsValid,
                                                    s.phoneNumbersAvailable, "phoneNumbersAvailable");
    message.set_wasnilrsent(s.wasNILRSent);
    message.set_isnwreflocavailable(s.isNWRefLocAvailable);
    message.set_nwreflocuncertainity(s.nwRefLocUncertainity);
    message.set_nwreflocdeviationfromvesper(s.nwRefLocDeviationFromVesper);
    message.set_nwreflocdeviationfromcelllocation(s.nwRefLocDeviationFromCellLocation);
    message.set_nwreflocdeviationfromfinalfix(s.nwRefLocDeviationFromFinalFix);
    message.set_nwreflocconfidence(s.nwRefLocConfidence);
    // The time stamp stays unset: the container stamps it with the service's current time.
    if (!fConnection)
        return;
    // The connection was checked just before, so no container is made without one. With the
    // message's time unset, prepare asks the metrics service for the time and writes it into both
    // message and container.
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa0025, message);
    if (!container) {
        QJ_COMMON_LOG(emergencyLog(), kPVLogTypeInfo, 2, "#mtx #Warning could not create container\n");
        return;
    }
    // A refusal is a fault, while a missing container above is logged at the info level only.
    if (!fConnection->SubmitMetric(container))
        QJ_COMMON_LOG(emergencyLog(), kPVLogTypeFault, 0, "#mtx could not submit metric container\n");
}

// Follows the same pattern as the session statistics: log, fill, prepare, submit, with failures
// told to the emergency log. A status that cannot be sent does not stop the record, and the
// remaining fields still go out.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationPhoneNumberAvailability& a) {
    using Message = mtx::metrics::LocationPhoneNumberAvailability;
    if (PVLogTypeEnabled(emergencyLog(), kPVLogTypeDefault))
        PVLOG_DEFAULT(
            emergencyLog(),
            "{\"msg%{public}.0s\":\"#mtx LocationPhoneNumberAvailability\", \"metric.valid\":%{public}d, "
            "\"metric.timestamp\":%{public}.3f, \"metric.bundleId\":%{public, location:escape_only}s, "
            "\"phoneNumberAvailability\":%{public}s, \"timeSinceProvisioning\":%{private}d, "
            "\"timeWithoutNativeNumber\":%{private}d, \"isEEDEnabledCarrier\":%{public}d, "
            "\"nInstance\":%{public}d}",
            "", a.valid, QJDaemonStatsSubmit::twoHourRounded(a.timestamp), a.bundleId.c_str(),
            QJDaemonStats_Type::phoneNumberStatusToString(a.phoneNumberAvailability),
            a.timeSinceProvisioning, a.timeWithoutNativeNumber, int(a.isEEDEnabledCarrier), a.nInstance);
    Message message;
    message.set_bundleid(a.bundleId);
    // A status outside the message's list is never sent: the field stays unset.
    if (Message::SubscriptionAndPhoneNumberStatus_IsValid(a.phoneNumberAvailability))
        message.set_phonenumberavailability(
            Message::SubscriptionAndPhoneNumberStatus(a.phoneNumberAvailability));
    else
        PVLOG_DEFAULT(emergencyLog(),
                      "{\"msg%{public}.0s\":\"#mtx LocationPhoneNumberAvailability status not sent\", "
                      "\"phoneNumberAvailability\":%{public}d}",
                      "", a.phoneNumberAvailability);
    // Both spans are private in the log line but are sent as they are in the message, with no
    // rounding.
    message.set_timesinceprovisioning(a.timeSinceProvisioning);
    message.set_timewithoutnativenumber(a.timeWithoutNativeNumber);
    message.set_iseedenabledcarrier(a.isEEDEnabledCarrier);
    message.set_ninstance(a.nInstance);
    // The time stamp stays unset: the container stamps it with the service's current time.
    if (!fConnection)
        return;
    // As with the statistics record, the identifier passed here has to be the one that belongs to
    // the message type, since prepare takes any pair.
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa002f, message);
    if (!container) {
        QJ_COMMON_LOG(emergencyLog(), kPVLogTypeInfo, 2,
                      "#mtx #Warning could not create container for LocationPhoneNumberAvailability");
        return;
    }
    if (!fConnection->SubmitMetric(container))
        QJ_COMMON_LOG(emergencyLog(), kPVLogTypeFault, 0,
                      "#mtx could not submit metric container for LocationPhoneNumberAvailability");
}

namespace {
// Uses the value as an index and gives the fallback for a negative one or one past the end. N
// comes from the array itself, so adding a name at the end extends the range without another
// change. Inserting one in the middle would rename every later value.
template <size_t N> const char* nameOf(const char* const (&names)[N], int32_t value, const char* fallback) {
    return value >= 0 && size_t(value) < N ? names[value] : fallback;
}
} // namespace

// The position in the table is the value: 0 is kUnknownMethod and 10 is kNoPosition, while 11 or
// -1 gives UnhandledMethod.
const char* QJDaemonStats_Type::positionMethodToString(int32_t value) {
    static constexpr const char* kNames[] = {
        "kUnknownMethod",    "kMSAssisted", "kMSBased", "kStandalone", "kMSAssistedPreferred",
        "kMSBasedPreferred", "kOTDOA",      "kECID",    "kAFLT",       "kEOTD",
        "kNoPosition"};
    return nameOf(kNames, value, "UnhandledMethod");
}

// Covers 0 to 5, so 5 is kEED and 6 already falls back.
const char* QJDaemonStats_Type::sessionTypeToString(int32_t value) {
    static constexpr const char* kNames[] = {
        "kUnknownSession", "kControlPlane", "kUserPlane", "kSIP", "kAML", "kEED"};
    return nameOf(kNames, value, "UnhandledSessions");
}

// Covers 0 to 8, read across the rows: 5 is kIS801 at the start of the second row, and 8 is
// kHTTPS.
const char* QJDaemonStats_Type::protocolToString(int32_t value) {
    static constexpr const char* kNames[] = {"kUnknownProtocol", "kRRLP",    "kRRC",       "kLPP",  "kLPPe",
                                             "kIS801",           "kTextSMS", "kBinarySMS", "kHTTPS"};
    return nameOf(kNames, value, "UnhandledProtocol");
}

// Covers 0 to 10, read across the rows: 4 is kCDMA1x and 7 is kLTE.
const char* QJDaemonStats_Type::ratToString(int32_t value) {
    static constexpr const char* kNames[] = {"kUnknownRAT", "kGSM",      "kGSMCompact", "kUTRAN",
                                             "kCDMA1x",     "kCDMAEVDO", "kCDMAHybrid", "kLTE",
                                             "kUMTS",       "kHRPD",     "kSCDMA"};
    return nameOf(kNames, value, "UnhandledRAT");
}

const char* QJDaemonStats_Type::reportTypeToString(int32_t value) {
    static constexpr const char* kNames[] = {"kUnknownReportType", "kSingleshot", "kPeriodic", "kAreaEvent"};
    return nameOf(kNames, value, "UnhandledReport");
}

const char* QJDaemonStats_Type::vesperUsageToString(int32_t value) {
    static constexpr const char* kNames[] = {"kVesperUsageUnknown", "kVesperUsageUsed", "kVesperUsageUnused"};
    return nameOf(kNames, value, "UnhandledVesperUsage");
}

// Here 0 is kInvalid and the unknown value comes last, at 4. In the neighbouring tables 0 is the
// unknown one, so a zero must not be read the same way.
const char* QJDaemonStats_Type::twinnedCapabilityToString(int32_t value) {
    static constexpr const char* kNames[] = {"kInvalid", "kDisabled", "kEnabled", "kNotSupported",
                                             "kUnknown"};
    return nameOf(kNames, value, "UnhandledTwinnedCapability");
}

// This numbering is not that of phoneNumberStatusToString, although many names are shared: 3 is
// kCompanionNumberOnly here and kNativeNumberOnly there. A value must go to the function of its
// own field.
const char* QJDaemonStats_Type::phoneNumbersAvailableToString(int32_t value) {
    static constexpr const char* kNames[] = {"kUnknownAvailability", "kUnavailable", "kNativeNumberOnly",
                                             "kCompanionNumberOnly", "kNativeAndCompanion"};
    return nameOf(kNames, value, "UnhandledPhoneNumberAvailability");
}

// Takes the names from the shared emergency error function instead of a table here, so this
// enumeration is extended there.
const char* QJDaemonStats_Type::errorCodeToString(int32_t value) {
    return QJEmergencyErrorName(value);
}

const char* QJDaemonStats_Type::phoneNumberStatusToString(int32_t status) {
    static constexpr const char* kNames[] = {"kStatusUnknown",       "kNoSubscription",
                                             "kNumberUnavailable",   "kNativeNumberOnly",
                                             "kCompanionNumberOnly", "kNativeAndCompanion"};
    // Does the same range check as nameOf, giving names for 0 to 5. The fallback text equals that
    // of phoneNumbersAvailableToString, so an unhandled value in the log has to be told apart by
    // its field name.
    if (status < 0 || status >= int32_t(std::size(kNames)))
        return "UnhandledPhoneNumberAvailability";
    return kNames[status];
}

// There is one slot for this record kind, so a second registration replaces the first, and an
// empty function switches the notice off. The observer is called on whichever thread submits the
// event.
void QJDaemonStats::setMicroLocationLearningMetricObserver(
    std::function<void(const QJDaemonStats_Type::MicroLocationModelLearning&)> observer) {
    setSingleObserver(std::move(observer));
}

// Delivers one event three times, in this order: as JSON text in the log, as a dictionary to
// analytics, and unchanged to the registered observer. fConnection is not used, so the event goes
// out even without a metrics connection.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::MicroLocationModelLearning& event) {
    std::ostringstream text;
    // Seventeen significant digits are enough for any double to be read back as exactly the same
    // value.
    text.precision(17);
    {
        // The writer lives in its own block so that it is finished and destroyed before text is
        // read for the log line below.
        QJJsonObjectWriter object(text);
        for (const auto& member : event.values) {
            // A plain reference instead of a structured binding, because the lambda below captures
            // it, and before C++20 a lambda may not capture a structured binding.
            const std::string& key = member.first;
            std::visit(
                [&object, &key](const auto& v) {
                    // Booleans are written as the JSON words true and false, since a stream prints
                    // a bool as 1 or 0 by default. The other kinds of value go to the writer's own
                    // add.
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, bool>)
                        object.add(key,
                                   [v](QJJsonValueWriter& slot) { slot.claim() << (v ? "true" : "false"); });
                    else
                        object.add(key, v);
                },
                member.second);
        }
    }
    // The event's values are logged as public text, so whatever is put in the event can be read in
    // the log.
    PVLOG_DEFAULT(statsLog(),
                  "{\"msg%{public}.0s\":\"analytics event\", \"name\":%{public, location:escape_only}s, "
                  "\"event\":%{public}s}",
                  "", QJDaemonStats_Type::MicroLocationModelLearning::kEventName, text.str().c_str());
    // Builds the same members a second time as platform objects, because analytics takes a
    // dictionary and not the JSON text.
    PVDictionary::Map fields;
    for (const auto& [key, value] : event.values)
        fields.emplace(key, std::visit(
                                [](const auto& v) -> PVTypeRef {
                                    using T = std::decay_t<decltype(v)>;
                                    // Each kind of value keeps its type: true becomes a boolean
                                    // object, not the number 1, and signed and unsigned integers
                                    // stay apart. The types are compared exactly, so a new kind
                                    // added to the variant lands in the text branch at the end
                                    // unless it gets a branch of its own.
                                    if constexpr (std::is_same_v<T, bool>)
                                        return PVBoolean::create(v);
                                    else if constexpr (std::is_same_v<T, int64_t>)
                                        return PVNumber::createSInt64(v);
                                    else if constexpr (std::is_same_v<T, uint64_t>)
                                        return PVNumber::createUInt64(v);
                                    else if constexpr (std::is_same_v<T, double>)
                                        return PVNumber::createDouble(v);
                                    else
                                        return PVString::create(v);
                                },
                                value));
    // The map is moved into the dictionary and must not be used after this line.
    PVAnalytics::sendEvent(QJDaemonStats_Type::MicroLocationModelLearning::kEventName,
                           PVDictionary::create(std::move(fields)));
    // Comes last, so the event has been logged and handed to analytics before the observer runs.
    // The observer works on the caller's thread, and a slow one delays the submitter.
    tellSingleObserver(event);
}
