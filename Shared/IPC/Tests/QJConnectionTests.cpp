/*
 * Checks QJConnection and QJConnectionMessage inside one process. The message tests build messages
 * straight from dictionaries, while the fixture tests run a client on its own serial queue against
 * a peer that the listener accepts on the server queue. A connection is used through onQueue on
 * its own queue, and pvtest::drain() lets messages and events in flight arrive before the test
 * thread reads what the handlers recorded. The client is created but not started by the fixture,
 * so a test can first replace onAccept or set handlers; the accepted peer can be used only after
 * start and a drain.
 */
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/IPC/Tests/QJConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_connection_tests {

namespace {

using qjtest::onQueue;
constexpr const char* kService = "com.veltrix.test.qjconnection";

// Gives the dictionary form of an object: its fields plus an entry naming its class, which is the
// name the decoding tests check against the allowed classes.
PVTypeRef object(const char* className, PVDictionary::Map fields) {
    fields.emplace(kPVKeyedArchiveClassKey, PVString::create(className));
    return PVDictionary::create(std::move(fields));
}

// A received message made directly from a dictionary (as the IPC layer would hand it over).
QJConnectionMessageRef received(PVDictionary::Map body) {
    return std::make_shared<QJConnectionMessage>(PVIPCMessage::create(PVDictionary::create(std::move(body))));
}

TEST(QJConnectionMessage, DecodesNamePayloadAndDescriptorsOfTheDictionary) {
    auto noName = received({});
    EXPECT_EQ(noName->name(), "");
    EXPECT_FALSE(noName->getObject());
    EXPECT_EQ(noName->getFileDescriptor(0), -1);
    EXPECT_FALSE(noName->hasReply());

    // A name of the wrong type reads like a missing one, as the empty string.
    auto wrongName = received({{kQJConnectionMessageNameKey, PVNumber::createSInt32(3)}});
    EXPECT_EQ(wrongName->name(), "");
    // The client kind is the part before the slash; a name without a slash has none.
    EXPECT_EQ(QJConnectionMessage::clientKindOfName("Health/kQJConnectionMessageMetMinutesQuery"), "Health");
    EXPECT_EQ(QJConnectionMessage::clientKindOfName("kQJConnectionMessageLocation"), "");
}

// The fd of a descriptor read back, checked by what it names (its inode) against the one sent.
ino_t inodeOf(int fd) {
    struct stat st {};
    // A negative fd or a failed fstat gives 0, so a descriptor that is missing cannot match the
    // open pipe it is compared with.
    return fd >= 0 && fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// The message body holds a list of indexes into the attached descriptors, and callers read by
// position in that list. With two attached, {7, 1} gives -1 at position 0 because 7 is past the
// end, and the second pipe at position 1: the bad entry is not skipped, which would shift the
// later ones.
TEST(QJConnectionMessage, DescriptorEntriesKeepTheirPlaceWhenAnIndexNamesNone) {
    int first[2], second[2];
    ASSERT_EQ(pipe(first), 0);
    ASSERT_EQ(pipe(second), 0);
    // The message gets duplicates, so first[0] and second[0] stay the test's own, to compare
    // inodes with and to close at the end.
    std::vector<PVIPCFileDescriptorRef> attached{std::make_shared<PVIPCFileDescriptor>(dup(first[0])),
                                                 std::make_shared<PVIPCFileDescriptor>(dup(second[0]))};
    // The cases cover an index past the end, a negative index, and one descriptor named twice,
    // where both positions must yield it.
    struct Case {
        std::vector<int32_t> indexes;
        std::vector<int> expected; // 0, 1: that attached pipe; -1: none
    } cases[] = {
        {{7, 1}, {-1, 1}},
        {{1, -3, 0}, {1, -1, 0}},
        {{0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<PVTypeRef> entries;
        for (int32_t i : c.indexes)
            entries.push_back(PVNumber::createSInt32(i));
        QJConnectionMessage message(PVIPCMessage::create(
            PVDictionary::create(
                {{kQJConnectionMessageFileDescriptorKey, PVArray::create(std::move(entries))}}),
            attached));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            int fd = message.getFileDescriptor(int(i));
            if (c.expected[i] < 0) {
                EXPECT_EQ(fd, -1) << "entry " << i << " of case " << c.indexes[0];
            } else {
                int sent = c.expected[i] == 0 ? first[0] : second[0];
                // Descriptor numbers differ between the sent and the read one, so only the inode
                // can tell that they name the same pipe.
                EXPECT_EQ(inodeOf(fd), inodeOf(sent)) << "entry " << i << " of case " << c.indexes[0];
            }
            // A descriptor read from a message belongs to the caller, who has to close it.
            if (fd >= 0)
                close(fd);
        }
        // One position past the last entry gives -1 as well.
        EXPECT_EQ(message.getFileDescriptor(int(c.expected.size())), -1);

        // Sent on again, an empty entry stays empty and the others keep their places.
        auto resent = message.createIPCMessage();
        ASSERT_TRUE(resent);
        QJConnectionMessage again(resent);
        for (size_t i = 0; i < c.expected.size(); ++i) {
            int fd = again.getFileDescriptor(int(i));
            // Only presence is compared after resending, not which pipe it is: {1, -3, 0} must
            // read as open, -1, open again.
            EXPECT_EQ(fd < 0, c.expected[i] < 0) << "resent entry " << i;
            if (fd >= 0)
                close(fd);
        }
    }
    for (int fd : {first[0], first[1], second[0], second[1]})
        close(fd);
}

TEST(QJConnectionMessage, PayloadDecodesOnlyAgainstTheAllowedClasses) {
    pvtest::LogCapture log;
    PVTypeRef payload =
        PVDictionary::create({{"peer", object("_QJRangingPeer", {{"a", PVString::create("x")}})},
                              {kQJConnectionMessageSubscribeKey, PVBoolean::trueValue()}});
    // This message is never sent. It archives the payload, so that info() can be placed in a
    // hand-made dictionary as received data.
    QJConnectionMessage outgoing("kQJConnectionMessageRanging", payload);
    auto message = received({{kQJConnectionMessageNameKey, PVString::create("kQJConnectionMessageRanging")},
                             {kQJConnectionMessageInfoKey, outgoing.info()}});

    EXPECT_FALSE(message->getObject());
    EXPECT_TRUE(log.contains("The received data object is invalid: "));
    // The same message is decoded again with other classes allowed, so an earlier refusal does not
    // stick to it.
    EXPECT_TRUE(PVEqual(message->getObjectOfAdditionalClasses({"_QJRangingPeer"}), payload));
    // One class alone: the default classes are not added, so the dictionary around the peer is refused.
    EXPECT_FALSE(message->getObjectOfClass("_QJRangingPeer"));

    // Here the object of the named class is itself the root, with no dictionary around it, so
    // allowing that one class is enough.
    QJConnectionMessage request(
        "kQJConnectionMessageSensorRecorderGetMetaByID",
        object("QJSensorRecorderSensorMetaRequestById", {{"dataType", PVNumber::createSInt32(1)}}));
    auto single = received({{kQJConnectionMessageInfoKey, request.info()}});
    EXPECT_TRUE(single->getObjectOfClass("QJSensorRecorderSensorMetaRequestById"));

    // The refusals above logged the very text that must be absent below. Info that is not data, or
    // no info at all, gives null without that log line.
    log.clear();
    auto notData = received({{kQJConnectionMessageInfoKey, PVString::create("not an archive")}});
    EXPECT_FALSE(notData->getObject());
    EXPECT_FALSE(received({{kQJConnectionMessageNameKey, PVString::create("x")}})->getObject());
    EXPECT_FALSE(log.contains("The received data object is invalid"));
}

// A message built locally was not received as a request, so it has no reply to send through:
// sendReply returns false and logs.
TEST(QJConnectionMessage, ReplyingWithoutARequestLogsAndFails) {
    pvtest::LogCapture log;
    QJConnectionMessage plain("kQJConnectionMessageLocation", PVString::create("x"));
    EXPECT_FALSE(plain.sendReply("kQJConnectionMessageLocation", PVString::create("y")));
    EXPECT_TRUE(log.contains("Unable to send reply, a reply message does not exist."));
    // A null payload leaves info() null instead of archiving an empty value.
    QJConnectionMessage noObject("kQJConnectionMessageLocation", nullptr);
    EXPECT_FALSE(noObject.info());
}

// Two connected QJConnections: a client to the service and the accepted peer on the server queue.
class QJConnectionTest : public ::testing::Test {
protected:
    // Declared first, so it is made before the listener and destroyed after every member below it.
    // Tests write policy and bundle files under it.
    pvtest::TemporaryRoot root;
    // Held by pointer so that a test can take the service down early with reset(); the reset in
    // TearDown then does nothing.
    std::unique_ptr<qjtest::PeerListener> server = std::make_unique<qjtest::PeerListener>(kService);
    PVDispatchQueueRef clientQueue = PVDispatchQueue::createSerial("test.client");
    // A raw pointer because the connection is released with deferredDelete() on its queue, not by
    // a plain delete.
    QJConnection* client = nullptr;
    // Filled by handlers on the server queue; the test thread reads it after a drain.
    std::vector<std::string> serverGot;
    // Keeps received messages alive after their handler returns, so a test can read descriptors or
    // try a second reply later.
    std::vector<QJConnectionMessageRef> serverMessages;

    // onAccept is set before the client starts, since the listener calls it while accepting,
    // before it starts the peer. A test that assigns its own onAccept replaces this default
    // handler as well.
    void SetUp() override {
        server->onAccept = [this](QJConnection* c) {
            c->setDefaultMessageHandler([this](const QJConnectionMessageRef& m) {
                serverGot.push_back("default:" + m->name());
                serverMessages.push_back(m);
                // Only requests carry a reply. No name is passed here, so the answer goes out
                // under the name of the request.
                if (m->hasReply())
                    m->sendReplyWithInfo(PVString::create("answer"));
            });
        };
        onQueue(clientQueue, [this] { client = new QJConnection(kService, clientQueue); });
    }
    // The client goes first, on its own queue, then the kept messages, then the listener, whose
    // destructor deletes the accepted peers on the server queue and drains.
    void TearDown() override {
        if (client)
            onQueue(clientQueue, [this] { client->deferredDelete(); });
        client = nullptr;
        serverMessages.clear();
        server.reset();
    }
    // Returns once the message is handed to the connection, not when it has arrived, so callers
    // drain before checking. True does not mean delivered: it is expected even after the service
    // has gone.
    void send(const char* name, PVTypeRef payload = nullptr) {
        onQueue(clientQueue, [&] {
            EXPECT_TRUE(client->sendMessage(std::make_shared<QJConnectionMessage>(name, payload)));
        });
    }
    // The first accepted peer, or null before any was accepted. The list changes on the server
    // queue, so call this on that queue or after a drain.
    QJConnection* peer() { return server->accepted.empty() ? nullptr : server->accepted[0]; }
};

TEST_F(QJConnectionTest, PerNameHandlerWinsOverTheDefaultUntilRemoved) {
    onQueue(clientQueue, [this] { client->start(); });
    pvtest::drain();
    ASSERT_TRUE(peer());
    onQueue(server->queue, [this] {
        peer()->setHandlerForMessage("kQJConnectionMessageHeading", [this](const QJConnectionMessageRef& m) {
            serverGot.push_back("named:" + m->name());
        });
    });
    send("kQJConnectionMessageHeading");
    pvtest::drain();
    // A null handler removes the one for that name. The drain before this line matters: without it
    // the first message could arrive after the removal and reach the default handler.
    onQueue(server->queue, [this] { peer()->setHandlerForMessage("kQJConnectionMessageHeading", nullptr); });
    send("kQJConnectionMessageHeading");
    send(""); // a dictionary without a usable name reaches the default handler
    pvtest::drain();
    EXPECT_EQ(serverGot, (std::vector<std::string>{"named:kQJConnectionMessageHeading",
                                                   "default:kQJConnectionMessageHeading", "default:"}));
}

TEST_F(QJConnectionTest, MessagesWithoutAnyHandlerAreDroppedWithAWarning) {
    pvtest::LogCapture log;
    // Replaces the fixture's setup, so the peer starts with neither a default nor a named handler.
    server->onAccept = [](QJConnection*) {};
    onQueue(clientQueue, [this] { client->start(); });
    send("kQJConnectionMessageGesture");
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning Unhandled message ")); // the name is a private value
}

TEST_F(QJConnectionTest, RequestsAreAnsweredOnceUnderTheirOwnNameByDefault) {
    pvtest::LogCapture log;
    std::vector<std::string> replies;
    onQueue(clientQueue, [&] {
        client->start();
        client->sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessageStepCountQuery",
                                                                  PVString::create("q")),
                            [&](const QJConnectionMessageRef& reply) {
                                // The reply callback must run on the client's queue, just like its
                                // other handlers.
                                clientQueue->assertCurrent();
                                ASSERT_TRUE(reply);
                                replies.push_back(reply->name() + "=" +
                                                  PVCast<PVString>(reply->getObject())->str());
                            });
    });
    pvtest::drain();
    // Exactly one entry shows both the reply's name and that the callback ran only once.
    EXPECT_EQ(replies, (std::vector<std::string>{"kQJConnectionMessageStepCountQuery=answer"}));
    ASSERT_EQ(serverMessages.size(), 1u);
    onQueue(server->queue, [&] {
        // The default handler's answer used up the reply, so a second attempt fails and logs like
        // a message that never had one.
        EXPECT_FALSE(serverMessages[0]->hasReply());
        EXPECT_FALSE(serverMessages[0]->sendReply("again", PVString::create("x")));
    });
    EXPECT_TRUE(log.contains("Unable to send reply, a reply message does not exist."));
}

TEST_F(QJConnectionTest, AReplyWithoutAnObjectSendsNothingAndLeavesTheRequestOpen) {
    server->onAccept = [this](QJConnection* c) {
        c->setDefaultMessageHandler([this](const QJConnectionMessageRef& m) {
            // A null object is refused before the reply is used up, so hasReply() stays true and
            // the next sendReply succeeds, here under a name other than the request's.
            EXPECT_FALSE(m->sendReply("nothing", PVTypeRef()));
            EXPECT_TRUE(m->hasReply());
            EXPECT_TRUE(m->sendReply("kQJConnectionMessageRenamed", PVNumber::createSInt32(5)));
        });
    };
    std::string replyName;
    onQueue(clientQueue, [&] {
        client->start();
        client->sendMessage(
            std::make_shared<QJConnectionMessage>("kQJConnectionMessageStepCountQuery"),
            [&](const QJConnectionMessageRef& reply) { replyName = reply ? reply->name() : "none"; });
    });
    pvtest::drain();
    EXPECT_EQ(replyName, "kQJConnectionMessageRenamed");
}

TEST_F(QJConnectionTest, APendingReplyGetsNoMessageWhenTheConnectionFails) {
    pvtest::LogCapture log;
    // Takes the request but never answers it, which leaves the client's callback pending.
    server->onAccept = [](QJConnection* c) {
        c->setDefaultMessageHandler([](const QJConnectionMessageRef&) {});
    };
    // gotMessage starts as true, so a false at the end can only come from the callback having run
    // with a null message.
    bool called = false, gotMessage = true;
    onQueue(clientQueue, [&] {
        client->start();
        client->sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessageStepCountQuery"),
                            [&](const QJConnectionMessageRef& reply) {
                                called = true;
                                gotMessage = reply != nullptr;
                            });
    });
    pvtest::drain();
    // Destroying the listener cancels it and deletes the peer, which fails the pending request.
    server.reset(); // the service goes away without answering
    pvtest::drain();
    EXPECT_TRUE(called);
    EXPECT_FALSE(gotMessage);
    EXPECT_TRUE(log.contains("Error on message reply ("));
}

TEST_F(QJConnectionTest, InterruptionAndDisconnectionReachTheirHandlers) {
    pvtest::LogCapture log;
    std::vector<std::string> events;
    onQueue(clientQueue, [&] {
        client->setInterruptionHandler([&] { events.push_back("interrupted"); });
        client->setDisconnectionHandler([&] { events.push_back("disconnected"); });
        client->start();
    });
    pvtest::drain();
    bool peerDisconnected = false;
    onQueue(server->queue, [&] { peer()->setDisconnectionHandler([&] { peerDisconnected = true; }); });
    server.reset();
    pvtest::drain();
    // Losing the peer only interrupts the client. The disconnection comes later, when a new send
    // looks for the service and finds none.
    EXPECT_EQ(events, (std::vector<std::string>{"interrupted"}));
    EXPECT_TRUE(log.contains("#Warning Connection interrupted!"));
    // Sending again finds nobody: the connection is invalid now.
    send("kQJConnectionMessageHeading");
    pvtest::drain();
    EXPECT_EQ(events, (std::vector<std::string>{"interrupted", "disconnected"}));
    EXPECT_TRUE(log.contains("#Warning Location connection invalid!"));
    EXPECT_FALSE(peerDisconnected); // torn down by its owner, not by the peer
}

TEST_F(QJConnectionTest, DeferredDeleteOfAPausedConnectionDropsWhatIsQueued) {
    onQueue(clientQueue, [this] { client->start(); });
    pvtest::drain();
    // Counted while client and peer both exist, so that the peer's deletion shows as exactly one
    // fewer.
    const size_t before = QJConnection::liveCount();
    onQueue(server->queue, [this] { peer()->pause(); });
    send("kQJConnectionMessageHeading");
    send("kQJConnectionMessageHeading");
    pvtest::drain();
    EXPECT_TRUE(serverGot.empty());
    onQueue(server->queue, [this] {
        QJConnection* c = peer();
        // Taken off the list first, or the listener's destructor would call deferredDelete() on
        // the same peer again.
        server->accepted.clear();
        c->deferredDelete(); // resumes, then cancels: the queued messages reach no handler
    });
    pvtest::drain();
    EXPECT_TRUE(serverGot.empty());
    EXPECT_EQ(QJConnection::liveCount(), before - 1); // freed by its finalizer
}

// A new connection counts as paused, so the first start() is allowed. Each EXPECT_DEATH statement
// runs in a child process, so the fatal second start() leaves this client started and the pause()
// after it is valid.
TEST_F(QJConnectionTest, StartAndPauseAlternateStrictly) {
    onQueue(clientQueue, [this] { client->start(); });
    EXPECT_DEATH(onQueue(clientQueue, [this] { client->start(); }),
                 "Cannot call start\\(\\) on an unpaused QJConnection.");
    onQueue(clientQueue, [this] { client->pause(); });
    EXPECT_DEATH(onQueue(clientQueue, [this] { client->pause(); }),
                 "Cannot call pause\\(\\) on a paused QJConnection.");
    // Called outside the client's queue; the empty pattern accepts whatever the dying process
    // prints.
    EXPECT_DEATH(client->setDefaultMessageHandler(nullptr), "");
}

TEST_F(QJConnectionTest, PeerIdentityIsReadOnlyOnTheConnectionsQueue) {
    onQueue(clientQueue, [this] { client->start(); });
    pvtest::drain();
    PVAuditToken token;
    // Both calls run on the test thread, off the client's queue, and must abort; the same calls
    // inside onQueue below succeed.
    EXPECT_DEATH(client->getPid(), "");
    EXPECT_DEATH(client->getAuditToken(token), "");
    onQueue(clientQueue, [this] {
        PVAuditToken onQueueToken;
        client->getAuditToken(onQueueToken);
        EXPECT_EQ(client->getPid(), pid_t(onQueueToken.val[5]));
    });
}

TEST_F(QJConnectionTest, DescriptorsAreReadByIndexAsNewDescriptors) {
    onQueue(clientQueue, [this] {
        client->start();
        auto m = std::make_shared<QJConnectionMessage>("kQJConnectionMessageWriteDbToFile");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], "db", 2), 2);
        // The message keeps a descriptor of its own: fds[0] is closed right after, yet the peer
        // can still read the two bytes waiting in the pipe.
        EXPECT_TRUE(m->addFileDescriptor(fds[0]));
        close(fds[0]);
        close(fds[1]);
        client->sendMessage(m);
    });
    pvtest::drain();
    ASSERT_EQ(serverMessages.size(), 1u);
    int a = serverMessages[0]->getFileDescriptor(0);
    int b = serverMessages[0]->getFileDescriptor(0);
    ASSERT_GE(a, 0);
    // Each read yields a fresh descriptor, so both have to be closed. They share one pipe, so the
    // bytes read through a are no longer there for b.
    EXPECT_NE(a, b);
    // Zero-filled with one byte to spare, so the two bytes read end in a terminator for the string
    // comparison.
    char text[3] = {};
    EXPECT_EQ(read(a, text, 2), 2);
    EXPECT_STREQ(text, "db");
    EXPECT_EQ(serverMessages[0]->getFileDescriptor(1), -1);
    close(a);
    close(b);
}

