/*
 * Stands in for the location framework in tests, writing client requests to a journal and turning
 * the test's calls into client events. One mutex in the framework guards the journal, the answers
 * a test has set, the client list and the clients' own flags and regions. An event picks its
 * receivers under that mutex, then goes to the main queue as one block per receiver, and the
 * callback runs there without the mutex. Clients own the framework strongly while it refers to
 * them weakly, so neither keeps the other alive in a cycle.
 */
#include "Platform/LocationFramework/PVFakeLocationFramework.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"

#include <algorithm>

namespace pvtest {

using namespace PVLocationFramework;

// Keeps no mutex of its own: its mutable state is read and written under the owner's fMutex, so
// choosing receivers sees each client's flags and regions in a consistent state.
class FakeLocationFramework::FakeClient : public Client, public std::enable_shared_from_this<FakeClient> {
public:
    FakeClient(std::shared_ptr<FakeLocationFramework> owner, EventCallback callback)
        : fOwner(std::move(owner)), fCallback(std::move(callback)) {}

    void setAllowsMapCorrection(bool) override {}
    void startLocationUpdates(int desiredAccuracy, double) override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        ++fOwner->fJournal.updateStarts;
        fOwner->fJournal.lastAccuracy = desiredAccuracy;
        // The journal's flag is shared by all clients and shows the last start or stop made by any
        // of them; fUpdating belongs to this client and decides whether it receives locations.
        fOwner->fJournal.updating = true;
        fUpdating = true;
    }
    void stopLocationUpdates() override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        ++fOwner->fJournal.updateStops;
        fOwner->fJournal.updating = false;
        fUpdating = false;
    }
    void invalidate() override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        fInvalidated = true;
    }
    bool retrieveAuthorizationStatus(const std::optional<std::string>&, const std::optional<std::string>&,
                                     int& status) override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        // Until a test sets a status there is no answer, and the caller's variable is left
        // untouched.
        if (!fOwner->fHasStatus)
            return false;
        status = fOwner->fStatus;
        return true;
    }
    bool retrieveLocation(std::vector<uint8_t>&) override { return false; }
    void markAsHavingReceivedLocation() override {}
    bool isRegionMonitoringAvailable() override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        return fOwner->fRegionsAvailable;
    }
    void startMonitoringRegion(const CircularRegion& region) override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        fOwner->fJournal.regionStarts.push_back(region);
        // Drops an earlier region of the same identifier first, so fMonitored holds at most one
        // entry per identifier. Starting "a" with radius 100 and then with radius 200 leaves one
        // region of radius 200, while the journal lists both starts.
        std::erase_if(fMonitored, [&](const auto& r) { return r.identifier == region.identifier; });
        fMonitored.push_back(region);
    }
    void stopMonitoringRegion(const CircularRegion& region) override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        fOwner->fJournal.regionStops.push_back(region);
        std::erase_if(fMonitored, [&](const auto& r) { return r.identifier == region.identifier; });
    }
    void requestRegionState(const CircularRegion&) override {
        std::lock_guard<std::mutex> lock(fOwner->fMutex);
        ++fOwner->fJournal.stateRequests;
    }

    // Under the owner's lock.
    bool wants(int event) const { return !fInvalidated && (event != kEventLocation || fUpdating); }
    // Returns a pointer into fMonitored, good only while the owner's lock is held: a later start
    // or stop may move or erase the element. Null when this client doesn't monitor the identifier.
    const CircularRegion* monitored(const std::string& identifier) const {
        for (const auto& r : fMonitored)
            if (r.identifier == identifier)
                return &r;
        return nullptr;
    }
    // Must be called without the owner's lock: the callback may call back into the client, whose
    // methods take that lock, and std::mutex is not recursive.
    void deliver(int event, const PVDictionaryRef& info) { fCallback(shared_from_this(), event, info); }

private:
    std::shared_ptr<FakeLocationFramework> fOwner;
    EventCallback fCallback;
    bool fUpdating = false;
    bool fInvalidated = false;
    std::vector<CircularRegion> fMonitored;
};

ClientRef FakeLocationFramework::createClient(const std::optional<std::string>&,
                                              const std::optional<std::string>&, EventCallback callback) {
    // shared_from_this needs the framework itself to be owned by a shared_ptr; on a plain stack
    // object it throws std::bad_weak_ptr.
    auto client = std::make_shared<FakeClient>(shared_from_this(), std::move(callback));
    std::lock_guard<std::mutex> lock(fMutex);
    ++fJournal.clients;
    // Forgets clients that have been destroyed, so the list doesn't grow with each client a long
    // test opens and drops.
    std::erase_if(fClients, [](const auto& c) { return c.expired(); });
    fClients.push_back(client);
    return client;
}

void FakeLocationFramework::setAuthorizationStatus(int status) {
    {
        // The status is stored before the event is posted, so a client that asks for it inside the
        // callback doesn't get the previous one. The inner scope ends the lock because post takes
        // the same mutex. Setting an equal status posts an event too.
        std::lock_guard<std::mutex> lock(fMutex);
        fHasStatus = true;
        fStatus = status;
    }
    post(kEventAuthorizationChange,
         PVDictionary::create({{kAuthorizationStatusKey, PVNumber::createSInt32(status)}}));
}

