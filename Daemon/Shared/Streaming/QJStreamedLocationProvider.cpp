/*
 * Asks the paired phone to stream locations for as long as local clients want them, and hands the
 * fixes that arrive to those clients. The registrations and the disablement count determine one
 * granularity; a change of it sends a request, which a timer repeats while streaming is on. An
 * arriving fix is decoded, checked for age, completed with its private and raw parts and
 * published. A second timer reports the location as unavailable when no new fix comes in time.
 * connect has to succeed before requests can leave, and shutdown ends the timers and the
 * connection.
 */
#include "Daemon/Shared/Streaming/QJStreamedLocationProvider.h"

#include "Daemon/Shared/LocationProvider/QJLocationObject.h"

#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Daemon/Shared/Streaming/QJStreamingLog.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <algorithm>

using namespace QJLocationProvider_Type;

namespace {

// Seconds between repeats of the request while streaming is on.
constexpr double kRefreshInterval = 30;
// Grace time in seconds for the first fix after streaming starts, and the least time after a fix
// before clients are told that the location is unavailable.
constexpr double kMinimumUnavailableDelay = 5;
// Seconds for which a fix counts as current when it has no positive lifespan of its own.
constexpr double kDefaultRemainingLife = 15;

// Whether the payload holds key as true; a value of another kind counts as absent.
std::optional<bool> booleanFor(const PVDictionaryRef& payload, const char* key) {
    // An empty result is not the same as false: the caller then leaves its own default in place.
    if (!payload)
        return std::nullopt;
    if (auto b = payload->valueForKeyAs<PVBoolean>(key))
        return b->value();
    return std::nullopt;
}
// The private part of a fix whose streamed private record did not decode: every number 0, every flag
// false, the lists empty; except the terrain altitude's uncertainty, -1 (none known), since an uncertainty
// of 0 would pass for an exact terrain altitude of 0 m, and the unaltered location's accuracy, -1 (none
// kept), since with 0 a session would hand a client that wants no altered accessory fix the coordinate
// 0, 0 as the unaltered one.
QJDaemonLocationPrivate zeroedPrivate() {
    // Members not listed here keep the values of the default constructor, so a new member of the
    // record needs a decision here as well.
    QJDaemonLocationPrivate p;
    p.odometer = p.deltaDistance = p.deltaDistanceAccuracy = p.timestampGps = p.machTime = 0;
    p.horzUncSemiMaj = p.horzUncSemiMin = p.horzUncSemiMajAz = 0;
    p.isFitnessMatch = false;
    p.matchQuality = 0;
    p.matchCoordinate = {0, 0};
    p.matchCourse = 0;
    p.matchFormOfWay = p.matchRoadClass = 0;
    p.matchShifted = false;
    p.undulationModel = 0;
    p.undulation = 0;
    p.specialCoordinate = {0, 0};
    p.specialHorizontalAccuracy = -1;
    p.machContinuousTime = 0;
    p.originDevice = 0;
    p.isMatcherPropagatedCoordinates = false;
    p.slope = p.maxAbsSlope = p.groundAltitude = 0;
    p.groundAltitudeUncertainty = -1;
    p.auxiliaryValueA = p.auxiliaryValueB = 0;
    p.auxiliaryFlag = false;
    p.propagationCode = 0;
    return p;
}
} // namespace

PVDataRef QJStreamedLocationArchive(const QJDaemonLocation& location) {
    return QJLocationObjectArchive(location);
}

std::optional<QJDaemonLocation> QJStreamedLocationUnarchive(const PVDataRef& archive) {
    return QJLocationObjectUnarchive(archive);
}

QJStreamedLocationProvider::QJStreamedLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJLocationProvider("Streamed location provider", std::move(universe)) {
    const QJSiloRef& silo = this->universe()->silo();
    fRefreshTimer = silo->newTimer();
    // Both handlers capture this without owning it, which is why the destructor and shutdown
    // invalidate the timers.
    fRefreshTimer->setHandler([this] {
        QJCallbackProfilerSetName("QJStreamedLocationProvider::onRefreshTimer");
        MutexLock lock(mutex());
        PVLOG_DEFAULT(QJStreamingLog(), "#Stream Refreshing location request");
        sendRequest();
    });
    // Stays idle until updateRequestedGranularity leaves the stop state.
    fRefreshTimer->setNextFireTime(kQJTimerNever, kRefreshInterval);
    fUnavailableTimer = silo->newTimer();
    fUnavailableTimer->setHandler([this] {
        QJCallbackProfilerSetName("QJStreamedLocationProvider::onUnavailableTimer");
        MutexLock lock(mutex());
        publishUnavailable();
    });
}

