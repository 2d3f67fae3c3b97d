/*
 * Keeps the watch's calibration record in step with the phone's. Entry points take the mutex and,
 * apart from the timer's, signal an event for which kWatchTable names the action. A phone record
 * is merged into fBufferedMotionCals, weighed against fMotionCals by version, UDID and time stamp,
 * and then persisted to the owners, answered with a send, both, or dropped. Local changes are
 * gathered from the owners, stamped and sent when the timer fires. Restoring must precede
 * arbitration, which reads the restored UDID and version.
 */
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreWatch.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncLog.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cmath>

using namespace QJMotionSyncKeys;

namespace {

using W = QJMotionSyncStoreWatch;

// Adapts a member function without arguments to the table's action signature and drops the event
// data. The downcast must start from JXFiniteStateMachine*, since that is the store's second base
// and the cast may have to adjust the pointer.
template <auto action> void watchAct(JXFiniteStateMachine* m, const void*) {
    (static_cast<W*>(m)->*action)();
}
// The data is a bool on the signalling method's stack, so it is valid only while signal() runs.
// Null counts as no fast send.
void actUpdate(JXFiniteStateMachine* m, const void* data) {
    static_cast<W*>(m)->doUpdateMotionCals(data && *static_cast<const bool*>(data));
}
// Dereferences without a check, as watchActArbitrate does: ECalibrationFromCompanion must carry a
// record, which receiveMotionCals() ensures.
void watchActBuffer(JXFiniteStateMachine* m, const void* data) {
    static_cast<W*>(m)->doBufferMotionCalsFromCompanion(*static_cast<const PVDictionary*>(data));
}
void watchActArbitrate(JXFiniteStateMachine* m, const void* data) {
    static_cast<W*>(m)->doArbitrateMotionCals(*static_cast<const PVDictionary*>(data));
}

constexpr auto kWatchAlways = &JXFiniteStateMachine::guardAlways;
// The two awaiting-unlock states have no row for EMotionCalsUpdated, so no update is gathered
// before the cached bookkeeping is restored. A phone that connects and sends while the watch is
// locked takes states 0, 2, 2; the unlock then leads to 3 and arbitrates what was buffered. A
// disconnection in state 2 runs no action, so the buffer is kept and later records merge on top of
// it.
const JXFiniteStateMachine::Transition kWatchTable[] = {
    {W::kAwaitingUnlock, W::EDeviceUnlocked, W::kRestoredDisconnected, kWatchAlways, watchAct<&W::doRestoreBackupMotionCals>},
    {W::kAwaitingUnlock, W::ECompanionConnected, W::kConnectedAwaitingUnlock, kWatchAlways, nullptr},
    {W::kRestoredDisconnected, W::ECompanionConnected, W::kRestoredConnected, kWatchAlways, watchAct<&W::doConnected>},
    {W::kRestoredDisconnected, W::EMotionCalsUpdated, W::kRestoredDisconnected, kWatchAlways, actUpdate},
    {W::kRestoredDisconnected, W::EDeviceUnlocked, W::kRestoredDisconnected, kWatchAlways, watchAct<&W::persistIfPending>},
    {W::kConnectedAwaitingUnlock, W::EDeviceUnlocked, W::kRestoredConnected, kWatchAlways,
     watchAct<&W::doRestoreBackupMotionCalsArbitrate>},
    {W::kConnectedAwaitingUnlock, W::ECompanionDisconnected, W::kAwaitingUnlock, kWatchAlways, nullptr},
    {W::kConnectedAwaitingUnlock, W::ECalibrationFromCompanion, W::kConnectedAwaitingUnlock, kWatchAlways, watchActBuffer},
    {W::kRestoredConnected, W::ECompanionDisconnected, W::kRestoredDisconnected, kWatchAlways, watchAct<&W::doDisconnected>},
    {W::kRestoredConnected, W::ECalibrationFromCompanion, W::kRestoredConnected, kWatchAlways, watchActArbitrate},
    {W::kRestoredConnected, W::EMotionCalsUpdated, W::kRestoredConnected, kWatchAlways, actUpdate},
    {W::kRestoredConnected, W::EDeviceUnlocked, W::kRestoredConnected, kWatchAlways, watchAct<&W::persistIfPending>},
};

// Writes the three values that restoreBackupMotionCals() reads back, with one store() after all of
// them are set. The calibrations themselves are not cached here; they go to their owners.
void writeBookkeeping(const PVDictionary& record) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(kVersion, int(QJMotionSyncStore::getCurrentVersion(record)));
    cache->set(kTimestamp, QJMotionSyncStore::getTimestamp(record));
    cache->set(kUdid, QJMotionSyncStore::getUdid(record).c_str());
    cache->store();
}

} // namespace

