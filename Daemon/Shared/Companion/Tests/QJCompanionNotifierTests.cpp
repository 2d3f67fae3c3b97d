// The companion notifier over the simulated paired device, with a pairing key: the connection published
// at construction and on changes with the paired device's details, the transport's sealed typed messages
// both ways (an unauthenticated one dropped), the watch's subscriptions and republications, and the
// phone's serving side with its ping and keep-alive.
#include "Daemon/Shared/Companion/QJCompanionNotifier.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManager.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/FitnessTracking/QJRunningAggregatorMTX.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrator.h"
#include "Daemon/Shared/Companion/QJCompanionPayloads.h"
#include "Daemon/Shared/Companion/QJCompanionTransport.h"
#include "Daemon/Shared/Companion/QJPairedSyncTransport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Companion/PVCompanionTypedMessage.h"
#include "Platform/Core/PVCore.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_companion_notifier_tests {

namespace {

using Type = QJCompanionNotifier_Type;

// Holds a copy of the data, so a test can look at it long after the callback has returned.
struct Received {
    int32_t n;
    Type::NotificationData data;
};

// The context is the vector that client() handed to Client::create. It is written through a raw
// pointer, so the vector must outlive the client.
void onNotification(int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
    static_cast<std::vector<Received>*>(context)->push_back({n, data});
}

// Builds a key of the full length from one repeated byte. 0x5a is the key the fixture stores, and
// a different fill gives a key of valid length that does not match it.
PVDataRef pairingKey(uint8_t fill) {
    return PVData::create(std::vector<uint8_t>(QJPairedSyncTransport::kKeyLength, fill));
}

PVDataRef text(const std::string& s) {
    return PVData::create(s.data(), s.size());
}

// By default this end plays the watch and the simulated peer is the phone; playThePhone() swaps
// the roles. A test usually sets up the simulated device, creates clients, and then reads either
// what the clients received or what sent() opens. The simulation, the stored key and the
// preferences are reached through static calls and outlive a single test, so the destructor puts
// them back.
class CompanionNotifier : public ::testing::Test {
protected:
    pvtest::TemporaryRoot fRoot;
    pvtest::VirtualClockScope fClock;

    // The service classes are registered before any client exists, because the notifier is looked
    // up by name through the vendor. The key is stored here so that messages can be sealed and
    // opened from the first one on.
    CompanionNotifier() {
        QJCompanionNotifierAdapter::registerServiceClass();
        QJFitnessTrackingNotifierRegisterService();
        QJDataProtectionManagerAdapter::registerServiceClass();
        PVCompanionSim::reset();
        QJPairedSyncTransport::storePairingKey(pairingKey(0x5a));
    }
    ~CompanionNotifier() override {
        // Clients go first, while the vector each one writes to and the service it listens to
        // still exist. The drain lets their departure finish before the services are retired.
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        PVCompanionSim::reset();
        QJPairedSyncTransport::removePairingKey();
        // A null value takes the override away, so a test that switched fitness tracking off does
        // not leave it off for the next one.
        PVPreferences::setValue("EnableFitnessTracking", nullptr, "com.veltrix.privacy", "mobile");
        pvtest::drain();
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }

