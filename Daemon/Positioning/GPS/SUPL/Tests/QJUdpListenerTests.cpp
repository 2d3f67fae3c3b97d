#include "Daemon/Positioning/GPS/SUPL/QJUdpListener.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVQueueHold.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

constexpr const char* kUuid = "5A1D6A5E-0000-4000-8000-000000000001";

// A free UDP port on loopback (bound once to port 0, then released).
int freePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// One sender: a socket of its own, so a session of its own at the listener.
class Sender {
public:
    Sender() : fFd(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Sender() { close(fFd); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    void send(int port, size_t size, uint8_t fill = 0xA5) {
        std::vector<uint8_t> bytes(size, fill);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(size));
    }

private:
    int fFd;
};

class QJUdpListenerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::NetworkPath::reset();
        pvsim::IPConfiguration::reset();
        clearSettings();
    }
    void TearDown() override {
        fListener.reset();
        pvtest::drain();
        pvsim::NetworkPath::reset();
        pvsim::IPConfiguration::reset();
        clearSettings();
    }
    static void clearSettings() {
        QJDaemonSettings::instance()->remove(QJUDPListenerHelper::kListenAddressSetting);
        QJDaemonSettings::instance()->remove(QJUDPListenerHelper::kListenPortSetting);
        QJDaemonSettings::instance()->remove(QJUDPListenerHelper::kDeviceIPSetting);
    }
    // A started listener whose payloads land in fPayloads (read on the helper's queue).
    void startListener(bool conformance = false, bool withReadCallback = true) {
        fListener = std::make_unique<QJUdpListener>(QJEmergencyController::kEmgSim1, fPort);
        if (withReadCallback) {
            fListener->setReadCallback([this](std::vector<uint8_t>&& payload) {
                std::lock_guard lock(fMutex);
                fPayloads.push_back(std::move(payload));
            });
        }
        fListener->setStatusCallback([this](bool failed) {
            std::lock_guard lock(fMutex);
            fStatuses.push_back(failed);
        });
        fListener->start(conformance, kUuid);
        pvtest::drain();
    }
    static void pathUp(const std::string& interfaceName = "lo") {
        pvsim::NetworkPath::setUp("Cellular", "Em", kUuid, interfaceName);
        pvtest::drain();
    }
    static void pathDown() {
        pvsim::NetworkPath::setDown("Cellular", "Em", kUuid);
        pvtest::drain();
    }
    std::vector<std::vector<uint8_t>> payloads() {
        std::lock_guard lock(fMutex);
        return fPayloads;
    }
    QJUDPListenerHelper& helper() { return *fListener->helper(); }
    // Sends one datagram and waits until the listener has passed it on or dropped it, so that a busy
    // machine never lets the next one join it in the same read.
    void sendOne(Sender& sender, size_t size) {
        const auto handled = [this] {
            const auto drops = helper().dropCounts();
            return payloads().size() + drops.oversized + drops.payload + drops.senderRate + drops.overallRate;
        };
        const auto before = handled();
        sender.send(fPort, size);
        ASSERT_TRUE(pvtest::waitUntil([&] { return handled() != before; }))
            << "the datagram was never handled";
    }
    // Sends datagrams of these sizes while the helper's queue is held, and releases it once the I/O thread
    // has read them all, so that they reach the helper as one read.
    void sendInOneRead(Sender& sender, const std::vector<size_t>& sizes) {
        pvtest::QueueHold hold(helper().queue());
        const uint64_t before = pvsim::UdpSockets::datagramsRead();
        for (size_t i = 0; i < sizes.size(); ++i)
            sender.send(fPort, sizes[i], uint8_t(i + 1));
        ASSERT_TRUE(
            pvtest::pollUntil([&] { return pvsim::UdpSockets::datagramsRead() - before == sizes.size(); }));
        hold.release();
        pvtest::drain();
    }

    int fPort = freePort();
    std::unique_ptr<QJUdpListener> fListener;
    std::mutex fMutex;
    std::vector<std::vector<uint8_t>> fPayloads;
    std::vector<bool> fStatuses;
};

} // namespace

