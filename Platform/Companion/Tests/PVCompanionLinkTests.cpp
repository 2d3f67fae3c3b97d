// The companion link with both ends in this process: a watch root and a phone root, real loopback
// sockets, and a bare IPC peer where a test needs a watch that misbehaves.
#include "Platform/Companion/PVCompanionLink.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVCore.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/IPC/Tests/PVIPCTestSupport.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

// Collects what one end of a link reports. The handlers run on the link's side while the test
// thread reads, hence the mutex, and they capture this object by pointer, so a Recorder has to
// outlive the link it was given to.
struct Recorder {
    std::mutex mutex;
    std::vector<bool> changes;
    std::vector<std::pair<std::string, PVDictionaryRef>> incoming;
    std::vector<std::tuple<std::string, bool, long>> results;
    // What the incoming handler answers. True means a service took the message; false makes the
    // other end's send fail with no receiver.
    bool take = true;

    PVCompanionLink::Handlers handlers() {
        PVCompanionLink::Handlers h;
        h.linkChanged = [this](bool linked) {
            std::lock_guard lock(mutex);
            changes.push_back(linked);
        };
        h.incoming = [this](const std::string& service, const PVDictionaryRef& message) {
            std::lock_guard lock(mutex);
            incoming.emplace_back(service, message);
            return take;
        };
        h.didSend = [this](const std::string& identifier, bool success, long code) {
            std::lock_guard lock(mutex);
            results.emplace_back(identifier, success, code);
        };
        return h;
    }
    // Returns a copy made under the lock, so a test can compare it while more callbacks arrive.
    std::vector<bool> seenChanges() {
        std::lock_guard lock(mutex);
        return changes;
    }
    std::vector<std::tuple<std::string, bool, long>> seenResults() {
        std::lock_guard lock(mutex);
        return results;
    }
    size_t seenIncoming() {
        std::lock_guard lock(mutex);
        return incoming.size();
    }
};

PVDictionaryRef note(const char* text) {
    return PVDictionary::create({{"note", PVString::create(text)}});
}

PVIPCMessageRef frame(PVDictionary::Map map) {
    return PVIPCMessage::create(PVDictionary::create(std::move(map)));
}

class PVCompanionLinkTests : public pvtest::VirtualClockTest {
protected:
    // Closes both ends and then drains, so that callbacks still queued run while the recorders
    // they point to exist. Either link may be null when a test did not make it.
    void TearDown() override {
        for (auto* link : {&watch, &phone})
            if (*link)
                (*link)->close();
        pvtest::drain();
    }

    // The ASSERT leaves only this helper, so a test goes on after a failed listen.
    void listenAsWatch() {
        std::string error;
        watch = PVCompanionLink::listen(watchSeen.handlers(), &error);
        ASSERT_TRUE(watch) << error;
    }
    // Names the socket by the watch root's path, not by the current process root, which may belong
    // to the phone by now. Calling it again replaces the earlier link, and the new one reports to
    // the same recorder.
    void connectAsPhone() {
        phone = PVCompanionLink::connect(PVCompanionLink::socketPathInRoot(watchRoot.path()),
                                         phoneSeen.handlers());
    }

    // Declared first so that the watch's socket lies in the watch root and the phone's process root is
    // another one.
    pvtest::TemporaryRoot watchRoot;
    pvtest::LogCapture log;
    // Declared before the links: members are destroyed in reverse order, so the links go first and
    // their handlers never outlive the recorders.
    Recorder watchSeen, phoneSeen;
    std::shared_ptr<PVCompanionLink> watch, phone;
};

// A watch of bare IPC: says hello back and sends what the test tells it, never an acknowledgement.
struct BareWatch {
    PVIPCConnectionRef listener;
    PVIPCConnectionRef peer;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("BareWatch");
    std::mutex mutex;

