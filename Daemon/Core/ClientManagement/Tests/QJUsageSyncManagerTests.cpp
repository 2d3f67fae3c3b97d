// The usage sync manager with the client manager and a scripted messaging service: start-up against the
// stored pairing, delivery failures (timed out, replaced, queued for the 300-second retry), received
// usage and the senders it is taken from; and over the simulated companion service, with its own reports.
#include "Daemon/Core/ClientManagement/QJUsageSyncManager.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestSupport.h"

#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Daemon/Shared/Companion/Tests/QJFakePairedPhone.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Companion/PVPairingRegistry.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Testing/PVWaitUntil.h"

#include <random>
#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_usage_sync_manager_tests {

using namespace qjtest;

namespace {

constexpr const char* kUsageUpdate = "kQJUsageSyncMessageUsageUpdateKey";
constexpr const char* kResyncRequest = "kQJUsageSyncMessageResyncRequestKey";
constexpr const char* kResyncResponse = "kQJUsageSyncMessageResyncResponseKey";

// One message the scripted link accepted, taken apart when it was sent. The payload is null for a
// message without a data dictionary, so tests that read into it first check the type.
struct SentMessage {
    std::string identifier;
    std::string type;
    PVDictionaryRef payload;
    PVDictionaryRef options;
};

// Gives "" for a null dictionary, a missing key and a value that is not a string alike, so
// comparing the result with "" also serves to check that a key is absent.
std::string textOf(const PVDictionaryRef& d, const char* key) {
    auto value = d ? d->valueForKeyAs<PVString>(key) : nullptr;
    return value ? value->str() : "";
}
PVDictionaryRef usage(std::initializer_list<std::pair<const char*, double>> times) {
    PVDictionary::Map map;
    for (const auto& [key, time] : times)
        map[key] = PVNumber::createDouble(time);
    return PVDictionary::create(std::move(map));
}
// Builds a message as the phone would send it. A null payload leaves the data key out altogether,
// which is how the tests make a message that has a type but lacks its parameters.
PVDictionaryRef wire(const char* type, PVDictionaryRef payload) {
    PVDictionary::Map map{{"kQJUsageSyncMessageTypeKey", PVString::create(type)}};
    if (payload)
        map["kQJUsageSyncMessageDataKey"] = payload;
    return PVDictionary::create(std::move(map));
}

// Runs a usage sync engine on a silo of its own beside the fixture's client manager, which stays
// on fSilo. The messaging service is replaced by link(), and the stored pairing by a string. The
// engine's callbacks write the members below, so a test reads them after draining or from within
// onEngine().
class UsageSync : public ClientManagerFixture {
protected:
    void TearDown() override {
        // The engine is stopped and released on its own silo, where its other work runs. This
        // comes before the base class takes the client manager down, because the engine's steps
        // reach the manager through this fixture.
        if (fEngine)
            onEngine([&] {
                fEngine->stop();
                fEngine.reset();
            });
        // The sink is set through a static call and is not owned by this fixture, so it is emptied
        // here; otherwise the manager of a later test would still report to this test's engine.
        // The drain then lets work already posted finish while the members it captures still
        // exist.
        QJClientManager::setUsageSyncSink({});
        pvtest::drain();
        ClientManagerFixture::TearDown();
    }
    QJUsageSyncManagerEngine::Link link() {
        QJUsageSyncManagerEngine::Link l;
        // The list is read anew at each call, so a test changes what the engine finds by assigning
        // devices. The engine is not told of the change; that takes nearbyDevicesChanged() or a
        // notification of the registry.
        l.devices = [this] { return devices; };
        l.send = [this](const PVDictionaryRef& m, int32_t, const PVDictionaryRef& options, std::string* id,
                        PVError* error) {
            // A refusal happens at the call itself: it returns false with the error, records
            // nothing in sent and gives no identifier. A delivery failure is different: the
            // message is accepted here first, and the test reports the failure later through
            // didSend().
            if (refuseWith) {
                if (error)
                    *error = PVError{*refuseWith, kPVCompanionErrorDomain, "refused"};
                return false;
            }
            // Numbered by the present length of the list: the first message is m1, the third m3.
            // After sent.clear() the numbers start at m1 again, so an identifier belongs to one
            // message only between two clears.
            const std::string identifier = "m" + std::to_string(sent.size() + 1);
            if (id)
                *id = identifier;
            sent.push_back({identifier, textOf(m, "kQJUsageSyncMessageTypeKey"),
                            m->valueForKeyAs<PVDictionary>("kQJUsageSyncMessageDataKey"), options});
            return true;
        };
        return l;
    }
    QJUsageSyncManagerEngine::ClientSteps steps() {
        // The engine works with the real client manager through these steps; just the stored
        // pairing and the two authorization maps are replaced. The manager is fetched by a
        // function at each use, so the steps hold no pointer to it themselves.
        auto steps = QJUsageSyncManagerEngine::clientManagerSteps(fSilo, [this] { return fManager.get(); });
        steps.readPairedDeviceID = [this] { return stored; };
        steps.writePairedDeviceID = [this](const std::string& id, bool now) {
            stored = id;
            // Counts the writes that ask to be stored at once; a write with the flag off changes
            // stored but not this count.
            cacheStores += now ? 1 : 0;
        };
        steps.authMap = [] { return PVDictionary::create(PVDictionary::Map{}); };
        steps.reverseAuthMap = steps.authMap;
        return steps;
    }
    void startEngine() { startEngine(QJUsageSyncManagerEngine::create(link(), steps(), fEngineSilo)); }
    void startEngine(std::shared_ptr<QJUsageSyncManagerEngine> engine) {
        fEngine = std::move(engine);
        onEngine([&] {
            // The sink goes in before the start, so a usage change of the client manager has a way
            // to the engine from its first moment. Both calls run in one block on the engine's
            // silo, and the drain after it lets the start's messages reach sent.
            fEngine->installClientManagerSink();
            fEngine->start();
        });
        pvtest::drain();
    }
    // Waits until the block has run, so results written by reference can be used on the next line.
    // With an empty block it serves as a barrier behind work already queued on the engine's silo.
    template <class F> void onEngine(F&& f) {
        fEngineSilo->sync([&] { f(); });
    }
    std::vector<std::string> types() {
        std::vector<std::string> out;
        for (const auto& m : sent)
            out.push_back(m.type);
        return out;
    }
    // Replaces the whole list with one default paired phone. With false the phone is still listed,
    // as paired but out of reach; a test that wants no phone at all clears devices instead.
    void phoneNearby(bool nearby) {
        PVCompanionDevice phone;
        phone.identifier = "paired-phone";
        phone.isDefaultPairedDevice = true;
        phone.isNearby = nearby;
        devices = {phone};
    }