TEST_F(QJUdpListenerTests, TheDatagramsOfOneReadFormOnePayloadInOrder) {
    pvtest::LogCapture logs;
    startListener();
    pathUp();
    ASSERT_EQ(helper().listeningPort(), fPort);
    EXPECT_TRUE(logs.contains("#nilr,#supl,#udp,Emergency PDN is up. Enabling UDP listener"));
    EXPECT_TRUE(logs.contains("\"#nilr,#supl,#udp,Listening\", \"port\":" + std::to_string(fPort)));
    ASSERT_EQ(fStatuses.size(), 1u);
    EXPECT_FALSE(fStatuses[0]); // code 0: the listener opened

    Sender sender;
    sendInOneRead(sender, {10, 20, 30});

    const auto got = payloads();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 60u);
    EXPECT_EQ(got[0][0], 1);
    EXPECT_EQ(got[0][10], 2);
    EXPECT_EQ(got[0][30], 3);
    EXPECT_TRUE(logs.contains("\"#nilr,#supl,#udp,datagrams\", \"datagrams\":3, \"bytes\":60"));
    EXPECT_EQ(helper().sessionCount(), 1u);
}

TEST_F(QJUdpListenerTests, WithoutAReadCallbackTheDatagramsAreDroppedWithAnError) {
    pvtest::LogCapture logs;
    startListener(false, false);
    pathUp();
    Sender sender;
    sender.send(fPort, 12);
    pvtest::waitUntil([&] { return logs.contains("#nilr,#supl,#udp,no read handler registered"); });
    EXPECT_TRUE(
        logs.contains("#nilr,#supl,#udp,no read handler registered", {.minimumType = kPVLogTypeError}));
    EXPECT_TRUE(payloads().empty());
}

TEST_F(QJUdpListenerTests, ASecondStartChangesNothing) {
    pvtest::LogCapture logs;
    startListener();
    const auto first = fListener->helper();
    fListener->start(false, "another");
    pvtest::drain();
    EXPECT_EQ(fListener->helper(), first);
    EXPECT_TRUE(logs.contains("#nilr,#supl,#udp,udp helper already instantiated"));
    EXPECT_EQ(logs.count("#nilr,#supl,#udp,UDPListener UUID"), 1u);
}

TEST_F(QJUdpListenerTests, PortZeroIsABrokenInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            QJUdpListener listener(QJEmergencyController::kEmgSim1, 0);
            listener.start(false, kUuid);
        },
        "assertion failure");
}

TEST_F(QJUdpListenerTests, APathSatisfiedTwiceKeepsItsListener) {
    pvtest::LogCapture logs;
    startListener();
    pathUp("lo");
    pathUp("pdp_ip0"); // satisfied again, on another interface, without a change in between
    EXPECT_TRUE(logs.contains("#nilr,#supl,#udp,listener already in progress"));
    EXPECT_EQ(helper().listeningPort(), fPort);
}

TEST_F(QJUdpListenerTests, UpDownUpOpensANewListenerAndForgetsTheOldSessions) {
    pvtest::LogCapture logs;
    startListener();
    pathUp();
    Sender sender;
    sendOne(sender, 5);
    EXPECT_EQ(helper().sessionCount(), 1u);

    pathDown();
    EXPECT_TRUE(logs.contains("#nilr,#supl,#udp,Emergency PDN is down. Disabling UDP listener"));
    EXPECT_EQ(helper().listeningPort(), 0);
    EXPECT_EQ(helper().sessionCount(), 0u);

    pathUp("pdp_ip1");
    EXPECT_EQ(helper().listeningPort(), fPort);
    sendOne(sender, 7);
    const auto got = payloads();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].size(), 7u);
    EXPECT_EQ(helper().sessionCount(), 1u);
}

