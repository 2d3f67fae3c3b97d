/*
 * Turns each callback from the provider's dependencies, each timer firing and each client
 * registration that matters into an event for the positioning logic, then carries out what the
 * logic answers. Control runs from a handler to handleEvent, which completes a copy of fState with
 * values readable at that moment and hands it to the logic, and on to handleLogicOutput, which
 * stores the new state and acts on the decisions one after another. Some decisions feed a further
 * event into handleEvent before the outer one has finished, so the order of steps there matters.
 * fState, the timer's date and the request's peer are shared by these cycles and change under the
 * recursive mutex.
 */
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProvider.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifi1Log.h"
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLogPeerCarry.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>
#include <cmath>

using namespace QJLocationProvider_Type;
namespace Events = QJ::Wifi1::Events;

namespace {
// Stands for "no timer set", both as a delay and as fTimerFireTime. scheduleNextTimer tests it
// with ==, so it has to be passed on unchanged.
constexpr double kNever = std::numeric_limits<double>::max();
constexpr const char* kClientName = "QJWifiLocationProvider";

PVLogRef notifierLog() {
    // Created at the first call and kept for the life of the process; the language makes this
    // first initialisation thread-safe. The two functions below work the same way.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}
// The published fixes and unavailabilities ("@QjxWifi, Fix"), beside the Wi-Fi service's own lines.
PVLogRef generalLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}
// The published fixes' mirror of the legacy log's "LOCATION" lines.
PVLogRef deprecatedLocationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Location_deprecated");
    return log;
}
} // namespace

// The steps build on each other: the dependency object comes first because the logic shares
// ownership of it, and the timer comes last because its firing ends in a cycle that needs both.
QJWifiLocationProvider::QJWifiLocationProvider(
    std::shared_ptr<QJIntersiloUniverse> universe, const ExternalFactory& external,
    std::shared_ptr<QJIWifiAccessPointLocationService> accessPoints)
    : QJLocationProvider("wifi", std::move(universe)) {
    // The factory gets a provider that is still being built: fExternal, fLogic and fTimer are null
    // while it runs. It may subscribe, but it must not deliver a notification synchronously, since
    // a cycle would use all three.
    fExternal = external(*this);
    PV_ASSERT(fExternal != nullptr);
    fLogic = std::make_unique<QJWifi1SystemLogic>(
        fExternal, std::make_shared<QJNoCacheLookupWifiAccessPointLocationService>(std::move(accessPoints)));
    errorOnDeprecatedDefaultWrites();
    // The refresh timer fires only at a date an output sets.
    fTimer = PVRunLoopTimer::create(kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0, [this](PVRunLoopTimer&) {
        // Read before the wait for the silo, on purpose. Suppose the count is 7 here and a cycle
        // already on the silo sets the timer again, making it 8: onWifiTimer(7) then sees the
        // difference and drops this firing. Read inside the block below, the count would match
        // every time and the stale firing would pass.
        const uint64_t moves = fTimerMoves.load();
        QJCallbackProfilerSetName("QJWifiLocationProvider::onWifiTimer");
        // The hop below blocks until the silo has run the block, so it has to start from a thread
        // outside that silo.
        this->universe()->silo()->assertOutside();
        std::unique_ptr<PVTraceActivity> activity;
        // The activity is made only when debug logging is on, and it stays open until the
        // synchronous hop returns.
        if (PVLogTypeEnabled(notifierLog(), kPVLogTypeDebug))
            activity = std::make_unique<PVTraceActivity>("QJ: QJWifiLocationProvider::onWifiTimer");
        this->universe()->silo()->sync([this, moves] { onWifiTimer(moves); });
    });
    // Without a run loop the timer is still created, so scheduleNextTimer can set dates on it, but
    // it is attached to nothing.
    if (PVRunLoopRef loop = QJCommonGetRunLoop())
        loop->addTimer(fTimer, kPVRunLoopCommonModes);
}

QJWifiLocationProvider::~QJWifiLocationProvider() {
    // The dependency object's links call this provider: they go before it does, also when nobody shut it
    // down.
    shutdown();
}

