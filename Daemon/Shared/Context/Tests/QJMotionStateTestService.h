#pragma once
// A motion-state service for the tests of its clients: a notifier of the test's choosing, made by
// MakeState on the service's silo ("QJMotionStateSilo") when the vendor starts the service. A test
// registers the class under the service's adapter name ("QJMotionStateAdapter"), so that activities reach
// the clients through that notifier's own publication, the client and the client's trampoline.
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <atomic>
#include <memory>

template <class State, std::shared_ptr<State> (*MakeState)(const std::shared_ptr<QJIntersiloUniverse>&)>
class QJMotionStateTestService : public QJNotifierServiceAdapter {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("QJMotionStateSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // The class stays registered for the program: a test that wants no such service clears this.
    static bool isSupported() { return supported.load(); }
    void beginService() override {
        fState = MakeState(universe());
        setAdaptedNotifier(fState.get());
        latest = fState;
    }
    // The notifier (which holds the vendor's universe) goes with the service's end, on its silo, where a
    // drain sees it go: kept until the adapter's own end, it outlived the test that made it.
    void endService() override {
        if (fState) {
            fState->shutdown();
            getSilo()->async([state = std::move(fState)] {});
        }
    }
    ~QJMotionStateTestService() override {
        if (fState)
            getSilo()->async([state = std::move(fState)] {});
    }
    static inline std::atomic<bool> supported{true};
    static inline std::weak_ptr<State> latest;

private:
    std::shared_ptr<State> fState;
};