    // Must run before the first client is created, since the platform answers decide whether the
    // notifier is the watch's or the phone's. The cached answers are reset after the profile is
    // written, otherwise the old ones would still be used.
    void playThePhone() {
        pvtest::writeDeviceProfile(
            fRoot, PVDictionary::create(
                       {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
        QJPlatformInfo::resetCachesForTesting();
        ASSERT_FALSE(QJPlatformInfo::isWatch());
        // Later messages from deliver() are then sealed as coming from the watch.
        fPeer = "watch";
    }

    // Returns a reference to a vector on the heap, so it stays valid when further clients are
    // added. An empty list of kinds creates a client that registers later, for instance with a
    // RegistrationInfo.
    std::vector<Received>& client(std::initializer_list<Type::Notification> kinds) {
        fReceived.push_back(std::make_unique<std::vector<Received>>());
        auto* received = fReceived.back().get();
        fClients.push_back(Type::Client::create(&onNotification, received, fUniverse));
        for (auto n : kinds)
            fClients.back()->registerForNotification(n);
        // After this drain the values published on registration are already in the vector, so
        // callers can check or clear it straight away.
        pvtest::drain();
        return *received;
    }

    // Runs f against the live notifier on the service's silo with the adaptee's mutex held. The
    // call is synchronous, so f may capture the caller's locals by reference. If no adapter is
    // found the assertion leaves only this helper and f does not run, which is why callers start
    // their result variables with values that would fail the later checks.
    template <class F> void onNotifier(F&& f) {
        auto adapter = std::dynamic_pointer_cast<QJCompanionNotifierAdapter>(
            fVendor->getServiceWithName(Type::kServiceName));
        pvtest::drain();
        ASSERT_NE(adapter, nullptr);
        QJCompanionNotifierAdapter::getSilo()->sync([&] {
            MutexLock lock(adapter->adaptee()->mutex());
            f(*adapter->adaptee());
        });
        // Lets what f set off, such as messages sent or notifications posted, finish before the
        // test looks at it.
        pvtest::drain();
    }

    // What this end sent on the motion channel since the last call, opened under the key.
    std::vector<PVCompanionTypedMessage> sent() {
        std::vector<PVCompanionTypedMessage> out;
        const auto all = PVCompanionSim::sent();
        // Starts where the previous call stopped, so each message is handed out once. With fSeen
        // at 4 and 6 messages in the list, only indexes 4 and 5 are looked at.
        for (size_t i = fSeen; i < all.size(); ++i) {
            if (all[i].service != QJCompanionTransport::kServiceIdentifier)
                continue;
            QJPairedSyncTransport::Opened opened;
            // Opening the message is a check in itself: anything this end sends on the motion
            // channel that is not sealed under the stored key fails the test that asked.
            EXPECT_TRUE(QJPairedSyncTransport::unseal(all[i].message, pairingKey(0x5a), opened, nullptr));
            PVCompanionTypedMessage message;
            EXPECT_TRUE(PVCompanionDecodeTypedMessage(opened.message, message, nullptr));
            out.push_back(message);
        }
        // Moves past messages of other services as well, so they are not looked at again.
        fSeen = all.size();
        return out;
    }
    // Consumes the messages just as sent() does. A test that needs two facts about the same batch
    // has to keep the returned vector instead of calling twice.
    std::vector<int> sentTypes() {
        std::vector<int> types;
        for (const auto& m : sent())
            types.push_back(m.type);
        return types;
    }

    // A message of the paired device, sealed under the key (another key: as a stranger would).
    void deliver(uint16_t type, const PVDataRef& data, uint8_t keyFill = 0x5a) {
        // Null data is allowed and gives a message that is only a type, as the subscription and
        // ping messages are used here.
        PVCompanionTypedMessage message{type, data};
        // The sequence number is raised before use, so the first message carries 1001 and no
        // number is repeated within a test, even when the key is a different one.
        PVCompanionSim::deliver(QJCompanionTransport::kServiceIdentifier,
                                QJPairedSyncTransport::seal(PVCompanionEncodeTypedMessage(message), fPeer,
                                                            ++fSequence, pairingKey(keyFill)));
        pvtest::drain();
    }

    // Declared before fUniverse, whose initializer takes it. A test that starts over with a new
    // vendor has to build a new universe too.
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CompanionClientSilo"), fVendor);
    // Declared before fClients, so it is destroyed after them and no client is left pointing at a
    // vector that is gone.
    std::vector<std::unique_ptr<std::vector<Received>>> fReceived;
    std::vector<std::unique_ptr<Type::Client>> fClients;
    // The device name that deliver() seals into its messages: the phone while this end is the
    // watch, and the other way round.
    std::string fPeer = "phone";
    uint64_t fSequence = 1000;
    // An index into the simulation's list of sent messages, so it has to return to 0 when a test
    // resets the simulation midway.
    size_t fSeen = 0;
};

// The last of each notification a client heard.
const Received* last(const std::vector<Received>& received, int32_t n) {
    // Searches from the newest entry back. The pointer leads into the vector, so it is good only
    // until the vector is cleared or receives another entry; null means the notification was not
    // heard.
    for (auto it = received.rbegin(); it != received.rend(); ++it)
        if (it->n == n)
            return &*it;
    return nullptr;
}

TEST_F(CompanionNotifier, ConnectionIsPublishedAtStartAndOnChangesWithTheDevicesDetails) {
    // Published at construction, and again when the unlock and fitness-tracking states came in.
    auto& status = client({5, 6});
    ASSERT_TRUE(last(status, 5) && last(status, 6));
    // Notification 5 carries a plain connected flag and 6 a whole connectionInfo, so the flag is
    // read from a different member for each.
    for (const auto& r : status)
        EXPECT_FALSE(r.n == 5 ? r.data.connected : r.data.connectionInfo.connected);
    EXPECT_TRUE(last(status, 6)->data.connectionInfo.elevationCapable); // no paired device known yet
    // A capable model stands between models that are not, so the flag has to change in both
    // directions; a value kept from the previous device would show.
    const struct {
        const char* model;
        bool elevationCapable;
    } models[] = {{"Handora8,4", false}, {"Handora8,1", true}, {"Watch1,2", false}, {"Handora5,3", false}};
    for (const auto& m : models) {
        SCOPED_TRACE(m.model);
        status.clear();
        // The details are set before the device comes near, so the single connection update
        // already carries them.
        PVCompanionSim::setPairedDeviceInfo(m.model, 17, 2, 1, std::string("UID-") + m.model);
        PVCompanionSim::setNearby(true);
        pvtest::drain();
        // One entry for 5 and one for 6. More would mean that the update was published twice.
        ASSERT_EQ(status.size(), 2u); // one connection update
        EXPECT_TRUE(last(status, 5)->data.connected);
        const auto& info = last(status, 6)->data.connectionInfo;
        EXPECT_TRUE(info.connected);
        EXPECT_EQ(info.osMajorVersion, 17);
        EXPECT_EQ(info.osPatchVersion, 1);
        EXPECT_EQ(info.elevationCapable, m.elevationCapable);
        PVCompanionSim::setNearby(false);
        pvtest::drain();
        // The last paired device is kept: its details stay after it went away.
        EXPECT_FALSE(last(status, 6)->data.connectionInfo.connected);
        EXPECT_EQ(last(status, 6)->data.connectionInfo.osMajorVersion, 17);
    }
    // A nearby list that leaves the connection as it was calls nothing.
    status.clear();
    // Another device changes the nearby list but not the paired device's connection, so clients
    // must hear nothing.
    PVCompanionSim::setOtherDeviceNearby(true);
    pvtest::drain();
    EXPECT_TRUE(status.empty());
    // A later client hears the kept value at once.
    auto& later = client({5});
    ASSERT_EQ(later.size(), 1u);
    // The last change was the device going away, so the kept value is false.
    EXPECT_FALSE(later[0].data.connected);
    // A fitness-tracking change republishes both though the connection did not change.
    status.clear();
    ASSERT_TRUE(PVPreferences::setValue("EnableFitnessTracking", PVBoolean::falseValue(),
                                        "com.veltrix.privacy", "mobile"));
    pvtest::drain();
    EXPECT_TRUE(last(status, 5) && last(status, 6));
}

// Repeats are recognised by the device's identifier: the same one connecting twice logs its model
// once, and a new identifier logs again.
TEST_F(CompanionNotifier, TheModelIsLoggedOncePerPairedDevice) {
    pvtest::LogCapture log;
    client({5});
    PVCompanionSim::setPairedDeviceInfo("Handora8,1", 17, 0, 0, "UID-A");
    // Two full rounds of coming and going, so the second connection is a real change and not an
    // update that is ignored.
    for (int i = 0; i < 2; ++i) {
        PVCompanionSim::setNearby(true);
        pvtest::drain();
        PVCompanionSim::setNearby(false);
        pvtest::drain();
    }
    EXPECT_EQ(log.count("Paired device model,Handora8,1"), 1u);
    PVCompanionSim::setPairedDeviceInfo("Handora9,1", 18, 0, 0, "UID-B");
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    EXPECT_EQ(log.count("Paired device model,Handora9,1"), 1u);
    EXPECT_TRUE(log.contains("Paircast connection update,status,1"));
}

TEST_F(CompanionNotifier, TheFirstUpdateNamesTheModelEvenWithoutAUniqueIdentifier) {
    // Nothing is remembered before the first paired device, so its model is logged although it gives an
    // empty identifier; later updates of the same device do not repeat it.
    pvtest::LogCapture log;
    client({5});
    PVCompanionSim::setPairedDeviceInfo("Handora8,1", 17, 0, 0, "");
    // The second round is the point here: an empty remembered identifier must not be taken for
    // having no device remembered, or the model would be logged again.
    for (int i = 0; i < 2; ++i) {
        PVCompanionSim::setNearby(true);
        pvtest::drain();
        PVCompanionSim::setNearby(false);
        pvtest::drain();
    }
    EXPECT_EQ(log.count("Paired device model,Handora8,1"), 1u);
}

TEST_F(CompanionNotifier, StateSyncTimerAndOdometerNotifications) {
    // Odometer notifications 2, 3 and 5 become 3, 4 and 8 here. 4 has no counterpart and gives -1.
    EXPECT_EQ(Type::notificationForOdometerNotification(2), 3);
    EXPECT_EQ(Type::notificationForOdometerNotification(3), 4);
    EXPECT_EQ(Type::notificationForOdometerNotification(5), 8);
    EXPECT_EQ(Type::notificationForOdometerNotification(4), -1);
    // The capture asks for debug level because the expected timer lines are debug messages.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    client({5});
    onNotifier([](QJCompanionNotifier& n) {
        n.setStateSyncTimer(false);
        // A stopped timer reports a huge interval, in effect never, whereas the log line expected
        // for it below shows 0.
        EXPECT_GT(n.stateSyncInterval(), 1e300);
        n.setStateSyncTimer(true);
        EXPECT_EQ(n.stateSyncInterval(), 10);
    });
    EXPECT_TRUE(log.contains("timer interval,0.000000"));
    EXPECT_TRUE(log.contains("timer interval,10.000000"));
}

// Messages 0 and 1 are the subscription for notification 3 and its withdrawal. The test counts
// them while two clients come and go, so it shows that the withdrawal depends on the last client
// and not on each one.
TEST_F(CompanionNotifier, TheWatchSubscribesForItsClients) {
    PVCompanionSim::setNearby(true);
    client({5});
    // Throws away what connecting and the first client sent, so the counts below start at zero.
    sent();
    // Each registration for 3 sends 0 (and the state sync once more while connected and tracking).
    auto& first = client({3});
    auto types = sentTypes();
    // At least two, since the state sync may add further copies to the one sent by the
    // registration.
    EXPECT_GE(std::count(types.begin(), types.end(), 0), 2);
    client({3});
    types = sentTypes();
    EXPECT_GE(std::count(types.begin(), types.end(), 0), 1);
    (void)first;
    // The first of two clients going sends no 1; the last does.
    fClients[1]->unregisterForNotification(3);
    pvtest::drain();
    types = sentTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), 1), 0);
    // Index 0 is the client for 5, so indexes 1 and 2 are the two that registered for 3.
    fClients[2]->unregisterForNotification(3);
    pvtest::drain();
    types = sentTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), 1), 1);
}