TEST_F(QJUdpListenerTests, OversizedDatagramsAndOversizedReadsAreDroppedAndCounted) {
    pvtest::LogCapture logs;
    startListener();
    pathUp();
    Sender sender;
    sendOne(sender, QJUDPListenerHelper::kMaxDatagramBytes + 1);
    sendOne(sender, QJUDPListenerHelper::kMaxDatagramBytes);
    auto got = payloads();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].size(), QJUDPListenerHelper::kMaxDatagramBytes);
    EXPECT_EQ(helper().dropCounts().oversized, 1u);
    EXPECT_TRUE(logs.contains("#Warning,#nilr,#supl,#udp,dropped,reason,oversizedDatagram,count,1,total,1"));

    // Five datagrams of 2000 bytes read at once join past the payload cap: the read is dropped whole.
    sendInOneRead(sender, std::vector<size_t>(5, 2000));
    EXPECT_EQ(payloads().size(), 1u);
    EXPECT_EQ(helper().dropCounts().payload, 5u);
    EXPECT_TRUE(logs.contains("dropped,reason,oversizedPayload,count,5"));
}

TEST_F(QJUdpListenerTests, ABurstOverTheRateLimitsIsDroppedAndCountedOncePerWindow) {
    pvtest::LogCapture logs;
    startListener();
    pathUp();
    Sender flooding;
    for (int i = 0; i < 15; ++i) {
        sendOne(flooding, 10);
    }
    EXPECT_EQ(payloads().size(), QJUDPListenerHelper::kMaxDatagramsPerSenderPerWindow);
    EXPECT_EQ(helper().dropCounts().senderRate, 5u);
    EXPECT_EQ(logs.count("dropped,reason,senderRateLimit"), 1u);

    // Other senders still pass, until all of them together reach the overall limit.
    std::vector<std::unique_ptr<Sender>> others;
    for (int s = 0; s < 3; ++s) {
        others.push_back(std::make_unique<Sender>());
        for (int i = 0; i < 10; ++i) {
            sendOne(*others.back(), 10);
        }
    }
    EXPECT_EQ(payloads().size(), QJUDPListenerHelper::kMaxDatagramsPerWindow);
    EXPECT_EQ(helper().dropCounts().overallRate, 10u);
    EXPECT_EQ(logs.count("dropped,reason,overallRateLimit"), 1u);

    // A new window admits the sender again.
    clock.advance(QJUDPListenerHelper::kRateWindowSeconds);
    sendOne(flooding, 10);
    EXPECT_EQ(payloads().size(), QJUDPListenerHelper::kMaxDatagramsPerWindow + 1);
}

TEST_F(QJUdpListenerTests, AdoptedSessionsAreCappedTheLeastRecentlyActiveEnding) {
    pvtest::LogCapture logs;
    startListener();
    pathUp();
    std::vector<std::unique_ptr<Sender>> senders;
    for (size_t s = 0; s < QJUDPListenerHelper::kMaxSessions + 3; ++s) {
        senders.push_back(std::make_unique<Sender>());
        sendOne(*senders.back(), 4);
        clock.advance(0.1);
    }
    EXPECT_EQ(helper().sessionCount(), QJUDPListenerHelper::kMaxSessions);
    EXPECT_EQ(helper().dropCounts().session, 3u);
    EXPECT_EQ(logs.count("dropped,reason,sessionLimit"), 1u);
    // Every sender was read once; the first sender, evicted, is adopted anew.
    EXPECT_EQ(payloads().size(), QJUDPListenerHelper::kMaxSessions + 3);
    sendOne(*senders[0], 4);
    EXPECT_EQ(payloads().size(), QJUDPListenerHelper::kMaxSessions + 4);
    EXPECT_EQ(helper().sessionCount(), QJUDPListenerHelper::kMaxSessions);
}

