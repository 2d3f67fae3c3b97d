#include "Daemon/Shared/BTA/QJBTA.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/BTA/QJBTAProtocol.h"
#include "Daemon/Shared/BTA/QJBackgroundTaskAgent.h"
#include "Platform/BackgroundTask/PVBackgroundTaskScheduler.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

#define QJ_BTA_LOG(type, level, format, ...)                                                                 \
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), (type), (level), format __VA_OPT__(, ) __VA_ARGS__)

namespace {

using Type = QJBTA_Type;

// The window the scheduler may pick a time in: 10.8 to 13.2 hours around the nominal 12.
constexpr double kWindowStartDelay = 5;
constexpr double kNominalWindow = 43200;
constexpr double kSmallWindowEnd = 38880;
constexpr int64_t kUserContextValue = 0xBADC0FEE;
constexpr double kRequiredBatteryLevelValue = 20;
constexpr int64_t kPowerOptimisationLevelValue = 2;

std::mutex gSharedMutex;
// Kept for the life of the process and never destroyed at exit: its mutex belongs to the silo, which the
// exiting thread is not on.
std::shared_ptr<QJBTA>& shared() {
    static auto* sShared = new std::shared_ptr<QJBTA>;
    return *sShared;
}

std::string describeRecord(const PVDictionaryRef& record) {
    std::string text;
    if (!record || !PVJSONWrite(record, text))
        return "(null)";
    return text;
}

} // namespace

std::shared_ptr<QJBTA> QJBTA::sharedInstance(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    std::lock_guard<std::mutex> lock(gSharedMutex);
    // One that was shut down refuses every client: a vendor started afresh (tests) gets a new one.
    std::shared_ptr<QJBTA>& bta = shared();
    if (!bta || bta->isShutdown())
        bta = std::make_shared<QJBTA>(universe);
    return bta;
}

QJBTA::QJBTA(const std::shared_ptr<QJIntersiloUniverse>& universe) : Type::Notifier(Type::kServiceName, universe) {
    QJDaemonSettings::instance()->getExact("IsUseBTA", fIsUseBTA);
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: fIsUseBTA, %d", fIsUseBTA);
    removeJob(kJobSmall);
    removeJob(kJobLarge);
    removeJob(kJobRealtime);
}

std::string QJBTA::notificationName(Notification n) {
    return std::to_string(n);
}

PVDictionaryRef QJBTA::criteriaFor(bool isSmall, bool isRealtime, double now) {
    using namespace PVBackgroundTaskKeys;
    const double end = isRealtime ? now + 1.1 * kNominalWindow
                       : isSmall  ? now + kSmallWindowEnd
                                  : now + kNominalWindow;
    PVDictionary::Map m{
        {kCellularAllowed, PVBoolean::create(isRealtime || isSmall)},
        {kNetworkRequired, PVBoolean::create(true)},
        {kWindowStartTime, PVNumber::createDouble(now + kWindowStartDelay)},
        {kWindowEndTime, PVNumber::createDouble(end)},
        {kWindowAdjustTime, PVBoolean::create(true)},
        {kUserContext, PVNumber::createSInt64(kUserContextValue)},
        {kAllowedDuringVoiceCall, PVBoolean::create(false)},
        {kAllowedDuringRoaming, PVBoolean::create(true)},
    };
    if (!isRealtime) {
        m[kRequiredBatteryLevel] = PVNumber::createDouble(kRequiredBatteryLevelValue);
        m[kPowerOptimisationLevel] = PVNumber::createSInt64(kPowerOptimisationLevelValue);
    }
    return PVDictionary::create(std::move(m));
}

bool QJBTA::removeJob(const std::string& jobName) {
    MutexLock lock(mutex());
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: removeJob, jobName, %{public}s", jobName.c_str());
    QJBackgroundTaskAgent::sharedAgent().removeJobForName(jobName);
    return true;
}

bool QJBTA::setJob(const std::string& jobName, const PVDictionaryRef& criteria) {
    MutexLock lock(mutex());
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: setJob, jobName, %{public}s, jobHandler, %p", jobName.c_str(),
               static_cast<const void*>(criteria.get()));
    QJBackgroundTaskAgent::sharedAgent().setJob(criteria, jobName);
    return true;
}

