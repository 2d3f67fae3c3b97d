/*
 * Keeps an in-process table of process states, application states, display identifiers and the
 * foreground application, and tells observers about changes. One Registry behind one mutex holds
 * all of it; functions take the lock for a lookup or an update and release it before a handler is
 * called. States set through setState reach observers asynchronously on their queues, while
 * notices run at once on the posting thread and only while the generating count is above zero. The
 * two streams do not feed each other: posting a notice stores no state, and setting a state posts
 * no notice.
 */
#include "Platform/AppState/PVAppState.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

struct Observer {
    PVDispatchQueueRef queue;
    std::shared_ptr<PVAppStateHandler> handler;
    // One flag is shared by the map entry and the copies that setState queues. A plain bool would
    // be copied with the Observer and leave each queued block with its own value.
    std::shared_ptr<bool> live;
};

struct Registry {
    std::mutex lock;
    // Holds no entry for state 0, because setState erases instead, so a pid never set and a
    // forgotten one read the same.
    std::map<pid_t, int32_t> states;
    std::string foreground;
    std::map<PVAppStateToken, Observer> observers;
    // Counts up for both kinds of observer, so a token from one map finds nothing when passed to
    // the other kind's cancel. It is raised before use, so the first token is 1 and a
    // zero-initialised token matches no observer.
    PVAppStateToken lastToken = 0;
    std::map<PVAppStateToken, std::shared_ptr<PVAppStateNoticeHandler>> noticeObservers;
    int generating = 0;
    std::map<pid_t, std::string> displayIdentifiers;
    std::map<std::string, int32_t> applicationStates; // by bundle identifier
};

Registry& registry() {
    static Registry* r = new Registry; // used by late observers at exit
    return *r;
}

} // namespace

int32_t PVAppState::mostElevatedStateForPid(pid_t pid) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.states.find(pid);
    return it == r.states.end() ? kPVApplicationStateUnknown : it->second;
}

// On false the caller's string is left as it was, so the result must be checked before the string
// is used.
bool PVAppState::foregroundApplication(std::string& bundleIdentifier) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (r.foreground.empty())
        return false;
    bundleIdentifier = r.foreground;
    return true;
}

std::string PVAppState::description(int32_t state) {
    // Takes the kPVApplicationState numbers, not the kShellState ones: 32 gives "Background
    // Running" here, but among the shell states 32 is the obscured foreground.
    switch (state) {
    case kPVApplicationStateUnknown:
        return "Unknown";
    case kPVApplicationStateBackgroundSuspended:
        return "Background Suspended";
    case kPVApplicationStateForegroundRunning:
        return "Foreground Running";
    case kPVApplicationStateBackgroundRunning:
        return "Background Running";
    default:
        return "(unknown: " + std::to_string(state) + ")";
    }
}

PVAppStateToken PVAppState::observe(const PVDispatchQueueRef& queue, PVAppStateHandler handler) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    PVAppStateToken token = ++r.lastToken;
    r.observers[token] = Observer{queue, std::make_shared<PVAppStateHandler>(std::move(handler)),
                                  std::make_shared<bool>(true)};
    return token;
}

// Clears the shared flag as well as erasing the entry, because a block queued earlier holds its
// own Observer and would not notice that the entry is gone. A second cancel of the same token
// returns false.
bool PVAppState::cancel(PVAppStateToken token) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.observers.find(token);
    if (it == r.observers.end())
        return false;
    *it->second.live = false;
    r.observers.erase(it);
    return true;
}

// Stores the state and queues one call per observer if it differs from the old one. For a pid not
// listed yet, 4 is a change from 0 and is told, 4 again is not, and a later 0 erases the entry and
// is told as 0.
void pvsim::AppState::setState(pid_t pid, int32_t state) {
    Registry& r = registry();
    std::vector<Observer> told;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        auto it = r.states.find(pid);
        const int32_t old = it == r.states.end() ? kPVApplicationStateUnknown : it->second;
        if (state == kPVApplicationStateUnknown)
            r.states.erase(pid);
        else
            r.states[pid] = state;
        if (old == state)
            return;
        for (auto& [token, observer] : r.observers)
            told.push_back(observer);
    }
    // Works on copies with the lock released, since std::mutex is not recursive and a handler that
    // calls back into these functions would block if the lock were still held.
    for (Observer& observer : told) {
        observer.queue->async([observer, pid, state] {
            if (*observer.live)
                (*observer.handler)(pid, state);
        });
    }
}