    QJSiloRef fEngineSilo = QJDispatchSilo::create("QJUsageSyncManagerTestSilo");
    std::shared_ptr<QJUsageSyncManagerEngine> fEngine;
    std::vector<PVCompanionDevice> devices;
    std::vector<SentMessage> sent;
    // While set, each send through link() fails with this code; reset() lets messages through
    // again.
    std::optional<long> refuseWith;
    // The identifier of the paired phone as the engine last wrote it; "" means that nothing is
    // paired.
    std::string stored;
    int cacheStores = 0;
};

} // namespace

TEST_F(UsageSync, TheFirstStartWithANearbyPhonePairsAndResyncs) {
    // With stored empty and a near phone in the list, the start has to pair first and then resync.
    // Pairing writes the identifier once; the resync asks for the phone's usage and sends the
    // watch's own, in that order.
    phoneNearby(true);
    start();
    startEngine();
    EXPECT_EQ(stored, "paired-phone");
    EXPECT_EQ(cacheStores, 1) << "the cache is stored at once";
    EXPECT_EQ(types(), (std::vector<std::string>{kResyncRequest, kResyncResponse}));
    onEngine([&] { EXPECT_FALSE(fEngine->retryTimerSet()); });
}

TEST_F(UsageSync, AStoredPairingWithNoDeviceIsUnpairedAtStart) {
    // The stored identifier is read before the unpair runs, so the unpair clears what it must.
    seedClients(
        "<dict><key>com.example.app</key><dict><key>Authorization</key><integer>2</integer></dict></dict>");
    stored = "old-phone";
    start();
    startEngine();
    EXPECT_EQ(stored, "") << "the stored key is removed";
    EXPECT_TRUE(log.contains("#usesync Unpair"));
    // The two log lines belong to different branches. The absence of this one shows that the
    // stored identifier had already been loaded, so the unpair was taken as one of the tracked
    // phone and not of a stranger.
    EXPECT_FALSE(log.contains("#usesync Non-active device unpaired"));
    EXPECT_TRUE(sent.empty());
    onEngine([&] {
        EXPECT_FALSE(fEngine->isPaired());
        // A usage change while unpaired is logged and dropped at once; no message is sent for it.
        fEngine->didChangeUsageData("com.example.app", usage({{"LocationTimeStarted", 5}}));
    });
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(log.contains("#usesync Not performing sync due to being unpaired"));
}

TEST_F(UsageSync, AStoredPairingOfAnotherPhoneIsUnpairedThenTheNewOneIsPaired) {
    stored = "old-phone";
    // The new phone is listed but out of reach, so pairing and nearness are tested apart: the
    // identifier is replaced and the response goes out, while the request for the phone's usage is
    // held back as needFullResync().
    phoneNearby(false);
    start();
    startEngine();
    EXPECT_EQ(stored, "paired-phone");
    EXPECT_TRUE(log.contains("#usesync Unpair"));
    onEngine([&] { EXPECT_TRUE(fEngine->needFullResync()) << "the phone is not near"; });
    EXPECT_EQ(types(), std::vector<std::string>{kResyncResponse});

    phoneNearby(true);
    onEngine([&] { fEngine->nearbyDevicesChanged(); });
    pvtest::drain();
    // Coming near adds the pending request and nothing else; the response sent at the start is not
    // repeated.
    EXPECT_EQ(types(), (std::vector<std::string>{kResyncResponse, kResyncRequest}));
}