// Defined here so that the header needs none of the notifier types.
struct QJMotionSyncStoreWatch::Clients {
    std::unique_ptr<QJMotionStateMediator_Type::Client> mediator;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> calorimetry;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
};

QJMotionSyncStoreWatch::QJMotionSyncStoreWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                               std::shared_ptr<QJMotionSyncOwners> owners,
                                               const QJMotionSettings* settings, bool connectClients)
    : QJMotionSyncStoreSide(universe, std::move(owners), settings, kWatchTable, uint32_t(std::size(kWatchTable)),
                            "SavedInitialMotionCalsToWatch", "QJMotionSyncStoreWatch::onSendTimer"),
      fClients(std::make_unique<Clients>()) {
    MutexLock lock(mutex());
    fSendTimer->setFireInterval(fSendInterval);
    // Without clients no notifier reaches the store, and its callbacks have to be called directly.
    if (!connectClients)
        return;
    fClients->mediator = QJMotionStateMediator_Type::Client::create(
        [](int, const QJMotionStateMediator_Type::Notification& n,
           const QJMotionStateMediator_Type::NotificationData& data, void* context) {
            // The context is the bare store pointer passed to create() below, so the client must
            // not outlive the store.
            auto* self = static_cast<W*>(context);
            QJNotificationEntry entry("QJMotionSyncStoreWatch::onMotionStateMediatorNotification",
                                      *self->universe()->silo(), self);
            self->onMotionOverride(int32_t(n), data.motionOverride.state);
        },
        this, universe);
    fClients->mediator->registerForNotification(QJMotionStateMediator_Type::kNotificationMotionOverride);
    fClients->calorimetry = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, nullptr,
        [](int, const int32_t&, const QJVerbenametryNotifier_Type::NotificationData&, void* context) {
            auto* self = static_cast<W*>(context);
            QJNotificationEntry entry("QJMotionSyncStoreWatch::onUserInfoNotification",
                                      *self->universe()->silo(), self);
            self->onUserInfoNotification();
        },
        this, universe);
    fClients->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationBodyMetrics);
    fClients->companion = QJCompanionNotifier_Type::Client::create(
        [](int, const QJCompanionNotifier_Type::Notification& n,
           const QJCompanionNotifier_Type::NotificationData& data, void* context) {
            auto* self = static_cast<W*>(context);
            QJNotificationEntry entry("QJMotionSyncStoreWatch::onCompanionNotification",
                                      *self->universe()->silo(), self);
            // onCompanionConnection() takes the same mutex again on this thread, so the mutex has
            // to be recursive.
            MutexLock lock(self->mutex());
            SYNC_LOG("notification, %d", int(n));
            if (n == QJCompanionNotifier_Type::kNotificationConnectionStatus)
                self->onCompanionConnection(data.connected);
            else
                SYNC_LOG("Unhandled notification");
        },
        this, universe);
    fClients->companion->registerForNotification(QJCompanionNotifier_Type::kNotificationConnectionStatus);
}

QJMotionSyncStoreWatch::~QJMotionSyncStoreWatch() {
    // Clients go first because their callbacks use this store and could still signal events that
    // reschedule the timer. The timer is invalidated after that, since its handler holds this as
    // well.
    fClients.reset();
    if (fSendTimer)
        fSendTimer->invalidate();
}

