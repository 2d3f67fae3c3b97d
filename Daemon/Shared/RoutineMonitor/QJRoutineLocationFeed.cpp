/*
 * Buffers location fixes and relays them, together with predicted applications, to whichever peer
 * is connected. A fix enters through addLocation, which drops repeats and then either sends at
 * once or keeps the fix and asks setArmed for the wake timer. Sending and flushing both empty the
 * buffer and disarm the timer. Authorization and visit clients meet in checkDiminishedMode, and
 * setArmed combines the result with the state of the buffer. The state has no lock, so the owner
 * must serialize the calls.
 */
#include "Daemon/Shared/RoutineMonitor/QJRoutineLocationFeed.h"

#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {
PVLogRef feedLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Routine");
    return log;
}
} // namespace

QJRoutineLocationFeed::QJRoutineLocationFeed(Hooks hooks) : fHooks(std::move(hooks)) {}

QJRoutineLocationFeed::~QJRoutineLocationFeed() {
    if (fConnection)
        fConnection->invalidate();
}

// fConnection is moved out before invalidate() runs, so a connectionEnded arriving from inside
// that call finds no connection and returns. Numbers start at 1 and grow by one per accept; 0
// names no connection.
uint64_t QJRoutineLocationFeed::accept(std::shared_ptr<Peer> peer) {
    // The replaced peer must not keep a live connection whose calls would still be served.
    if (auto previous = std::move(fConnection))
        previous->invalidate();
    // Streaming was the replaced peer's request, ended with it: the new one asks for its own.
    fUpdating = false;
    fConnection = std::move(peer);
    fWakeLog.reset(); // gone again later: said again
    return ++fConnectionNumber;
}

void QJRoutineLocationFeed::connectionEnded(uint64_t connection, bool interrupted) {
    // Connection 1 may report its end after 2 was accepted: 1 is not the current number, so the
    // new peer and its streaming stay untouched. A second report for 2 stops at the null check.
    if (connection != fConnectionNumber || !fConnection)
        return;
    PVLOG_DEFAULT(feedLog(), "%{public}s", interrupted ? "Connection interrupted" : "Connection invalidated");
    fUpdating = false;
    fConnection.reset();
}

void QJRoutineLocationFeed::startUpdatingLocation() {
    PVLOG_DEFAULT(feedLog(), "start updating location");
    fUpdating = true;
    // Hands over the backlog at once; with nothing buffered a connected peer gets an empty list.
    sendLocations();
}

void QJRoutineLocationFeed::stopUpdatingLocation() {
    PVLOG_DEFAULT(feedLog(), "stop updating location");
    fUpdating = false;
}

bool QJRoutineLocationFeed::isDuplicate(const QJDaemonLocation& a, const QJDaemonLocation& b) {
    // With the other fields equal, timestamps 100.0 and 100.9 match, while 100.0 and 101.0 do not:
    // the difference must be below 1.
    return std::fabs(a.timestamp - b.timestamp) < kDuplicateInterval &&
           a.coordinate.latitude == b.coordinate.latitude && a.coordinate.longitude == b.coordinate.longitude &&
           a.horizontalAccuracy == b.horizontalAccuracy && a.altitude == b.altitude &&
           a.verticalAccuracy == b.verticalAccuracy && a.speed == b.speed && a.course == b.course &&
           a.type == b.type && a.floor == b.floor;
}

void QJRoutineLocationFeed::addLocation(const QJDaemonLocation& location) {
    if (fLastLocation && isDuplicate(*fLastLocation, location)) {
        // A line a fix: kept out of the default log, which every fix of the routine bundle would fill.
        PVLOG_INFO(feedLog(), "dropping duplicate location, %{private}.6f,%{private}.6f",
                      location.coordinate.latitude, location.coordinate.longitude);
        return;
    }
    // Set for kept fixes only, and not cleared by a send or a flush. Of identical fixes at 100.0,
    // 100.6 and 101.2 the second is dropped; the third is compared with 100.0 and kept.
    fLastLocation = location;
    PVLOG_INFO(feedLog(), "received location, %{private}.6f,%{private}.6f", location.coordinate.latitude,
                  location.coordinate.longitude);
    fLocations.push_back(location);
    if (fUpdating) {
        sendLocations();
        return;
    }
    setArmed(true);
    // The check follows the push: the 626th fix makes the size 626, and erasing the front brings
    // it back to 625.
    if (fLocations.size() > kMaxLocations) {
        fOverflowLog.log(feedLog(), kPVLogTypeDefault,
                         "#warning in-memory cache has exceeded threshold of %{public}lu, removing oldest fix",
                         static_cast<unsigned long>(kMaxLocations));
        fLocations.erase(fLocations.begin());
    }
}

