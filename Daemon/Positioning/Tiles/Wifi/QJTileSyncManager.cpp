// The tile sync manager: construction, the manifest timer and check, sessions, the watch's request, the
// phone's tile queue, received tiles, and the events of the tiles manager and the paired-sync coordinator.
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileHeaderEntry.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncDelegate.h"
#include "Daemon/Positioning/Tiles/Wifi/QJTileSyncYwChange.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManager.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Companion/PVPairingRegistry.h"
#include "Platform/CompanionSync/PVCompanionSyncService.h"
#include "Platform/CompanionSync/PVPairedSyncCoordinator.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace K = QJTileSyncKeys;

namespace {
// Two generation times at most this many seconds apart count as the same tile data, so
// formRequestFromMetadata does not ask again over a rounding difference.
constexpr double kUpToDate = 1.0;
// The comparison is "at least", so a queue of 40 tiles is ordinary and one of 41 gets the long
// staleness interval.
constexpr size_t kLargeQueue = 41;
constexpr int kServicePriority = -20;

// A null dictionary counts as empty, so the session code can treat missing metadata and metadata
// without entries alike.
long entries(const PVDictionaryRef& d) {
    return d ? long(d->count()) : 0;
}
} // namespace

// Picks the implementation by device role. The real manager is built only on a watch or a watch
// companion, which is the condition its constructor asserts; other devices get the no-op manager.
std::unique_ptr<QJITileSyncManager>
QJITileSyncManager::createProduction(QJWifiTilesManager* manager,
                                     std::shared_ptr<QJIntersiloUniverse> universe, Mutex& mutex,
                                     std::shared_ptr<QJWifiAccessPointLocationService> service) {
    if (!QJPlatformInfo::isWatch() && !QJPlatformInfo::isWatchCompanion()) {
        TILE_DEFAULT("Instantiating NoopTileSyncManager");
        return std::make_unique<NoopTileSyncManager>();
    }
    TILE_DEFAULT("Instantiating QJTileSyncManager");
    return std::make_unique<QJTileSyncManager>(manager, std::move(universe), mutex,
                                               std::make_unique<QJTileSyncManagerExternal>(),
                                               std::move(service));
}

// The set-up order matters: the timer must exist and fSyncState must be settled before the closing
// setManifestFire, which reads the state and arms the timer. The mutex is held by reference and
// locked again in the destructor, so it has to outlive this object.
QJTileSyncManager::QJTileSyncManager(QJITilesManager* tilesManager,
                                     std::shared_ptr<QJIntersiloUniverse> universe, Mutex& mutex,
                                     std::unique_ptr<IExternal> external,
                                     std::shared_ptr<QJWifiAccessPointLocationService> service)
    : fTilesManager(tilesManager), fExternal(std::move(external)), fUniverse(std::move(universe)),
      fMutex(mutex), fAccessPointService(std::move(service)) {
    MutexLock lock(fMutex);
    fTimer = fUniverse->silo()->newTimer();
    PV_ASSERT_MSG(fExternal->isCompanion() || fExternal->isWatch(),
                  "fExternal->isCompanion() || fExternal->isWatch()");
    fIsCompanion = fExternal->isCompanion();
    fIsWatch = fExternal->isWatch();
    QJDaemonSettings::instance()->getExact("ManifestRate", fManifestRate);
    QJDaemonSettings::instance()->getExact("QwsPeriod", fQuietSwitchPeriod);
    // Starting the reset time at construction means addTile also drops tiles stamped before this
    // manager existed, not only those stamped before a later toggle or reset.
    fToggleResetTime = now();
    fTileQueue.clear();
    const bool cs = csInitialize();
    // The watch does not set up the paired-sync objects, so its half counts as done and its
    // starting state depends on csInitialize alone.
    const bool ps = fIsCompanion ? psInitialize() : true;
    // 'S' is the state in which manifests and manifest requests may go out. 'L' blocks them, and
    // also keeps addTileSync from queueing, until a pairing or restriction event lifts it.
    fSyncState = cs && ps ? 'S' : 'L';
    TILE_DEFAULT("@GtsInit, CG, %{public}d, %{public}d, rate, %{public}0.0f, state, %{public}d, %{public}d, "
                 "%{public}c",
                 fIsCompanion, fIsWatch, fManifestRate, cs, ps, fSyncState);
    fMetrics.loadMetrics(fToggleResetTime);
    // The handler captures a weak reference to fAlive beside the raw pointer. The destructor drops
    // the strong reference, so a timer event that arrives later finds it expired and does not
    // touch the manager.
    std::weak_ptr<bool> alive = fAlive;
    fTimer->setHandler([this, alive] {
        if (alive.lock())
            onManifestTimer();
    });
    setManifestFire("Timer", fManifestRate);
}

// Teardown runs under the mutex, so it waits for a handler that is already inside. The alive token
// goes first, which turns callbacks that have not yet started into no-ops before the service,
// coordinator and timer are released.
QJTileSyncManager::~QJTileSyncManager() {
    MutexLock lock(fMutex);
    TILE_DEFAULT("@GtsMgr, dtor");
    fAlive.reset();
    csRelease();
    fCoordinator.reset();
    fObserver.reset();
    if (fTimer)
        fTimer->invalidate();
}

double QJTileSyncManager::now() const {
    return fExternal->getCurrentTime();
}