TEST_F(QJUdpListenerTests, TheConfiguredAddressIsBoundAndAWildcardIsRefused) {
    pvtest::LogCapture logs;
    QJDaemonSettings::instance()->set(QJUDPListenerHelper::kListenAddressSetting, std::string("0.0.0.0"));
    startListener();
    pathUp();
    EXPECT_EQ(helper().listeningPort(), 0);
    EXPECT_TRUE(logs.contains("#Warning,#nilr,#supl,#udp,listener refused,address,0.0.0.0",
                              {.minimumType = kPVLogTypeError}));
    ASSERT_EQ(fStatuses.size(), 1u);
    EXPECT_TRUE(fStatuses[0]);
}

// The port setting replaces the SUPL port the listener was made with; a value that is no port keeps it.
TEST_F(QJUdpListenerTests, ThePortSettingChoosesTheBoundPort) {
    const int chosen = freePort();
    struct Case {
        int setting;
        int bound;
        bool refused;
    } const cases[] = {{chosen, chosen, false}, {0, fPort, true}, {70000, fPort, true}, {-1, fPort, true}};
    for (const Case& c : cases) {
        pvtest::LogCapture logs;
        QJDaemonSettings::instance()->set(QJUDPListenerHelper::kListenPortSetting, c.setting);
        startListener();
        pathUp();
        EXPECT_EQ(helper().listeningPort(), c.bound) << c.setting;
        EXPECT_EQ(logs.contains("#nilr,#supl,#udp,bad listen port setting", {.minimumType = kPVLogTypeError}),
                  c.refused)
            << c.setting;
        pathDown();
        fListener.reset();
        pvtest::drain();
    }
}

TEST_F(QJUdpListenerTests, ConformanceModeRecordsTheExtraAddressBeforeListening) {
    startListener(true);
    pathUp("pdp_ip0");
    auto journal = pvsim::IPConfiguration::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].interfaceName, "pdp_ip0");
    ASSERT_TRUE(journal[0].options.ipv6);
    EXPECT_EQ(journal[0].options.ipv6->addresses, std::vector<std::string>{"fd00::1"});
    EXPECT_EQ(journal[0].options.ipv6->prefixLengths, std::vector<int>{64});
    EXPECT_EQ(helper().listeningPort(), fPort);

    // A later satisfied path after a down replaces the service; the helper's end releases it.
    QJDaemonSettings::instance()->set(QJUDPListenerHelper::kDeviceIPSetting, std::string("fd00::7"));
    pathDown();
    pathUp("pdp_ip0");
    journal = pvsim::IPConfiguration::journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_TRUE(journal[0].released);
    EXPECT_EQ(journal[1].options.ipv6->addresses, std::vector<std::string>{"fd00::7"});
    fListener.reset();
    pvtest::drain();
    EXPECT_TRUE(pvsim::IPConfiguration::journal()[1].released);
}

// Random sizes and bursts from a few senders, with the path going down and up: nothing passed on is
// larger than the caps allow, and the listener keeps working.
TEST_F(QJUdpListenerTests, RandomSizesAndBurstsStayWithinTheCaps) {
    startListener();
    pathUp();
    std::mt19937 random(12345);
    std::vector<std::unique_ptr<Sender>> senders;
    for (int s = 0; s < 12; ++s)
        senders.push_back(std::make_unique<Sender>());
    size_t sentBytes = 0;
    for (int round = 0; round < 40; ++round) {
        std::unique_ptr<pvtest::QueueHold> hold;
        if (random() % 2)
            hold = std::make_unique<pvtest::QueueHold>(helper().queue());
        const uint64_t readBefore = pvsim::UdpSockets::datagramsRead();
        const int burst = int(random() % 25);
        for (int i = 0; i < burst; ++i) {
            const size_t size = random() % 4096;
            senders[random() % senders.size()]->send(fPort, size, uint8_t(i));
            sentBytes += size;
        }
        // A burst may overrun the socket's buffer, and what the kernel drops is never read: the wait is
        // bounded and its outcome free, the checks below hold for whatever was read.
        const auto allRead = [&] {
            return pvsim::UdpSockets::datagramsRead() - readBefore == uint64_t(burst);
        };
        if (hold) {
            pvtest::pollUntil(allRead, 2.0);
            hold->release();
        }
        pvtest::waitUntil(allRead, 2.0);
        if (random() % 10 == 0) {
            pathDown();
            pathUp();
        }
        clock.advance(double(random() % 4000) / 1000.0);
    }
    size_t passedBytes = 0;
    for (const auto& payload : payloads()) {
        EXPECT_GT(payload.size(), 0u);
        EXPECT_LE(payload.size(), QJUDPListenerHelper::kMaxPayloadBytes);
        passedBytes += payload.size();
    }
    EXPECT_LE(passedBytes, sentBytes);
    EXPECT_LE(helper().sessionCount(), QJUDPListenerHelper::kMaxSessions);
    const size_t before = payloads().size();
    clock.advance(QJUDPListenerHelper::kRateWindowSeconds);
    Sender fresh;
    sendOne(fresh, 16);
    EXPECT_EQ(payloads().size(), before + 1);
}