    BareWatch() {
        // Listens under the name the real watch uses. Tests with a BareWatch make no second root,
        // so the socket lies where connectAsPhone() looks for it.
        listener = PVIPCConnection::createListener(PVCompanionLink::kServiceName);
        listener->setTargetQueue(queue);
        listener->setEventHandler([this](const PVIPCEvent& event) {
            if (event.type != PVIPCEventType::NewConnection)
                return;
            std::lock_guard lock(mutex);
            // The newest connection takes the place of the one before, which is how a phone that
            // reconnects becomes the peer.
            peer = event.connection;
            peer->setTargetQueue(queue);
            // Drops whatever the phone sends, its hello and its messages alike, so a send to this
            // watch stays unacknowledged.
            peer->setEventHandler([](const PVIPCEvent&) {});
            peer->resume();
        });
        listener->resume();
    }
    ~BareWatch() {
        if (peer)
            peer->cancel();
        listener->cancel();
    }
    bool connected() {
        std::lock_guard lock(mutex);
        return peer != nullptr;
    }
    // Waits for the phone to connect, then sends. The wait must come before the lock, since
    // connected() takes the same non-recursive mutex. A timeout leaves only this method.
    void send(const PVIPCMessageRef& message) {
        ASSERT_TRUE(pvtest::waitUntil([this] { return connected(); }));
        std::lock_guard lock(mutex);
        peer->send(message);
    }
    void hangUp() {
        std::lock_guard lock(mutex);
        peer->cancel();
        // With the peer cleared, connected() is false again, so the next send() waits for the
        // phone's new connection instead of using the cancelled one.
        peer.reset();
    }
};

} // namespace

TEST_F(PVCompanionLinkTests, TheLinkComesUpOnBothEndsAndCarriesAcknowledgedMessagesBothWays) {
    listenAsWatch();
    // A second root made after the watch listens gives the phone end a root of its own, while the
    // watch's socket stays in the first one.
    pvtest::TemporaryRoot phoneRoot;
    connectAsPhone();
    // The two ends learn of the link separately, so both are awaited; one being up does not mean
    // the other is.
    ASSERT_TRUE(pvtest::waitUntil([&] { return watch->isLinked() && phone->isLinked(); }));
    EXPECT_EQ(watchSeen.seenChanges(), std::vector<bool>{true});
    EXPECT_EQ(phoneSeen.seenChanges(), std::vector<bool>{true});
    EXPECT_TRUE(log.contains("#Companion link up (phone end"));
    EXPECT_TRUE(log.contains("#Companion link up (watch end"));

    ASSERT_TRUE(phone->send("svc.stream", "m-1", note("from the phone"), 2));
    ASSERT_TRUE(watch->send("svc.stream", "w-1", note("from the watch"), 1));
    // A successful result comes only after the other end's incoming handler has returned true, so
    // with one result on each side both messages have been recorded.
    ASSERT_TRUE(pvtest::waitUntil(
        [&] { return phoneSeen.seenResults().size() == 1 && watchSeen.seenResults().size() == 1; }));
    ASSERT_EQ(watchSeen.incoming.size(), 1u);
    EXPECT_EQ(watchSeen.incoming[0].first, "svc.stream");
    EXPECT_TRUE(PVEqual(watchSeen.incoming[0].second, note("from the phone")));
    ASSERT_EQ(phoneSeen.incoming.size(), 1u);
    EXPECT_TRUE(PVEqual(phoneSeen.incoming[0].second, note("from the watch")));
    EXPECT_EQ(phoneSeen.seenResults(), (std::vector<std::tuple<std::string, bool, long>>{{"m-1", true, 0}}));
    EXPECT_EQ(watchSeen.seenResults(), (std::vector<std::tuple<std::string, bool, long>>{{"w-1", true, 0}}));
}

TEST_F(PVCompanionLinkTests, AMessageNoServiceTakesIsFailedWithNoReceiver) {
    listenAsWatch();
    connectAsPhone();
    ASSERT_TRUE(pvtest::waitUntil([&] { return watch->isLinked() && phone->isLinked(); }));
    // Set before the send, so the handler turns down the first message. The send call itself still
    // returns true: it only says that the message went out, and the refusal comes later through
    // didSend with its own code.
    watchSeen.take = false;
    ASSERT_TRUE(phone->send("svc.none", "m-1", note("x"), 0));
    ASSERT_TRUE(pvtest::waitUntil([&] { return !phoneSeen.seenResults().empty(); }));
    EXPECT_EQ(phoneSeen.seenResults(), (std::vector<std::tuple<std::string, bool, long>>{
                                           {"m-1", false, kPVCompanionErrorNoReceiver}}));
}

