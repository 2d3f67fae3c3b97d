#pragma once
// QJRouteListener: tells its delegate when a public-transit route starts (with its expected duration
// and a coordinate) and when it ends. It keeps the last report, so that a delegate that was suspended
// can have it repeated (notifyFromLastInfo), and reports nothing while disabled.
//
// The platform's navigation state, which the listener follows, does not exist here: whoever stands for
// it (tests, a later navigation service) calls routeStarted and routeEnded on the listener's silo.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <memory>
#include <optional>

class QJSilo;

namespace QJIRouteListener {
class INotifier {
public:
    virtual ~INotifier() = default;
    virtual void onStartTransitRoute(double expectedDuration, QJClientLocationCoordinate coordinate) = 0;
    virtual void onEndTransitRoute() = 0;
};
} // namespace QJIRouteListener

class QJRouteListener {
public:
    // The delegate is not owned and must outlive the listener; everything runs on silo.
    QJRouteListener(std::shared_ptr<QJSilo> silo, QJIRouteListener::INotifier* delegate);

    void enable() { fEnabled = true; }
    void disable() { fEnabled = false; }
    bool isEnabled() const { return fEnabled; }
    // Forgets the last report.
    void clearDavezadaZata() { fLast.reset(); }
    // Repeats the last report to the delegate (nothing when disabled or without one).
    void notifyFromLastInfo();

    // What the navigation state reports.
    void routeStarted(double expectedDuration, QJClientLocationCoordinate coordinate);
    void routeEnded();

private:
    struct Report {
        bool started = false;
        double expectedDuration = 0;
        QJClientLocationCoordinate coordinate{};
    };
    void deliver(const Report& report);

    std::shared_ptr<QJSilo> fSilo;
    QJIRouteListener::INotifier* fDelegate;
    bool fEnabled = false;
    std::optional<Report> fLast;
};
