/*
 * Carries authorization records between the client manager, the core's bookkeeping and the
 * companion sync service. Outgoing decisions enter through the sink or the service object, are
 * queued in the core and are pulled out as bytes when the sync service asks for changes; incoming
 * bytes are decoded, then handed to the core, which reaches the client manager through the hooks.
 * Sink calls, delayed blocks, pairing events and delegate callbacks are posted to one silo, which
 * is what protects the engine's unlocked fields. An engine has to come from create(), and start()
 * follows before sessions can run.
 */
#include "Daemon/Core/ClientManagement/QJAuthSyncManager.h"

#include "Daemon/Core/ClientManagement/QJAuthSerializer.h"

#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerAdapter.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJClientManagerStepRunner.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/Companion/QJPairedSyncService.h"
#include "External/SyncObjects/QJPairsyncAuthObject.h"
#include "Platform/Companion/PVPairingRegistry.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>

namespace {

// A watch that is not paired yet cannot resume the service, which waits for the pairing: said at the
// default level, as what a watch without a phone does; any other refusal is an error.
void logResumeFailure(const PVSyncError& error) {
    if (error.domain == kPVSyncServiceErrorDomain && error.code == kPVSyncErrorNotPaired)
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "#authsync Resuming YWService failed (not paired: it resumes once a phone is paired), "
                      "%{public}s %{public}ld",
                      error.domain.c_str(), error.code);
    else
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Resuming YWService failed, %{public}s %{public}ld",
                    error.domain.c_str(), error.code);
}

// Both the read step and the write step use this key, so changing it makes an already stored
// version unreadable.
constexpr const char* kVersionSetting = "kQJVersionOfLastFullSync";

// The serializer the session was given when it was taken; a session that reached the engine without one
// gets one now.
std::shared_ptr<YWChangeSerializer> serializerOf(const PVSyncSessionRef& session) {
    if (!session->serializer)
        session->serializer = std::make_shared<QJAuthSerializer>();
    return session->serializer;
}

// Reduces an error's domain to the category the core works with; the numeric code travels
// separately in SessionEnd. For example, code 5 in the messaging domain becomes Messaging with
// code 5, while the same code in a domain not listed here becomes Other with code 5.
QJAuthSyncManagerCore::ErrorSource sourceOf(const PVSyncError& error) {
    if (error.domain == kPVSyncMessagingErrorDomain)
        return QJAuthSyncManagerCore::ErrorSource::Messaging;
    if (error.domain == kPVSyncServiceErrorDomain)
        return QJAuthSyncManagerCore::ErrorSource::SyncService;
    if (error.domain == kPVSyncMessageTransportErrorDomain)
        return QJAuthSyncManagerCore::ErrorSource::MessageTransport;
    return QJAuthSyncManagerCore::ErrorSource::Other;
}

} // namespace

// ---------------------------------------------------------------- the engine

QJAuthSyncManagerEngine::ClientSteps QJAuthSyncManagerEngine::clientManagerSteps() {
    // The manager is passed as a function, so instance() is not called while the steps are being
    // built.
    return clientManagerSteps(QJClientManagerAdapter::getSilo(), [] { return QJClientManager::instance(); });
}

