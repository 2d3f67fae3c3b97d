/*
 * These tests run a real proxy between a service and a client, each with a silo of its own, and
 * check where and whether calls, replies and callbacks arrive. A call on the proxy is queued to
 * the service silo, a reply comes back on the silo of the registered delegate, and callbacks
 * travel through a return address that the service stores. The test objects record what they
 * receive and whether they ran on their own silo. Calls are asynchronous except syncget, so a test
 * must drain the queues before it reads results.
 */
#include "Shared/Intersilo/Runtime/Tests/Fixtures/QJIntersiloTestProtocol.h"

#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/Runtime/QJCallbackDropNullDelegate.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/Tests/QJIntersiloTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

// The cast is unchecked, so the silo must be a QJDispatchSilo; the fixture creates both of its
// silos that way.
bool runsOn(const QJSiloRef& silo) {
    return std::static_pointer_cast<QJDispatchSilo>(silo)->queue()->isCurrent();
}

// Plays the recipient. The startThing, fetchCountWithReply and syncgetCount methods note whether
// they ran on the service silo, while registerClient keeps the addresses that tellClients later
// uses.
class TestService : public QJIntersiloProxyDelegateProtocol, public QJIntersiloTestProtocol {
public:
    explicit TestService(QJSiloRef silo) : fSilo(std::move(silo)) {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

    void startThing(int32_t count, std::string name) override {
        // The list is also read through started() from the test's thread, possibly while the silo
        // is still working, so both sides take the lock.
        std::lock_guard<std::mutex> guard(fLock);
        // The flag is sticky: once a call has run elsewhere it stays false, so one check at the
        // end covers all the calls before it.
        fOnSilo = fOnSilo && runsOn(fSilo);
        fStarted.push_back(name + ":" + std::to_string(count));
    }
    void fetchCountWithReply(QJReply<void(int32_t, std::string)> reply) override {
        fOnSilo = fOnSilo && runsOn(fSilo);
        // Answers with 41, and with 42 as well when a second reply is asked for, so a test can
        // tell the two apart and see their order.
        reply(fCount, "first");
        if (fReplyTwice)
            reply(fCount + 1, "second");
    }
    int32_t syncgetCount() override {
        fOnSilo = fOnSilo && runsOn(fSilo);
        return fCount;
    }
    void registerClient(std::shared_ptr<QJIntersiloTestClientProtocol> client) override {
        // Holding the address strongly lets callbacks be sent long after this call has returned,
        // even after the test has released the proxy.
        fClients.push_back(std::move(client));
    }
    void tellClients(int32_t value) override {
        for (auto& client : fClients)
            client->onValue(value);
    }
    void touchRecord(QJIntersiloTestRecord record, double weight) override {
        // The weight is cut to a whole number, so the label "box" with 2.0 becomes "box/2".
        fRecordLabel = record.label + "/" + std::to_string(static_cast<int>(weight));
    }

    std::vector<std::string> started() {
        // Returns a copy made under the lock, so the caller can inspect it while more calls
        // arrive.
        std::lock_guard<std::mutex> guard(fLock);
        return fStarted;
    }

    QJSiloRef fSilo;
    // Atomic because tests switch validity from their own thread while messages wait or run on the
    // silo.
    std::atomic<bool> fValid{true};
    std::atomic<bool> fOnSilo{true};
    int32_t fCount = 41;
    bool fReplyTwice = false;
    std::vector<std::shared_ptr<QJIntersiloTestClientProtocol>> fClients;
    std::string fRecordLabel;
    std::mutex fLock;
    std::vector<std::string> fStarted;
};

// Plays the caller's side. Its values have no lock, so they are to be read only after the queues
// have been drained.
class TestClient : public QJIntersiloProxyDelegateProtocol, public QJIntersiloTestClientProtocol {
public:
    explicit TestClient(QJSiloRef silo) : fSilo(std::move(silo)) {}
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }
    void onValue(int32_t value) override {
        fOnSilo = fOnSilo && runsOn(fSilo);
        fValues.push_back(value);
    }
    QJSiloRef fSilo;
    std::atomic<bool> fValid{true};
    std::atomic<bool> fOnSilo{true};
    std::vector<int32_t> fValues;
};

