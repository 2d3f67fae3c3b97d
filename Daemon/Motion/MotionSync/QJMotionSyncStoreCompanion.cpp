/*
 * Runs the phone's half of calibration syncing as a table-driven state machine. Unlocks, watch
 * connections, PAL values and received records enter under the mutex and become events, and the
 * current state decides which action runs. Received records collect in fBufferedMotionCals, are
 * weighed against fMotionCals by version, UDID and timestamp, and the verdict decides whether to
 * adopt, persist or send. Changes to the record are persisted at once as far as the lock state
 * allows, while sends go through one timer that reads the record when it fires. The restore must
 * come before arbitration, because it empties fMotionCals first.
 */
#include "Daemon/Motion/MotionSync/QJMotionSyncStoreCompanion.h"

#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenametryUserProfile.h"
#include "Daemon/Motion/MotionSync/QJMotionSyncLog.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationData.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <filesystem>

using namespace QJMotionSyncKeys;

namespace {

using C = QJMotionSyncStoreCompanion;

// Adapts an action without arguments to the table's function signature and drops the event's data.
// The downcast is unchecked, so kTable may serve only machines that are a C.
template <auto action> void act(JXFiniteStateMachine* m, const void*) {
    (static_cast<C*>(m)->*action)();
}
// The data arrives untyped: whoever signals EWatchConnected must pass a Connection, since the row
// from kRestoredDisconnected dereferences it here.
void actConnected(JXFiniteStateMachine* m, const void* data) {
    static_cast<C*>(m)->doConnected(*static_cast<const C::Connection*>(data));
}
// EPalUpdated must carry the address of a float, as onPalUpdate passes it.
void actPal(JXFiniteStateMachine* m, const void* data) {
    static_cast<C*>(m)->doUpdatePAL(*static_cast<const float*>(data));
}
// ECalibrationFromWatch carries a non-null dictionary; receiveMotionCals drops null records before
// signalling.
void actBuffer(JXFiniteStateMachine* m, const void* data) {
    static_cast<C*>(m)->doBufferMotionCalsFromWatch(*static_cast<const PVDictionary*>(data));
}
void actArbitrate(JXFiniteStateMachine* m, const void* data) {
    static_cast<C*>(m)->doArbitrateMotionCals(*static_cast<const PVDictionary*>(data));
}

constexpr auto kAlways = &JXFiniteStateMachine::guardAlways;
// Columns are state, event, next state, guard, action. The restore runs on the first unlock only:
// no row leads from a restored state back to an awaiting one, so later unlocks just write out a
// pending persist and can't reload an old backup over newer values. EPalUpdated has no row in the
// two awaiting states, and ECalibrationFromWatch none in the disconnected ones.
const JXFiniteStateMachine::Transition kTable[] = {
    {C::kAwaitingUnlock, C::EDeviceUnlocked, C::kRestoredDisconnected, kAlways, act<&C::doRestoreBackupMotionCals>},
    {C::kAwaitingUnlock, C::EWatchConnected, C::kConnectedAwaitingUnlock, kAlways, nullptr},
    {C::kRestoredDisconnected, C::EWatchConnected, C::kRestoredConnected, kAlways, actConnected},
    {C::kRestoredDisconnected, C::EPalUpdated, C::kRestoredDisconnected, kAlways, actPal},
    {C::kRestoredDisconnected, C::EDeviceUnlocked, C::kRestoredDisconnected, kAlways, act<&C::persistIfPending>},
    {C::kConnectedAwaitingUnlock, C::EDeviceUnlocked, C::kRestoredConnected, kAlways,
     act<&C::doRestoreBackupArbitrate>},
    {C::kConnectedAwaitingUnlock, C::EWatchDisconnected, C::kAwaitingUnlock, kAlways, nullptr},
    {C::kConnectedAwaitingUnlock, C::ECalibrationFromWatch, C::kConnectedAwaitingUnlock, kAlways, actBuffer},
    {C::kRestoredConnected, C::EWatchDisconnected, C::kRestoredDisconnected, kAlways, act<&C::doDisconnected>},
    {C::kRestoredConnected, C::ECalibrationFromWatch, C::kRestoredConnected, kAlways, actArbitrate},
    {C::kRestoredConnected, C::EPalUpdated, C::kRestoredConnected, kAlways, actPal},
    {C::kRestoredConnected, C::EDeviceUnlocked, C::kRestoredConnected, kAlways, act<&C::persistIfPending>},
};

// A PAL or VO2max read from a file: kept only within the calorie profile's range.
std::optional<float> storedProfileValue(const QJPersistentStore& store, const char* key) {
    double v = 0;
    // NaN and infinity must go here, because NaN would pass both range comparisons below.
    if (!store.get(key, v) || !std::isfinite(v))
        return std::nullopt;
    const auto range = QJVerbenametryProfile::rangeOf(key);
    // clearMotionCalibrations sets VO2max to 0 as the mark of a reset, and persistCachedValues
    // writes it out. The zero therefore has to survive reading even if the profile's range starts
    // above it; restoreBackupMotionCals then decides whether it is still wanted.
    const bool resetMark = std::string(key) == kVo2max && v == 0;
    if (!resetMark && (v < range.lowest || v > range.highest))
        return std::nullopt;
    return float(v);
}

} // namespace

