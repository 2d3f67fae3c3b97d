#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Platform/IPC/Tests/PVIPCTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kService = "com.veltrix.test.ipc";

PVIPCMessageRef message(const char* name, int n = 0) {
    return PVIPCMessage::create(
        PVDictionary::create({{"name", PVString::create(name)}, {"n", PVNumber::createSInt32(n)}}));
}

std::string nameOf(const PVIPCMessageRef& m) {
    auto s = m && m->body() ? m->body()->valueForKeyAs<PVString>("name") : nullptr;
    return s ? s->str() : "";
}

// A listener whose accepted peers answer every request with "reply:<name>" and record what they got.
struct Server {
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.server");
    PVIPCConnectionRef listener;
    std::mutex mutex;
    std::vector<PVIPCConnectionRef> peers;
    std::vector<PVIPCMessageRef> received;
    std::vector<PVIPCEvent> peerErrors;

    explicit Server(const char* service = kService) {
        std::string error;
        listener = PVIPCConnection::createListener(service, &error);
        EXPECT_TRUE(listener) << error;
        if (!listener)
            return;
        listener->setTargetQueue(queue);
        listener->setEventHandler([this](const PVIPCEvent& event) {
            if (event.type != PVIPCEventType::NewConnection)
                return;
            PVIPCConnectionRef peer = event.connection;
            peer->setTargetQueue(queue);
            std::weak_ptr<PVIPCConnection> weak = peer;
            peer->setEventHandler([this, weak](const PVIPCEvent& e) {
                std::lock_guard<std::mutex> lock(mutex);
                if (e.type == PVIPCEventType::Error) {
                    peerErrors.push_back(e);
                    return;
                }
                received.push_back(e.message);
                if (auto reply = PVIPCMessage::createReply(e.message)) {
                    reply->setBody(
                        PVDictionary::create({{"name", PVString::create("reply:" + nameOf(e.message))}}));
                    auto remote = e.message->remoteConnection();
                    if (remote && remote->send(reply)) {
                        EXPECT_FALSE(remote->send(reply)); // answered at most once
                    }
                }
            });
            peer->resume();
            std::lock_guard<std::mutex> lock(mutex);
            peers.push_back(peer);
        });
        listener->resume();
    }
    ~Server() {
        stop();
        pvtest::drain(); // nothing of ours runs after this
    }
    void stop() {
        if (listener)
            listener->cancel();
        listener = nullptr;
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& p : peers)
            p->cancel();
        peers.clear();
    }
    size_t receivedCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
    size_t errorCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return peerErrors.size();
    }
};

// A service connection that records its events.
struct Client {
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.client");
    PVIPCConnectionRef connection = PVIPCConnection::createForService(kService);
    std::mutex mutex;
    std::vector<PVIPCEvent> events;

    Client() {
        connection->setTargetQueue(queue);
        connection->setEventHandler([this](const PVIPCEvent& e) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
        });
    }
    ~Client() {
        if (connection)
            connection->cancel();
        pvtest::drain();
    }
    std::vector<PVIPCEvent> taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

class PVIPCConnectionTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
};

TEST_F(PVIPCConnectionTest, RequestGetsItsReplyOnTheReplyQueue) {
    Server server;
    Client client;
    client.connection->resume();
    std::vector<std::string> replies;
    auto replyQueue = PVDispatchQueue::createSerial("test.replies");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(client.connection->sendWithReply(message(("m" + std::to_string(i)).c_str()), replyQueue,
                                                     [&replies, replyQueue](const PVIPCEvent& e) {
                                                         replyQueue->assertCurrent();
                                                         ASSERT_EQ(e.type, PVIPCEventType::Message);
                                                         replies.push_back(nameOf(e.message));
                                                     }));
    ASSERT_TRUE(client.connection->send(message("oneway")));
    pvtest::drain(); // in-process packets count as work in flight
    EXPECT_EQ(replies, (std::vector<std::string>{"reply:m0", "reply:m1", "reply:m2"}));
    ASSERT_EQ(server.receivedCount(), 4u);
    EXPECT_TRUE(server.received[0]->expectsReply());
    EXPECT_FALSE(server.received[3]->expectsReply());
    EXPECT_TRUE(client.taken().empty());
}

TEST_F(PVIPCConnectionTest, PeerIdentityIsTheConnectingProcess) {
    Server server;
    Client client;
    client.connection->resume();
    pvtest::drain();
    ASSERT_EQ(server.peers.size(), 1u);
    PVIPCPeerIdentity peer = server.peers[0]->peerIdentity();
    EXPECT_EQ(peer.pid, getpid());
    EXPECT_EQ(peer.uid, geteuid());
    char exe[PATH_MAX];
    ASSERT_TRUE(realpath("/proc/self/exe", exe));
    EXPECT_EQ(peer.executablePath, exe);
    EXPECT_TRUE(peer.hasProcess());
    EXPECT_EQ(client.connection->peerIdentity().pid, getpid());
}