// The peer's acknowledgement of a sent message is logged as delivered; a failed one is not.
TEST_F(CompanionNotifier, ThePeersAcknowledgementIsLogged) {
    PVCompanionSim::setNearby(true);
    client({5});
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Both messages are sent in one visit, so they are pending together and one can be
    // acknowledged while the other fails.
    onNotifier([](QJCompanionNotifier& n) {
        n.sendCompanionMessage(Type::kMotionCalsUpdate, text("a"), 300, false, false, false, 120);
        n.sendCompanionMessage(Type::kMotionCalsUpdate, text("b"), 300, false, false, false, 120);
    });
    std::vector<std::string> identifiers;
    for (const auto& m : PVCompanionSim::pending())
        if (m.service == QJCompanionTransport::kServiceIdentifier)
            identifiers.push_back(m.identifier);
    // Exactly the two messages sent above may be pending on this channel, otherwise the indexes
    // below could point at some other message.
    ASSERT_EQ(identifiers.size(), 2u);
    ASSERT_TRUE(PVCompanionSim::acknowledge(identifiers[0]));
    ASSERT_TRUE(PVCompanionSim::fail(identifiers[1], 5));
    pvtest::drain();
    // The count shows that only one of the two was logged, and the next check shows that it was
    // the acknowledged one.
    EXPECT_EQ(log.count("Service data ack on otherside with ID:"), 1u);
    EXPECT_TRUE(log.contains("Service data ack on otherside with ID:" + identifiers[0]));
}