QJAuthSyncManagerEngine::ClientSteps
QJAuthSyncManagerEngine::clientManagerSteps(QJSiloRef silo, std::function<QJClientManager*()> manager) {
    // Each step below captures its own copy of this runner, so the steps stay usable after this
    // function has returned.
    const QJClientManagerStepRunner onClientManager =
        QJMakeClientManagerStepRunner(std::move(silo), std::move(manager));
    ClientSteps s;
    // The result is filled in through a reference to a local and read straight after the call, so
    // the runner has to finish the block before it returns; an asynchronous runner would write to
    // a dead variable. If the block is not run, the list stays empty.
    s.unsyncedDecisions = [onClientManager] {
        std::vector<Record> records;
        onClientManager([&](QJClientManager& m) {
            records = m.getDeltaSyncObjectsForClientsWithFirstAuthorizationDecisionOnWristara();
        });
        return records;
    };
    s.markDelivered = [onClientManager](const std::string& key) {
        onClientManager([&](QJClientManager& m) { m.setSyncedAuthorizationDecisionOnWristara(key, true); });
    };
    s.applyFullSyncList = [onClientManager](const std::vector<Record>& records) {
        onClientManager([&](QJClientManager& m) { m.applyFullSyncMessages(records); });
    };
    s.applyAdd = [onClientManager](const std::string& key, uint32_t mask, bool clear) {
        onClientManager(
            [&](QJClientManager& m) { m.applyAuthorizationSyncMessageTypeAdd(key, mask, clear); });
    };
    s.applyUpdate = [onClientManager](const std::string& key, uint32_t mask, bool clear) {
        onClientManager(
            [&](QJClientManager& m) { m.applyAuthorizationSyncMessageTypeUpdate(key, mask, clear); });
    };
    s.applyDelete = [onClientManager](const std::string& key) {
        onClientManager([&](QJClientManager& m) { m.applyAuthorizationSyncMessageTypeDelete(key); });
    };
    s.receiveReset = [onClientManager] {
        onClientManager([](QJClientManager& m) { m.receiveResetNotification(); });
    };
    s.setLocationServices = [onClientManager](uint32_t state) {
        onClientManager([&](QJClientManager& m) { m.setLocationServicesEnabledFromSync(state); });
    };
    s.locationServicesState = [onClientManager] {
        // This is the answer the caller gets if the block below does not run.
        int state = 2;
        onClientManager([&](QJClientManager& m) { state = m.readLocationServicesState(); });
        return uint32_t(state);
    };
    // The two version steps work on the daemon settings and do not go through the client manager's
    // runner, so they run wherever the core calls them.
    s.readSyncVersion = [](int& version) {
        return QJDaemonSettings::instance()->getExact(kVersionSetting, version);
    };
    s.writeSyncVersion = [](int version) {
        auto settings = QJDaemonSettings::instance();
        settings->set(kVersionSetting, version);
        // Comes after set() so that the new version is part of what is synchronized.
        settings->synchronize();
    };
    return s;
}

// Leaves fCore null, and most methods dereference it without a test. That is why an engine must be
// made with create(), although this constructor is public.
QJAuthSyncManagerEngine::QJAuthSyncManagerEngine(std::shared_ptr<PVCompanionSyncService> service,
                                                 ClientSteps steps, QJSiloRef silo)
    : fService(std::move(service)), fSteps(std::move(steps)), fSilo(std::move(silo)) {
    // Captures the silo and not the engine, so a service holding this poster does not keep the
    // engine alive.
    fPoster = [silo = fSilo](std::function<void()> block) { silo->async(std::move(block)); };
}

std::shared_ptr<QJAuthSyncManagerEngine>
QJAuthSyncManagerEngine::create(std::shared_ptr<PVCompanionSyncService> service, ClientSteps steps,
                                QJSiloRef silo) {
    auto engine =
        std::make_shared<QJAuthSyncManagerEngine>(std::move(service), std::move(steps), std::move(silo));
    // The core is made in a second step because its hooks depend on a shared_ptr already owning
    // the engine. Inside the constructor weak_from_this() would still be empty, and a block
    // scheduled from there would be dropped when its time came.
    engine->fCore = std::make_unique<QJAuthSyncManagerCore>(engine->hooks());
    return engine;
}