// Defined here so that the header needs no notifier types. The unique_ptr to it requires the
// complete type where it is destroyed, so the destructor must stay in this file too.
struct QJMotionSyncStoreCompanion::Clients {
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> calorimetry;
};

QJMotionSyncStoreCompanion::QJMotionSyncStoreCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                                       std::shared_ptr<QJMotionSyncOwners> owners,
                                                       const QJMotionSettings* settings, bool connectClients)
    : QJMotionSyncStoreSide(universe, std::move(owners), settings, kTable, uint32_t(std::size(kTable)),
                            "SentInitialMotionCalsToWatch", "QJMotionSyncStoreCompanion::onSendTimer"),
      fClients(std::make_unique<Clients>()) {
    // Held to the end of the constructor: a notification that arrives on another thread as soon as
    // a client registers waits at its own MutexLock until the stores and clients are set up.
    MutexLock lock(mutex());
    // Complete data protection makes the file unreadable while the device is locked, which is why
    // the backup is restored on EDeviceUnlocked and not here.
    fUserStore = std::make_unique<QJPersistentStore>(universe, "user", QJPersistentStore::kDomainUserLibrary,
                                                     kQJPersistentStoreTypeDefault,
                                                     kQJPersistentStoreDataProtectionComplete);
    fUserInfoStore = std::make_unique<QJPersistentStore>(universe, "userinfo", QJPersistentStore::kDomainMutable,
                                                         kQJPersistentStoreTypeDefault,
                                                         kQJPersistentStoreDataProtectionComplete);
    // Without clients, fClients exists but is empty, and PAL and connection changes arrive only
    // through direct calls of onPalUpdate and onWatchConnection.
    if (!connectClients)
        return;
    fClients->calorimetry = QJVerbenametryNotifier_Type::Base::create(
        QJVerbenametryNotifier_Type::kServiceName, nullptr,
        [](int, const int32_t& n, const QJVerbenametryNotifier_Type::NotificationData& data, void* context) {
            auto* self = static_cast<C*>(context);
            QJNotificationEntry entry("QJMotionSyncStoreCompanion::onPalUpdateNotification",
                                      *self->universe()->silo(), self);
            // onPalUpdate locks the same mutex again, so it has to be one that its owning thread
            // can re-enter. The same holds for the connection callback.
            MutexLock lock(self->mutex());
            SYNC_LOG("%d", int(n));
            self->onPalUpdate(data.pal);
        },
        this, universe);
    fClients->calorimetry->registerForNotification(QJVerbenametryNotifier_Type::kNotificationPal);
    fClients->companion = QJCompanionNotifier_Type::Client::create(
        [](int, const QJCompanionNotifier_Type::Notification& n,
           const QJCompanionNotifier_Type::NotificationData& data, void* context) {
            auto* self = static_cast<C*>(context);
            QJNotificationEntry entry("QJMotionSyncStoreCompanion::onCompanionNotification",
                                      *self->universe()->silo(), self);
            MutexLock lock(self->mutex());
            SYNC_LOG("notification, %d", int(n));
            // The connection fields are read only for this notification; other kinds are logged
            // and dropped.
            if (n != QJCompanionNotifier_Type::kNotificationDetailedConnectionStatus) {
                SYNC_LOG("Unhandled notification");
                return;
            }
            const auto& info = data.connectionInfo;
            self->onWatchConnection(info.connected, info.osMajorVersion, info.osMinorVersion);
        },
        this, universe);
    fClients->companion->registerForNotification(QJCompanionNotifier_Type::kNotificationDetailedConnectionStatus);
}