TEST_F(PVIPCConnectionTest, DescriptorsTravelWithTheMessage) {
    Server server;
    Client client;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    ASSERT_EQ(write(pipeFds[1], "hi", 2), 2);
    close(pipeFds[1]);
    auto m = message("fd");
    m->setDescriptors({std::make_shared<PVIPCFileDescriptor>(pipeFds[0])});
    ASSERT_TRUE(client.connection->send(m));
    pvtest::drain();
    ASSERT_EQ(server.receivedCount(), 1u);
    ASSERT_EQ(server.received[0]->descriptors().size(), 1u);
    int fd = server.received[0]->descriptors()[0]->duplicate();
    ASSERT_GE(fd, 0);
    char text[3] = {};
    EXPECT_EQ(read(fd, text, 2), 2);
    EXPECT_STREQ(text, "hi");
    close(fd);
}

TEST_F(PVIPCConnectionTest, AnEncodedBodyGoesAsItIsOnEveryConnection) {
    Server server;
    Client first;
    Client second;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(PVIPCEncodeBody(message("encoded", 7)->body(), bytes));
    PVDataRef body = PVData::create(bytes);
    auto encoded = PVIPCMessage::createEncoded(body);
    EXPECT_FALSE(encoded->body());
    ASSERT_TRUE(first.connection->send(encoded));
    ASSERT_TRUE(second.connection->send(encoded));
    pvtest::drain();
    ASSERT_EQ(server.receivedCount(), 2u);
    for (const auto& received : server.received) {
        EXPECT_EQ(nameOf(received), "encoded");
        auto n = received->body()->valueForKeyAs<PVNumber>("n");
        int32_t value = 0;
        EXPECT_TRUE(n && n->getSInt32(value) && value == 7);
    }
    EXPECT_EQ(body->vector(), bytes); // sent from the buffer, never written to

    // Refused as an encoded one would be: too large for a packet, or no dictionary at all.
    PVError error;
    EXPECT_FALSE(first.connection->send(
        PVIPCMessage::createEncoded(PVData::create(std::vector<uint8_t>(kPVIPCMaxPacketBytes))), &error));
    EXPECT_EQ(error.code, kPVIPCErrorTooLarge);
    EXPECT_FALSE(
        first.connection->send(PVIPCMessage::createEncoded(PVData::create(std::vector<uint8_t>{})), &error));
    EXPECT_EQ(error.code, kPVIPCErrorEncoding);
    ASSERT_TRUE(first.connection->send(encoded));
    pvtest::drain();
    EXPECT_EQ(server.receivedCount(), 3u);
}

TEST_F(PVIPCConnectionTest, SuspendedConnectionsHoldTheirEvents) {
    Server server;
    Client client;
    client.connection->resume();
    pvtest::drain();
    ASSERT_EQ(server.peers.size(), 1u);
    server.peers[0]->suspend();
    ASSERT_TRUE(client.connection->send(message("held")));
    pvtest::drain();
    EXPECT_EQ(server.receivedCount(), 0u);
    server.peers[0]->resume();
    pvtest::drain();
    EXPECT_EQ(server.receivedCount(), 1u);
}

TEST_F(PVIPCConnectionTest, CancelEndsWithInvalidAndAnswersPendingRepliesWithAnError) {
    Server server;
    Client client;
    client.connection->resume();
    pvtest::drain();
    server.peers[0]->suspend(); // the request is never answered
    std::vector<PVIPCEvent> replies;
    ASSERT_TRUE(client.connection->sendWithReply(message("q"), client.queue,
                                                 [&replies](const PVIPCEvent& e) { replies.push_back(e); }));
    bool finalized = false;
    int token = 7;
    client.connection->setContext(&token);
    client.connection->setFinalizer([&finalized, &token](void* context) { finalized = context == &token; });
    client.connection->cancel();
    client.connection.reset();
    pvtest::drain();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, PVIPCEventType::Error);
    auto events = client.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, PVIPCError::ConnectionInvalid);
    EXPECT_TRUE(finalized);
    // The server's peer saw the goodbye.
    server.peers[0]->resume();
    pvtest::drain();
    EXPECT_EQ(server.errorCount(), 1u);
    EXPECT_FALSE(client.connection);
}