// The registry's notifications after the start: a pair stores the phone and resyncs when it is near, an
// unpair forgets it, and a stopped engine hears nothing.
TEST_F(UsageSync, PairAndUnpairFromTheRegistryReachTheEngine) {
    start();
    startEngine();
    onEngine([&] { EXPECT_FALSE(fEngine->isPaired()); });
    EXPECT_TRUE(sent.empty());

    // The list is changed before the registry sends its notification, so that an engine looking up
    // its devices in answer to it already finds the phone. The unpair below keeps the same order
    // by clearing the list first.
    phoneNearby(true);
    pvsim::PairingRegistry::pair("paired-phone");
    pvtest::drain();
    EXPECT_EQ(stored, "paired-phone");
    EXPECT_EQ(cacheStores, 1);
    onEngine([&] { EXPECT_TRUE(fEngine->isPaired()); });
    // The paired device's identifier is private in the log.
    EXPECT_TRUE(log.contains("#usesync Pairing, new id <private>, old id <private>"));
    EXPECT_FALSE(log.contains("paired-phone"));

    devices.clear();
    pvsim::PairingRegistry::unpair();
    pvtest::drain();
    EXPECT_EQ(stored, "");
    onEngine([&] { EXPECT_FALSE(fEngine->isPaired()); });
    EXPECT_TRUE(log.contains("#usesync Unpair, current id <private>, active id <private>"));

    // Stopped but not released: the object still exists when the registry pairs again, so the
    // unchanged stored identifier shows that stop() itself ends the observing, not the
    // destruction.
    onEngine([&] { fEngine->stop(); });
    phoneNearby(true);
    pvsim::PairingRegistry::pair("paired-phone");
    pvtest::drain();
    EXPECT_EQ(stored, "") << "a stopped engine is no longer an observer";
    // The registry and the simulated companion service are reached through static calls and
    // outlive this fixture, so the pairing made here is undone before the next test.
    pvsim::PairingRegistry::reset();
    PVCompanionSim::reset();
}

// An unpair heard while nothing is tracked and no phone is active concerns no tracked device: nothing is
// cleared or written.
TEST_F(UsageSync, AnUnpairWithNothingTrackedChangesNothing) {
    start();
    startEngine();
    // Called directly, without the registry, so the engine meets an unpair while it has neither a
    // stored identifier nor a listed phone.
    onEngine([&] { fEngine->handleUnpair(); });
    EXPECT_TRUE(log.contains("#usesync Non-active device unpaired"));
    EXPECT_FALSE(log.contains("#usesync Unpair"));
}

TEST_F(UsageSync, DeliveryFailuresTimedOutReplacedAndTheRetryOrder) {
    phoneNearby(true);
    // The seeded record gives the client manager a usage for this client, from which the engine
    // can remake an update that timed out.
    seedClients(
        "<dict><key>com.example.app</key><dict><key>LocationTimeStarted</key><real>5</real></dict></dict>");
    start();
    startEngine();
    // Drops the request and response of the start, so the indexes below count from the first
    // update: sent[0] is the replaced one, sent[1] the one that times out and sent[2] its resend.
    sent.clear();

    // Code 24: a newer message of the same queue replaced it; dropped.
    onEngine([&] { fEngine->didChangeUsageData("com.example.app", usage({{"LocationTimeStarted", 5}})); });
    ASSERT_EQ(sent.size(), 1u);
    // The queue name contains the client's key, so a newer update replaces an older one of the
    // same client and leaves those of other clients alone.
    EXPECT_EQ(textOf(sent[0].options, kPVCompanionSendOptionQueueOneIdentifier), "usage-com.example.app");
    onEngine([&] { fEngine->didSend(sent[0].identifier, false, 24); });
    EXPECT_TRUE(log.contains("#usesync Message was replaced"));
    EXPECT_EQ(sent.size(), 1u);
    onEngine([&] { EXPECT_TRUE(fEngine->errorQueue().empty()); });

    // Code 23 after it was taken: the client's current usage goes out at once, no timer.
    onEngine([&] { fEngine->didChangeUsageData("com.example.app", usage({{"LocationTimeStarted", 1}})); });
    // A copy: the resend grows the list the identifier is read from.
    const std::string timedOut = sent.back().identifier;
    onEngine([&] { fEngine->didSend(timedOut, false, 23); });
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].type, kUsageUpdate);
    EXPECT_TRUE(log.contains("#usesync Message timed out.  Retrying"));
    onEngine([&] { EXPECT_FALSE(fEngine->retryTimerSet()); });

    // Two other failures within 300 s: one timer firing drains both, in the order they failed.
    onEngine([&] {
        fEngine->requestFullResync();
        fEngine->sendAllUsageSyncData();
    });
    // sent[3] is the resync request and sent[4] the response, in the order of the two calls above.
    // The identifiers are copied because the resends will grow the list.
    const std::string first = sent[3].identifier, second = sent[4].identifier;
    onEngine([&] { fEngine->didSend(first, false, 7); });
    // The first failure sets the timer, and the second, 100 s later, joins the queue without
    // moving it. 100 + 199 = 299 s after the first failure nothing has been resent; one second
    // more and both go out, although the second has waited just 200 s.
    clock.advance(100);
    onEngine([&] { fEngine->didSend(second, false, 7); });
    onEngine([&] {
        EXPECT_TRUE(fEngine->retryTimerSet());
        EXPECT_EQ(fEngine->errorQueue().size(), 2u);
    });
    EXPECT_EQ(log.count("#usesync Setting 5 minute error retry timer"), 1u);
    clock.advance(199);
    pvtest::drain();
    EXPECT_EQ(sent.size(), 5u) << "not before 300 s from the first failure";
    clock.advance(1);
    pvtest::drain();
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[5].type, kResyncRequest);
    EXPECT_EQ(sent[6].type, kResyncResponse);
    onEngine([&] {
        EXPECT_TRUE(fEngine->errorQueue().empty());
        EXPECT_FALSE(fEngine->retryTimerSet());
    });
}