QJStreamedLocationProvider::~QJStreamedLocationProvider() {
    if (fRefreshTimer)
        fRefreshTimer->invalidate();
    if (fUnavailableTimer)
        fUnavailableTimer->invalidate();
}

void QJStreamedLocationProvider::connect(
    const std::shared_ptr<QJIntersiloProxyDelegateProtocol>& serviceObject) {
    // Until this proxy is set, sendRequest builds its message and drops it. A request lost that
    // way goes out with a later refresh, if streaming is on by then.
    fStreamingConnection =
        universe()->vendor()->proxyForService<QJLocationStreamingConnectionManagerServiceProtocol>(
            "QJLocationStreamingConnectionManager");
    if (!fStreamingConnection) {
        PVLOG_FAULT(QJStreamingLog(), "#Stream No streaming connection");
        return;
    }
    fStreamingConnection->setDelegateEntityName("QJStreamedLocationProvider");
    fStreamingConnection->registerDelegate(serviceObject, universe()->silo());
    // Balanced by retireClient(nullptr) in shutdown.
    fStreamingConnection->addClient(nullptr);
}

void QJStreamedLocationProvider::shutdown() {
    if (fRefreshTimer)
        fRefreshTimer->invalidate();
    if (fUnavailableTimer)
        fUnavailableTimer->invalidate();
    // With the pointers cleared, the fire-time getters report kQJTimerNever and receivedLocation
    // does not start the unavailable timer again.
    fRefreshTimer.reset();
    fUnavailableTimer.reset();
    // The client is retired through the proxy, so this has to come before the proxy is released.
    if (fStreamingConnection)
        fStreamingConnection->retireClient(nullptr);
    fStreamingConnection.reset();
    QJLocationProvider::shutdown();
}

bool QJStreamedLocationProvider::registerForNotification(int client, Notification n) {
    return Notifier::registerForNotification(client, n, defaultRegInfo());
}

// The info stays with the registration; sendRequest later reads its includeMotion flag to decide
// whether the phone is asked for motion data.
bool QJStreamedLocationProvider::registerForNotification(int client, Notification n, const RegInfo& info) {
    return Notifier::registerForNotification(client, n, info);
}

bool QJStreamedLocationProvider::unregisterForNotification(int client, Notification n) {
    return Notifier::unregisterForNotification(client, n);
}

// Passes a change in the registrations on to the phone. The spectator, bystander, leech and
// unavailable kinds only listen and never cause a request. The three location kinds can change the
// granularity.
bool QJStreamedLocationProvider::registerForNotificationInternal(Notification n) {
    switch (n) {
    case kNotificationLocationSpectator:
    case kNotificationLocationBystander:
    case kNotificationLocationLeech:
    case kNotificationLocationUnavailable:
        return true;
    case kNotificationLocation:
    case kNotificationLocationFine:
    case kNotificationLocationCoarse:
        updateRequestedGranularity();
        return true;
    case kNotificationInFitnessSession:
    case kNotificationActivityTypeAirborne:
        // These two kinds only add flags to the request, so the granularity stays and the request
        // is sent again. While stopped nothing is sent; the flags go out once a location client
        // starts the stream.
        if (fGranularity != kQJLocationStreamingGranularityStop)
            sendRequest();
        return true;
    default:
        PV_ASSERT(false && "#Stream Unexpected registration");
        return false;
    }
}

bool QJStreamedLocationProvider::unregisterForNotificationInternal(Notification n) {
    // The same code serves both directions because it works from the current registrations and not
    // from the kind of change. This needs the lists to be up to date when the hook runs.
    return registerForNotificationInternal(n);
}

bool QJStreamedLocationProvider::hasClients(Notification n) {
    // A missing list and an empty one both mean that nobody is registered.
    auto* registrations = registrationsFor(n);
    return registrations && !registrations->empty();
}