// Only the presence of a key counts: the value read is thrown away, and a key that is found gives
// one error line. Nothing in the provider changes as a result.
void QJWifiLocationProvider::errorOnDeprecatedDefaultWrites() {
    auto settings = QJDaemonSettings::instance();
    auto report = [](const char* key) {
        WIFI1_LOG(kPVLogTypeError, "%s is deprecated. setting this has no effect", key);
    };
    for (const char* key : {"fIsQueryLocationServer", "fIsSlowDownScansWhileAssociated", "IsFeedInCPIScans",
                            "fIsQueryAllVUv", "fIsInjectingScanResults", "fIsActivelyScheduleWifiScans",
                            "fIsUseNetworkLocationProvider", "IgnoreSignalEnvironment"}) {
        // The variable's type selects how getExact reads the setting, which is why the keys are
        // split into a bool, a double and an int32_t loop. A new key belongs in the loop of its
        // own type.
        bool value = false;
        if (settings->getExact(key, value))
            report(key);
    }
    for (const char* key : {"fWifiScanForcedInterval", "fMinIntervalBetweenLocationRequests",
                            "fMinIntervalBetweenScanCalculations"}) {
        double value = 0;
        if (settings->getExact(key, value))
            report(key);
    }
    for (const char* key : {"fScanTypeStage1", "fScanTypeStage2"}) {
        int32_t value = 0;
        if (settings->getExact(key, value))
            report(key);
    }
}

// Can run twice, once from the owner and again from the destructor, so the dependency object's
// shutdown has to bear a second call. The base class goes first, before this method takes the
// lock. fExternal is shut down but not released, because the logic holds it too.
void QJWifiLocationProvider::shutdown() {
    QJLocationProvider::shutdown();
    MutexLock lock(mutex());
    fExternal->shutdown();
    // The timer's block holds a bare pointer to the provider, so the timer must be invalidated
    // before the provider is gone.
    if (fTimer)
        fTimer->invalidate();
}

// Holds the lock so that the registrations don't change while getCombinedDesiredAccuracy walks
// them. No event is raised here: a changed accuracy reaches the logic when the next cycle asks for
// the combined value.
bool QJWifiLocationProvider::updateRegistrationInfoForClient(int client, Notification n,
                                                             const RegInfo& info) {
    MutexLock lock(mutex());
    return QJLocationProvider::updateRegistrationInfoForClient(client, n, info);
}

// The strictest accuracy among the Location clients, in which a smaller number is stricter, or -1
// when there are none. Spectators, bystanders and batch clients have no say. Clients asking for
// 100 and 3000 give 100.
float QJWifiLocationProvider::getCombinedDesiredAccuracy() {
    MutexLock lock(mutex());
    auto* records = registrationsFor(kNotificationLocation);
    if (records && numberOfClientsForNotifications({kNotificationLocation}) > 0) {
        // The start value doubles as an upper limit: a single client asking for 50000 still gives
        // 10000. An empty record map gives -1, the same answer as no clients.
        float accuracy = records->empty() ? -1.0f : 10000.0f;
        for (const auto& [client, info] : *records)
            accuracy = std::min(accuracy, static_cast<float>(info.desiredAccuracy));
        return accuracy;
    }
    WIFI1_LOG(kPVLogTypeDebug, "no location clients, desiredAccuracy, %f", -1.0);
    return -1;
}

// Location and spectator clients bring the motion, network and status subscriptions and an event
// for the logic. Batch clients bring the scan cache and the shared subscriptions but no event; the
// logic sees them through hasBatchedLocationClients in the next cycle. A bystander only resets the
// retry counters, so on its own it starts no work here.
bool QJWifiLocationProvider::registerForNotificationInternal(Notification n) {
    QJLocationProvider::registerForNotificationInternal(n);
    const float accuracy = getCombinedDesiredAccuracy();
    WIFI1_LOG(kPVLogTypeDebug,
              "@WifiLogic, entry, register, notification, %{public}s, desiredAccuracy, %{public}.1lf",
              notificationName(n).c_str(), double(accuracy));
    if (n == kNotificationLocation || n == kNotificationLocationSpectator ||
        n == kNotificationLocationBystander)
        fExternal->resetNetworkLocationRetryCounters(kClientName);
    // These numbers are the ones the handlers switch on: network 1 is a finished query and 3 an
    // error, status 3 is a wake and 6 a change of reachability. A number changed here must change
    // in onNetworkLocationNotification or onStatusNotification too.
    auto subscribeCommon = [&] {
        fExternal->registerForNetworkLocationNotification(3);
        fExternal->registerForNetworkLocationNotification(1);
        fExternal->registerForStatusNotification(3);
        fExternal->registerForStatusNotification(6);
    };
    if (n == kNotificationLocation || n == kNotificationLocationSpectator) {
        fExternal->registerForMotionNotification(QJMotionState_Type::kNotificationMovementCoarse);
        subscribeCommon();
        MutexLock lock(mutex());
        // Raised after the subscriptions, because the event may lead to a query whose answer
        // arrives through them.
        handleEvent(Events::Location::LocationOrLocationSpectatorClientRegistration{});
    } else if (n == kNotificationWifiLocationBatched) {
        fExternal->registerForWifiNotification(QJWifiService_Type::kNotificationScanCache);
        subscribeCommon();
    }
    return true;
}