// Client and peer live in this process, so the path of the test binary is the executable a policy
// must name to match the peer.
std::string selfExecutable() {
    char path[PATH_MAX];
    EXPECT_TRUE(realpath("/proc/self/exe", path));
    return path;
}

// Writes a policy with a single rule for the current effective user and the given executable. The
// value is put into the Entitlements dictionary as raw XML, so it must be well-formed key and
// value pairs.
void writePolicy(const pvtest::TemporaryRoot& root, const std::string& executable, const std::string& value,
                 mode_t mode = 0644) {
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Rules</key>"
        "<array><dict><key>UserID</key><integer>" +
        std::to_string(geteuid()) + "</integer><key>Executable</key><string>" + executable +
        "</string><key>Entitlements</key><dict>" + value + "</dict></dict></array></dict></plist>\n";
    std::string path = root.writeFile("etc/vantaged/entitlements.plist", text);
    // chmod sets the exact mode whatever the umask, which a test needs when it depends on a
    // group-writable file.
    chmod(path.c_str(), mode);
    chmod(root.path("etc/vantaged").c_str(), 0755);
}

TEST_F(QJConnectionTest, EntitlementsComeFromThePolicyAndAreAskedOncePerName) {
    // Only a boolean true grants: the integer 1 and the string "true" are both refused, as is a
    // name the policy lacks.
    writePolicy(
        root, selfExecutable(),
        "<key>grant</key><true/><key>one</key><integer>1</integer><key>text</key><string>true</string>");
    onQueue(clientQueue, [this] { client->start(); });
    pvtest::drain();
    onQueue(server->queue, [this] {
        QJConnection* c = peer();
        EXPECT_TRUE(c->isEntitled("grant"));
        EXPECT_FALSE(c->isEntitled("one"));
        EXPECT_FALSE(c->isEntitled("text"));
        EXPECT_FALSE(c->isEntitled("missing"));
        EXPECT_EQ(c->getPid(), getpid());
    });
    // Answers are cached per connection: a changed policy is seen by new connections only.
    writePolicy(root, selfExecutable(), "<key>missing</key><true/>");
    // Both names were asked before the rewrite, so the old answers hold: grant stays true though
    // the new policy drops it, and missing stays false though it is now granted.
    onQueue(server->queue, [this] {
        EXPECT_TRUE(peer()->isEntitled("grant"));
        EXPECT_FALSE(peer()->isEntitled("missing"));
    });
}

