/*
 * Vacuums the SQLite databases from two triggers that meet in vacuumEncryptionClass(): a debounce
 * timer armed by client manager notifications, and background activities run by the scheduler. A
 * vacuum that fails goes to retryActivityForEncryptionClass(), which changes the criteria of the
 * activity stored for that class, so an activity must have checked in before a retry can be
 * arranged. The timer, the delayed half of a full vacuum and the activity handling all run on one
 * dispatch silo, which serializes their use of the timer and the activity map.
 */
#include "Daemon/Core/PrivacyManager/QJPrivacyManager.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <optional>

namespace {

constexpr const char* kActivityPrefix = "QJPrivacyManager";

PVLogRef privacyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

// One silo for the whole process, made at the first call. getSilo() hands out this same silo, so
// work a caller puts on it is ordered with the timer and the activity handlers.
std::shared_ptr<QJDispatchSilo> dispatchSilo() {
    static std::shared_ptr<QJDispatchSilo> sSilo = QJDispatchSilo::create("QJPrivacyManagerSilo");
    return sSilo;
}

// The context is the plain pointer given to Client::create() in beginService(), so the client must
// not outlive the service; endService() drops it for that reason.
void onClientManagerCallback(int, const QJClientManager_Type::Notification& notification,
                             const QJClientManager_Type::NotificationData& data, void* context) {
    static_cast<QJPrivacyManager*>(context)->onClientManagerNotification(notification, data);
}

// Returns a changed copy and leaves the given criteria as they are; they must not be null. A delay
// of 0 removes the delay key, and an empty classB keeps whatever flag is there. For example, (300,
// nullopt) sets a delay of 300 and leaves the class-B flag alone, while (0, false) removes the
// delay and writes false.
PVDictionaryRef withCriteria(const PVDictionaryRef& criteria, double delay, std::optional<bool> classB) {
    auto changed = PVMutableDictionary::createCopy(*criteria);
    if (delay > 0)
        changed->setValue(PVBackgroundActivityCriteria::kDelay, PVNumber::createDouble(delay));
    else
        changed->removeValue(PVBackgroundActivityCriteria::kDelay);
    if (classB)
        changed->setValue(PVBackgroundActivityCriteria::kRequiresClassB, PVBoolean::create(*classB));
    return PVDictionary::createCopy(*changed);
}

// Null criteria, a missing key and a value that is not a boolean all count as not required.
bool requiresClassB(const PVDictionaryRef& criteria) {
    auto flag = criteria
                    ? PVCast<PVBoolean>(criteria->valueForKey(PVBackgroundActivityCriteria::kRequiresClassB))
                    : nullptr;
    return flag && flag->value();
}

} // namespace

QJPrivacyManager::QJPrivacyManager()
    : QJIntersiloService(&QJPrivacyManagerProtocol::protocolDescriptor(),
                         &QJPrivacyManagerClientProtocol::protocolDescriptor()) {}

QJPrivacyManager::~QJPrivacyManager() = default;

QJSiloRef QJPrivacyManager::getSilo() {
    return dispatchSilo();
}