QJMotionSyncStoreCompanion::~QJMotionSyncStoreCompanion() {
    // The clients go first, since their callbacks hold a raw pointer to this object and reach the
    // timer and the stores released below.
    fClients.reset();
    if (fSendTimer)
        fSendTimer->invalidate();
    fUserStore.reset();
    fUserInfoStore.reset();
}

// ---- entry points ----

void QJMotionSyncStoreCompanion::deviceUnlocked() {
    MutexLock lock(mutex());
    SYNC_LOG("Device is now unlocked.");
    signal(EDeviceUnlocked, nullptr);
}

// Turns a connection report into an event. A disconnect also forgets a connection saved before the
// unlock, so that the restore doesn't act on a watch that has left.
void QJMotionSyncStoreCompanion::onWatchConnection(bool connected, int32_t major, int32_t minor) {
    MutexLock lock(mutex());
    if (!connected) {
        fEarlyConnection.reset();
        signal(EWatchDisconnected, nullptr);
        return;
    }
    const Connection connection{supportsQuickSwitch(major, minor), major, minor};
    // In the awaiting states no row runs doConnected, so the watch's version would be lost. It is
    // kept here until doRestoreBackupArbitrate applies it; a second report before the unlock
    // replaces the first.
    if (currentState == kAwaitingUnlock || currentState == kConnectedAwaitingUnlock)
        fEarlyConnection = connection;
    // Passes the address of a local, so the action must finish within signal(); doConnected copies
    // the fields it needs.
    signal(EWatchConnected, &connection);
}

void QJMotionSyncStoreCompanion::onPalUpdate(float pal) {
    MutexLock lock(mutex());
    signal(EPalUpdated, &pal);
}

void QJMotionSyncStoreCompanion::receiveMotionCals(const PVDictionaryRef& record) {
    MutexLock lock(mutex());
    if (!record)
        return;
    // The record's contents are logged as private, like the other records and UDIDs in these logs.
    SYNC_LOG("Companion received calibrations from watch: %{private}s", motionCalsDescription(*record).c_str());
    signal(ECalibrationFromWatch, record.get());
}

// Sends whatever the record holds at this moment. The state isn't checked; sendMotionCalsToWatch
// decides whether there is anything to send and a watch to send it to.
void QJMotionSyncStoreCompanion::onSendTimer() {
    MutexLock lock(mutex());
    SYNC_LOG("Timer fired on companion,currentMotionCalsVersion,%d", getCurrentVersion(*fMotionCals));
    sendMotionCalsToWatch();
}