bool QJWifiLocationProvider::unregisterForNotificationInternal(Notification n) {
    QJLocationProvider::unregisterForNotificationInternal(n);
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, unregister, notification, %{public}s",
              notificationName(n).c_str());
    // Counted after the base class has dealt with the unregistration. Location and spectator
    // clients share the motion subscription, so it may go only when neither kind is left: with one
    // spectator remaining, the count is 1 and it stays.
    const bool locationClients =
        numberOfClientsForNotifications({kNotificationLocation, kNotificationLocationSpectator}) > 0;
    // Location, spectator and batch clients all rely on these, so each branch below checks that
    // the other kind has no clients before calling this.
    auto unsubscribeCommon = [&] {
        fExternal->unregisterForNetworkLocationNotification(3);
        fExternal->unregisterForNetworkLocationNotification(1);
        fExternal->unregisterForStatusNotification(6);
    };
    if (n == kNotificationLocation || n == kNotificationLocationSpectator) {
        if (!locationClients) {
            fExternal->unregisterForMotionNotification(QJMotionState_Type::kNotificationMovementCoarse);
            if (numberOfClientsForNotifications({kNotificationWifiLocationBatched}) == 0)
                unsubscribeCommon();
            WIFI1_LOG(kPVLogTypeDefault, "@WifiEntry, noregistrants");
        }
        MutexLock lock(mutex());
        // Sent for every such unregistration, also when other clients remain. The logic tells the
        // cases apart by the client flags that handleEvent refreshes.
        handleEvent(Events::Location::LocationOrLocationSpectatorClientUnregistration{});
    } else if (n == kNotificationWifiLocationBatched) {
        fExternal->unregisterForWifiNotification(QJWifiService_Type::kNotificationScanCache);
        if (!locationClients)
            unsubscribeCommon();
    }
    return true;
}

// Works on a copy and leaves fState alone; the result becomes the provider's state only if the
// logic returns it in its output. The fields set here are read afresh in every cycle, so whatever
// the logic left in them is overwritten.
QJ::Wifi1::Types::SystemState
QJWifiLocationProvider::updateStateFromSynchronousDependencies(QJ::Wifi1::Types::SystemState s) {
    // One reading serves the whole cycle, including the timer date and the ages in the log lines.
    // A nested cycle takes its own, possibly later, reading.
    s.currentTime = fExternal->getCurrentTime();
    s.desiredAccuracy = getCombinedDesiredAccuracy();
    s.hasMotionCapability = fExternal->hasMotionCapability();
    s.clientUpdateTimerFireTime = fTimerFireTime;
    s.hasLocationClients = numberOfClientsForNotifications({kNotificationLocation}) > 0;
    s.hasBystanderClients = numberOfClientsForNotifications({kNotificationLocationBystander}) > 0;
    s.hasSpectatorClients = numberOfClientsForNotifications({kNotificationLocationSpectator}) > 0;
    s.hasBatchedLocationClients = numberOfClientsForNotifications({kNotificationWifiLocationBatched}) > 0;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, updateStateExternal");
    return s;
}

QJWifiLocationProvider::HandleEventResults
QJWifiLocationProvider::handleEvent(const Events::EventUnion& event) {
    // The mutex has to be recursive: handlers call this with the lock already held, and
    // handleLogicOutput calls it again from within a cycle.
    MutexLock lock(mutex());
    QJ::Wifi1::Input input;
    input.event = event;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, handleInput, %{public}s", Events::eventName(event));
    input.state = updateStateFromSynchronousDependencies(fState);
    return handleLogicOutput(fLogic->apply(input));
}

