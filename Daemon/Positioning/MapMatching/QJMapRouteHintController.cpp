/*
 * Passes route hints from whichever thread reports them to callbacks on other silos. One mutex
 * guards the listener list and is held while a hint is queued, so concurrent hints are queued in
 * the same order for every listener.
 */
#include "Daemon/Positioning/MapMatching/QJMapRouteHintController.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"
#include "Shared/Intersilo/QJSilo.h"

QJMapRouteHintController& QJMapRouteHintController::instance() {
    static QJMapRouteHintController* controller = new QJMapRouteHintController(); // lives until the end
    return *controller;
}

QJMapRouteHintController::QJMapRouteHintController() {
    QJDaemonSettings::instance()->getExact("DisableMapMatchingRouteHints", fDisabled);
    QJMM_DEBUG("QJMM, DisableMapMatchingRouteHints, %{public}d", int(fDisabled));
}

QJMapRouteHintController::~QJMapRouteHintController() = default;

void QJMapRouteHintController::registerCallback(const std::shared_ptr<QJSilo>& silo, Callback callback) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fDisabled || !silo || !callback)
        return;
    fListeners.push_back({silo, std::move(callback)});
}

void QJMapRouteHintController::setRouteHint(const RouteHint& hint) {
    std::lock_guard<std::mutex> lock(fMutex);
    if (fDisabled)
        return;
    // A listener whose silo has gone is skipped. The lambda owns copies of callback and hint, so
    // it depends on neither the list nor the caller's argument.
    for (const Listener& listener : fListeners)
        if (auto silo = listener.silo.lock())
            silo->async([callback = listener.callback, hint] { callback(hint); });
}