// Builds the delegate, the service and the reusable outgoing change. It returns false when there
// is no service or no active pairing. In the second case the service exists but is not resumed;
// handlePairingSwitch resumes it once a paired device appears.
bool QJTileSyncManager::csInitialize() {
    fDelegate = std::make_shared<QJTileSyncDelegate>(this, fUniverse->silo());
    // The poster and the delayer hold the silo weakly, so the service does not keep it alive
    // through them. Work handed over after the silo has gone is dropped.
    std::weak_ptr<QJSilo> silo = fUniverse->silo();
    PVCompanionSyncService::Poster poster = [silo](std::function<void()> work) {
        if (auto s = silo.lock())
            s->async(std::move(work));
    };
    PVCompanionSyncDelayer delayer = [silo](double seconds, std::function<void()> work) {
        if (auto s = silo.lock())
            s->afterInterval(seconds, std::move(work));
    };
    fService = PVCompanionSyncCreateService(kServiceName, kServicePriority, fIsCompanion, poster, delayer);
    fOutgoingChange = std::make_unique<QJTileSyncYwChange>();
    if (!fService) {
        TILE_DEFAULT("@GtsInit, CsObjects failed");
        return false;
    }
    fService->setDelegate(fDelegate, poster);
    fService->setSessionStalenessInterval(1);
    if (!fExternal->isPairingActive())
        return false;
    csResume();
    return true;
}

// The result depends only on the restriction. A coordinator that could not be obtained is logged
// and counts as unrestricted, so by itself it does not put the manager into state 'L'.
bool QJTileSyncManager::psInitialize() {
    fCoordinator = PVPairedSyncCoordinator::syncCoordinatorWithServiceName(kPairedSyncServiceName);
    if (fCoordinator)
        fCoordinator->setDelegate(fDelegate);
    fObserver = std::make_unique<PVInitialSyncStateObserver>(fDelegate);
    fRestricted = fCoordinator && fCoordinator->syncRestriction() != 0;
    if (!fCoordinator || !fObserver)
        TILE_DEFAULT("@GtsInit, PsObjects failed, C, %{public}d, O, %{public}d", !fCoordinator, !fObserver);
    return !fRestricted;
}

// A failed resume is logged and not passed on to the caller, so the sync state set around this
// call does not depend on its outcome.
void QJTileSyncManager::csResume() {
    PVSyncError error;
    if (fService && !fService->resume(&error))
        TILE_DEFAULT("@GtsSync, CsError, 1, resume, %{public}s", error.description.c_str());
}

// The delegate is detached from this manager before the service lets go of it, so a callback still
// on its way through the delegate no longer leads back here. The pointers are dropped last.
void QJTileSyncManager::csRelease() {
    TILE_DEFAULT("@GtsMgr, release");
    if (fDelegate)
        fDelegate->detach();
    if (fService)
        fService->setDelegate({}, {});
    fService.reset();
    fDelegate.reset();
    fOutgoingChange.reset();
}

// ---- the manifest timer and check (companion) ----

void QJTileSyncManager::setManifestFire(const std::string& reason, double delay) {
    if (!fIsCompanion)
        return;
    if (fSyncState != 'S')
        delay = fManifestRate;
    TILE_DEFAULT("@GtsTimer, nextfire, %{public}.0f, %{public}s, state, %{public}c", delay, reason.c_str(),
                 fSyncState);
    fTimerReason = reason;
    // A manifest rate of 0 or less sends no timed manifest.
    fTimer->setNextFireAfterDelay(delay > 0 ? delay : kQJTimerNever);
}

// The next periodic fire is armed before the check runs, because sendCompanionManifest may replace
// it with a 30 second retry. In the other order the periodic delay would overwrite that retry.
// Both methods lock fMutex, so the mutex has to allow the same thread to lock it twice.
void QJTileSyncManager::onManifestTimer() {
    MutexLock lock(fMutex);
    TILE_DEFAULT("@GtsTimer, fired, %{public}s", fTimerReason.c_str());
    setManifestFire("Timer", fManifestRate);
    sendCompanionManifest(fTimerReason);
}

// Only announces that a change is available; the manifest itself leaves through
// handleStartSessionCompanion once the service opens a session. It goes out only with an indexed,
// non-empty tile set, state 'S' and an empty tile queue.
void QJTileSyncManager::sendCompanionManifest(const std::string& reason) {
    MutexLock lock(fMutex);
    if (!fIsCompanion) {
        TILE_DEFAULT("@GtsManif, return, not companion");
        return;
    }
    const bool indexed = fTilesManager && fTilesManager->isTilesIndexed();
    const size_t tiles = fTilesManager ? fTilesManager->getTilesSet(0).fTilesMap.size() : 0;
    const bool blocked = !indexed || fSyncState != 'S' || tiles == 0;
    TILE_DEFAULT(
        "@GtsManif, check, %{public}s, state, %{public}d, %{public}c, %{public}lu, sync, %{public}lu",
        reason.c_str(), !indexed, fSyncState, (unsigned long)tiles, (unsigned long)fTileQueue.size());
    if (fTileQueue.empty() && !blocked) {
        createManifestInYwChange(false);
        TILE_DEFAULT("@GtsFlow, CS, setHasChanges, 1, SendManifest");
        if (fService)
            fService->setHasChangesAvailable();
        return;
    }
    TILE_DEFAULT("@GtsManif, skip, %{public}s, state, %{public}d, sync, %{public}d", reason.c_str(), blocked,
                 !fTileQueue.empty());
    // Tiles still queued belong to an earlier exchange, so the manifest is tried again soon. When
    // only the other conditions fail there is no quick retry, and the timer keeps the fire time it
    // already has.
    if (!fTileQueue.empty())
        setManifestFire("Syncing", 30);
}