TEST_F(PVIPCConnectionTest, ServiceThatGoesAwayInterruptsAndIsReachedAgainLater) {
    auto server = std::make_unique<Server>();
    Client client;
    std::vector<PVIPCEvent> replies;
    client.connection->resume();
    pvtest::drain();
    server->peers[0]->suspend();
    ASSERT_TRUE(client.connection->sendWithReply(message("q"), client.queue,
                                                 [&replies](const PVIPCEvent& e) { replies.push_back(e); }));
    pvtest::drain();
    server.reset();
    pvtest::drain();
    auto events = client.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, PVIPCError::ConnectionInterrupted);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].error, PVIPCError::ConnectionInterrupted);

    Server again;
    ASSERT_TRUE(client.connection->send(message("after restart")));
    pvtest::drain();
    ASSERT_EQ(again.receivedCount(), 1u);
    EXPECT_EQ(nameOf(again.received[0]), "after restart");
}

TEST_F(PVIPCConnectionTest, ConnectingToNobodyIsInvalid) {
    Client client;
    client.connection->resume();
    pvtest::drain();
    auto events = client.taken();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, PVIPCError::ConnectionInvalid);
    EXPECT_FALSE(client.connection->send(message("lost")));
}

TEST_F(PVIPCConnectionTest, RepliesGoOnlyOnTheirRequestsConnection) {
    PVIPCMessageRef request; // outlives the connections whose handler fills it
    Server server;
    Client a, b;
    a.connection->resume();
    b.connection->resume();
    pvtest::drain();
    server.peers[0]->suspend();
    server.peers[1]->suspend();
    // A reply made for one request cannot be sent on another connection.
    server.peers[0]->setEventHandler([&request](const PVIPCEvent& e) {
        if (e.type == PVIPCEventType::Message)
            request = e.message;
    });
    ASSERT_TRUE(a.connection->sendWithReply(message("q"), a.queue, [](const PVIPCEvent&) {}));
    server.peers[0]->resume();
    pvtest::drain();
    ASSERT_TRUE(request);
    auto reply = PVIPCMessage::createReply(request);
    EXPECT_FALSE(server.peers[1]->send(reply));
    EXPECT_FALSE(PVIPCMessage::createReply(message("not received")));
}

// Raw peers that break the protocol: each closes its own connection, nothing else.
int rawConnect() {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PVIPCConnection::socketPathForService(kService);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return fd;
}

std::vector<uint8_t> rawPacket(uint32_t flags, uint64_t replyId, uint32_t descriptorCount, size_t padTo = 0) {
    std::vector<uint8_t> body;
    EXPECT_TRUE(PVIPCEncodeBody(PVDictionary::create({{"name", PVString::create("raw")}}), body));
    if (padTo > body.size())
        body.resize(padTo, 0);
    PVIPCHeader h;
    h.flags = flags;
    h.messageId = 1;
    h.replyId = replyId;
    h.bodyLength = uint32_t(body.size());
    h.descriptorCount = descriptorCount;
    std::vector<uint8_t> bytes(kPVIPCHeaderSize);
    PVIPCWriteHeader(h, bytes.data());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

TEST_F(PVIPCConnectionTest, ProtocolViolationsCloseOnlyThatConnection) {
    Server server;
    Client good;
    good.connection->resume();
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool withDescriptor;
    };
    const std::vector<Case> cases = {
        {"garbage", {1, 2, 3, 4, 5}, false},
        {"descriptor the header does not name", rawPacket(0, 0, 0), true},
        {"descriptor count without descriptors", rawPacket(0, 0, 1), false},
        {"reply to no request", rawPacket(kPVIPCFlagIsReply, 99, 0), false},
        {"bad body length", rawPacket(0, 0, 0, 0), false},
        {"oversized", std::vector<uint8_t>(kPVIPCMaxPacketBytes + 100, 7), false},
    };
    size_t expectedErrors = 0;
    for (const Case& c : cases) {
        int fd = rawConnect();
        int sndbuf = 1 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        std::vector<uint8_t> bytes = c.bytes;
        if (std::string(c.name) == "bad body length")
            bytes.push_back(0);
        iovec iov{bytes.data(), bytes.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (c.withDescriptor) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            cmsghdr* cm = CMSG_FIRSTHDR(&msg);
            cm->cmsg_level = SOL_SOCKET;
            cm->cmsg_type = SCM_RIGHTS;
            cm->cmsg_len = CMSG_LEN(sizeof(int));
            int devnull = open("/dev/null", O_RDONLY);
            memcpy(CMSG_DATA(cm), &devnull, sizeof devnull);
            ASSERT_EQ(sendmsg(fd, &msg, 0), ssize_t(bytes.size())) << c.name;
            close(devnull);
        } else {
            ASSERT_EQ(sendmsg(fd, &msg, 0), ssize_t(bytes.size())) << c.name << ": " << strerror(errno);
        }
        ++expectedErrors;
        ASSERT_TRUE(pvtest::waitUntil([&] { return server.errorCount() == expectedErrors; })) << c.name;
        // The other side said goodbye and closed.
        uint8_t last[64];
        ASSERT_EQ(recv(fd, last, sizeof last, 0), ssize_t(kPVIPCHeaderSize)) << c.name;
        PVIPCDecodedPacket goodbye;
        ASSERT_TRUE(PVIPCDecodePacket(last, kPVIPCHeaderSize, 0, goodbye));
        EXPECT_EQ(goodbye.header.flags, kPVIPCFlagGoodbye);
        EXPECT_EQ(recv(fd, last, sizeof last, 0), 0) << c.name;
        close(fd);
    }
    EXPECT_EQ(server.receivedCount(), 0u);
    ASSERT_TRUE(good.connection->send(message("still fine")));
    pvtest::drain();
    EXPECT_EQ(server.receivedCount(), 1u);
    EXPECT_TRUE(good.taken().empty());
}