class QJIntersiloProxyTests : public ::testing::Test {
protected:
    void SetUp() override {
        // The selectors go into the table before the proxy exists, so no call can meet a missing
        // one. This runs again for every test, which is allowed because registering the same
        // protocol twice keeps the existing entries.
        QJIntersiloInterface::sharedInterface().extendSelectorInfoWithProtocol(
            QJIntersiloTestProtocol::protocolDescriptor(),
            {&QJIntersiloServiceProtocol::protocolDescriptor(),
             &QJIntersiloClientProtocol::protocolDescriptor()});
        QJIntersiloInterface::sharedInterface().extendSelectorInfoWithProtocol(
            QJIntersiloTestClientProtocol::protocolDescriptor(),
            {&QJIntersiloClientProtocol::protocolDescriptor()});
        fService = std::make_shared<TestService>(fServiceSilo);
        fClient = std::make_shared<TestClient>(fClientSilo);
        // The proxy does not keep the service alive; the syncget test relies on this when it drops
        // the fixture's pointer. No delegate is registered here, so each test chooses whether and
        // when to do it.
        fProxy =
            QJIntersiloProxy::proxyForRecipientObject<QJIntersiloTestProtocol, QJIntersiloTestClientProtocol>(
                fService, fServiceSilo, "QJIntersiloTest");
    }
    // Lets work still queued on the silos finish before the fixture's members are destroyed.
    void TearDown() override { pvtest::drain(); }

    // Runs block on the client's silo, as the client would.
    void onClient(PVBlock block) {
        // Because the queues are drained before this returns, the block and any reply handler made
        // in it may capture the test's locals by reference.
        fClientSilo->async(std::move(block));
        pvtest::drain();
    }

    // The silos are declared first, so they exist before the objects that use them and the fixture
    // lets go of them last.
    QJSiloRef fServiceSilo = QJDispatchSilo::create("ProxyTestServiceSilo");
    QJSiloRef fClientSilo = QJDispatchSilo::create("ProxyTestClientSilo");
    std::shared_ptr<TestService> fService;
    std::shared_ptr<TestClient> fClient;
    std::shared_ptr<QJIntersiloTestProtocol> fProxy;
};

} // namespace

TEST_F(QJIntersiloProxyTests, AsyncCallsRunOnTheRecipientSiloInOrder) {
    for (int i = 0; i < 3; ++i)
        fProxy->startThing(i, "thing");
    pvtest::drain();
    // The exact list checks both that nothing was lost and that the order of the calls was kept.
    EXPECT_EQ(fService->started(), (std::vector<std::string>{"thing:0", "thing:1", "thing:2"}));
    EXPECT_TRUE(fService->fOnSilo);
}

TEST_F(QJIntersiloProxyTests, AsyncCallFromTheRecipientSiloIsQueuedNotRunInline) {
    // Starts as true, so the test also fails if the block never runs. Inside the block the silo is
    // busy, so the new call waits behind it and the list is still empty when it is read.
    bool ranInline = true;
    fServiceSilo->async([&] {
        fProxy->startThing(1, "later");
        ranInline = !fService->started().empty();
    });
    pvtest::drain();
    EXPECT_FALSE(ranInline);
    EXPECT_EQ(fService->started().size(), 1u);
}

TEST_F(QJIntersiloProxyTests, ReplyRunsOnTheCallersSiloEachTimeItIsCalled) {
    // A reply needs a silo to arrive on, which comes from this registration; without it the call
    // below would stop the process.
    fProxy->registerDelegate(fClient, fClientSilo);
    fService->fReplyTwice = true;
    std::vector<std::string> answers;
    bool onClientSilo = true;
    onClient([&] {
        fProxy->fetchCountWithReply([&](int32_t count, std::string which) {
            onClientSilo = onClientSilo && runsOn(fClientSilo);
            answers.push_back(which + std::to_string(count));
        });
    });
    // One call gives two answers, 41 and then 42, and both reach the handler in the order they
    // were sent.
    EXPECT_EQ(answers, (std::vector<std::string>{"first41", "second42"}));
    EXPECT_TRUE(onClientSilo);
    EXPECT_TRUE(fService->fOnSilo);
}

TEST_F(QJIntersiloProxyTests, ReplyIsDroppedWhenTheCallerIsInvalidOrGone) {
    fProxy->registerDelegate(fClient, fClientSilo);
    int replies = 0;
    // Hold the service silo so that the caller changes before the reply is sent.
    std::promise<void> release;
    // The shared future is copied into the block, which then waits without referring to a local.
    // Everything queued behind it stays put until the promise is set.
    auto gate = release.get_future().share();
    fServiceSilo->async([gate] { gate.wait(); });
    fProxy->fetchCountWithReply([&](int32_t, std::string) { ++replies; });
    // Must come before the release. Otherwise the service could answer while the caller is still
    // valid, and the count would depend on timing.
    fClient->setValid(false);
    release.set_value();
    pvtest::drain();
    EXPECT_EQ(replies, 0);

    // Made valid again so that the second half can fail only through the caller's lifetime.
    fClient->setValid(true);
    std::promise<void> release2;
    auto gate2 = release2.get_future().share();
    fServiceSilo->async([gate2] { gate2.wait(); });
    fProxy->fetchCountWithReply([&](int32_t, std::string) { ++replies; });
    fClient.reset(); // the reply route holds the caller only weakly
    release2.set_value();
    pvtest::drain();
    EXPECT_EQ(replies, 0);
}

