// The application lifecycle manager: wakes through the client manager, background opens after the first
// unlock, and the process assertion of a launched application that reports a running state in time.
#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManager.h"

#include "Daemon/Core/ClientManagement/Tests/QJClientManagerServiceStub.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Apps/PVOpenApplicationService.h"
#include "Platform/Apps/PVProcessAssertion.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::mutex gLock;
std::vector<std::string> gWakes;

std::vector<std::string> wakes() {
    std::lock_guard<std::mutex> g(gLock);
    return gWakes;
}

class ClientManagerDouble : public qjtest::ClientManagerServiceStub {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("LifecycleClientManagerSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void wakeUpIgnitorManagedClient(std::string name) override {
        std::lock_guard<std::mutex> g(gLock);
        gWakes.push_back(name);
    }
    void reduceAccuracyWithReply(QJNotifierDataRef location,
                                 QJReply<void(QJNotifierDataRef)> reply) override {
        reply(location);
    }
};

constexpr int32_t kPid = 4242;
constexpr const char* kApp = "com.example.runner";

class QJApplicationLifecycleManagerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> g(gLock);
            gWakes.clear();
        }
        pvsim::KeyBag::reset();
        pvsim::OpenApplication::reset();
        pvsim::ProcessAssertions::reset();
        pvsim::AppState::reset();
        QJDaemonSettings::instance()->synchronize();
        QJDataProtectionManagerAdapter::registerServiceClass();
        QJAppMonitorRegisterService();
        QJApplicationLifecycleManagerRegisterService();
        QJRegisterServiceClass<ClientManagerDouble>("QJClientManagerMockAdapter");
        fVendor->setServiceReplacementMap({{"QJClientManager", "QJClientManagerMock"}},
                                          QJServiceVendor::kMissBehaviorSameName);
        pvtest::installApp(fRoot, "Runner", kApp);
    }
    void TearDown() override {
        clock.advance(20);
        fVendor->retireAllServices();
        pvtest::drain();
        QJDataProtectionManager::resetSharedInstanceForTesting();
        pvtest::drain();
        pvsim::KeyBag::reset();
        pvsim::OpenApplication::reset();
        pvsim::ProcessAssertions::reset();
        pvsim::AppState::reset();
    }

    std::shared_ptr<QJApplicationLifecycleManagerProtocol> manager() {
        auto proxy =
            fVendor->proxyForService<QJApplicationLifecycleManagerProtocol>("QJApplicationLifecycleManager");
        pvtest::drain();
        return proxy;
    }
    size_t pending() {
        auto adapter = std::dynamic_pointer_cast<QJApplicationLifecycleManagerAdapter>(
            fVendor->getServiceWithName("QJApplicationLifecycleManager"));
        size_t count = 0;
        QJApplicationLifecycleManagerAdapter::getSilo()->sync(
            [&] { count = adapter->manager()->pendingLaunchCount(); });
        return count;
    }
    void launch(const std::string& key) {
        manager()->launchApplication(key);
        pvtest::drain();
    }
    // A launch handled by a new manager before the data-protection manager's silo, held meanwhile, has
    // answered its registration.
    void launchBeforeTheUnlockState() {
        fVendor->getServiceWithName("QJDataProtectionManager");
        pvtest::drain();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        QJDataProtectionManagerAdapter::getSilo()->async(
            [released] { released.wait_for(std::chrono::seconds(5)); });
        auto proxy =
            fVendor->proxyForService<QJApplicationLifecycleManagerProtocol>("QJApplicationLifecycleManager");
        proxy->launchApplication(kApp);
        QJApplicationLifecycleManagerAdapter::getSilo()->sync([] {});
        QJApplicationLifecycleManagerAdapter::getSilo()->sync([] {});
        EXPECT_TRUE(pvsim::OpenApplication::journal().empty());
        release.set_value();
        pvtest::drain();
    }
    static void state(int32_t shellState) {
        pvsim::AppState::postStateChange(kPid, shellState, kApp);
        pvtest::drain();
    }
    // The launched process, as the state monitor knows it.
    static void answerLaunches() {
        pvsim::OpenApplication::setAnswer(kPid, "");
        pvsim::AppState::setDisplayIdentifier(kPid, kApp);
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
};

TEST_F(QJApplicationLifecycleManagerTests, AnExecutableKeyIsOnlyWoken) {
    pvtest::LogCapture log;
    launch("com.veltrix.vantaged.executable-/usr/libexec/tool");
    EXPECT_EQ(wakes(), (std::vector<std::string>{"/usr/libexec/tool"}));
    // The key is private in the log.
    EXPECT_TRUE(log.contains("doesn't have a bundle ID; not going to bug Homeshell."));
    EXPECT_TRUE(pvsim::OpenApplication::journal().empty());
}

TEST_F(QJApplicationLifecycleManagerTests, NoOpenBeforeTheFirstUnlock) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    pvtest::LogCapture log;
    launch(kApp);
    EXPECT_EQ(wakes(), (std::vector<std::string>{kApp}));
    EXPECT_TRUE(log.contains("ALM: failed attempt to launch before device unlocked since boot"));
    EXPECT_TRUE(log.contains("ALM: device unlocked since boot"));
    EXPECT_TRUE(pvsim::OpenApplication::journal().empty());
    EXPECT_EQ(pending(), 0u);
}

