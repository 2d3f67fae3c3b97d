/*
 * Keeps process-wide maps of coordinators by service name and observers by token, and passes
 * events to their delegates on the calling thread. One lock guards the maps and the token counter,
 * but not a coordinator's own fields. Delegates are called with that lock released, so a callback
 * may look up a coordinator or create and destroy observers.
 */
#include "Platform/CompanionSync/PVPairedSyncCoordinator.h"

#include <map>
#include <mutex>
#include <vector>

namespace {
struct State {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<PVPairedSyncCoordinator>> coordinators;
    std::map<uint64_t, std::weak_ptr<PVInitialSyncStateObserverDelegate>> observers;
    uint64_t nextToken = 1;
};
State& state() {
    static State* s = new State;
    return *s;
}
// Takes strong references under the lock, so the delegates live through the report and changes to
// the map during it do not disturb the loop. Expired delegates are left out.
std::vector<std::shared_ptr<PVInitialSyncStateObserverDelegate>> observers() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<std::shared_ptr<PVInitialSyncStateObserverDelegate>> out;
    for (const auto& [token, weak] : s.observers)
        if (auto d = weak.lock())
            out.push_back(d);
    return out;
}
} // namespace

std::shared_ptr<PVPairedSyncCoordinator>
PVPairedSyncCoordinator::syncCoordinatorWithServiceName(const std::string& name) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Lookup and creation happen under one lock, so two threads asking for a new name get the same
    // coordinator. The map's strong reference keeps it alive when callers let go.
    auto& slot = s.coordinators[name];
    if (!slot)
        slot = std::make_shared<PVPairedSyncCoordinator>(name);
    return slot;
}

void PVPairedSyncCoordinator::setSyncRestriction(long restriction) {
    fRestriction = restriction;
    if (auto d = fDelegate.lock())
        d->syncCoordinatorDidChangeSyncRestriction(*this);
}

PVPairedSyncSessionRef PVPairedSyncCoordinator::beginSyncSession(int type) {
    // Made active before the delegate is told, so the callback finds it through
    // activeSyncSession().
    fActive = std::make_shared<PVPairedSyncSession>(type);
    if (auto d = fDelegate.lock())
        d->syncCoordinatorBeginSyncSession(*this, fActive);
    return fActive;
}

void PVPairedSyncCoordinator::invalidateActiveSyncSession() {
    // Taken out before the delegate is told: inside the callback activeSyncSession() is already
    // null, while this local keeps the session alive. A second call finds nothing and tells
    // nobody.
    PVPairedSyncSessionRef session = std::move(fActive);
    fActive.reset();
    if (!session)
        return;
    if (auto d = fDelegate.lock())
        d->syncCoordinatorDidInvalidateSyncSession(*this, session);
}

PVInitialSyncStateObserver::PVInitialSyncStateObserver(
    std::weak_ptr<PVInitialSyncStateObserverDelegate> delegate) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Tokens are handed out from 1 upwards and identify the observer, not its delegate: a delegate
    // behind two observers hears each report twice, and destroying one observer leaves the other's
    // entry.
    fToken = s.nextToken++;
    s.observers[fToken] = std::move(delegate);
}

PVInitialSyncStateObserver::~PVInitialSyncStateObserver() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.observers.erase(fToken);
}

namespace pvsim::PairedSync {
void reportInitialSyncDidComplete(const std::string& pairingID) {
    for (auto& d : observers())
        d->initialSyncDidCompleteForPairingIdentifier(pairingID);
}
void reportSyncDidComplete(const std::string& pairingID) {
    for (auto& d : observers())
        d->syncDidCompleteForPairingIdentifier(pairingID);
}
void reportSyncDidReset(const std::string& pairingID) {
    for (auto& d : observers())
        d->syncDidResetForPairingIdentifier(pairingID);
}
void reset() {
    std::vector<std::shared_ptr<PVPairedSyncCoordinator>> all;
    {
        State& s = state();
        std::lock_guard<std::mutex> guard(s.lock);
        for (auto& [name, c] : s.coordinators)
            all.push_back(c);
    }
    for (auto& c : all)
        c->resetQuietly();
}
} // namespace pvsim::PairedSync