// Runs a full cycle for the request and tells whether that cycle started a scan. False doesn't
// mean the request was refused: the logic may have taken it without asking for a scan, or the scan
// may have failed to start.
bool QJWifiLocationProvider::requestLocationUpdateInternal(const QJWifiLocationUpdateRequest& request,
                                                           int32_t source) {
    MutexLock lock(mutex());
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, requestLocationUpdate, %{public}s, source, %{public}d",
              QJWifiLocationUpdateRequest::typeName(request.getType()), source);
    Events::LocationRequest event;
    event.request = request;
    event.reason = source;
    return handleEvent(event).didStartScan;
}

QJWifiLocationProvider::HandleEventResults
QJWifiLocationProvider::handleLogicOutput(const QJ::Wifi1::Output& output) {
    // Has to be read before the next line replaces fState; it tells a request that goes on from
    // one that begins in this cycle.
    const bool requestWasActive = fState.currentLocationUpdateRequest.isActive();
    // Stored before any decision is carried out, since the nested cycles below start from fState.
    // Stored at the end, it would overwrite their results with this cycle's older state.
    fState = output.state;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, handleOutput");
    // A scan this output asks for is for the request as it stood (a request's last scan ends it).
    std::optional<PVLogPeer> requester;
    // Copied before the block below can clear fRequestPeer, so a scan asked for by the output that
    // ends the request still has its peer. It stays empty when a peer is already current.
    if (!PVLogCurrentPeer())
        requester = fRequestPeer;
    // Four cases: an ended request forgets its peer; one begun with no current peer has none; one
    // that goes on with no current peer, as when a scan reply comes in, takes neither branch and
    // keeps the peer it had; and whenever a peer is current and the request is active, that peer
    // takes over.
    if (!fState.currentLocationUpdateRequest.isActive() || (!requestWasActive && !PVLogCurrentPeer())) {
        fRequestPeer.reset(); // ended, or begun by the daemon's own work (the refresh timer, say)
    } else if (const PVLogPeer* peer = PVLogCurrentPeer()) {
        // Counted from the request: it asks for two scans at most, and then it ends.
        fRequestPeer = *peer;
        fRequestPeer->hops = 0;
    }
    HandleEventResults result;
    if (output.newLocationRequest) {
        // The whole cycle of the new request, with its own scans, queries and timer changes, ends
        // before the rest of this output is handled. Decisions further down therefore have the
        // last word, for example over the timer.
        result.didStartScan = requestLocationUpdateInternal(output.newLocationRequest->request,
                                                            output.newLocationRequest->reason);
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, newUpdate, didStart, %{public}d",
                  result.didStartScan);
    }
    if (output.reprocessScanBufferReason) {
        WIFI1_LOG(kPVLogTypeInfo, "@WsbReproc, reason, %{public}s",
                  output.reprocessScanBufferReason->c_str());
        handleEvent(Events::ReprocessWifiScanBuffer{});
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, reprocWsb");
    }
    if (output.pxrRequest) {
        // Copied into a vector and sorted, so the order of the query doesn't depend on the
        // container the logic uses.
        std::vector<QJMacAddress> macs(output.pxrRequest->macAddresses.begin(),
                                       output.pxrRequest->macAddresses.end());
        std::sort(macs.begin(), macs.end());
        const int32_t tag = fExternal->queryLocationsForWifis(macs, output.pxrRequest->useCache,
                                                              output.pxrRequest->queryNearbys);
        WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, pxrrequest, vuv, %{public}lu, tag, %{public}d",
                  (unsigned long)macs.size(), tag);
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, pxrreq");
        // The logic needs the tag to match the later WifiFinished or Error event to this query,
        // and the tag is known only once the query has been made; it is -1 when none was sent. The
        // lock is held throughout, so an answer on another thread can't be handled first. The
        // second value is 0 here and 1 for the scan buffer's query, which tells the two apart.
        handleEvent(Events::PxrRequest::NetworkLocationProviderResults{tag, 0});
    }
    if (output.scanBufferPxrRequest) {
        std::vector<QJMacAddress> macs(output.scanBufferPxrRequest->begin(),
                                       output.scanBufferPxrRequest->end());
        std::sort(macs.begin(), macs.end());
        // Unlike the query above, where the logic chooses, this one uses the cache and leaves out
        // nearby access points in every case.
        const int32_t tag = fExternal->queryLocationsForWifis(macs, true, false);
        handleEvent(Events::PxrRequest::NetworkLocationProviderResults{tag, 1});
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, pxrwsb, vuv, %{public}lu",
                  (unsigned long)macs.size());
    }
    if (output.wifiScanRequest) {
        // Runs the scan request in the name of the peer saved above, so its log lines count as
        // that peer's work.
        PVLogRunForPeer(requester, [&] {
            const auto& scan = *output.wifiScanRequest;
            const bool started = fExternal->startWifiScan(
                static_cast<QJWifiService_Type::ScanType>(scan.scanType), scan.priority == 1, scan.isPassive);
            WIFI1_ULOG(kPVLogTypeDefault,
                       "{\"msg%{public}.0s\":\"requesting wifi scan\", \"scan_type\":%{public}d, "
                       "\"priority\":%{public, location:escape_only}s, \"is_passive\":%{public}hhd, "
                       "\"scan_request_successful\":%{public}hhd}",
                       "", int(scan.scanType), scan.priority == 1 ? "low" : "high", (char)scan.isPassive,
                       (char)started);
            // A nested request above may already have set didStartScan. The outcome of this scan
            // replaces it: true from the nested cycle and false here gives this error line, and
            // the caller gets false.
            if (result.didStartScan && !started)
                WIFI1_LOG(kPVLogTypeError,
                          "value of didStartScan being reset to false after successfully beginning a scan");
            result.didStartScan = started;
            WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, scanreq, didStart, %{public}d", started);
        });
    }
    // The values follow Events::Wifi::Power: 0 is on and 1 is off. The order of the calls keeps
    // auto-join and a powered radio apart: power goes off before auto-join comes on, and auto-join
    // goes off before power comes on. Swapped, the radio could join a network in between.
    if (output.wifiPowerRequest) {
        if (*output.wifiPowerRequest == 1) {
            WIFI1_LOG(kPVLogTypeDefault, "turning wifi power off / auto-join on");
            fExternal->setWifiPower(false);
            fExternal->setAutoJoin(true);
        } else if (*output.wifiPowerRequest == 0) {
            WIFI1_LOG(kPVLogTypeDefault, "turning wifi auto-join off / power on");
            fExternal->setAutoJoin(false);
            fExternal->setWifiPower(true);
        }
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, wifipower, %{public}d", *output.wifiPowerRequest);
    }
    if (output.tileDownloadRequest) {
        WIFI1_ULOG(kPVLogTypeDefault,
                   "{\"msg%{public}.0s\":\"requesting wifi tile download\", \"latitude\":\"%{private}f\", "
                   "\"longitude\":\"%{private}f\"}",
                   "", output.tileDownloadRequest->latitude, output.tileDownloadRequest->longitude);
        fExternal->requestTileDownload(output.tileDownloadRequest->details, output.tileDownloadRequest->latitude,
                                       output.tileDownloadRequest->longitude);
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, tiledl, %{private}.02f, %{private}.02f",
                  output.tileDownloadRequest->latitude, output.tileDownloadRequest->longitude);
    }
    if (output.clientUpdateTimerDelay) {
        const double delay = *output.clientUpdateTimerDelay;
        WIFI1_ULOG(
            kPVLogTypeDefault,
            "{\"msg%{public}.0s\":\"update schedule of refresh timer\", \"delay_s\":\"%{public}.09f\"}", "",
            delay);
        // Takes the time from output.state, not from fState, because a nested cycle above may have
        // stored a later one by now.
        scheduleNextTimer(output.state.currentTime, delay);
        fReIssue = delay == 15.0;
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, timer, %{public}.1f, reIssue, %{public}d", delay,
                  fReIssue);
    }
    // Comes after the delay, so an output that carries both leaves the timer off.
    if (output.cancelClientUpdateTimer) {
        scheduleNextTimer(output.state.currentTime, kNever);
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, timer, cancel");
    }
    if (output.notifyLocationUnavailable) {
        QJWifiLocationUpdateRequest::logLocationRequestOutcome(QJWifiLocationUpdateRequest::kOutcomeNoFix);
        QJ_COMMON_LOG(generalLog(), kPVLogTypeDefault, 2, "@QjxWifi, Fix, 0, ll, N/A");
        fReIssue = false;
        // Unavailability is posted with retain set to true, while positions and batches below are
        // posted with false. An output with both an unavailability and a position sends the
        // unavailability first.
        fExternal->notifyClients(kNotificationLocationUnavailable, true);
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, notifyUnavail");
    }
    if (output.locationToNotify) {
        NotificationData data;
        data.location = output.locationToNotify->first;
        data.locationPrivate = output.locationToNotify->second;
        const auto& l = data.location;
        const auto& s = output.state;
        // TTF counts from the last scan request and the age from the position's own timestamp. At
        // time 1000, with a scan requested at 997.5 and a position stamped 998, TTF is 2.5 and the
        // age is 2. The casts to long double are required by the %Lf fields, as variadic arguments
        // aren't converted to match the format.
        QJCommonLogWrite(
            "LOCATION", 1, 1, 2, __PRETTY_FUNCTION__,
            "Type,%s,Pos,%d,%+.10f,%+.10f,Accuracy,%.3f,Confidence,%d,TTF,%.3Lf,sinceReg,%.3Lf,Confirmed,%d,"
            "Altitude,%.2lf,VerticalAccuracy,%.2lf,locationSimulated,%d,notifiedLocationAge,%Lf,integrity,%"
            "d\n",
            "WiFi", 1, l.coordinate.latitude, l.coordinate.longitude, l.horizontalAccuracy, int(l.confidence),
            (long double)(s.currentTime - s.lastScanRequestTime),
            (long double)(s.currentTime - s.lastClientRegistrationTime), 0, l.altitude, l.verticalAccuracy, 0,
            (long double)(s.currentTime - l.timestamp), int(l.integrity));
        PVLOG_DEFAULT(
            deprecatedLocationLog(),
            "Type,%{public}s,Pos,%d,%{private}+.10f,%{private}+.10f,Accuracy,%.3f,Confidence,%d,TTF,"
            "%.3f,sinceReg,%.3f,Confirmed,%d,Altitude,%{private}.2lf,VerticalAccuracy,%.2lf,"
            "locationSimulated,%d,notifiedLocationAge,%f,integrity,%d",
            "WiFi", 1, +l.coordinate.latitude, +l.coordinate.longitude, +l.horizontalAccuracy,
            int(l.confidence), s.currentTime - s.lastScanRequestTime,
            s.currentTime - s.lastClientRegistrationTime, 0, +l.altitude, +l.verticalAccuracy, 0,
            s.currentTime - l.timestamp, int(l.integrity));
        QJ_COMMON_LOG(generalLog(), kPVLogTypeDefault, 2,
                      "@QjxWifi, Fix, 1, ll, %{private}.7f, %{private}.7f, acc, %{public}.2f, course, -1.0, "
                      "time, %{public}.1f",
                      l.coordinate.latitude, l.coordinate.longitude, l.horizontalAccuracy, l.timestamp);
        QJWifiLocationUpdateRequest::logLocationRequestOutcome(QJWifiLocationUpdateRequest::kOutcomeFix);
        fExternal->notifyClientsWithData(kNotificationLocation, data, false);
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, notifyLoc");
    }
    if (output.batchedLocationsToNotify) {
        const auto& batch = *output.batchedLocationsToNotify;
        // The logic must not hand over an empty batch: back() below is undefined on an empty
        // container.
        WIFI1_ASSERT(!batch.empty(), "!batchedLocations.empty()",
                     "should not send out an empty container of batched wifi locations");
        WIFI1_LOG(kPVLogTypeDefault, "notifying clients of %{public}ld batched wifi locations",
                  (long)batch.size());
        NotificationData data;
        // The single-location field gets the last entry of the batch; the full list travels in
        // batchedLocations.
        data.location = batch.back();
        data.batchedLocations = std::make_shared<QJBatchedLocations>(batch);
        fExternal->notifyClientsWithData(kNotificationWifiLocationBatched, data, false);
        WIFI1_LOG(kPVLogTypeDefault, "WsbCalc, notify, %{public}lu", (unsigned long)batch.size());
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, decision, notifyBatched");
    }
    return result;
}