// Another process of the test's user, running body and then ending with its status. The test process has
// threads, so body makes async-signal-safe calls only (no allocation, no locks) until it execs or ends.
// It holds until the test lets it go (release), so that the process stays what the listener identified.
struct OtherProcess {
    pid_t pid = -1;
    int hold[2] = {-1, -1};

    template <typename Body> explicit OtherProcess(Body body) {
        EXPECT_EQ(pipe2(hold, O_CLOEXEC), 0);
        pid = fork();
        if (pid == 0) {
            close(hold[1]);
            _exit(body(hold[0]));
        }
        close(hold[0]);
    }
    // Blocks the calling child until the test releases it.
    static void waitForRelease(int fd) {
        char byte;
        while (read(fd, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    void release() {
        if (hold[1] >= 0)
            close(hold[1]);
        hold[1] = -1;
    }
    ~OtherProcess() {
        release();
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

sockaddr_un serviceAddress() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = PVIPCConnection::socketPathForService(kService);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int connectTo(const sockaddr_un& address, int flags = SOCK_CLOEXEC) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | flags, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One byte with room for one descriptor beside it (stack only: used by the other processes too).
struct DescriptorPacket {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    DescriptorPacket() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
};

bool passDescriptor(int over, int fd) {
    DescriptorPacket packet;
    cmsghdr* cm = CMSG_FIRSTHDR(&packet.msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof fd);
    return sendmsg(over, &packet.msg, 0) == 1;
}

int receiveDescriptor(int over) {
    DescriptorPacket packet;
    if (recvmsg(over, &packet.msg, 0) != 1)
        return -1;
    cmsghdr* cm = CMSG_FIRSTHDR(&packet.msg);
    if (!cm || cm->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(cm), sizeof fd);
    return fd;
}

TEST_F(PVIPCConnectionTest, APacketOfAnotherProcessThanTheOneThatConnectedClosesTheConnection) {
    pvtest::LogCapture log;
    const std::vector<uint8_t> packet = rawPacket(0, 0, 0);
    const sockaddr_un address = serviceAddress();
    for (const bool handedOver : {false, true}) {
        SCOPED_TRACE(handedOver ? "a process given the socket over SCM_RIGHTS"
                                : "a child that kept the socket");
        Server server;
        pid_t sender = -1;
        int senderPipe[2];
        ASSERT_EQ(pipe2(senderPipe, O_CLOEXEC), 0);
        OtherProcess connecting([&](int hold) {
            int pair[2] = {-1, -1};
            if (handedOver && socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
                return 2;
            int fd = handedOver ? -1 : connectTo(address);
            const pid_t child = fork();
            if (child == 0) {
                if (handedOver)
                    fd = receiveDescriptor(pair[1]);
                _exit(send(fd, packet.data(), packet.size(), 0) == ssize_t(packet.size()) ? 0 : 3);
            }
            if (write(senderPipe[1], &child, sizeof child) != sizeof child)
                return 4;
            if (handedOver) {
                fd = connectTo(address);
                if (!passDescriptor(pair[0], fd))
                    return 5;
                close(fd); // the receiver holds the only copy
            }
            OtherProcess::waitForRelease(hold);
            return 0;
        });
        close(senderPipe[1]);
        ASSERT_EQ(read(senderPipe[0], &sender, sizeof sender), ssize_t(sizeof sender));
        close(senderPipe[0]);
        ASSERT_TRUE(pvtest::waitUntil([&] { return server.errorCount() > 0 || server.receivedCount() > 0; }));
        pvtest::drain();
        EXPECT_EQ(server.receivedCount(), 0u);
        EXPECT_TRUE(log.contains("closing connection to pid " + std::to_string(connecting.pid) + " on " +
                                 kService + ": sent by pid " + std::to_string(sender) +
                                 ", not by the process that connected"))
            << testing::PrintToString(log.lines());
    }
}

TEST_F(PVIPCConnectionTest, APacketSentAfterTheConnectingProcessExecsAnotherProgramClosesTheConnection) {
    pvtest::LogCapture log;
    Server server;
    // The other program writes the packet it reads (cat, standard input to standard output), and then
    // waits for more: it holds the pipe's writing end itself.
    const std::vector<uint8_t> packet = rawPacket(0, 0, 0);
    char cat[PATH_MAX];
    ASSERT_TRUE(realpath("/bin/cat", cat));
    const sockaddr_un address = serviceAddress();
    OtherProcess connecting([&](int hold) {
        const int fd = connectTo(address);
        int input[2];
        if (fd < 0 || pipe(input) != 0 ||
            write(input[1], packet.data(), packet.size()) != ssize_t(packet.size()) ||
            dup2(input[0], 0) != 0 || dup2(fd, 1) != 1)
            return 2;
        OtherProcess::waitForRelease(hold); // until the listener has identified this process
        execl(cat, "cat", static_cast<char*>(nullptr));
        return 3;
    });
    ASSERT_TRUE(pvtest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        return server.peers.size() == 1;
    }));
    char self[PATH_MAX];
    ASSERT_TRUE(realpath("/proc/self/exe", self));
    EXPECT_EQ(server.peers[0]->peerIdentity().executablePath, self);
    connecting.release();
    ASSERT_TRUE(pvtest::waitUntil([&] { return server.errorCount() > 0 || server.receivedCount() > 0; }));
    pvtest::drain();
    EXPECT_EQ(server.receivedCount(), 0u);
    EXPECT_TRUE(log.contains("closing connection to pid " + std::to_string(connecting.pid) + " on " +
                             kService + ": the process that connected as " + self + " now runs " + cat))
        << testing::PrintToString(log.lines());
    kill(connecting.pid, SIGTERM);
}

TEST_F(PVIPCConnectionTest, OneProcessHoldingAllItMayLeavesRoomForAnotherOfItsUser) {
    pvtest::LogCapture log;
    Server server;
    const sockaddr_un address = serviceAddress();
    constexpr int kUserPlaces = 256;
    OtherProcess greedy([&](int hold) {
        for (int i = 0; i < kUserPlaces; ++i)
            connectTo(address); // kept open (a refused one is closed by the listener)
        OtherProcess::waitForRelease(hold);
        return 0;
    });
    const std::string refusedGreedy = "refused a connection from pid " + std::to_string(greedy.pid);
    ASSERT_TRUE(pvtest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(server.mutex);
        return server.peers.size() + log.count(refusedGreedy) == size_t(kUserPlaces);
    }));
    EXPECT_TRUE(log.contains(refusedGreedy + ": too many connections from this process"));
    const std::vector<uint8_t> packet = rawPacket(0, 0, 0);
    OtherProcess modest([&](int hold) {
        const int fd = connectTo(address);
        if (fd < 0 || send(fd, packet.data(), packet.size(), 0) != ssize_t(packet.size()))
            return 2;
        OtherProcess::waitForRelease(hold);
        return 0;
    });
    const std::string refusedModest = "refused a connection from pid " + std::to_string(modest.pid);
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return server.receivedCount() == 1 || log.contains(refusedModest); }));
    EXPECT_EQ(server.receivedCount(), 1u);
    EXPECT_FALSE(log.contains(refusedModest));
}

