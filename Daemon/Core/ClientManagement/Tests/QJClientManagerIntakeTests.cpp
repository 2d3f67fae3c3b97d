// Client intake over the real registration socket: connections of this process reach the client
// manager's listener and are told apart by their first message.
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/IPC/Tests/PVIPCTestSupport.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_client_manager_intake_tests {

using namespace qjtest;

namespace {

class ClientManagerIntake : public ClientManagerFixture {
protected:
    void SetUp() override {
        ClientManagerFixture::SetUp();
        QJDaemonStatusAdapter::registerServiceClass();
        start();
        ASSERT_TRUE(manager().isListening());
    }
    void TearDown() override {
        for (QJConnection* connection : fPeers)
            onQueue(fPeerQueue, [connection] { connection->deferredDelete(); });
        pvtest::drain();
        ClientManagerFixture::TearDown();
    }
    // A peer that connects to the registration service and sends its first message.
    QJConnection* connect(const std::string& firstMessage) {
        QJConnection* peer = nullptr;
        onQueue(fPeerQueue, [&] {
            peer = new QJConnection("com.veltrix.vantaged.registration", fPeerQueue);
            peer->start();
            peer->sendMessage(std::make_shared<QJConnectionMessage>(firstMessage));
        });
        fPeers.push_back(peer);
        pvtest::drain();
        return peer;
    }
    void close(QJConnection* peer) {
        onQueue(fPeerQueue, [peer] { peer->deferredDelete(); });
        fPeers.erase(std::find(fPeers.begin(), fPeers.end(), peer));
        pvtest::drain();
    }
    size_t locationClients() {
        return onSilo([&] { return manager().daemonClientCount(); });
    }
    size_t genericClients() {
        return onSilo([&] { return manager().genericClientCount(); });
    }
    bool lingering() {
        auto status = fVendor->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        return status && status->syncgetHasLingerClients();
    }

    PVDispatchQueueRef fPeerQueue = PVDispatchQueue::createSerial("test.peers");
    std::vector<QJConnection*> fPeers;
};

} // namespace

TEST_F(ClientManagerIntake, TheFirstMessageChoosesTheKindOfClient) {
    struct Case {
        const char* first;
        const char* generic; // null: a location client
    } cases[] = {
        {"Health/kQJConnectionMessageMetMinutesQuery", "Health"},
        {"health/kQJConnectionMessageMetMinutesQuery", nullptr},
        {"LocationManager", nullptr},
        {"SpringTracking", "SpringTracking"},
        {"InUseAssertion/kQJConnectionMessageInUseAssertion", "InUseAssertion"},
        {"LocationManager/kQJConnectionMessageRegistration", nullptr},
        {"kQJConnectionMessageRegistration", nullptr},
    };
    size_t location = 0, generic = 0;
    for (const Case& c : cases) {
        fLastGeneric = nullptr;
        fLastClient = nullptr;
        connect(c.first);
        if (c.generic) {
            ++generic;
            ASSERT_TRUE(fLastGeneric) << c.first;
            EXPECT_EQ(fLastGeneric->kind, c.generic);
            EXPECT_EQ(fLastGeneric->messages, std::vector<std::string>{c.first});
        } else {
            ++location;
            ASSERT_TRUE(fLastClient) << c.first;
            EXPECT_EQ(fLastClient->messages, std::vector<std::string>{c.first});
            EXPECT_FALSE(fLastClient->contexts.empty())
                << "a location client gets its context before its message";
        }
        EXPECT_EQ(locationClients(), location) << c.first;
        EXPECT_EQ(genericClients(), generic) << c.first;
    }
}

TEST_F(ClientManagerIntake, LocationClientsHoldTheLingerRegistration) {
    EXPECT_FALSE(lingering());
    connect("Health/kQJConnectionMessageMetMinutesQuery");
    EXPECT_FALSE(lingering()) << "generic clients never linger";
    QJConnection* first = connect("LocationManager/kQJConnectionMessageRegistration");
    QJConnection* second = connect("LocationManager/kQJConnectionMessageRegistration");
    EXPECT_TRUE(lingering());
    close(first);
    EXPECT_EQ(locationClients(), 1u);
    EXPECT_TRUE(lingering());
    close(second);
    EXPECT_EQ(locationClients(), 0u);
    EXPECT_FALSE(lingering());
}

TEST_F(ClientManagerIntake, ASilentClientIsDroppedAtTheSecondWatchdogCheck) {
    connect("LocationManager/kQJConnectionMessageRegistration");
    FakeLocationClient* silent = fLastClient;
    connect("LocationManager/kQJConnectionMessageRegistration");
    FakeLocationClient* alive = fLastClient;
    clock.advance(180);
    EXPECT_EQ(locationClients(), 2u) << "a new client starts with its mark set";
    onSilo([&] { alive->watchdog = true; });
    clock.advance(180);
    EXPECT_EQ(locationClients(), 1u);
    EXPECT_TRUE(log.contains("#warning no watchdog event from com.example.app, deleting"));
    (void)silent;
}

TEST_F(ClientManagerIntake, DisconnectAllClientsLeavesGenericClientsAndTheAgent) {
    for (int i = 0; i < 3; ++i)
        connect("LocationManager/kQJConnectionMessageRegistration");
    connect("Health/kQJConnectionMessageMetMinutesQuery");
    connect("KindlerManagedClients/kQJConnectionMessageHello");
    onSilo([&] {
        MutexLock lock(manager().mutex());
        manager().disconnectAllClients();
    });
    pvtest::drain();
    EXPECT_EQ(locationClients(), 0u);
    EXPECT_EQ(genericClients(), 1u);
    EXPECT_TRUE(onSilo([&] { return manager().hasAgentConnection(); }));
}

TEST_F(ClientManagerIntake, ASecondLaunchAgentIsRefusedAndTheFirstStays) {
    EXPECT_FALSE(onSilo([&] { return manager().wakeupIgnitorManagedClient("com.example.app"); }));
    QJConnection* agent = connect("KindlerManagedClients");
    std::vector<std::string> woken;
    onQueue(fPeerQueue, [&] {
        agent->setHandlerForMessage(
            "kQJConnectionMessageWakeClient",
            [&](const std::shared_ptr<QJConnectionMessage>& m) { woken.push_back(m->name()); });
    });
    connect("KindlerManagedClients/kQJConnectionMessageHello");
    EXPECT_TRUE(log.contains("launch-event agent connection already exists"));
    EXPECT_TRUE(onSilo([&] { return manager().hasAgentConnection(); }));
    EXPECT_TRUE(onSilo([&] { return manager().wakeupIgnitorManagedClient("com.example.app"); }));
    ASSERT_TRUE(pvtest::waitUntil([&] { return woken.size() == 1; }));
    close(agent);
    EXPECT_FALSE(onSilo([&] { return manager().wakeupIgnitorManagedClient("com.example.app"); }));
}

TEST_F(ClientManagerIntake, BackgroundIndicatorComesFromTheRecord) {
    connect("LocationManager/kQJConnectionMessageRegistration");
    EXPECT_TRUE(fLastClient->backgroundIndicator) << "no record";
    const Name app = Name::fromBundleIdentifier("com.example.app");
    onSilo([&] { manager().setClientBackgroundIndicator(app, false, nullptr); });
    EXPECT_FALSE(fLastClient->backgroundIndicator) << "every session of the client hears it";
    connect("LocationManager/kQJConnectionMessageRegistration");
    EXPECT_FALSE(fLastClient->backgroundIndicator);
    onSilo([&] { EXPECT_TRUE(manager().getClientBackgroundIndicatorEnabled(Name())); });
    EXPECT_TRUE(onSilo([&] { return manager().getClientByName(app, fLastClient->pid) == fLastClient; }));
    EXPECT_FALSE(onSilo([&] { return manager().getClientByName(app, 1) != nullptr; }));
}

// The daemon's own sessions (QJDaemonClient) behind the same socket: the watchdog asks each session
// itself, so a peer's watchdog message is what keeps it, and a dropped peer sees its connection end.
class ClientManagerIntakeSessions : public ClientManagerFixture {
protected:
    void SetUp() override {
        ClientManagerFixture::SetUp();
        QJClientManager::setLocationClientFactory(nullptr);
        QJDaemonStatusAdapter::registerServiceClass();
        start();
        ASSERT_TRUE(manager().isListening());
    }
    size_t locationClients() {
        return onSilo([&] { return manager().daemonClientCount(); });
    }
    static bool disconnected(TestClient& peer) {
        bool ended = false;
        peer.queue->sync([&] { ended = peer.disconnected; });
        return ended;
    }
};

TEST_F(ClientManagerIntakeSessions, OnlyAPeerThatSendsItsWatchdogOutlivesTheSecondCheck) {
    TestClient silent("com.veltrix.vantaged.registration");
    TestClient alive("com.veltrix.vantaged.registration");
    silent.send("LocationManager/kQJConnectionMessageRegistration");
    alive.send("LocationManager/kQJConnectionMessageRegistration");
    ASSERT_TRUE(pvtest::waitUntil([&] { return locationClients() == 2u; }));

    clock.advance(180);
    EXPECT_EQ(locationClients(), 2u) << "a new session starts with its mark set";
    alive.send("kQJConnectionMessageWatchdog");
    ASSERT_TRUE(pvtest::waitUntil([&] { return log.contains("received watchdog from client"); }));
    clock.advance(180);
    ASSERT_TRUE(pvtest::waitUntil([&] { return locationClients() == 1u; }));
    EXPECT_TRUE(log.contains("#warning no watchdog event from"));
    ASSERT_TRUE(pvtest::waitUntil([&] { return disconnected(silent); })) << "the dropped peer sees its end";
    EXPECT_FALSE(disconnected(alive));
}

// The same with the application monitor, whose state notices move each session of the process between
// foreground and background: in front, in the background (visible for the grace period), obscured, and
// a suspended task that ends the session.
class ClientManagerIntakeSessionsWithApps : public ClientManagerIntakeSessions {
protected:
    void SetUp() override {
        QJRegisterServiceClass<QJAppMonitorAdapter>("QJAppMonitorAdapter");
        ClientManagerIntakeSessions::SetUp();
    }
    static void moveTo(int32_t shellState) {
        pvsim::AppState::postStateChange(getpid(), shellState, "com.example.app");
        pvtest::drain();
    }
};

TEST_F(ClientManagerIntakeSessionsWithApps, TheApplicationMonitorMovesTheSessionsOfItsProcess) {
    TestClient peer("com.veltrix.vantaged.registration");
    peer.send("LocationManager/kQJConnectionMessageRegistration");
    ASSERT_TRUE(pvtest::waitUntil([&] { return locationClients() == 1u; }));
    moveTo(PVAppState::kShellStateForegroundRunning);
    EXPECT_EQ(log.count("entered foreground (from 0.0)"), 1u);
    EXPECT_EQ(log.count("\"is visible\":1"), 1u);
    moveTo(PVAppState::kShellStateBackgroundRunning);
    EXPECT_EQ(log.count("entered background at"), 1u);
    clock.advance(10.5);
    pvtest::drain();
    EXPECT_EQ(log.count("\"is visible\":0"), 1u) << "after the grace period";
    moveTo(PVAppState::kShellStateForegroundRunningObscured);
    EXPECT_EQ(log.count("entered background at"), 2u);
    moveTo(PVAppState::kShellStateBackgroundTaskSuspended);
    EXPECT_EQ(locationClients(), 0u);
    EXPECT_TRUE(log.contains("Client <private> disconnected before delayed unvisibility transition"));
}

// A session that ends a subscription holding a keep-alive transaction leaves the daemon the manager's
// grace transaction, held the grace duration after the last such end.
TEST_F(ClientManagerIntakeSessions, EndingASubscriptionHoldsTheDaemonForTheGrace) {
    TestClient peer("com.veltrix.vantaged.registration");
    peer.send("LocationManager/kQJConnectionMessageRegistration");
    ASSERT_TRUE(pvtest::waitUntil([&] { return locationClients() == 1u; }));
    auto gmm = [&](bool subscribe) {
        peer.send("kQJConnectionMessageGmm",
                  {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(subscribe)}});
        return pvtest::waitUntil([&] {
            return log.contains("Received GMM request,client,") &&
                   log.contains(subscribe ? ",subscribe,1" : ",subscribe,0");
        });
    };
    ASSERT_TRUE(gmm(true));
    EXPECT_EQ(PVTransaction::count("QJClientManager.unsubscribeGrace"), 0u) << "a subscription holds none";
    ASSERT_TRUE(gmm(false));
    ASSERT_TRUE(
        pvtest::waitUntil([] { return PVTransaction::count("QJClientManager.unsubscribeGrace") == 1u; }));
    clock.advance(29);
    EXPECT_EQ(PVTransaction::count("QJClientManager.unsubscribeGrace"), 1u);
    clock.advance(1.5);
    EXPECT_EQ(PVTransaction::count("QJClientManager.unsubscribeGrace"), 0u);
}