// Builds the core's way out: sync requests go to the service, delays to the silo, and the
// remaining hooks are mostly copies of the client manager's steps. The raw this in them is valid
// as long as the core does not outlive the engine.
QJAuthSyncManagerCore::Hooks QJAuthSyncManagerEngine::hooks() {
    QJAuthSyncManagerCore::Hooks h;
    // The core is the engine's member, so its hooks may hold this.
    h.requestFullSync = [this](const std::string& reason) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Requesting a full sync, %{public}s", reason.c_str());
        fService->requestResetSync();
    };
    // No records are handed over here. The service is told that changes exist, and the records are
    // taken from the core later, in syncSessionEnqueueChanges().
    h.requestDeltaSync = [this](const std::string& reason) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Requesting a delta sync, %{public}s", reason.c_str());
        fService->setHasChangesAvailable();
    };
    h.scheduleAfter = [this](double seconds, std::function<void()> block) {
        // A pending delay holds the engine weakly, so it does not prolong the engine's life. If it
        // fires after the engine is gone the block is skipped, because it may refer to the core
        // that went with it.
        fSilo->afterInterval(seconds, [engine = weak_from_this(), block = std::move(block)] {
            if (engine.lock())
                block();
        });
    };
    h.unsyncedDecisions = fSteps.unsyncedDecisions;
    h.markDelivered = fSteps.markDelivered;
    h.applyFullSyncList = fSteps.applyFullSyncList;
    h.locationServicesState = fSteps.locationServicesState;
    h.readSyncVersion = fSteps.readSyncVersion;
    h.writeSyncVersion = fSteps.writeSyncVersion;
    h.applyAdd = fSteps.applyAdd;
    h.applyUpdate = fSteps.applyUpdate;
    h.applyDelete = fSteps.applyDelete;
    h.receiveReset = fSteps.receiveReset;
    h.setLocationServices = fSteps.setLocationServices;
    // The directory is worked out at each call, so the core sees a change of pairing without the
    // hooks being rebuilt.
    h.pairedDeviceStateDirectory = [this] { return pairedDeviceStateDirectory(); };
    return h;
}

// The delegate is set before resume() so that callbacks caused by resuming have a receiver. A
// failed resume does not end the start: the paired device is still looked up and the forced full
// sync still considered, but the store check is left to the pairing observer, which repeats these
// steps once a resume succeeds.
void QJAuthSyncManagerEngine::start() {
    fService->setDelegate(weak_from_this(), fPoster);
    PVSyncError error;
    const bool resumed = fService->resume(&error);
    if (!resumed) {
        logResumeFailure(error);
        retryStartOnPair();
    }
    updateActivePairedDeviceInfo();
    if (resumed)
        fCore->checkSyncStoreState();
    fCore->considerPerformingAForcedFullSync();
}

void QJAuthSyncManagerEngine::retryStartOnPair() {
    // One observer is enough however often a start fails; a second registration would overwrite
    // the identifier needed to remove the first.
    if (fPairingObserver)
        return;
    PVPairingRegistry::Observer observer;
    observer.didPair = [weak = weak_from_this()](const std::string& device) {
        auto engine = weak.lock();
        // A pairing event may already be queued on the silo when the observer is removed, so the
        // field is tested again here. With two events queued, the first resumes the service and
        // sets the field to 0, and the second returns at this test without resuming again.
        if (!engine || !engine->fPairingObserver)
            return;
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Paired with %{public}s, resuming the sync service",
                      device.c_str());
        PVSyncError error;
        if (!engine->fService->resume(&error)) {
            logResumeFailure(error);
            return; // the next pairing tries again
        }
        // Reached after a successful resume, so a failed attempt keeps the observer in place. The
        // calls that follow are the ones start() makes when its own resume succeeds, in the same
        // order.
        engine->stopWaitingForPair();
        engine->updateActivePairedDeviceInfo();
        engine->fCore->checkSyncStoreState();
        engine->fCore->considerPerformingAForcedFullSync();
    };
    // Pairing events are posted to the engine's silo, so the callback does not race with other
    // work there on fPairingObserver and the core.
    fPairingObserver = PVPairingRegistry::addObserver(
        std::move(observer), [silo = fSilo](PVBlock block) { silo->async(std::move(block)); });
}

// Zero means that no observer is registered. Resetting the field makes a second call harmless,
// lets retryStartOnPair() register again and turns away events that are already queued.
void QJAuthSyncManagerEngine::stopWaitingForPair() {
    if (fPairingObserver)
        PVPairingRegistry::removeObserver(fPairingObserver);
    fPairingObserver = 0;
}