// Four processes fill their user's places with connections that each said one thing and then say
// nothing more. A newcomer of that user is refused while they are fresh; once they have been quiet as
// long as a connection that never speaks is kept, one of them gives its place up to it.
TEST_F(PVIPCConnectionTest, StalledConnectionsThatFillTheirUserGiveAPlaceUpToANewcomer) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    Server server;
    const sockaddr_un address = serviceAddress();
    const std::vector<uint8_t> packet = rawPacket(0, 0, 0);
    constexpr int kProcesses = 4, kEach = 64; // 256: every place of the user
    // Each process holds the releasing ends of the ones before it, so they are let go newest first.
    struct NewestFirst {
        std::vector<std::unique_ptr<OtherProcess>> all;
        ~NewestFirst() {
            while (!all.empty())
                all.pop_back();
        }
    } processes;
    auto saying = [&](int connections) -> OtherProcess& {
        return *processes.all.emplace_back(
            std::make_unique<OtherProcess>([&address, &packet, connections](int hold) {
                for (int i = 0; i < connections; ++i) {
                    const int fd = connectTo(address); // kept open
                    if (fd < 0 || send(fd, packet.data(), packet.size(), 0) != ssize_t(packet.size()))
                        return 2;
                }
                OtherProcess::waitForRelease(hold);
                return 0;
            }));
    };
    for (int i = 0; i < kProcesses; ++i)
        saying(kEach);
    ASSERT_TRUE(pvtest::waitUntil([&] { return server.receivedCount() == size_t(kProcesses * kEach); }));

    const pid_t early = saying(1).pid;
    const std::string refusedEarly = "refused a connection from pid " + std::to_string(early);
    ASSERT_TRUE(pvtest::waitUntil([&] { return log.contains(refusedEarly); }));
    EXPECT_TRUE(log.contains(refusedEarly + ": too many connections"));
    EXPECT_EQ(server.errorCount(), 0u) << "no place is given up while its connection is fresh";

    clock.advance(10);
    const pid_t later = saying(1).pid;
    const std::string refusedLater = "refused a connection from pid " + std::to_string(later);
    ASSERT_TRUE(pvtest::waitUntil([&] {
        return server.receivedCount() == size_t(kProcesses * kEach + 1) || log.contains(refusedLater);
    }));
    EXPECT_FALSE(log.contains(refusedLater));
    EXPECT_EQ(server.receivedCount(), size_t(kProcesses * kEach + 1));
    EXPECT_TRUE(pvtest::waitUntil([&] { return server.errorCount() == 1; }));
    EXPECT_TRUE(log.contains(std::string("places on ") + kService + " are full: pid "));
    EXPECT_TRUE(log.contains(", which holds 64, gives up a connection quiet for 10 s to pid " +
                             std::to_string(later)))
        << testing::PrintToString(log.lines());
}