// A new decision reaches every connected session of the client: the application's own session with what
// Always allows, a session of one of its extensions with the in-use services only; another client's
// session hears nothing.
TEST_F(ClientManagerIntake, ADecisionGivesEachSessionOfTheClientItsOwnContext) {
    const Name app = Name::fromBundleIdentifier("com.example.app");
    Name extension = app;
    extension.pluginIdentifier = "com.example.app.widget";
    extension.resolved = true;
    struct Session {
        Name name;
        FakeLocationClient* client = nullptr;
    } sessions[] = {{app}, {extension}, {Name::fromBundleIdentifier("com.example.other")}};
    for (Session& session : sessions) {
        nextName = session.name;
        connect("LocationManager/kQJConnectionMessageRegistration");
        session.client = fLastClient;
        ASSERT_TRUE(session.client);
    }
    const size_t otherContexts = sessions[2].client->contexts.size();
    onSilo([&] {
        manager().setClientAuthorization(app, kQJClientAuthorizationStatusAuthorizedAlways, nullptr, true);
    });
    const uint32_t expected[] = {0xD7F, 0xD34};
    for (int i = 0; i < 2; ++i) {
        ASSERT_FALSE(sessions[i].client->contexts.empty());
        const auto& context = sessions[i].client->contexts.back();
        EXPECT_EQ(context->registrationResult(), kQJClientRegistrationResultAllowedAlways) << i;
        EXPECT_EQ(context->allowableServiceMask(), expected[i]) << sessions[i].name.displayName();
    }
    EXPECT_EQ(sessions[2].client->contexts.size(), otherContexts);
    EXPECT_EQ(fPublisher->contexts.at(app.key())->allowableServiceMask(), 0xD7Fu)
        << "the cache holds the application's own context";
}

} // namespace qj_client_manager_intake_tests