// Works outside the state machine. Clearing leaves the version alone, so it is raised here, for
// example from 7 to 8, and before persisting, so that the cache and the backup store the raised
// number.
void QJMotionSyncStoreCompanion::resetStoredCalibrations() {
    MutexLock lock(mutex());
    clearMotionCalibrations();
    setCurrentVersion(*fMotionCals, getCurrentVersion(*fMotionCals) + 1);
    persistCachedValues();
    scheduleFastSendToWatch();
}

// Returns a new array, so the caller can go on using it after the lock is released while the
// record changes. Null means that the record has no such table.
PVArrayRef QJMotionSyncStoreCompanion::copyRemoteRawSpeedToKValueBins() {
    MutexLock lock(mutex());
    auto table = fMotionCals->valueForKeyAs<PVArray>(kRawSpeedTable);
    return table ? PVArray::createCopy(*table) : nullptr;
}

PVArrayRef QJMotionSyncStoreCompanion::copyRemoteStepCadenceToStrideLengthBins() {
    MutexLock lock(mutex());
    auto table = fMotionCals->valueForKeyAs<PVArray>(kCadenceTable);
    return table ? PVArray::createCopy(*table) : nullptr;
}

std::optional<double> QJMotionSyncStoreCompanion::copyLastUpdate() {
    MutexLock lock(mutex());
    const double t = getTimestamp(*fMotionCals);
    // A timestamp below 1 counts as no update at all, so callers get nullopt and not a date at the
    // start of the time scale.
    if (t < 1)
        return std::nullopt;
    return t;
}

// ---- actions ----

void QJMotionSyncStoreCompanion::doRestoreBackupMotionCals() {
    SYNC_LOG("restoring backup motion cals");
    restoreBackupMotionCals();
}

// Remembers the watch's version, which later selects the format of each send. Without quick switch
// no send is scheduled here.
void QJMotionSyncStoreCompanion::doConnected(const Connection& connection) {
    fQuickSwitchSupported = connection.quickSwitch;
    fWatchMajorVersion = connection.osMajorVersion;
    fWatchMinorVersion = connection.osMinorVersion;
    SYNC_LOG("quickswitch protocol %d", int(fQuickSwitchSupported));
    if (fQuickSwitchSupported) {
        fSendTimer->setFireInterval(fSendInterval);
        scheduleFastSendToWatch();
    }
}

void QJMotionSyncStoreCompanion::doUpdatePAL(float pal) {
    // A missing PAL counts as 0, so a first value must itself exceed 0.5 to be taken.
    const float old = getFloat(*fMotionCals, kPal).value_or(0.0f);
    // The negated comparison also rejects NaN. With an old value of 1.5, a new 2.0 differs by
    // exactly 0.5 and is ignored, while 2.25 is taken.
    if (!(std::fabs(old - pal) > 0.5f)) {
        SYNC_LOG("PAL not loaded or changed.");
        return;
    }
    SYNC_LOG("PAL is updated from %f to %f", double(old), double(pal));
    fMotionCals->setValue(kPal, PVNumber::createDouble(pal));
    // UDID, timestamp and version are what arbitration compares, so a local change must renew them
    // together: the record now counts as last changed by this phone, now, one version later.
    fMotionCals->setValue(kUdid, PVString::create(deviceUdid()));
    fMotionCals->setValue(kTimestamp, PVNumber::createDouble(PVAbsoluteTimeGetCurrent()));
    setCurrentVersion(*fMotionCals, getCurrentVersion(*fMotionCals) + 1);
    persistCachedValues();
    if (fQuickSwitchSupported)
        scheduleFastSendToWatch();
}

// First unlock with a watch already connected. The backup must be loaded first, because the
// records buffered while locked can only be judged against it.
void QJMotionSyncStoreCompanion::doRestoreBackupArbitrate() {
    SYNC_LOG("Restore & Arbitrate");
    restoreBackupMotionCals();
    arbitrateAndApply();
    // The watch connected before the unlock: without its version nothing would ever be sent to it.
    if (fEarlyConnection) {
        // Copied out before the reset, since doConnected takes a reference and the optional's
        // value ends with reset().
        const Connection connection = *fEarlyConnection;
        fEarlyConnection.reset();
        doConnected(connection);
    } else if (fQuickSwitchSupported) {
        scheduleFastSendToWatch();
    }
}