// Each sink entry posts to the silo and returns at once. The core's steps wait for the client
// manager to run them, so a client manager that waited here in turn could deadlock. The sink holds
// the engine weakly: it does not keep a stopped engine alive, and calls that arrive after the
// engine is gone do nothing.
void QJAuthSyncManagerEngine::installClientManagerSink() {
    std::weak_ptr<QJAuthSyncManagerEngine> weak = weak_from_this();
    QJSiloRef silo = fSilo;
    QJClientManager::AuthSyncSink sink;
    sink.addObject = [silo, weak](std::shared_ptr<QJPairsyncAuthObject> record, const std::string& reason) {
        silo->async([weak, record, reason] {
            if (auto engine = weak.lock())
                engine->addObject(record, reason);
        });
    };
    sink.considerPerformingAForcedFullSync = [silo, weak] {
        silo->async([weak] {
            if (auto engine = weak.lock())
                engine->considerPerformingAForcedFullSync();
        });
    };
    sink.sendNotification = [silo, weak](int32_t kind) {
        silo->async([weak, kind] {
            if (auto engine = weak.lock())
                engine->sendNotification(kind);
        });
    };
    QJClientManager::setAuthSyncSink(std::move(sink));
}

// The pairing observer goes first, since a pairing seen after the suspend would resume the
// service. The delegate is cleared last, so it is still in place while the service suspends.
void QJAuthSyncManagerEngine::stop() {
    stopWaitingForPair();
    fService->suspend();
    fService->setDelegate({}, nullptr);
}

// Answers an empty string when there is no paired device or no store path for it, which the
// callers treat as not paired. A store of "/a/b" gives "/a/b/Ubiqor/AUTH". The store path is not
// asked for without a device.
std::string QJAuthSyncManagerEngine::pairedDeviceStateDirectory() const {
    const std::string device = fService->pairedDeviceIdentifier();
    const std::string store = device.empty() ? "" : fService->pairingDataStorePath();
    return store.empty() ? "" : store + "/Ubiqor/AUTH";
}

void QJAuthSyncManagerEngine::updateActivePairedDeviceInfo() {
    const std::string directory = pairedDeviceStateDirectory();
    if (directory.empty())
        PVLOG_ERROR(QJClientManagerLog(), "#authsync Watch is not paired");
    // An empty directory is passed on too, so the core is also told when there is no paired
    // device.
    fCore->setPairedDevice(directory);
    // Knowing the paired device does not make it nearby: the sync service says whether it is.
    fCore->setNearbyAndConnected(!directory.empty() && fService->isNearbyAndConnected());
}

void QJAuthSyncManagerEngine::addObject(const Record& record, const std::string& reason) {
    // The serializer gives no bytes for a record without a client key, so once queued it would
    // fail at every attempt to enqueue it. Refusing it here keeps it out of the core.
    if (!record || !record->hasClientKey()) {
        PVLOG_ERROR(QJClientManagerLog(), "#authsync refusing to queue a record without a client key");
        return;
    }
    fCore->addObject(record, reason);
}

// Deletions are not sent from the watch: the call is logged as a fault, the record is not looked
// at and nothing reaches the core.
void QJAuthSyncManagerEngine::deleteObject(const Record&, const std::string&) {
    PVLOG_FAULT(QJClientManagerLog(), "#authsync Watch is sending delete auth message to companion");
}

void QJAuthSyncManagerEngine::sendNotification(int32_t kind) {
    // Kind 1 is the only notification that can be sent from here; another value is logged and
    // dropped before it reaches the core.
    if (kind != 1) {
        PVLOG_ERROR(QJClientManagerLog(), "#authsync Unsupported notification %{public}d", kind);
        return;
    }
    fCore->sendToggleNotification();
}

// Decides whether a session may run and prepares it. Returning false refuses the session before a
// serializer is attached or the core is told about it.
bool QJAuthSyncManagerEngine::syncServiceShouldStartSession(const PVSyncSessionRef& session) {
    // This device never sends a reset: the phone's store is the master.
    if (session->isSending && session->isReset) {
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Watch cannot start a sending reset sync session");
        return false;
    }
    fSendMore = false;
    session->serializer = std::make_shared<QJAuthSerializer>();
    // A receiving session keeps the reason it came with, because syncServiceWillPreferSession()
    // recognizes the phone's reset by that text.
    if (session->isSending)
        session->reason = "StandAloneWatchAppAuthorization";
    // A sending reset was turned away above, so this is a reset coming from the phone. The core
    // hears of it before syncSessionApplyChanges() brings the first record.
    if (session->isReset)
        fCore->resetSessionStarted();
    return true;
}