TEST_F(PVCompanionLinkTests, ThePhoneTriesAgainUntilTheWatchListensAndRefusesSendsMeanwhile) {
    connectAsPhone();
    // Lets the first connection attempt run and fail, as nothing listens on the socket yet.
    pvtest::drain();
    EXPECT_FALSE(phone->isLinked());
    PVError error;
    // Without a link the send is refused on the spot with an error, not queued until the watch
    // appears.
    EXPECT_FALSE(phone->send("svc", "m-1", note("x"), 0, &error));
    EXPECT_EQ(error.code, kPVCompanionErrorNotLinked);

    listenAsWatch();
    // The retry waits on the virtual clock, so the phone does not try again until the test moves
    // time by the retry interval.
    clock.advance(PVCompanionLink::kRetrySeconds);
    EXPECT_TRUE(pvtest::waitUntil([&] { return watch->isLinked() && phone->isLinked(); }));
}

TEST_F(PVCompanionLinkTests, WhenThePhoneStopsTheWatchGoesDownAndTakesTheNextPhone) {
    listenAsWatch();
    connectAsPhone();
    ASSERT_TRUE(pvtest::waitUntil([&] { return watch->isLinked() && phone->isLinked(); }));

    // A second phone while one is linked is sent away.
    Recorder secondSeen;
    // Has its own recorder and takes the same path as the first phone, so the watch must choose
    // between them. It keeps the one already linked.
    auto second =
        PVCompanionLink::connect(PVCompanionLink::socketPathInRoot(watchRoot.path()), secondSeen.handlers());
    EXPECT_TRUE(pvtest::waitUntil(
        [&] { return log.contains("#Companion link refused: a phone is linked already"); }));
    EXPECT_FALSE(second->isLinked());
    // Closed before the first phone goes, so that it cannot try again and take the place the test
    // means for the new phone below.
    second->close();
    pvtest::drain();

    phone->close();
    EXPECT_TRUE(pvtest::waitUntil([&] { return !watch->isLinked(); }));
    EXPECT_EQ(watchSeen.seenChanges(), (std::vector<bool>{true, false}));
    // The end that closes the link also gets a linkChanged(false), not only the end that was left.
    EXPECT_EQ(phoneSeen.seenChanges(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(log.contains("#Companion link down (watch end)"));

    connectAsPhone();
    EXPECT_TRUE(pvtest::waitUntil([&] { return watch->isLinked(); }));
    // The same watch object links again without listening anew; its list grows from true, false to
    // true, false, true.
    EXPECT_EQ(watchSeen.seenChanges(), (std::vector<bool>{true, false, true}));
}

// A phone of bare IPC that says nothing: the watch says no hello to it (its hello carries the device's
// identifiers), closes it after kHelloSeconds and then takes the next phone.
TEST_F(PVCompanionLinkTests, ASilentPeerHearsNoHelloAndIsClosedSoTheNextPhoneLinks) {
    listenAsWatch();
    // Shared with the handler, whose last event comes after the cancel.
    struct Seen {
        std::mutex mutex;
        int frames = 0;
        bool closed = false;
    };
    // Held by the handler as well as the test, so an event delivered after the test function has
    // returned still has somewhere to write.
    auto seen = std::make_shared<Seen>();
    auto frames = [seen] {
        std::lock_guard lock(seen->mutex);
        return seen->frames;
    };
    auto closed = [seen] {
        std::lock_guard lock(seen->mutex);
        return seen->closed;
    };
    PVIPCConnectionRef silent =
        PVIPCConnection::createForSocketPath(PVCompanionLink::socketPathInRoot(watchRoot.path()));
    silent->setTargetQueue(PVDispatchQueue::createSerial("SilentPhone"));
    silent->setEventHandler([seen](const PVIPCEvent& event) {
        std::lock_guard lock(seen->mutex);
        if (event.type == PVIPCEventType::Message)
            ++seen->frames;
        else if (event.type == PVIPCEventType::Error)
            seen->closed = true;
    });
    silent->resume();
    // Lets the watch accept the connection before time moves, so that its hello timeout counts
    // from the present virtual time.
    pvtest::drain();
    // Stops one second short of the limit. With the 10 s named in the log line below, this is
    // second 9: the peer must still be connected and must have received nothing.
    clock.advance(PVCompanionLink::kHelloSeconds - 1);
    EXPECT_EQ(frames(), 0) << "no hello to a peer that said none";
    EXPECT_FALSE(closed());
    // The last second reaches the limit exactly, and the watch closes the connection.
    clock.advance(1);
    EXPECT_TRUE(pvtest::waitUntil(closed));
    EXPECT_TRUE(log.contains("#Companion closing the link to pid "));
    EXPECT_TRUE(log.contains(": no hello within 10 s"));
    // A peer that never said hello was never a link, so neither its arrival nor its closing is
    // reported through linkChanged.
    EXPECT_TRUE(watchSeen.seenChanges().empty());
    EXPECT_EQ(frames(), 0);
    silent->cancel();

    connectAsPhone();
    EXPECT_TRUE(pvtest::waitUntil([&] { return watch->isLinked() && phone->isLinked(); }));
}

namespace {

// Another process of our user that keeps `connections` connections to the watch open and says nothing
// on them, connecting again at once whenever one is closed, until the test lets it go; each close it
// tells on a pipe (`dropped`). The test process has threads, so the child makes async-signal-safe calls
// only.
struct SilentReconnector {
    // Sizes the fixed array in run(), which must not allocate after the fork. Larger requests are
    // cut down to this number.
    static constexpr int kMaxConnections = 8;
    pid_t pid = -1;
    // Tells the child to end: nothing is ever written, the parent just closes its write end. That
    // also happens when the test process dies, so the child does not stay behind.
    int stop[2] = {-1, -1};
    int drops[2] = {-1, -1};

    SilentReconnector(const std::string& socketPath, int connections) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because the copy below also takes the terminating zero.
        EXPECT_LT(socketPath.size(), sizeof address.sun_path);
        memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        EXPECT_EQ(pipe2(stop, O_CLOEXEC), 0);
        // Non-blocking at both ends: dropped() must return when there is nothing to read, and the
        // child must not hang on a full pipe when the test reads slowly.
        EXPECT_EQ(pipe2(drops, O_CLOEXEC | O_NONBLOCK), 0);
        pid = fork();
        if (pid == 0) {
            // The child has to give up its own copy of the write end; while it held one, the
            // parent's close would never show as a hang-up in poll().
            close(stop[1]);
            close(drops[0]);
            // Leaves by _exit, so the exit handlers and buffered output copied from the test
            // process do not run a second time in the child.
            _exit(run(address, stop[0], drops[1], std::min(connections, kMaxConnections)));
        }
        close(stop[0]);
        close(drops[1]);
    }
    ~SilentReconnector() {
        // Must come before waitpid: the child ends only when it sees this pipe close, and waiting
        // first would block for good.
        close(stop[1]);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        close(drops[0]);
    }
    // Whether the watch has closed one of its connections since the last call.
    bool dropped() {
        char bytes[256];
        bool any = false;
        // Ends on -1 when the pipe is empty and on 0 when the child has gone.
        while (read(drops[0], bytes, sizeof bytes) > 0)
            any = true;
        return any;
    }

    // Returns -1 on failure whether the socket or the connect failed; run() leaves that slot empty
    // and tries it again on its next pass.
    static int connectTo(const sockaddr_un& address) {
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The child's whole life. Its result becomes the exit status: 0 when told to stop, 2 when poll
    // fails for a reason other than a signal.
    static int run(const sockaddr_un& address, int stopFd, int dropFd, int connections) {
        // Slot 0 watches the stop pipe and slots 1 to `connections` hold the sockets. An empty
        // slot has the descriptor -1, which poll ignores, so the array needs no compacting.
        pollfd fds[kMaxConnections + 1];
        fds[0] = {stopFd, POLLIN, 0};
        for (int i = 1; i <= connections; ++i)
            fds[i] = {-1, POLLIN, 0};
        for (;;) {
            for (int i = 1; i <= connections; ++i)
                if (fds[i].fd < 0)
                    fds[i].fd = connectTo(address);
            // The 10 ms limit brings the loop round to refill empty slots even when no descriptor
            // reports anything; otherwise a refused connect might never be tried again.
            if (poll(fds, nfds_t(connections + 1), 10) < 0 && errno != EINTR)
                return 2;
            if (fds[0].revents)
                return 0;
            // Readable counts as closed too, because end of file shows as POLLIN and the watch
            // sends no hello to a peer that has not said one.
            for (int i = 1; i <= connections; ++i)
                if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    close(fds[i].fd); // closed by the watch: say nothing, and come again
                    fds[i].fd = -1;
                    (void)!write(dropFd, "x", 1);
                }
        }
    }
};

} // namespace

// A program of our user that reconnects silently each time it is dropped, with more connections than
// the watch keeps for peers that have not said hello: the phone, which says hello, still links each
// time it comes, at once (the clock does not move, so no silent place times out meanwhile).
TEST_F(PVCompanionLinkTests, ASilentProgramThatReconnectsWhenDroppedDoesNotKeepThePhoneOut) {
    listenAsWatch();
    // Eight connections against the four places the watch keeps for waiting peers, so there are
    // always connections left over that push for a place.
    SilentReconnector silent(PVCompanionLink::socketPathInRoot(watchRoot.path()), 8);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Every place it may hold is taken once the watch sends one of its connections away.
        silent.dropped();
        // The call before this one throws away closes told earlier, so the wait ends only on a
        // close that is new in this round.
        ASSERT_TRUE(pvtest::waitUntil([&] { return silent.dropped(); }));
        connectAsPhone();
        ASSERT_TRUE(pvtest::waitUntil([&] { return watch->isLinked() && phone->isLinked(); }));
        // The phone leaves and the watch is seen unlinked before the next round, so that each
        // round has to link from nothing.
        phone->close();
        ASSERT_TRUE(pvtest::waitUntil([&] { return !watch->isLinked(); }));
    }
    // Its refusals are its own lines, against its budget; the first ones are in the log.
    EXPECT_TRUE(log.contains("#Companion link refused: 4 peers wait to say hello already"));
    // The line names the child's pid: the watch counts waiting places per process and makes room
    // by closing a connection of the one that holds them all.
    EXPECT_TRUE(log.contains("#Companion closing the link to pid " + std::to_string(silent.pid) +
                             ": it holds 4 of the places of peers that have not said hello, and pid "));
    // Shows that the phone got in because a waiting connection was closed for it, not because one
    // ran into the hello timeout.
    EXPECT_FALSE(log.contains("no hello within"));
}