TEST_F(PVIPCConnectionTest, ListenerReplacesAStaleSocketButNotALiveOne) {
    {
        Server first;
        std::string error;
        EXPECT_FALSE(PVIPCConnection::createListener(kService, &error));
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }
    // A socket file nobody listens on (a daemon that died) is replaced.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PVIPCConnection::socketPathForService(kService);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(fd);
    std::string error;
    EXPECT_TRUE(PVIPCConnection::createListener(kService, &error)) << error;
    EXPECT_FALSE(PVIPCConnection::createListener("../escape", &error));
    EXPECT_FALSE(PVIPCConnection::isValidServiceName("a/b"));
    EXPECT_TRUE(PVIPCConnection::isValidServiceName("com.veltrix.vantaged.registration"));
}

TEST_F(PVIPCConnectionTest, ASocketHasTheModeItsListenerAskedFor) {
    // The mode is set whatever the process's umask lets bind() give the file.
    const mode_t previous = umask(077);
    struct Case {
        const char* service;
        std::optional<mode_t> asked;
        mode_t expected;
    };
    const Case cases[] = {
        {"com.veltrix.test.ipc.default", std::nullopt, 0666},
        {"com.veltrix.test.ipc.privileged", 0660, 0660},
    };
    for (const Case& c : cases) {
        std::string error;
        PVIPCConnectionRef listener = c.asked ? PVIPCConnection::createListener(c.service, &error, *c.asked)
                                              : PVIPCConnection::createListener(c.service, &error);
        ASSERT_TRUE(listener) << error;
        struct stat st {};
        ASSERT_EQ(lstat(PVIPCConnection::socketPathForService(c.service).c_str(), &st), 0) << c.service;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.service;
        EXPECT_EQ(st.st_mode & 07777, c.expected) << c.service;
        listener->cancel();
    }
    umask(previous);
    pvtest::drain();
}

TEST_F(PVIPCConnectionTest, ResumingMoreThanSuspendedIsABrokenInvariant) {
    Client client;
    client.connection->resume();
    EXPECT_DEATH(client.connection->resume(), "PVIPCConnection resumed more often than suspended");
    pvtest::drain();
}

} // namespace