// Observers, the token counter and the generating count stay as they are, so whoever registered or
// began generating still has to cancel or end it.
void pvsim::AppState::reset() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.states.clear();
    r.foreground.clear();
    r.displayIdentifiers.clear();
    r.applicationStates.clear();
}

int32_t PVAppState::applicationStateForBundleIdentifier(const std::string& bundleIdentifier) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.applicationStates.find(bundleIdentifier);
    return it == r.applicationStates.end() ? kShellStateUnknown : it->second;
}

void pvsim::AppState::setApplicationState(const std::string& bundleIdentifier, int32_t shellState) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (shellState == PVAppState::kShellStateUnknown)
        r.applicationStates.erase(bundleIdentifier);
    else
        r.applicationStates[bundleIdentifier] = shellState;
}

PVAppStateToken PVAppState::observeStateNotices(PVAppStateNoticeHandler handler) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    PVAppStateToken token = ++r.lastToken;
    r.noticeObservers[token] = std::make_shared<PVAppStateNoticeHandler>(std::move(handler));
    return token;
}

bool PVAppState::cancelStateNotices(PVAppStateToken token) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.noticeObservers.erase(token) != 0;
}

void PVAppState::beginGeneratingStateNotices() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    ++r.generating;
}

void PVAppState::endGeneratingStateNotices() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    // An unmatched end stops at 0. If the count could fall to -1, the next begin would only bring
    // it back to 0 and its caller would get no notices.
    if (r.generating > 0)
        --r.generating;
}

bool PVAppState::displayIdentifierForPid(pid_t pid, std::string& displayIdentifier) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    auto it = r.displayIdentifiers.find(pid);
    if (it == r.displayIdentifiers.end())
        return false;
    displayIdentifier = it->second;
    return true;
}

bool pvsim::AppState::isGeneratingStateNotices() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.generating > 0;
}

size_t pvsim::AppState::stateNoticeObserverCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    return r.noticeObservers.size();
}

// Calls the observers in the order they registered, since the map is sorted by rising tokens.
// Observers added by a handler during the loop are not reached, and the generating count is tested
// just once, before the loop.
size_t pvsim::AppState::postStateNotice(const PVDictionaryRef& userInfo) {
    Registry& r = registry();
    std::vector<std::pair<PVAppStateToken, std::shared_ptr<PVAppStateNoticeHandler>>> told;
    {
        std::lock_guard<std::mutex> hold(r.lock);
        if (r.generating == 0)
            return 0;
        // The copied shared_ptr keeps a handler alive while it runs, even if it cancels its own
        // observation. The token is copied too, for the lookup before each call.
        told.assign(r.noticeObservers.begin(), r.noticeObservers.end());
    }
    size_t reached = 0;
    for (auto& [token, handler] : told) {
        {
            // One cancelled while an earlier observer ran is not called.
            std::lock_guard<std::mutex> hold(r.lock);
            if (!r.noticeObservers.count(token))
                continue;
        }
        (*handler)(userInfo);
        ++reached;
    }
    return reached;
}

// Only announces the change: mostElevatedStateForPid and applicationStateForBundleIdentifier
// answer as before unless their own setters are called too.
size_t pvsim::AppState::postStateChange(pid_t pid, int32_t shellState, const std::string& displayIdentifier) {
    PVDictionary::Map info;
    info[PVAppState::kStateKey] = PVNumber::createSInt32(shellState);
    info[PVAppState::kProcessIdentifierKey] = PVNumber::createSInt32(int32_t(pid));
    info[PVAppState::kDisplayIdentifierKey] = PVString::create(displayIdentifier);
    return postStateNotice(PVDictionary::create(std::move(info)));
}

void pvsim::AppState::setDisplayIdentifier(pid_t pid, const std::string& displayIdentifier) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (displayIdentifier.empty())
        r.displayIdentifiers.erase(pid);
    else
        r.displayIdentifiers[pid] = displayIdentifier;
}

void pvsim::AppState::setForegroundApplication(const std::string& bundleIdentifier) {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.lock);
    r.foreground = bundleIdentifier;
}