void QJPrivacyManager::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJPrivacyManager::beginService() {
    // Readiness is measured from here: isReadyToVacuumEncryptionClass() compares the time since
    // this moment with kReadySeconds.
    fTimeStarted = PVMachContinuousTime();
    QJDaemonSettings::instance()->getExact("DisableQJPrivacyManager", fDisabled);
    // A disabled service still registers and checks in its activities. The flag is tested where a
    // vacuum would be scheduled or run by an activity; vacuumAll() does not test it.
    if (fDisabled)
        PVLOG_DEFAULT(privacyLog(), "#warning QJPrivacyManager is disabled by defaults write!");
    fClientManagerClient =
        QJClientManager_Type::Client::create("QJPrivacyManager", &onClientManagerCallback, this, universe());
    fClientManagerClient->registerForNotification(QJClientManager_Type::kNotificationClientsReset);
    fClientManagerClient->registerForNotification(
        QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    // onActivity() takes these identifiers apart again at the dot, so the prefix, the dot and the
    // class letter have to stay in step with it.
    for (const char* encryptionClass : {"B", "C", "D"})
        checkInForActivityWithIdentifier(std::string(kActivityPrefix) + "." + encryptionClass);
}

void QJPrivacyManager::endService() {
    fClientManagerClient.reset();
    // The timer's handler holds a plain this, so a pending vacuum is cancelled here rather than
    // left to fire on a service that has ended.
    if (fDeferVacuum) {
        fDeferVacuum->cancel();
        fDeferVacuum.reset();
    }
}

void QJPrivacyManager::onClientManagerNotification(QJClientManager_Type::Notification notification,
                                                   const QJClientManager_Type::NotificationData& data) {
    if (!valid()) {
        PVLOG_ERROR(
            privacyLog(),
            "QJISP bug: QJPrivacyManager still receiving messages after invalidation by the service vendor");
        return;
    }
    // A reset schedules a vacuum whatever its data. For the status notification, second == 1 means
    // location services are on, which schedules nothing; other values do.
    if (notification == QJClientManager_Type::kNotificationClientsReset)
        scheduleVacuumWithReason("ResetLocationPrivacy");
    else if (notification == QJClientManager_Type::kNotificationLocationServicesEnabledStatus &&
             data.second != 1)
        scheduleVacuumWithReason("LocationServicesStatus");
}

// Debounces: each call moves the one pending vacuum to 30 s from now. Events at 0 s and 20 s give
// a single vacuum at about 50 s, and events that keep coming less than 30 s apart keep pushing it
// back.
void QJPrivacyManager::scheduleVacuumWithReason(const std::string& reason) {
    PVLOG_DEBUG(privacyLog(), "{\"msg%{public}.0s\":\"QJ: Scheduling vacuum\", \"event\":\"activity\"}", "");
    PVLOG_DEFAULT(privacyLog(),
                  "{\"msg%{public}.0s\":\"Scheduling vacuum\", \"reason\":%{public, location:escape_only}s}",
                  "", reason.c_str());
    if (fDisabled) {
        PVLOG_DEFAULT(privacyLog(), "#warning Not vacuuming due to defaults-based disablement");
        return;
    }
    const PVDispatchTime deadline = PVDispatchTimeAfter(PVSecondsToNanoseconds(kDebounceSeconds));
    const uint64_t leeway = uint64_t(PVSecondsToNanoseconds(1));
    // A set fDeferVacuum means a vacuum is pending. Only its deadline moves; the handler installed
    // at creation stays.
    if (fDeferVacuum) {
        PVLOG_DEFAULT(privacyLog(), "Deferring previously scheduled vacuum");
        fDeferVacuum->setTimer(deadline, 0, leeway);
        return;
    }
    fDeferVacuum = PVDispatchTimerSource::create(dispatchSilo()->queue());
    fDeferVacuum->setEventHandler([this] {
        // Emptying the field before the vacuum lets a later event create a new timer instead of
        // rearming this cancelled one. The cancel also makes one arming give one vacuum.
        if (auto timer = std::move(fDeferVacuum))
            timer->cancel();
        vacuumAll();
    });
    fDeferVacuum->setTimer(deadline, 0, leeway);
    fDeferVacuum->resume();
}

// Vacuums B at once and D after kFullVacuumGapSeconds. The halves are independent: a failed B
// arranges its own retry and D still follows. Neither the ready time nor the disabled flag is
// looked at here.
void QJPrivacyManager::vacuumAll() {
    PVLOG_DEFAULT(privacyLog(), "Vacuuming all");
    if (!vacuumEncryptionClass("B"))
        retryActivityForEncryptionClass("B", kRetryFailed);
    // The service may be retired (and freed) within that second: the second half is then left undone.
    std::weak_ptr<QJIntersiloService> weakSelf = weak_from_this();
    // Waiting through the silo instead of sleeping leaves it free for other work between the
    // halves.
    dispatchSilo()->afterInterval(kFullVacuumGapSeconds, [weakSelf] {
        auto self = std::dynamic_pointer_cast<QJPrivacyManager>(weakSelf.lock());
        // A retired service may still be kept alive by someone else's reference, so finding the
        // object is not enough; it must also be valid.
        if (!self || !self->valid())
            return;
        if (!vacuumEncryptionClass("D"))
            self->retryActivityForEncryptionClass("D", kRetryFailed);
    });
}

bool QJPrivacyManager::vacuumEncryptionClass(const std::string& encryptionClass) {
    PVLOG_DEFAULT(privacyLog(),
                  "{\"msg%{public}.0s\":\"Vacuuming database\", \"class\":%{public, location:escape_only}s}",
                  "", encryptionClass.c_str());
    QJSqliteDatabase::SqliteProperties properties;
    // The protection and persistence pair selects the database: B and C each have their own cache
    // database, while D is the consolidated one, opened with no protection.
    if (encryptionClass == "B") {
        properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
        properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    } else if (encryptionClass == "C") {
        properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
        properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    } else if (encryptionClass == "D") {
        properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
        properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated;
    } else {
        // Ends the process. The empty class that onActivity() derives from an identifier without a
        // dot would end up here too.
        PVAssertFail(__FILE__, __LINE__, "vacuumEncryptionClass", "false", "Unexpected encryption class");
    }
    QJSqliteDatabase database(properties);
    // vacuum() is reached only when the database opened, so false covers both failures and callers
    // cannot tell them apart.
    return database.isOpen() && database.vacuum();
}

void QJPrivacyManager::checkInForActivityWithIdentifier(const std::string& identifier) {
    // The handler holds the service weakly, so a checked-in activity does not keep it alive, and a
    // call that comes after it is freed does nothing.
    std::weak_ptr<QJIntersiloService> weakSelf = weak_from_this();
    PVBackgroundActivityScheduler::checkIn(
        identifier, [weakSelf, identifier](const PVBackgroundActivityRef& activity) {
            auto self = std::dynamic_pointer_cast<QJPrivacyManager>(weakSelf.lock());
            if (!self)
                return;
            // The captures by reference hold because sync() returns only after onActivity() has
            // finished.
            dispatchSilo()->sync([&] { self->onActivity(activity, identifier); });
        });
}

void QJPrivacyManager::onActivity(const PVBackgroundActivityRef& activity, const std::string& identifier) {
    PVLOG_DEBUG(privacyLog(),
                "{\"msg%{public}.0s\":\"QJ: QJPrivacyManager activity handler\", \"event\":\"activity\"}",
                "");
    const int state = activity->state();
    PVLOG_DEFAULT(privacyLog(),
                  "{\"msg%{public}.0s\":\"QJPrivacyManager activity handler\", \"identifier\":%{public, "
                  "location:escape_only}s, \"state\":%{public}d}",
                  "", identifier.c_str(), state);
    // In "QJPrivacyManager.B" the dot is at 16, which gives the 16-character prefix and the class
    // "B". Without a dot the whole identifier is compared with the prefix and the class is empty.
    const size_t dot = identifier.find('.');
    PV_ASSERT_MSG(identifier.substr(0, dot) == kActivityPrefix, "Unexpected activity identifier");
    const std::string encryptionClass = dot == std::string::npos ? "" : identifier.substr(dot + 1);
    switch (state) {
    case kPVBackgroundActivityStateCheckIn:
        // Retries look the activity up here by class; a repeated check-in replaces the earlier
        // one.
        fActivities[encryptionClass] = activity;
        return;
    case kPVBackgroundActivityStateRun: {
        // Tested before readiness, so a disabled service leaves the activity's criteria untouched
        // instead of asking for a retry.
        if (fDisabled) {
            PVLOG_DEFAULT(privacyLog(), "#warning Not vacuuming due to defaults-based disablement");
            return;
        }
        if (!isReadyToVacuumEncryptionClass(encryptionClass)) {
            retryActivityForEncryptionClass(encryptionClass, kRetryNotReady);
            return;
        }
        if (vacuumEncryptionClass(encryptionClass)) {
            // The class-B requirement guarded this run; now that it ran, the next one needs no more.
            const PVDictionaryRef criteria = activity->copyCriteria();
            // requiresClassB() is false for null criteria, so withCriteria() is never given null
            // here. Delay 0 also removes the 4-hour delay that the failed vacuum had set.
            if (encryptionClass == "B" && requiresClassB(criteria))
                activity->setCriteria(withCriteria(criteria, 0, false));
            return;
        }
        // Deferral is considered only after a failed vacuum. If the scheduler does not ask for it,
        // or refuses the new state, the failure becomes an ordinary retry with changed criteria.
        if (activity->shouldDefer() && activity->setState(kPVBackgroundActivityStateDefer)) {
            PVLOG_DEFAULT(privacyLog(),
                          "{\"msg%{public}.0s\":\"activity deferred\", \"class\":%{public, "
                          "location:escape_only}s}",
                          "", encryptionClass.c_str());
            return;
        }
        retryActivityForEncryptionClass(encryptionClass, kRetryFailed);
        return;
    }
    // Only check-in and run are expected in this handler; these known states are logged as a fault
    // and change nothing.
    case kPVBackgroundActivityStateWait:
    case kPVBackgroundActivityStateDefer:
    case kPVBackgroundActivityStateContinue:
    case kPVBackgroundActivityStateDone:
        PVLOG_FAULT(privacyLog(), "{\"msg%{public}.0s\":\"unexpected activity state\", \"state\":%{public}d}",
                    "", state);
        return;
    default:
        return;
    }
}

bool QJPrivacyManager::isReadyToVacuumEncryptionClass(const std::string& encryptionClass) {
    // The class-B requirement is left to the scheduler, which runs a class-B activity only while class-B
    // data is available; it is cleared after the vacuum it guards (onActivity).
    (void)encryptionClass;
    // A run 600 s after the start is too early, as 600 < 660; the retry 300 s later sees 900 and
    // passes.
    const double elapsed = QJCommonMachTicksToSeconds(PVMachContinuousTime() - fTimeStarted);
    return elapsed >= kReadySeconds;
}

// Starts no vacuum itself: it writes a delay into the stored activity's criteria and leaves the
// next run to the scheduler. If the activity never checked in or has no criteria, the error is
// logged and no retry is arranged.
void QJPrivacyManager::retryActivityForEncryptionClass(const std::string& encryptionClass, int reason) {
    PVLOG_DEFAULT(privacyLog(),
                  "{\"msg%{public}.0s\":\"retrying activity\", \"class\":%{public, location:escape_only}s, "
                  "\"reason\":%{public}d}",
                  "", encryptionClass.c_str(), reason);
    auto found = fActivities.find(encryptionClass);
    if (found == fActivities.end() || !found->second) {
        PVLOG_ERROR(privacyLog(),
                    "{\"msg%{public}.0s\":\"failed to get activity\", \"class\":%{public, "
                    "location:escape_only}s}",
                    "", encryptionClass.c_str());
        return;
    }
    PVDictionaryRef criteria = found->second->copyCriteria();
    if (!criteria) {
        PVLOG_ERROR(privacyLog(),
                    "{\"msg%{public}.0s\":\"failed to copy criteria\", \"class\":%{public, "
                    "location:escape_only}s}",
                    "", encryptionClass.c_str());
        return;
    }
    // A failed B gets a 14400 s delay and the class-B requirement; a failed C or D gets the delay
    // alone. The not-ready case sets 300 s and passes no flag, so a requirement left by an earlier
    // failure survives it.
    if (reason == kRetryFailed)
        criteria = withCriteria(criteria, kFailedRetrySeconds,
                                encryptionClass == "B" ? std::optional<bool>(true) : std::nullopt);
    else
        criteria = withCriteria(criteria, kNotReadyRetrySeconds, std::nullopt);
    found->second->setCriteria(criteria);
}

void QJPrivacyManager::registerServiceClass() {
    QJRegisterServiceClass<QJPrivacyManager>("QJPrivacyManager");
}