// A reply handler that waits for another connection's reply (which only an I/O thread can read) must not
// stall the reading: an I/O thread that runs a delivery itself has handed the socket set on first. Also a
// handler that runs long holds up no other connection. Each round would hang on one reading thread.
TEST_F(PVIPCConnectionTest, AHandlerWaitingOnAnotherConnectionsReplyDoesNotStallTheSockets) {
    Server server;
    Client first;
    Client second;
    first.connection->resume();
    second.connection->resume();
    auto firstReplies = PVDispatchQueue::createSerial("test.replies.first");
    auto secondReplies = PVDispatchQueue::createSerial("test.replies.second");
    for (int round = 0; round < 5; ++round) {
        auto secondArrived = std::make_shared<std::promise<void>>();
        auto arrived = secondArrived->get_future().share();
        std::promise<bool> firstDone;
        auto done = firstDone.get_future();
        ASSERT_TRUE(
            first.connection->sendWithReply(message("waits"), firstReplies, [&, arrived](const PVIPCEvent&) {
                // Asks from inside the handler and waits for the answer, as a synchronous caller does.
                second.connection->sendWithReply(
                    message("answers"), secondReplies,
                    [secondArrived](const PVIPCEvent&) { secondArrived->set_value(); });
                firstDone.set_value(arrived.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
            }));
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(done.get()) << "round " << round << ": the second reply was never read";
        pvtest::drain();
    }
}

// A packet that comes alone after a quiet spell is read without looking for more; a burst that begins
// after one is read whole all the same, and in order.
TEST_F(PVIPCConnectionTest, PacketsAloneAndBurstsAfterAQuietSpellAreAllReadInOrder) {
    Server server;
    Client client;
    client.connection->resume();
    std::vector<std::string> expected;
    auto send = [&](int n) {
        const std::string name = "m" + std::to_string(n);
        expected.push_back(name);
        ASSERT_TRUE(client.connection->send(message(name.c_str())));
    };
    int n = 0;
    for (int round = 0; round < 6; ++round) {
        // Lets the spell pass; the outcome below does not depend on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        send(n++);
        ASSERT_TRUE(pvtest::waitUntil([&] { return server.receivedCount() == expected.size(); }))
            << "a lone packet is read at once";
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        for (int i = 0; i < 1 + 7 * round; ++i)
            send(n++);
        ASSERT_TRUE(pvtest::waitUntil([&] { return server.receivedCount() == expected.size(); }))
            << "round " << round;
    }
    std::vector<std::string> received;
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        for (const auto& m : server.received)
            received.push_back(nameOf(m));
    }
    EXPECT_EQ(received, expected);
}

// Replies to one queue run in the order their requests' replies came, however the I/O threads take turns
// reading them and running them themselves.
TEST_F(PVIPCConnectionTest, RepliesToOneQueueRunInTheOrderTheyCame) {
    Server server;
    Client client;
    client.connection->resume();
    auto replyQueue = PVDispatchQueue::createSerial("test.replies.order");
    std::vector<std::string> replies;
    std::vector<std::string> expected;
    for (int i = 0; i < 400; ++i) {
        const std::string name = "m" + std::to_string(i);
        expected.push_back("reply:" + name);
        ASSERT_TRUE(client.connection->sendWithReply(
            message(name.c_str()), replyQueue,
            [&replies](const PVIPCEvent& e) { replies.push_back(nameOf(e.message)); }));
        if (i % 8 == 7)
            std::this_thread::sleep_for(std::chrono::microseconds(50)); // replies now alone, now in batches
    }
    pvtest::drain();
    EXPECT_EQ(replies, expected);
}

