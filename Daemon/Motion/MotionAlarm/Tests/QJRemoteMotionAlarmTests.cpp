// The remote motion alarm on the main silo and the virtual clock, its channel a double that keeps what
// is sent: the request with the first client and every 30 s, false with the last, the phone's updates,
// 60 s of silence and the phone out of range.
#include "Daemon/Motion/MotionAlarm/QJRemoteMotionAlarm.h"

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

std::mutex gSentMutex;
std::vector<bool> gSent; // the request's state flag, in order

class ConnectionDouble : public QJIntersiloService,
                         public virtual QJLocationStreamingConnectionManagerServiceProtocol {
public:
    ConnectionDouble()
        : QJIntersiloService(&QJLocationStreamingConnectionManagerServiceProtocol::protocolDescriptor(),
                             &QJLocationStreamingConnectionManagerClientProtocol::protocolDescriptor()) {}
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
        auto state = message.payload ? PVCast<PVBoolean>(message.payload->valueForKey(
                                           kQJLocationStreamingMessageMotionAlarmStateKey))
                                     : nullptr;
        EXPECT_EQ(message.messageType, kQJLocationStreamingMessageTypeSetMotionAlarm);
        EXPECT_EQ(message.priority, 300);
        std::lock_guard<std::mutex> lock(gSentMutex);
        gSent.push_back(state && state->value());
    }
};

class Client : public QJRemoteMotionAlarmClientProtocol {
public:
    std::vector<int32_t> states;
    void remoteDeviceMotionUpdateAtTime(int32_t motion, double) override { states.push_back(motion); }
};

class RemoteMotionAlarm : public pvtest::VirtualClockTest {
protected:
    RemoteMotionAlarm() {
        static std::once_flag once;
        std::call_once(
            once, [] { QJRegisterServiceClass<ConnectionDouble>("QJLocationStreamingConnectionManager"); });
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
        fAlarm->endService();
        fAlarm.reset();
        fVendor->retireAllServices();
        pvtest::drain();
    }
    std::vector<bool> sent() {
        pvtest::drain();
        std::lock_guard<std::mutex> lock(gSentMutex);
        return gSent;
    }
    void update(const char* type, PVDictionaryRef payload) {
        fAlarm->receivedMessageOfTypeWithPayload(type, std::move(payload));
    }
    static PVDictionaryRef inMotion(bool moving) {
        return PVDictionary::create({{kQJLocationStreamingMessageInMotionKey, PVBoolean::create(moving)}});
    }

    std::shared_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJRemoteMotionAlarm> fAlarm;
};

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
    clock.advance(30);
    clock.advance(30);
    EXPECT_EQ(sent(), (std::vector<bool>{true, true, true}));
    update(kQJLocationStreamingMessageTypeAliveAgain, nullptr);
    EXPECT_EQ(sent().size(), 4u);
    fAlarm->unregisterClientForRemoteMotionAlarm(a);
    fAlarm->unregisterClientForRemoteMotionAlarm(b);
    EXPECT_EQ(sent(), (std::vector<bool>{true, true, true, true, false}));
    clock.advance(120);
    EXPECT_EQ(sent().size(), 5u); // the repeats stopped
}

TEST_F(RemoteMotionAlarm, StatesFromThePhone) {
    auto a = std::make_shared<Client>();
    fAlarm->registerClientForRemoteMotionAlarm(a);
    update(kQJLocationStreamingMessageTypeMotionAlarmUpdate, inMotion(false));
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
    update(kQJLocationStreamingMessageTypeMotionAlarmUpdate, PVDictionary::create({}));
    update("kQJLocationStreamingMessageTypeLocation", inMotion(true)); // ignored
    EXPECT_EQ(a->states, (std::vector<int32_t>{0, 2, 0, 1, 0}));
}

} // namespace
