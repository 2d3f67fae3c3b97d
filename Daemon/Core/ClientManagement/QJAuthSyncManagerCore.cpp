/*
 * Keeps two lists of records, pending and waiting for acknowledgement, and a small persisted state
 * that says what still has to reach the phone. A decision or toggle is queued, noted in the state
 * file and followed by a delta request. The session then moves records from pending to waiting
 * through enqueueChanges, and sessionEnded either settles them or puts them back. Received records
 * take the opposite path through applySyncMessage, where toggles are merged by comparing two
 * counters. setPairedDevice has to run before state can be saved, because without a path the
 * writes are refused.
 */
#include "Daemon/Core/ClientManagement/QJAuthSyncManagerCore.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"

#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <set>
#include <sys/stat.h>

namespace {

// True from the moment a decision is queued until a delta session completes with nothing left
// pending. The start-up and reconnection checks read it to decide whether decisions are still
// owed.
constexpr const char* kDeltaSyncInProgress = "kQJDeltaSyncInProgress";
// False while a toggle made here has not been acknowledged. A missing value reads as true, so a
// state without it sends nothing.
constexpr const char* kSyncedToggle = "kQJSyncedToggleNotification";
// This and the next key name the two counters of the toggle's vector clock. The same strings are
// the keys in the state file and in the records sent to the phone, so changing one breaks both
// stored state and the exchange.
constexpr const char* kToggleOnCompanion = "kQJToggleNotificationOnCompanion";
constexpr const char* kToggleOnWristara = "kQJToggleNotificationOnWristara";
// Set by a migration notification and erased, not set to false, when a full sync completes.
constexpr const char* kMigrationSyncInProgress = "kQJMigrationSyncInProgress";
// Toggle records share this client key, so a newer toggle replaces an older one in the pending
// list just as a newer decision replaces an older one for its client.
constexpr const char* kToggleKey = "TOGGLE";
constexpr const char* kStateFile = "SyncState";

} // namespace

// Hooks may be left empty: each call checks for its hook first and skips the step without it. A
// missing locationServicesState counts as 1, on.
QJAuthSyncManagerCore::QJAuthSyncManagerCore(Hooks hooks) : fHooks(std::move(hooks)) {}

// The old device's state is dropped before loading, so its flags and counters cannot carry over to
// the new one. The pending and waiting lists are left alone; a caller that wants them gone clears
// them itself, as the migration does.
void QJAuthSyncManagerCore::setPairedDevice(const std::string& stateDirectory) {
    fStateDirectory = stateDirectory;
    fStatePath = stateDirectory.empty() ? "" : stateDirectory + "/" + kStateFile;
    fState.clear();
    fHasState = false;
    if (fStatePath.empty())
        return;
    PVDataRef data = PVDataCreateWithContentsOfFile(fStatePath, 65536);
    // A file that is absent, unreadable or not a dictionary leaves fHasState false, which
    // checkSyncStoreState treats as a missing state and answers with a full sync.
    if (auto state = data ? PVCast<PVDictionary>(PVPropertyListCreateWithData(data)) : nullptr) {
        for (const auto& key : state->keys())
            fState[key] = state->valueForKey(key);
        fHasState = true;
    }
    // Nearby follows the messaging service's reports alone: knowing the paired device says nothing of
    // whether it is in reach now.
}

void QJAuthSyncManagerCore::setNearbyAndConnected(bool nearby) {
    // Has to be set before the owed sync is asked for, since request drops whatever comes while
    // fNearby is false.
    fNearby = nearby;
    if (nearby && !fOwedFullSync.empty()) {
        // The reason is taken out and the member emptied before the request, so an owed full sync
        // is asked for once per drop. The explicit clear is needed because a moved-from string has
        // no guaranteed content.
        const std::string reason = std::move(fOwedFullSync);
        fOwedFullSync.clear();
        watchNeedsFullSync(reason);
    }
    if (nearby)
        checkSyncStoreStateWhenDevicesConnectAfterDisconnection();
    else
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync No nearby devices with peer-to-peer connection");
}

// Null until a state was loaded or created, even if single values were already set in memory.
PVDictionaryRef QJAuthSyncManagerCore::state() const {
    return fHasState ? PVDictionary::create(fState) : nullptr;
}