// Derives the granularity from the clients, sets the timers for the transition and sends the
// result. The disablement methods call this with the mutex already held, so the mutex has to allow
// the same thread to lock it twice.
void QJStreamedLocationProvider::updateRequestedGranularity() {
    MutexLock lock(mutex());
    QJLocationStreamingGranularity wanted = kQJLocationStreamingGranularityStop;
    if (fDisablementAssertionCount <= 0) {
        // The most demanding client wins: with one coarse and one fine client the phone is asked
        // for fine (2), and a client of kNotificationLocation raises that to full (3). With a
        // disablement assertion held, the answer is stop whoever is registered.
        if (hasClients(kNotificationLocation))
            wanted = kQJLocationStreamingGranularityFull;
        else if (hasClients(kNotificationLocationFine))
            wanted = kQJLocationStreamingGranularityFine;
        else if (hasClients(kNotificationLocationCoarse))
            wanted = kQJLocationStreamingGranularityCoarse;
    }
    // Another client of the same demand costs no message. If it brings a new includeMotion flag,
    // that flag travels with the next request.
    if (wanted == fGranularity)
        return;
    if (wanted != kQJLocationStreamingGranularityStop &&
        fGranularity != kQJLocationStreamingGranularityStop) {
        fGranularity = wanted;
        // The request sent below starts a new refresh period. The unavailable timer is left
        // running, since fixes may already be flowing and their deadline still holds.
        fRefreshTimer->setNextFireAfterDelay(kRefreshInterval, kRefreshInterval);
    } else if (wanted == kQJLocationStreamingGranularityStop) {
        // Nobody waits for a fix any more, so its absence must not be reported.
        fUnavailableTimer->setNextFireTime(kQJTimerNever);
        for (Notification kind :
             {kNotificationLocation, kNotificationLocationFine, kNotificationLocationCoarse})
            clearLastNotificationData(kind);
        fGranularity = wanted;
        fRefreshTimer->setNextFireTime(kQJTimerNever, kRefreshInterval);
    } else {
        // From stop to streaming: if no fix arrives within 5 seconds, clients learn that the
        // location is unavailable. An arriving fix moves this deadline.
        fUnavailableTimer->setNextFireAfterDelay(kMinimumUnavailableDelay);
        fGranularity = wanted;
        fRefreshTimer->setNextFireAfterDelay(kRefreshInterval, kRefreshInterval);
    }
    PVLOG_DEFAULT(
        QJStreamingLog(),
        "{\"msg%{public}.0s\":\"#Stream Changing requested granularity\", \"granularity\":%{public}u}", "",
        static_cast<unsigned>(fGranularity));
    // Has to follow the assignment of fGranularity, which the payload reads. A stop is sent too,
    // but only once, as the refresh timer is then off.
    sendRequest();
}

// Each request carries the whole wanted state and not a difference, so a repeated or lost one does
// no lasting harm. For a fine client with includeMotion and an airborne client, the payload holds
// granularity 2 and two true flags; flags that are not wanted are left out.
void QJStreamedLocationProvider::sendRequest() {
    PVDictionary::Map payload{
        {kQJLocationStreamingMessageGranularityKey, PVNumber::createUInt64(fGranularity)}};
    // One client that wants motion is enough, whichever of the three location kinds it registered
    // for.
    bool includeMotion = false;
    for (Notification kind :
         {kNotificationLocation, kNotificationLocationFine, kNotificationLocationCoarse}) {
        if (auto* registrations = registrationsFor(kind))
            for (const auto& [client, info] : *registrations)
                includeMotion = includeMotion || info.includeMotion;
    }
    if (includeMotion)
        payload.emplace(kQJLocationStreamingMessageIncludeMotionKey, PVBoolean::trueValue());
    if (hasClients(kNotificationInFitnessSession))
        payload.emplace(kQJLocationStreamingMessageInFitnessSessionKey, PVBoolean::trueValue());
    if (hasClients(kNotificationActivityTypeAirborne))
        payload.emplace(kQJLocationStreamingMessageActivityTypeAirborneKey, PVBoolean::trueValue());
    if (fEmergencyEnablementAssertionCount > 0)
        payload.emplace(kQJLocationStreamingMessageEmergencyEnablementKey, PVBoolean::trueValue());

    QJLocationStreamingMessage message;
    message.messageType = kQJLocationStreamingMessageTypeRequestLocation;
    message.payload = PVDictionary::create(std::move(payload));
    message.priority = kQJLocationStreamingMessagePriority;
    // The time-out of 30 equals kRefreshInterval, the time after which the next repeat is due.
    message.paircastOptions = QJLocationStreamingMessage::sendOptions(30, true, message.messageType);
    if (fStreamingConnection)
        fStreamingConnection->sendMessage(std::move(message));
}

void QJStreamedLocationProvider::publishUnavailable() {
    // Sends empty data, as the notification kind alone carries the news.
    notifyClientsWithData(kNotificationLocationUnavailable, NotificationData{}, true);
}

// Handles the two types that concern this provider and ignores the others. A phone that reports
// itself alive again is sent the full request at once, which saves waiting up to 30 seconds for
// the refresh.
void QJStreamedLocationProvider::receivedMessage(const std::string& type, const PVDictionaryRef& payload) {
    MutexLock lock(mutex());
    if (type == kQJLocationStreamingMessageTypeLocation) {
        receivedLocation(payload);
    } else if (type == kQJLocationStreamingMessageTypeAliveAgain) {
        if (fGranularity != kQJLocationStreamingGranularityStop)
            sendRequest();
    }
}

