// The location client session over real sockets: a client connects to the double's service, which
// makes a session for it as the client manager does.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/Companion/Tests/QJCompanionSimulation.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_daemon_client_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.sessions";
constexpr const char* kKey = "com.example.app";
using Change = qjtest::ClientManagerDouble::LevelChange;

// A session whose registration can be marked received without a registration message.
class RegisteredSession : public QJDaemonClient {
public:
    using QJDaemonClient::QJDaemonClient;
    void markRegistered() { setRegistrationReceived(true); }
};

class QJDaemonClientTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;

    void SetUp() override { start(); }
    void TearDown() override {
        manager.reset();
        pvsim::AppState::reset();
    }
    void start() { manager = std::make_unique<qjtest::ClientManagerDouble>(kService); }
    // The session of the only connection, on the manager's silo.
    template <class F> void onSession(F&& f) {
        manager->onSilo([&] {
            QJDaemonClient* session = manager->onlySession();
            ASSERT_NE(session, nullptr);
            f(*session);
        });
    }
    void useRegisteredSessions() {
        manager->makeSession = [](QJConnectionPtr& connection, qjtest::ClientManagerDouble* m) {
            auto session = std::make_unique<RegisteredSession>(connection, m, m->mutex(), m->universe());
            return std::unique_ptr<QJDaemonClient>(std::move(session));
        };
    }
    void markRegistered() {
        onSession([](QJDaemonClient& s) { static_cast<RegisteredSession&>(s).markRegistered(); });
    }
};

} // namespace

TEST_F(QJDaemonClientTest, AnUnknownMessageNameGivesTheFaultAndNothingElse) {
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration"); // the session's first message
    for (const char* name : {"kQJConnectionMessageRegistration", "kqjconnectionmessagewatchdog"}) {
        pvtest::LogCapture one;
        client.request(name);
        EXPECT_TRUE(one.contains(std::string("Got unhandled mesage of type ") + name)) << name;
    }
    // Only the registration's echo; nothing answers the unknown names.
    EXPECT_EQ(client.received, std::vector<std::string>{"LocationManager/kQJConnectionMessageRegistration"});
    EXPECT_TRUE(client.replies.empty());
    EXPECT_FALSE(client.disconnected);
    EXPECT_EQ(manager->sessions.size(), 1u);
}

TEST_F(QJDaemonClientTest, PeerRangingBeforeRegistrationIsDroppedAfterItsLogLine) {
    useRegisteredSessions();
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog"); // a first message that does not register
    client.send("kQJConnectionMessagePeerRanging");
    EXPECT_TRUE(log.contains("\"kQJConnectionMessagePeerRanging\", \"event\":\"activity\""));
    EXPECT_TRUE(log.contains("\"registrationRequired\":1, \"registrationReceived\":0"));
    EXPECT_FALSE(log.contains("Couldn't get value for key kQJConnectionMessageSubscribeKey"));
    markRegistered();
    client.send("kQJConnectionMessagePeerRanging");
    EXPECT_TRUE(log.contains("\"registrationRequired\":1, \"registrationReceived\":1"));
    // The handler's own check of the payload shows it was reached.
    EXPECT_TRUE(log.contains("Couldn't get value for key kQJConnectionMessageSubscribeKey"));
}

TEST_F(QJDaemonClientTest, CalibrationAndCameraRequestsNeedRegistrationAndTheirEntitlement) {
    useRegisteredSessions();
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog"); // a first message that does not register
    client.request("kQJConnectionMessageCompassCalibrationData");
    EXPECT_TRUE(
        log.contains("\"kQJConnectionMessageCompassCalibrationData\", \"event\":\"activity\", \"this\""));
    EXPECT_FALSE(log.contains("kQJConnectionMessageCompassCalibrationData is not"));
    markRegistered();
    for (const char* name :
         {"kQJConnectionMessageCompassCalibrationData", "kQJConnectionMessageCameraVcmActuatorId"}) {
        pvtest::LogCapture one;
        client.request(name);
        EXPECT_TRUE(one.contains(std::string("is not entitled to ") + name)) << name;
    }
    EXPECT_TRUE(client.replies.empty());
}

