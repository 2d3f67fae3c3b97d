/*
 * Runs the connection manager service against the simulated companion link and checks both
 * directions: messages that clients send through their proxies, and envelopes or nearby changes
 * that the link delivers. Each client turns what it hears into short strings, and take() hands
 * these over and empties the list, so an expectation covers just what came since the last take().
 * The work is asynchronous, which is why a drain stands between an action and the check of its
 * effect. The link, the roles and the log settings are static state shared by the tests and are
 * put back afterwards.
 */
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"

#include "Daemon/Shared/Streaming/Tests/QJStreamingTestSupport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Core/PVData.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <random>

using streamingtest::envelope;
using streamingtest::StreamingClient;
using Strings = std::vector<std::string>;

namespace {

class QJLocationStreamingConnectionManagerTests : public ::testing::Test {
protected:
    // The link is reset before the service class is registered, so nothing queued or nearby from
    // an earlier test shows up here. The role flags are (phone end, watch end): false, true makes
    // this process the watch, which decides the message types it accepts from the peer.
    void SetUp() override {
        PVCompanionSim::reset();
        QJLocationStreamingConnectionManager::setRolesForTesting(false, true);
        QJLocationStreamingConnectionManager::registerServiceClass();
    }
    // The first drain lets callbacks that are still queued finish while the services exist, and
    // the second lets the retirement itself finish. The roles and the link are cleared last, when
    // no service work is left that could still consult them.
    void TearDown() override {
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJLocationStreamingConnectionManager::clearRolesForTesting();
        PVCompanionSim::reset();
    }
    // A client added through its own proxy.
    std::shared_ptr<QJLocationStreamingConnectionManagerServiceProtocol>
    add(const std::shared_ptr<StreamingClient>& c) {
        auto proxy = fVendor->proxyForService<QJLocationStreamingConnectionManagerServiceProtocol>(
            "QJLocationStreamingConnectionManager");
        EXPECT_TRUE(proxy);
        // The delegate has to be in place before addClient, because the service answers addClient
        // with the current nearby status and that status goes to the delegate. The drain below
        // makes it arrive before add returns, so callers find it in the client's first take().
        proxy->registerDelegate(c, fSilo);
        proxy->addClient(nullptr);
        pvtest::drain();
        // The fixture holds the proxy until the test ends, so a test may ignore the return value
        // and its client still stays connected.
        fProxies.push_back(proxy);
        return proxy;
    }
    QJLocationStreamingMessage request(uint32_t granularity) {
        QJLocationStreamingMessage m;
        m.messageType = kQJLocationStreamingMessageTypeRequestLocation;
        m.payload = PVDictionary::create(
            {{kQJLocationStreamingMessageGranularityKey, PVNumber::createUInt64(granularity)}});
        m.priority = kQJLocationStreamingMessagePriority;
        // The message type passed here comes out as the queue-one identifier in the link's send
        // options. That makes two requests compete for one place in the queue, which the
        // replacement check at the end of the send test depends on.
        m.paircastOptions = QJLocationStreamingMessage::sendOptions(30, true, m.messageType);
        return m;
    }

    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("StreamingClientSilo");
    std::vector<std::shared_ptr<QJLocationStreamingConnectionManagerServiceProtocol>> fProxies;
};

} // namespace

TEST_F(QJLocationStreamingConnectionManagerTests, ClientsStartWithTheCurrentNearbyStatusAndHearOnlyChanges) {
    auto early = std::make_shared<StreamingClient>();
    add(early);
    // After a reset the pair is not nearby, and a new client is told so without any change having
    // happened.
    EXPECT_EQ(early->take(), Strings{"not nearby"});

    PVCompanionSim::setOtherDeviceNearby(true); // not the default pair
    pvtest::drain();
    EXPECT_TRUE(early->take().empty());

    PVCompanionSim::setNearby(true);
    pvtest::drain();
    EXPECT_EQ(early->take(), Strings{"nearby"});
    PVCompanionSim::setOtherDeviceNearby(false); // the pair stays nearby: nobody is told
    pvtest::drain();
    EXPECT_TRUE(early->take().empty());

    auto late = std::make_shared<StreamingClient>();
    add(late);
    // No status change follows this client's arrival, so the string can come only from the
    // greeting in addClient. It shows the status as it is now, not the one at service start.
    EXPECT_EQ(late->take(), Strings{"nearby"});
}