bool QJBTA::attachJob(const std::string& jobName, Handler handler, const PVDispatchQueueRef& queue) {
    MutexLock lock(mutex());
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: attachJob, jobName, %{public}s, jobDictionary, %p", jobName.c_str(),
               static_cast<const void*>(&handler));
    QJBackgroundTaskAgent::sharedAgent().attachName(
        jobName,
        [handler = std::move(handler)](const char* name, const PVDictionaryRef& record) {
            QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: calling job handler, szJobName, %{public}s", name);
            handler(name, record);
        },
        queue);
    return true;
}

PVDictionaryRef QJBTA::copyJob(const std::string& jobName) {
    MutexLock lock(mutex());
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: getJob, jobName, %{public}s", jobName.c_str());
    return QJBackgroundTaskAgent::sharedAgent().copyJobForName(jobName);
}

bool QJBTA::registerForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: registerForNotificationInternal, notificaiton, %d", n);
    if (n != Type::kNotificationConnectionState) {
        QJ_BTA_LOG(kPVLogTypeFault, 0, "BTA: unknown notification, %{public}d", n);
        return true;
    }
    QJ_BTA_LOG(kPVLogTypeDefault, 2,
               "BTA: registerForNotificationInternal, notificaiton, %d, kNotificationConnectionState, "
               "fIsMonitoringActive, %d",
               n, fIsMonitoringActive);
    startMonitoringAll();
    return true;
}

bool QJBTA::unregisterForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: unregisterForNotificationInternal, notificaiton, %d", n);
    auto* clients = registrationsFor(Type::kNotificationConnectionState);
    if (!clients || clients->empty())
        stopMonitoringAll();
    return true;
}

bool QJBTA::startMonitoringAll() {
    MutexLock lock(mutex());
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: startMonitoringAll");
    const bool small = startMonitoring(true, false);
    const bool realtime = startMonitoring(true, true);
    const bool large = startMonitoring(false, false);
    const bool isActive = small && realtime && large;
    fIsMonitoringActive = isActive;
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: startMonitoringAll, isActive, %d, fIsMonitoringActive, %d", isActive,
               fIsMonitoringActive);
    return true;
}

bool QJBTA::startMonitoring(bool isSmall, bool isRealtime) {
    MutexLock lock(mutex());
    if (!fIsUseBTA)
        return false;
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: startMonitoring, isSmall, %d, isRealtime, %d", isSmall, isRealtime);
    const double now = PVAbsoluteTimeGetCurrent();
    const char* name = isRealtime ? kJobRealtime : isSmall ? kJobSmall : kJobLarge;
    bool& flag = isRealtime ? fIsOkToDownloadRealtime : isSmall ? fIsOkToDownloadSmall : fIsOkToDownloadLarge;
    PVDictionaryRef criteria = criteriaFor(isSmall, isRealtime, now);
    flag = false;
    setJob(name, criteria);
    // The handler reaches the service through the vendor, never this object: callbacks may outlive it.
    std::shared_ptr<QJIntersiloUniverse> universe = this->universe();
    attachJob(
        name,
        [universe](const char* jobName, const PVDictionaryRef& record) {
            QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: callback received, name, %{public}s, desc, %{public}s",
                       jobName, describeRecord(record).c_str());
            // A late callback must not make the service anew on a vendor that retired it.
            if (!universe->vendor()->isServiceRunning(Type::kServiceName))
                return;
            auto proxy = universe->vendor()->proxyForService<QJBTAProtocol>(Type::kServiceName);
            if (!proxy)
                return;
            const std::string name = jobName;
            proxy->syncgetDoSyncOnBTA([name, record](QJBTA& bta) { bta.startMonitoring_response(name, record); });
        },
        PVDispatchQueue::main());
    if (copyJob(name))
        return true;
    QJ_BTA_LOG(kPVLogTypeFault, 0, "BTA: startMonitoring, failed to get the job, %{public}s", name);
    return false;
}