// The start's own resync request and response, refused by the messaging service, wait for the same
// 300-second retry as any later failure.
TEST_F(UsageSync, TheStartsRefusedMessagesAreRetriedAfter300Seconds) {
    // The stored identifier matches the listed phone, so the start has no phone to change and goes
    // straight to its resync. Both messages are refused inside the send call, which shows that
    // such a refusal enters the same queue as a failure reported later.
    stored = "paired-phone";
    phoneNearby(true);
    refuseWith = 7;
    start();
    startEngine();
    EXPECT_TRUE(sent.empty());
    onEngine([&] {
        EXPECT_EQ(fEngine->errorQueue().size(), 2u);
        EXPECT_TRUE(fEngine->retryTimerSet());
    });

    // The service accepts messages again from here, yet nothing is sent until the timer fires: the
    // retry depends on the time passed, not on the service recovering. At 299 s the list is still
    // empty; at 300 s both messages arrive in their first order.
    refuseWith.reset();
    clock.advance(299);
    pvtest::drain();
    EXPECT_TRUE(sent.empty());
    clock.advance(1);
    pvtest::drain();
    EXPECT_EQ(types(), (std::vector<std::string>{kResyncRequest, kResyncResponse}));
    onEngine([&] {
        EXPECT_TRUE(fEngine->errorQueue().empty());
        EXPECT_FALSE(fEngine->retryTimerSet());
    });
}

// The lines that name a value name it: the usage sent, the message received that could not be read or
// was of no known kind, the error of a prompt request dropped at the retry.
TEST_F(UsageSync, LinesNameTheirValues) {
    phoneNearby(true);
    start();
    startEngine();
    onEngine([&] {
        fEngine->didChangeUsageData("com.example.app", usage({{"LocationTimeStarted", 5}}));
        fEngine->incoming(PVDictionary::create({{"something", PVString::create("else")}}), "paired-phone");
        fEngine->incoming(wire("kQJUsageSyncMessageNonsenseKey", nullptr), "paired-phone");
    });
    // With no phone listed, the prompt request waits for the retry and is dropped there. The error
    // comes from the engine itself: link() does not look at the devices when it sends, and
    // refuseWith is not set.
    devices.clear();
    onEngine([&] { fEngine->promptForClient("com.example.app", 4, false); });
    clock.advance(300);
    pvtest::drain();
    for (const char* line :
         {"#usesync Enqueued usage update message com.example.app, usage <private>",
          "#usesync Got invalid message from Paircast <private>",
          "#usesync Unrecognized message, type kQJUsageSyncMessageNonsenseKey, payload <private>",
          "#usesync #warning Had to drop a prompt request, unrecoverable error 0"})
        EXPECT_TRUE(log.contains(line)) << line;
    // Not even the name of a usage key may show in the log. It would appear if the usage or a
    // whole message were printed without being marked private.
    EXPECT_FALSE(log.contains("LocationTimeStarted")) << "usage and messages are private";
}

// Every kind goes out with the time-out 1800, an encrypted payload and local delivery; only a usage
// update is non-waking, and a prompt request has no queue of one.
TEST_F(UsageSync, EachKindCarriesItsSendOptions) {
    phoneNearby(true);
    start();
    startEngine();
    onEngine([&] {
        fEngine->didChangeUsageData("com.example.app", usage({{"LocationTimeStarted", 5}}));
        fEngine->promptForClient("com.example.app", 4, true);
    });
    // The start has sent the first two messages, the request and the response, and the block above
    // the other two. The rows below follow that order, since each is compared with the message at
    // its own index.
    ASSERT_EQ(sent.size(), 4u);
    struct Row {
        const char* type;
        const char* queueOne; // "": none
        bool nonWaking;
    } rows[] = {
        {kResyncRequest, "kQJUsageSyncResyncRequestQueueIdentifierKey", false},
        {kResyncResponse, "kQJUsageSyncResyncResponseQueueIdentifierKey", false},
        {kUsageUpdate, "usage-com.example.app", true},
        {"kQJUsageSyncMessagePromptKey", "", false},
    };
    for (size_t i = 0; i < 4; ++i) {
        const auto& options = sent[i].options;
        SCOPED_TRACE(rows[i].type);
        EXPECT_EQ(sent[i].type, rows[i].type);
        ASSERT_TRUE(options);
        auto timeout = options->valueForKeyAs<PVNumber>(kPVCompanionSendOptionTimeout);
        int64_t seconds = 0;
        EXPECT_TRUE(timeout && timeout->getSInt64(seconds) && seconds == 1800);
        for (const char* key :
             {kPVCompanionSendOptionEncryptPayload, kPVCompanionSendOptionForceLocalDelivery}) {
            auto flag = options->valueForKeyAs<PVBoolean>(key);
            EXPECT_TRUE(flag && flag->value()) << key;
        }
        // A missing flag and a false one both count as waking here, while the two flags checked
        // above must be present and true.
        auto nonWaking = options->valueForKeyAs<PVBoolean>(kPVCompanionSendOptionNonWaking);
        EXPECT_EQ(nonWaking && nonWaking->value(), rows[i].nonWaking);
        EXPECT_EQ(textOf(options, kPVCompanionSendOptionQueueOneIdentifier), rows[i].queueOne);
    }
}

