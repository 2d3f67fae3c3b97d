// The pressure-bias proxy against a stand-in registration service: it subscribes on start, keeps the
// connection alive every 60 s, hands good fits to its handler and logs bad ones, and subscribes again
// after a stop.
#include "Shared/Motion/Notifiers/QJPressureBiasProxy.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

namespace {

// Plays the daemon's end of the connection and checks what the proxy sends and what it makes of
// the replies. Starting the proxy opens a connection to the listener, which keeps the peer and
// records the name of each message; a test answers through the newest peer, and the proxy's
// handler stores the decoded fit. Names and peers belong to the listener's queue and fits to a
// mutex. Both ends work asynchronously, so a drain has to come between an action and the check on
// it.
struct Registration {
    qjtest::PeerListener listener{QJPressureBiasProxy::kServiceName};
    std::vector<std::string> got; // message names, on the listener's queue
    std::vector<QJConnection*> peers;

    Registration() {
        listener.onAccept = [this](QJConnection* peer) {
            peers.push_back(peer);
            peer->setDefaultMessageHandler([this](const QJConnectionMessageRef& m) {
                got.push_back(m->name());
                if (m->name() == "kQJConnectionMessagePressureBias") {
                    auto payload = PVCast<PVDictionary>(m->getObject());
                    EXPECT_TRUE(payload && PVEqual(payload->valueForKey("kQJConnectionMessageSubscribeKey"),
                                                   PVBoolean::trueValue()));
                }
            });
        };
    }
    // Copies on the listener's queue, where the handler appends, so the caller's vector can't
    // change under it.
    std::vector<std::string> names() {
        std::vector<std::string> copy;
        qjtest::onQueue(listener.queue, [&] { copy = got; });
        return copy;
    }
    void send(const PVTypeRef& payload) {
        qjtest::onQueue(listener.queue, [&] {
            // ASSERT only leaves this lambda: the failure is recorded, and the drain below still
            // runs.
            ASSERT_FALSE(peers.empty());
            peers.back()->sendMessage(
                std::make_shared<QJConnectionMessage>("kQJConnectionMessagePressureBias", payload));
        });
        pvtest::drain();
    }
};

PVDictionaryRef fitPayload(size_t length) {
    QJPressureBiasFit fit;
    fit.fMedianTemperatureOffsetCoefficient = 2;
    fit.fMedToc_FactoryTemp = 10;
    fit.fMaxTemp = 40;
    // The vector starts zeroed, so a length above the struct's size gives the whole fit plus zero
    // bytes, and a shorter one cuts off its tail.
    std::vector<uint8_t> bytes(length);
    std::memcpy(bytes.data(), &fit, std::min(length, sizeof fit));
    return PVDictionary::create({{"kJXPressureBiasId", PVData::create(bytes.data(), bytes.size())}});
}

class PressureBiasProxyTest : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    std::mutex lock;
    std::vector<QJPressureBiasFit> fits;
    std::unique_ptr<QJPressureBiasProxy> proxy = std::make_unique<QJPressureBiasProxy>();

    PressureBiasProxyTest() {
        proxy->setHandler(
            [this](const QJPressureBiasFit& fit) {
                std::lock_guard<std::mutex> guard(lock);
                fits.push_back(fit);
            },
            PVDispatchQueue::main());
    }
    ~PressureBiasProxyTest() override {
        // The handler captures this fixture. The proxy goes first, then the drain runs what is
        // already queued while the mutex and the vector still exist.
        proxy.reset();
        pvtest::drain();
    }
};

TEST_F(PressureBiasProxyTest, SubscribesKeepsAliveAndDeliversFits) {
    pvtest::LogCapture log;
    Registration registration;
    proxy->start();
    pvtest::drain();
    EXPECT_EQ(registration.names(),
              (std::vector<std::string>{"kQJConnectionMessagePressureBias", "kQJConnectionMessageWatchdog"}));
    proxy->start(); // connected already: nothing
    // One full period: the watchdog sent at the start was the second name, this one is the third.
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(registration.names().size(), 3u);
    EXPECT_EQ(registration.names().back(), "kQJConnectionMessageWatchdog");

    registration.send(fitPayload(16));
    registration.send(fitPayload(20)); // longer is fine: the first 16 bytes
    // One byte short, and below it a string in place of data: both are refused, which makes the
    // two log lines against two delivered fits.
    registration.send(fitPayload(15));
    registration.send(PVDictionary::create({{"kJXPressureBiasId", PVString::create("fit")}}));
    {
        std::lock_guard<std::mutex> guard(lock);
        ASSERT_EQ(fits.size(), 2u);
        EXPECT_EQ(fits[0].fMedianTemperatureOffsetCoefficient, 2.0f);
        EXPECT_EQ(fits[0].fMedToc_FactoryTemp, 10.0f);
        EXPECT_EQ(fits[1].fMaxTemp, 40.0f);
    }
    EXPECT_EQ(log.count("Bad pressure bias from daemon."), 2u);
}

TEST_F(PressureBiasProxyTest, AStartAfterAStopSubscribesAgain) {
    Registration registration;
    proxy->start();
    pvtest::drain();
    proxy->stop();
    EXPECT_FALSE(proxy->isStarted());
    // Two periods of 60 s: a timer still running would take the count past the two names of the
    // first start.
    clock.advance(120); // parked: no watchdog
    pvtest::drain();
    EXPECT_EQ(registration.names().size(), 2u);
    proxy->start();
    pvtest::drain();
    EXPECT_TRUE(proxy->isStarted());
    EXPECT_EQ(registration.names(),
              (std::vector<std::string>{"kQJConnectionMessagePressureBias", "kQJConnectionMessageWatchdog",
                                        "kQJConnectionMessagePressureBias", "kQJConnectionMessageWatchdog"}));
    // Two peers show that the restart opened a new connection instead of reusing the first.
    qjtest::onQueue(registration.listener.queue, [&] { EXPECT_EQ(registration.peers.size(), 2u); });
}

} // namespace