TEST_F(CompanionNotifier, TheWatchRepublishesWhatThePhoneSends) {
    PVCompanionSim::setNearby(true);
    auto& received = client({3, 4, 8, 10});
    received.clear();
    // Type 13 becomes notification 8, type 2 becomes 3 and type 6 becomes 4. Payloads that are one
    // number short, hold a negative count or are not JSON must be dropped without any
    // notification.
    const struct {
        uint16_t type;
        std::string payload;
        int notification; // -1: nothing
    } cases[] = {
        {13, "[100.5,3,7]", 8},       {13, "[100.5]", -1}, {2, "[1,2,3,4,5,6,7,8,9]", 3},
        {2, "[1,2,3,4,5,6,7,8]", -1}, {6, "[5,1,2]", 4},   {6, "[5,-1,2]", -1},
        {6, "not json", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        received.clear();
        deliver(c.type, text(c.payload));
        if (c.notification < 0) {
            EXPECT_TRUE(received.empty());
        } else {
            ASSERT_EQ(received.size(), 1u);
            EXPECT_EQ(received[0].n, c.notification);
        }
    }
    received.clear();
    // Sent again because the last case cleared the vector; this time the decoded values are
    // checked and not just the kind.
    deliver(13, text("[100.5,3,7]"));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].data.coarseElevation.startTime, 100.5);
    EXPECT_EQ(received[0].data.coarseElevation.elevationAscended, 3u);
    // Motion states: kind 1 is republished, kind 0 and a short message are not.
    received.clear();
    deliver(18, QJCompanionPayloads::encodeMotionState({0, 5, 6, 7}));
    // 16 bytes are fewer than a motion state needs, so the message is dropped before any field is
    // used.
    deliver(18, PVData::create(std::vector<uint8_t>(16)));
    EXPECT_TRUE(received.empty());
    deliver(18, QJCompanionPayloads::encodeMotionState({1, 42.5, 6, 7}));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].n, 10);
    EXPECT_EQ(received[0].data.motionState.startTime, 42.5);
    EXPECT_EQ(received[0].data.motionState.vehicularConfidence, 7);
    // Sealed under another key: dropped with the channel's line.
    pvtest::LogCapture log;
    received.clear();
    // The payload is the one that was accepted above, so the key is the only difference and the
    // only reason for the drop.
    deliver(13, text("[100.5,3,7]"), 0x11);
    EXPECT_TRUE(received.empty());
    EXPECT_TRUE(log.contains("failed authentication"));
}