bool QJAuthSyncManagerCore::flag(const char* key, bool fallback) const {
    auto it = fState.find(key);
    // A value of another type is treated like a missing one, so a damaged entry yields the
    // fallback.
    auto value = it == fState.end() ? nullptr : PVCast<PVBoolean>(it->second);
    return value ? value->value() : fallback;
}

long long QJAuthSyncManagerCore::counter(const char* key, long long fallback) const {
    auto it = fState.find(key);
    auto value = it == fState.end() ? nullptr : PVCast<PVNumber>(it->second);
    int64_t out = fallback;
    return value && value->getSInt64(out) ? out : fallback;
}

// Writes the whole of fState, not a single key, so several changes can be made in memory and saved
// with one call. A false result leaves the memory state changed and the file as it was.
bool QJAuthSyncManagerCore::updateSyncStoreState(const char* reason) {
    if (fStatePath.empty()) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Empty SyncStoreState path");
        return false;
    }
    PVDataRef data = PVPropertyListCreateData(PVDictionary::create(fState), kPVPropertyListBinaryFormat_v1_0);
    PVError error;
    // A change can come before the sync service resumed and made the state's directory: make it here too
    // (private, as createSyncStoreState makes it), or the change is lost.
    std::string made;
    if (!PVRoot::makeDirectories(fStateDirectory, 0700, &made))
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Directory creation failed %{public}s",
                    fStateDirectory.c_str());
    if (!data || !PVDataWriteToFileAtomically(fStatePath, data->bytes(), data->length(), 0600, &error)) {
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Writing SyncStoreState failed %{public}s %{public}s",
                    reason, fStatePath.c_str());
        return false;
    }
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync updated SyncStoreState, %{public}s", reason);
    return true;
}

// A null value erases the key. The change stays in memory even when the write fails, and the
// result tells whether it reached the disk.
bool QJAuthSyncManagerCore::setStateValue(const char* key, PVTypeRef value, const char* reason) {
    if (value)
        fState[key] = std::move(value);
    else
        fState.erase(key);
    return updateSyncStoreState(reason);
}

void QJAuthSyncManagerCore::createSyncStoreState() {
    if (fStatePath.empty()) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Empty sync store state path");
        return;
    }
    // An existing state is kept, so calling this again does not reset the counters.
    if (fHasState)
        return;
    // Both counters start at 1 and the toggle counts as synced, so a fresh state owes the phone no
    // delta. The full sync that checkSyncStoreState asks for afterwards covers the rest.
    PVDictionary::Map created = {{kDeltaSyncInProgress, PVBoolean::create(false)},
                                 {kSyncedToggle, PVBoolean::create(true)},
                                 {kToggleOnCompanion, PVNumber::createSInt64(1)},
                                 {kToggleOnWristara, PVNumber::createSInt64(1)}};
    std::string error;
    // The sync state is private to the daemon: the directory 0700, the file 0600.
    if (!PVRoot::makeDirectories(fStateDirectory, 0700, &error) ||
        chmod(fStateDirectory.c_str(), 0700) != 0) {
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Directory creation failed %{public}s",
                    fStateDirectory.c_str());
        return;
    }
    // Taken over once the directory is ready. After a directory failure fHasState stays false and
    // the next check tries again, while a failed file write still leaves a usable state in memory.
    fState = std::move(created);
    fHasState = true;
    PVDataRef data = PVPropertyListCreateData(PVDictionary::create(fState), kPVPropertyListBinaryFormat_v1_0);
    if (!data || !PVDataWriteToFileAtomically(fStatePath, data->bytes(), data->length(), 0600))
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Creating sync state failed %{public}s",
                    fStatePath.c_str());
}

// Requests are made only while the paired device is nearby and connected; otherwise they are dropped
// (pending records stay for the reconnection check).
void QJAuthSyncManagerCore::request(const char* kind, const std::function<void(const std::string&)>& hook,
                                    const std::string& reason) {
    // A dropped delta needs no note here, because the flags in the state make the reconnection
    // check ask again. A full sync has no such flag in general, so its reason is kept; a later
    // drop overwrites an earlier one.
    if (!fNearby) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#authsync Dropping the %{public}s sync request %{public}s, Device is disconnected",
                      kind, reason.c_str());
        // Nearby follows the messaging service, so the start-up full sync is often asked for before the
        // phone is reported: it is asked for again when the phone comes near.
        if (std::string(kind) == "full")
            fOwedFullSync = reason;
        return;
    }
    if (hook)
        hook(reason);
}