void QJRoutineLocationFeed::sendLocations() {
    if (fConnection)
        fConnection->didUpdateLocations(fLocations);
    // Emptied even without a connection; accept and connectionEnded clear fUpdating, so
    // addLocation goes on buffering until a peer asks for the stream.
    fLocations.clear();
    fOverflowLog.reset();
    setArmed(false);
}

void QJRoutineLocationFeed::flush() {
    PVLOG_DEFAULT(feedLog(), "flushing routine data");
    fLocations.clear();
    fOverflowLog.reset();
    setArmed(false);
}

void QJRoutineLocationFeed::setAuthorized(bool authorized) {
    if (authorized == fAuthorized)
        return;
    fAuthorized = authorized;
    // Losing authorization stops the timer but keeps the buffer. With visit clients and fixes
    // waiting, checkDiminishedMode then enters diminished mode and starts the timer again.
    setArmed(authorized);
    checkDiminishedMode();
}

void QJRoutineLocationFeed::setHasVisitClients(bool any) {
    fHasVisitClients = any;
    checkDiminishedMode();
}

void QJRoutineLocationFeed::checkDiminishedMode() {
    const bool diminished = !fAuthorized && fHasVisitClients;
    if (diminished == fDiminishedMode)
        return;
    // Must be set before setArmed below, which reads it to decide whether arming is allowed.
    fDiminishedMode = diminished;
    PVLOG_DEFAULT(feedLog(), "%{public}s",
                  diminished ? "entering diminished mode; starting data collection"
                             : "exiting diminished mode; stopping data collection");
    if (fHooks.setFilteredLocations)
        fHooks.setFilteredLocations(diminished);
    setArmed(diminished);
}

void QJRoutineLocationFeed::setArmed(bool requested) {
    if (requested == fArmed)
        return;
    // A request to arm with an empty buffer, or with neither authorization nor diminished mode,
    // changes nothing: fArmed is false at this point, so the branch below is skipped too.
    if (requested && !fLocations.empty() && (fAuthorized || fDiminishedMode)) {
        fArmed = true;
        PVLOG_DEFAULT(feedLog(), "start wakeHabitradTimer");
        if (fHooks.setWakeTimer)
            fHooks.setWakeTimer(true);
    } else if (fArmed) {
        fArmed = false;
        PVLOG_DEFAULT(feedLog(), "stop wakeHabitradTimer");
        if (fHooks.setWakeTimer)
            fHooks.setWakeTimer(false);
    }
}

void QJRoutineLocationFeed::onWakeTimer() {
    if (fConnection)
        return;
    fWakeLog.log(feedLog(), kPVLogTypeDefault, "wake habitrad");
    if (fHooks.wakeRoutineDaemon)
        fHooks.wakeRoutineDaemon();
}

void QJRoutineLocationFeed::startUpdatingPredictedApplications() {
    PVLOG_DEFAULT(feedLog(), "start updating predicted applications");
    if (fUpdatingPredictedApplications)
        return;
    if (fHooks.setPredictedApplications)
        fHooks.setPredictedApplications(true);
    fUpdatingPredictedApplications = true;
    sendPredictedApplications();
}

void QJRoutineLocationFeed::stopUpdatingPredictedApplications() {
    PVLOG_DEFAULT(feedLog(), "stop updating predicted applications");
    if (!fUpdatingPredictedApplications)
        return;
    if (fHooks.setPredictedApplications)
        fHooks.setPredictedApplications(false);
    fUpdatingPredictedApplications = false;
}

void QJRoutineLocationFeed::onPredictedApplications(QJRoutinePredictedApplications applications) {
    fPredictedApplications = std::move(applications);
    sendPredictedApplications();
}

void QJRoutineLocationFeed::sendPredictedApplications() {
    // Without a connection they are dropped: the routine daemon asks again when it comes back.
    if (fConnection)
        fConnection->didUpdatePredictedApplications(fPredictedApplications);
    fPredictedApplications.reset();
}