// Before the unlock there is no restored record to compare with, so received entries only collect
// here until doRestoreBackupArbitrate uses them.
void QJMotionSyncStoreCompanion::doBufferMotionCalsFromWatch(const PVDictionary& received) {
    SYNC_LOG("processing motion cals received from watch");
    addEntries(*fBufferedMotionCals, received);
}

void QJMotionSyncStoreCompanion::doArbitrateMotionCals(const PVDictionary& received) {
    SYNC_LOG("arbitration");
    // Arbitration reads the buffer, not the argument, so the entries must be added first.
    addEntries(*fBufferedMotionCals, received);
    arbitrateAndApply();
}

// Only sets the timer. The record is read when it fires, so changes made in the meantime go out
// with the same send.
void QJMotionSyncStoreCompanion::scheduleFastSendToWatch() {
    SYNC_LOG("Scheduled send to watch.");
    fSendTimer->setNextFireAfterDelay(kFastSendDelay);
}

// ---- operations ----

void QJMotionSyncStoreCompanion::sendMotionCalsToWatch() {
    // A negative version marks a record not fit to send, and a major version of 0 means that no
    // watch version has been learned yet.
    if (getCurrentVersion(*fMotionCals) < 0 || fWatchMajorVersion < 1)
        return;
    // The conversion below works on a copy, so that the phone's own record keeps both tables.
    auto copy = PVMutableDictionary::createCopy(*fMotionCals);
    if (fWatchMajorVersion <= 3) {
        if (auto bins = binsFromTable(copy->valueForKey(kRawSpeedTable))) {
            std::vector<PVTypeRef> old;
            for (const auto& record : JXPedometerTableRawSpeedToKValue::convertToJXStrideCalibrationData(*bins))
                old.push_back(record.toArchiveObject());
            copy->setValue(kOldStrideBins, PVArray::create(std::move(old)));
            SYNC_LOG("Phone converted RawSpeedToKValueTable to StrideCalibrationBins to comply with Watch "
                     "(Major:%d Minor:%d).",
                     fWatchMajorVersion, fWatchMinorVersion);
        }
        // Both newer tables are dropped for a watch at major version 3 or below even when there
        // were no bins to convert; a watch at 4 gets them unchanged.
        copy->removeValue(kRawSpeedTable);
        copy->removeValue(kCadenceTable);
    }
    owners().sendMotionCals(archiveMotionCals(*copy));
    SYNC_LOG("Companion sent calibrations to watch: %{private}s", motionCalsDescription(*copy).c_str());
}