// Where nobody spins for the lead, the thread that read a packet may keep the lead for the packet's
// delivery, and another thread takes it over when that delivery waits outside the dispatch and may lend it
// to deliveries of its own. A handler that waits until streams of requests on other connections are half
// done, and ends while they go on, so makes the lead change hands by every route, over and over (one core
// makes it likelier: nobody spins there): every request is answered, each connection's replies come in
// order, and the socket set never has two readers (which the I/O loop asserts).
TEST_F(PVIPCConnectionTest, TheLeadTakenOverFromWaitingHandlersStaysWithOneReaderAndKeepsOrder) {
    Server server;
    constexpr int kRounds = 6;
    constexpr int kStreams = 3;
    constexpr int kStreamed = 60;
    Client waiter;
    std::vector<std::unique_ptr<Client>> streams;
    for (int s = 0; s < kStreams; ++s)
        streams.push_back(std::make_unique<Client>());
    waiter.connection->resume();
    for (auto& s : streams)
        s->connection->resume();
    auto waiterReplies = PVDispatchQueue::createSerial("test.takeover.waiter");
    std::vector<PVDispatchQueueRef> streamReplies;
    std::vector<std::vector<std::string>> streamed(kStreams); // each touched on its own reply queue
    for (int s = 0; s < kStreams; ++s)
        streamReplies.push_back(PVDispatchQueue::createSerial("test.takeover.stream." + std::to_string(s)));

    std::atomic<int> answered{0};
    for (int round = 0; round < kRounds; ++round) {
        auto halfway = std::make_shared<std::promise<void>>();
        const int halfwayMark = round * kStreams * kStreamed + kStreams * kStreamed / 2;
        std::promise<bool> waited;
        auto done = waited.get_future();
        auto reached = halfway->get_future().share();
        ASSERT_TRUE(waiter.connection->sendWithReply(
            message("waits"), waiterReplies, [&, reached](const PVIPCEvent&) {
                waited.set_value(reached.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
            }));
        // A stream per connection, each reply sending the next request, while the waiter waits.
        for (int s = 0; s < kStreams; ++s) {
            auto next = std::make_shared<std::function<void(int)>>();
            *next = [&, s, next, halfway, halfwayMark, round](int i) {
                const std::string name = "r" + std::to_string(round) + "." + std::to_string(i);
                streams[size_t(s)]->connection->sendWithReply(
                    message(name.c_str()), streamReplies[size_t(s)],
                    [&, s, i, next, halfway, halfwayMark](const PVIPCEvent& e) {
                        streamed[size_t(s)].push_back(nameOf(e.message));
                        if (++answered == halfwayMark)
                            halfway->set_value();
                        if (i + 1 < kStreamed)
                            (*next)(i + 1);
                        else
                            *next = nullptr; // ends the cycle of references
                    });
            };
            streamReplies[size_t(s)]->async([next] { (*next)(0); });
        }
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_TRUE(done.get()) << "round " << round << ": the streams stopped while the waiter waited";
        pvtest::drain();
    }
    EXPECT_EQ(answered.load(), kRounds * kStreams * kStreamed);
    for (int s = 0; s < kStreams; ++s) {
        std::vector<std::string> expected;
        for (int round = 0; round < kRounds; ++round)
            for (int i = 0; i < kStreamed; ++i)
                expected.push_back("reply:r" + std::to_string(round) + "." + std::to_string(i));
        EXPECT_EQ(streamed[size_t(s)], expected) << "stream " << s;
    }
}

namespace {

int niceOf(pid_t tid) {
    errno = 0;
    const int value = getpriority(PRIO_PROCESS, id_t(tid));
    EXPECT_EQ(errno, 0) << tid;
    return value;
}

// A thread's time slice in nanoseconds, as sched_getattr(2) reports it (0 where the kernel reports none
// for a SCHED_OTHER thread, before 6.12).
uint64_t sliceOf(pid_t tid) {
    struct {
        uint32_t size, policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime, deadline, period;
    } attr{};
    EXPECT_EQ(syscall(SYS_sched_getattr, tid, &attr, unsigned(sizeof(attr)), 0u), 0) << tid;
    return attr.runtime;
}

std::string threadName(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

} // namespace

// The I/O threads run at nice -10 where the process may raise a thread's priority, else at the process's;
// a thread started from one begins at the default again, not raised.
TEST_F(PVIPCConnectionTest, IOThreadsRunRaisedAndWhatTheyStartDoesNot) {
    const int ours = niceOf(pid_t(gettid()));
    const uint64_t defaultSlice = sliceOf(pid_t(gettid()));
    int mayRaise = 0;
    std::thread([&] { mayRaise = setpriority(PRIO_PROCESS, 0, -10) == 0 ? 1 : 0; }).join();
    const bool raised = mayRaise && ours > -10; // a thread at -10 or higher already is left as it is
    const int expected = raised ? -10 : ours;

    Server server;
    Client client;
    client.connection->resume();
    auto replyQueue = PVDispatchQueue::createSerial("test.replies");
    std::string handlerThread;
    int started = INT_MIN;
    uint64_t startedSlice = 0;
    ASSERT_TRUE(client.connection->sendWithReply(message("m"), replyQueue, [&](const PVIPCEvent&) {
        handlerThread = threadName(pid_t(gettid()));
        std::thread([&] {
            started = niceOf(pid_t(gettid()));
            startedSlice = sliceOf(pid_t(gettid()));
        }).join();
    }));
    pvtest::drain();
    ASSERT_NE(started, INT_MIN);

    // A thread an I/O thread starts (a pool worker for a hand-off) bears its name until it names itself,
    // at the defaults: one seen so is looked at again until it has its own name, within a deadline.
    const uint64_t slice = defaultSlice != 0 && ours > -10 ? 100'000u : 0;
    auto asRaised = [&](pid_t tid) {
        return niceOf(tid) == expected && (slice == 0 || sliceOf(tid) == slice);
    };
    int ioThreads = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = pid_t(std::stol(entry.path().filename().string()));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (threadName(tid) == "PVIPC I/O" && !asRaised(tid) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (threadName(tid) != "PVIPC I/O")
            continue;
        ++ioThreads;
        EXPECT_EQ(niceOf(tid), expected) << tid;
        // The short slice needs no privilege: every I/O thread not left as it was has it, where the kernel
        // reports slices.
        if (slice != 0) {
            EXPECT_EQ(sliceOf(tid), slice) << tid;
        }
    }
    EXPECT_GT(ioThreads, 0);
    // Where the reply ran on an I/O thread, the thread it started inherited neither.
    if (handlerThread == "PVIPC I/O") {
        EXPECT_EQ(started, raised ? 0 : ours);
        EXPECT_EQ(startedSlice, defaultSlice);
    }
}