TEST_F(QJIntersiloProxyTests, NullReplyMeansNoReply) {
    // No delegate is needed when no answer is wanted.
    fProxy->fetchCountWithReply(nullptr);
    pvtest::drain();
    EXPECT_TRUE(fService->fOnSilo);
}

TEST_F(QJIntersiloProxyTests, ReplyWithoutRegisteredDelegateStopsTheProcess) {
    // The reply is not null this time and no delegate is registered, so there is no silo to send
    // the answer to.
    QJ_EXPECT_ASSERT(fProxy->fetchCountWithReply([](int32_t, std::string) {}),
                     "Silo is necessary for reply delivery");
}

TEST_F(QJIntersiloProxyTests, DelegateMayBeRegisteredOnce) {
    fProxy->registerDelegate(fClient, fClientSilo);
    // Repeating the very same delegate and silo is refused too, not only a change to another one.
    QJ_EXPECT_ASSERT(fProxy->registerDelegate(fClient, fClientSilo),
                     "Once registered, delegate may not be changed");
    auto other = std::make_shared<TestClient>(fServiceSilo);
    QJ_EXPECT_ASSERT(fProxy->registerDelegate(other, fServiceSilo),
                     "Once registered, delegate may not be changed");
}

TEST_F(QJIntersiloProxyTests, ReturnAddressIsReplacedByThePeerHalf) {
    fProxy->registerDelegate(fClient, fClientSilo);
    // Both forms stand for the registered delegate: null as a shorthand, or the delegate itself.
    // Each is turned into an address, so the service ends up with two entries.
    fProxy->registerClient(nullptr); // the placeholder
    fProxy->registerClient(fClient); // the registered delegate itself
    pvtest::drain();
    ASSERT_EQ(fService->fClients.size(), 2u);
    for (const auto& address : fService->fClients) {
        ASSERT_NE(address, nullptr);
        // Casting to const void* gives the start of the complete object, so whole objects are
        // compared even though the two pointers may refer to different base parts.
        EXPECT_NE(dynamic_cast<const void*>(address.get()), dynamic_cast<const void*>(fClient.get()));
    }
    fProxy->tellClients(5);
    pvtest::drain();
    // The service tells each stored address once. Both lead to the same client, so the value 5
    // arrives twice.
    EXPECT_EQ(fClient->fValues, (std::vector<int32_t>{5, 5}));
    EXPECT_TRUE(fClient->fOnSilo);
}

// A caller that serves no callbacks: its replies arrive on its silo while the delegate is valid, and none
// once it is invalid.
TEST_F(QJIntersiloProxyTests, ADropNullDelegateGetsRepliesOnlyWhileValid) {
    auto delegate = std::make_shared<QJCallbackDropNullDelegate>();
    EXPECT_FALSE(delegate->valid()) << "invalid until its owner sets it";
    delegate->setValid(true);
    fProxy->registerDelegate(delegate, fClientSilo);
    int replies = 0;
    bool onClientSilo = true;
    onClient([&] {
        fProxy->fetchCountWithReply([&](int32_t count, std::string) {
            // Adds 1 only when the count is the expected 41, so a reply with a wrong value would
            // leave the total at 0.
            replies += count == 41;
            onClientSilo = onClientSilo && runsOn(fClientSilo);
        });
    });
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(onClientSilo);
    delegate->setValid(false);
    // This handler counts any reply at all, so a total that stays at 1 means that none arrived.
    onClient([&] { fProxy->fetchCountWithReply([&](int32_t, std::string) { ++replies; }); });
    EXPECT_EQ(replies, 1);
}

TEST_F(QJIntersiloProxyTests, ReturnAddressMustBeTheRegisteredDelegate) {
    QJ_EXPECT_ASSERT(fProxy->registerClient(fClient),
                     "A delegate must be set before sending messages with byref return address parameters");
    fProxy->registerDelegate(fClient, fClientSilo);
    // It lives on the same silo as the registered client, so it is refused for being another
    // object and not for its silo.
    auto stranger = std::make_shared<TestClient>(fClientSilo);
    QJ_EXPECT_ASSERT(fProxy->registerClient(stranger),
                     "The object passed to byref return address parameters MUST BE the registered delegate");
}