void QJStreamedLocationProvider::receivedLocation(const PVDictionaryRef& payload) {
    // A fix the phone sent before it heard the stop: nobody asked for it, and retained it would reach a
    // much later client re-stamped to the present, or a disabled provider's clients.
    if (fGranularity == kQJLocationStreamingGranularityStop) {
        PVLOG_DEFAULT(QJStreamingLog(), "#Stream Dropping location while not streaming");
        return;
    }
    std::optional<QJDaemonLocation> location =
        payload ? QJStreamedLocationUnarchive(
                      payload->valueForKeyAs<PVData>(kQJLocationStreamingMessageLocationKey))
                : std::nullopt;
    // A location can only exist here if the payload is not null, so the code below uses the
    // payload without testing it again.
    if (!location) {
        PVLOG_DEFAULT(QJStreamingLog(),
                      "{\"msg%{public}.0s\":\"#Stream Missing data\", \"payload keys\":%{public}zu}", "",
                      payload ? payload->count() : size_t(0));
        return;
    }
    if (!location->hasFiniteTimeAndPosition()) {
        PVLOG_DEFAULT(QJStreamingLog(),
                      "{\"msg%{public}.0s\":\"#Stream Dropping location that is not a number\", "
                      "\"type\":%{public}d}",
                      "", +location->type);
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    // With time stamp 1000 and lifespan 20, a fix handled at 1012 has 8 seconds left, and at 1020
    // it has 0 and is dropped. Without a positive lifespan the age is not checked and the fix gets
    // 15 seconds from its arrival.
    const double remaining =
        location->lifespan > 0 ? location->timestamp + location->lifespan - now : kDefaultRemainingLife;
    // Written as a negation so that a NaN would be dropped as well.
    if (!(remaining > 0)) {
        PVLOG_DEFAULT(
            QJStreamingLog(),
            "{\"msg%{public}.0s\":\"#Stream Dropping expired location\", \"timestamp\":%{public}.3f, "
            "\"lifespan\":%{public}.3f}",
            "", +location->timestamp, +location->lifespan);
        return;
    }
    NotificationData data;
    data.location = *location;
    if (auto inMotion = booleanFor(payload, kQJLocationStreamingMessageInMotionKey))
        data.motionDetected = *inMotion ? kMotionMoving : kMotionNotMoving;

    // Three outcomes: without the key the private part keeps its defaults, a readable record is
    // laid over the empty private record, and a value of the wrong kind or with malformed bytes
    // gives the zeroed one.
    if (payload->containsKey(kQJLocationStreamingMessageLocationPrivateKey)) {
        auto bytes = payload->valueForKeyAs<PVData>(kQJLocationStreamingMessageLocationPrivateKey);
        QJStreamedLocationPrivate streamed;
        if (bytes && streamed.initWithData(bytes->bytes(), bytes->length()))
            data.locationPrivate = streamed.daemonLocationPrivate();
        else
            data.locationPrivate = zeroedPrivate();
    }
    // Unlike the private part, an unreadable record changes nothing here: the raw coordinate from
    // the archived location stays.
    if (auto bytes = payload->valueForKeyAs<PVData>(kQJLocationStreamingMessageLocationInternalKey)) {
        QJStreamedLocationInternal internal;
        if (internal.initWithData(bytes->bytes(), bytes->length()))
            internal.mergeIntoDaemonLocation(data.location);
    }
    // Has to come after the private part is chosen, since each of those assignments replaces the
    // whole struct.
    data.locationPrivate.originDevice = 2;

    const QJDaemonLocation& l = data.location;
    if (l.type == kQJLocationTypeGPS || l.type == kQJLocationTypeGPSCoarse) {
        const QJDaemonLocationPrivate& p = data.locationPrivate;
        const QJClientLocationCoordinate c = l.coordinate;
        PVLOG_DEFAULT(
            QJStreamingLog(),
            "Streamed,timestamp,%.3lf,timestampGps,%.3lf,odometer,%.3lf,deltaDist,%.3lf,deltaDistUnc,%.3lf,"
            "lat,%{private}.8lf,lon,%{private}.8lf,hunc,%.3lf,alt,%.3lf,vunc,%.3lf,speed,%.3lf,sunc,%.3lf,"
            "course,%.3lf,"
            "cunc,%.3lf",
            +l.timestamp, p.timestampGps, p.odometer, p.deltaDistance, p.deltaDistanceAccuracy, c.latitude,
            c.longitude, +l.horizontalAccuracy, +l.altitude, +l.verticalAccuracy, +l.speed, +l.speedAccuracy,
            +l.course, +l.courseAccuracy);
    }
    // Cleared before the fix is published, so that an earlier unavailable report is not kept
    // beside a current location.
    clearLastNotificationData(kNotificationLocationUnavailable);
    notifyClientsWithData(kNotificationLocation, data, true);
    if (fUnavailableTimer)
        fUnavailableTimer->setNextFireAfterDelay(std::max(remaining, kMinimumUnavailableDelay));
}

// Coming near only withdraws the unavailable report and publishes no location; that waits for the
// next fix.
void QJStreamedLocationProvider::pairedDeviceIsNearby(bool nearby) {
    MutexLock lock(mutex());
    // A disabled provider keeps its clients unavailable, wherever the phone is.
    if (nearby && fDisablementAssertionCount == 0)
        clearLastNotificationData(kNotificationLocationUnavailable);
    else
        publishUnavailable();
}

void QJStreamedLocationProvider::takeDisablementAssertion() {
    MutexLock lock(mutex());
    PV_ASSERT(fDisablementAssertionCount >= 0 && "#Stream Assertion count must be non-negative");
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Client took disablement assertion\", \"count\":%{public}d}",
                  "", fDisablementAssertionCount);
    // Assertions nest, and only the first one acts. The count is logged before the increment, so
    // the first is logged as 0.
    if (++fDisablementAssertionCount == 1) {
        publishUnavailable();
        // Stops the stream, as the count is now positive. It clears the three location kinds but
        // not the unavailable report published just before, which therefore remains in force.
        updateRequestedGranularity();
    }
}