TEST_F(QJDaemonClientTest, TheGeomagneticModelIsServedBeforeRegistration) {
    useRegisteredSessions();
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog"); // a first message that does not register
    client.send("kQJConnectionMessageGmm", {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
    EXPECT_TRUE(log.contains("\"registrationRequired\":0, \"registrationReceived\":0"));
    // Its handler is reached without registration or any entitlement.
    EXPECT_TRUE(log.contains("Received GMM request,client,"));
    EXPECT_FALSE(log.contains("is not entitled to kQJConnectionMessageGmm"));
}

TEST_F(QJDaemonClientTest, EntitledCalibrationRequestsReachTheirHandlerAfterRegistration) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.calibration_data"});
    useRegisteredSessions();
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog"); // a first message that does not register
    markRegistered();
    client.request("kQJConnectionMessageCompassCalibrationData");
    // Its handler answers (with no stored calibration: the error reply).
    EXPECT_EQ(client.replies.size(), 1u);
}

TEST_F(QJDaemonClientTest, WhetherTheMiniCalibrationRanIsAnsweredBeforeRegistration) {
    useRegisteredSessions();
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog"); // a first message that does not register
    client.request("kQJConnectionMessageHasRunMiniCal");
    EXPECT_TRUE(log.contains("\"registrationRequired\":0, \"registrationReceived\":0"));
    // Without a calibration database: not run; and no entitlement is asked for.
    EXPECT_EQ(client.replies, std::vector<std::string>{"kQJConnectionMessageHasRunMiniCal"});
    EXPECT_FALSE(log.contains("is not entitled to kQJConnectionMessageHasRunMiniCal"));
}

TEST_F(QJDaemonClientTest, TheWatchdogPassesOncePerWatchdogMessage) {
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    std::vector<bool> seen;
    auto check = [&] { onSession([&](QJDaemonClient& s) { seen.push_back(s.consumeWatchdog()); }); };
    check();
    check();
    client.send("kQJConnectionMessageWatchdog");
    check();
    check();
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(log.contains("\"kQJConnectionMessageWatchdog\", \"event\""));
}

TEST_F(QJDaemonClientTest, TheInUseHaloFollowsTheApplicationOnTheVirtualClock) {
    pvtest::VirtualClockScope clock;
    pvsim::AppState::setState(getpid(), kPVApplicationStateForegroundRunning);
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    // Becoming visible from the starting background takes level 3, leaving the background level 4.
    EXPECT_EQ(manager->levelChanges, (std::vector<Change>{{kKey, QJClientManager_Type::InUseLevel3},
                                                          {kKey, QJClientManager_Type::InUseLevel4}}));
    manager->levelChanges.clear();
    pvsim::AppState::setState(getpid(), kPVApplicationStateBackgroundSuspended);
    pvtest::drain();
    EXPECT_EQ(manager->levelOf(kKey), QJClientManager_Type::InUseLevel3);
    clock.advance(9.5);
    EXPECT_EQ(manager->levelOf(kKey), QJClientManager_Type::InUseLevel3);
    clock.advance(1.0);
    EXPECT_EQ(manager->levelOf(kKey), QJClientManager_Type::NotInUse);
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isVisible()); });
    pvsim::AppState::setState(getpid(), kPVApplicationStateForegroundRunning);
    pvtest::drain();
    // From the invisible background the client is first visible in the background, then in front.
    EXPECT_EQ(manager->levelChanges, (std::vector<Change>{{kKey, QJClientManager_Type::InUseLevel3},
                                                          {kKey, QJClientManager_Type::NotInUse},
                                                          {kKey, QJClientManager_Type::InUseLevel3},
                                                          {kKey, QJClientManager_Type::InUseLevel4}}));
    // Back in front within the grace period belays the move to invisible.
    manager->levelChanges.clear();
    pvsim::AppState::setState(getpid(), kPVApplicationStateBackgroundRunning);
    pvtest::drain();
    clock.advance(5);
    pvsim::AppState::setState(getpid(), kPVApplicationStateForegroundRunning);
    pvtest::drain();
    clock.advance(20);
    EXPECT_EQ(manager->levelChanges, (std::vector<Change>{{kKey, QJClientManager_Type::InUseLevel3},
                                                          {kKey, QJClientManager_Type::InUseLevel4}}));
    onSession([](QJDaemonClient& s) { EXPECT_TRUE(s.isVisible()); });
}

TEST_F(QJDaemonClientTest, AnUnknownApplicationStateTakesNoHalo) {
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    EXPECT_TRUE(log.contains("started in the unknown state. Daemon?"));
    EXPECT_TRUE(manager->levelChanges.empty());
}

