/*
 * Exercises QJConnectionServer over real sockets. A fixture runs one server on a serial queue, and
 * its owner callback records each first message's name, answers it if a reply is wanted and,
 * unless a flag says otherwise, takes and starts the connection. The peers are a Python client run
 * as a separate program, QJConnection clients on a queue of their own, and a bare socket that
 * sends nothing. The records fill asynchronously, so tests drain the queues or wait for a
 * condition before reading them. Teardown is checked by comparing the count of live connections
 * with a baseline taken at the test's start.
 */
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVIPCWire.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_connection_server_tests {

namespace {

using qjtest::onQueue;
constexpr const char* kService = "com.veltrix.test.ipcserver"; // the Python cases use it too

// Runs a case of the Python client fixture; returns its output, or a text starting "failed".
std::string runPythonCase(const std::string& name) {
    std::string text;
    // A failure comes back as text, so the caller's one comparison with the expected output fails
    // and prints it.
    if (!pvtest::runProgram({QJ_IPC_PYTHON, QJ_IPC_CLIENT_CASES, name}, text))
        return "failed: " + text;
    // Trailing newlines go, so expected outputs are written without them; output of nothing but
    // newlines becomes an empty string.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A raw socket of the test connected to the service; -1 when the connect fails.
int connectRaw() {
    // SOCK_SEQPACKET keeps packet boundaries: one recv returns at most one packet.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = PVIPCConnection::socketPathForService(kService);
    // The extra byte copies the terminating zero, so the path must be shorter than sun_path.
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A failed attempt closes its own descriptor; on success the caller owns it and must close
        // it.
        close(fd);
        return -1;
    }
    return fd;
}

class QJConnectionServerTest : public ::testing::Test {
protected:
    // Declared first, so it is made before the queue and the server and destroyed after them.
    pvtest::TemporaryRoot root;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("test.clientmanager");
    std::unique_ptr<QJConnectionServer> server;
    // What the owner got: first messages, then later messages of connections it took.
    std::vector<std::string> firstMessages;
    std::vector<std::string> laterMessages;
    std::vector<QJConnectionPtr> owned;
    // When false, the callback leaves the connection with the server, which then has to tear it
    // down.
    bool take = true;
    // When false, the connection is taken but left unstarted, so its later messages wait until a
    // test starts it.
    bool startTaken = true;

    // The owner: takes each connection, answers requests and records everything.
    void SetUp() override {
        onQueue(queue, [this] {
            server = std::make_unique<QJConnectionServer>(
                kService, queue, [this](QJConnectionPtr& connection, const QJConnectionMessageRef& first) {
                    firstMessages.push_back(first->name());
                    // Answering comes before the check of take, so a connection that is about to
                    // be refused still gets its reply.
                    answer(first);
                    if (!take)
                        return;
                    // Moving out of the reference is what takes the connection.
                    QJConnectionPtr mine = std::move(connection);
                    // The handler is set before start, so messages that were waiting find it in
                    // place.
                    mine->setDefaultMessageHandler([this](const QJConnectionMessageRef& m) {
                        laterMessages.push_back(m->name());
                        answer(m);
                    });
                    if (startTaken)
                        mine->start();
                    owned.push_back(std::move(mine));
                });
        });
    }
    void TearDown() override {
        onQueue(queue, [this] {
            owned.clear(); // deferredDelete each
            server.reset();
        });
        // The handlers capture the fixture, so deferred work has to finish before its members are
        // destroyed.
        pvtest::drain();
    }

    // Echoes the client name, reports whether a peer decoded, and reads descriptors.
    static void answer(const QJConnectionMessageRef& m) {
        if (!m->hasReply())
            return;
        PVDictionary::Map reply;
        // A payload that did not decode gives a null object: the reply then has no echo, and its
        // decoded entry is false.
        if (auto payload = PVCast<PVDictionary>(m->getObject())) {
            if (auto name = payload->valueForKeyAs<PVString>("kQJConnectionMessageClientNameKey"))
                reply.emplace("echo", name);
        }
        reply.emplace("decoded", PVBoolean::create(m->getObject() != nullptr));
        std::string read;
        // Indexes run from 0 and the first negative descriptor ends the loop.
        for (int i = 0;; ++i) {
            int fd = m->getFileDescriptor(i);
            if (fd < 0)
                break;
            char text[16] = {};
            // At most 15 of the 16 bytes are read. An error or end of file adds empty text.
            ssize_t n = ::read(fd, text, sizeof text - 1);
            close(fd);
            // The comma is added only when read already holds text: "zero" then "one" gives
            // "zero,one".
            read += (read.empty() ? "" : ",") + std::string(text, n > 0 ? size_t(n) : 0);
        }
        reply.emplace("read", PVString::create(read));
        m->sendReplyWithInfo(PVDictionary::create(std::move(reply)));
    }
    size_t connectionsAlive() { return QJConnection::liveCount(); }
};

TEST_F(QJConnectionServerTest, PythonClientGetsTheReplyToANamedMessage) {
    EXPECT_EQ(runPythonCase("named-reply"), "kQJConnectionMessageRegisterAsLocationClient python");
    // The assertion stops the test before an empty vector is indexed.
    ASSERT_TRUE(pvtest::waitUntil([this] { return firstMessages.size() == 1; }));
    EXPECT_EQ(firstMessages[0], "kQJConnectionMessageRegisterAsLocationClient");
}

TEST_F(QJConnectionServerTest, PayloadWithADisallowedClassGivesNoObjectAndTheFault) {
    pvtest::LogCapture log;
    // The message still arrives under its name and is answered; only its object is null, which the
    // reply reports as False.
    EXPECT_EQ(runPythonCase("disallowed-class"), "kQJConnectionMessageRanging False");
    EXPECT_TRUE(log.contains("The received data object is invalid: "));
}

TEST_F(QJConnectionServerTest, DescriptorsFromPythonAreReadByIndex) {
    EXPECT_EQ(runPythonCase("descriptors"),
              "kQJConnectionMessageSensorRecorderWriteSensorDataToFileByDateRange zero,one");
}

TEST_F(QJConnectionServerTest, FirstMessageGoesToTheOwnerAndTheSecondWaitsForStart) {
    // Must be set before the client connects, since the callback reads it when the first message
    // arrives.
    startTaken = false;
    QJConnection* client = nullptr;
    auto clientQueue = PVDispatchQueue::createSerial("test.client");
    onQueue(clientQueue, [&] {
        client = new QJConnection(kService, clientQueue);
        client->start();
        client->sendMessage(
            std::make_shared<QJConnectionMessage>("LocationManager/kQJConnectionMessageRegistration"));
        client->sendMessage(
            std::make_shared<QJConnectionMessage>("kQJConnectionMessageAllowsLocationPrompts"));
    });
    pvtest::drain();
    EXPECT_EQ(firstMessages, (std::vector<std::string>{"LocationManager/kQJConnectionMessageRegistration"}));
    EXPECT_TRUE(laterMessages.empty());
    onQueue(queue, [this] { owned.at(0)->start(); });
    pvtest::drain();
    EXPECT_EQ(laterMessages, (std::vector<std::string>{"kQJConnectionMessageAllowsLocationPrompts"}));
    // The client is a raw pointer that the test must end itself, on the client's own queue.
    onQueue(clientQueue, [&] { client->deferredDelete(); });
    pvtest::drain();
}

TEST_F(QJConnectionServerTest, AConnectionNobodyTakesIsTornDown) {
    take = false;
    // The count covers both ends in this process, so the checks are relative to this baseline.
    const size_t before = connectionsAlive();
    QJConnection* client = nullptr;
    bool disconnected = false;
    auto clientQueue = PVDispatchQueue::createSerial("test.client");
    onQueue(clientQueue, [&] {
        client = new QJConnection(kService, clientQueue);
        client->setInterruptionHandler([&] { disconnected = true; });
        client->start();
        client->sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessageWakeClient"));
    });
    pvtest::drain();
    EXPECT_EQ(firstMessages.size(), 1u);
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(connectionsAlive(), before + 1); // only the client's own
    onQueue(clientQueue, [&] { client->deferredDelete(); });
    // The interruption handler refers to a local, so the client's end is drained before the test
    // returns.
    pvtest::drain();
    EXPECT_EQ(connectionsAlive(), before);
}

TEST_F(QJConnectionServerTest, APeerThatClosesBeforeItsFirstMessageIsCleanedUp) {
    const size_t before = connectionsAlive();
    int fd = connectRaw();
    ASSERT_GE(fd, 0);
    // Seeing the count rise first proves the server accepted the peer; without this, the wait for
    // the baseline below could succeed before anything had happened.
    ASSERT_TRUE(pvtest::waitUntil([&] { return connectionsAlive() == before + 1; }));
    close(fd);
    ASSERT_TRUE(pvtest::waitUntil([&] { return connectionsAlive() == before; }));
    EXPECT_TRUE(firstMessages.empty());
}

TEST_F(QJConnectionServerTest, APeerThatSaysNothingIsClosedAfterTenSeconds) {
    // In place before the peer connects, so its time limit runs on this clock and no real seconds
    // pass.
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log;
    const size_t before = connectionsAlive();
    int silent = connectRaw();
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(pvtest::waitUntil([&] { return connectionsAlive() == before + 1; }));
    // One that speaks is the owner's and stays.
    QJConnection* client = nullptr;
    auto clientQueue = PVDispatchQueue::createSerial("test.client");
    onQueue(clientQueue, [&] {
        client = new QJConnection(kService, clientQueue);
        client->start();
        client->sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessageWakeClient"));
    });
    // The speaking client must be taken before time moves, or it too could still count as silent.
    ASSERT_TRUE(pvtest::waitUntil([&] { return owned.size() == 1; }));
    clock.advance(9);
    EXPECT_EQ(connectionsAlive(), before + 3); // the silent one, the client and the owner's end
    // 9 + 2 = 11 seconds, past the limit of 10: only the silent peer's connection goes, from
    // before + 3 to before + 2.
    clock.advance(2);
    ASSERT_TRUE(pvtest::waitUntil([&] { return connectionsAlive() == before + 2; }));
    // The raw socket was opened by the test itself, so the peer's pid is this process's own.
    EXPECT_TRUE(log.contains("closing connection from pid " + std::to_string(getpid()) +
                             ": no first message within 10 s"));
    uint8_t goodbye[64];
    // The server's last packet is a bare header with no body; the next recv returns 0, the end of
    // the connection.
    EXPECT_EQ(recv(silent, goodbye, sizeof goodbye, 0), ssize_t(kPVIPCHeaderSize));
    EXPECT_EQ(recv(silent, goodbye, sizeof goodbye, 0), 0);
    close(silent);
    onQueue(clientQueue, [&] { client->deferredDelete(); });
    pvtest::drain();
}

TEST_F(QJConnectionServerTest, ListenerPostsTheServiceNotificationWhenUp) {
    int posts = 0;
    PVNotifyToken token =
        PVNotify::observe("com.veltrix.test.other", queue, [&posts](PVNotifyToken) { ++posts; });
    // The server lives only for this block, and its owner callback may be null because nobody
    // connects. The notification still arrives after it is gone.
    onQueue(queue, [this] { QJConnectionServer other("com.veltrix.test.other", queue, nullptr); });
    pvtest::drain();
    EXPECT_EQ(posts, 1);
    // The observer refers to the local counter, so it is cancelled before that goes out of scope.
    PVNotify::cancel(token);
}

TEST_F(QJConnectionServerTest, AListenerThatCannotBeMadePostsNothing) {
    pvtest::LogCapture log;
    int posts = 0;
    // The fixture's server came up before this observer was registered, so its own notification is
    // not counted.
    PVNotifyToken token = PVNotify::observe(kService, queue, [&posts](PVNotifyToken) { ++posts; });
    onQueue(queue, [this] {
        QJConnectionServer second(kService, queue, nullptr); // the first still listens
        EXPECT_FALSE(second.isListening());
    });
    pvtest::drain();
    EXPECT_EQ(posts, 0);
    EXPECT_TRUE(log.contains("could not create IPC service"));
    PVNotify::cancel(token);
}

} // namespace

}  // namespace qj_connection_server_tests
