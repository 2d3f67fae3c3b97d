/*
 * Answers the override query from state held in memory, which the pvsim::PrivacyAccess functions
 * change. One mutex guards the set of overridden services and the failure flag. The setters
 * release it before they post, so an observer may query at once without deadlock.
 */
#include "Platform/Privacy/PVPrivacyAccess.h"

#include "Platform/Notify/PVNotify.h"

#include <mutex>
#include <set>

namespace {
struct State {
    std::mutex mutex;
    std::set<std::string> overridden;
    bool queryFails = false;
};
State& state() {
    static State* s = new State(); // never destroyed: asked from any thread until the process ends
    return *s;
}
} // namespace

bool PVPrivacyAccess::copyOverride(const std::string& service, bool& overridden) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Applies to every service, and returns before the caller's variable is touched.
    if (s.queryFails)
        return false;
    overridden = s.overridden.count(service) != 0;
    return true;
}

void pvsim::PrivacyAccess::setOverride(const std::string& service, bool overridden) {
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (overridden)
            s.overridden.insert(service);
        else
            s.overridden.erase(service);
    }
    // Posted even when the set stayed the same, as when a service is overridden twice.
    PVNotify::post(PVPrivacyAccess::kAccessChangedNotification);
}

void pvsim::PrivacyAccess::setQueryFails(bool fails) {
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.queryFails = fails;
    }
    PVNotify::post(PVPrivacyAccess::kAccessChangedNotification);
}

void pvsim::PrivacyAccess::reset() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.overridden.clear();
    s.queryFails = false;
}
