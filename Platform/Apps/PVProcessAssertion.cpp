/*
 * Makes assertion objects whose acquire and invalidate steps are written to a process-wide journal
 * instead of acting on a process. An assertion goes one way, from created to acquired to
 * invalidated, and its destructor invalidates it if it is still held. One mutex guards the
 * journal, the failure switches and the changes of each assertion's state.
 */
#include "Platform/Apps/PVProcessAssertion.h"
#include "Platform/Log/PVLog.h"

#include <mutex>

namespace {

PVLogRef assertionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "ProcessAssertion");
    return log;
}

struct State {
    std::mutex mutex;
    std::vector<pvsim::ProcessAssertions::Record> journal;
    // Runs parallel to journal: index i in both belongs to the same acquisition, so they must grow
    // and be cleared together. An entry is null once its assertion is destroyed.
    std::vector<const PVProcessAssertion*> owners; // the assertion of each journal entry
    bool creationFails = false;
    bool acquisitionFails = false;
};

State& state() {
    static State* s = new State; // reached from any thread until the process ends
    return *s;
}

} // namespace

PVProcessAssertion::PVProcessAssertion(std::string bundleIdentifier, uint32_t flags, int32_t reason,
                                       std::string name)
    : fBundleIdentifier(std::move(bundleIdentifier)), fFlags(flags), fReason(reason), fName(std::move(name)) {
}

std::shared_ptr<PVProcessAssertion> PVProcessAssertion::create(const std::string& bundleIdentifier,
                                                               uint32_t flags, int32_t reason,
                                                               const std::string& name) {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.creationFails || bundleIdentifier.empty())
            return nullptr;
    }
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<PVProcessAssertion>(new PVProcessAssertion(bundleIdentifier, flags, reason, name));
}

std::shared_ptr<PVProcessAssertion>
PVProcessAssertion::createForProcess(int32_t pid, uint32_t flags, int32_t reason, const std::string& name) {
    {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.creationFails || pid <= 0)
            return nullptr;
    }
    auto assertion = std::shared_ptr<PVProcessAssertion>(new PVProcessAssertion("", flags, reason, name));
    assertion->fPid = pid;
    return assertion;
}

PVProcessAssertion::~PVProcessAssertion() {
    // Must come before the lock below, because invalidate() takes the same non-recursive mutex.
    invalidate();
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Journal entries outlive their assertion. Clearing the pointer keeps a later assertion
    // allocated at the same address from marking this one's entry as invalidated.
    for (auto& owner : s.owners)
        if (owner == this)
            owner = nullptr;
}

// Succeeds at most once per object: a second call returns false, even after invalidate(), so an
// assertion has at most one journal entry. A refusal by the simulation changes nothing, and the
// call may be tried again.
bool PVProcessAssertion::acquire() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (s.acquisitionFails || fAcquired)
        return false;
    fAcquired = true;
    s.journal.push_back({fBundleIdentifier, fFlags, fReason, fName, false, fPid});
    s.owners.push_back(this);
    if (fPid > 0)
        PVLOG_DEFAULT(assertionLog(), "process assertion \"%{public}s\" acquired for process %{public}d",
                      fName.c_str(), int(fPid));
    else
        PVLOG_DEFAULT(
            assertionLog(),
            "process assertion \"%{public}s\" acquired for %{public}s (no application is launched here)",
            fName.c_str(), fBundleIdentifier.c_str());
    return true;
}

void PVProcessAssertion::invalidate() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Invalidating before acquiring has no effect, so the assertion can still be acquired later.
    if (!fAcquired || fInvalidated)
        return;
    fInvalidated = true;
    // After a reset() no owner matches; the assertion still becomes invalid, but no entry changes.
    for (size_t i = 0; i < s.owners.size(); ++i)
        if (s.owners[i] == this)
            s.journal[i].invalidated = true;
    PVLOG_DEFAULT(assertionLog(), "process assertion \"%{public}s\" for %{public}s invalidated",
                  fName.c_str(), fBundleIdentifier.c_str());
}

namespace pvsim::ProcessAssertions {

std::vector<Record> journal() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.journal;
}

// Counted from the journal, not from live objects: two acquired and one invalidated give 1, and
// after reset() the count is 0 even if an assertion is still held.
size_t heldCount() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    size_t held = 0;
    for (auto& record : s.journal)
        held += record.invalidated ? 0 : 1;
    return held;
}

void setCreationFails(bool fails) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.creationFails = fails;
}

void setAcquisitionFails(bool fails) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.acquisitionFails = fails;
}

void reset() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.journal.clear();
    s.owners.clear();
    s.creationFails = false;
    s.acquisitionFails = false;
}

} // namespace pvsim::ProcessAssertions