TEST_F(CompanionNotifier, CoarseElevationWaitsForFitnessTrackingAndExpires) {
    // Switched off before the first client, so the notifier starts out with tracking suspended.
    ASSERT_TRUE(PVPreferences::setValue("EnableFitnessTracking", PVBoolean::falseValue(),
                                        "com.veltrix.privacy", "mobile"));
    PVCompanionSim::setNearby(true);
    client({5});
    client({8});
    auto types = sentTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), 11), 0); // tracking suspended
    // The phone's ping while suspended clears the flag and sends nothing.
    deliver(15, nullptr);
    types = sentTypes();
    EXPECT_EQ(std::count(types.begin(), types.end(), 11), 0);
    ASSERT_TRUE(PVPreferences::setValue("EnableFitnessTracking", nullptr, "com.veltrix.privacy", "mobile"));
    pvtest::drain();
    types = sentTypes();
    // The registration for 8 was made while tracking was suspended. Turning tracking back on sends
    // its subscription, exactly once.
    EXPECT_EQ(std::count(types.begin(), types.end(), 11), 1);
    // Away for 3299 s: the check re-arms; half a second later it withdraws.
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    fClock.advance(3299);
    bool subscribed = false;
    onNotifier([&](QJCompanionNotifier& n) {
        auto& watch = dynamic_cast<QJCompanionNotifierWatch&>(n);
        // The check is called by hand to place it at an exact moment. At 3299 s the subscription
        // still stands and at 3299.5 s it is gone, so the limit applied lies between the two.
        watch.checkAndToggleSpectatorSubscriptions();
        subscribed = watch.coarseElevationSubscribed();
    });
    EXPECT_TRUE(subscribed);
    fClock.advance(0.5);
    onNotifier([&](QJCompanionNotifier& n) {
        auto& watch = dynamic_cast<QJCompanionNotifierWatch&>(n);
        watch.checkAndToggleSpectatorSubscriptions();
        subscribed = watch.coarseElevationSubscribed();
    });
    EXPECT_FALSE(subscribed);
}

// Follows one phone notifier through its connection, so the order matters: each step builds on the
// registrations, the session and the message count left by the one before.
TEST_F(CompanionNotifier, ThePhoneServesTheWatch) {
    playThePhone();
    PVCompanionSim::setNearby(true);
    auto& status = client({5});
    // Counts the pings since the previous call, because sentTypes() consumes the messages it
    // reads.
    const auto pings = [&] {
        auto types = sentTypes();
        return std::count(types.begin(), types.end(), 15);
    };
    EXPECT_EQ(pings(), 1);
    std::vector<int32_t> registrations;
    int64_t session = -1;
    auto read = [&] {
        onNotifier([&](QJCompanionNotifier& n) {
            auto& phone = dynamic_cast<QJCompanionNotifierCompanion&>(n);
            registrations = phone.odometerRegistrations();
            session = phone.strideSession();
        });
    };
    deliver(1, nullptr); // 1 without 0: nothing
    read();
    EXPECT_TRUE(registrations.empty());
    deliver(0, nullptr);
    // A repeated subscription must not register a second time: 2 and 4 each appear once below.
    deliver(0, nullptr);
    read();
    EXPECT_EQ(registrations, (std::vector<int32_t>{2, 4}));
    // Runs in order, and a refused payload must leave the previous session in place. 4294967308 is
    // 2^32 + 12, so cutting it to 32 bits would give 12; the session before it is -3, which makes
    // such a cut visible.
    const struct {
        const char* payload;
        int64_t session;
    } sessions[] = {{"[12]", 12},
                    {"[12,13]", 12},
                    {"not json", 12},
                    {"[-3]", -3},
                    // Wider than the session the stride calibration takes: refused, not cut to 12.
                    {"[4294967308]", -3}};
    for (const auto& s : sessions) {
        deliver(7, text(s.payload));
        read();
        EXPECT_EQ(session, s.session) << s.payload;
    }
    // The watch goes quiet: lost after the keep-alive at a 10 s check, the odometer registrations go.
    status.clear();
    // The default keep-alive is 300 s and the check runs every 10 s, so the loss is noticed by 310
    // s at the latest; 311 is just past that. The device is still nearby all this time, so it is
    // silence alone that ends the connection.
    fClock.advance(311);
    ASSERT_FALSE(status.empty());
    EXPECT_FALSE(status.back().data.connected);
    read();
    EXPECT_TRUE(registrations.empty());
    // Reconnecting never pings again.
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    PVCompanionSim::setNearby(true);
    pvtest::drain();
    // Covers everything since the first count, so neither the loss nor the reconnection has
    // produced another ping.
    EXPECT_EQ(pings(), 0);
}