TEST_F(PVCompanionLinkTests, ALostLinkFailsWhatWasNotAcknowledgedAndThePhoneLinksAgain) {
    BareWatch bare;
    connectAsPhone();
    pvtest::drain();
    // A hello with nothing but its kind is enough to link; the device fields may be missing.
    bare.send(frame({{"Kind", PVString::create("Hello")}}));
    ASSERT_TRUE(pvtest::waitUntil([&] { return phone->isLinked(); }));
    // Accepted for sending, but the bare watch never acknowledges it, so no result may appear
    // until the link is lost.
    ASSERT_TRUE(phone->send("svc", "m-1", note("x"), 0));
    pvtest::drain();
    EXPECT_TRUE(phoneSeen.seenResults().empty());

    bare.hangUp();
    EXPECT_TRUE(pvtest::waitUntil([&] { return !phone->isLinked(); }));
    // The message left open gets exactly one result, a failure with the link-lost code, so a
    // sender is not left waiting.
    EXPECT_EQ(phoneSeen.seenResults(),
              (std::vector<std::tuple<std::string, bool, long>>{{"m-1", false, kPVCompanionErrorLinkLost}}));
    EXPECT_EQ(phoneSeen.seenChanges(), (std::vector<bool>{true, false}));

    // A lost link is tried again after the same interval as a first connect that failed.
    clock.advance(PVCompanionLink::kRetrySeconds);
    bare.send(frame({{"Kind", PVString::create("Hello")}}));
    EXPECT_TRUE(pvtest::waitUntil([&] { return phone->isLinked(); }));
}