// The caller must hold the lock, because the count, fTimerFireTime and the timer's own date have
// to change as one. Every call replaces the previous setting, so at most one firing is pending.
void QJWifiLocationProvider::scheduleNextTimer(double now, double delay) {
    if (!mutex().__assertOwned()) {
        WIFI1_LOG_LEVEL(kPVLogTypeFault, 0, "ZIV assertion failed: %{public}s", "(fMutex).__assertOwned()");
        WIFI1_ASSERT(false, "(fMutex).__assertOwned()", "ZIV assertion failed");
    }
    // Counted for parking as well as for a new date, so that a firing already waiting for the silo
    // is dropped in both cases.
    ++fTimerMoves;
    if (delay == kNever) {
        WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, nexttimer, off");
        fTimerFireTime = kNever;
        fTimer->setNextFireDate(kPVRunLoopTimerNever);
        return;
    }
    WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, nexttimer, %{public}d", int(delay));
    // The date the logic reads back as clientUpdateTimerFireTime is the date the timer fires: both count
    // from the cycle's own time, not from the clock after the cycle's synchronous calls.
    fTimerFireTime = now + delay;
    fTimer->setNextFireDate(fTimerFireTime);
}

void QJWifiLocationProvider::onWifiTimer(uint64_t timerMoves) {
    MutexLock lock(mutex());
    // A cycle that ran while this firing waited for the silo moved the timer on or parked it: its date
    // stands and the timer is armed for it.
    if (timerMoves != fTimerMoves.load()) {
        WIFI1_LOG(kPVLogTypeDefault, "@WifiFlow, nexttimer, stale firing, next, %{public}.1f",
                  fTimerFireTime);
        return;
    }
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, timer");
    // Cleared before the event, for two reasons: the logic then reads that no timer is pending,
    // and a date it sets during this cycle isn't wiped out afterwards.
    fTimerFireTime = kNever;
    handleEvent(Events::OnClientUpdateTimer{});
}