TEST_F(QJIntersiloProxyTests, CallbacksAreDroppedOnceTheRecipientHalfIsReleased) {
    fProxy->registerDelegate(fClient, fClientSilo);
    fProxy->registerClient(nullptr);
    pvtest::drain();
    // The service still holds the address it was given, but the proxy behind it is gone. The
    // callback is therefore sent straight from the service object, and it must end without
    // reaching the client.
    fProxy.reset();
    fService->tellClients(9);
    pvtest::drain();
    EXPECT_TRUE(fClient->fValues.empty());
}

TEST_F(QJIntersiloProxyTests, CallbacksBeforeTheInitiatorRegisteredAreDropped) {
    // A return address sent before registration cannot be: the assertion above. Here the service got
    // its address from a registered caller whose delegate then went away.
    fProxy->registerDelegate(fClient, fClientSilo);
    fProxy->registerClient(nullptr);
    pvtest::drain();
    // Drops the last strong reference to the client, since the registration does not keep it
    // alive. No client remains to inspect, so the test passes by getting through the callback and
    // the drain.
    fClient.reset();
    fService->tellClients(3);
    pvtest::drain();
    SUCCEED();
}

TEST_F(QJIntersiloProxyTests, InvalidTargetDropsMessagesQueuedBeforehand) {
    std::promise<void> release;
    auto gate = release.get_future().share();
    fServiceSilo->async([gate] { gate.wait(); });
    // Queued while the service is still valid, so the empty list at the end shows that validity is
    // looked at on delivery and not only when the call is made.
    fProxy->startThing(1, "queued");
    fService->setValid(false); // retired while the message waits
    release.set_value();
    pvtest::drain();
    EXPECT_TRUE(fService->started().empty());
    // A call made after the service was retired is dropped in the same way, without an error to
    // the caller.
    fProxy->startThing(2, "after");
    pvtest::drain();
    EXPECT_TRUE(fService->started().empty());
}

TEST_F(QJIntersiloProxyTests, SyncgetReturnsTheResultOrZero) {
    // The result is available at once, with no drain, because the caller waits while the method
    // runs on the service silo.
    EXPECT_EQ(fProxy->syncgetCount(), 41);
    EXPECT_TRUE(fService->fOnSilo);
    fService->setValid(false);
    // The caller of a syncget must get some value, so a dropped call gives zero. It cannot be told
    // from a real count of 0.
    EXPECT_EQ(fProxy->syncgetCount(), 0);
    fService.reset(); // the target is gone
    EXPECT_EQ(fProxy->syncgetCount(), 0);
}

TEST_F(QJIntersiloProxyTests, SyncgetFromTheTargetSiloStopsTheProcess) {
    // The silo would be waiting for work that can start only after the current block ends, so the
    // call stops the process instead of hanging.
    QJ_EXPECT_ASSERT(
        {
            fServiceSilo->async([this] { fProxy->syncgetCount(); });
            pvtest::drain();
        },
        "would deadlock");
}

TEST_F(QJIntersiloProxyTests, RecordArgumentsTravelBoxed) {
    fProxy->touchRecord(QJIntersiloTestRecord{3, "box"}, 2.0);
    pvtest::drain();
    EXPECT_EQ(fService->fRecordLabel, "box/2");
}

TEST_F(QJIntersiloProxyTests, DecodedInvocationsCanBeDispatched) {
    // The protocol type says nothing of the proxy behind it, so the face is found by a cast across
    // the object, which gives null for anything that is not a proxy.
    auto* half = dynamic_cast<QJIntersiloProxyFace*>(fProxy.get());
    ASSERT_NE(half, nullptr);
    // The encoding must equal the registered one or decoding refuses the call. The int64_t 4
    // becomes the int32_t count, giving "replayed:4".
    auto call =
        QJIntersiloInvocation::decode({"startThing:", "v@:i*", {int64_t{4}, std::string("replayed")}});
    ASSERT_TRUE(call.has_value());
    // The invocation is moved in and must not be used afterwards. From here it takes the same
    // queued route as a direct call, hence the drain.
    half->proxy().dispatchInvocation(std::move(*call));
    pvtest::drain();
    EXPECT_EQ(fService->started(), (std::vector<std::string>{"replayed:4"}));
}

TEST_F(QJIntersiloProxyTests, DescriptionRedactsThePeerName) {
    // The silo's name appears in clear, while the name given when the proxy was made in SetUp is
    // replaced by the marker.
    auto& half = dynamic_cast<QJIntersiloProxyFace*>(fProxy.get())->proxy();
    EXPECT_EQ(half.description(),
              "<QJIntersiloProxyToRecipient: peer silo:ProxyTestServiceSilo, peer name:<REDACTED>>");
}