// Writes a map from serialized tile id to the tile's data time into the outgoing change, then
// marks it pending in state 'M'. With currentOnly set, tiles the tiles manager does not call
// current are left out. The caller holds the mutex.
void QJTileSyncManager::createManifestInYwChange(bool currentOnly) {
    PVDictionary::Map manifest;
    QJTilesSet& set = fTilesManager->getTilesSet(0);
    for (auto& [id, tile] : set) {
        if (!tile || (currentOnly && !fTilesManager->isCurrentTile(*tile)))
            continue;
        manifest[id.serialize()] = PVNumber::createDouble(tile->getDataTime());
    }
    TILE_DEFAULT("@GtsManif, PrepTx, %{public}s, tiles, %{public}lu, %d, currentOnly, %{public}d",
                 fTimerReason.c_str(), (unsigned long)set.fTilesMap.size(), int(manifest.size()),
                 currentOnly);
    // This loop only writes the debug log; the manifest is moved into the change after it, so it
    // has to stay before fillManifest.
    for (const auto& [key, value] : manifest) {
        double t = 0;
        PVCast<PVNumber>(value)->getDouble(t);
        TILE_DEBUG("@GtsManif, entry, %{private}s, gentime, %{public}.1f", key.c_str(), t);
    }
    fOutgoingChange->fillManifest(PVDictionary::create(std::move(manifest)));
    fChangePending = true;
    fChangeState = 'M';
}

// ---- sessions ----

PVDictionaryRef QJTileSyncManager::handleStartSession(const PVDictionaryRef& metadataIn) {
    MutexLock lock(fMutex);
    if (!fSessionTransaction)
        fSessionTransaction = std::make_unique<PVTransaction>("CS Session");
    if (fService)
        fService->setSessionStalenessInterval(5);
    // The session takes up whatever change was waiting. This must come before the role's handler,
    // since building a trap manifest there marks a change as pending again.
    fChangePending = false;
    if (fIsCompanion)
        return handleStartSessionCompanion(metadataIn);
    if (fIsWatch)
        return handleStartSessionWristara(metadataIn);
    return nullptr;
}

void QJTileSyncManager::logSessionStart(const PVDictionaryRef& in, const PVDictionaryRef& out) {
    TILE_DEFAULT(
        "@GtsSync, CsService, startSession, %{public}c, mdin, %{public}ld, queue, %{public}ld, mdout, "
        "%{public}ld",
        fChangeState, entries(in), long(fTileQueue.size()), entries(out));
}

// Metadata with entries means the watch opened the session. Without entries it is the phone's own
// session, and fChangeState tells which manifest to return: a fresh one for 'T', the one already
// prepared for 'M'. In other states the result is null.
PVDictionaryRef QJTileSyncManager::handleStartSessionCompanion(const PVDictionaryRef& metadataIn) {
    PVDictionaryRef out;
    if (entries(metadataIn) > 0) {
        auto syncId = metadataIn->valueForKeyAs<PVString>(K::kSyncId);
        auto request = metadataIn->valueForKeyAs<PVString>(K::kControlRequest);
        // The watch's request is not answered within this session. It brings the timer forward to
        // 30 seconds, and the manifest then goes out in a session of the phone's own, after the
        // usual checks.
        if (syncId && request && syncId->str() == K::kControl && request->str() == K::kRequest)
            setManifestFire("WristaraReq", 30);
        else
            TILE_DEFAULT("@GtsMgr, Mismatching keys, syncId, %{public}s, request, %{public}s",
                         syncId ? syncId->c_str() : "", request ? request->c_str() : "");
        if (fChangeState != 'X')
            TILE_DEFAULT("@GtsMgr, Crossing sessions, %{public}c, WARNING", fChangeState);
    } else if (fChangeState == 'T') {
        // Building the manifest also moves the state from 'T' to 'M', so
        // handleEnqueueChangesCompanion will read the watch's reply as a list of wanted tiles.
        createManifestInYwChange(true);
        out = fOutgoingChange->properties()->valueForKeyAs<PVDictionary>(K::kManifest);
    } else if (fChangeState == 'M') {
        out = fOutgoingChange->properties()->valueForKeyAs<PVDictionary>(K::kManifest);
        TILE_DEFAULT("@GtsManif, CompTx, %{public}ld", entries(out));
    } else {
        TILE_DEFAULT("@GtsMgr, Unexpected Companion startSession flow, type, %{public}d, #CloneMe",
                     fChangeState);
    }
    logSessionStart(metadataIn, out);
    fMetrics.startSession(now());
    return out;
}

// Metadata with entries is the phone's manifest, and the answer is the list of tiles this watch
// wants. Without entries, state 'R' means the watch opened the session itself to ask for a
// manifest.
PVDictionaryRef QJTileSyncManager::handleStartSessionWristara(const PVDictionaryRef& metadataIn) {
    PVDictionaryRef out;
    if (entries(metadataIn) > 0) {
        TILE_DEFAULT("@GtsManif, WrsRx, %{public}ld, tilesInMap, %{public}ld", entries(metadataIn),
                     fTilesManager ? long(fTilesManager->getTilesSet(0).fTilesMap.size()) : 0L);
        out = formRequestFromMetadata(metadataIn);
        TILE_DEFAULT("@GtsManif, WrsTx, %{public}ld", entries(out));
        if (fChangeState != 'X')
            TILE_DEFAULT("@GtsMgr, Crossing sessions, %{public}c, #CloneMe", fChangeState);
    } else if (fChangeState == 'R') {
        out = requestForManifest();
    } else {
        TILE_DEFAULT(
            "@GtsMgr, Unexpected Wristara startSession flow, type, %{public}c, hasIn, %{public}d, WARNING",
            fChangeState, metadataIn != nullptr);
    }
    logSessionStart(metadataIn, out);
    return out;
}

