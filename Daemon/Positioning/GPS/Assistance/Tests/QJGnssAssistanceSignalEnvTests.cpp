#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceSignalEnv.h"

#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceState.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProvider.h"
#include "Daemon/Positioning/SignalEnvironment/QJSignalEnvironmentProviderTypes.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Type = QJSignalEnvironmentProvider_Type::SignalEnvironmentType;

class AssistanceSignalEnvTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("AssistanceSignalEnvTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::unique_ptr<QJGnssAssistanceSignalEnv> feeder;
    std::vector<int> injected;

    void TearDown() override {
        feeder.reset();
        QJDaemonSettings::instance()->remove("GpsSignalEnvironmentAiding");
    }
    void make() {
        feeder =
            QJGnssAssistanceSignalEnv::create(universe, [this](Type type) { injected.push_back(int(type)); });
    }
    void notify(Type type) { feeder->onSigEnvNotification(0, type); }
};

TEST_F(AssistanceSignalEnvTests, SettingSwitchesTheFeederOff) {
    QJDaemonSettings::instance()->setUnsigned("GpsSignalEnvironmentAiding", 0);
    make();
    EXPECT_EQ(feeder, nullptr);
    QJDaemonSettings::instance()->remove("GpsSignalEnvironmentAiding");
    make();
    EXPECT_NE(feeder, nullptr);
}

TEST_F(AssistanceSignalEnvTests, ChangesAreInjectedOnceAndLogged) {
    make();
    feeder->start();
    EXPECT_TRUE(feeder->isRegistered());
    assistancelogtest::ScopedAssistanceLog assistance(true);
    notify(QJSignalEnvironmentProvider_Type::SignalEnvUrban);
    notify(QJSignalEnvironmentProvider_Type::SignalEnvUrban);
    feeder->onSigEnvNotification(1, QJSignalEnvironmentProvider_Type::SignalEnvRural); // not ours
    EXPECT_EQ(injected, (std::vector<int>{2}));
    EXPECT_EQ(log.count("QJSE,priorSignalEnvironment"), 2u);
    auto entries = assistance.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].public_data_capture().gnss_assistance().has_signal_environment());
    feeder->stop();
    EXPECT_FALSE(feeder->isRegistered());
    EXPECT_EQ(feeder->signalEnvironment(), 0);
}

TEST_F(AssistanceSignalEnvTests, TheRecordCarriesTheTypeInForce) {
    make();
    feeder->start();
    struct Case {
        const char* what;
        std::function<void()> step;
        int expected;
    } cases[] = {
        {"nothing yet", [] {}, 0},
        {"a change", [&] { notify(QJSignalEnvironmentProvider_Type::SignalEnvUrban); }, 2},
        // Stored while airborne though not injected; the record has no freshness window.
        {"airborne", [&] { feeder->feedAirborneActivity(true); notify(QJSignalEnvironmentProvider_Type::SignalEnvRural); }, 1},
        {"an hour later", [&] { clock.advance(3600); }, 1},
        {"stopped", [&] { feeder->stop(); }, 0},
    };
    for (const auto& c : cases) {
        c.step();
        QJGnssAssistanceSentState state;
        state.signalEnvironment = -7;
        feeder->fillAssistanceState(state);
        EXPECT_EQ(state.signalEnvironment, c.expected) << c.what;
    }
}

TEST_F(AssistanceSignalEnvTests, EpochsRefreshAboutEveryMinute) {
    make();
    notify(QJSignalEnvironmentProvider_Type::SignalEnvRural);
    injected.clear();
    std::vector<int> at;
    for (int second = 1; second <= 125; ++second) {
        clock.advance(1);
        const size_t before = injected.size();
        feeder->feedPerEpoch(GNSS::PerEpochData{});
        if (injected.size() > before)
            at.push_back(second);
    }
    // More than 60 s after the last injection: the 61st epoch, or the 60th when the clocks round up.
    ASSERT_EQ(at.size(), 2u);
    EXPECT_GE(at[0], 60);
    EXPECT_LE(at[0], 61);
    EXPECT_GE(at[1] - at[0], 60);
    EXPECT_LE(at[1] - at[0], 61);
}