// The service asks for changes and the core offers its records one by one to the callback below.
// The callback answers false when a record is null, has no bytes or is not accepted by the
// service, which tells the core that this record did not go out. The core's own result is returned
// to the service.
bool QJAuthSyncManagerEngine::syncSessionEnqueueChanges(
    const PVSyncSessionRef& session, const std::function<bool(const PVDataRef& record)>& enqueue) {
    // Applies the rule of syncServiceShouldStartSession() again, before the core is asked for
    // records.
    if (session->isReset) {
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Watch cannot do a reset sync");
        return false;
    }
    const auto serializer = serializerOf(session);
    const bool more = fCore->enqueueChanges([&](const Record& record) {
        PVDataRef data = record ? serializer->dataFromChange(*record) : nullptr;
        return data && enqueue(data);
    });
    if (more)
        PVLOG_ERROR(QJClientManagerLog(), "#authsync Message enqueue failed, %{public}s",
                    session->reason.c_str());
    fSendMore = more;
    return more;
}

// Sorts each received record into one of two paths: part of a full list, or a message applied on
// its own. For example, a reset session bringing 5 records, of which one carries a notification
// and one cannot be read, ends with 3 queued, 1 applied and 1 refused.
void QJAuthSyncManagerEngine::syncSessionApplyChanges(const PVSyncSessionRef& session,
                                                      const std::vector<PVDataRef>& records,
                                                      const std::function<void(bool success)>& completion) {
    size_t queued = 0, applied = 0, refused = 0;
    const auto serializer = serializerOf(session);
    for (const auto& data : records) {
        auto record = data ? std::dynamic_pointer_cast<QJPairsyncAuthObject>(
                                 serializer->changeFromData(data, YWChange::kYWChangeTypeAdd))
                           : nullptr;
        // Covers empty data, bytes that do not decode and records without a client key. One bad
        // record is counted and skipped, and the rest of the batch is still handled.
        if (!record || !record->hasClientKey()) {
            ++refused;
            continue;
        }
        // In a reset session plain records belong to the phone's full list, so they are handed
        // over as such and not as single changes. A notification is not an entry of that list and
        // is applied directly, as is everything in a delta session.
        if (session->isReset && !record->hasNotification()) {
            fCore->receivedFullSyncRecord(record);
            ++queued;
        } else {
            fCore->applySyncMessage(record);
            ++applied;
        }
    }
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#authsync Received %{public}zu, queued %{public}zu, applied %{public}zu", records.size(),
                  queued, applied);
    if (refused)
        PVLOG_ERROR(QJClientManagerLog(), "#authsync Dropped %{public}zu unreadable records", refused);
    // Refused records do not fail the batch: the service is told of success whatever the counts
    // are.
    if (completion)
        completion(true);
}

// Translates the end of a session into the plain SessionEnd the core works with, so the core needs
// no types of the sync service. Source and code are filled in when there is an error and otherwise
// keep their defaults.
void QJAuthSyncManagerEngine::syncSessionDidEnd(const PVSyncSessionRef& session,
                                                const std::optional<PVSyncError>& error) {
    QJAuthSyncManagerCore::SessionEnd end;
    end.sending = session->isSending;
    end.reset = session->isReset;
    end.inProximity = session->targetInProximity;
    end.failed = error.has_value();
    if (error) {
        end.source = sourceOf(*error);
        end.code = error->code;
        // Logged before sessionEnded() is called, so the retry count shown is the one from before
        // the core has dealt with this failure.
        PVLOG_ERROR(
            QJClientManagerLog(),
            "#authsync Error in %{public}s sync session %{public}s, reason %{public}s, reset %{public}d, "
            "state %{public}d, cancelled %{public}d, inProximity %{public}d, staleness %{public}.0f, "
            "%{public}s %{public}ld %{public}s, retries %{public}d",
            session->isSending ? "sending" : "receiving", session->identifier.c_str(),
            session->reason.c_str(), int(session->isReset), session->state, int(session->cancelled),
            int(session->targetInProximity), fService->sessionStalenessInterval(), error->domain.c_str(),
            error->code, error->description.c_str(), fCore->retryCount());
    }
    fSendMore = false;
    fCore->sessionEnded(end);
}