// Compares the phone's manifest with the tiles held here and returns the wanted ids. Null means
// the comparison could not be made; an empty dictionary means nothing is wanted. The phone's
// enqueue step treats both as zero entries and sends no tile.
PVDictionaryRef QJTileSyncManager::formRequestFromMetadata(const PVDictionaryRef& manifest) {
    if (fIsCompanion)
        return nullptr;
    if (!fTilesManager || !fTilesManager->isTilesIndexed() || !fExternal->areLocationServicesEnabled() ||
        !manifest) {
        TILE_DEFAULT("@GtsManif, nil request");
        return nullptr;
    }
    QJTilesSet& set = fTilesManager->getTilesSet(0);
    const double time = now();
    PVDictionary::Map request;
    for (const auto& [key, value] : *manifest) {
        const TileId id(key);
        double generation = 0;
        auto number = PVCast<PVNumber>(value);
        // A non-finite time is refused along with bad ids and non-numbers, since a NaN would make
        // the comparison below false without notice. One bad entry is skipped and the rest of the
        // manifest still counts.
        if (!id.isValid() || !id.isWifi() || !number || !number->getDouble(generation) ||
            !std::isfinite(generation)) {
            TILE_ERROR("@GtsManif, BadId, formG, %{private}s, #CloneMe", key.c_str());
            continue;
        }
        QJTileFile* tile = set.findTileFile(id);
        bool wanted = tile == nullptr, refresh = false;
        // A tile not held is always wanted. A held one is wanted only if its time differs from the
        // phone's by more than a second, in either direction, and the held copy has expired. With
        // 1000.0 offered and 1000.6 held, the gap of 0.6 means no request, however old the copy
        // is.
        if (tile && std::fabs(generation - tile->getDataTime()) > kUpToDate)
            wanted = refresh = tile->hasDataExpired(time, true, set.fLargeConnectivityExpirationFraction);
        if (wanted)
            request[id.serialize()] = PVNumber::createDouble(0.0);
        TILE_DEFAULT(
            "@GtsManif, WrsRequest, %{private}s, found, %{public}d, cggen, %{public}0.1f, %{public}0.1f, "
            "refresh, %{public}d, ReqSize, %{public}ld",
            key.c_str(), tile != nullptr, tile ? generation : 0.0, tile ? tile->getDataTime() : 0.0, refresh,
            long(request.size()));
    }
    return PVDictionary::create(std::move(request));
}

// The two control strings form the pair that handleStartSessionCompanion checks for, so both sides
// have to change together.
PVDictionaryRef QJTileSyncManager::requestForManifest() {
    if (fIsCompanion)
        return nullptr;
    TILE_DEFAULT("@GtsManif, WrsMetaRequest");
    return PVDictionary::create(
        {{K::kSyncId, PVString::create(K::kControl)}, {K::kControlRequest, PVString::create(K::kRequest)}});
}

// On the watch the result stays a default Enqueue, since only the companion has changes to put
// into a session.
QJTileSyncManager::Enqueue QJTileSyncManager::handleEnqueueChanges(const PVDictionaryRef& metadata) {
    MutexLock lock(fMutex);
    Enqueue result;
    if (fIsCompanion)
        result = handleEnqueueChangesCompanion(metadata);
    TILE_DEFAULT("@GtsSync, enqueue return, change, %{public}d, complete, %{public}d, large, %{public}d",
                 result.change, result.complete, result.large);
    return result;
}

// Hands out at most one change per call. The first call after a manifest, in state 'M', turns the
// watch's request into the tile queue and moves to 'A'; later calls in 'A' take the next tile. The
// result says whether a change was filled, whether the session is complete, and whether the queue
// was large.
QJTileSyncManager::Enqueue QJTileSyncManager::handleEnqueueChangesCompanion(const PVDictionaryRef& metadata) {
    Enqueue result;
    if (fChangeState == 'M') {
        TILE_DEFAULT("@GtsManif, CompRx, %{public}ld, queue, %{public}lu, metadata", entries(metadata),
                     (unsigned long)fTileQueue.size());
        fMetrics.tilesRequested(now(), int32_t(entries(metadata)));
        if (metadata && fTilesManager) {
            QJTilesSet& set = fTilesManager->getTilesSet(0);
            for (const auto& [key, value] : *metadata) {
                const TileId id(key);
                if (!id.isValid()) {
                    // The watch's word: a bad entry is its fault, not a broken invariant here.
                    TILE_ERROR("@GtsManif, BadId, enqueueC, %{private}s, #CloneMe", key.c_str());
                    continue;
                }
                QJTileFile* tile = set.findTileFile(id);
                TILE_DEFAULT("@GtsManif, CompReply, %{private}s, have, %{public}d", key.c_str(),
                             tile != nullptr);
                // A requested tile that is no longer held here is passed over; the watch gets no
                // entry saying so.
                if (tile)
                    addTileSync(*tile);
            }
        }
        // Measured once, while the queue is full, so later calls for the same session return large
        // as false even when the first returned true. The raised staleness interval stays in force
        // until another call sets it, for example the next session start.
        result.large = fTileQueue.size() >= kLargeQueue;
        if (result.large && fService)
            fService->setSessionStalenessInterval(300);
        // Records that the watch answered the manifest. If the session then fails,
        // handleSessionDidEnd uses the short retry delay instead of the long one.
        fExchanged = true;
        fChangeState = 'A';
    }
    // A request without entries finishes the session here with no change. It is tested after the
    // 'M' step, so the empty request is still counted in the metrics and the state has already
    // moved on to 'A'.
    if (entries(metadata) == 0) {
        TILE_DEFAULT("@GtsFlow, CS, metadataX, 3");
        return {false, true, result.large};
    }
    switch (fChangeState) {
    case 'A':
        TILE_DEFAULT("@GtsFlow, CS, enqueueChanges, 3, TileData, %{public}c, queue, %{public}ld",
                     fChangeState, long(fTileQueue.size()));
        // A queued tile that cannot be sent is skipped: the previous change must not go out again.
        while (!fTileQueue.empty()) {
            // The id leaves the queue before the send, so the emptiness test below speaks of what
            // is still to come. With A, B and C queued and B unsendable, the first call returns A
            // as not complete, and the second skips B and returns C as complete.
            const TileId id = fTileQueue.front();
            fTileQueue.erase(fTileQueue.begin());
            const bool sent = sendEventToWristara(id);
            TILE_DEFAULT(
                "@GtsSync, CsSession, %{public}c, llsw, %{private}.2lf, %{private}.2lf, queue, %{public}ld",
                fChangeState, id.latitude(), id.longitude(), long(fTileQueue.size()));
            if (sent)
                return {true, fTileQueue.empty(), result.large};
        }
        // Reached when the queue was empty or none of the remaining tiles could be sent. The
        // session is closed without a change, so the one filled earlier is not repeated.
        return {false, true, result.large};
    case 'M':
    case 'R':
        TILE_DEFAULT("@GtsFlow, CS, enqueueChanges, 3, Manifest, %{public}c", fChangeState);
        return {true, true, result.large};
    case 'T':
        TILE_DEFAULT("@GtsFlow, CS, enqueueChanges, 3, SyncTrap");
        fChangeState = 'M';
        return {true, true, result.large};
    default:
        TILE_DEFAULT("@GtsFlow, CS, enqueueChanges, 3, Unexpected change type, %{public}c", fChangeState);
        return {false, false, result.large};
    }
}

