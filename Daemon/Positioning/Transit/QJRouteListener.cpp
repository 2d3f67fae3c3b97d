#include "Daemon/Positioning/Transit/QJRouteListener.h"

#include "Shared/Intersilo/QJSilo.h"

QJRouteListener::QJRouteListener(std::shared_ptr<QJSilo> silo, QJIRouteListener::INotifier* delegate)
    : fSilo(std::move(silo)), fDelegate(delegate) {}

void QJRouteListener::notifyFromLastInfo() {
    if (fLast)
        deliver(*fLast);
}

void QJRouteListener::routeStarted(double expectedDuration, QJClientLocationCoordinate coordinate) {
    fLast = Report{true, expectedDuration, coordinate};
    deliver(*fLast);
}

void QJRouteListener::routeEnded() {
    fLast = Report{false, 0, {}};
    deliver(*fLast);
}

void QJRouteListener::deliver(const Report& report) {
    if (!fEnabled || !fDelegate)
        return;
    if (report.started)
        fDelegate->onStartTransitRoute(report.expectedDuration, report.coordinate);
    else
        fDelegate->onEndTransitRoute();
}