TEST_F(QJApplicationLifecycleManagerTests, ALaunchedApplicationIsHeldForTenSeconds) {
    answerLaunches();
    launch(kApp);
    const auto journal = pvsim::OpenApplication::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].bundleIdentifier, kApp);
    auto suspended =
        PVCast<PVBoolean>(journal[0].options->valueForKey(kPVOpenApplicationOptionActivateSuspended));
    ASSERT_TRUE(suspended);
    EXPECT_TRUE(suspended->value());
    auto payload =
        PVCast<PVDictionary>(journal[0].options->valueForKey(kPVOpenApplicationOptionPayloadOptions));
    ASSERT_TRUE(payload);
    auto location = PVCast<PVBoolean>(payload->valueForKey("QJLaunchOptionsLocation"));
    ASSERT_TRUE(location);
    EXPECT_TRUE(location->value());
    EXPECT_EQ(pending(), 1u);

    clock.advance(2);
    state(PVAppState::kShellStateBackgroundRunning);
    EXPECT_EQ(pending(), 0u);
    auto assertions = pvsim::ProcessAssertions::journal();
    ASSERT_EQ(assertions.size(), 1u);
    EXPECT_EQ(assertions[0].pid, kPid);
    EXPECT_EQ(assertions[0].name, "vantaged.fence");
    EXPECT_EQ(assertions[0].flags, 1u);
    EXPECT_EQ(assertions[0].reason, 2);
    clock.advance(9.9);
    EXPECT_EQ(pvsim::ProcessAssertions::heldCount(), 1u);
    clock.advance(0.2);
    EXPECT_EQ(pvsim::ProcessAssertions::heldCount(), 0u);
}

TEST_F(QJApplicationLifecycleManagerTests, TwoLaunchesOneAssertion) {
    answerLaunches();
    launch(kApp);
    launch(kApp);
    EXPECT_EQ(pending(), 2u);
    state(PVAppState::kShellStateForegroundRunning);
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(pvsim::ProcessAssertions::journal().size(), 1u);
}

// Notices that take no assertion, and what becomes of the launch.
TEST_F(QJApplicationLifecycleManagerTests, NoticesThatTakeNoAssertion) {
    struct Case {
        const char* name;
        double after;
        int32_t shellState;
        size_t pendingAfter;
    } cases[] = {
        {"six seconds after the launch", 6, PVAppState::kShellStateForegroundRunning, 0},
        {"a terminated process is not heard", 1, PVAppState::kShellStateTerminated, 1},
    };
    answerLaunches();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        launch(kApp);
        clock.advance(c.after);
        state(c.shellState);
        EXPECT_EQ(pending(), c.pendingAfter);
        EXPECT_TRUE(pvsim::ProcessAssertions::journal().empty());
        // Whatever is left expires at the next notice.
        clock.advance(10);
        pvsim::AppState::setDisplayIdentifier(kPid, "com.example.other");
        state(PVAppState::kShellStateBackgroundRunning);
        pvsim::AppState::setDisplayIdentifier(kPid, kApp);
        EXPECT_EQ(pending(), 0u);
    }
}

// The unlock state comes from the data-protection manager's silo after the manager registers; a launch
// asked for in between waits for it rather than counting as one before the first unlock.
TEST_F(QJApplicationLifecycleManagerTests, ALaunchBeforeTheUnlockStateArrivesWaitsForIt) {
    answerLaunches();
    pvtest::LogCapture log;
    launchBeforeTheUnlockState();
    EXPECT_EQ(wakes(), (std::vector<std::string>{kApp}));
    EXPECT_EQ(pvsim::OpenApplication::journal().size(), 1u);
    EXPECT_FALSE(log.contains("ALM: failed attempt to launch before device unlocked since boot"));
    EXPECT_EQ(pending(), 1u);
}

TEST_F(QJApplicationLifecycleManagerTests, ALaunchThatWaitedForALockedDeviceIsNotOpened) {
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    answerLaunches();
    pvtest::LogCapture log;
    launchBeforeTheUnlockState();
    EXPECT_EQ(wakes(), (std::vector<std::string>{kApp}));
    EXPECT_TRUE(pvsim::OpenApplication::journal().empty());
    EXPECT_TRUE(log.contains("ALM: failed attempt to launch before device unlocked since boot"));
    EXPECT_EQ(pending(), 0u);
}

TEST_F(QJApplicationLifecycleManagerTests, AFailedOpenLeavesNothingPending) {
    pvsim::OpenApplication::setAnswer(0, "the shell refused");
    pvtest::LogCapture log;
    launch(kApp);
    EXPECT_TRUE(log.contains("#Warning Couldn't launch application"));
    EXPECT_EQ(pending(), 0u);
}

TEST_F(QJApplicationLifecycleManagerTests, ADaemonIsWokenByItsKeyUnparsed) {
    const std::string key = "com.veltrix.vantaged.bundle-/System/Library/LocationBundles/X.bundle";
    manager()->ruraveVaemon(key);
    pvtest::drain();
    EXPECT_EQ(wakes(), (std::vector<std::string>{key}));
    EXPECT_TRUE(pvsim::OpenApplication::journal().empty());
}

} // namespace