TEST_F(UsageSync, ReceivedUsageIsTakenOnlyFromThePairedPhone) {
    phoneNearby(true);
    seedClients(
        "<dict><key>com.example.app</key><dict><key>Authorization</key><integer>2</integer></dict></dict>");
    start();
    startEngine();
    // One update object is used for both senders, so the sender's identifier is the one thing that
    // differs between the message that is ignored and the one that is taken.
    auto update = wire(kUsageUpdate,
                       PVDictionary::create({{"kQJUsageSyncClientKey", PVString::create("com.example.app")},
                                             {"kQJUsageSyncUsageKey", usage({{"LocationTimeStarted", 5}})}}));
    onEngine([&] { fEngine->incoming(update, "some-other-device"); });
    EXPECT_FALSE(recordHas("com.example.app", "RemoteUsage")) << "a foreign sender changes nothing";
    onEngine([&] { EXPECT_FALSE(fEngine->dirtyUsageSyncState()); });

    onEngine([&] { fEngine->incoming(update, "paired-phone"); });
    onEngine([&] { EXPECT_TRUE(fEngine->dirtyUsageSyncState()); });

    // Malformed messages and prompt requests are logged and dropped.
    onEngine([&] {
        // Each message fails at a different step: the first has no type, the second is a usage
        // update without its data, and the third is of a known kind that this side sends but does
        // not accept. The three log lines below are in the same order.
        fEngine->incoming(PVDictionary::create(PVDictionary::Map{}), "paired-phone");
        fEngine->incoming(wire(kUsageUpdate, nullptr), "paired-phone");
        fEngine->incoming(wire("kQJUsageSyncMessagePromptKey", nullptr), "paired-phone");
    });
    EXPECT_TRUE(log.contains("#usesync Got invalid message from Paircast"));
    EXPECT_TRUE(log.contains("#usesync Didn't get an expected parameter"));
    EXPECT_TRUE(log.contains("#usesync Got unexpected message for this device"));

    // The phone leaves: remote usage is cleared once and a resync is asked for when it is back.
    sent.clear();
    phoneNearby(false);
    onEngine([&] { fEngine->nearbyDevicesChanged(); });
    onEngine([&] {
        EXPECT_FALSE(fEngine->dirtyUsageSyncState());
        EXPECT_TRUE(fEngine->needFullResync());
    });
    phoneNearby(true);
    onEngine([&] { fEngine->nearbyDevicesChanged(); });
    pvtest::drain();
    // The return of the phone asks for its usage again, since the remote usage was cleared. The
    // watch's own usage is not sent a second time, so no response stands beside the request.
    EXPECT_EQ(types(), std::vector<std::string>{kResyncRequest});
}

// ---- over the location-usage channel of the simulated companion service ----

namespace {

// Both ends use this one key: SetUp stores it for the transport, and the fake phone is built with
// it.
PVDataRef pairingKey() {
    return PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, 7));
}

// Puts the real transport and the simulated companion service in the place of link(). The engine
// made here does not use the scripted link, so sent, devices, refuseWith and phoneNearby() have no
// part in these tests; nearness is set on the simulator, and messages are read from the fake
// phone.
class UsageSyncOverTheChannel : public UsageSync {
protected:
    void SetUp() override {
        UsageSync::SetUp();
        // What an earlier test left in the simulators is cleared before the key is stored and the
        // phone set near. A failed ASSERT here keeps the test body from running without a key.
        pvsim::KeyBag::reset();
        PVCompanionSim::reset();
        PVCompanionSim::setNearby(true);
        ASSERT_TRUE(QJPairedSyncTransport::storePairingKey(pairingKey()));
    }
    void TearDown() override {
        // The base class stops and releases the engine first, because the engine was made from the
        // channel; the channel goes next, and the simulators it works with are reset last.
        UsageSync::TearDown();
        fChannel.reset();
        PVCompanionSim::reset();
        pvsim::KeyBag::reset();
    }
    // The daemon's own wiring of the engine to the channel.
    void startOverTheChannel() {
        // The callback below captures this local reference, not the fixture, so a block that
        // arrives late still finds its silo. Through it the channel's callbacks run on the
        // engine's silo like the rest of its work.
        const QJSiloRef silo = fEngineSilo;
        fChannel = QJPairedSyncTransport::open(
            false, fRoot.path("var/mobile/Library/vantaged/UsageSync"),
            [silo](std::function<void()> block) { silo->async(std::move(block)); },
            QJUsageSyncManagerEngine::kServiceIdentifier);
        startEngine(QJUsageSyncManager::createEngine(fChannel, steps(), fEngineSilo));
    }
    // The usage updates the phone was handed since the last call, with the companion service's
    // identifiers.
    std::vector<std::pair<std::string, PVDictionaryRef>> usageUpdates() {
        std::vector<std::pair<std::string, PVDictionaryRef>> out;
        // Taking the messages consumes those of the other kinds too; they are passed over here and
        // do not come back in a later call. Tests use this to clear away what the start has sent.
        for (auto& [identifier, message] : phone.receivedOn(QJUsageSyncManagerEngine::kServiceIdentifier))
            if (textOf(message, "kQJUsageSyncMessageTypeKey") == kUsageUpdate)
                out.emplace_back(identifier,
                                 message->valueForKeyAs<PVDictionary>("kQJUsageSyncMessageDataKey"));
        return out;
    }