// An owner whose listener's read callback uses the owner: ending the owner while a read is being delivered
// waits for that delivery, so the callback never runs on after the owner is gone.
TEST_F(QJUdpListenerTests, AnOwnerEndedWhileAReadIsDeliveredOutlivesTheDelivery) {
    struct Probe {
        std::atomic<bool> entered{false}, released{false}, ownerGone{false}, usedAfterOwnerGone{false},
            returned{false};
    };
    struct Owner {
        explicit Owner(std::shared_ptr<Probe> p, int port)
            : probe(std::move(p)),
              listener(std::make_unique<QJUdpListener>(QJEmergencyController::kEmgSim1, port)) {}
        ~Owner() {
            listener.reset();
            probe->ownerGone = true;
        }
        std::shared_ptr<Probe> probe;
        std::vector<size_t> reads;
        std::unique_ptr<QJUdpListener> listener;
    };
    pvtest::LogCapture logs;
    auto probe = std::make_shared<Probe>();
    auto owner = std::make_unique<Owner>(probe, fPort);
    Owner* self = owner.get();
    owner->listener->setReadCallback([self, probe](std::vector<uint8_t>&& payload) {
        probe->entered = true;
        pvtest::pollUntil([&] { return probe->released.load(); });
        probe->usedAfterOwnerGone = probe->ownerGone.load();
        self->reads.push_back(payload.size()); // the owner, which must still be there
        probe->returned = true;
    });
    owner->listener->start(false, kUuid);
    pathUp();
    Sender sender;
    sender.send(fPort, 9);
    ASSERT_TRUE(pvtest::pollUntil([&] { return probe->entered.load(); }));

    // The owner ends on another thread while the callback runs; the callback goes on once the end has
    // either finished (it must not) or waits for it.
    std::thread ending([&] { owner.reset(); });
    EXPECT_TRUE(pvtest::pollUntil([&] {
        return probe->ownerGone.load() || logs.contains("#nilr,#supl,#udp,stop waits for a running callback");
    }));
    probe->released = true;
    ending.join();
    ASSERT_TRUE(pvtest::pollUntil([&] { return probe->returned.load(); }));
    EXPECT_TRUE(probe->ownerGone.load());
    EXPECT_FALSE(probe->usedAfterOwnerGone.load());
    pvtest::drain();
}

// A callback that ends its own listener is not waited for (it would wait for itself).
TEST_F(QJUdpListenerTests, ACallbackThatEndsItsListenerReturns) {
    startListener();
    pathUp();
    std::atomic<bool> ended{false};
    fListener->setReadCallback([&](std::vector<uint8_t>&&) {
        fListener.reset();
        ended = true;
    });
    Sender sender;
    sender.send(fPort, 4);
    ASSERT_TRUE(pvtest::waitUntil([&] { return ended.load(); }));
    EXPECT_EQ(fListener, nullptr);
}