TEST_F(QJLocationStreamingConnectionManagerTests, SendsCarryTheEnvelopeAndReportTheirOutcome) {
    auto client = std::make_shared<StreamingClient>();
    auto proxy = add(client);
    // Discards the initial "not nearby" so that later expectations hold send outcomes alone.
    client->take();

    proxy->sendMessage(request(3));
    pvtest::drain();
    auto pending = PVCompanionSim::pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].priority, 300);
    const PVDictionaryRef sent = pending[0].message;
    EXPECT_EQ(sent->valueForKeyAs<PVString>(kQJLocationStreamingMessageKeyType)->str(),
              kQJLocationStreamingMessageTypeRequestLocation);
    // Starts at a value the envelope must not contain, so a read that left the variable alone
    // could not pass for version 0.
    int32_t version = -1;
    ASSERT_TRUE(sent->valueForKeyAs<PVNumber>(kQJLocationStreamingMessageKeyVersion)->getSInt32(version));
    EXPECT_EQ(version, 0);
    ASSERT_TRUE(sent->valueForKeyAs<PVDictionary>(kQJLocationStreamingMessageKeyPayload));
    EXPECT_EQ(pending[0].options->valueForKeyAs<PVString>(kPVCompanionSendOptionQueueOneIdentifier)->str(),
              kQJLocationStreamingMessageTypeRequestLocation);
    // The outcome is tied to the send by the identifier the link gave it. The client hears the
    // message type again because the service kept the message under that identifier.
    EXPECT_TRUE(PVCompanionSim::acknowledge(pending[0].identifier));
    pvtest::drain();
    EXPECT_EQ(client->take(), Strings{"sent kQJLocationStreamingMessageTypeRequestLocation"});

    // A message without payload travels without the key.
    QJLocationStreamingMessage alive;
    alive.messageType = kQJLocationStreamingMessageTypeAliveAgain;
    proxy->sendMessage(alive);
    pvtest::drain();
    pending = PVCompanionSim::pending();
    // A count of one also shows that the acknowledged request has left the link's queue.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_FALSE(pending[0].message->containsKey(kQJLocationStreamingMessageKeyPayload));
    // A failure reported later by the link carries the error number, here 23, and no "fatal". The
    // refusal below fails during the send itself and is marked fatal.
    PVCompanionSim::fail(pending[0].identifier, kPVCompanionErrorTimedOut);
    pvtest::drain();
    EXPECT_EQ(client->take(), Strings{"failed kQJLocationStreamingMessageTypeAliveAgain 23"});

    // Refused at once: fatal, and nothing kept.
    PVCompanionSim::refuseNextSend(kPVCompanionErrorNotPaired);
    proxy->sendMessage(request(1));
    pvtest::drain();
    EXPECT_EQ(client->take(), Strings{"failed kQJLocationStreamingMessageTypeRequestLocation 1 fatal"});

    // No identifier: nobody is told.
    PVCompanionSim::dropNextIdentifier();
    proxy->sendMessage(request(1));
    pvtest::drain();
    EXPECT_TRUE(client->take().empty());

    // A newer request replaces a queued one; the older one is reported as not delivered.
    proxy->sendMessage(request(1));
    proxy->sendMessage(request(2));
    pvtest::drain();
    // Both requests carry the same queue-one identifier, so the second pushes the first out and
    // one stays pending. The client therefore hears a single failure, number 24, and nothing yet
    // about the newer request.
    EXPECT_EQ(PVCompanionSim::pending().size(), 1u);
    EXPECT_EQ(client->take(), Strings{"failed kQJLocationStreamingMessageTypeRequestLocation 24"});
}