TEST_F(QJConnectionTest, UnsafeOrForeignPoliciesDeny) {
    onQueue(clientQueue, [this] { client->start(); });
    pvtest::drain();
    writePolicy(root, selfExecutable(), "<key>group</key><true/>", 0664);
    // Written with the default mode 0644, so the refusal below comes from the executable not
    // matching.
    writePolicy(root, "/usr/bin/true", "<key>other</key><true/>");
    onQueue(server->queue, [this] {
        EXPECT_FALSE(peer()->isEntitled("other")); // an executable the peer is not
    });
    // Now the executable matches but the file is group-writable (0664), which alone makes the
    // policy grant nothing. The name differs from the one asked above, so the answer is not a
    // cached one.
    writePolicy(root, selfExecutable(), "<key>group</key><true/>", 0664);
    onQueue(server->queue, [this] { EXPECT_FALSE(peer()->isEntitled("group")); });
}

TEST_F(QJConnectionTest, NameIsTheBundleIdentifierOrTheExecutable) {
    onQueue(clientQueue, [this] { client->start(); });
    pvtest::drain();
    // The test binary is not in a bundle, so the peer is named by its executable path.
    onQueue(server->queue, [this] { EXPECT_EQ(peer()->getName(), selfExecutable()); });

    // An executable inside a bundle is named by the bundle's identifier.
    std::string bundle = root.makeDirectory("Applications/Maps.app");
    root.writeFile(
        "Applications/Maps.app/Info.plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>PVBundleExecutable</key><string>Maps"
        "</string><key>PVBundleIdentifier</key><string>com.veltrix.Maps</string></dict></plist>");
    EXPECT_EQ(QJBundleIdentifierForExecutable(bundle + "/Maps"), "com.veltrix.Maps");
    // A path inside the bundle is not enough: the file name must be the one in PVBundleExecutable,
    // so Maps gets the identifier and Other gets an empty string.
    EXPECT_EQ(QJBundleIdentifierForExecutable(bundle + "/Other"), "");
    EXPECT_EQ(QJBundleIdentifierForExecutable(""), "");
}

TEST_F(QJConnectionTest, MessagesBeyondThePacketLimitAreNotSent) {
    pvtest::LogCapture log;
    onQueue(clientQueue, [this] {
        client->start();
        // 200 * 1024 is 204800 bytes of payload, more than one packet may carry.
        std::vector<uint8_t> big(200 * 1024, 1);
        // The refusal and its log line happen within the call itself, so no drain is needed before
        // checking the log.
        EXPECT_FALSE(client->sendMessage(std::make_shared<QJConnectionMessage>(
            "kQJConnectionMessageBatch", PVData::create(std::move(big)))));
    });
    EXPECT_TRUE(log.contains("could not create IPC message for kQJConnectionMessageBatch"));
}

} // namespace

}  // namespace qj_connection_tests
