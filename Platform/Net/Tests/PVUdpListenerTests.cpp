/*
 * Exercises UDP listeners over real loopback sockets, and path evaluators and IP configuration
 * services against the pvsim simulation. The listener tests bind to port 0, learn the port from
 * the local endpoint handler, send from plain sockets and wait for the handlers to record what
 * came. Those handlers run on the fixture's queue and capture the test's locals by reference, so
 * each test drains or waits before it checks them. TearDown drains once more and then resets both
 * simulations, which are reached through static functions and so outlive a single test.
 */
#include "Platform/Net/PVNetSim.h"
#include "Platform/Net/PVUdpListener.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A UDP socket on loopback that sends to a port.
class Sender {
public:
    // The socket is not bound here. The kernel gives it a port at the first sendto and it keeps
    // that port, so all datagrams of one Sender come from the same endpoint.
    Sender() : fFd(socket(AF_INET, SOCK_DGRAM, 0)) {}
    ~Sender() { close(fFd); }
    // ASSERT_EQ returns from this function only: after a failed send the test is marked as failed
    // but the caller carries on.
    void send(int port, size_t size, uint8_t fill) {
        std::vector<uint8_t> bytes(size, fill);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(sendto(fFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  ssize_t(size));
    }

    // "127.0.0.1:port" once it has sent, as a session names its sender.
    std::string endpoint() const {
        // The first send binds the socket to the wildcard address, so getsockname is used for the
        // port alone and the loopback address is written out.
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        getsockname(fFd, reinterpret_cast<sockaddr*>(&bound), &length);
        return "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    }

private:
    int fFd;
};

class PVUdpListenerTests : public ::testing::Test {
protected:
    void TearDown() override {
        pvtest::drain();
        pvsim::NetworkPath::reset();
        pvsim::IPConfiguration::reset();
    }
    // Port 0 makes the kernel pick a free port, so a test does not depend on a fixed port being
    // unused.
    static PVNetworkParameters loopback(int port = 0) {
        PVNetworkParameters parameters;
        parameters.localAddress = "127.0.0.1";
        parameters.localPort = port;
        return parameters;
    }

    // A serial queue, so handlers do not overlap one another. Each test gets a new one, since
    // gtest builds a fixture object per test.
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("PVUdpListenerTests");
};

} // namespace

// The refusal comes from create itself, before any start. "localhost" and the address with a
// trailing space show that names are not looked up and text is not trimmed.
TEST_F(PVUdpListenerTests, WildcardsAndNonNumericAddressesAreRefused) {
    for (const char* address : {"0.0.0.0", "::", "", "localhost", "127.0.0.1 "}) {
        PVNetworkParameters parameters = loopback();
        parameters.localAddress = address;
        // Declared inside the loop so that every address has to set the code itself and cannot
        // pass on the value left by the one before.
        PVNetError error;
        EXPECT_EQ(PVUdpListener::create(parameters, fQueue, &error), nullptr) << address;
        EXPECT_EQ(error.code, EINVAL);
    }
    // 70000 is above the largest port, 65535; cut to 16 bits it would pass as 4464. The last check
    // uses the same parameters unchanged, which ties each refusal to the one value that differs.
    EXPECT_EQ(PVUdpListener::create(loopback(70000), fQueue), nullptr);
    EXPECT_EQ(PVUdpListener::create(loopback(), nullptr), nullptr);
    EXPECT_NE(PVUdpListener::create(loopback(), fQueue), nullptr);
}

TEST_F(PVUdpListenerTests, SendersGetSessionsOfTheirOwnAndReadsComeInBatches) {
    auto listener = PVUdpListener::create(loopback(), fQueue);
    int boundPort = 0;
    std::vector<std::shared_ptr<PVUdpSession>> sessions;
    std::vector<std::vector<size_t>> reads; // sizes per read
    listener->setLocalEndpointHandler([&](int port) { boundPort = port; });
    listener->setNewSessionHandler([&](std::shared_ptr<PVUdpSession> session) {
        EXPECT_TRUE(fQueue->isCurrent());
        // At most two datagrams per call. Three from one sender and one from the other therefore
        // take three or four reads.
        session->setReadHandler(2, [&](std::vector<PVUdpSession::Datagram>&& datagrams, const PVNetError* error) {
            EXPECT_EQ(error, nullptr);
            std::vector<size_t> sizes;
            for (const auto& d : datagrams)
                sizes.push_back(d.size());
            reads.push_back(sizes);
        });
        // The move empties the local pointer, so the read handler has to be set before it.
        sessions.push_back(std::move(session));
    });
    // The endpoint handler is set before start so that the report of the bound port is not missed.
    listener->start();
    pvtest::drain();
    ASSERT_GT(boundPort, 0);
    EXPECT_EQ(listener->localPort(), boundPort);

    Sender first, second;
    first.send(boundPort, 10, 1);
    first.send(boundPort, 20, 2);
    first.send(boundPort, 30, 3);
    second.send(boundPort, 5, 4);
    // The loopback hands datagrams to the socket in the kernel's own time: wait for what was sent.
    auto readCount = [&] {
        size_t count = 0;
        for (const auto& read : reads)
            count += read.size();
        return count;
    };
    ASSERT_TRUE(pvtest::waitUntil([&] { return readCount() == 4; })) << readCount();
    // Four datagrams but two endpoints: a session belongs to a sender, not to a datagram.
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[0]->remoteEndpoint(), sessions[1]->remoteEndpoint());
    EXPECT_EQ(sessions[0]->state(), PVUdpSession::State::Ready);
    size_t total = 0, datagrams = 0;
    for (const auto& read : reads) {
        EXPECT_LE(read.size(), 2u);
        for (size_t size : read) {
            total += size;
            ++datagrams;
        }
    }
    EXPECT_EQ(datagrams, 4u);
    // 10 + 20 + 30 + 5 = 65, so no datagram was cut short or merged with another.
    EXPECT_EQ(total, 65u);