TEST_F(PVCompanionLinkTests, AMalformedFrameClosesTheLinkWithALogLine) {
    // In the four longer cases one field is wrong and the others are right, so the reason must
    // name that field: a missing service, a priority of 1.5, a string as message, and the number 1
    // where a boolean is needed. The first text of each pair is matched against the log, so it has
    // to equal the decoder's reason word for word.
    const std::vector<std::pair<const char*, PVDictionary::Map>> cases{
        {"no kind", {{"ID", PVString::create("a")}}},
        {"unknown kind", {{"Kind", PVString::create("Reboot")}}},
        {"bad service",
         {{"Kind", PVString::create("Message")},
          {"ID", PVString::create("a")},
          {"Priority", PVNumber::createSInt32(0)},
          {"Message", note("x")}}},
        {"bad priority",
         {{"Kind", PVString::create("Message")},
          {"Service", PVString::create("s")},
          {"ID", PVString::create("a")},
          {"Priority", PVNumber::createDouble(1.5)},
          {"Message", note("x")}}},
        {"bad message",
         {{"Kind", PVString::create("Message")},
          {"Service", PVString::create("s")},
          {"ID", PVString::create("a")},
          {"Priority", PVNumber::createSInt32(0)},
          {"Message", PVString::create("x")}}},
        {"bad success",
         {{"Kind", PVString::create("Ack")},
          {"ID", PVString::create("a")},
          {"Success", PVNumber::createSInt32(1)},
          {"Code", PVNumber::createSInt32(0)}}},
    };
    BareWatch bare;
    connectAsPhone();
    for (const auto& [why, map] : cases) {
        SCOPED_TRACE(why);
        // Cleared for each case, so that the line found below was written for this frame and not
        // for an earlier one.
        log.clear();
        // Brings the phone back after the previous case closed its link; the hello below waits for
        // that new connection.
        clock.advance(PVCompanionLink::kRetrySeconds);
        bare.send(frame({{"Kind", PVString::create("Hello")}}));
        ASSERT_TRUE(pvtest::waitUntil([&] { return phone->isLinked(); }));
        bare.send(frame(map));
        EXPECT_TRUE(pvtest::waitUntil([&] { return !phone->isLinked(); }));
        // The phone has closed its end, but this side still holds the old peer. Without dropping
        // it, the next case would send its hello into a dead connection.
        bare.hangUp();
        EXPECT_TRUE(log.contains(std::string("#Companion Malformed link frame (") + why + ")"));
    }
    // No malformed message reached the incoming handler, not even in part.
    EXPECT_EQ(phoneSeen.seenIncoming(), 0u);
}