TEST_F(AssistanceSignalEnvTests, AirborneChangesAreStoredButNotInjected) {
    make();
    feeder->feedAirborneActivity(true);
    notify(QJSignalEnvironmentProvider_Type::SignalEnvMarine);
    EXPECT_TRUE(injected.empty());
    EXPECT_EQ(feeder->signalEnvironment(), 5);
    clock.advance(120);
    feeder->feedPerEpoch(GNSS::PerEpochData{});
    EXPECT_TRUE(injected.empty());
    feeder->feedAirborneActivity(false);
    feeder->feedPerEpoch(GNSS::PerEpochData{});
    EXPECT_EQ(injected, (std::vector<int>{5}));
}

// The signal-environment provider service of a vendor, as the daemon runs it, and a feeder made on the
// silo over a universe of that vendor.
class AssistanceSignalEnvProviderTests : public AssistanceSignalEnvTests {
protected:
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJSignalEnvironmentProviderProtocol> provider;

    void SetUp() override {
        QJSignalEnvironmentProviderAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        provider =
            vendor->proxyForService<QJSignalEnvironmentProviderProtocol>("QJSignalEnvironmentProvider");
        ASSERT_NE(provider, nullptr);
        auto shared = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        silo->sync([&] {
            feeder = QJGnssAssistanceSignalEnv::create(shared,
                                                       [this](Type type) { injected.push_back(int(type)); });
        });
    }
    void TearDown() override {
        silo->sync([&] { feeder.reset(); });
        provider.reset();
        vendor->retireAllServices();
        pvtest::drain();
        AssistanceSignalEnvTests::TearDown();
    }
    // As the provider publishes a classification (kept for later registrants when keep is set); the
    // delivery is queued on the feeder's silo when this returns.
    void publish(Type type, bool keep) {
        provider->syncgetDoSyncOnSignalEnvironment([type, keep](QJSignalEnvironmentProvider& provider) {
            MutexLock lock(provider.mutex());
            QJSignalEnvironmentProvider_Type::NotificationData data;
            data.signalEnvironment = type;
            provider.notifyClientsWithData(QJSignalEnvironmentProvider_Type::kNotificationSignalEnvironment,
                                           data, keep);
        });
    }
    void publishAndDrain(Type type) {
        pvtest::drain();
        publish(type, false);
        pvtest::drain();
    }
};

// The provider's own publication reaches the feeder between start and stop only.
TEST_F(AssistanceSignalEnvProviderTests, TheProvidersPublicationReachesTheFeederWhileStarted) {
    publishAndDrain(QJSignalEnvironmentProvider_Type::SignalEnvRural); // not started: nobody listens
    silo->sync([&] { feeder->start(); });
    pvtest::drain();
    publishAndDrain(QJSignalEnvironmentProvider_Type::SignalEnvUrban);
    publishAndDrain(QJSignalEnvironmentProvider_Type::SignalEnvUrban);
    silo->sync([&] { feeder->stop(); });
    pvtest::drain();
    publishAndDrain(QJSignalEnvironmentProvider_Type::SignalEnvDenseUrban);
    EXPECT_EQ(injected, (std::vector<int>{int(QJSignalEnvironmentProvider_Type::SignalEnvUrban)}));
}

// A publication the provider sent just before the controller stopped arrives on the silo after stop: it
// is dropped, so the GNSS engine is not told while stopped and the next start, which hears the provider's
// kept value, injects it into the new session.
TEST_F(AssistanceSignalEnvProviderTests, APublicationQueuedBeforeStopIsDroppedAndTheNextStartInjects) {
    silo->sync([&] { feeder->start(); });
    pvtest::drain();
    silo->sync([&] {
        // The delivery is queued on this silo behind the stop.
        publish(QJSignalEnvironmentProvider_Type::SignalEnvUrban, true);
        feeder->stop();
    });
    pvtest::drain();
    EXPECT_TRUE(injected.empty());
    EXPECT_EQ(feeder->signalEnvironment(), 0);
    injected.clear();
    silo->sync([&] { feeder->start(); });
    pvtest::drain();
    EXPECT_EQ(injected, (std::vector<int>{int(QJSignalEnvironmentProvider_Type::SignalEnvUrban)}));
}

} // namespace