// ---- entry points ----

void QJMotionSyncStoreWatch::deviceUnlocked() {
    MutexLock lock(mutex());
    SYNC_LOG("unlocked");
    signal(EDeviceUnlocked, nullptr);
}

void QJMotionSyncStoreWatch::onCompanionConnection(bool connected) {
    MutexLock lock(mutex());
    signal(connected ? ECompanionConnected : ECompanionDisconnected, nullptr);
}

void QJMotionSyncStoreWatch::receiveMotionCals(const PVDictionaryRef& record) {
    MutexLock lock(mutex());
    // A null record must stop here, because both actions for this event dereference their data.
    if (!record)
        return;
    SYNC_LOG("Watch received motion calibrations from companion, %{private}s, version, %d, timestamp, %lf, "
             "udid, %{private}s",
             motionCalsDescription(*record).c_str(), getCurrentVersion(*record), getTimestamp(*record),
             getUdid(*record).c_str());
    signal(ECalibrationFromCompanion, record.get());
}

void QJMotionSyncStoreWatch::onUserInfoNotification() {
    MutexLock lock(mutex());
    SYNC_LOG("user info notification");
    // The change is only gathered into the record; it goes out with whichever send comes next.
    const bool fast = false;
    signal(EMotionCalsUpdated, &fast);
}

void QJMotionSyncStoreWatch::onMotionOverride(int32_t notification, int32_t state) {
    MutexLock lock(mutex());
    if (notification != QJMotionStateMediator_Type::kNotificationMotionOverride) {
        SYNC_LOG("#Warning Unhandled notification %d", notification);
        return;
    }
    // Only the override's return to 0 marks the end of a workout; other states change nothing.
    if (state != 0)
        return;
    SYNC_LOG("Workout session ended on watch.");
    const bool fast = true;
    signal(EMotionCalsUpdated, &fast);
}

void QJMotionSyncStoreWatch::rawSpeedToKValueBinsHaveChanged() {
    MutexLock lock(mutex());
    SYNC_LOG("raw speed to kValue bins updated");
    const bool fast = false;
    signal(EMotionCalsUpdated, &fast);
}

void QJMotionSyncStoreWatch::stepCadenceToStrideLengthBinsHaveChanged() {
    MutexLock lock(mutex());
    SYNC_LOG("step cadence to stride length bins updated");
    const bool fast = false;
    signal(EMotionCalsUpdated, &fast);
}

void QJMotionSyncStoreWatch::onSendTimer() {
    MutexLock lock(mutex());
    SYNC_LOG("Timer fired.");
    sendMotionCalsToCompanion();
}

// ---- actions ----

void QJMotionSyncStoreWatch::doRestoreBackupMotionCals() {
    SYNC_LOG("restore backup motion cals");
    restoreBackupMotionCals();
}

void QJMotionSyncStoreWatch::doConnected() {
    SYNC_LOG("connected");
    scheduleFastSendToCompanion();
}

void QJMotionSyncStoreWatch::doUpdateMotionCals(bool fastSend) {
    SYNC_LOG("updating motion cals");
    // The fast send below is scheduled even if this finds nothing new.
    updateCalibrations();
    if (fastSend)
        scheduleFastSendToCompanion();
}

void QJMotionSyncStoreWatch::doRestoreBackupMotionCalsArbitrate() {
    SYNC_LOG("restore and arbitrate");
    // The order matters: arbitration asserts that fMotionCals has a UDID and compares its version,
    // and both come from this restore. The send follows whatever the arbitration decides.
    restoreBackupMotionCals();
    arbitrateAndApply();
    scheduleFastSendToCompanion();
}

void QJMotionSyncStoreWatch::doBufferMotionCalsFromCompanion(const PVDictionary& received) {
    SYNC_LOG("Buffered motion cals from companion");
    // No arbitration yet, since fMotionCals has not been restored in this state. Several records
    // received while locked pile up into one, with later values replacing earlier ones key by key.
    addEntries(*fBufferedMotionCals, received);
    sanitizeReceivedMotionCals(*fBufferedMotionCals);
}

