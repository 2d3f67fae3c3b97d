/*
 * Recognises a run from step cadence alone, outside sessions. Step entries arrive at
 * onStepNotification, which keeps them in a sliding window, drops old ones and adds up the time at
 * running cadence. Once that time suffices, fHasRun stays set and further entries are ignored
 * until syncgetCompanionOnlyNoGPSRun takes the result.
 */
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTX.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJRunningAggregatorMTX::QJRunningAggregatorMTX()
    : QJIntersiloService(&QJRunningAggregatorMTXServiceProtocol::protocolDescriptor(),
                         &QJRunningAggregatorMTXClientProtocol::protocolDescriptor()) {}

QJRunningAggregatorMTX::~QJRunningAggregatorMTX() = default;

QJSiloRef QJRunningAggregatorMTX::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJRunningAggregatorMTXSilo");
    return silo;
}

void QJRunningAggregatorMTX::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJRunningAggregatorMTX::registerServiceClass() {
    QJRegisterServiceClass<QJRunningAggregatorMTX>("QJRunningAggregatorMTX");
}

void QJRunningAggregatorMTX::beginService() {
    fHasRun = false;
    fInSession = false;
    fStepCountClient.reset();
    // Without a client no entries arrive, so on other devices, or with the step service disabled,
    // the result stays false.
    if (!QJPlatformInfo::isWatchCompanion() || !vendor() ||
        !vendor()->isServiceEnabled(QJStepCountNotifier_Type::kServiceName))
        return;
    fStepCountClient = QJStepCountNotifier_Type::Client::create(
        [](int, const QJStepCountNotifier_Type::Notification& n,
           const QJStepCountNotifier_Type::NotificationData& d,
           void* context) { static_cast<QJRunningAggregatorMTX*>(context)->onStepNotification(n, d.entry); },
        this, universe());
    fStepCountClient->registerForNotification(QJStepCountNotifier_Type::kNotificationStepCountEntry);
}

void QJRunningAggregatorMTX::endService() {
    fStepCountClient.reset();
}

void QJRunningAggregatorMTX::updateSession(int32_t session) {
    // Zero means no session. The window is left alone here; the next step entry clears it.
    fInSession = session != 0;
}

bool QJRunningAggregatorMTX::syncgetCompanionOnlyNoGPSRun() {
    const bool hasRun = fHasRun;
    // Reading consumes the result, so a run is handed out once and detection resumes.
    fHasRun = false;
    return hasRun;
}

void QJRunningAggregatorMTX::onStepNotification(int32_t notification, const QJStepCountEntry& entry) {
    if (notification != QJStepCountNotifier_Type::kNotificationStepCountEntry || fHasRun)
        return;
    // A session or an odometer distance discards the collected cadence, so time from before it
    // does not count later.
    if (fInSession || entry.isOdometerDistance)
        clearStepArray();
    else
        fStepWindow.emplace_back(entry.startTime, entry.currentCadence);
    const double now = PVAbsoluteTimeGetCurrent();
    ageOutStepArray(now);
    checkForRunningThreshold(now);
}

void QJRunningAggregatorMTX::ageOutStepArray(double now) {
    // Stops at the first entry young enough, which relies on entries arriving in order of start
    // time. One exactly kWindowSeconds old stays.
    while (!fStepWindow.empty() && now - fStepWindow.front().first > kWindowSeconds)
        fStepWindow.pop_front();
}

void QJRunningAggregatorMTX::checkForRunningThreshold(double now) {
    double running = 0;
    for (size_t i = 0; i < fStepWindow.size(); ++i)
        if (fStepWindow[i].second >= kRunningCadence)
            running += (i + 1 < fStepWindow.size() ? fStepWindow[i + 1].first : now) - fStepWindow[i].first;
    if (running >= kRunSeconds)
        fHasRun = true;
}