TEST_F(QJLocationStreamingConnectionManagerTests, AResultForAnUnknownIdentifierReachesClientsWithoutMessage) {
    auto client = std::make_shared<StreamingClient>();
    add(client);
    client->take();
    // didSend is called directly, so the call is made on the service's own silo, where it cannot
    // overlap with other service work. sync returns after the block has run, which keeps the
    // captures by reference valid.
    fVendor->getSiloForService("QJLocationStreamingConnectionManager")->sync([&] {
        auto service = std::static_pointer_cast<QJLocationStreamingConnectionManager>(
            fVendor->getServiceWithName("QJLocationStreamingConnectionManager"));
        service->didSend("never-sent", true, std::nullopt);
        service->didSend("", true, std::nullopt); // no identifier: dropped
    });
    pvtest::drain();
    EXPECT_EQ(client->take(), Strings{"sent <none>"});
}

// A client that retires through its proxy hears nothing more; the others still do.
TEST_F(QJLocationStreamingConnectionManagerTests, ARetiredClientHearsNothingMore) {
    auto leaving = std::make_shared<StreamingClient>();
    auto staying = std::make_shared<StreamingClient>();
    auto leavingProxy = add(leaving);
    add(staying);
    leaving->take();
    staying->take();

    // Drained before the next events, so the retirement has taken effect by the time the status
    // changes and the envelope arrives. Otherwise the leaving client might still be on the list.
    leavingProxy->retireClient(nullptr);
    pvtest::drain();
    PVCompanionSim::setNearby(true);
    PVCompanionSim::deliver(QJLocationStreamingConnectionManager::kServiceIdentifier,
                            envelope(kQJLocationStreamingMessageTypeAliveAgain, nullptr, nullptr));
    pvtest::drain();
    EXPECT_TRUE(leaving->take().empty());
    EXPECT_EQ(staying->take(),
              (Strings{"nearby", "received kQJLocationStreamingMessageTypeAliveAgain none"}));
}

// Envelopes from the peer, by role: which reach the clients and which are dropped with what log line.
TEST_F(QJLocationStreamingConnectionManagerTests, IncomingEnvelopesByTypeVersionAndShape) {
    auto client = std::make_shared<StreamingClient>();
    add(client);
    client->take();
    const PVTypeRef zero = PVNumber::createSInt32(0);
    const PVTypeRef payload =
        PVDictionary::create({{kQJLocationStreamingMessageInMotionKey, PVBoolean::trueValue()}});
    // One envelope with the role it arrives at, the strings the client should hear and a piece of
    // text the log must contain. An empty heard list means the envelope is dropped. For a type
    // that the role does not accept, the log gives the version range as -1 to -1, so even version
    // 0 falls outside it.
    struct Case {
        const char* name;
        bool phoneEnd;
        PVDictionaryRef message;
        Strings heard;
        const char* logged;
    } cases[] = {
        {"location at the watch",
         false,
         envelope(kQJLocationStreamingMessageTypeLocation, zero, payload),
         {"received kQJLocationStreamingMessageTypeLocation payload"},
         "#Stream Got message"},
        {"no payload",
         false,
         envelope(kQJLocationStreamingMessageTypeAliveAgain, nullptr, nullptr),
         {"received kQJLocationStreamingMessageTypeAliveAgain none"},
         "#Stream Got message"},
        {"version 1",
         false,
         envelope(kQJLocationStreamingMessageTypeLocation, PVNumber::createSInt32(1), payload),
         {},
         "\"declared version\":1, \"minimum version\":0, \"maximum version\":0"},
        {"request at the watch",
         false,
         envelope(kQJLocationStreamingMessageTypeRequestLocation, zero, payload),
         {},
         "\"minimum version\":-1, \"maximum version\":-1"},
        {"location at the phone",
         true,
         envelope(kQJLocationStreamingMessageTypeLocation, zero, payload),
         {},
         "\"minimum version\":-1, \"maximum version\":-1"},
        {"request at the phone",
         true,
         envelope(kQJLocationStreamingMessageTypeRequestLocation, zero, payload),
         {"received kQJLocationStreamingMessageTypeRequestLocation payload"},
         "#Stream Got message"},
        {"no type",
         false,
         envelope(nullptr, zero, payload),
         {},
         "#Stream Missing message type\", \"message\":{\"kQJLocationStreamingMessageKeyPayload\":"
         "{\"kQJLocationStreamingMessageInMotionKey\":true},\"kQJLocationStreamingMessageKeyVersion\":0}"},
        {"type not text",
         false,
         PVDictionary::create({{kQJLocationStreamingMessageKeyType, zero}}),
         {},
         "#Stream Missing message type"},
        {"version not a number",
         false,
         envelope(kQJLocationStreamingMessageTypeLocation, PVString::create("0"), payload),
         {},
         "#Stream Malformed message dropped"},
        {"fractional version",
         false,
         envelope(kQJLocationStreamingMessageTypeLocation, PVNumber::createDouble(0.5), payload),
         {},
         "#Stream Malformed message dropped"},
        {"payload not a dictionary",
         false,
         envelope(kQJLocationStreamingMessageTypeLocation, zero, PVString::create("x")),
         {},
         "#Stream Malformed message dropped"},
    };
    // A dropped message is logged whole as a private value: shown here to check it is there.
    const bool showedPrivate = PVLogShowPrivate();
    PVLogSetShowPrivate(true);
    for (const Case& c : cases) {
        // The service is already running, so the switch also shows that the role is looked up for
        // each envelope and not fixed when the service starts.
        QJLocationStreamingConnectionManager::setRolesForTesting(c.phoneEnd, !c.phoneEnd);
        // A new capture for each case keeps a line logged by an earlier case from satisfying this
        // one. Several cases expect the same text.
        pvtest::LogCapture log;
        PVCompanionSim::deliver(QJLocationStreamingConnectionManager::kServiceIdentifier, c.message);
        pvtest::drain();
        EXPECT_EQ(client->take(), c.heard) << c.name;
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
    }
    // The flag is process-wide, so the former value is put back for whatever test runs next.
    PVLogSetShowPrivate(showedPrivate);
}