void QJAuthSyncManagerCore::watchNeedsFullSync(const std::string& reason) {
    request("full", fHooks.requestFullSync, reason);
}

void QJAuthSyncManagerCore::watchNeedsDeltaSync(const std::string& reason) {
    request("delta", fHooks.requestDeltaSync, reason);
}

// The companion counter comes from the state, while the caller passes the watch's own counter. The
// location services state travels in the auth mask, so it is read at the moment the record is
// built: any change to the setting has to come before this call.
QJAuthSyncManagerCore::Record
QJAuthSyncManagerCore::locationServicesToggleAsNotification(long long wristara) const {
    auto record = std::make_shared<QJPairsyncAuthObject>();
    record->setClientKey(kToggleKey);
    record->setAuthMask(fHooks.locationServicesState ? fHooks.locationServicesState() : 1);
    record->setClearClient(false);
    record->setNotification(QJPairsyncAuthObject::kNotificationToggle);
    record->setOperationType(QJPairsyncAuthObject::kOperationTypeAdd);
    auto clock = [](const char* key, long long value) {
        QJAuthSyncVectorClock entry;
        entry.setKey(key);
        // The wire value has 32 bits, so a larger stored counter would keep its low 32 bits.
        // mergeToggle narrows the stored counters the same way before it compares.
        entry.setValue(uint32_t(value));
        return entry;
    };
    record->addVectorClocks(clock(kToggleOnCompanion, counter(kToggleOnCompanion, 1)));
    record->addVectorClocks(clock(kToggleOnWristara, wristara));
    return record;
}

void QJAuthSyncManagerCore::checkSyncStoreState() {
    if (fStatePath.empty())
        return;
    if (!fHasState) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync No sync store state on disk");
        createSyncStoreState();
        watchNeedsFullSync("MissingSyncStoreStateOnDisk");
        return;
    }
    // One missing key resets all three together, since a counter kept beside a fresh one would no
    // longer describe the same toggle history.
    if (!fState.count(kToggleOnCompanion) || !fState.count(kToggleOnWristara) ||
        !fState.count(kSyncedToggle)) {
        fState[kToggleOnCompanion] = PVNumber::createSInt64(1);
        fState[kToggleOnWristara] = PVNumber::createSInt64(1);
        fState[kSyncedToggle] = PVBoolean::create(true);
        updateSyncStoreState("WristaraUpdateToMeridian");
    }
    // A migration outranks single records: the full sync is asked for and no delta is built. The
    // flag survives restarts until fullSyncDidComplete erases it, so an interrupted migration is
    // resumed here.
    if (flag(kMigrationSyncInProgress, false)) {
        watchNeedsFullSync("MigrationSync");
        return;
    }
    std::vector<Record> list;
    std::string reason;
    // The pending list is not stored on disk. After a restart the flag tells that decisions were
    // owed, and the hook supplies the records again.
    if (flag(kDeltaSyncInProgress, false) && fHooks.unsyncedDecisions) {
        list = fHooks.unsyncedDecisions();
        if (!list.empty())
            reason += "StandAloneWatchAppAuthorization";
    }
    if (!flag(kSyncedToggle, true)) {
        // The stored counter is sent again without being raised. If sendToggleNotification had
        // moved it from 4 to 5 before the restart, the rebuilt record carries 5 too and stands for
        // the same toggle.
        list.push_back(locationServicesToggleAsNotification(counter(kToggleOnWristara, 1)));
        reason += " TOGGLE";
    }
    if (list.empty()) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Watch has nothing to sync");
        return;
    }
    for (const Record& record : list)
        queue(record, true);
    watchNeedsDeltaSync(reason);
}

void QJAuthSyncManagerCore::checkSyncStoreStateWhenDevicesConnectAfterDisconnection() {
    const bool delta = flag(kDeltaSyncInProgress, false);
    const bool toggleUnsynced = !flag(kSyncedToggle, true);
    if (!delta && !toggleUnsynced)
        return;
    // A session cut off by the disconnection may have left records waiting. They have to be
    // pending again before the request, because enqueueChanges offers pending records alone.
    returnWaitingToPending();
    watchNeedsDeltaSync(std::string(delta ? "StandAloneWatchAppAuthorization" : "") +
                        (toggleUnsynced ? " TOGGLE" : ""));
}

