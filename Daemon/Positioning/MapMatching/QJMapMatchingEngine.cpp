#include "Daemon/Positioning/MapMatching/QJMapMatchingEngine.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Shared/Intersilo/QJSilo.h"

void QJMapMatchingEngineBase::reset() {
    std::lock_guard<std::mutex> lock(fLock);
    ++fState.resets;
}

void QJMapMatchingEngineBase::stop() {
    std::lock_guard<std::mutex> lock(fLock);
    fState.running = false;
}

void QJMapMatchingEngineBase::start() {
    std::lock_guard<std::mutex> lock(fLock);
    fState.running = true;
}

bool QJMapMatchingEngineBase::match(const QJDaemonLocation&, QJDaemonLocationPrivate&) {
    std::lock_guard<std::mutex> lock(fLock);
    ++fState.matchRequests;
    return false;
}

void QJMapMatchingEngineBase::setForceNetworkUsage(bool force) {
    std::lock_guard<std::mutex> lock(fLock);
    fState.forceNetworkUsage = force;
}

void QJMapMatchingEngineBase::setDisallowNetworkUsage(bool disallow) {
    std::lock_guard<std::mutex> lock(fLock);
    fState.disallowNetworkUsage = disallow;
}

void QJMapMatchingEngineBase::motionActivity(double time, const QJMotionActivity& activity) {
    std::lock_guard<std::mutex> lock(fLock);
    fState.lastActivity = activity;
    fState.lastActivityTime = time;
}

void QJMapMatchingEngineBase::gnssSignalQuality(int32_t quality, double) {
    std::lock_guard<std::mutex> lock(fLock);
    fState.signalQuality = quality;
}

void QJMapMatchingEngineBase::setVerboseLogging(bool verbose) {
    std::lock_guard<std::mutex> lock(fLock);
    fState.verboseLogging = verbose;
}

QJMapMatchingEngineBase::State QJMapMatchingEngineBase::state() const {
    std::lock_guard<std::mutex> lock(fLock);
    return fState;
}

QJMapMatchingEngine::QJMapMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe,
                                         std::string geometryName)
    : fUniverse(std::move(universe)), fGeometryName(std::move(geometryName)) {}

bool QJMapMatchingEngine::matchPropagatedCoordinates(QJLocationProvider_Type::NotificationData&) {
    std::lock_guard<std::mutex> lock(fLock);
    ++fState.matchRequests;
    return false;
}

void QJMapMatchingEngine::setFullSnapEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(fLock);
    fState.fullSnapEnabled = enabled;
}

void QJMapMatchingEngine::setRouteHints(const std::vector<uint64_t>& hints, double) {
    std::lock_guard<std::mutex> lock(fLock);
    fState.routeHints = hints;
}

void QJMapMatchingEngine::setGpsAssistantHasClients(int32_t notification, bool hasClients) {
    if (notification != 0 && notification != 1 && notification != 4 && notification != 5)
        return;
    std::lock_guard<std::mutex> lock(fLock);
    fState.assistantClients[notification] = hasClients;
}

void QJMapMatchingEngine::fillMetric(QJMapMatchingMetric& metric) const {
    std::lock_guard<std::mutex> lock(fLock);
    metric["mapMatchingRequests"] = fState.matchRequests;
    metric["mapMatchingMatched"] = 0;
}

QJOutdoorMatchingEngine::QJOutdoorMatchingEngine(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

void QJOutdoorMatchingEngine::prepare(const QJDaemonLocation&, QJDaemonLocationPrivate&) {}

QJMapRouteHintController& QJMapRouteHintController::instance() {
    static QJMapRouteHintController* controller = new QJMapRouteHintController();
    return *controller;
}

int QJMapRouteHintController::registerCallback(const std::shared_ptr<QJSilo>& silo, Callback callback) {
    bool disabled = false;
    QJDaemonSettings::instance()->get("DisableMapMatchingRouteHints", disabled);
    if (disabled || !silo || !callback)
        return 0;
    std::lock_guard<std::mutex> lock(fLock);
    int number = ++fLastNumber;
    fListeners[number] = Listener{silo, std::make_shared<Callback>(std::move(callback))};
    return number;
}

void QJMapRouteHintController::unregisterCallback(int number) {
    std::lock_guard<std::mutex> lock(fLock);
    fListeners.erase(number);
}

void QJMapRouteHintController::postRouteHints(const std::vector<uint64_t>& hints) {
    std::lock_guard<std::mutex> lock(fLock);
    for (auto& [number, listener] : fListeners)
        if (auto silo = listener.silo.lock())
            silo->async([callback = listener.callback, hints] { (*callback)(hints); });
}