// The power event, when one is needed, goes in ahead of the emergency event, so the logic judges
// the emergency with the radio's real state. If the power can't be read, the flag stays false and
// the next emergency change asks again.
void QJWifiLocationProvider::handleEmergencyStateChange(int32_t state) {
    MutexLock lock(mutex());
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, emergencyState");
    if (!fWifiPowerKnown) {
        if (auto powered = fExternal->isWifiPowered()) {
            fWifiPowerKnown = true;
            handleEvent(Events::Wifi::Power{*powered ? 0 : 1});
        }
    }
    handleEvent(Events::Emergency::StateChange{state});
}

void QJWifiLocationProvider::onWifiNotification(int, const QJWifiService_Type::Notification& n,
                                                const QJWifiService_Type::NotificationData& data) {
    MutexLock lock(mutex());
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, wifiNotify, %{public}s",
              QJWifiService_Type::notificationToString(n));
    using W = QJWifiService_Type;
    // An associated state counts as a link only with a channel of 1 or more; with channel 0 the
    // logic is told there is no access point.
    auto linkedAccessPoint = [&]() -> std::optional<W::AccessPoint> {
        if (data.associatedState && data.associatedState->fChannel >= 1)
            return data.associatedState;
        return std::nullopt;
    };
    switch (n) {
    case W::kNotificationPower:
        // From here on handleEmergencyStateChange no longer asks for the power itself.
        fWifiPowerKnown = true;
        handleEvent(Events::Wifi::Power{data.power ? 0 : 1});
        break;
    case W::kNotificationScanReady:
        handleEvent(Events::Wifi::ScanReady{});
        break;
    // The notification supplies only the scan type. The access points and their time are fetched
    // from the dependency object while the lock is held.
    case W::kNotificationScan: {
        std::vector<W::AccessPoint> list;
        double time = 0;
        fExternal->getScanResult(list, time);
        Events::Wifi::Scan scan;
        for (const auto& ap : list)
            scan.accessPoints.emplace(ap.fMac, ap); // a repeated address keeps its first entry
        scan.timestamp = time;
        scan.scanType = static_cast<uint8_t>(data.scanType);
        handleEvent(scan);
        break;
    }
    case W::kNotificationScanError:
        handleEvent(Events::Wifi::ScanError{});
        break;
    case W::kNotificationScanErrorBusy:
        handleEvent(Events::Wifi::ScanErrorBusy{static_cast<uint8_t>(data.scanType)});
        break;
    case W::kNotificationLinkStatus:
        handleEvent(Events::Wifi::LinkStatus{linkedAccessPoint()});
        break;
    case W::kNotificationRoam:
        handleEvent(Events::Wifi::Roam{linkedAccessPoint()});
        break;
    case W::kNotificationScanCache: {
        std::vector<W::AccessPoint> list;
        double time = 0;
        fExternal->getBackgroundScanCacheResult(list, time);
        handleEvent(Events::Wifi::ScanBuffer::newFromBackgroundScanWith5GhzChannelFilter(list));
        break;
    }
    default:
        break;
    }
}