    std::shared_ptr<QJPairedSyncTransport> fChannel;
    FakePairedPhone phone{pairingKey()};
};

} // namespace

// The companion service reports with its own codes: a usage update that a newer one of its queue
// replaced is dropped, and one that timed out is remade at once from the client's current usage;
// neither waits for the 300-second retry.
TEST_F(UsageSyncOverTheChannel, ReplacedAndTimedOutReportsOfTheCompanionServiceAreNotLeftForTheRetry) {
    seedClients(
        "<dict><key>com.example.app</key><dict><key>LocationTimeStarted</key><real>5</real></dict></dict>");
    start();
    startOverTheChannel();
    EXPECT_TRUE(usageUpdates().empty());

    // Both changes are made in one block with no drain between them, so the second update meets
    // the first still waiting in the client's queue of one. The phone is handed both all the same,
    // and the service reports the first as replaced.
    onEngine([&] {
        fEngine->didChangeUsageData("com.example.app", usage({{"LocationTimeStarted", 1}}));
        fEngine->didChangeUsageData("com.example.app", usage({{"LocationTimeStarted", 2}}));
    });
    pvtest::drain();
    auto updates = usageUpdates();
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_TRUE(log.contains("#usesync Message was replaced"));
    onEngine([&] {
        EXPECT_TRUE(fEngine->errorQueue().empty());
        EXPECT_FALSE(fEngine->retryTimerSet());
    });

    // updates[1] is the newer update, the one that was not replaced. The failure is reported under
    // the companion service's identifier, so the engine has to match that identifier to the
    // message it sent.
    ASSERT_TRUE(PVCompanionSim::fail(updates[1].first, kPVCompanionErrorTimedOut));
    pvtest::drain();
    EXPECT_TRUE(log.contains("#usesync Message timed out.  Retrying"));
    updates = usageUpdates();
    ASSERT_EQ(updates.size(), 1u) << "the client's usage goes out again at once";
    auto again =
        updates[0].second ? updates[0].second->valueForKeyAs<PVDictionary>("kQJUsageSyncUsageKey") : nullptr;
    ASSERT_TRUE(again);
    // The values 1 and 2 were given to the engine alone and did not pass through the client
    // manager. The remade update must therefore match the manager's own record, not the payload of
    // the update that timed out.
    EXPECT_TRUE(PVEqual(again, onSilo([&] { return manager().copyUsageOfClient("com.example.app"); })))
        << "the usage the client has now";
    onEngine([&] {
        EXPECT_TRUE(fEngine->errorQueue().empty());
        EXPECT_FALSE(fEngine->retryTimerSet());
    });
    clock.advance(300);
    pvtest::drain();
    EXPECT_TRUE(usageUpdates().empty()) << "nothing waited for the retry";
}

// The start names the paired phone's serial number, as the companion service reports it, privately; a
// phone that gave none is not named.
TEST_F(UsageSyncOverTheChannel, TheStartLogsThePairedPhonesSerialNumberPrivately) {
    start();
    startOverTheChannel();
    EXPECT_FALSE(log.contains("#usesync Serial"));
    // The line is written at the start, so a second engine is needed to see it. The first is
    // stopped and released on its silo before the serial number is set and the channel opened
    // again.
    onEngine([&] {
        fEngine->stop();
        fEngine.reset();
    });
    PVCompanionSim::setPairedDeviceSerialNumber("F2PHONE0001");
    startOverTheChannel();
    EXPECT_TRUE(log.contains("#usesync Serial <private>"));
    EXPECT_FALSE(log.contains("F2PHONE0001"));
}