// The service's own notice of an ended session. The outcome is logged here but not passed to the
// core, which learns of success or failure through syncSessionDidEnd().
void QJAuthSyncManagerEngine::syncServiceSessionDidEnd(const PVSyncSessionRef& session,
                                                       const std::optional<PVSyncError>& error) {
    if (session->isSending && session->isReset)
        PVLOG_FAULT(QJClientManagerLog(), "#authsync Watch cannot end a sending reset sync session");
    fSendMore = false;
    if (session->isReset)
        fCore->resetSessionStarted();
    if (error)
        PVLOG_ERROR(QJClientManagerLog(),
                    "#authsync Session ended with failure, %{public}s, %{public}s %{public}ld",
                    session->reason.c_str(), error->domain.c_str(), error->code);
    else
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Session ended, %{public}s", session->reason.c_str());
}

// Logs the error and leaves the core and its retries untouched.
void QJAuthSyncManagerEngine::syncServiceError(const PVSyncError& error, const std::string& context) {
    PVLOG_ERROR(QJClientManagerLog(),
                "#Warning #authsync Error in service %{public}s %{public}ld, %{public}s",
                error.domain.c_str(), error.code, context.c_str());
}

// The service stays suspended while the pairing changes; syncServiceDidSwitchPairing() resumes it.
void QJAuthSyncManagerEngine::syncServiceWillSwitchPairing() {
    fService->suspend();
}

// Tells three cases apart by which pairings are present: no old one is a new or migrated device,
// both are a switch between phones, which counts as a fault, and an old one alone is an unpairing.
// The service is resumed before they are told apart, since it was suspended for the switch in each
// of them.
void QJAuthSyncManagerEngine::syncServiceDidSwitchPairing(const std::optional<std::string>& oldPairing,
                                                          const std::optional<std::string>& newPairing) {
    PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Paired device switched, old %{public}s, new %{public}s",
                  oldPairing ? oldPairing->c_str() : "(none)", newPairing ? newPairing->c_str() : "(none)");
    PVSyncError error;
    if (!fService->resume(&error))
        logResumeFailure(error);
    if (!oldPairing) {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync New/migrated device");
        // Has to come before the test below, because it gives the core the directory of the new
        // device. State is then created if the core has none and a path is known, so existing
        // state is not replaced.
        updateActivePairedDeviceInfo();
        if (!fCore->state() && !fCore->statePath().empty())
            fCore->createSyncStoreState();
    } else if (newPairing) {
        PVLOG_FAULT(QJClientManagerLog(),
                    "#authsync This watch has somehow managed to pair with multiple companions");
    } else {
        PVLOG_DEFAULT(QJClientManagerLog(), "#authsync Watch unpaired");
    }
}

// Chooses between two sessions that met. The service's preference stands unless the other session
// is the phone's reset, since the phone's store is the master. If the watch's delta is preferred
// and the other session has the reset reason, the reset is returned and the delta dropped; the
// core is told which way it went.
PVSyncSessionRef QJAuthSyncManagerEngine::syncServiceWillPreferSession(const PVSyncSessionRef& preferred,
                                                                       const PVSyncSessionRef& other) {
    const bool resetWins = other && other->reason == kPVSyncResetFromCompanionReason;
    fCore->sessionsCollided(resetWins);
    if (resetWins)
        PVLOG_INFO(QJClientManagerLog(),
                   "#authsync RESET from companion and delta sync from wristara collided");
    // Either session may be null, which is why the log line below tests both before reading them.
    const PVSyncSessionRef& kept = resetWins ? other : preferred;
    const PVSyncSessionRef& dropped = resetWins ? preferred : other;
    PVLOG_DEFAULT(QJClientManagerLog(),
                  "#authsync Sessions collided, kept %{public}s (%{public}s, %{public}d), dropped %{public}s "
                  "(%{public}s, %{public}d)",
                  kept ? kept->identifier.c_str() : "", kept ? kept->reason.c_str() : "",
                  kept ? kept->state : 0, dropped ? dropped->identifier.c_str() : "",
                  dropped ? dropped->reason.c_str() : "", dropped ? dropped->state : 0);
    return kept;
}