bool QJBTA::startMonitoring_response(const std::string& jobName, const PVDictionaryRef& record) {
    MutexLock lock(mutex());
    if (!fIsUseBTA)
        return true;
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: startMonitoring_response, jobName, %{public}s", jobName.c_str());
    int64_t status = 0;
    bool expired = false;
    if (record) {
        if (auto s = record->valueForKeyAs<PVNumber>(PVBackgroundTaskKeys::kStatus))
            s->getSInt64(status);
        if (auto e = record->valueForKeyAs<PVBoolean>(PVBackgroundTaskKeys::kExpired))
            expired = e->value();
    }
    bool satisfied = false;
    switch (status) {
    case kPVBackgroundTaskStatusNotCreated:
        QJ_BTA_LOG(
            kPVLogTypeDefault, 2,
            "BTA: startMonitoring_response, Failed to create job named, name, %{public}s, desc, %{public}s",
            jobName.c_str(), describeRecord(record).c_str());
        break;
    case kPVBackgroundTaskStatusSatisfied:
        satisfied = true;
        break;
    case kPVBackgroundTaskStatusExpired:
        expired = true;
        break;
    default:
        QJ_BTA_LOG(kPVLogTypeFault, 0,
                   "BTA: startMonitoring_response, unknown job state , %{public}d, name, %{public}s",
                   static_cast<int>(status), jobName.c_str());
        break;
    }
    NotificationData data;
    data.wasOkToDownloadSmall = fIsOkToDownloadSmall;
    data.wasOkToDownloadLarge = fIsOkToDownloadLarge;
    data.wasOkToDownloadRealtime = fIsOkToDownloadRealtime;
    if (jobName == kJobRealtime)
        fIsOkToDownloadRealtime = satisfied;
    else if (jobName == kJobLarge)
        fIsOkToDownloadLarge = satisfied;
    else if (jobName == kJobSmall)
        fIsOkToDownloadSmall = satisfied;
    else
        QJ_BTA_LOG(kPVLogTypeFault, 0, "BTA: startMonitoring_response, invalid job name, %{public}s", jobName.c_str());
    data.isOkToDownloadSmall = fIsOkToDownloadSmall;
    data.isOkToDownloadLarge = fIsOkToDownloadLarge;
    data.isOkToDownloadRealtime = fIsOkToDownloadRealtime;
    auto* clients = registrationsFor(Type::kNotificationConnectionState);
    const bool shouldMonitorConditions = clients && !clients->empty();
    QJ_BTA_LOG(kPVLogTypeDefault, 2,
               "BTA: startMonitoring_response, jobName, %{public}s, isSatisfied, %d, isExpired, %d, shouldMonitorConditions, %d",
               jobName.c_str(), satisfied, expired, shouldMonitorConditions);
    if (!shouldMonitorConditions) {
        // The last client's departure removed the jobs; this callback was already on its way. Its flag must
        // neither stay set nor be kept for the next first client, whose jobs start afresh.
        stopMonitoringAll();
        return true;
    }
    // Only the three known names are scheduled again; an unknown one was logged above.
    if (expired && (jobName == kJobRealtime || jobName == kJobSmall || jobName == kJobLarge))
        startMonitoring(jobName == kJobSmall || jobName == kJobRealtime, jobName == kJobRealtime);
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: nofication, kNotificationConnectionState, small, %d, large, %d, realtime, %d",
               data.isOkToDownloadSmall, data.isOkToDownloadLarge, data.isOkToDownloadRealtime);
    notifyClientsWithData(Type::kNotificationConnectionState, data, true);
    return true;
}

bool QJBTA::stopMonitoringAll() {
    MutexLock lock(mutex());
    if (!fIsUseBTA)
        return true;
    QJ_BTA_LOG(kPVLogTypeDefault, 2, "BTA: stopMonitoringAll");
    removeJob(kJobSmall);
    removeJob(kJobLarge);
    removeJob(kJobRealtime);
    fIsMonitoringActive = false;
    fIsOkToDownloadSmall = false;
    fIsOkToDownloadLarge = false;
    fIsOkToDownloadRealtime = false;
    // The kept payload spoke of the jobs just removed: a client of a later start must not hear it.
    clearLastNotificationData(Type::kNotificationConnectionState);
    return true;
}

bool QJBTA::isOkToDownloadSmall() {
    MutexLock lock(mutex());
    return fIsOkToDownloadSmall;
}
bool QJBTA::isOkToDownloadLarge() {
    MutexLock lock(mutex());
    return fIsOkToDownloadLarge;
}
bool QJBTA::isOkToDownloadRealtime() {
    MutexLock lock(mutex());
    return fIsOkToDownloadRealtime;
}