void FakeLocationFramework::setRegionMonitoringAvailable(bool available) {
    std::lock_guard<std::mutex> lock(fMutex);
    fRegionsAvailable = available;
}

// Sends the location in its record form, as getLocation expects it. Clients that haven't started
// updates, or have stopped them, are passed over by wants.
void FakeLocationFramework::deliverLocation(const Location& location) {
    const std::vector<uint8_t> record = location.toRecord();
    post(kEventLocation,
         PVDictionary::create({{kLocationKey, PVData::create(record.data(), record.size())}}));
}

void FakeLocationFramework::failWithError(long error) {
    post(kEventError, PVDictionary::create({{kErrorKey, PVNumber::createLong(error)}}));
}

void FakeLocationFramework::confirmRegionStart(const std::string& identifier) {
    regionEvent(kEventRegionMonitoringStarted, identifier, {});
}

void FakeLocationFramework::failRegion(const std::string& identifier, long error) {
    regionEvent(kEventRegionMonitoringFailed, identifier, {{kErrorKey, PVNumber::createLong(error)}});
}

void FakeLocationFramework::enterRegion(const std::string& identifier) {
    regionEvent(kEventRegionEntered, identifier, {});
}

void FakeLocationFramework::exitRegion(const std::string& identifier) {
    regionEvent(kEventRegionExited, identifier, {});
}

void FakeLocationFramework::determineState(const std::string& identifier, int state) {
    regionEvent(kEventRegionState, identifier, {{kRegionStateKey, PVNumber::createSInt32(state)}});
}

PVLocationFramework::AssertionRef
FakeLocationFramework::takeLocationIndependenceAssertion(const std::string& reason) {
    class Held final : public PVLocationFramework::Assertion {
    public:
        explicit Held(std::weak_ptr<FakeLocationFramework> owner) : fOwner(std::move(owner)) {}
        // Dropping the last reference releases the assertion too. After an explicit invalidate,
        // fDone makes this second call do nothing, so the count goes from 1 to 0 and not on to -1.
        ~Held() override { invalidate(); }
        void invalidate() override {
            if (fDone)
                return;
            fDone = true;
            // The weak reference lets an assertion outlive the framework; with the framework gone
            // there is no count left to lower.
            if (auto owner = fOwner.lock()) {
                std::lock_guard<std::mutex> lock(owner->fMutex);
                --owner->fJournal.independenceHeld;
            }
        }

    private:
        std::weak_ptr<FakeLocationFramework> fOwner;
        bool fDone = false;
    };
    std::lock_guard<std::mutex> lock(fMutex);
    fJournal.independenceReasons.push_back(reason);
    ++fJournal.independenceHeld;
    return std::make_shared<Held>(weak_from_this());
}

// Returns a copy made under the lock, so a test can inspect it while clients go on writing; later
// requests don't show in it.
FakeLocationFramework::Journal FakeLocationFramework::journal() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return fJournal;
}

// Builds the event info separately for each receiver, since clients may monitor different circles
// under one identifier.
void FakeLocationFramework::regionEvent(int event, const std::string& identifier, PVDictionary::Map extra) {
    std::vector<std::pair<std::shared_ptr<FakeClient>, PVDictionaryRef>> targets;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        std::vector<std::shared_ptr<FakeClient>> live, monitoring;
        for (const auto& weak : fClients)
            if (auto client = weak.lock(); client && client->wants(event)) {
                live.push_back(client);
                if (client->monitored(identifier))
                    monitoring.push_back(client);
            }
        // With A monitoring "x" and B monitoring nothing, an event for "x" reaches A alone, while
        // one for "y" reaches both.
        for (const auto& client : monitoring.empty() ? live : monitoring) {
            // A client that doesn't monitor the identifier gets it with latitude, longitude and
            // radius 0.
            CircularRegion region;
            region.identifier = identifier;
            if (const CircularRegion* known = client->monitored(identifier))
                region = *known;
            targets.emplace_back(client, regionInfo(region, extra));
        }
    }
    // Queued only after the lock is released. Each block holds its own reference to the client,
    // which keeps client and framework alive until the event is delivered.
    for (auto& [client, info] : targets) // init-captures: clang before 16 captures no structured binding
        PVDispatchQueue::main()->async(
            [client = client, event, info = info] { client->deliver(event, info); });
}

// Unlike regionEvent, passes the same info to each receiver. Whether a client wants the event is
// decided here, at posting, and not again when the block runs.
void FakeLocationFramework::post(int event, PVDictionaryRef info) {
    std::vector<std::shared_ptr<FakeClient>> targets;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const auto& weak : fClients)
            if (auto client = weak.lock(); client && client->wants(event))
                targets.push_back(client);
    }
    for (auto& client : targets)
        PVDispatchQueue::main()->async([client, event, info] { client->deliver(event, info); });
}

} // namespace pvtest