void QJAuthSyncManagerCore::considerPerformingAForcedFullSync() {
    // With a stored version of 2 against the current 3, a full sync is asked for; with 3 nothing
    // happens. An unset version forces it as well and leaves fCachedVersion as it was, 0 at first.
    int version = 0;
    const bool found = fHooks.readSyncVersion && fHooks.readSyncVersion(version);
    if (found)
        fCachedVersion = version;
    if (found && version == kCurrentSyncVersion)
        return;
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#authsync Forcing full auth sync due to version %{public}d %{public}d", fCachedVersion,
                  kCurrentSyncVersion);
    watchNeedsFullSync("FullSyncVersionMismatch");
}

void QJAuthSyncManagerCore::addObject(const Record& record, const std::string& reason) {
    if (!record)
        return;
    queue(record, true);
    // Saved before the request, which may be dropped while the phone is away. The flag is what
    // brings the decision back at reconnection or after a restart.
    setStateValue(kDeltaSyncInProgress, PVBoolean::create(true), "AuthorizationAdd");
    watchNeedsDeltaSync(reason);
}

void QJAuthSyncManagerCore::sendToggleNotification() {
    // Raises the watch's counter so that the phone sees this toggle as newer: a stored 4 becomes
    // 5, and a missing counter starts at 1.
    const long long wristara = fState.count(kToggleOnWristara) ? counter(kToggleOnWristara, 0) + 1 : 1;
    // Both values are changed before the single write, so the file does not hold a raised counter
    // that is still marked as synced.
    fState[kSyncedToggle] = PVBoolean::create(false);
    fState[kToggleOnWristara] = PVNumber::createSInt64(wristara);
    updateSyncStoreState("SendingLSToggleNotification");
    queue(locationServicesToggleAsNotification(wristara), false);
    watchNeedsDeltaSync("SendingLSToggleNotification");
}

// A record queued replaces the pending one of its client key and goes last: the pending list holds the
// latest record of each key in the order they were made.
void QJAuthSyncManagerCore::queue(const Record& record, bool logDuplicate) {
    // With A1, B1 pending, queuing A2 gives B1, A2. The key is copied first, as the erased record
    // may be the last owner of its string.
    const std::string key = record->clientKey();
    for (auto it = fPending.begin(); it != fPending.end();) {
        if ((*it)->clientKey() != key) {
            ++it;
            continue;
        }
        if (logDuplicate)
            PVLOG_DEFAULT(QJClientManagerLog(),
                          "#authsync Removed duplicate from wristaraDeltaSyncObjects %{public}s",
                          key.c_str());
        it = fPending.erase(it);
    }
    fPending.push_back(record);
}

// Records a session took without delivering them were made before every pending one (a session takes
// from the front), so they go back in front; one whose key has a later record, pending or taken after
// it, is dropped. Otherwise the phone would get an older decision or toggle after its replacement and
// keep it.
void QJAuthSyncManagerCore::returnWaitingToPending() {
    std::deque<Record> merged;
    std::set<std::string> keys;
    // Walks from the newest record to the oldest and puts each kept one in front, which restores
    // the original order. Waiting A1, B1 and pending A2, C1 give B1, A2, C1: A1 is dropped because
    // A2 was met first. Walking pending before waiting is what makes the later record win.
    auto keepLatest = [&](const Record& record) {
        if (keys.insert(record->clientKey()).second)
            merged.push_front(record);
        else
            PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Dropped %{public}s, replaced by a later record",
                          record->clientKey().c_str());
    };
    std::for_each(fPending.rbegin(), fPending.rend(), keepLatest);
    std::for_each(fWaiting.rbegin(), fWaiting.rend(), keepLatest);
    fPending = std::move(merged);
    fWaiting.clear();
}

bool QJAuthSyncManagerCore::hasPending(const std::string& key) const {
    return std::any_of(fPending.begin(), fPending.end(),
                       [&key](const Record& r) { return r->clientKey() == key; });
}

// Offers records oldest first and stops at the first refusal, so a later record does not overtake
// an earlier one. The callback must not queue or return records, since that would change fPending
// while it is being walked.
bool QJAuthSyncManagerCore::enqueueChanges(const std::function<bool(const Record&)>& enqueue) {
    size_t taken = 0;
    bool refused = false;
    for (const Record& record : fPending) {
        if (!enqueue(record)) {
            PVLOG_ERROR(QJClientManagerLog(), "#authsync Message enqueue failed");
            refused = true;
            break;
        }
        fWaiting.push_back(record);
        ++taken;
    }
    // Erased after the loop, since erasing inside it would invalidate the iteration. A refused
    // record stays at the front and is offered first next time.
    fPending.erase(fPending.begin(), fPending.begin() + long(taken));
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync enqueued %{public}zu records", taken);
    return refused;
}