TEST_F(PVCompanionLinkTests, AMessageBeforeHelloClosesTheLink) {
    BareWatch bare;
    connectAsPhone();
    pvtest::drain();
    // All the fields are valid here, so the missing hello is the only reason left to refuse the
    // frame.
    bare.send(frame({{"Kind", PVString::create("Message")},
                     {"Service", PVString::create("s")},
                     {"ID", PVString::create("a")},
                     {"Priority", PVNumber::createSInt32(0)},
                     {"Message", note("x")}}));
    EXPECT_TRUE(pvtest::waitUntil(
        [&] { return log.contains("#Companion Malformed link frame (a message before hello)"); }));
    EXPECT_FALSE(phone->isLinked());
    EXPECT_EQ(phoneSeen.seenIncoming(), 0u);
}

namespace {

// Records what the companion service tells its delegate. Calls arrive on the delegate's queue
// while the test thread reads, so the fields are used under the mutex.
struct ServiceDelegate : PVCompanionServiceDelegate {
    std::mutex mutex;
    std::vector<bool> nearby;
    std::vector<std::pair<std::string, bool>> results;
    std::vector<std::string> from;
    void companionIncomingMessage(const PVDictionaryRef&, const std::string& fromID) override {
        std::lock_guard lock(mutex);
        from.push_back(fromID);
    }
    void companionDidSend(const std::string& identifier, bool success,
                          const std::optional<PVError>&) override {
        std::lock_guard lock(mutex);
        results.emplace_back(identifier, success);
    }
    void companionNearbyDevicesChanged(const std::vector<PVCompanionDevice>& devices) override {
        std::lock_guard lock(mutex);
        // Reduces a report to one bool: true only for exactly one device that is both the default
        // paired one and nearby. An empty list therefore counts as not nearby.
        nearby.push_back(devices.size() == 1 && devices[0].isDefaultPairedDevice && devices[0].isNearby);
    }
};

} // namespace

