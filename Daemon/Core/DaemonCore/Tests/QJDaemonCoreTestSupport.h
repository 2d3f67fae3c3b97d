#pragma once
// Shared by the daemon core's tests: one root for the whole test program (a test that needs one of its
// own makes it: the daemon cache and the settings follow the root), a service class family with counters,
// and the process hooks replaced by counters.
#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace qjcoretest {

// The root the daemon core's tests share, made by the first fixture that asks (each asks in SetUp).
pvtest::TemporaryRoot& root();

// The notifier of a counted service: clients may register, nothing is ever posted.
class QuietNotifier : public QJNotifier<int32_t, char> {
public:
    using QJNotifier::QJNotifier;
    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }
};

// A service with its own silo that counts its starts and ends. It stands in for notifier services (the
// client manager, the location controller), and the daemon's own services that an earlier test of the
// program registered register with it, so it keeps a notifier of its own like the services it replaces.
template <int N>
class CountedService : public QJNotifierServiceAdapter, public virtual QJNetworkLocationProviderProtocol {
public:
    CountedService()
        : QJNotifierServiceAdapter(&QJNetworkLocationProviderProtocol::protocolDescriptor(),
                                   &QJNetworkLocationProviderClientProtocol::protocolDescriptor()) {}
    ~CountedService() override {
        // The notifier's mutex belongs to the silo: the notifier ends there.
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("CoreSample" + std::to_string(N) + "Silo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fNotifier = std::make_shared<QuietNotifier>("CountedService" + std::to_string(N), universe());
        setAdaptedNotifier(fNotifier.get());
        ++sBegun;
    }
    void endService() override { ++sEnded; }
    void setPrivateMode(bool privateMode) override { sPrivateMode = privateMode ? 1 : 0; }
    bool syncgetPrivateMode() override { return sPrivateMode == 1; }

    static void registerAs(const std::string& name) { QJRegisterServiceClass<CountedService<N>>(name); }
    static void reset() {
        sBegun = 0;
        sEnded = 0;
        sPrivateMode = -1;
    }
    static inline std::atomic<int> sBegun{0};
    static inline std::atomic<int> sEnded{0};
    static inline std::atomic<int> sPrivateMode{-1};

private:
    std::shared_ptr<QuietNotifier> fNotifier;
};

// The alarm and the pause, counted instead of done.
struct ProcessHooks {
    static inline std::atomic<int> alarms{0};
    static inline std::atomic<unsigned> lastAlarmSeconds{0};
    static inline std::atomic<int> pauses{0};
    static void install() {
        alarms = 0;
        pauses = 0;
        QJDaemonCore::setAlarmFunction([](unsigned seconds) {
            ++alarms;
            lastAlarmSeconds = seconds;
        });
        QJDaemonCore::setPauseFunction([](unsigned) { ++pauses; });
    }
};

} // namespace qjcoretest
