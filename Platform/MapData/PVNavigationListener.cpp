/*
 * Keeps one process-wide set of navigation records and passes them to listeners' delegates. A
 * request copies the current record under the lock and posts it to the one listener; a setter
 * stores the new record, then posts it to the listeners still alive. Delivery goes through each
 * listener's enqueue function, outside the lock.
 */
#include "Platform/MapData/PVNavigationListener.h"

#include <algorithm>
#include <mutex>

namespace {

// The lock covers the three records and the list. Listeners are held weakly, so registration does
// not keep one alive.
struct NavigationWorld {
    std::mutex lock;
    PVNavigationRouteSummary route;
    PVNavigationTransitSummary transit;
    PVNavigationGuidanceState guidance;
    std::vector<std::weak_ptr<PVNavigationListener>> listeners;
};

NavigationWorld& navigationWorld() {
    static NavigationWorld* w = new NavigationWorld(); // process lifetime: deliveries may run at exit
    return *w;
}

// Drops expired entries, then returns strong references, so callers can post after the lock is
// released. Posting under it could deadlock: an enqueue function that runs its block at once may
// lead to a new request, and this mutex is not recursive.
std::vector<std::shared_ptr<PVNavigationListener>> liveListeners() {
    NavigationWorld& w = navigationWorld();
    std::lock_guard<std::mutex> guard(w.lock);
    std::vector<std::shared_ptr<PVNavigationListener>> out;
    w.listeners.erase(std::remove_if(w.listeners.begin(), w.listeners.end(),
                                     [](const std::weak_ptr<PVNavigationListener>& l) { return l.expired(); }),
                      w.listeners.end());
    // The last owner may let go after the erase above, so lock() is still tested.
    for (const auto& l : w.listeners)
        if (auto locked = l.lock())
            out.push_back(locked);
    return out;
}

} // namespace

std::shared_ptr<PVNavigationListener> PVNavigationListener::create(Enqueue enqueue) {
    auto listener = std::make_shared<PVNavigationListener>(std::move(enqueue));
    NavigationWorld& w = navigationWorld();
    std::lock_guard<std::mutex> guard(w.lock);
    w.listeners.push_back(listener);
    return listener;
}

PVNavigationListener::~PVNavigationListener() = default;

// The pointer is neither owned nor guarded by the world's lock; setting it and running deliveries
// must share one queue.
void PVNavigationListener::setDelegate(PVNavigationListenerDelegate* delegate) {
    fDelegate = delegate;
}

PVNavigationListenerDelegate* PVNavigationListener::delegate() const {
    return fDelegate;
}

void PVNavigationListener::post(std::function<void(PVNavigationListenerDelegate&)> call) {
    if (!fEnqueue)
        return;
    // Needs a listener owned by a shared_ptr, as create() makes it. Otherwise the weak reference
    // is empty and the delivery does nothing.
    std::weak_ptr<PVNavigationListener> weak = weak_from_this();
    fEnqueue([weak, call = std::move(call)] {
        auto self = weak.lock();
        if (self && self->fDelegate)
            call(*self->fDelegate);
    });
}

void PVNavigationListener::requestRouteSummary() {
    PVNavigationRouteSummary route;
    {
        std::lock_guard<std::mutex> guard(navigationWorld().lock);
        route = navigationWorld().route;
    }
    post([route](PVNavigationListenerDelegate& d) { d.didUpdateRouteSummary(route); });
}

void PVNavigationListener::requestTransitSummary() {
    PVNavigationTransitSummary transit;
    {
        std::lock_guard<std::mutex> guard(navigationWorld().lock);
        transit = navigationWorld().transit;
    }
    post([transit](PVNavigationListenerDelegate& d) { d.didUpdateTransitSummary(transit); });
}

void PVNavigationListener::requestGuidanceState() {
    PVNavigationGuidanceState guidance;
    {
        std::lock_guard<std::mutex> guard(navigationWorld().lock);
        guidance = navigationWorld().guidance;
    }
    post([guidance](PVNavigationListenerDelegate& d) { d.didUpdateGuidanceState(guidance); });
}

namespace pvsim::Navigation {

// Notifies nobody: a listener sees the cleared records only when it next makes a request.
void reset() {
    NavigationWorld& w = navigationWorld();
    std::lock_guard<std::mutex> guard(w.lock);
    w.route = {};
    w.transit = {};
    w.guidance = {};
}

// The inner scope ends before liveListeners(), which takes the same lock again. Each delivery
// carries its own copy of the summary, so a later change does not alter one already queued.
void setRouteSummary(const PVNavigationRouteSummary& summary) {
    {
        std::lock_guard<std::mutex> guard(navigationWorld().lock);
        navigationWorld().route = summary;
    }
    for (const auto& l : liveListeners())
        l->post([summary](PVNavigationListenerDelegate& d) { d.didUpdateRouteSummary(summary); });
}

void setTransitSummary(const PVNavigationTransitSummary& summary) {
    {
        std::lock_guard<std::mutex> guard(navigationWorld().lock);
        navigationWorld().transit = summary;
    }
    for (const auto& l : liveListeners())
        l->post([summary](PVNavigationListenerDelegate& d) { d.didUpdateTransitSummary(summary); });
}

void setGuidanceState(const PVNavigationGuidanceState& state) {
    {
        std::lock_guard<std::mutex> guard(navigationWorld().lock);
        navigationWorld().guidance = state;
    }
    for (const auto& l : liveListeners())
        l->post([state](PVNavigationListenerDelegate& d) { d.didUpdateGuidanceState(state); });
}

} // namespace pvsim::Navigation