    // Once cancelled nothing is read; the sender's next datagram opens a new session. (Two senders'
    // datagrams may reach the socket in either order.)
    Sender& owner = sessions[0]->remoteEndpoint() == first.endpoint() ? first : second;
    // The choice above falls back to second without comparing it; this confirms that the session
    // really belongs to the chosen sender.
    ASSERT_EQ(sessions[0]->remoteEndpoint(), owner.endpoint());
    sessions[0]->cancel();
    // Checked with no drain in between: the state has changed by the time cancel returns.
    EXPECT_EQ(sessions[0]->state(), PVUdpSession::State::Cancelled);
    reads.clear();
    owner.send(boundPort, 7, 5);
    ASSERT_TRUE(pvtest::waitUntil([&] { return !reads.empty(); }));
    // The cancelled session is still in the vector, so the new one makes three.
    EXPECT_EQ(sessions.size(), 3u);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], std::vector<size_t>{7});

    // Whichever sender owned the cancelled session, first has a live one here, so this shows that
    // cancelling the listener also stops reads on existing sessions.
    listener->cancel();
    reads.clear();
    first.send(boundPort, 7, 6);
    pvtest::drain();
    EXPECT_TRUE(reads.empty());
}

TEST_F(PVUdpListenerTests, ABindThatFailsIsReportedAndSessionStatesAreToldOnTheQueue) {
    auto taken = PVUdpListener::create(loopback(), fQueue);
    int port = 0;
    taken->setLocalEndpointHandler([&](int bound) { port = bound; });
    taken->start();
    pvtest::drain();
    ASSERT_GT(port, 0);

    // The parameters are valid, so create succeeds; the port conflict shows up only at start and
    // arrives through the error handler. The first listener has to stay alive to hold the port.
    auto second = PVUdpListener::create(loopback(port), fQueue);
    PVNetError seen;
    second->setErrorHandler([&](const PVNetError& error) { seen = error; });
    second->start();
    pvtest::drain();
    EXPECT_EQ(seen.code, EADDRINUSE);

    std::vector<PVUdpSession::State> states;
    std::shared_ptr<PVUdpSession> kept;
    taken->setNewSessionHandler([&](std::shared_ptr<PVUdpSession> session) {
        // Installed inside the new-session handler, this is still early enough to be told of the
        // change to Ready.
        session->setStateHandler([&](PVUdpSession::State state) { states.push_back(state); });
        kept = std::move(session);
    });
    Sender sender;
    sender.send(port, 3, 0);
    ASSERT_TRUE(pvtest::waitUntil([&] { return !states.empty(); }));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0], PVUdpSession::State::Ready);
}