// Queues one Wi-Fi tile for the watch, without duplicates. The caller holds the mutex and has
// checked that there is a tiles manager.
void QJTileSyncManager::addTileSync(QJTileFile& tile) {
    if (!fIsCompanion)
        return;
    const TileId id = tile.getTileId();
    if (!id.isWifi())
        return;
    if (fSyncState == 'L') {
        TILE_DEFAULT("@GtsPair, skipevent, add, blocking sync state, %{public}c", fSyncState);
        return;
    }
    // A tile already queued is taken out and placed anew, so it appears once and its position
    // follows its present status. With A and B queued, adding B as a current tile gives B, A.
    auto it = std::find(fTileQueue.begin(), fTileQueue.end(), id);
    if (it != fTileQueue.end()) {
        fTileQueue.erase(it);
        TILE_DEFAULT("@GtsCont, replaceadd, llsw, %{private}.2lf, %{private}.2lf, size, %{public}ld",
                     id.latitude(), id.longitude(), long(fTileQueue.size()));
    }
    // Current tiles go to the front so that they travel first if the session is cut short. When
    // several are added, the last one added leads.
    const bool current = fTilesManager->isCurrentTile(tile);
    if (current)
        fTileQueue.insert(fTileQueue.begin(), id);
    else
        fTileQueue.push_back(id);
    // The line's own text carries a literal "{public}" before the flag; log readers match it so.
    TILE_DEFAULT(
        "@GtsCont, add, llsw, %{private}.2lf, %{private}.2lf, size, %{public}ld, current, {public}%d",
        id.latitude(), id.longitude(), long(fTileQueue.size()), current);
}

// Fills the outgoing change with one tile's stored bytes. False means the change was left
// untouched, because the tile has no header, no data, or more than kMaxTileBytes; the caller then
// tries the next one.
bool QJTileSyncManager::sendEventToWristara(const TileId& id) {
    PVTransaction transaction("sendEventToWristara");
    if (!fAccessPointService || !fAccessPointService->selectTileHeader(id)) {
        TILE_DEFAULT("@GtsCont, addlost, llsw, %{private}.2lf, %{private}.2lf", id.latitude(),
                     id.longitude());
        return false;
    }
    std::unique_ptr<std::vector<uint8_t>> bytes = fAccessPointService->getWifiTileData(id);
    if (!bytes || bytes->empty() || bytes->size() > K::kMaxTileBytes) {
        TILE_ERROR("Unable to send #tile, it is missing");
        return false;
    }
    // The same time goes into the metrics and into the change. The watch compares that stamp with
    // its own last toggle or reset in addTile.
    const double time = now();
    fMetrics.tileSynced(time, int64_t(bytes->size()));
    // The size is read before the bytes are moved into the change, because the log line below
    // still needs it and the vector no longer holds them by then.
    const long size = long(bytes->size());
    fOutgoingChange->fillTile(id.serialize(), PVData::create(std::move(*bytes)), time);
    TILE_DEFAULT(
        "@GtsComp, add, llsw, %{private}.2lf, %{private}.2lf, tile_x, %{private}d, tile_y, %{private}d, "
        "tilesize, %{public}ld, queue, %{public}lu",
        id.latitude(), id.longitude(), id.tileX, id.tileY, size, (unsigned long)fTileQueue.size());
    return true;
}

// ---- the watch applies ----