// Treats whatever is waiting as acknowledged, so it may run only after a sending session ended
// without error.
void QJAuthSyncManagerCore::deltaSyncDidComplete() {
    bool toggleDelivered = false;
    for (const Record& record : fWaiting) {
        if (!record->hasNotification()) {
            // A later decision of the client still waits to be sent: the client is delivered with it.
            if (fHooks.markDelivered && !hasPending(record->clientKey()))
                fHooks.markDelivered(record->clientKey());
        } else if (record->notification() == QJPairsyncAuthObject::kNotificationToggle) {
            toggleDelivered = true;
        }
    }
    fWaiting.clear();
    // Records queued during the session still need sending, so the delta flag stays true and
    // another session is asked for. The flags are settled once a session ends with the pending
    // list empty.
    if (!fPending.empty()) {
        watchNeedsDeltaSync("PendingDeltaSync");
        return;
    }
    fState[kDeltaSyncInProgress] = PVBoolean::create(false);
    if (toggleDelivered)
        fState[kSyncedToggle] = PVBoolean::create(true);
    updateSyncStoreState("DeltaSyncCompletion");
}

// The received list has to be applied before it is cleared. After a failure it is cleared without
// being applied, so a partial list does not stand in for the phone's full set.
void QJAuthSyncManagerCore::sessionEnded(const SessionEnd& end) {
    if (end.reset && !end.failed && fHooks.applyFullSyncList)
        fHooks.applyFullSyncList(fFullSyncClients);
    fFullSyncClients.clear();
    // Only a reset session that ended without error counts as a full sync: a failed one leaves the
    // version as it was, so the forced full sync is asked for again.
    if (end.reset && !end.failed && fCachedVersion != kCurrentSyncVersion) {
        if (fHooks.writeSyncVersion)
            fHooks.writeSyncVersion(kCurrentSyncVersion);
        fCachedVersion = kCurrentSyncVersion;
    }
    if (end.failed) {
        handleError(end);
        return;
    }
    // A session that ends without error, in either direction, starts the retry count afresh.
    fRetries = 0;
    // Reset is tested first because a sending reset session carries the full set and is not a
    // delta. A received delta session needs nothing more here, as its records were applied one by
    // one.
    if (end.reset)
        fullSyncDidComplete();
    else if (end.sending)
        deltaSyncDidComplete();
}

void QJAuthSyncManagerCore::fullSyncDidComplete() {
    if (flag(kMigrationSyncInProgress, false))
        setStateValue(kMigrationSyncInProgress, nullptr, "MigrationSyncComplete");
}

// Gives the wait in seconds before the next attempt. For example, SyncService with code 2023 gives
// 305, with 2007 gives 5, and with another code 300. An error from Other keeps the previous
// interval, which is 300 at first.
double QJAuthSyncManagerCore::retryIntervalFor(ErrorSource source, long code, double previous) {
    switch (source) {
    case ErrorSource::Messaging:
        return code == 23 ? 5 : 300;
    case ErrorSource::SyncService:
        return code == 2005 || code == 2023 ? 305 : code == 2007 ? 5 : 300;
    case ErrorSource::MessageTransport:
        return code == 2 ? 5 : 300;
    case ErrorSource::Other:
        break;
    }
    return previous;
}