// The tag is the one queryLocationsForWifis returned, which lets the logic find the query that
// ended. The count of stored access points is passed on for a finished query only.
void QJWifiLocationProvider::onNetworkLocationNotification(int32_t n, int32_t tag, int32_t wifisStored) {
    MutexLock lock(mutex());
    if (n != 1 && n != 3)
        return;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, pxrNotify");
    if (n == 1)
        handleEvent(Events::PxrResponse::WifiFinished{tag, wifisStored});
    else
        handleEvent(Events::PxrResponse::Error{tag});
}

void QJWifiLocationProvider::onStatusNotification(int32_t n, bool flag, int32_t previousReachability,
                                                  int32_t reachability) {
    MutexLock lock(mutex());
    switch (n) {
    case 3:
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, wake");
        handleEvent(Events::System::DeviceWake{});
        break;
    case 16:
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, batterysaver, %{public}d", flag);
        handleEvent(Events::System::BatterySaverMode{flag});
        break;
    case 6:
        WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, reach, %{public}d", reachability);
        // The event takes the new reachability first, while this method receives the previous one
        // first; both are int32_t, so the compiler wouldn't notice a swap.
        handleEvent(Events::System::Reachability{reachability, previousReachability});
        break;
    default:
        break;
    }
}

void QJWifiLocationProvider::onClientNotification(int32_t n, int32_t locationServicesState) {
    MutexLock lock(mutex());
    if (n != 4 && n != 0)
        return;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, clientNotify");
    // Location services count as on only for state 1; any other value is passed on as off.
    if (n == 4)
        handleEvent(Events::System::LocationServicesToggle{locationServicesState == 1});
    else
        handleEvent(Events::System::LocationPrivacyReset{});
}