// Without the step-count notifier the phone calibrates strides itself: the watch's sessions go to its own
// calibrator; with step counting they go to the step-count notifier and there is none.
TEST_F(CompanionNotifier, ThePhonesOwnStrideCalibratorTakesTheWatchsSessions) {
    for (bool stepCounting : {false, true}) {
        SCOPED_TRACE(stepCounting);
        auto answers = PVMutableDictionary::create();
        answers->setValue("watch-companion", PVBoolean::trueValue());
        // Bit 20 of this answer is what turns step counting on for the second round.
        if (stepCounting)
            answers->setValue("ExtraMotionCapabilities", PVNumber::createSInt64(int64_t(1) << 20));
        pvtest::writeDeviceProfile(fRoot, PVDictionary::create({{"Answers", answers}}));
        QJPlatformInfo::resetCachesForTesting();
        fPeer = "watch";
        client({5});
        bool own = false;
        int32_t session = -1;
        auto read = [&] {
            onNotifier([&](QJCompanionNotifier& n) {
                auto* calibrator = dynamic_cast<QJCompanionNotifierCompanion&>(n).strideCalibrator();
                own = calibrator != nullptr;
                // -1 stands for no calibrator, which keeps that case apart from a calibrator whose
                // session has ended and reads 0.
                session = calibrator ? calibrator->currentSession() : -1;
            });
        };
        read();
        EXPECT_EQ(own, !stepCounting);
        deliver(7, text("[12]"));
        read();
        EXPECT_EQ(session, stepCounting ? -1 : 12);
        deliver(8, nullptr);
        read();
        EXPECT_EQ(session, stepCounting ? -1 : 0);
        // The second round needs a notifier built under the new profile, so the old service is
        // retired and both vendor and universe are replaced. Clients go first, as in the
        // destructor.
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        fVendor = QJServiceVendor::create();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CompanionClientSilo"), fVendor);
    }
}

// The watch's workout session, as its stride-calibration subscription carries it, reaches the phone's
// running aggregator, and its end clears it there.
TEST_F(CompanionNotifier, TheWatchsSessionReachesTheRunningAggregator) {
    // The fixture does not register this service, so the test does it before the notifier is
    // created.
    QJRunningAggregatorMTX::registerServiceClass();
    playThePhone();
    client({5});
    // Reads the flag on the aggregator's own silo. A missing aggregator gives false, so the first
    // expectation below also shows that the service exists.
    auto inSession = [&] {
        auto aggregator = std::dynamic_pointer_cast<QJRunningAggregatorMTX>(
            fVendor->getServiceWithName("QJRunningAggregatorMTX"));
        bool out = false;
        if (aggregator)
            QJRunningAggregatorMTX::getSilo()->sync([&] { out = aggregator->inSession(); });
        return out;
    };
    deliver(7, text("[12]"));
    EXPECT_TRUE(inSession());
    deliver(8, nullptr);
    EXPECT_FALSE(inSession());
}

TEST_F(CompanionNotifier, AKeepAliveOfZeroOrLessIsRefused) {
    playThePhone();
    // Set before the first client creates the notifier, so the value is already there when the
    // notifier needs it.
    PVPreferences::setValue("CompanionConnectionKeepAliveInterval", PVNumber::createDouble(0),
                            "com.veltrix.vantaged.motion", "mobile");
    pvtest::LogCapture log;
    client({5});
    double keepAlive = 0;
    onNotifier([&](QJCompanionNotifier& n) {
        keepAlive = dynamic_cast<QJCompanionNotifierCompanion&>(n).keepAliveInterval();
    });
    // A keep-alive of 0 would count the watch as lost at once, so the notifier uses its default of
    // 300 s.
    EXPECT_EQ(keepAlive, 300);
}

// Without a barometer the coarse subscription is recorded but registers nothing; a coarse entry still goes
// out with the connection check bypassed, the others only while connected.
TEST_F(CompanionNotifier, ThePhonesCoarseElevationAndTheWatchsSession) {
    playThePhone();
    // Makes sure that the profile really lacks a barometer; otherwise the empty registrations
    // below would prove nothing.
    ASSERT_FALSE(QJPlatformInfo::supportsBarometer());
    PVCompanionSim::setNearby(true);
    client({5});
    deliver(11, nullptr);
    bool spectator = false;
    // Starts with an entry, so the list can only be empty below if the notifier itself returned an
    // empty one.
    std::vector<int32_t> registrations{-1};
    onNotifier([&](QJCompanionNotifier& n) {
        auto& phone = dynamic_cast<QJCompanionNotifierCompanion&>(n);
        spectator = phone.coarseElevationSpectator();
        registrations = phone.odometerRegistrations();
    });
    EXPECT_TRUE(spectator);
    EXPECT_TRUE(registrations.empty());
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    sent();
    onNotifier([&](QJCompanionNotifier& n) {
        auto& phone = dynamic_cast<QJCompanionNotifierCompanion&>(n);
        QJOdometerNotifier_Type::NotificationData data;
        data.coarseElevation.startTime = 100.5;
        data.coarseElevation.elevationAscended = 3;
        // The same data is given as both kinds while the watch is away. Only the coarse elevation
        // may go out, as message 13; the cycling entry must be held back.
        phone.onOdometerNotification(QJOdometerNotifier_Type::kNotificationCoarseElevation, data);
        phone.onOdometerNotification(QJOdometerNotifier_Type::kNotificationCyclingSpectator, data);
    });
    const auto messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].type, 13);
    double start = 0;
    uint32_t up = 0;
    ASSERT_TRUE(QJCompanionPayloads::decodeCoarseElevation(messages[0].data, start, up, nullptr));
    EXPECT_EQ(start, 100.5);
    EXPECT_EQ(up, 3u);
}