void QJMotionSyncStoreWatch::doArbitrateMotionCals(const PVDictionary& received) {
    SYNC_LOG("arbitrateMotionCals");
    // Going through the buffer also picks up entries left from an earlier locked connection.
    // arbitrateAndApply() sanitizes the result.
    addEntries(*fBufferedMotionCals, received);
    arbitrateAndApply();
}

void QJMotionSyncStoreWatch::scheduleFastSendToCompanion() {
    SYNC_LOG("schedule send to companion");
    // Fast and periodic sends share this one timer, so there is no second timer to stop on
    // disconnection.
    fSendTimer->setNextFireAfterDelay(kFastSendDelay);
}

// ---- operations ----

void QJMotionSyncStoreWatch::restoreBackupMotionCals() {
    QJDaemonCache* cache = QJDaemonCache::instance();
    // The starting values describe a watch that never synced: its own UDID, version -1 and time 0.
    // Version -1 blocks sending and makes arbitration take the phone's record.
    std::string udid = deviceUdid();
    cache->get(kUdid, udid);
    fMotionCals->setValue(kUdid, PVString::create(udid));
    int version = -1;
    cache->get(kVersion, version);
    fMotionCals->setValue(kVersion, PVNumber::createSInt32(version));
    double timestamp = 0;
    cache->get(kTimestamp, timestamp);
    fMotionCals->setValue(kTimestamp, PVNumber::createDouble(timestamp));
    SYNC_LOG("Restored backup calibrations, %{private}s, version, %d, timestamp, %lf",
             motionCalsDescription(*fMotionCals).c_str(), version, timestamp);
}

void QJMotionSyncStoreWatch::updateCalibrations() {
    PVDictionaryRef profile = owners().userProfileInternal();
    auto fresh = PVMutableDictionary::create();
    if (profile) {
        if (auto pal = getFloat(*profile, kPal))
            fresh->setValue(kPal, PVNumber::createDouble(*pal));
        // VO2max is collected only while this cached flag is set; otherwise it stays out of fresh,
        // and a value already in fMotionCals is left as it was.
        bool overrideActive = false;
        QJDaemonCache::instance()->get("ActiveThistleCalibration", overrideActive);
        if (auto vo2 = getFloat(*profile, kVo2max); vo2 && overrideActive)
            fresh->setValue(kVo2max, PVNumber::createDouble(*vo2));
    }
    if (auto bins = owners().rawSpeedToKValueBins())
        fresh->setValue(kRawSpeedTable, tableFromBins(*bins));
    if (auto bins = owners().stepCadenceToStrideLengthBins())
        fresh->setValue(kCadenceTable, tableFromBins(*bins));
    // Returning before the stamp matters: a new time without a new value would make this record
    // look newer than the phone's in arbitration.
    if (areMotionCalsEqual(*fresh, *fMotionCals))
        return;
    addEntries(*fMotionCals, *fresh);
    // The new time and this device's UDID mark the record as changed here. If the phone's record
    // bears another UDID, it then needs a higher version to be accepted.
    fMotionCals->setValue(kTimestamp, PVNumber::createDouble(PVAbsoluteTimeGetCurrent()));
    fMotionCals->setValue(kUdid, PVString::create(deviceUdid()));
    QJDaemonCache* cache = QJDaemonCache::instance();
    // The version is not touched by a local change, so only the time and UDID are cached.
    cache->set(kTimestamp, getTimestamp(*fMotionCals));
    cache->set(kUdid, getUdid(*fMotionCals).c_str());
    cache->store();
    SYNC_LOG("Watch retrieved calibrations and saved them in memory, current version, %d",
             getCurrentVersion(*fMotionCals));
}