TEST_F(QJDaemonClientTest, ClosingTheConnectionDropsTheLevel) {
    pvtest::VirtualClockScope clock;
    pvsim::AppState::setState(getpid(), kPVApplicationStateForegroundRunning);
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    pvsim::AppState::setState(getpid(), kPVApplicationStateBackgroundSuspended);
    pvtest::drain();
    EXPECT_EQ(manager->levelOf(kKey), QJClientManager_Type::InUseLevel3);
    client.close();
    EXPECT_TRUE(manager->sessions.empty());
    EXPECT_EQ(manager->levelOf(kKey), QJClientManager_Type::NotInUse);
    EXPECT_TRUE(log.contains("disconnected before delayed unvisibility transition"));
}

TEST_F(QJDaemonClientTest, RttBurstSizeIsTakenUpToEight) {
    pvtest::LogCapture info({}, kPVLogTypeInfo);
    const std::vector<std::pair<int, int>> cases = {{8, 8}, {12, 8}, {2, 2}};
    for (auto [setting, used] : cases) {
        QJDaemonSettings::instance()->set("RttBurstSize", setting);
        qjtest::TestClient client(kService);
        client.send("LocationManager/kQJConnectionMessageRegistration");
        onSession([used = used](QJDaemonClient& s) { EXPECT_EQ(s.rttBurstSize(), used); });
        client.close();
    }
    EXPECT_TRUE(info.contains("WRTT: overriding burst size to 12"));
    EXPECT_TRUE(info.contains("WRTT: burst size 12 is above 8, using 8"));
    QJDaemonSettings::instance()->remove("RttBurstSize");
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    onSession([](QJDaemonClient& s) { EXPECT_EQ(s.rttBurstSize(), 4); });
}

TEST_F(QJDaemonClientTest, ASessionWithoutAClientManagerClientIsRefused) {
    manager->failClients = true;
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    EXPECT_TRUE(log.contains("Failed to become client of QJClientManager"));
    EXPECT_TRUE(log.contains("Refusing client com.example.app"));
    EXPECT_EQ(manager->refusedSessions, 1u);
    EXPECT_TRUE(manager->sessions.empty());
    EXPECT_TRUE(client.disconnected);
}

TEST_F(QJDaemonClientTest, TheTableHoldsEveryDirectNameOnce) {
    const QJDaemonClient::HandlerMap& map = QJDaemonClient::handlerMap();
    // The 46 direct names and the 77 routed to subscriptions.
    EXPECT_EQ(map.size(), 46u + 77u);
    EXPECT_TRUE(map.count("kQJConnectionMessageVehicleStateMostRecentVehicleConnection"));
    EXPECT_FALSE(map.count("kQJConnectionMessageRegistration"));
    EXPECT_EQ(QJDaemonClient::handlerMethodNamed("handleMessageWatchdog"),
              &QJDaemonClient::handleMessageWatchdog);
    EXPECT_EQ(QJDaemonClient::handlerMethodNamed("handleMessageNothing"), nullptr);
}

TEST_F(QJDaemonClientTest, ASecondMoveToTheBackgroundKeepsTheFirstTimeAndRestartsTheGracePeriod) {
    pvtest::VirtualClockScope clock;
    pvsim::AppState::setState(getpid(), kPVApplicationStateForegroundRunning);
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    double first = 0;
    onSession([&](QJDaemonClient& s) {
        s.enteredBackground();
        first = s.backgroundTime();
    });
    clock.advance(6);
    onSession([&](QJDaemonClient& s) {
        s.enteredBackground();
        EXPECT_EQ(s.backgroundTime(), first);
    });
    clock.advance(6); // 12 seconds after the first move, 6 after the second
    onSession([](QJDaemonClient& s) { EXPECT_TRUE(s.isVisible()); });
    EXPECT_EQ(manager->levelOf(kKey), QJClientManager_Type::InUseLevel3);
    clock.advance(5);
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isVisible()); });
    EXPECT_EQ(manager->levelOf(kKey), QJClientManager_Type::NotInUse);
}

TEST_F(QJDaemonClientTest, TheSessionFollowsThePairedPhonesConnection) {
    qjtest::TestClient client(kService);
    client.send("LocationManager/kQJConnectionMessageRegistration");
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isConnectedToCompanion()); });
    qjtest::CompanionSimulation::setConnected(true);
    pvtest::drain();
    onSession([](QJDaemonClient& s) { EXPECT_TRUE(s.isConnectedToCompanion()); });
    qjtest::CompanionSimulation::reset();
}

}  // namespace qj_daemon_client_tests