// The watch's coarse-elevation subscription outlives a disconnection for an hour: the phone's own timer
// checks again 3600 s after the watch went away and then drops it; a watch back in time keeps it.
TEST_F(CompanionNotifier, ThePhoneDropsTheCoarseSubscriptionOfAWatchAwayForAnHour) {
    for (bool backInTime : {false, true}) {
        SCOPED_TRACE(backInTime);
        playThePhone();
        PVCompanionSim::setNearby(true);
        client({5});
        deliver(11, nullptr);
        const auto spectator = [&] {
            bool out = false;
            onNotifier([&](QJCompanionNotifier& n) {
                out = dynamic_cast<QJCompanionNotifierCompanion&>(n).coarseElevationSpectator();
            });
            return out;
        };
        ASSERT_TRUE(spectator());
        PVCompanionSim::setNearby(false);
        pvtest::drain();
        // Still 100 s short of the hour, so the subscription must stand in both rounds.
        fClock.advance(3500);
        EXPECT_TRUE(spectator());
        if (backInTime) {
            PVCompanionSim::setNearby(true);
            pvtest::drain();
        }
        // 3500 + 101 = 3601 s after the watch went away, just past the timer's check at 3600 s.
        fClock.advance(101);
        EXPECT_EQ(spectator(), backInTime);
        fClients.clear();
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        PVCompanionSim::reset();
        // The round starts over with an empty simulation, so the key is stored again and fSeen
        // goes back to 0 before new clients are created.
        QJPairedSyncTransport::storePairingKey(pairingKey(0x5a));
        fSeen = 0;
        fVendor = QJServiceVendor::create();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("CompanionClientSilo"), fVendor);
    }
}

TEST_F(CompanionNotifier, TheWatchCarriesTheStrideSessionToThePhone) {
    PVCompanionSim::setNearby(true);
    client({5});
    sent();
    // Created without any kind, because the session has to be passed along with the registration
    // on the next line.
    client({});
    fClients.back()->registerForNotification(Type::kNotificationSessionOverride, Type::RegistrationInfo{42});
    pvtest::drain();
    int64_t session = 0;
    bool found = false;
    for (const auto& m : sent())
        if (m.type == 7 && QJCompanionPayloads::decodeSession(m.data, session, nullptr))
            found = true;
    EXPECT_TRUE(found);
    EXPECT_EQ(session, 42);
    fClients.back()->unregisterForNotification(Type::kNotificationSessionOverride);
    pvtest::drain();
    auto types = sentTypes();
    // Withdrawing the session override must tell the phone so, with a single message 8.
    EXPECT_EQ(std::count(types.begin(), types.end(), 8), 1);
}

// While a cycling client is there and fitness tracking is active, the state-sync timer resends the
// subscription every 10 seconds; the last client going stops it.
TEST_F(CompanionNotifier, TheWatchResendsItsSubscriptionsEveryTenSeconds) {
    PVCompanionSim::setNearby(true);
    client({5});
    client({3});
    sent();
    // Nothing is sent at 9.5 s and one subscription goes out at 10 s. The second round shows that
    // the timer repeats and does not fire just once.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fClock.advance(9.5);
        pvtest::drain();
        EXPECT_TRUE(sentTypes().empty());
        fClock.advance(0.5);
        pvtest::drain();
        const auto types = sentTypes();
        EXPECT_EQ(std::count(types.begin(), types.end(), 0), 1);
    }
    fClients.back()->unregisterForNotification(3);
    pvtest::drain();
    // Drops the withdrawal message, so the 30 s that follow, three periods long, must be
    // completely silent.
    sent();
    fClock.advance(30);
    pvtest::drain();
    EXPECT_TRUE(sentTypes().empty());
}

// Away from the phone, the spectator timer itself rechecks after 3300 seconds and lets the coarse
// elevation subscription expire.
TEST_F(CompanionNotifier, TheSpectatorTimerExpiresTheCoarseElevationSubscription) {
    PVCompanionSim::setNearby(true);
    client({5});
    client({8});
    bool subscribed = false;
    auto read = [&] {
        onNotifier([&](QJCompanionNotifier& n) {
            subscribed = dynamic_cast<QJCompanionNotifierWatch&>(n).coarseElevationSubscribed();
        });
    };
    read();
    ASSERT_TRUE(subscribed);
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    // 3299 s and the 1 s below make 3300. Nobody calls the check by hand here, so only the timer
    // can end the subscription.
    fClock.advance(3299);
    pvtest::drain();
    read();
    EXPECT_TRUE(subscribed);
    // Capturing starts after the first 3299 s, so the warning has to come from the last second.
    pvtest::LogCapture log;
    fClock.advance(1);
    pvtest::drain();
    read();
    EXPECT_FALSE(subscribed);
    EXPECT_TRUE(log.contains("#Warning Spectator subscriptions expired"));
}

