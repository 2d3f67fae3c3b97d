/*
 * Turns the navigation listener's callbacks into start and end calls on the delegate. The state is
 * a travel time, the clock time at which it was stored and a coordinate; a travel time of -1 means
 * that no transit route is held. Route summaries set or clear it, guidance states can only clear
 * it, and notifyFromLastInfo replays it with the time that is left. The callbacks change nothing
 * until enable has run, and disable keeps the stored route.
 */
#include "Daemon/Positioning/Transit/QJRouteListener.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"

#include <string>

namespace {

PVLogRef routeLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

#define QJC_DEBUG(format, ...) QJ_COMMON_LOG(routeLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJC_DEFAULT(format, ...) QJ_COMMON_LOG(routeLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The position in the list is the value, so the names must follow the platform's numbering: in the
// transport list 1 gives "TRANSIT" and 7 gives "(unknown: 7)". Negative values get the fallback
// too.
std::string nameOf(int32_t value, std::initializer_list<const char*> names) {
    if (value >= 0 && size_t(value) < names.size())
        return *(names.begin() + value);
    return "(unknown: " + std::to_string(value) + ")";
}

std::string transportName(int32_t value) {
    return nameOf(value, {"AUTOMOBILE", "TRANSIT", "WALKING", "BICYCLE", "UNKNOWN_TRANSPORT_TYPE", "FERRY", "RIDESHARE"});
}

constexpr int32_t kTransportTransit = 1;
constexpr int32_t kGuidanceTracking = 2;

} // namespace

QJRouteListener::QJRouteListener(std::shared_ptr<QJSilo> silo, QJIRouteListener::INotifier* delegate)
    : fParentNotifier(delegate), fSilo(std::move(silo)) {
    // The executor holds the silo weakly, so the navigation listener does not keep it alive; a
    // block that arrives once the silo is gone is dropped.
    std::weak_ptr<QJSilo> weakSilo = fSilo;
    fNavigationListener = PVNavigationListener::create([weakSilo](PVBlock block) {
        if (auto silo = weakSilo.lock())
            silo->async(std::move(block));
    });
}

QJRouteListener::~QJRouteListener() {
    // Giving up this reference need not destroy a shared listener, so the delegate is cleared
    // first to keep it from calling into a destroyed object.
    if (fNavigationListener)
        fNavigationListener->setDelegate(nullptr);
    fNavigationListener.reset();
}

void QJRouteListener::enable() {
    if (fEnabled) {
        QJ_COMMON_LOG(routeLog(), kPVLogTypeFault, 0,
                      "{\"msg%{public}.0s\":\"QJC: Enable QJRouteListener when already enabled\", \"event\":%{public, "
                      "location:escape_only}s, \"condition\":%{private, location:escape_only}s}",
                      "", "assert", "!_enabled");
        PVAssertFail("Daemon/Positioning/Transit/QJRouteListener", 71, "-[QJRouteListener enable]", "!_enabled");
    }
    // The delegate and the flag are set before the requests, because the callbacks ignore what
    // they receive while fEnabled is false and an early answer would be lost.
    fNavigationListener->setDelegate(this);
    fEnabled = true;
    fNavigationListener->requestRouteSummary();
    fNavigationListener->requestTransitSummary();
    fNavigationListener->requestGuidanceState();
}

void QJRouteListener::disable() {
    if (!fEnabled) {
        QJC_DEFAULT("#Warning QJC: Disable QJRouteListener when already disabled, shutdown?");
        return;
    }
    // Callbacks already queued on the silo can still run after this; the cleared flag makes them
    // return early.
    fEnabled = false;
    fNavigationListener->setDelegate(nullptr);
}

void QJRouteListener::clearDavezadaZata() {
    fLastEtaInSeconds = -1;
    fLastCoordinate = {-1, -1};
}

// Unlike the callbacks, this reports an end even when no route was held, so a delegate gets one
// call, start or end, each time.
void QJRouteListener::notifyFromLastInfo() {
    if (fLastEtaInSeconds != -1) {
        // With 1200 s stored at time 5000 the end is 6200: a replay at 5300 passes on 900 s, and
        // one at 6200 or later reports the end. Time and duration are stored anew together, so
        // repeated replays do not move the end.
        const double end = fLastEtaInSeconds + fLastEtaAbsTime;
        const double now = PVAbsoluteTimeGetCurrent();
        if (now < end) {
            fLastEtaInSeconds = end - now;
            fLastEtaAbsTime = now;
            if (fParentNotifier)
                fParentNotifier->onStartTransitRoute(fLastEtaInSeconds, fLastCoordinate);
            return;
        }
        fLastEtaInSeconds = -1;
    }
    if (fParentNotifier)
        fParentNotifier->onEndTransitRoute();
}