void QJStreamedLocationProvider::releaseDisablementAssertion() {
    MutexLock lock(mutex());
    PV_ASSERT(fDisablementAssertionCount > 0 && "#Stream Assertion count must be positive");
    PVLOG_DEFAULT(
        QJStreamingLog(),
        "{\"msg%{public}.0s\":\"#Stream Client released disablement assertion\", \"count\":%{public}d}", "",
        fDisablementAssertionCount);
    // Only the last release brings the stream back. The unavailable report is withdrawn first; if
    // location clients are registered, the update then requests fixes and allows 5 seconds for the
    // first one.
    if (--fDisablementAssertionCount == 0) {
        clearLastNotificationData(kNotificationLocationUnavailable);
        updateRequestedGranularity();
    }
}

// Only the step from 0 to 1 changes the request, so nested assertions send nothing. While stopped,
// the count is merely kept, and sendRequest adds the flag when streaming starts.
void QJStreamedLocationProvider::takeEmergencyEnablementAssertion() {
    PV_ASSERT(fEmergencyEnablementAssertionCount >= 0 && "#Stream Assertion count must be non-negative");
    PVLOG_DEFAULT(
        QJStreamingLog(),
        "{\"msg%{public}.0s\":\"#Stream Client took emergency enablement assertion\", \"count\":%{public}d}",
        "", fEmergencyEnablementAssertionCount);
    if (++fEmergencyEnablementAssertionCount == 1 && fGranularity != kQJLocationStreamingGranularityStop) {
        MutexLock lock(mutex());
        sendRequest();
    }
}

void QJStreamedLocationProvider::releaseEmergencyEnablementAssertion() {
    PV_ASSERT(fEmergencyEnablementAssertionCount > 0 && "#Stream Assertion count must be positive");
    PVLOG_DEFAULT(QJStreamingLog(),
                  "{\"msg%{public}.0s\":\"#Stream Client released emergency enablement assertion\", "
                  "\"count\":%{public}d}",
                  "", fEmergencyEnablementAssertionCount);
    // The mirror of taking the assertion: at 0 a new request without the flag is sent, provided
    // the stream is on.
    if (--fEmergencyEnablementAssertionCount == 0 && fGranularity != kQJLocationStreamingGranularityStop) {
        MutexLock lock(mutex());
        sendRequest();
    }
}

// Reads the timer's schedule without changing it; after shutdown there is no timer and the answer
// is kQJTimerNever.
double QJStreamedLocationProvider::refreshFireTime() const {
    return fRefreshTimer ? fRefreshTimer->nextFireTime() : kQJTimerNever;
}

double QJStreamedLocationProvider::unavailableFireTime() const {
    return fUnavailableTimer ? fUnavailableTimer->nextFireTime() : kQJTimerNever;
}