TEST_F(PVUdpListenerTests, AgentPathsAreDownUntilSetUpAndChangesAreToldOnce) {
    PVNetworkParameters parameters;
    parameters.requiredAgentDomain = "Cellular";
    parameters.requiredAgentType = "Em";
    parameters.account = "uuid-1";
    auto evaluator = PVNetworkPathEvaluator::create(parameters);
    std::vector<PVNetworkPath> seen;
    evaluator->setUpdateHandler(fQueue, [&](const PVNetworkPath& path) { seen.push_back(path); });
    pvtest::drain();
    ASSERT_EQ(seen.size(), 1u); // the initial path
    EXPECT_EQ(seen[0].status, PVNetworkPathStatus::Unsatisfied);

    // Three set-ups add one update: uuid-2 is not the evaluator's account, and the last call
    // repeats the one before. The foreign account goes first, so that a wrong match would show as
    // pdp_ip1.
    pvsim::NetworkPath::setUp("Cellular", "Em", "uuid-2", "pdp_ip1"); // another subscription
    pvsim::NetworkPath::setUp("Cellular", "Em", "uuid-1", "pdp_ip0");
    pvsim::NetworkPath::setUp("Cellular", "Em", "uuid-1", "pdp_ip0");
    pvtest::drain();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].status, PVNetworkPathStatus::Satisfied);
    EXPECT_EQ(seen[1].interfaceName, "pdp_ip0");
    EXPECT_EQ(evaluator->path().interfaceName, "pdp_ip0");

    pvsim::NetworkPath::setDown("Cellular", "Em", "uuid-1");
    pvtest::drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].status, PVNetworkPathStatus::Unsatisfied);
    // With the handler removed, a change that would otherwise be told leaves the count at 3.
    evaluator->setUpdateHandler(nullptr, nullptr);
    pvsim::NetworkPath::setUp("Cellular", "Em", "uuid-1", "pdp_ip0");
    pvtest::drain();
    EXPECT_EQ(seen.size(), 3u);
}

TEST_F(PVUdpListenerTests, ConfigurationServicesAreRecordedNotApplied) {
    PVIPConfigurationOptions options;
    options.ipv6 = PVIPConfigurationOptions::IPv6{"manual", {"fd00::1"}, {64}};
    {
        // The inner scope ends the service's life: the journal entry is unreleased inside it and
        // released after it.
        auto service = PVIPConfigurationService::create("pdp_ip0", options);
        ASSERT_NE(service, nullptr);
        EXPECT_FALSE(pvsim::IPConfiguration::journal()[0].released);
    }
    auto journal = pvsim::IPConfiguration::journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].interfaceName, "pdp_ip0");
    EXPECT_EQ(journal[0].options.ipv6->addresses[0], "fd00::1");
    EXPECT_TRUE(journal[0].released);
    // Checked before creation is made to fail, so the empty interface name alone causes the null.
    // The call after the switch repeats arguments that worked above.
    EXPECT_EQ(PVIPConfigurationService::create("", options), nullptr);
    pvsim::IPConfiguration::setCreationFails(true);
    EXPECT_EQ(PVIPConfigurationService::create("pdp_ip0", options), nullptr);
}
