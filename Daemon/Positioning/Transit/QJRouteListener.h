#pragma once
// QJRouteListener: the delegate of the platform's navigation listener (Platform/MapData/
// PVNavigationListener.h). It tells its owner when a public-transit route starts (with the travel time
// left and the route's destination, or origin) and when it ends: a transit route summary starts it; a
// summary of another transport type, a guidance state other than tracking, or a replay
// (notifyFromLastInfo) after its travel time has passed ends it. Everything else it receives is only
// logged (the Position category, coordinates private). Runs on its owner's silo only; the navigation
// listener delivers there.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/MapData/PVNavigationListener.h"

#include <memory>

class QJSilo;

namespace QJIRouteListener {
class INotifier {
public:
    virtual ~INotifier() = default;
    virtual void onStartTransitRoute(double expectedDuration, const QJClientLocationCoordinate& coordinate) = 0;
    virtual void onEndTransitRoute() = 0;
};
} // namespace QJIRouteListener

class QJRouteListener : public PVNavigationListenerDelegate {
public:
    // The delegate is not owned and must outlive the listener; everything runs on silo.
    QJRouteListener(std::shared_ptr<QJSilo> silo, QJIRouteListener::INotifier* delegate);
    ~QJRouteListener() override;

    // Becomes the navigation listener's delegate and asks for the current route, transit route and
    // guidance state. Enabling an enabled listener is a broken invariant.
    void enable();
    void disable();
    bool isEnabled() const { return fEnabled; }
    // Forgets the transit route without notifying.
    void clearDavezadaZata();
    // Replays the stored state: the route with the travel time left, or its end.
    void notifyFromLastInfo();

    void didUpdateRouteSummary(const PVNavigationRouteSummary& summary) override;
    void didUpdateTransitSummary(const PVNavigationTransitSummary& summary) override;
    void didUpdateGuidanceState(const PVNavigationGuidanceState& state) override;

    static void logRoute(const PVNavigationRouteSummary& summary);
    static void logTransitRoute(const PVNavigationTransitSummary& summary);
    static void logState(const PVNavigationGuidanceState& state);

    double lastEtaInSeconds() const { return fLastEtaInSeconds; }
    const QJClientLocationCoordinate& lastCoordinate() const { return fLastCoordinate; }

private:
    bool fEnabled = false;
    std::shared_ptr<PVNavigationListener> fNavigationListener;
    double fLastEtaInSeconds = -1;
    double fLastEtaAbsTime = 0;
    QJClientLocationCoordinate fLastCoordinate{-1, -1};
    QJIRouteListener::INotifier* fParentNotifier;
    std::shared_ptr<QJSilo> fSilo;
};