// Being nearby counts only together with a known paired device: true from the service with an
// empty state path reaches the core as false. updateActivePairedDeviceInfo() applies the same
// condition.
void QJAuthSyncManagerEngine::syncServiceNearbyChanged(bool nearbyAndConnected) {
    fCore->setNearbyAndConnected(nearbyAndConnected && !fCore->statePath().empty());
}

// ---------------------------------------------------------------- the service

QJAuthSyncManager::QJAuthSyncManager()
    : QJIntersiloService(&QJAuthSyncManagerProtocol::protocolDescriptor(),
                         &QJAuthSyncManagerClientProtocol::protocolDescriptor()) {}

// The silo is created at the first call and shared by later ones, so the service object and its
// engine work on the same one. Initialization of a local static is thread-safe.
QJSiloRef QJAuthSyncManager::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJAuthSyncManagerSilo");
    return sSilo;
}

void QJAuthSyncManager::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// A daemon that plays the phone (a watch-companion profile) does not run the watch's side.
bool QJAuthSyncManager::isSupported() {
    return QJPlatformInfo::isWatch() && !QJPlatformInfo::isWatchCompanion();
}

// Opens the sync service with its callbacks and timers on the manager's silo, then builds the
// engine around it and connects the client manager to it.
void QJAuthSyncManager::beginService() {
    const QJSiloRef silo = getSilo();
    PVCompanionSyncService::Poster poster = [silo](std::function<void()> block) {
        silo->async(std::move(block));
    };
    std::shared_ptr<PVCompanionSyncService> service =
        QJPairedSyncService::open(PVRoot::path("/var/mobile/Library/vantaged/PairedSync"),
                                  PVRoot::path("/var/mobile/Library/vantaged/PairedDevices"), poster,
                                  [silo](double interval, std::function<void()> block) {
                                      silo->afterInterval(interval, std::move(block));
                                  });
    // Without a service there is no engine. fEngine stays null, and the calls below test for that
    // and do nothing.
    if (!service) {
        PVLOG_ERROR(QJClientManagerLog(), "#authsync The companion sync service cannot be opened");
        return;
    }
    fEngine = QJAuthSyncManagerEngine::create(service, QJAuthSyncManagerEngine::clientManagerSteps(), silo);
    fEngine->installClientManagerSink();
    // Started after this block: the client manager may be waiting for this service to be running.
    silo->async([engine = fEngine] { engine->start(); });
}

// The sink is removed first so that the client manager posts no further work to an engine that is
// stopping. Calls already posted hold the engine weakly and are dropped once it is gone.
void QJAuthSyncManager::endService() {
    QJClientManager::setAuthSyncSink({});
    if (fEngine)
        fEngine->stop();
    fEngine.reset();
}

// The record arrives as bytes and is decoded here. Missing bytes are ignored, and a decoded record
// without a client key is refused by the engine's addObject().
void QJAuthSyncManager::addObjectWithSyncSessionReason(PVDataRef record, std::string reason) {
    if (fEngine && record)
        fEngine->addObject(QJPairsyncAuthObject::initWithData(record), reason);
}

void QJAuthSyncManager::deleteObjectWithSyncSessionReason(PVDataRef record, std::string reason) {
    // Missing bytes are let through as a null record, because the engine logs the attempt without
    // looking at the record.
    if (fEngine)
        fEngine->deleteObject(record ? QJPairsyncAuthObject::initWithData(record) : nullptr, reason);
}

void QJAuthSyncManager::sendNotification(int32_t kind) {
    if (fEngine)
        fEngine->sendNotification(kind);
}

// The status passed in is not used: each call becomes a notification of kind 1, the one kind the
// engine accepts.
void QJAuthSyncManager::sendGlobalAuthStatus(int32_t) {
    sendNotification(1);
}

void QJAuthSyncManager::considerPerformingAForcedFullSync() {
    if (fEngine)
        fEngine->considerPerformingAForcedFullSync();
}

void QJAuthSyncManager::registerServiceClass() {
    QJRegisterServiceClass<QJAuthSyncManager>("QJAuthSyncManager");
}