// Saves in two steps. The bookkeeping goes to the daemon cache even while locked, the whole record
// to the user store only while unlocked. The cache can thus be ahead of the backup, and the
// restore lets it win.
void QJMotionSyncStoreCompanion::persistCachedValues() {
    const int32_t version = getCurrentVersion(*fMotionCals);
    SYNC_LOG("Asked to persist Motion Cals, current version, %d, isDeviceCurrentlyUnlocked, %d", version,
             int(fDeviceUnlocked));
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(kVersion, int(version));
    cache->set(kTimestamp, getTimestamp(*fMotionCals));
    cache->set(kUdid, getUdid(*fMotionCals).c_str());
    cache->set(kResetRequested, isResetRequested(*fMotionCals));
    cache->store();
    // Set before the lock check, so the early return leaves it standing for persistIfPending at a
    // later unlock. It is cleared only after the user store has been written.
    fPendingPersist = true;
    if (!fDeviceUnlocked) {
        SYNC_LOG("Companion did not persist Motion Cals, waiting until next unlock, current version, %d, "
                 "isDeviceCurrentlyUnlocked, %d",
                 version, int(fDeviceUnlocked));
        return;
    }
    if (auto pal = getFloat(*fMotionCals, kPal))
        fUserStore->set(kPal, double(*pal));
    // A missing VO2max is erased from the backup, or a restore would bring the old value back. A
    // missing PAL or table, by contrast, leaves the stored one in place.
    if (auto vo2 = getFloat(*fMotionCals, kVo2max))
        fUserStore->set(kVo2max, double(*vo2));
    else
        fUserStore->clear(kVo2max, -1);
    for (const char* key : {kRawSpeedTable, kCadenceTable})
        if (auto bins = binsFromTable(fMotionCals->valueForKey(key)))
            fUserStore->set(key, PVTypeRef(JXPedometerBinsCreateArchive(*bins)));
    fUserStore->set(kVersion, int(version));
    fUserStore->set(kUdid, getUdid(*fMotionCals).c_str());
    fUserStore->set(kTimestamp, getTimestamp(*fMotionCals));
    fUserStore->store();
    fPendingPersist = false;
    SYNC_LOG("Companion persisted calibrations to disk, fMotionCals = %{private}s",
             motionCalsDescription(*fMotionCals).c_str());
}

void QJMotionSyncStoreCompanion::restoreBackupMotionCals() {
    // Starts from an empty record, so values held before the restore don't mix with the backup.
    fMotionCals->removeAll();
    fUserStore->refresh();
    fUserInfoStore->refresh();
    std::error_code error;
    // The error_code overload doesn't throw; a failed check returns false and is handled like a
    // missing file, by seeding from the PAL.
    if (!std::filesystem::exists(fUserStore->getFilePath(), error)) {
        SYNC_LOG("No motion cal backup file was found at path: %{private}s. Restore PAL.",
                 fUserStore->getFilePath().c_str());
        restoreBackupPal();
        return;
    }
    QJDaemonCache* cache = QJDaemonCache::instance();
    for (const char* key : {kRawSpeedTable, kCadenceTable}) {
        PVTypeRef stored;
        // A table that is absent or can't be unarchived is left out, and the rest of the backup
        // still loads.
        if (fUserStore->get(key, stored))
            if (auto table = securelyUnarchivePedometerData(PVCast<PVData>(stored)))
                fMotionCals->setValue(key, table);
    }
    for (const char* key : {kPal, kVo2max})
        if (auto value = storedProfileValue(*fUserStore, key))
            fMotionCals->setValue(key, PVNumber::createDouble(*value));
    // Layered reading: the default, then the backup, then the cache, each overwriting the one
    // before. This relies on get() leaving its argument alone when the key is missing. If the
    // backup holds version 7 and a save while locked put 9 in the cache, the result is 9. UDID and
    // timestamp follow the same order.
    int version = 0;
    fUserStore->get(kVersion, version);
    cache->get(kVersion, version);
    fMotionCals->setValue(kVersion, PVNumber::createSInt32(version));
    std::string udid = deviceUdid();
    fUserStore->get(kUdid, udid);
    cache->get(kUdid, udid);
    fMotionCals->setValue(kUdid, PVString::create(udid));
    // The reset mark is kept in the cache only, so without a cached value no reset is pending.
    bool reset = false;
    cache->get(kResetRequested, reset);
    fMotionCals->setValue(kResetRequested, PVBoolean::create(reset));
    // A VO2max of 0 means something only while a reset is pending. Otherwise it is removed from
    // the record and also from the file, or the next restore would read it again.
    if (auto vo2 = getFloat(*fMotionCals, kVo2max); !reset && vo2 && *vo2 == 0) {
        SYNC_LOG("Clearing a stale vo2max of 0 value.");
        fMotionCals->removeValue(kVo2max);
        fUserStore->clear(kVo2max, -1);
        fUserStore->store();
    }
    // If neither place has a timestamp, the restored record counts as changed now.
    double timestamp = PVAbsoluteTimeGetCurrent();
    fUserStore->get(kTimestamp, timestamp);
    cache->get(kTimestamp, timestamp);
    fMotionCals->setValue(kTimestamp, PVNumber::createDouble(timestamp));
    SYNC_LOG("Loaded Motion Cals from backup: fMotionCals, %{private}s, current version, %d",
             motionCalsDescription(*fMotionCals).c_str(), version);
}