void QJRouteListener::didUpdateRouteSummary(const PVNavigationRouteSummary& summary) {
    if (fSilo)
        fSilo->assertInside();
    QJC_DEBUG("QJC: Received a route");
    if (!fEnabled)
        return;
    logRoute(summary);
    if (summary.transportType == kTransportTransit) {
        // A missing travel time becomes 0, which still counts as a held route because only -1
        // means none.
        fLastEtaInSeconds = summary.travelTime.value_or(0);
        fLastEtaAbsTime = PVAbsoluteTimeGetCurrent();
        // With neither point given, the coordinate stays as it was, {-1, -1} at first, and the
        // start is still reported with it.
        if (summary.destination)
            fLastCoordinate = {summary.destination->latitude, summary.destination->longitude};
        else if (summary.origin)
            fLastCoordinate = {summary.origin->latitude, summary.origin->longitude};
        else
            QJC_DEFAULT("#Warning QJC: Starting route without an appoximate location");
        // Each transit summary reports a start, even while a route is held, so the delegate must
        // accept repeated starts with new durations.
        if (fParentNotifier)
            fParentNotifier->onStartTransitRoute(fLastEtaInSeconds, fLastCoordinate);
        return;
    }
    // Only a held route is ended, so a run of walking summaries gives at most one end call.
    if (fLastEtaInSeconds != -1) {
        fLastEtaInSeconds = -1;
        if (fParentNotifier)
            fParentNotifier->onEndTransitRoute();
    }
}

void QJRouteListener::didUpdateTransitSummary(const PVNavigationTransitSummary& summary) {
    if (fSilo)
        fSilo->assertInside();
    QJC_DEBUG("QJC: Received a transit route");
    if (fEnabled)
        logTransitRoute(summary);
}

void QJRouteListener::didUpdateGuidanceState(const PVNavigationGuidanceState& state) {
    if (fSilo)
        fSilo->assertInside();
    QJC_DEBUG("QJC: Received a navigation state change");
    if (!fEnabled)
        return;
    logState(state);
    // TURN_BY_TURN (3) ends the route just as NONE (0) does. A later return to TRACKING (2) does
    // not start it again; that takes a new transit summary.
    if (fLastEtaInSeconds != -1 && state.guidanceLevel != kGuidanceTracking) {
        fLastEtaInSeconds = -1;
        if (fParentNotifier)
            fParentNotifier->onEndTransitRoute();
    }
}

void QJRouteListener::logRoute(const PVNavigationRouteSummary& summary) {
    QJC_DEBUG("QJC: Route type        : %{private}d, %{private}@", summary.transportType,
              transportName(summary.transportType).c_str());
    if (summary.origin)
        QJC_DEBUG("QJC: Route origin      : %{public}s", "Has origin");
    if (summary.destination)
        QJC_DEBUG("QJC: Route destination : %{public}s", "Has destination");
    if (summary.destinationName)
        QJC_DEBUG("QJC: Route dest name   : %{private}@", summary.destinationName->c_str());
    if (summary.travelTime)
        QJC_DEBUG("QJC: Route travel time : %{private}.01lf", *summary.travelTime);
}

void QJRouteListener::logTransitRoute(const PVNavigationTransitSummary& summary) {
    for (const auto& stop : summary.possibleStops) {
        QJC_DEBUG("QJC: Transit Stop:");
        QJC_DEBUG("QJC:     ID  : %{private}llu", (unsigned long long)stop.identifier);
        QJC_DEBUG("QJC:     LAT : %{private}lf", stop.coordinate.latitude);
        QJC_DEBUG("QJC:     LON : %{private}lf", stop.coordinate.longitude);
    }
    for (const auto& link : summary.scheduledLinks) {
        QJC_DEBUG("QJC: Transit Link:");
        QJC_DEBUG("QJC:     ID  : %{private}llu", (unsigned long long)link.lineIdentifier);
        QJC_DEBUG("QJC:     DEP : %{private}lf", link.scheduledDeparture);
        QJC_DEBUG("QJC:     ARR : %{private}lf", link.scheduledArrival);
        // Looping over pointers avoids copying the stops, and comparing the address picks the
        // heading.
        for (const auto* stop : {&link.from, &link.to}) {
            QJC_DEBUG(stop == &link.from ? "QJC:     Stop From :" : "QJC:     Stop To :");
            QJC_DEBUG("QJC:         ID  : %{private}llu", (unsigned long long)stop->identifier);
            QJC_DEBUG("QJC:         LAT : %{private}lf", stop->coordinate.latitude);
            QJC_DEBUG("QJC:         LON : %{private}lf", stop->coordinate.longitude);
        }
    }
}

void QJRouteListener::logState(const PVNavigationGuidanceState& state) {
    QJC_DEBUG("QJC: Guidance Level   : %{public}@",
              nameOf(state.guidanceLevel, {"NONE", "PREPARE_TO_TRAVEL", "TRACKING", "TURN_BY_TURN"}).c_str());
    QJC_DEBUG("QJC: Navigation State : %{public}@",
              nameOf(state.navigationState, {"NOT_NAVIGATING", "PROCEEDING_TO_ROUTE", "ON_ROUTE", "OFF_ROUTE", "BAD_ROUTE",
                                             "RECALCULATING", "END_OF_ROUTE", "END_OF_LEG", "OUTSIDE_NAVIGABLE_AREA"})
                  .c_str());
    QJC_DEBUG("QJC: Transport Type   : %{private}@", transportName(state.trackedTransportType).c_str());
}