// A motion state is read from the message's first 20 bytes; a shorter one publishes nothing.
TEST_F(CompanionNotifier, TheWatchReadsTheMotionStateFromTheFirstTwentyBytes) {
    PVCompanionSim::setNearby(true);
    auto& received = client({10});
    const PVDataRef record = QJCompanionPayloads::encodeMotionState({1, 42.5, 6, 7});
    std::vector<uint8_t> longer(record->bytes(), record->bytes() + record->length());
    // Extends the record to 24 bytes with a filler value, so a reader that went beyond the record
    // would return wrong fields.
    longer.resize(24, 0xee);
    const struct {
        std::vector<uint8_t> bytes;
        bool published;
    } cases[] = {
        {std::vector<uint8_t>(record->bytes(), record->bytes() + record->length()), true},
        {longer, true},
        {std::vector<uint8_t>(record->bytes(), record->bytes() + 19), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.size());
        received.clear();
        deliver(18, PVData::create(c.bytes));
        if (!c.published) {
            EXPECT_TRUE(received.empty());
            continue;
        }
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].data.motionState.startTime, 42.5);
        EXPECT_EQ(received[0].data.motionState.activityType, 6);
        EXPECT_EQ(received[0].data.motionState.vehicularConfidence, 7);
    }
}

// Every message of the watch's subscriptions goes with priority 300, a time-out of 120 s and no
// encryption; fire and forget for all but the coarse elevation subscription and its withdrawal.
TEST_F(CompanionNotifier, TheWatchsSubscriptionMessagesCarryTheirOptions) {
    PVCompanionSim::setNearby(true);
    client({5});
    // The simulation's raw list is read here instead of sent(), because priority and options
    // belong to the outer message and are lost once it is opened.
    const size_t from = PVCompanionSim::sent().size();
    client({});
    fClients.back()->registerForNotification(Type::kNotificationSessionOverride, Type::RegistrationInfo{7});
    fClients.back()->registerForNotification(3);
    fClients.back()->registerForNotification(4);
    fClients.back()->registerForNotification(8);
    pvtest::drain();
    for (auto n : {Type::kNotificationSessionOverride, Type::kNotificationOdometerCycling,
                   Type::kNotificationOdometerElevation, Type::kNotificationCoarseElevation})
        fClients.back()->unregisterForNotification(n);
    pvtest::drain();
    // Collects the types met in the loop, so the final comparison fails if a subscription or a
    // withdrawal was never sent; the loop alone would pass on an empty list.
    std::set<int> seen;
    const auto all = PVCompanionSim::sent();
    for (size_t i = from; i < all.size(); ++i) {
        if (all[i].service != QJCompanionTransport::kServiceIdentifier)
            continue;
        QJPairedSyncTransport::Opened opened;
        ASSERT_TRUE(QJPairedSyncTransport::unseal(all[i].message, pairingKey(0x5a), opened, nullptr));
        PVCompanionTypedMessage message;
        ASSERT_TRUE(PVCompanionDecodeTypedMessage(opened.message, message, nullptr));
        SCOPED_TRACE(message.type);
        seen.insert(message.type);
        // Types 11 and 12 are the coarse elevation subscription and its withdrawal.
        const bool fireAndForget = message.type != 11 && message.type != 12;
        EXPECT_EQ(all[i].priority, 300);
        ASSERT_TRUE(all[i].options);
        // A flag that is absent counts as false, so a message may either leave the option out or
        // set it to false.
        auto flag = [&](const char* key) {
            auto value = all[i].options->valueForKeyAs<PVBoolean>(key);
            return value && value->value();
        };
        double timeout = 0;
        auto number = all[i].options->valueForKeyAs<PVNumber>(kPVCompanionSendOptionTimeout);
        ASSERT_TRUE(number && number->getDouble(timeout));
        EXPECT_EQ(timeout, 120);
        EXPECT_EQ(flag(kPVCompanionSendOptionFireAndForget), fireAndForget);
        EXPECT_FALSE(flag(kPVCompanionSendOptionEncryptPayload));
    }
    // Subscription and withdrawal come in pairs: 0 and 1 for cycling, 4 and 5 for elevation, 7 and
    // 8 for the session, 11 and 12 for coarse elevation.
    EXPECT_EQ(seen, (std::set<int>{0, 1, 4, 5, 7, 8, 11, 12}));
}

// A malformed odometer or elevation message leaves its warning line as it stands.
TEST_F(CompanionNotifier, TheWatchsPayloadWarningsAreTheirOwnLines) {
    PVCompanionSim::setNearby(true);
    client({3, 4, 8});
    const struct {
        uint16_t type;
        const char* payload;
        const char* line;
    } cases[] = {
        {2, "[1,2,3,4,5,6,7,8]", "#Warning error serializing OdometerCyclingData"},
        {6, "not json", "#Warning error deserializing OdometerElevationData"},
        {13, "[100.5]", "#Warning error deserializing CoarseElevationData"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A new capture for each case, so a line from an earlier case cannot be counted.
        pvtest::LogCapture log;
        deliver(c.type, text(c.payload));
        const auto lines = log.lines();
        // Compares whole lines, so extra text such as a reason or the payload on the same line
        // would fail the test.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(c.line)), 1);
    }
}

} // namespace

}  // namespace qj_companion_notifier_tests