// Seeds a first record. A missing or out-of-range PAL is simply left out, and the record still
// gets version, UDID and timestamp, so it can take part in arbitration.
void QJMotionSyncStoreCompanion::restoreBackupPal() {
    SYNC_LOG("restore pal");
    if (auto pal = storedProfileValue(*fUserInfoStore, kPal))
        fMotionCals->setValue(kPal, PVNumber::createDouble(*pal));
    setCurrentVersion(*fMotionCals, 1);
    fMotionCals->setValue(kUdid, PVString::create(deviceUdid()));
    fMotionCals->setValue(kTimestamp, PVNumber::createDouble(PVAbsoluteTimeGetCurrent()));
    SYNC_LOG("Loaded Motion Cals from PAL: fMotionCals, %{private}s, current version, %d.",
             motionCalsDescription(*fMotionCals).c_str(), getCurrentVersion(*fMotionCals));
    // Once this has written the user store, later restores find a file and take the full path.
    persistCachedValues();
}

// Collects the replacements first and merges them at the end. Keys without a replacement stay as
// they are: if default bins are unavailable, the current table remains. The caller has to raise
// the version and persist.
void QJMotionSyncStoreCompanion::clearMotionCalibrations() {
    SYNC_LOG("clearing motion calibrations");
    auto entries = PVMutableDictionary::create();
    if (PVDictionaryRef profile = owners().userProfileInternal()) {
        if (auto pal = getFloat(*profile, kPal))
            entries->setValue(kPal, PVNumber::createDouble(*pal));
        // Zero is the reset mark for VO2max, not a measurement; storedProfileValue lets it through
        // for this reason. It is set only if there is a user profile.
        entries->setValue(kVo2max, PVNumber::createDouble(0.0));
    }
    if (auto bins = owners().rawSpeedToKValueDefaultBins())
        entries->setValue(kRawSpeedTable, tableFromBins(*bins));
    else
        SYNC_LOG("#Warning Failed to retreive default raw speed to kValue bins.");
    if (auto bins = owners().stepCadenceToStrideLengthDefaultBins())
        entries->setValue(kCadenceTable, tableFromBins(*bins));
    else
        SYNC_LOG("#Warning Failed to retreive default step cadence to stride length bins.");
    addEntries(*fMotionCals, *entries);
    fMotionCals->setValue(kUdid, PVString::create(deviceUdid()));
    fMotionCals->setValue(kTimestamp, PVNumber::createDouble(PVAbsoluteTimeGetCurrent()));
    // Stays set until updateCalsBasedOnResult adopts a watch's record, or merges an initial one
    // that carries this key.
    fMotionCals->setValue(kResetRequested, PVBoolean::trueValue());
}

void QJMotionSyncStoreCompanion::arbitrateAndApply() {
    // The verdict must be taken before the update, which empties the buffer.
    const ArbitrateResult result = arbitrateMotionCals(*fMotionCals, *fBufferedMotionCals);
    updateCalsBasedOnResult(*fMotionCals, *fBufferedMotionCals, result);
    switch (result) {
    // The record now holds the watch's own data, so it is saved but not sent back.
    case kMergeInitial:
    case kAdopt:
        persistCachedValues();
        break;
    // The version was raised past the watch's, so the watch has to receive the new number as well.
    case kAdoptAndRaise:
        persistCachedValues();
        scheduleFastSendToWatch();
        break;
    // Our record didn't change, so there is nothing to save, only to send.
    case kSendOurs:
        scheduleFastSendToWatch();
        break;
    default:
        break;
    }
}

