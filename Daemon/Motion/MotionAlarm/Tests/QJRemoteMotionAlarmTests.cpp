// The remote motion alarm on the main silo and the virtual clock, its channel a double that keeps what
// is sent: the request with the first client and every 30 s, false with the last, the phone's updates,
// 60 s of silence and the phone out of range.
#include "Daemon/Motion/MotionAlarm/QJRemoteMotionAlarm.h"

#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Daemon/Shared/Streaming/Tests/QJStreamingTestSupport.h"
#include "Platform/Companion/PVCompanionService.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace {

// The double runs on its own silo, so sendMessage can append on one thread while a test reads on
// another; both sides take this lock.
std::mutex gSentMutex;
// Global because the vendor builds the double from its registered class and the tests hold no
// pointer to it. It outlives each test, so the fixture clears it.
std::vector<bool> gSent; // the request's state flag, in order

class ConnectionDouble : public QJIntersiloService,
                         public virtual QJLocationStreamingConnectionManagerServiceProtocol {
public:
    ConnectionDouble()
        : QJIntersiloService(&QJLocationStreamingConnectionManagerServiceProtocol::protocolDescriptor(),
                             &QJLocationStreamingConnectionManagerClientProtocol::protocolDescriptor()) {}
    // The function-local static gives every instance the same silo, even though each test has a
    // new vendor.
    static QJSiloRef getSilo() {
        static QJSiloRef silo = QJDispatchSilo::create("StreamingConnectionDoubleSilo");
        return silo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {}
    void endService() override {}
    void addClient(std::shared_ptr<QJLocationStreamingConnectionManagerClientProtocol>) override {}
    void retireClient(std::shared_ptr<QJLocationStreamingConnectionManagerClientProtocol>) override {}
    void sendMessage(QJLocationStreamingMessage message) override {
        // With no payload the state stays null and is recorded below as false, without being
        // dereferenced.
        auto state = message.payload ? PVCast<PVBoolean>(message.payload->valueForKey(
                                           kQJLocationStreamingMessageMotionAlarmStateKey))
                                     : nullptr;
        // These two checks run on every message, so each test using the double also proves that
        // the alarm sends nothing but motion-alarm requests at priority 300.
        EXPECT_EQ(message.messageType, kQJLocationStreamingMessageTypeSetMotionAlarm);
        EXPECT_EQ(message.priority, 300);
        std::lock_guard<std::mutex> lock(gSentMutex);
        gSent.push_back(state && state->value());
    }
};

// For tests that call the alarm directly. The vector has no lock, so the alarm must report on the
// thread that runs the test.
class Client : public QJRemoteMotionAlarmClientProtocol {
public:
    std::vector<int32_t> states;
    void remoteDeviceMotionUpdateAtTime(int32_t motion, double) override { states.push_back(motion); }
};

class RemoteMotionAlarm : public pvtest::VirtualClockTest {
protected:
    // The double has to be registered before the alarm can ask the vendor for its connection. The
    // alarm is built by hand here, so silo, vendor and validity are set by hand too, all before
    // beginService.
    RemoteMotionAlarm() {
        // Every time: the fixture below puts the real manager under the same name.
        QJRegisterServiceClass<ConnectionDouble>("QJLocationStreamingConnectionManager");
        {
            std::lock_guard<std::mutex> lock(gSentMutex);
            gSent.clear();
        }
        fVendor = QJServiceVendor::create();
        fAlarm = std::make_shared<QJRemoteMotionAlarm>();
        fAlarm->setSilo(QJSilo::main());
        fAlarm->setVendor(fVendor);
        fAlarm->setValid(true);
        fAlarm->beginService();
        pvtest::drain();
    }
    ~RemoteMotionAlarm() override {
        // The alarm ends and is released while its vendor still works; the last drain runs what is
        // left in the queues, so nothing spills into the next test.
        fAlarm->endService();
        fAlarm.reset();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    // Drains before taking the lock: sendMessage needs the same mutex, so draining with it held
    // could block for good.
    std::vector<bool> sent() {
        pvtest::drain();
        std::lock_guard<std::mutex> lock(gSentMutex);
        return gSent;
    }
    // Plays the connection manager's part, since the double never calls its client back.
    void update(const char* type, PVDictionaryRef payload) {
        fAlarm->receivedMessageOfTypeWithPayload(type, std::move(payload));
    }
    static PVDictionaryRef inMotion(bool moving) {
        return PVDictionary::create({{kQJLocationStreamingMessageInMotionKey, PVBoolean::create(moving)}});
    }

    std::shared_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJRemoteMotionAlarm> fAlarm;
};

// Requests depend on whether there is any client at all, not on how many there are.
TEST_F(RemoteMotionAlarm, RequestsFollowTheClients) {
    auto a = std::make_shared<Client>();
    auto b = std::make_shared<Client>();
    fAlarm->registerClientForRemoteMotionAlarm(a);
    EXPECT_EQ(sent(), (std::vector<bool>{true}));
    EXPECT_EQ(a->states, (std::vector<int32_t>{0})); // told the current state at once
    fAlarm->registerClientForRemoteMotionAlarm(a);   // twice: once
    fAlarm->registerClientForRemoteMotionAlarm(b);
    EXPECT_EQ(sent(), (std::vector<bool>{true}));
    EXPECT_EQ(a->states.size(), 1u);
    // With the request at registration this makes three: at 0, 30 and 60 s.
    clock.advance(30);
    clock.advance(30);
    EXPECT_EQ(sent(), (std::vector<bool>{true, true, true}));
    // The phone's sign of life brings a request at once, with no wait for the next 30 s repeat.
    update(kQJLocationStreamingMessageTypeAliveAgain, nullptr);
    EXPECT_EQ(sent().size(), 4u);
    // The first departure sends nothing because b is still registered; only b's sends false, hence
    // a single false at the end.
    fAlarm->unregisterClientForRemoteMotionAlarm(a);
    fAlarm->unregisterClientForRemoteMotionAlarm(b);
    EXPECT_EQ(sent(), (std::vector<bool>{true, true, true, true, false}));
    // Long enough for four more repeats if the timer were still running.
    clock.advance(120);
    EXPECT_EQ(sent().size(), 5u); // the repeats stopped
}

// In the reported states 1 is moving, 2 is not moving and 0 is unknown. A client hears only
// changes after the first report.
TEST_F(RemoteMotionAlarm, StatesFromThePhone) {
    auto a = std::make_shared<Client>();
    fAlarm->registerClientForRemoteMotionAlarm(a);
    update(kQJLocationStreamingMessageTypeMotionAlarmUpdate, inMotion(false));
    // The second update comes at 59 s and moves the deadline from 60 s to 119 s. At 118 s the
    // state is still 2, and one second later it falls to 0.
    clock.advance(59);
    update(kQJLocationStreamingMessageTypeMotionAlarmUpdate, inMotion(false)); // the same: not reported again
    EXPECT_EQ(a->states, (std::vector<int32_t>{0, 2}));
    clock.advance(59);
    EXPECT_EQ(fAlarm->lastKnownMotionState(), 2); // the wait started again
    clock.advance(1);
    EXPECT_EQ(a->states, (std::vector<int32_t>{0, 2, 0})); // 60 s of silence
    update(kQJLocationStreamingMessageTypeMotionAlarmUpdate, inMotion(true));
    fAlarm->pairedDeviceIsNearby(false);
    fAlarm->pairedDeviceIsNearby(true); // back in range: nothing until the next update
    // An update without the in-motion key must not be read as "not moving", which would add a 2 to
    // the list.
    update(kQJLocationStreamingMessageTypeMotionAlarmUpdate, PVDictionary::create({}));
    // The payload is a valid one, so only the type can be the reason to drop it; if it were taken,
    // a 1 would follow.
    update("kQJLocationStreamingMessageTypeLocation", inMotion(true)); // ignored
    EXPECT_EQ(a->states, (std::vector<int32_t>{0, 2, 0, 1, 0}));
}

// A client that reaches the service the way the streaming-aware provider does: through the vendor's
// proxy, with itself as the return address of every call.
class ProxyClient : public QJIntersiloProxyDelegateProtocol, public virtual QJRemoteMotionAlarmClientProtocol {
public:
    bool valid() const override { return true; }
    void setValid(bool) override {}
    void remoteDeviceMotionUpdateAtTime(int32_t motion, double) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fStates.push_back(motion);
    }
    // Drains first and locks afterwards, as the callback takes the same mutex.
    std::vector<int32_t> states() {
        pvtest::drain();
        std::lock_guard<std::mutex> lock(fMutex);
        return fStates;
    }

private:
    std::mutex fMutex;
    std::vector<int32_t> fStates;
};

// The vendor makes its own alarm here, beside fAlarm. fAlarm has no clients and so sends nothing,
// which leaves every recorded request to the vendor's one.
TEST_F(RemoteMotionAlarm, AClientThroughTheServiceProxyIsOneRegistrationUntilItLeaves) {
    QJRemoteMotionAlarm::registerServiceClass();
    auto service = fVendor->proxyForService<QJRemoteMotionAlarmProtocol>("QJRemoteMotionAlarm");
    ASSERT_TRUE(service);
    auto client = std::make_shared<ProxyClient>();
    // Must come before the registration: the calls below pass null, so the delegate set here is
    // all that identifies the client.
    service->registerDelegate(client, QJSilo::main());
    service->registerClientForRemoteMotionAlarm(nullptr);
    service->registerClientForRemoteMotionAlarm(nullptr); // the same caller: once
    EXPECT_EQ(sent(), (std::vector<bool>{true}));
    EXPECT_EQ(client->states(), (std::vector<int32_t>{0}));
    clock.advance(30);
    EXPECT_EQ(sent(), (std::vector<bool>{true, true}));
    // One call undoes both registrations, because they are not counted.
    service->unregisterClientForRemoteMotionAlarm(nullptr);
    EXPECT_EQ(sent(), (std::vector<bool>{true, true, false}));
    clock.advance(120);
    EXPECT_EQ(sent().size(), 3u); // the repeats stopped with the last client
    // Leaving reports no state, and the silence afterwards does not reach a client that has left.
    EXPECT_EQ(client->states(), (std::vector<int32_t>{0}));
}

// The whole watch side: a client through the alarm's proxy, the alarm, the real streaming connection
// manager and the simulated paired phone.
class RemoteMotionAlarmOverTheLink : public pvtest::VirtualClockTest {
protected:
    // The simulator and the roles are static, so they are set before the proxy is requested and
    // the services start. Registering the real manager also replaces a double left under that name
    // by the other fixture.
    RemoteMotionAlarmOverTheLink() {
        PVCompanionSim::reset();
        QJLocationStreamingConnectionManager::setRolesForTesting(false, true); // the watch
        QJLocationStreamingConnectionManager::registerServiceClass();
        QJRemoteMotionAlarm::registerServiceClass();
        fService = fVendor->proxyForService<QJRemoteMotionAlarmProtocol>("QJRemoteMotionAlarm");
        fClient = std::make_shared<ProxyClient>();
        // ASSERT_TRUE cannot be used in a constructor, so a missing proxy is only skipped here and
        // the test itself asserts it.
        if (fService)
            fService->registerDelegate(fClient, QJSilo::main());
        pvtest::drain();
    }
    ~RemoteMotionAlarmOverTheLink() override {
        // The proxy goes first and the services are retired next, each followed by a drain. Roles
        // and simulator are reset only when no service is left to use them.
        fService.reset();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJLocationStreamingConnectionManager::clearRolesForTesting();
        PVCompanionSim::reset();
    }
    // The state flag of each motion-alarm request handed to the link, oldest first.
    static std::vector<bool> requests() {
        pvtest::drain();
        std::vector<bool> out;
        // The simulator keeps everything that was sent, so other message types are passed over.
        for (const auto& m : PVCompanionSim::sent()) {
            auto type = m.message->valueForKeyAs<PVString>(kQJLocationStreamingMessageKeyType);
            if (!type || type->str() != kQJLocationStreamingMessageTypeSetMotionAlarm)
                continue;
            auto payload = m.message->valueForKeyAs<PVDictionary>(kQJLocationStreamingMessageKeyPayload);
            auto state =
                payload ? payload->valueForKeyAs<PVBoolean>(kQJLocationStreamingMessageMotionAlarmStateKey) : nullptr;
            EXPECT_TRUE(state);
            EXPECT_EQ(m.priority, 300);
            out.push_back(state && state->value());
        }
        return out;
    }
    // Enters at the link, so the message takes the manager's whole receiving path to the alarm.
    // The drain makes its effects visible on return.
    static void fromPhone(const char* type, PVDictionaryRef payload) {
        PVCompanionSim::deliver(QJLocationStreamingConnectionManager::kServiceIdentifier,
                                streamingtest::envelope(type, PVNumber::createSInt32(0), std::move(payload)));
        pvtest::drain();
    }

    // Initialized here because the constructor body already needs it for the proxy.
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJRemoteMotionAlarmProtocol> fService;
    std::shared_ptr<ProxyClient> fClient;
};

TEST_F(RemoteMotionAlarmOverTheLink, ThePhonesUpdatesReachTheClientAndTheRequestsReachThePhone) {
    ASSERT_TRUE(fService);
    PVCompanionSim::setNearby(true);
    fService->registerClientForRemoteMotionAlarm(nullptr);
    EXPECT_EQ(requests(), (std::vector<bool>{true}));
    const auto first = PVCompanionSim::sent();
    ASSERT_FALSE(first.empty());
    // The queue-one identifier is the bare message type, with no state in it.
    const PVDictionaryRef options = first.back().options;
    ASSERT_TRUE(options);
    EXPECT_EQ(options->valueForKeyAs<PVString>(kPVCompanionSendOptionQueueOneIdentifier)->str(),
              kQJLocationStreamingMessageTypeSetMotionAlarm);

    PVDictionaryRef moving =
        PVDictionary::create({{kQJLocationStreamingMessageInMotionKey, PVBoolean::create(true)}});
    fromPhone(kQJLocationStreamingMessageTypeMotionAlarmUpdate, moving);
    PVCompanionSim::setNearby(false); // out of range: unknown at once
    pvtest::drain();
    // An update that arrives while the phone counts as out of range is still believed, and it
    // starts the 60 s wait again.
    fromPhone(kQJLocationStreamingMessageTypeMotionAlarmUpdate,
              PVDictionary::create({{kQJLocationStreamingMessageInMotionKey, PVBoolean::create(false)}}));
    clock.advance(60); // no update for a minute
    pvtest::drain();
    // In order: 0 at registration, 1 for moving, 0 on leaving range, 2 for the late update, 0
    // after the silent minute.
    EXPECT_EQ(fClient->states(), (std::vector<int32_t>{0, 1, 0, 2, 0}));

    fromPhone(kQJLocationStreamingMessageTypeAliveAgain, nullptr); // the phone's daemon restarted
    EXPECT_EQ(requests().size(), 4u); // the first, two repeats in the minute, and this one
    fService->unregisterClientForRemoteMotionAlarm(nullptr);
    EXPECT_EQ(requests().back(), false);
}

} // namespace