void QJMotionSyncStoreWatch::sendMotionCalsToCompanion() {
    const int32_t version = getCurrentVersion(*fMotionCals);
    // A negative version means that no version has been adopted from the phone yet, so there is
    // nothing to send.
    if (version < 0)
        return;
    SYNC_LOG("%{private}s, current version, %d, timestamp, %lf", motionCalsDescription(*fMotionCals).c_str(),
             version, getTimestamp(*fMotionCals));
    owners().sendMotionCals(archiveMotionCals(*fMotionCals));
}

void QJMotionSyncStoreWatch::persistCachedValues() {
    // Set before the lock check and cleared only at the end, so the early return leaves it true
    // and persistIfPending() repeats the whole method at an unlock.
    fPendingPersist = true;
    const int32_t version = getCurrentVersion(*fMotionCals);
    if (!fDeviceUnlocked) {
        SYNC_LOG("Watch did not persist Motion Cals, waiting until unlock, current version, %d, "
                 "isDeviceCurrentlyUnlocked, %d",
                 version, int(fDeviceUnlocked));
        return;
    }
    SYNC_LOG("Begin persisting calibrations to disk on watch, current version, %d.", version);
    auto profile = PVMutableDictionary::create();
    if (auto pal = getFloat(*fMotionCals, kPal))
        profile->setValue(kPal, PVNumber::createDouble(*pal));
    const auto vo2 = getFloat(*fMotionCals, kVo2max);
    if (vo2)
        profile->setValue(kVo2max, PVNumber::createDouble(*vo2));
    if (vo2 && *vo2 > 0)
        owners().setActiveVo2maxOverride(true);
    // A VO2max of exactly 0 is a reset marker, not a value. It is taken out of the record so that
    // a later persist does not reset again, and the profile keys are reset instead of written. A
    // missing VO2max takes the else branch, which writes PAL alone if there is one.
    if (vo2 && *vo2 == 0) {
        SYNC_LOG("Persisted a reset Motion Cals");
        fMotionCals->removeValue(kVo2max);
        owners().resetUserProfileForKeys({kPal, kVo2max});
        owners().clearSwimCalibrations();
    } else {
        owners().setUserProfile(profile);
        SYNC_LOG("Finished setting user profile on watch = %{private}s",
                 motionCalsDescription(*profile).c_str());
    }
    // The tables are handed over after a reset too. If the record yields no bins, the owner's
    // table is left alone.
    if (auto bins = binsFromTable(fMotionCals->valueForKey(kRawSpeedTable))) {
        owners().setRawSpeedToKValueBins(*bins);
        SYNC_LOG("Persisted raw speed to kValue bins");
    }
    if (auto bins = binsFromTable(fMotionCals->valueForKey(kCadenceTable))) {
        owners().setStepCadenceToStrideLengthBins(*bins);
        SYNC_LOG("Persisted step cadence to stride length bins");
    }
    // Comes after the owners' updates, so the cache does not name a version whose values have not
    // been handed over.
    writeBookkeeping(*fMotionCals);
    fPendingPersist = false;
    SYNC_LOG("Completed persistence of motion cals to disk on watch. %{private}s",
             motionCalsDescription(*fMotionCals).c_str());
}

void QJMotionSyncStoreWatch::arbitrateAndApply() {
    sanitizeReceivedMotionCals(*fBufferedMotionCals);
    const ArbitrateResult result = arbitrateMotionCals(*fMotionCals, *fBufferedMotionCals);
    // The result has to be computed before this call, which empties the buffer.
    updateCalsBasedOnResult(*fMotionCals, *fBufferedMotionCals, result);
    // Equal time stamps still persist, because the phone's version has just been adopted. A newer
    // watch record only needs sending. A merge does both, since the outcome can differ from what
    // the phone holds. The remaining results change nothing.
    switch (result) {
    case kSameTimestamp:
    case kTakePhone:
        persistCachedValues();
        break;
    case kWatchNewer:
        scheduleFastSendToCompanion();
        break;
    case kMergePhone:
        persistCachedValues();
        scheduleFastSendToCompanion();
        break;
    default:
        break;
    }
}