void QJAuthSyncManagerCore::handleError(const SessionEnd& end) {
    PVLOG_ERROR(QJClientManagerLog(),
                "#authsync Error in %{public}s sync session, code %{public}ld, retries %{public}d",
                end.sending ? "sending" : "receiving", end.code, fRetries);
    // Neither the interval nor the retry count changes here. The records stay in the waiting list
    // until the reconnection check returns them to pending.
    if (!end.inProximity) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync No devices in promixity. Not retrying.");
        return;
    }
    fRetryInterval = retryIntervalFor(end.source, end.code, fRetryInterval);
    // A failed receiving session has nothing of ours to send again, though its error has already
    // updated the interval.
    if (!end.sending)
        return;
    if (fCollidedWithReset) {
        // After the phone's reset won the collision, the unsent records are given up instead of
        // retried. Clearing the flag keeps checkSyncStoreState from asking for the undelivered
        // decisions at the next start.
        fPending.clear();
        fWaiting.clear();
        setStateValue(kDeltaSyncInProgress, PVBoolean::create(false), "RESET-Collision");
        return;
    }
    // The first 100 failures in a row each schedule a retry, and the next one finds fRetries at
    // 100 and stops. The count stays there until a session ends without error, so later failures
    // schedule nothing either.
    if (fRetries >= kMaxConsecutiveRetries) {
        // The records go back to the pending list, so the next request (a decision, a toggle, the
        // reconnection check) carries them instead of leaving them waiting for an acknowledgement that
        // never comes.
        PVLOG_DEFAULT(QJClientManagerLog(), "#Warning #authsync Retry limit reached");
        returnWaitingToPending();
        return;
    }
    ++fRetries;
    // Done before scheduling, so the records are pending by the time the retry, or an earlier
    // request, opens a session.
    returnWaitingToPending();
    if (fHooks.scheduleAfter)
        fHooks.scheduleAfter(fRetryInterval, [this] { watchNeedsDeltaSync("FailedDeltaSyncSession"); });
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Will retry another sync session %{public}.0f %{public}d",
                  fRetryInterval, fRetries);
}

void QJAuthSyncManagerCore::applySyncMessage(const Record& record) {
    if (!record)
        return;
    // Delete is handled before notifications are looked at, so a delete record acts on its client
    // key alone. Operation types other than delete and update are applied as an add.
    switch (record->operationType()) {
    case QJPairsyncAuthObject::kOperationTypeDelete:
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Applying auth delete message %{public}s",
                      record->clientKey().c_str());
        if (fHooks.applyDelete)
            fHooks.applyDelete(record->clientKey());
        return;
    case QJPairsyncAuthObject::kOperationTypeUpdate:
        if (record->hasNotification())
            return applyNotification(record, true);
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Applying auth update message %{public}s",
                      record->clientKey().c_str());
        if (fHooks.applyUpdate)
            fHooks.applyUpdate(record->clientKey(), record->authMask(), record->clearClient());
        return;
    default:
        if (record->hasNotification())
            return applyNotification(record, false);
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Applying auth add message %{public}s",
                      record->clientKey().c_str());
        if (fHooks.applyAdd)
            fHooks.applyAdd(record->clientKey(), record->authMask(), record->clearClient());
        return;
    }
}

void QJAuthSyncManagerCore::applyNotification(const Record& record, bool update) {
    const int32_t kind = record->notification();
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Applying notification message %{public}d", kind);
    // A reset is honoured in add and update records alike: the hook runs first, and then a full
    // sync is asked for to send our set again.
    if (kind == QJPairsyncAuthObject::kNotificationReset) {
        if (fHooks.receiveReset)
            fHooks.receiveReset();
        watchNeedsFullSync("ResetNotification");
        return;
    }
    // In an update record the other notification kinds have no effect; toggles and migrations act
    // when they come as an add.
    if (update)
        return;
    if (kind == QJPairsyncAuthObject::kNotificationToggle) {
        mergeToggle(record);
    } else if (kind == QJPairsyncAuthObject::kNotificationMigrationSyncResetVersionNumbers) {
        // Records queued for the state before the migration are dropped, because the full sync
        // owed through the migration flag takes their place.
        fPending.clear();
        fWaiting.clear();
        // A migration follows a move to another phone, which the paired device may already be: it is
        // asked again, so that the reset state is the one of the phone paired now.
        std::string directory = fHooks.pairedDeviceStateDirectory ? fHooks.pairedDeviceStateDirectory() : "";
        if (directory.empty()) {
            if (fHooks.pairedDeviceStateDirectory)
                PVLOG_ERROR(QJClientManagerLog(), "#authsync Watch is not paired");
            // With no directory from the hook, the present one is kept, so the reset state still
            // has a path to be written to.
            directory = fStateDirectory;
        }
        setPairedDevice(directory);
        // Replaces whatever setPairedDevice just loaded; that call is needed for the paths. No
        // full sync is asked for here: the migration flag makes the next checkSyncStoreState do
        // it.
        fState = {{kDeltaSyncInProgress, PVBoolean::create(false)},
                  {kMigrationSyncInProgress, PVBoolean::create(true)},
                  {kSyncedToggle, PVBoolean::create(true)},
                  {kToggleOnCompanion, PVNumber::createSInt64(1)},
                  {kToggleOnWristara, PVNumber::createSInt64(1)}};
        fHasState = true;
        updateSyncStoreState("MIGRATION_SYNC_RESET_VERSION_NUMBERS");
    }
}