void QJTileSyncManager::handleApplyChanges(const QJTileSyncYwChange& change) {
    MutexLock lock(fMutex);
    const PVDictionaryRef& properties = change.properties();
    auto syncId = properties ? properties->valueForKeyAs<PVString>(K::kSyncId) : nullptr;
    TILE_DEFAULT("@GtsMgr, change, syncId, %{private}s, type, %{public}ld",
                 syncId ? syncId->c_str() : "(null)", long(change.changeType()));
    if (!syncId) {
        TILE_DEFAULT("@GtsCont, change with no data!!!");
    } else if (syncId->str() == K::kControl) {
        // The phone's manifest travelled in the session's metadata already: nothing to apply.
        TILE_DEBUG("@GtsCont, manifest change, nothing to apply");
    } else {
        // Starting from minus infinity makes a change without a timestamp older than any reset
        // time, so addTile drops it rather than treating it as new.
        double timestamp = -INFINITY;
        if (auto number = properties->valueForKeyAs<PVNumber>(K::kTimestamp))
            number->getDouble(timestamp);
        addTile(TileId(syncId->str()), properties->valueForKeyAs<PVData>(K::kData), timestamp);
    }
    // Set for every change, including a control change or one without an id. handleSessionDidEnd
    // reads it to decide whether the queue and the change state are to be cleared.
    fChangeReceived = true;
}

// Takes a received tile through a file: the bytes are written under a name made from the id, their
// access points are imported, and the header found inside must name the same tile before the set
// accepts it.
void QJTileSyncManager::addTile(const TileId& id, const PVDataRef& data, double syncTimestamp) {
    if (!id.isValid() || !id.isWifi()) {
        TILE_ERROR("@GtsError, Adding non-Wifi tile, %{public}d, #CloneMe", id.tileType);
        return;
    }
    if (!fExternal->areLocationServicesEnabled()) {
        TILE_DEFAULT("@GtsLock, drop add on LS off");
        return;
    }
    // Tiles sent before the last toggle or reset are refused, so data cleared by that event does
    // not come back from a transfer already under way. A reset at 500 drops a tile stamped 499.9
    // and lets one stamped 500 through.
    if (syncTimestamp < fToggleResetTime) {
        TILE_DEFAULT("@GtsSync, drop older add, timestamp, %{public}0.1f, toggle/reset, %{public}0.1f",
                     syncTimestamp, fToggleResetTime);
        return;
    }
    if (!fTilesManager || !data)
        return;
    QJTilesSet& set = fTilesManager->getTilesSet(0);
    // The name comes from the id, inside the tiles directory the tiles manager checked.
    const std::string name = QJWifiTilesManager::makeRawTilePath(id);
    const std::string path = name.empty() ? std::string() : set.fRootDirectory + "/" + name;
    PVError error;
    if (path.empty() || !PVDataWriteToFileAtomically(path, data->bytes(), data->length(), 0600, &error)) {
        TILE_ERROR("Failed writing tile to file, %{private}s", path.c_str());
    } else {
        auto header = QJWifiTilesManager::saveWifiTileAccessPoints(*fAccessPointService, path, syncTimestamp);
        if (header && header->getTileKey() == id) {
            // The file is only a step on the way for the import, so it is removed when
            // addTileFromHeader returns true. On false it stays in the tiles directory.
            if (fTilesManager->addTileFromHeader(*header, syncTimestamp))
                ::unlink(path.c_str());
        } else if (header) {
            // The bytes named another tile than the id they came under: the tile is not added. Its
            // stored access points go again unless the set already holds that tile, whose earlier copy
            // the import has just replaced: removing them would leave it held with nothing stored.
            TILE_ERROR("@GtsError, received tile does not match its id, %{private}s", id.serialize().c_str());
            if (!set.findTileFile(header->getTileKey()))
                fAccessPointService->deleteByTileId(header->getTileKey());
            ::unlink(path.c_str());
        } else {
            // Without a header the file is kept on disk, and the tile file protection is applied
            // to it.
            QJTileFile::applyProtection(path.c_str());
        }
    }
    TILE_DEFAULT(
        "@TileList, wifi, add, llsw, %{private}.2lf, %{private}.2lf, sync, size, %{public}lu, unprot size, "
        "%{public}lu",
        id.latitude(), id.longitude(), (unsigned long)set.fTilesMap.size(),
        (unsigned long)set.getUnprotectedCount());
    // Ageing runs after each tile that passed the checks above, even if its write or import
    // failed, and it is given the tile's sync stamp.
    fTilesManager->deleteAgedTiles(syncTimestamp);
    if (!fTilesManager->isTilesIndexed())
        TILE_DEFAULT("@GtsLock, add, llsw, %{private}.2lf, %{private}.2lf, mapsize, %{public}ld",
                     id.latitude(), id.longitude(), long(set.fTilesMap.size()));
}

// Closes the bookkeeping of one session and returns true while a paired-sync turn, state 'I' or
// 'R', is still open, so the caller can tell that case apart.
bool QJTileSyncManager::handleSessionDidEnd(bool error) {
    MutexLock lock(fMutex);
    // Counts failures in a row: a single good session sets it back to 0. handleNearby reads it as
    // well, to decide whether a retry is worthwhile.
    fSessionErrorCount = error ? fSessionErrorCount + 1 : 0;
    fMetrics.endSession(error, now());
    // When no change was received, leftover tiles are dropped; the next manifest brings a new
    // request for what is still wanted. The state returns to 'X' unless a change was prepared
    // during the session, which keeps its own state for the next one.
    if (!fChangeReceived) {
        fTileQueue.clear();
        if (!fChangePending)
            fChangeState = 'X';
    }
    fChangeReceived = false;
    // The first failure retries after 30 seconds. The second and third do so only if the watch had
    // answered, and otherwise wait 600. From the fourth on the timer is left as it was, so a watch
    // out of reach is not tried over and over.
    if (fIsCompanion && error && fSessionErrorCount <= 3) {
        if (fSessionErrorCount == 1 || fExchanged)
            setManifestFire("CsErrorShort", 30);
        else
            setManifestFire("CsErrorLong", 600);
    }
    fSessionTransaction.reset();
    TILE_DEFAULT(
        "@GtsMgr, handleSessionDidEnd, error, %{public}d, %{public}d, change, %{public}c, pending, "
        "%{public}d, psActive, %{public}d, syncState, %{public}c, queue, %{public}ld, exchanged, %{public}d",
        error, fSessionErrorCount, fChangeState, fChangePending, fSyncState == 'I' || fSyncState == 'R',
        fSyncState, long(fTileQueue.size()), fExchanged);
    // Cleared only after the retry choice and the log line have used it, so that the next session
    // starts without an answer on record.
    fExchanged = false;
    return fSyncState == 'I' || fSyncState == 'R';
}