QJMotionSyncStoreWatch::ArbitrateResult QJMotionSyncStoreWatch::arbitrateMotionCals(const PVDictionary& current,
                                                                                   const PVDictionary& buffered) {
    PV_ASSERT_MSG(current.containsKey(kUdid), "currentMotionCals[kCalibrationUDID]");
    if (buffered.empty()) {
        SYNC_LOG("No buffered Motion Cals, no arbitration");
        return kNothingBuffered;
    }
    const int32_t currentVersion = getCurrentVersion(current), bufferedVersion = getCurrentVersion(buffered);
    const std::string currentUdid = getUdid(current), bufferedUdid = getUdid(buffered);
    const double currentTime = getTimestamp(current), bufferedTime = getTimestamp(buffered);
    ArbitrateResult result;
    // Without a version of its own the watch takes the phone's record, whatever its UDID or time.
    if (currentVersion < 0) {
        result = kTakePhone;
    } else if (currentUdid != bufferedUdid) {
        // Across different UDIDs the time stamps are not compared; the version decides and must be
        // strictly larger. With current version 3, a buffered 3 is ignored and a buffered 4 is
        // merged.
        if (currentVersion < bufferedVersion) {
            result = kMergePhone;
        } else {
            SYNC_LOG("Ignoring update.  Phone Motion Cals UDID %{private}s is different from current UDID "
                     "%{private}s, but version %d is not larger than current version %d",
                     bufferedUdid.c_str(), currentUdid.c_str(), bufferedVersion, currentVersion);
            result = kIgnore;
        }
    } else if (std::fabs(bufferedTime - currentTime) < 1.0) {
        // Same UDID, so time decides and versions play no part. Times 1000.25 and 1000.75 count as
        // equal; 1000.0 and 1001.0 do not, because the limit is exclusive.
        result = kSameTimestamp;
    } else if (bufferedTime > currentTime) {
        result = kTakePhone;
    } else {
        result = kWatchNewer;
    }
    SYNC_LOG("Buffered Motion Cals, version, %d, timestamp, %lf, udid, %{private}s, Current Motion Cals, version, "
             "%d, timestamp, %lf, udid, %{private}s, result, %d",
             bufferedVersion, bufferedTime, bufferedUdid.c_str(), currentVersion, currentTime, currentUdid.c_str(),
             int(result));
    return result;
}

void QJMotionSyncStoreWatch::updateCalsBasedOnResult(PVMutableDictionary& current, PVMutableDictionary& buffered,
                                                     ArbitrateResult result) {
    PV_ASSERT_MSG(current.containsKey(kUdid), "motionCals[kCalibrationUDID]");
    const int32_t bufferedVersion = getCurrentVersion(buffered);
    switch (result) {
    case kSameTimestamp:
    case kWatchNewer:
        // The watch's values stay; only the phone's version is adopted, so the next send carries
        // it.
        setCurrentVersion(current, bufferedVersion);
        break;
    case kTakePhone:
        // Entries missing from the phone's record keep the watch's values. A UDID and time stamp
        // in the record are copied too, so later comparisons run against those.
        addEntries(current, buffered);
        setCurrentVersion(current, bufferedVersion);
        break;
    case kMergePhone: {
        // The larger VO2max wins unless the phone sent 0, which passes through as a reset. Phone
        // 42 and watch 45 give 45; phone 0 and watch 45 give 0, which persistCachedValues() then
        // treats as a reset. Without a phone value the watch's stays.
        std::optional<float> keep = getFloat(buffered, kVo2max);
        if (keep && *keep != 0)
            if (auto mine = getFloat(current, kVo2max))
                keep = std::max(*keep, *mine);
        // Must come after the watch's VO2max is read and before the chosen one is set, because it
        // overwrites that key with the phone's value.
        addEntries(current, buffered);
        if (keep)
            current.setValue(kVo2max, PVNumber::createDouble(*keep));
        setCurrentVersion(current, bufferedVersion);
        break;
    }
    default:
        break;
    }
    // Emptied for ignored records as well, so that their entries cannot mix with the next one
    // received.
    buffered.removeAll();
}