void QJAuthSyncManagerCore::mergeToggle(const Record& record) {
    // A counter absent from the record stays 0, which makes the phone look behind any positive
    // counter stored here.
    uint32_t wireCompanion = 0;
    uint32_t wireWristara = 0;
    for (size_t i = 0; i < record->vectorClocksCount(); ++i) {
        const QJAuthSyncVectorClock& entry = record->vectorClocksAtIndex(i);
        if (!entry.hasKey()) {
            PVLOG_FAULT(QJClientManagerLog(), "#authsync Missing vector clock key");
        } else if (entry.key() == kToggleOnCompanion) {
            if (entry.hasValue())
                wireCompanion = entry.value();
            else
                PVLOG_FAULT(QJClientManagerLog(), "#authsync Missing vector clock value");
        } else if (entry.key() == kToggleOnWristara) {
            if (entry.hasValue())
                wireWristara = entry.value();
            else
                PVLOG_ERROR(QJClientManagerLog(), "#authsync Missing notificationValue");
        } else if (entry.hasValue()) {
            PVLOG_ERROR(QJClientManagerLog(), "#authsync Unknown vector lock %{public}u", entry.value());
        } else {
            PVLOG_ERROR(QJClientManagerLog(), "#authsync Unknown vector lock with no value");
        }
    }
    if (!fState.count(kToggleOnCompanion))
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Missing kQJToggleNotificationOnCompanion on disk");
    // A missing counter reads as 0 here, so a positive value on the wire counts as newer and is
    // taken over below. These locals keep the values from before the merge, and the later
    // comparisons depend on that.
    const uint32_t diskCompanion = uint32_t(counter(kToggleOnCompanion, 0));
    const uint32_t diskWristara = uint32_t(counter(kToggleOnWristara, 0));
    const uint32_t wireState = record->authMask();
    const uint32_t local = fHooks.locationServicesState ? fHooks.locationServicesState() : 1;
    // Unavailable, 2, counts as on here, since just 0 means off.
    const uint32_t localOnOff = local != 0 ? 1 : 0;
    PVLOG_DEFAULT(
        QJClientManagerLog(),
        "#authsync TOGGLE vector clock disk %{public}u/%{public}u wire %{public}u/%{public}u, phone "
        "%{public}s, watch %{public}s",
        diskCompanion, diskWristara, wireCompanion, wireWristara, wireState ? "on" : "off",
        localOnOff ? "on" : "off");
    // The phone has not seen our latest toggle and disagrees with it, so both sides are brought to
    // off. With disk 2/5 (companion/watch), wire 3/4, phone on and watch off, the companion
    // counter becomes 3, and the toggle sent back carries 3/6.
    if (diskWristara > wireWristara && wireState != localOnOff) {
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#authsync Resolving the conflict by turning off location services");
        fState[kToggleOnCompanion] = PVNumber::createSInt64(std::max(diskCompanion, wireCompanion));
        updateSyncStoreState("LSToggleConflictResolutionDuringAdd");
        if (fHooks.setLocationServices)
            fHooks.setLocationServices(0);
        sendToggleNotification();
        return;
    }
    // Takes the larger value of each counter separately, so neither goes backwards: disk 2/4 and
    // wire 3/4 give 3/4.
    if (wireCompanion > diskCompanion || wireWristara > diskWristara) {
        fState[kToggleOnCompanion] = PVNumber::createSInt64(std::max(diskCompanion, wireCompanion));
        fState[kToggleOnWristara] = PVNumber::createSInt64(std::max(diskWristara, wireWristara));
        updateSyncStoreState("ReceivedLSToggleNotification");
    }
    if (fHooks.setLocationServices)
        fHooks.setLocationServices(wireState);
    // The phone sent a companion counter older than the one stored here, so a new toggle tells it
    // both counters. With disk 5/4 and wire 3/4, the answer carries 5/5.
    if (diskCompanion > wireCompanion) {
        PVLOG_ERROR(QJClientManagerLog(),
                    "#authsync onDiskToggleVersionNumberOnCompanion > onWireToggleVersionNumberOnCompanion");
        sendToggleNotification();
    } else if (diskWristara > wireWristara) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Resolving vector clock conflict");
        sendToggleNotification();
    }
}