// The process's paired-device messaging over the link: nearby is linked, delivery results are the
// peer's acknowledgements, a lost link reports not nearby.
TEST_F(PVCompanionLinkTests, TheServiceBackendFollowsTheLink) {
    listenAsWatch();
    pvtest::TemporaryRoot phoneRoot;
    auto queue = PVDispatchQueue::createSerial("PVCompanionLinkTests.delegate");
    auto service = PVCompanionService::open("com.veltrix.test.stream");
    auto delegate = std::make_shared<ServiceDelegate>();
    // Delegate calls go through a serial queue, so they arrive one at a time and in the order they
    // were posted.
    service->setDelegate(delegate, [queue](PVBlock block) { queue->async(std::move(block)); });
    std::vector<bool> observed;
    std::mutex observedMutex;
    // The observer captures locals by reference, so it must be removed before this test returns,
    // as its last lines do.
    PVCompanionLinkBackend::setLinkObserver([&](bool linked) {
        std::lock_guard lock(observedMutex);
        observed.push_back(linked);
    });
    PVCompanionLinkBackend::connect(PVCompanionLink::socketPathInRoot(watchRoot.path()));
    ASSERT_TRUE(pvtest::waitUntil([&] { return PVCompanionLinkBackend::isLinked() && watch->isLinked(); }));
    ASSERT_EQ(service->devices().size(), 1u);
    EXPECT_EQ(service->devices()[0].identifier, "paired-watch");
    EXPECT_TRUE(service->devices()[0].isNearby);
    EXPECT_EQ(service->devices()[0].serialNumber, "SN801SIM001") << "the serial number its hello gave";

    std::string identifier;
    PVError error;
    // The service makes up the identifier and hands it back; the delivery result further down must
    // carry the same one.
    ASSERT_TRUE(service->sendMessage(note("hello watch"), 1, nullptr, &identifier, &error))
        << error.description;
    ASSERT_TRUE(watch->send("com.veltrix.test.stream", "w-1", note("hello phone"), 0));
    // Waits for both directions before the counts are checked, as the two messages are
    // acknowledged independently.
    ASSERT_TRUE(pvtest::waitUntil([&] {
        std::lock_guard lock(delegate->mutex);
        return watchSeen.seenResults().size() == 1 && delegate->results.size() == 1;
    }));
    ASSERT_EQ(watchSeen.seenIncoming(), 1u);
    EXPECT_EQ(watchSeen.incoming[0].first, "com.veltrix.test.stream");
    EXPECT_EQ(watchSeen.seenResults(), (std::vector<std::tuple<std::string, bool, long>>{{"w-1", true, 0}}));

    watch->close();
    ASSERT_TRUE(pvtest::waitUntil([&] { return !PVCompanionLinkBackend::isLinked(); }));
    pvtest::drain();
    {
        std::lock_guard lock(delegate->mutex);
        EXPECT_EQ(delegate->results, (std::vector<std::pair<std::string, bool>>{{identifier, true}}));
        EXPECT_EQ(delegate->from, std::vector<std::string>{"paired-watch"});
        ASSERT_FALSE(delegate->nearby.empty());
        // The first report may come before the link is up and say not nearby; in that case a later
        // one has to follow. The last report must be not nearby, since the watch has closed by
        // then.
        EXPECT_TRUE(delegate->nearby.front() || delegate->nearby.size() > 1);
        EXPECT_FALSE(delegate->nearby.back());
    }
    // The device stays in the list after the link is lost; only its nearby state changes.
    EXPECT_FALSE(service->devices()[0].isNearby);
    {
        std::lock_guard lock(observedMutex);
        EXPECT_EQ(observed, (std::vector<bool>{true, false}));
    }
    PVError down;
    EXPECT_FALSE(service->sendMessage(note("x"), 1, nullptr, &identifier, &down));
    EXPECT_EQ(down.code, kPVCompanionErrorNotLinked);
    // Stops the backend, removes the observer and then drains, in this order, so that nothing
    // still queued calls into the locals the observer captured.
    PVCompanionLinkBackend::stop();
    PVCompanionLinkBackend::setLinkObserver(nullptr);
    pvtest::drain();
}