void QJTileSyncManager::handleServiceError() {
    MutexLock lock(fMutex);
    TILE_DEFAULT("@GtsSync, CsSync, handleServiceError, %{public}c", fChangeState);
}

// ---- events of the tiles manager ----

void QJTileSyncManager::handleToggleReset(int kind) {
    MutexLock lock(fMutex);
    fToggleResetTime = now();
    if (fIsCompanion) {
        std::weak_ptr<bool> alive = fAlive;
        // The queue is cleared later on the silo, so the block checks the alive token and takes
        // the mutex itself; the lock held here is gone by the time it runs.
        fUniverse->silo()->async([this, alive, kind] {
            if (!alive.lock())
                return;
            MutexLock inner(fMutex);
            TILE_DEFAULT("@GtsCont, ToggleReset, %{public}d, queuewas, %{public}ld", kind,
                         long(fTileQueue.size()));
            fTileQueue.clear();
        });
    } else if (fIsWatch) {
        const bool indexed = fTilesManager && fTilesManager->isTilesIndexed();
        if (indexed && kind == 2)
            sendWristaraManifestRequest("Reset");
        else if (indexed && kind == 1)
            sendWristaraManifestRequest("Toggle");
        else if (!indexed && kind == 0) {
            // The tiles are not indexed yet at this point, so the clearing is noted and repeated
            // by handleFirstUnlock.
            TILE_DEFAULT("@GtsWrs, reclear pending");
            fReclearPending = true;
        }
    }
}

// On the companion this brings the manifest check forward to one second. On the watch a pending
// clear comes before the request, so the phone's manifest is not compared with tiles that were
// meant to be gone.
void QJTileSyncManager::handleFirstUnlock() {
    MutexLock lock(fMutex);
    if (fIsCompanion) {
        setManifestFire("Indexed", 1);
        return;
    }
    if (fReclearPending) {
        TILE_DEFAULT("@GtsWrs, reclearing");
        fReclearPending = false;
        if (fTilesManager)
            fTilesManager->clearLocationInformation();
    }
    sendWristaraManifestRequest("Indexed");
}

void QJTileSyncManager::handleNearby() {
    MutexLock lock(fMutex);
    if (!fIsCompanion)
        return;
    TILE_DEFAULT("@GtsMgr, Nearby, queue, %{public}lu, sessionErrors, %{public}d",
                 (unsigned long)fTileQueue.size(), fSessionErrorCount);
    // With no failed session behind it the normal timer is enough. After failures, a watch that is
    // near again is a reason to try at once instead of waiting out the retry delay.
    if (fSessionErrorCount != 0)
        setManifestFire("Nearby", 1);
}

void QJTileSyncManager::handleTileAdded(const std::string& reason, double latitude, double longitude) {
    MutexLock lock(fMutex);
    TILE_DEFAULT("@GtsCont, %{public}s, llsw, %{private}.2lf, %{private}.2lf", reason.c_str(), latitude,
                 longitude);
    // Every added tile restarts the countdown, so a burst leads to one manifest. In state 'S',
    // tiles added at 0, 10 and 25 seconds give a single check at 55.
    setManifestFire(reason, 30);
}

// Reading the statistics has a side effect: the session counters restart, so a second call reports
// only what happened in between.
void QJTileSyncManager::getTileSyncStats(QJDaemonStats_Type::LocationWifiTileSync& record) {
    MutexLock lock(fMutex);
    fMetrics.report(record, now());
}

// The caller holds the mutex. The state is set to 'R' before the service is told, because the
// session it opens reads that state to choose the control request. A skipped request is not
// scheduled again here, as the manifest timer is not armed on the watch.
void QJTileSyncManager::sendWristaraManifestRequest(const std::string& reason) {
    if (!fIsWatch)
        return;
    const bool indexed = fTilesManager && fTilesManager->isTilesIndexed();
    const bool services = fExternal->areLocationServicesEnabled();
    if (indexed && fSyncState == 'S' && services) {
        TILE_DEFAULT("@GtsManif, WristaraRequest, %{public}s", reason.c_str());
        fChangeState = 'R';
        if (fService)
            fService->setHasChangesAvailable();
        return;
    }
    TILE_DEFAULT("@GtsManif, skip, %{public}s, state, %{public}c, indexed, %{public}d, ls, %{public}d",
                 reason.c_str(), fSyncState, indexed, services);
}

// ---- the paired-sync coordinator and pairing switches ----