// Compares the two records without changing either; updateCalsBasedOnResult carries out the
// verdict.
QJMotionSyncStoreCompanion::ArbitrateResult
QJMotionSyncStoreCompanion::arbitrateMotionCals(const PVDictionary& current, const PVDictionary& buffered) {
    if (buffered.empty()) {
        SYNC_LOG("No buffered Motion Cals, no arbitration");
        return kNoChange;
    }
    const int32_t currentVersion = getCurrentVersion(current), bufferedVersion = getCurrentVersion(buffered);
    const std::string currentUdid = getUdid(current), bufferedUdid = getUdid(buffered);
    const double currentTime = getTimestamp(current), bufferedTime = getTimestamp(buffered);
    ArbitrateResult result;
    if (isInitialSync(buffered)) {
        auto saved = buffered.valueForKeyAs<PVBoolean>(kHasSavedInitial);
        // In an initial sync the versions don't count: the watch's values are merged if it states
        // that it has saved ones. A missing flag counts as false, and ours are sent.
        result = saved && saved->value() ? kMergeInitial : kSendOurs;
    } else if (bufferedUdid != currentUdid) {
        // The records were last changed by different devices, so the version decides. Against our
        // 5, a buffered 4 gets ours sent, a 6 is adopted as it is, and a 5 is adopted and raised
        // to 6, which settles the tie.
        result = bufferedVersion < currentVersion    ? kSendOurs
                 : bufferedVersion == currentVersion ? kAdoptAndRaise
                                                     : kAdopt;
    } else if (bufferedTime == currentTime) {
        // Same UDID and same timestamp mean the same change, such as our own record coming back,
        // so nothing is done.
        result = kNoChange;
    } else {
        // With one UDID both timestamps come from the same device, so the later one wins and the
        // versions are not compared.
        result = bufferedTime > currentTime ? kAdoptAndRaise : kSendOurs;
    }
    SYNC_LOG("Buffered: version, %d, UDID, %{private}s, timestamp, %lf, Current: version, %d, UDID, %{private}s, "
             "timestamp, %lf, result, %d",
             bufferedVersion, bufferedUdid.c_str(), bufferedTime, currentVersion, currentUdid.c_str(), currentTime,
             int(result));
    return result;
}

void QJMotionSyncStoreCompanion::updateCalsBasedOnResult(PVMutableDictionary& current,
                                                         PVMutableDictionary& buffered, ArbitrateResult result) {
    // Read before sanitizing, so that the answer doesn't depend on which keys sanitizing keeps.
    const bool carriedReset = buffered.containsKey(kResetRequested);
    sanitizeReceivedMotionCals(buffered);
    switch (result) {
    case kAdopt:
    case kAdoptAndRaise:
        // Adopting replaces the record: a key missing from the watch's record is gone afterwards.
        // Merging below keeps such keys.
        current.removeAll();
        addEntries(current, buffered);
        current.setValue(kResetRequested, PVBoolean::falseValue());
        if (result == kAdoptAndRaise)
            setCurrentVersion(current, getCurrentVersion(current) + 1);
        break;
    case kMergeInitial: {
        auto vo2 = getFloat(buffered, kVo2max);
        // Truncation treats values such as 0.7 as zero too. VO2max is then dropped from both
        // sides, so neither a zero nor our old value remains after the merge.
        if (vo2 && std::trunc(*vo2) == 0) {
            buffered.removeValue(kVo2max);
            current.removeValue(kVo2max);
        }
        addEntries(current, buffered);
        if (carriedReset)
            current.setValue(kResetRequested, PVBoolean::falseValue());
        break;
    }
    default:
        break;
    }
    // Emptied whatever the verdict, so that entries already judged don't mix with the next record
    // from the watch.
    buffered.removeAll();
}