// Random envelopes from the peer: nothing crashes, and only well-formed accepted ones reach clients.
TEST_F(QJLocationStreamingConnectionManagerTests, RandomEnvelopesAreDroppedOrDelivered) {
    auto client = std::make_shared<StreamingClient>();
    add(client);
    client->take();
    // The fixed seed gives the same envelopes on every run, so a failure can be repeated.
    std::mt19937 random(5);
    // Among these values only the first is a message type that the watch accepts, so whatever is
    // delivered must be a location message. The others are wrong classes or numbers outside the
    // accepted version.
    const PVTypeRef values[] = {PVString::create(kQJLocationStreamingMessageTypeLocation),
                                PVString::create("junk"),
                                PVNumber::createSInt32(0),
                                PVNumber::createSInt64(int64_t(1) << 40),
                                PVNumber::createDouble(-1e300),
                                PVBoolean::trueValue(),
                                PVDictionary::create({}),
                                PVData::create("abc", 3)};
    const char* keys[] = {kQJLocationStreamingMessageKeyType, kQJLocationStreamingMessageKeyVersion,
                          kQJLocationStreamingMessageKeyPayload, "other"};
    size_t delivered = 0;
    for (int round = 0; round < 2000; ++round) {
        PVDictionary::Map m;
        // Each key is present in about half the rounds. The type is right in 1 of 16 rounds, and
        // version and payload are each absent or well formed in about 9 of 16, so roughly 40 of
        // the 2000 envelopes should be delivered.
        for (const char* key : keys)
            if (random() % 2)
                m.emplace(key, values[random() % std::size(values)]);
        PVCompanionSim::deliver(QJLocationStreamingConnectionManager::kServiceIdentifier,
                                PVDictionary::create(std::move(m)));
    }
    pvtest::drain();
    for (const std::string& h : client->take()) {
        EXPECT_EQ(h.rfind("received kQJLocationStreamingMessageTypeLocation", 0), 0u) << h;
        ++delivered;
    }
    // Without this the loop above would also pass if every envelope were dropped.
    EXPECT_GT(delivered, 0u);
}