void QJWifiLocationProvider::onMotionNotification(int32_t n, int32_t activityType) {
    MutexLock lock(mutex());
    if (n != QJMotionState_Type::kNotificationMovementCoarse)
        return;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, motion");
    handleEvent(Events::Motion::CoarseMovement{activityType});
}

void QJWifiLocationProvider::onLocationNotification(int32_t n, const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    if (n != kNotificationLocationLeech)
        return;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, locationNotify");
    handleEvent(Events::Location::Leech{location});
}

void QJWifiLocationProvider::onCompanionNotification(int32_t n, bool nearby) {
    MutexLock lock(mutex());
    if (n != 5)
        return;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, companionnearby, %{public}d", nearby);
    // On devices other than a watch the notification ends here, without a cycle.
    if (fExternal->isWatch())
        handleEvent(Events::System::CompanionNearby{nearby});
}

// The notification number isn't looked at: every call becomes a change event with the given type.
void QJWifiLocationProvider::onSignalEnvironmentNotification(int32_t, int32_t type) {
    MutexLock lock(mutex());
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, signalEnvironment");
    handleEvent(Events::SignalEnvironment::Change{type});
}

void QJWifiLocationProvider::onWifiTileDownloadNotification(int32_t n, bool succeeded) {
    MutexLock lock(mutex());
    if (n != 0)
        return;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, tileDownload");
    // A failed download is reported too, with false, so the logic learns of either ending.
    handleEvent(Events::Tiles::WifiTileDownload{succeeded});
}

void QJWifiLocationProvider::onDataProtectionNotification(int32_t n, int32_t availability) {
    MutexLock lock(mutex());
    if (n != 0)
        return;
    WIFI1_LOG(kPVLogTypeDebug, "@WifiLogic, entry, dataProtection");
    // The manager posts 1 while protected data is available.
    const bool unavailable = availability != 1;
    // The second value tells whether this is a change from the last stored state. With protected
    // data available so far, an availability of 0 gives true and true; if the logic stores that,
    // the same notification again gives true and false. The comparison reads fState before the
    // cycle replaces it.
    handleEvent(Events::System::EncryptedDataAvailability{unavailable,
                                                          unavailable != fState.isEncryptedDataUnavailable});
}