bool QJTileSyncManager::handleSyncTrapTurn(bool initial) {
    MutexLock lock(fMutex);
    fSyncState = initial ? 'I' : 'R';
    const double inactive = fExternal->getWatchInactiveTime();
    TILE_DEFAULT("@GtsSync, since last switched, hours, %{public}0.1f, days, %{public}0.1f", inactive / 3600,
                 inactive / 86400);
    // A watch that was away only briefly needs no special manifest. A change already pending also
    // skips the trap, since setting 'T' would overwrite the state that says what is waiting.
    if (inactive < fQuietSwitchPeriod || fChangePending) {
        TILE_DEFAULT("@GtsMgr, skip SyncTrap, days inactive, %{public}0.1f, thresh, %{public}0.1f, pending, "
                     "%{public}d",
                     inactive / 86400, fQuietSwitchPeriod / 86400, fChangePending);
        return true;
    }
    TILE_DEFAULT(
        "@GtsFlow, CS, setNeedsReset, 1, BeginPair, state, %{public}c, %{public}c, queuewas, %{public}ld, "
        "inactive, %{public}0.1f",
        fSyncState, fChangeState, long(fTileQueue.size()), inactive / 86400);
    fChangePending = true;
    fChangeState = 'T';
    // The old queue answered an earlier request; the trap's manifest will bring a new one.
    fTileQueue.clear();
    if (fService)
        fService->setHasChangesAvailable();
    return false;
}

void QJTileSyncManager::handleSyncTrapEnd() {
    MutexLock lock(fMutex);
    TILE_DEFAULT("@GtsMgr, SyncTrapEnd, oldstate, %{public}c", fSyncState);
    // The state must be set before the timer call, because setManifestFire honours the one second
    // delay only in state 'S'.
    fSyncState = 'S';
    setManifestFire("ClosePS", 1);
}

// Imposing a restriction blocks sync whatever the state was. Lifting it restores 'S' only while
// pairing is active; otherwise the state stays and handlePairingSwitch can open it later.
// fRestricted keeps the answer for that method.
void QJTileSyncManager::handleRestrictionChange(bool restricted) {
    MutexLock lock(fMutex);
    const char was = fSyncState;
    fRestricted = restricted;
    if (restricted) {
        TILE_DEFAULT("@GtsSync, PsCoord, RestrictionLimitPush");
        fSyncState = 'L';
    } else {
        TILE_DEFAULT("@GtsSync, PsCoord, RestrictionNone");
        if (fExternal->isPairingActive())
            fSyncState = 'S';
    }
    TILE_DEFAULT("@GtsMgr, restriction, state was, %{public}c, now, %{public}c, restricted, %{public}d", was,
                 fSyncState, restricted);
}

void QJTileSyncManager::handleWillSwitch(const std::string& newPairing) {
    MutexLock lock(fMutex);
    TILE_DEFAULT("@GtsMgr, willSwitch, new, %{public}s, days inactive, %{public}0.1f", newPairing.c_str(),
                 fExternal->getWatchInactiveTime() / 86400);
}

// Acts only when the presence of a paired device changes: gaining one resumes the service, losing
// one suspends it and blocks sync. Going from one watch to another, or from none to none, leaves
// the state alone and logs action 'X'.
void QJTileSyncManager::handlePairingSwitch(bool oldMissing, bool newMissing) {
    MutexLock lock(fMutex);
    if (fService)
        fService->setSessionStalenessInterval(5);
    const char was = fSyncState;
    char action = 'X';
    if (oldMissing && !newMissing) {
        csResume();
        // A restriction that arrived while no device was paired still holds, so resuming the
        // service does not by itself allow manifests.
        fSyncState = fRestricted ? 'L' : 'S';
        action = 'R';
    } else if (!oldMissing && newMissing) {
        if (fService)
            fService->suspend();
        fSyncState = 'L';
        action = 'S';
    }
    TILE_DEFAULT("@GtsMgr, handlePairSwitch, ids ,%{public}d, %{public}d, resume/suspend, %{public}c, state, "
                 "%{public}c, %{public}c, restricted, %{public}d, inactive, %{public}0.1f",
                 oldMissing, newMissing, action, was, fSyncState, fRestricted,
                 fExternal->getWatchInactiveTime() / 86400);
}

// ---- the production environment ----

bool QJTileSyncManagerExternal::isCompanion() {
    return QJPlatformInfo::isWatchCompanion();
}
bool QJTileSyncManagerExternal::isWatch() {
    return QJPlatformInfo::isWatch();
}
double QJTileSyncManagerExternal::getCurrentTime() {
    return PVAbsoluteTimeGetCurrent();
}
bool QJTileSyncManagerExternal::isPairingActive() {
    // A paired device id in the registry settles the question. Only without one are the companion
    // service's devices searched for a default paired device.
    bool active = !PVPairingRegistry::pairedDeviceID().empty();
    if (!active)
        for (const PVCompanionDevice& device :
             PVCompanionService::open(QJTileSyncManager::kServiceName)->devices())
            active = active || device.isDefaultPairedDevice;
    TILE_DEFAULT("@GtsMgr, nrIsPairingActive, %{public}d", active);
    return active;
}
double QJTileSyncManagerExternal::getWatchInactiveTime() {
    const std::optional<double> date = PVPairingRegistry::lastInactiveDate();
    if (!date) {
        TILE_DEFAULT("@GtsSync, inactive nil");
        // With no recorded date the watch counts as inactive for 1209600 seconds, which is 14
        // days. handleSyncTrapTurn compares this value with its quiet period like a measured one.
        return 1209600;
    }
    return PVAbsoluteTimeGetCurrent() - *date;
}
bool QJTileSyncManagerExternal::areLocationServicesEnabled() {
    // Only the value 1 counts as enabled; any other result is treated as off, and tiles are then
    // neither requested nor stored.
    return QJCommonGetLocationServicesEnabled() == 1;
}