// A usage is active when its deciding kind has a start and no later stop. Start 3 with stop 4 is
// over, while start 4 with stop 4 still counts as active. In the last case the beacon region ran
// from 1 to 2, so the result is false although a location start at 3 has no stop.
TEST(UsageDictionary, WhetherItShowsUse) {
    struct Case {
        PVDictionaryRef usage;
        bool active;
    } cases[] = {
        {usage({}), false},
        {usage({{"LocationTimeStopped", 3}}), false},
        {usage({{"LocationTimeStarted", 3}}), true},
        {usage({{"LocationTimeStarted", 3}, {"LocationTimeStopped", 4}}), false},
        {usage({{"LocationTimeStarted", 4}, {"LocationTimeStopped", 4}}), true},
        // The first kind with a start decides (beacon regions before location).
        {usage({{"BeaconRegionTimeStarted", 1}, {"BeaconRegionTimeStopped", 2}, {"LocationTimeStarted", 3}}),
         false},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(QJClientManager::isUsageActive(cases[i].usage), cases[i].active) << i;
}

TEST_F(UsageSync, RandomMessagesOfThePhoneAreHandledOrDropped) {
    phoneNearby(true);
    seedClients(
        "<dict><key>com.example.app</key><dict><key>Authorization</key><integer>2</integer></dict></dict>");
    start();
    startEngine();
    // A resync response maps client keys straight to their usages, unlike an update, which names
    // its one client in a field. It is about the seeded client, so a damaged copy that still
    // parses can reach that client's record.
    const PVDictionaryRef good =
        wire("kQJUsageSyncMessageResyncResponseKey",
             PVDictionary::create(
                 {{"com.example.app", usage({{"LocationTimeStarted", 5}, {"FenceTimeStopped", 2}})}}));
    PVDataRef bytes = PVPropertyListCreateData(good, kPVPropertyListBinaryFormat_v1_0);
    // The fixed seed gives the same 500 messages in each run, so a failure can be repeated.
    std::mt19937 random(25);
    for (int round = 0; round < 500; ++round) {
        std::vector<uint8_t> b(bytes->bytes(), bytes->bytes() + bytes->length());
        // Odd rounds send up to 199 random bytes, which mostly tests the parser. Even rounds
        // change one to four bytes of the valid message, so more of them get past the parser and
        // into the engine's own checks.
        if (round % 2) {
            b.resize(random() % 200);
            for (auto& x : b)
                x = uint8_t(random());
        } else {
            for (int flips = 1 + random() % 4; flips > 0; --flips)
                b[random() % b.size()] ^= uint8_t(1 + random() % 255);
        }
        // The result is passed on even when the bytes are no property list or hold something other
        // than a dictionary, so the engine has to cope with those as well.
        auto message = PVCast<PVDictionary>(PVPropertyListCreateWithData(b.data(), b.size()));
        onEngine([&] { fEngine->incoming(message, "paired-phone"); });
    }
    EXPECT_TRUE(recordHas("com.example.app", "Authorization")) << "the client survives";
}

TEST_F(UsageSync, ALocalUsageChangeOfAnAppGoesToThePhone) {
    phoneNearby(true);
    start();
    startEngine();
    sent.clear();
    onSilo([&] {
        // The change is made on the client manager's silo and reaches the engine through the sink
        // installed at the start. It is marked as local to this device, which is the usage the
        // phone has to be told about.
        manager().setClientServiceActiveAtTime(Name::fromBundleIdentifier("com.example.app"),
                                               kQJClientServiceTypeLocation, true, false, 100,
                                               QJClientManager::kDeviceLocal);
    });
    pvtest::drain();
    // The change crosses from the manager's silo to the engine's. After the drain, this empty
    // block returns once the engine has finished what was queued before it, and only then is sent
    // read.
    onEngine([] {});
    ASSERT_EQ(types(), std::vector<std::string>{kUsageUpdate});
    EXPECT_EQ(textOf(sent[0].payload, "kQJUsageSyncClientKey"),
              Name::fromBundleIdentifier("com.example.app").key());
    auto sentUsage = sent[0].payload->valueForKeyAs<PVDictionary>("kQJUsageSyncUsageKey");
    ASSERT_TRUE(sentUsage);
    EXPECT_TRUE(QJClientManager::isUsageActive(sentUsage));
}

// System services' usage stays on the watch; the device-finding framework's is the one exception.
TEST_F(UsageSync, OfTheSystemServicesOnlyTheDeviceFindingFrameworksUsageGoesToThePhone) {
    phoneNearby(true);
    start();
    startEngine();
    struct Case {
        const char* path;
        bool sent;
    };
    for (const Case& c : {Case{"/System/Library/PrivateFrameworks/Seekwell.framework", true},
                          Case{"/System/Library/PrivateFrameworks/Tidemark.framework", false}}) {
        sent.clear();
        Name name = Name::fromGivenBundlePath(c.path);
        // Set by hand for both paths, so the two cases differ in nothing but the framework they
        // name.
        name.isSystemService = true;
        onSilo([&] {
            manager().setClientServiceActiveAtTime(name, kQJClientServiceTypeLocation, true, false, 100,
                                                   QJClientManager::kDeviceLocal);
        });
        pvtest::drain();
        onEngine([] {});
        EXPECT_EQ(types(), c.sent ? std::vector<std::string>{kUsageUpdate} : std::vector<std::string>{})
            << c.path;
        // The EXPECT above does not end the test when it fails, so the list is checked again
        // before its first element is read.
        if (c.sent && !sent.empty()) {
            EXPECT_EQ(textOf(sent[0].payload, "kQJUsageSyncClientKey"), QJClientKeyForPlatformBundle(c.path));
        }
    }
}

// The phone is asked to prompt for the kinds it can show: an upgrade only for a When In Use client,
// the legacy and invalid kinds never.
TEST_F(UsageSync, PromptRequestsGoToThePhoneByTheirKind) {
    seedClients("<dict><key>com.example.inuse</key><dict><key>Authorization</key><integer>2</integer></dict>"
                "<key>com.example.never</key><dict><key>Authorization</key><integer>1</integer></dict></dict>");
    phoneNearby(true);
    start();
    startEngine();
    struct Case {
        const char* key;
        int32_t type;
        int64_t status; // -1: nothing goes to the phone
    };
    // The number sent is the status the phone should ask for, not the request's type. Type 5
    // becomes status 3 for the client seeded with 2 and sends nothing for the one seeded with 1;
    // types 1 and 2 become 4 and 3. Types 0, 3, 4 and 6 send nothing.
    for (const Case& c : {Case{"com.example.inuse", 5, 3}, Case{"com.example.never", 5, -1},
                          Case{"com.example.never", 1, 4}, Case{"com.example.never", 2, 3},
                          Case{"com.example.inuse", 3, -1}, Case{"com.example.inuse", 0, -1},
                          Case{"com.example.inuse", 4, -1}, Case{"com.example.inuse", 6, -1}}) {
        // Emptied for each case, so that sent[0] is this case's message and an empty list means
        // that this very request sent nothing.
        sent.clear();
        onSilo([&] { manager().requestRemotePromptForClient(std::string(c.key), c.type); });
        pvtest::drain();
        onEngine([] {});
        if (c.status < 0) {
            EXPECT_TRUE(sent.empty()) << c.key << " type " << c.type;
            continue;
        }
        ASSERT_EQ(types(), std::vector<std::string>{"kQJUsageSyncMessagePromptKey"}) << c.key << " type " << c.type;
        auto status = sent[0].payload->valueForKeyAs<PVNumber>("kQJUsageSyncAuthorizationStatusKey");
        int64_t value = -1;
        ASSERT_TRUE(status && status->getSInt64(value)) << c.key << " type " << c.type;
        EXPECT_EQ(value, c.status) << c.key << " type " << c.type;
    }
}

// A real session of an app without usage texts prompts through the phone; the show-prompt flag its
// client set goes out as the force flag of the next prompt only (taking it clears it).
TEST_F(UsageSync, ASessionsShowPromptFlagForcesItsNextPhonePromptOnce) {
    QJClientManager::setLocationClientFactory(nullptr); // the daemon's own sessions
    QJDaemonStatusAdapter::registerServiceClass();
    chmod(fRoot.path().c_str(), 0755);
    grantEntitlements(fRoot,
                      {"com.veltrix.vantaged.effective_bundle", "com.veltrix.vantaged.prompt_behavior"});
    pvtest::installApp(fRoot, "Plain", "com.example.plain", {{"PVBundleDisplayName", "Plain"}});
    phoneNearby(true);
    start();
    startEngine();
    TestClient client("com.veltrix.vantaged.registration");
    client.send("LocationManager/kQJConnectionMessageRegistration",
                {{"kQJConnectionMessageBundleIdentifierKey", PVString::create("com.example.plain")}});
    // Registration is handled after send() has returned, so the test waits until the manager
    // counts the client; a prompt asked for earlier could find no session.
    ASSERT_TRUE(
        pvtest::waitUntil([&] { return onSilo([&] { return manager().daemonClientCount(); }) == 1u; }));
    sent.clear();
    struct Case {
        const char* name;
        bool showPrompt; // the client sets the flag before it asks
        // The force flag expected in the message to the phone. The cases depend on their order:
        // the second sets nothing and gets false just because the first prompt has used the flag
        // up.
        bool force;
    } cases[] = {
        {"flag set", true, true},
        {"flag taken by the previous prompt", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.showPrompt)
            client.send("kQJConnectionMessageShowLocationPrompt",
                        {{"kQJConnectionMessageEnabledKey", PVBoolean::create(true)}});
        const size_t before = sent.size();
        client.send("kQJConnectionMessageRequestAuthorization",
                    {{"kQJConnectionMessageStatusKey", PVNumber::createSInt64(4)}});
        // The request travels from the client through its session and the manager to the engine,
        // so its arrival is polled for. The count is read on the engine's silo, where the link
        // appends to the list.
        ASSERT_TRUE(pvtest::waitUntil([&] {
            size_t count = 0;
            onEngine([&] { count = sent.size(); });
            return count > before;
        }));
        onEngine([&] {
            // An ASSERT inside this block leaves the block only, and the loop goes on to the next
            // case.
            ASSERT_EQ(sent.back().type, "kQJUsageSyncMessagePromptKey");
            auto force = sent.back().payload->valueForKeyAs<PVBoolean>("kQJUsageSyncForcePromptKey");
            // The key has to be present even when the flag is off: a prompt without force says so
            // with an explicit false.
            ASSERT_TRUE(force);
            EXPECT_EQ(force->value(), c.force);
            EXPECT_EQ(textOf(sent.back().payload, "kQJUsageSyncClientKey"), "com.example.plain");
        });
    }
}

// A service marked as used reaches the phone with the client's usage, the marker as its stop time.
TEST_F(UsageSync, AServiceMarkedAsUsedGoesToThePhone) {
    phoneNearby(true);
    start();
    startEngine();
    sent.clear();
    onSilo([&] {
        // Unlike a service made active, this call gives no time, and the test looks for the stop
        // entry alone. The message has the same kind and layout as an update for a real start.
        manager().markClientServiceUsed(Name::fromBundleIdentifier("com.example.app"),
                                        kQJClientServiceTypeLocation);
    });
    pvtest::drain();
    onEngine([] {});
    ASSERT_EQ(types(), std::vector<std::string>{kUsageUpdate});
    auto sentUsage = sent[0].payload->valueForKeyAs<PVDictionary>("kQJUsageSyncUsageKey");
    ASSERT_TRUE(sentUsage);
    auto stop = sentUsage->valueForKeyAs<PVNumber>("LocationTimeStopped");
    double value = 0;
    ASSERT_TRUE(stop && stop->getDouble(value));
    EXPECT_EQ(value, 14406267.0);
}

}  // namespace qj_usage_sync_manager_tests
