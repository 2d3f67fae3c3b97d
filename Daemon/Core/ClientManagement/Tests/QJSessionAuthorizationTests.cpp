// A location client's session through the connection layer: routes to subscriptions, the outbound gate
// and its held-back messages, registration and its allowable mask, authorization requests and
// subscription changes with their keep-alive transactions.
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorService.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderAvailability.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientSessionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Apps/PVAppRegistry.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <sys/stat.h>
#include <utility>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_session_authorization_tests {

namespace {

// Drives real QJDaemonClient sessions by sending named messages through a qjtest::TestClient and
// reading what comes out at the other end. Evidence is gathered in four places: the counters the
// subscription doubles bump, the vectors RecordingManager fills, the captured log, and the names
// in client.received. Session state is read in blocks run on the manager's silo, through onSession
// or manager->onSilo. Subscription classes are entered once per suite and shared by its tests,
// while the manager, the counters and the temporary root start anew for each fixture test.
// Messages sent from inside a silo block need pvtest::drain() before client.received is read.
constexpr const char* kService = "com.veltrix.test.authorization";

// Stand-ins for classes other subsystems enter: they count what reaches them.
struct Calls {
    int stepQueries = 0;
    // Keeps the flags in order of arrival, so a test can tell an unsubscribe that arrived
    // ({false}) from a handler that never ran (empty).
    std::vector<bool> stepSubscribes;
    int locationSubscribes = 0;
    int contextChanges = 0;
};
// Global because the session creates the subscriptions itself and a test holds no handle to them
// when they are called. SetUp resets it; a plain TEST without the fixture has to clear what it
// reads.
Calls gCalls;

// Entered as reachable before registration, so it shows what an unregistered client can already
// use, and it also hears context changes.
class TestStepCountSubscription : public QJTransientSubscription<TestStepCountSubscription> {
public:
    // Routing goes from a message name to a class name: the line logged for WorkoutStart names the
    // class it misses. This string must therefore equal the class name the session's route holds
    // for the step count messages.
    static constexpr const char* kClassName = "QJStepCountSubscription";
    using QJTransientSubscription::QJTransientSubscription;
    // The two wrappers differ in what they need. messageHandler passes the whole message on, while
    // subscriptionHandler first reads kQJConnectionMessageSubscribeKey and calls the handler with
    // its value. If that key is absent the handler is not called.
    static HandlerMap handlerMap() {
        return {{"kQJConnectionMessageStepCountQuery",
                 messageHandler(&TestStepCountSubscription::handleMessageStepCountQuery)},
                {"kQJConnectionMessageStepCountUpdate",
                 subscriptionHandler(&TestStepCountSubscription::handleRequestStepCountUpdate)}};
    }
    void handleMessageStepCountQuery(const std::shared_ptr<QJConnectionMessage>&) { ++gCalls.stepQueries; }
    void handleRequestStepCountUpdate(bool subscribe, const QJNameValuePair&) {
        gCalls.stepSubscribes.push_back(subscribe);
    }
    // Reached when a session that already owns this object gets a new context. The context set in
    // makeSession comes before any subscription exists, so it is not counted.
    void onAuthorizationContextChanged() override { ++gCalls.contextChanges; }
};

// Entered as needing registration, so its messages are dropped until the client has registered.
// That makes it the counterpart of the step count class.
class TestLocationSubscription : public QJTransientSubscription<TestLocationSubscription> {
public:
    static constexpr const char* kClassName = "QJLocationSubscription";
    using QJTransientSubscription::QJTransientSubscription;
    static HandlerMap handlerMap() {
        return {{"kQJConnectionMessageLocation",
                 subscriptionHandler(&TestLocationSubscription::handleRequestLocation)}};
    }
    // Ignores the flag, so subscribe and unsubscribe requests both add one.
    void handleRequestLocation(bool, const QJNameValuePair&) { ++gCalls.locationSubscribes; }
};

// The double with a context for every new session and a record of the authorization calls.
class RecordingManager : public qjtest::ClientManagerDouble {
public:
    using ClientManagerDouble::ClientManagerDouble;
    // Holds request types, not status values: a client asking for status 4 appears here as 1, and
    // one asking for status 3 as 2.
    std::vector<int32_t> requests;
    std::vector<int32_t> remotePrompts;
    std::vector<uint32_t> allowableMasks;
    // A single allowance per manager; the first consume call uses it up.
    bool upgradeAvailable = true;
    // The answer given to each authorization request. The default 4 is also the registration
    // result of the initial context, so by default a request settles nothing; a test sets 2 to
    // have the request denied.
    int32_t requestOutcome = 4;
    bool capabilities = false;
    // Identifiers reported as installed although no bundle for them exists under the temporary
    // root, as a web application's is here.
    std::set<std::string> installedWithoutBundle;
    int graceHolds = 0;

    // Records and answers at once, without changing the session's context, so a test can repeat a
    // request from the same starting state.
    int32_t requestClientAuthorization(QJDaemonClient*, int32_t type) override {
        requests.push_back(type);
        return requestOutcome;
    }
    void requestRemotePromptForClient(QJDaemonClient*, int32_t type) override {
        remotePrompts.push_back(type);
    }
    bool consumeAuthorizationUpgradeAvailable(const QJClientManager_Type::Name&) override {
        // exchange returns the old value and stores false: the first call gives true, and later
        // ones give false until a test sets the flag again.
        return std::exchange(upgradeAvailable, false);
    }
    void updateClientAllowableAuthorizationMask(const QJClientManager_Type::Name&, uint32_t mask) override {
        allowableMasks.push_back(mask);
    }
    // The real answer (the capability monitor's service through the universe's vendor) when asked to.
    bool askTheMonitor = false;
    // With askTheMonitor set, the base class answers through the real monitor service; otherwise
    // the canned flag decides and the path is not looked at.
    bool hasCapabilitiesOfBundle(const std::string& path) override {
        return askTheMonitor ? ClientManagerDouble::hasCapabilitiesOfBundle(path) : capabilities;
    }
    // The extra set is only added to the base answer, so bundles written by installApp are still
    // found the normal way.
    bool isApplicationInstalled(const std::string& identifier) override {
        return installedWithoutBundle.count(identifier) ||
               ClientManagerDouble::isApplicationInstalled(identifier);
    }
    // Does not call the base, so no grace period is held; the count tells how many unsubscribes
    // asked for one.
    void holdUnsubscribeGrace() override { ++graceHolds; }
};

// The argument order changes here: the helper takes the result first, the factory the in-use level
// first. context(1, 0x20, 3) becomes initWithInUseLevel(3, 1, 0x20). Both are int32_t, so swapping
// them would still compile.
QJClientManagerAuthorizationContextRef context(int32_t result, uint32_t mask, int32_t inUse = 0) {
    return QJClientManagerAuthorizationContext::initWithInUseLevel(inUse, result, mask);
}

std::shared_ptr<QJConnectionMessage> named(const std::string& name) {
    return std::make_shared<QJConnectionMessage>(name);
}

// Gives each test a manager whose sessions start with the context in initial, plus a file root for
// bundles and a log capture that outlive that manager.
class SessionAuthorization : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    std::unique_ptr<RecordingManager> manager;
    // Result 4 with no service bits: nothing decided yet. makeSession reads it when a session is
    // made, so a test that wants another start must assign it before its client connects.
    QJClientManagerAuthorizationContextRef initial = context(4, 0);

    // The flag says whether messages may reach the class before registration: true for step
    // counts, false for locations. The list lives in QJDaemonClient and not in the fixture, so it
    // is filled once per suite.
    static void SetUpTestSuite() {
        QJDaemonClient::addSubscription<TestStepCountSubscription>(true);
        QJDaemonClient::addSubscription<TestLocationSubscription>(false);
    }
    // Without this the doubles would stay entered for suites that run later in the same process.
    // Derived suites inherit it, so classes they add are removed here too.
    static void TearDownTestSuite() { QJDaemonClient::removeSubscriptionClassesForTesting(); }
    void SetUp() override {
        gCalls = Calls{};
        // Modes are set explicitly here and in installApp so that they do not depend on the umask
        // or on how the temporary directory was made. A bundle directory that others can write to
        // loses its privileges.
        chmod(root.path().c_str(), 0755);
        manager = std::make_unique<RecordingManager>(kService);
        // Captures the fixture, so the manager must not outlive it; TearDown destroys the manager
        // while the fixture is still whole.
        manager->makeSession = [this](QJConnectionPtr& connection, qjtest::ClientManagerDouble* m) {
            auto session = std::make_unique<QJDaemonClient>(connection, m, m->mutex(), m->universe());
            // Set before the session is handed over, so the first message already meets a context.
            session->setAuthorizationContext(initial);
            return session;
        };
    }
    void TearDown() override {
        // Destroying the manager first means its sessions are gone before the application state
        // they may look at is reset.
        manager.reset();
        pvsim::AppState::reset();
    }
    // Runs f on the manager's silo, where session state may be read. The assertion returns from
    // the inner block only: on failure f is skipped but the calling test carries on. Tests that
    // have connected a second client read sessions.back() instead.
    template <class F> void onSession(F&& f) {
        manager->onSilo([&] {
            QJDaemonClient* session = manager->onlySession();
            ASSERT_NE(session, nullptr);
            f(*session);
        });
    }
    // An installed application with the usage texts given (key, text) in a bundle the system owns.
    std::string installApp(const std::string& identifier, const std::vector<std::string>& keys,
                           const std::string& extra = "") {
        // The identifier and extra are pasted in as raw XML, so extra has to be complete key and
        // value elements, such as "<key>QJSystemService</key><true/>".
        std::string entries = "<key>PVBundleIdentifier</key><string>" + identifier + "</string>" + extra;
        for (const std::string& key : keys)
            entries += "<key>" + key + "</key><string>We show where you are.</string>";
        const std::string dir = "Applications/" + identifier + ".app";
        const std::string plist = root.writeFile(
            dir + "/Info.plist", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" +
                                     entries + "</dict></plist>\n");
        // The modes can be set only after writeFile, since the file and its directories must exist
        // by then. The file and both directories above it are covered.
        chmod(plist.c_str(), 0644);
        chmod(root.path(dir).c_str(), 0755);
        chmod(root.path("Applications").c_str(), 0755);
        // Returns the absolute path, which callers can send as the bundle path of a registration.
        return root.path(dir);
    }
    // The name carries the "LocationManager/" prefix, and the echo comes back under the same
    // prefixed name. An empty payload is a valid registration.
    void sendRegistration(qjtest::TestClient& client, PVDictionary::Map payload) {
        client.send("LocationManager/kQJConnectionMessageRegistration", std::move(payload));
    }
};

uint32_t statusOf(const QJConnectionMessageRef& message) {
    auto dictionary = PVCast<PVDictionary>(message->getObject());
    auto status = dictionary ? dictionary->valueForKeyAs<PVNumber>("kQJConnectionMessageStatusKey") : nullptr;
    // Starts from 99, a value no test expects, so a message with no dictionary or no status fails
    // the comparison and cannot pass as status 0.
    int64_t value = 99;
    if (status)
        status->getSInt64(value);
    return uint32_t(value);
}

} // namespace

TEST_F(SessionAuthorization, StepCountQueryIsRoutedBeforeRegistrationAndLocationIsDropped) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    client.send("kQJConnectionMessageStepCountQuery");
    // Sent before registration, so it is dropped and not queued: after registration the count
    // below is 1 and not 2.
    client.send("kQJConnectionMessageLocation",
                {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    EXPECT_EQ(gCalls.stepQueries, 1);
    EXPECT_EQ(gCalls.locationSubscribes, 0);
    EXPECT_TRUE(log.contains("\"name\":\"kQJConnectionMessageLocation\""));
    EXPECT_TRUE(log.contains("\"registrationReceived\":0"));
    // The one subscription is the step count object; neither the watchdog nor the dropped location
    // message made one.
    onSession([](QJDaemonClient& s) { EXPECT_EQ(s.subscriptionCount(), 1u); });

    // After registration the same message makes the location subscription; the class of a name no
    // subsystem entered yet is reached by nothing.
    sendRegistration(client, {});
    client.send("kQJConnectionMessageLocation",
                {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    EXPECT_EQ(gCalls.locationSubscribes, 1);
    // The route for this name exists but its class was not entered in this suite, so the message
    // ends in a log line and the count stays at two.
    client.send("kQJConnectionMessageWorkoutStart");
    EXPECT_TRUE(log.contains(
        "kQJConnectionMessageWorkoutStart reaches no subscription: QJWorkoutSubscription is not served"));
    onSession([](QJDaemonClient& s) {
        EXPECT_NE(s.getSubscriptionIfExists_internal<TestLocationSubscription>(), nullptr);
        EXPECT_EQ(s.subscriptionCount(), 2u);
    });
}

TEST_F(SessionAuthorization, ASubscribeRequestWithoutItsKeyGivesTheFaultAndNoCall) {
    qjtest::TestClient client(kService);
    // The unrelated key keeps the payload non-empty, so the missing subscribe key is what is
    // tested, not a missing dictionary.
    client.send("kQJConnectionMessageStepCountUpdate", {{"other", PVBoolean::create(true)}});
    EXPECT_TRUE(log.contains("Couldn't get value for kQJConnectionMessageSubscribeKey key"));
    EXPECT_TRUE(gCalls.stepSubscribes.empty());
    onSession([](QJDaemonClient& s) {
        // The object is made before the payload is read, so it exists even though its handler was
        // not called.
        EXPECT_NE(s.getSubscriptionIfExists_internal<TestStepCountSubscription>(), nullptr);
    });
    // An unsubscribe as the first request of a class still reaches the same object.
    client.send("kQJConnectionMessageStepCountUpdate",
                {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(false)}});
    EXPECT_EQ(gCalls.stepSubscribes, std::vector<bool>{false});
    // Still one: the second request found the object the faulty one had left behind.
    onSession([](QJDaemonClient& s) { EXPECT_EQ(s.subscriptionCount(), 1u); });
}

TEST_F(SessionAuthorization, HeldMessagesFlushWhenTheContextBecomesWhenInUse) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    client.send("kQJConnectionMessageStepCountQuery"); // a subscription to hear the new context
    onSession([](QJDaemonClient& s) {
        // Being subscribed and being authorized are separate gates. Location passes the first and
        // waits at the second, since the initial mask is 0. Ranging fails the first, so it is not
        // held, which leaves one pending message.
        s.modifySubscription("kQJConnectionMessageLocation", true);
        s.sendMessage(named("kQJConnectionMessageLocation"), true);
        s.sendMessage(named("kQJConnectionMessageRanging"), true); // not subscribed: dropped at once
        s.sendMessage(named("kQJConnectionMessageError"), false);  // needs no bit
        EXPECT_EQ(s.pendingMessageCount(), 1u);
    });
    pvtest::drain();
    EXPECT_EQ(client.received, std::vector<std::string>{"kQJConnectionMessageError"});
    EXPECT_TRUE(log.contains("Client not authorized for message kQJConnectionMessageLocation"));
    EXPECT_TRUE(log.contains("is not interested in "));

    // 0x30 contains both 0x10 and 0x20, so the held location passes whichever of the two bits the
    // hardware and in-use level call for.
    onSession([](QJDaemonClient& s) { s.setAuthorizationContext(context(1, 0x30)); });
    pvtest::drain();
    // The held message follows the error although it was handed over first: holding costs it its
    // place.
    EXPECT_EQ(client.received,
              (std::vector<std::string>{"kQJConnectionMessageError", "kQJConnectionMessageLocation"}));
    EXPECT_TRUE(log.contains("client authorized; sending out cached message "));
    // One subscription object exists, the step count one, and it hears the single change once. The
    // modifySubscription entry for locations is a record, not an object that would hear it.
    EXPECT_EQ(gCalls.contextChanges, 1);
    onSession([](QJDaemonClient& s) { EXPECT_EQ(s.pendingMessageCount(), 0u); });
}

// The service bits each outgoing name needs; a location needs the foreground bit on hardware class 1 or
// from in-use level 3, the background bit otherwise.
TEST(SessionOutbound, TheServiceBitsOfEachName) {
    struct Case {
        const char* name;
        QJPlatformInfo::Hardware hardware;
        int32_t inUse;
        uint32_t mask;
    };
    const QJPlatformInfo::Hardware other = QJPlatformInfo::kHardwareSimulator;
    const Case cases[] = {
        {"kQJConnectionMessageLocation", other, 0, 32},
        {"kQJConnectionMessageLocation", other, 2, 32},
        {"kQJConnectionMessageLocation", other, 3, 16},
        {"kQJConnectionMessageLocation", 1, 0, 16},
        {"kQJConnectionMessageLocationUnavailable", other, 0, 32},
        {"kQJConnectionMessageLocationUnavailable", other, 4, 16},
        {"kQJConnectionMessageRegionMonitoring", other, 0, 3},
        {"kQJConnectionMessageRegionState", other, 4, 3},
        {"kQJConnectionMessageRanging", other, 0, 4},
        {"kQJConnectionMessageSignificantLocationChange", other, 0, 2048},
        {"kQJConnectionMessageSignificantLocationVisit", other, 0, 64},
        {"kQJConnectionMessageAuthorizationStatus", other, 0, 0},
        {"kQJConnectionMessageError", other, 0, 0},
        {"LocationManager/kQJConnectionMessageRegistration", other, 0, 0},
        {"kQJConnectionMessageLocationX", other, 0, 0},
    };
    for (const Case& c : cases) {
        // The hardware class is cached, so it has to be replaced for each row before the question
        // is asked.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        // The context grants nothing, yet non-zero masks come back: the function tells what a
        // message needs, not what the client has.
        EXPECT_EQ(QJDaemonClient::serviceMaskForMessage(c.name, context(1, 0, c.inUse)), c.mask)
            << c.name << " hardware " << c.hardware << " in use " << c.inUse;
    }
    // Drops the forced class, so later tests in the process see the real one.
    QJPlatformInfo::resetCachesForTesting();
}

// A location for a client allowed only background location goes out while it is below in-use level 3,
// and is held back from level 3 on.
TEST_F(SessionAuthorization, ABackgroundOnlyClientGetsLocationsOnlyBelowInUseLevelThree) {
    // Pinned because on hardware class 1 a location needs the foreground bit at level 0 already,
    // and the level 2 step would fail there.
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::kHardwareSimulator);
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    onSession([](QJDaemonClient& s) {
        s.modifySubscription("kQJConnectionMessageLocation", true);
        // At level 2 a location needs 32, which is 0x20, so it goes straight out. At level 3 it
        // needs 16, and 0x20 & 16 is 0, so the second one is held.
        s.setAuthorizationContext(context(1, 0x20, 2));
        s.sendMessage(named("kQJConnectionMessageLocation"), true);
        EXPECT_EQ(s.pendingMessageCount(), 0u);
        s.setAuthorizationContext(context(1, 0x20, 3));
        s.sendMessage(named("kQJConnectionMessageLocation"), true);
        EXPECT_EQ(s.pendingMessageCount(), 1u);
    });
    // Draining comes before the cache reset, so queued delivery still runs under the pinned
    // hardware class.
    pvtest::drain();
    QJPlatformInfo::resetCachesForTesting();
    EXPECT_EQ(client.received, std::vector<std::string>{"kQJConnectionMessageLocation"});
}

TEST_F(SessionAuthorization, ShutdownReleasesTheAuthorizationContext) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    onSession([](QJDaemonClient& s) {
        s.setAuthorizationContext(context(1, 0x30));
        // Shows that there was a context to release; otherwise the null check after shutdown would
        // prove nothing.
        ASSERT_NE(s.authorizationContext(), nullptr);
        s.shutdown();
        EXPECT_EQ(s.authorizationContext(), nullptr);
    });
}

TEST_F(SessionAuthorization, MessagesStillWithoutTheirBitAfterANewContextAreDropped) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    onSession([](QJDaemonClient& s) {
        // Region state is held back without a subscription, unlike ranging, which is dropped when
        // nobody subscribed.
        s.modifySubscription("kQJConnectionMessageRegionState", false);
        s.sendMessage(named("kQJConnectionMessageRegionState"), true); // always delivered, needs bits 0 and 1
        // All needed bits must be present: 0x2 & 3 is 2, not 3, so the message stays unauthorized.
        // A new context settles held messages for good: they are sent or dropped, not kept for the
        // next context, so the pending count is 0.
        s.setAuthorizationContext(context(1, 0x2));                    // the fence bit alone
        EXPECT_EQ(s.pendingMessageCount(), 0u);
    });
    EXPECT_TRUE(log.contains("is still not authorized for "));
    EXPECT_TRUE(client.received.empty());
}

TEST_F(SessionAuthorization, TheHeldBackListIsBoundedAndDropsTheOldestFirst) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    onSession([](QJDaemonClient& s) {
        // Three more than the limit, so three are pushed out and the count stays at the limit.
        // Region state is used because it is held without a subscription.
        for (size_t i = 0; i < kQJMaxPendingMessages + 3; ++i)
            s.sendMessage(named("kQJConnectionMessageRegionState"), true);
        EXPECT_EQ(s.pendingMessageCount(), kQJMaxPendingMessages);
    });
    EXPECT_TRUE(log.contains("messages back; dropping the oldest, kQJConnectionMessageRegionState"));
}

TEST_F(SessionAuthorization, ASubscriptionHoldsItsTransactionWhileItLives) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    std::string transaction;
    onSession([&](QJDaemonClient& s) {
        char text[64];
        // The transaction is looked up by its exact text: the session's address, then the message
        // name without its "kQJConnectionMessage" prefix. With a 64-bit address the text takes
        // about 37 bytes, so it fits the buffer.
        snprintf(text, sizeof text, "QJDC.%p.WorkoutStart", static_cast<void*>(&s));
        transaction = text;
        EXPECT_TRUE(s.modifySubscription("kQJConnectionMessageWorkoutStart", true));
        EXPECT_TRUE(s.modifySubscription("kQJConnectionMessageWorkoutStart", true)); // one entry
        EXPECT_EQ(PVTransaction::count(transaction), 1u);
        // Locations get a subscription entry but no transaction of their own, so a null
        // transaction does not mean unsubscribed.
        EXPECT_TRUE(s.modifySubscription("kQJConnectionMessageLocation", true));
        EXPECT_EQ(s.subscriptionTransaction("kQJConnectionMessageLocation"), nullptr);
        EXPECT_TRUE(s.isSubscribed("kQJConnectionMessageLocation"));
        // One unsubscribe ends what two subscribes asked for: entries are not counted, so the
        // transaction goes at once.
        EXPECT_TRUE(s.modifySubscription("kQJConnectionMessageWorkoutStart", false));
        EXPECT_EQ(PVTransaction::count(transaction), 0u);
        // Removing a name that was never subscribed succeeds but holds no grace period, which is
        // why graceHolds is 1 after two unsubscribe calls.
        EXPECT_TRUE(s.modifySubscription("kQJConnectionMessageNeverSubscribed", false));
    });
    EXPECT_EQ(manager->graceHolds, 1);
    EXPECT_TRUE(log.contains("is subscribing to notification kQJConnectionMessageWorkoutStart"));
    EXPECT_TRUE(log.contains("is unsubscribing to notification kQJConnectionMessageWorkoutStart"));
    // The missing registration result asks for authorization on demand.
    EXPECT_EQ(manager->requests, std::vector<int32_t>{3});
}

// A one-off message opens the subscription for itself only: an unsubscribed name is left as it was, and a
// subscribed one keeps its entry and its transaction.
TEST_F(SessionAuthorization, AOneOffMessageLeavesTheSubscriptionRecordAsItFoundIt) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    onSession([&](QJDaemonClient& s) {
        s.setAuthorizationContext(context(1, 0));
        auto message = std::make_shared<QJConnectionMessage>("kQJConnectionMessageWorkoutEvent");
        // Delivered although the name is not subscribed and the mask is 0: the call opens the
        // subscription for the send and takes it away again.
        s.sendMessageOnce(message, "kQJConnectionMessageWorkoutEvent", false);
        EXPECT_FALSE(s.isSubscribed("kQJConnectionMessageWorkoutEvent"));
        EXPECT_EQ(s.subscriptionTransaction("kQJConnectionMessageWorkoutEvent"), nullptr);
        EXPECT_TRUE(s.modifySubscription("kQJConnectionMessageWorkoutEvent", true));
        // Now the entry was there before the call, so closing it afterwards would end a
        // subscription the client asked for itself.
        s.sendMessageOnce(message, "kQJConnectionMessageWorkoutEvent", false);
        EXPECT_TRUE(s.isSubscribed("kQJConnectionMessageWorkoutEvent"));
        EXPECT_NE(s.subscriptionTransaction("kQJConnectionMessageWorkoutEvent"), nullptr);
    });
    pvtest::drain();
    // Both sends arrive, one without and one with a standing subscription.
    EXPECT_EQ(std::count(client.received.begin(), client.received.end(), "kQJConnectionMessageWorkoutEvent"), 2);
}

TEST_F(SessionAuthorization, RefusedSubscriptionsFollowTheRegistrationResult) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    // The on-demand request has to come back denied; with the default outcome 4 the second
    // location subscribe would not be refused.
    manager->requestOutcome = 2;
    onSession([](QJDaemonClient& s) {
        // With result 3 the manager is not even asked, so the single request recorded at the end
        // comes from the denied context that follows.
        s.setAuthorizationContext(context(3, 0)); // blacklisted: refused, no request
        EXPECT_FALSE(s.modifySubscription("kQJConnectionMessageLocation", true));
        EXPECT_TRUE(s.modifySubscription("kQJConnectionMessageStepCountUpdate", true)); // no bit needed
        s.setAuthorizationContext(context(2, 0, 3)); // denied while in use: refused and asked again
        EXPECT_FALSE(s.modifySubscription("kQJConnectionMessageLocation", true));
    });
    pvtest::drain();
    EXPECT_EQ(manager->requests, std::vector<int32_t>{3});
    // Two subscribes were refused, but just one error message reaches the client.
    EXPECT_TRUE(std::count(client.received.begin(), client.received.end(), "kQJConnectionMessageError") == 1);
}

TEST_F(SessionAuthorization, RegistrationIsAnsweredWithItsEchoAndThenTheAuthorizationStatus) {
    installApp("com.example.app", {"PVLocationWhenInUseUsageDescription"});
    // Assigned before the client connects, because makeSession copies it into the session at that
    // moment.
    initial = context(1, 0x30);
    qjtest::TestClient client(kService);
    sendRegistration(client, {{"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(0x000B0000)}});
    // Order matters: the client gets its echo before the status. This is an ASSERT because the
    // lines below index both messages.
    ASSERT_EQ(client.received, (std::vector<std::string>{"LocationManager/kQJConnectionMessageRegistration",
                                                         "kQJConnectionMessageAuthorizationStatus"}));
    auto echo = PVCast<PVDictionary>(client.messages[0]->getObject());
    EXPECT_TRUE(!echo || echo->empty());
    // Two numberings meet here: the context's registration result is 1, while the status sent to
    // the client is 4.
    EXPECT_EQ(statusOf(client.messages[1]), 4u); // AuthorizedWhenInUse
    // A mask of 3 means no always level; 7 includes it. It is reported to the manager once and
    // also kept in the session.
    EXPECT_EQ(manager->allowableMasks, std::vector<uint32_t>{3});
    onSession([](QJDaemonClient& s) {
        EXPECT_TRUE(s.registrationReceived());
        EXPECT_EQ(s.allowableAuthorizationMask(), 3u);
    });
}

// The claimed version picks which texts count. From 0x000B0000 on, the combined text raises a
// when-in-use client from 3 to 7; at 0x000A0000 the same pair gives 3, because only the separate
// always text counts there. Where the texts do not suffice, the mask is 7 and prompting goes
// through the fallback.
TEST_F(SessionAuthorization, TheAllowableMaskFollowsTheUsageTextsNotTheClaimedVersion) {
    const std::string wiu = "PVLocationWhenInUseUsageDescription";
    const std::string both = "PVLocationAlwaysAndWhenInUseUsageDescription";
    const std::string always = "PVLocationAlwaysUsageDescription";
    struct Case {
        std::vector<std::string> keys;
        int64_t sdk;
        uint32_t mask;
        bool fallback;
    } cases[] = {
        {{wiu}, 0x000B0000, 3, false},
        {{wiu, both}, 0x000B0000, 7, false},
        {{always, wiu}, 0x000A0000, 7, false},
        // Before the split only the always text counts: the later text alone earns nothing.
        {{both}, 0x000A0000, 7, true},
        {{both, wiu}, 0x000A0000, 3, false},
        {{both}, 0x000B0000, 7, true}, // the when-in-use text is missing: prompted through the fallback
        // An old version alone earns nothing: no texts, prompted through the fallback.
        {{}, 0x00070000, 7, true},
        {{}, 0x000B0000, 7, true},
        // The same texts under the names the authorization prompt reads them by.
        {{"QJLocationWhenInUseUsageDescription"}, 0x000B0000, 3, false},
        {{"QJLocationWhenInUseUsageDescription", "QJLocationAlwaysAndWhenInUseUsageDescription"},
         0x000B0000,
         7,
         false},
        {{"QJLocationAlwaysUsageDescription", wiu}, 0x000A0000, 7, false},
        {{"QJLocationAlwaysAndWhenInUseUsageDescription"}, 0x000B0000, 7, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets an identifier of its own, so its usage texts cannot mix with those of an
        // earlier bundle.
        const std::string identifier = "com.example.case" + std::to_string(n++);
        installApp(identifier, c.keys);
        // Set before the client is made, so the new session belongs to the bundle just written.
        manager->bundleIdentifierForClients = identifier;
        qjtest::TestClient client(kService);
        sendRegistration(client, {{"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(c.sdk)}});
        manager->onSilo([&] {
            // The newest session is last, and it belongs to the client connected in this round.
            QJDaemonClient* s = manager->sessions.back().get();
            EXPECT_EQ(s->allowableAuthorizationMask(), c.mask) << identifier;
            EXPECT_EQ(s->usesFallbackPrompting(), c.fallback) << identifier;
        });
        client.close();
    }
}

TEST_F(SessionAuthorization, EffectiveIdentitiesNeedTheEntitlementAndGiveTheirOwnMasks) {
    {
        // Without the entitlement: the echo, no registration, no status.
        qjtest::TestClient client(kService);
        // Naming another bundle needs an entitlement. Without it the echo still goes out, but no
        // status follows and the session stays unregistered, so the match info message further
        // down is refused as well.
        sendRegistration(
            client, {{"kQJConnectionMessageBundleIdentifierKey", PVString::create("com.example.other")}});
        EXPECT_EQ(client.received,
                  std::vector<std::string>{"LocationManager/kQJConnectionMessageRegistration"});
        EXPECT_TRUE(
            log.contains("does not have required entitlement 'com.veltrix.vantaged.effective_bundle'"));
        manager->onSilo([&] { EXPECT_FALSE(manager->sessions.back()->registrationReceived()); });
        client.send("kQJConnectionMessageMatchInfoEnabled");
        EXPECT_TRUE(log.contains("\"registrationRequired\":1, \"registrationReceived\":0"));
        // Entitlements are granted after this client is gone, and the cases below each connect
        // anew to be judged under them.
        client.close();
    }
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.effective_bundle"});
    manager->installedWithoutBundle.insert("com.veltrix.webapp-news");
    const std::string service = installApp("com.example.service", {}, "<key>QJSystemService</key><true/>");
    // An identifier that is installed but has no bundle gives 3; an identifier or path that leads
    // nowhere gives 0 and no registration. The same service bundle gives 5 when the manager
    // reports its capabilities and 7 when it does not.
    struct Case {
        PVDictionary::Map payload;
        bool capabilities;
        uint32_t mask;
        bool registered;
    } cases[] = {
        {{{"kQJConnectionMessageBundleIdentifierKey", PVString::create("com.veltrix.webapp-news")}},
         false,
         3,
         true},
        {{{"kQJConnectionMessageBundleIdentifierKey", PVString::create("com.example.missing")}},
         false,
         0,
         false},
        {{{"kQJConnectionMessageBundlePathKey", PVString::create(service)}}, true, 5, true},
        {{{"kQJConnectionMessageBundlePathKey", PVString::create(service)}}, false, 7, true},
        {{{"kQJConnectionMessageBundlePathKey", PVString::create(root.path("nowhere"))}}, false, 0, false},
    };
    for (const Case& c : cases) {
        // Has to be set before the registration is sent, since that is when the mask is worked
        // out.
        manager->capabilities = c.capabilities;
        qjtest::TestClient client(kService);
        sendRegistration(client, c.payload);
        manager->onSilo([&] {
            QJDaemonClient* s = manager->sessions.back().get();
            EXPECT_EQ(s->allowableAuthorizationMask(), c.mask) << s->getClientName().displayName();
            EXPECT_EQ(s->registrationReceived(), c.registered) << s->getClientName().displayName();
        });
        client.close();
    }
}

// A system service without usage texts earns the always level only where the device has what its
// bundle requires: asked of the capability monitor's service, as the daemon registers it.
TEST_F(SessionAuthorization, ASystemServiceEarnsAlwaysOnlyWithTheCapabilitiesItsBundleRequires) {
    QJCapabilityMonitorService::registerServiceClass();
    // Three kinds of answer: one name is true, one is the number 1, and the third,
    // SessionProbeMissing, is not in the profile.
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"SessionProbeHas", PVBoolean::create(true)},
                                                     {"SessionProbeNumber", PVNumber::createSInt32(1)}})}}));
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.effective_bundle"});
    // Sends the question on to the real monitor; otherwise the canned capabilities flag would
    // decide and the profile would have no effect.
    manager->askTheMonitor = true;
    // Builds a property list fragment for a system service that requires exactly one named
    // capability.
    auto requiring = [](const char* name) {
        return std::string(
                   "<key>QJSystemService</key><true/><key>QJRequiredCapabilities</key><array><string>") +
               name + "</string></array>";
    };
    // Mask 5 means the requirements are met, 7 that they are not. The number 1 does not pass for a
    // true answer, so the numbered case gives 7. A bundle that lists no requirements has nothing
    // to fail and gives 5.
    const struct {
        const char* identifier;
        std::string extra;
        uint32_t mask;
    } cases[] = {{"com.example.capable", requiring("SessionProbeHas"), 5},
                 {"com.example.lacking", requiring("SessionProbeMissing"), 7},
                 {"com.example.numbered", requiring("SessionProbeNumber"), 7},
                 {"com.example.unlisted", "<key>QJSystemService</key><true/>", 5}};
    for (const auto& c : cases) {
        const std::string path = installApp(c.identifier, {}, c.extra);
        qjtest::TestClient client(kService);
        sendRegistration(client, {{"kQJConnectionMessageBundlePathKey", PVString::create(path)}});
        manager->onSilo([&] {
            EXPECT_EQ(manager->sessions.back()->allowableAuthorizationMask(), c.mask) << c.identifier;
        });
        client.close();
    }
}

TEST_F(SessionAuthorization, AnUntrustedBundleGrantsNoPrivilege) {
    const std::string dir = installApp("com.example.loose", {}, "<key>QJSystemService</key><true/>");
    // Reading the key first proves the bundle itself is right, so the null after the chmod can
    // come only from the new mode.
    EXPECT_TRUE(PVCast<PVBoolean>(QJCommonCopyTrustedBundleInfoValue(dir, "QJSystemService")));
    chmod(dir.c_str(), 0777); // anyone could have written it
    EXPECT_EQ(QJCommonCopyTrustedBundleInfoValue(dir, "QJSystemService"), nullptr);
    // The name is still built from the path, but the system service key is ignored, so the
    // privilege is lost and not the identity.
    EXPECT_FALSE(QJClientManager_Type::Name::fromBundlePath(dir).isSystemService);
    chmod(dir.c_str(), 0755);
}

TEST_F(SessionAuthorization, ReRegistrationIsBounded) {
    qjtest::TestClient client(kService);
    // Two more than the limit: those two get no echo, so the number of echoes equals the limit
    // exactly.
    for (int i = 0; i < kQJMaxRegistrations + 2; ++i)
        sendRegistration(client, {});
    EXPECT_EQ(std::count(client.received.begin(), client.received.end(),
                         "LocationManager/kQJConnectionMessageRegistration"),
              kQJMaxRegistrations);
    EXPECT_TRUE(log.contains("registration refused"));
}

TEST_F(SessionAuthorization, AuthorizationRequestsFollowTheirRules) {
    installApp("com.example.app", {"PVLocationWhenInUseUsageDescription"});
    qjtest::TestClient client(kService);
    sendRegistration(client, {{"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(0x000B0000)}});
    // Takes the status number a client sends, not the request type recorded by the manager.
    auto request = [&](int64_t status) {
        client.send("kQJConnectionMessageRequestAuthorization",
                    {{"kQJConnectionMessageStatusKey", PVNumber::createSInt64(status)}});
    };
    // With the when-in-use text alone the mask is 3, so asking for always is turned away before
    // the manager hears of it.
    request(3); // the mask (3) lacks Always
    EXPECT_TRUE(log.contains("ignored because not in its allowable mask (3)"));
    EXPECT_TRUE(manager->requests.empty());
    // Status 4 becomes request type 1. The vector is not cleared in this test, so later checks see
    // the whole history.
    request(4); // never asked: to the client manager
    EXPECT_EQ(manager->requests, std::vector<int32_t>{1});
    request(9);
    EXPECT_TRUE(log.contains("Unrecognized authorization value (9)"));
    client.send("kQJConnectionMessageRequestAuthorization",
                {{"kQJConnectionMessageStatusKey", PVString::create("x")}});
    EXPECT_TRUE(log.contains("Malformed authorization request from"));

    // Result 2 at in-use level 0. The same status 4 now becomes type 6, added after the earlier 1.
    onSession([](QJDaemonClient& s) { s.setAuthorizationContext(context(2, 0)); });
    request(4); // denied, no prompt asked for: the re-enable prompt
    EXPECT_EQ(manager->requests, (std::vector<int32_t>{1, 6}));
    onSession([](QJDaemonClient& s) { s.setAuthorizationContext(context(1, 0x30)); });
    request(4); // already allowed
    EXPECT_TRUE(
        log.contains("ignored because registration is already kQJClientRegistrationResultAllowedWhenInUse"));
    // Being allowed already adds nothing: the list still holds 1 and 6, and no prompt went to
    // another device.
    EXPECT_EQ(manager->requests.size(), 2u);
    EXPECT_TRUE(manager->remotePrompts.empty());
}

// The status is read for its integer value: a number of any kind (a fraction truncated toward zero) and
// a text that begins with a decimal integer, as clients built on other property-list writers send it.
TEST_F(SessionAuthorization, TheRequestedStatusIsReadForItsIntegerValue) {
    // Both texts are present, so the mask is 7 and neither status 3 nor 4 is stopped by it; what
    // differs between cases is just how the value is read.
    installApp("com.example.app",
               {"PVLocationWhenInUseUsageDescription", "PVLocationAlwaysAndWhenInUseUsageDescription"});
    qjtest::TestClient client(kService);
    sendRegistration(client, {{"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(0x000B0000)}});
    struct Case {
        const char* label;
        PVTypeRef status;
        std::vector<int32_t> requests; // what reaches the client manager
        const char* line;              // the line it logs instead, when nothing does
    };
    // Status 4 shows up as type 1 and status 3 as type 2. 3.9 is cut to 3 and so gives 2, and
    // leading space and a plus sign are accepted. A text too large for 32 bits stops at
    // 2147483647, NaN reads as 0, and both are then unrecognized. A text with no leading number is
    // malformed instead.
    const std::vector<Case> cases = {
        {"text 4", PVString::create("4"), {1}, nullptr},
        {"text +3 and more", PVString::create(" +3 and more"), {2}, nullptr},
        {"number 4.0", PVNumber::createDouble(4.0), {1}, nullptr},
        {"number 3.9", PVNumber::createDouble(3.9), {2}, nullptr},
        {"text -4", PVString::create("-4"), {}, "Unrecognized authorization value (-4)"},
        {"text of a huge number", PVString::create("99999999999999999999999"), {},
         "Unrecognized authorization value (2147483647)"},
        {"number NaN", PVNumber::createDouble(std::nan("")), {}, "Unrecognized authorization value (0)"},
        {"text without a number",
         PVString::create("when in use"),
         {},
         "Malformed authorization request from"},
    };
    for (const Case& c : cases) {
        // Both records are emptied each round: several cases expect similar log lines, and an
        // earlier one must not satisfy a later check.
        manager->requests.clear();
        log.clear();
        client.send("kQJConnectionMessageRequestAuthorization",
                    {{"kQJConnectionMessageStatusKey", c.status}});
        EXPECT_EQ(manager->requests, c.requests) << c.label;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.label;
        }
        // Nothing a client sends here is the daemon's fault.
        EXPECT_FALSE(log.contains("could not get value")) << c.label;
    }
}

TEST_F(SessionAuthorization, AnAlwaysUpgradeGoesToThePhoneOnceAndInFlightRequestsWait) {
    installApp("com.example.app",
               {"PVLocationWhenInUseUsageDescription", "PVLocationAlwaysAndWhenInUseUsageDescription"});
    // Starting from when-in-use with a mask of 7 makes a request for always an upgrade, which
    // takes a different path from a first request.
    initial = context(1, 0x30);
    qjtest::TestClient client(kService);
    sendRegistration(client, {{"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(0x000B0000)}});
    auto request = [&](int64_t status) {
        client.send("kQJConnectionMessageRequestAuthorization",
                    {{"kQJConnectionMessageStatusKey", PVNumber::createSInt64(status)}});
    };
    // The upgrade goes out as a remote prompt of type 2 and uses up the single allowance, so the
    // next request finds none and adds no prompt.
    request(3);
    EXPECT_EQ(manager->remotePrompts, std::vector<int32_t>{2});
    request(3); // the allowance is used up
    EXPECT_EQ(manager->remotePrompts.size(), 1u);
    EXPECT_TRUE(manager->requests.empty());
    // Marks a request as outstanding, as if one were waiting for its answer. The 2 in the log line
    // expected below is this type.
    onSession([](QJDaemonClient& s) {
        s.setAuthorizationRequested(QJClientManager_Type::AuthorizationRequestTypeAlways);
    });
    request(3);
    EXPECT_TRUE(log.contains("because another authorization effort (2) is already in flight"));
    // Reading the mark also clears it, and it still holds the type set above: the request that was
    // turned away did not overwrite it.
    onSession([](QJDaemonClient& s) {
        EXPECT_EQ(s.getAndClearAuthorizationRequested(),
                  QJClientManager_Type::AuthorizationRequestTypeAlways);
    });
}

TEST_F(SessionAuthorization, RandomPayloadsAreReadWithoutHarm) {
    // With these entitlements random payloads get past the checks that would otherwise turn them
    // away early, so more of the reading code is exercised.
    qjtest::grantEntitlements(
        root, {"com.veltrix.vantaged.effective_bundle", "com.veltrix.vantaged.prompt_behavior"});
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    // A fixed seed gives the same numbers on each run of the same build, so a failure can be
    // repeated.
    std::mt19937 random(17);
    const char* keys[] = {"kQJConnectionMessageBundleIdentifierKey", "kQJConnectionMessageBundlePathKey",
                          "kQJConnectionMessageClientSDKKey",        "kQJConnectionMessageStatusKey",
                          "kQJConnectionMessageSubscribeKey",        "kQJConnectionMessageEnabledKey",
                          "kQJConnectionMessagePurposeKey"};
    const char* names[] = {"LocationManager/kQJConnectionMessageRegistration",
                           "kQJConnectionMessageRequestAuthorization",
                           "kQJConnectionMessageStepCountUpdate",
                           "kQJConnectionMessageShowLocationPrompt",
                           "kQJConnectionMessagePurpose",
                           "kQJConnectionMessageProxyForRemoteClient"};
    // Picks a type without regard to the key it will be stored under, so most payloads have the
    // wrong type for their key.
    auto value = [&]() -> PVTypeRef {
        switch (random() % 5) {
        case 0:
            return PVBoolean::create(random() % 2);
        case 1:
            // Both draws are at most 32 bits wide and the product stays below 2^48, so the
            // arithmetic cannot overflow, yet it yields negative values and values far outside 32
            // bits.
            return PVNumber::createSInt64(int64_t(random()) - int64_t(random()) * 65536);
        case 2:
            // One letter repeated 0 to 39 times, so empty text occurs too.
            return PVString::create(std::string(random() % 40, char('a' + random() % 26)));
        case 3:
            return PVString::create(root.path("Applications"));
        default:
            return PVDictionary::create({});
        }
    };
    for (int i = 0; i < 200; ++i) {
        PVDictionary::Map payload;
        // Zero to three entries; a key drawn twice keeps its last value.
        for (int k = int(random() % 4); k > 0; --k)
            payload[keys[random() % std::size(keys)]] = value();
        client.send(names[random() % std::size(names)], std::move(payload));
    }
    // What counts is that the session survives: the connection is still open and no second session
    // was made.
    EXPECT_FALSE(client.disconnected);
    EXPECT_EQ(manager->sessions.size(), 1u);
}

TEST_F(SessionAuthorization, MatchInfoAndPromptBehaviourNeedTheirEntitlements) {
    {
        qjtest::TestClient client(kService);
        // Registered first, so the refusals below come from the missing entitlements and not from
        // a missing registration.
        sendRegistration(client, {});
        client.send("kQJConnectionMessageMatchInfoEnabled",
                    {{"kQJConnectionMessageEnabledKey", PVBoolean::create(true)}});
        client.send("kQJConnectionMessageShowLocationPrompt",
                    {{"kQJConnectionMessageEnabledKey", PVBoolean::create(true)}});
        EXPECT_TRUE(log.contains("does not have appropriate entitlement to enable match info"));
        EXPECT_TRUE(log.contains("does not have appropriate entitlement to change prompt behaviour"));
        manager->onSilo([&] {
            EXPECT_FALSE(manager->sessions.back()->matchInfoEnabled());
            EXPECT_FALSE(manager->sessions.back()->getAndClearShowLocationPrompt());
        });
        // The grant below is judged on a fresh session; this one was opened without the
        // entitlements.
        client.close();
    }
    qjtest::grantEntitlements(root,
                              {"com.veltrix.vantaged.private_info", "com.veltrix.vantaged.prompt_behavior"});
    qjtest::TestClient client(kService);
    sendRegistration(client, {});
    client.send("kQJConnectionMessageMatchInfoEnabled",
                {{"kQJConnectionMessageEnabledKey", PVBoolean::create(true)}});
    client.send("kQJConnectionMessageShowLocationPrompt",
                {{"kQJConnectionMessageEnabledKey", PVBoolean::create(true)}});
    // The key is missing, so the setting stays as it was; the check below shows that it was true
    // beforehand.
    client.send("kQJConnectionMessageAllowsLocationPrompts", {});
    EXPECT_TRUE(log.contains("Couldn't get value for key kQJConnectionMessageEnabledKey"));
    manager->onSilo([&] {
        QJDaemonClient* s = manager->sessions.back().get();
        EXPECT_TRUE(s->matchInfoEnabled());
        EXPECT_TRUE(s->allowsLocationPrompts());
        // The first read returns the flag and clears it, so the second gives false.
        EXPECT_TRUE(s->getAndClearShowLocationPrompt());
        EXPECT_FALSE(s->getAndClearShowLocationPrompt());
    });
}

TEST_F(SessionAuthorization, MotionDataNeedsTheActivityEntitlementHere) {
    qjtest::TestClient client(kService);
    client.send("kQJConnectionMessageWatchdog");
    onSession([](QJDaemonClient& s) {
        EXPECT_FALSE(s.isAuthorizedForMotionActivity());
        EXPECT_FALSE(s.isAuthorizedForSensorRecorder());
        EXPECT_FALSE(s.isAuthorizedForSensorRecorder());
    });
    // Without a recorder the question stays open and is asked again.
    if (!QJSensorRecorderIsAvailable(0)) {
        // Two lines for the two calls above: a refusal is not remembered, so the second call
        // checks again.
        EXPECT_EQ(log.count("cannot access sensor recorder, invalid target."), 2u);
    }
    // The entitled client is a new connection, so its answer owes nothing to what this session
    // worked out.
    client.close();
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.activity"});
    qjtest::TestClient entitled(kService);
    entitled.send("kQJConnectionMessageWatchdog");
    manager->onSilo([&] {
        EXPECT_TRUE(manager->sessions.back()->isAuthorizedForMotionActivity());
        EXPECT_TRUE(manager->sessions.back()->isAuthorizedForSensorRecorder());
    });
}

TEST_F(SessionAuthorization, AWatchExtensionWithoutItsPlaceholderIsPromptedThroughTheFallback) {
    // The watch application and its extension are installed, but no placeholder bundle is, which
    // is what sends registration to the fallback.
    pvtest::installApp(root, "Weather", "com.example.weather.watchapp",
                       {{"PVCompanionAppIdentifier", "com.example.weather"}});
    pvtest::installPlugIn(root, "Weather", "WeatherExt", "com.example.weather.watchapp.ext",
                          PVAppRegistry::kWatchAppExtensionPoint);
    manager->bundleIdentifierForClients = "com.example.weather.watchapp.ext";
    qjtest::TestClient client(kService);
    sendRegistration(client, {{"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(0x000B0000)}});
    onSession([](QJDaemonClient& s) {
        ASSERT_TRUE(s.isBezelwareExtension());
        EXPECT_TRUE(s.registrationReceived());
        EXPECT_TRUE(s.usesFallbackPrompting());
        // The fallback gives the full mask although no usage text was installed, the same 7 as for
        // an ordinary application without texts.
        EXPECT_EQ(s.allowableAuthorizationMask(), 7u);
    });
    EXPECT_TRUE(log.contains("#warning Could not find placeholder bundle for client"));
    EXPECT_TRUE(manager->allowableMasks.empty()) << "the fallback's mask is not reported";
    // Its requests go to the paired phone.
    client.send("kQJConnectionMessageRequestAuthorization",
                {{"kQJConnectionMessageStatusKey", PVNumber::createSInt64(3)}});
    // The session's result is still 4, where an ordinary application's request would land in
    // requests; for the extension it becomes a remote prompt of type 2.
    EXPECT_EQ(manager->remotePrompts, std::vector<int32_t>{2});
}

TEST(TransientSubscription, IdentifierAndServiceBits) {
    QJClientManager_Type::Name byExecutable =
        QJClientManager_Type::Name::fromExecutablePath("/usr/libexec/tool");
    // Built on its own, with null for the first two arguments: the identifier and the service bits
    // depend on the name and the context alone.
    TestStepCountSubscription plain(nullptr, nullptr, context(1, 0xFFFFFFFF), byExecutable);
    EXPECT_EQ(plain.getClientIdentifier(), "/usr/libexec/tool");
    // 31 is the last bit of the 32-bit mask. 32 and -1 must be refused by a range check, since
    // shifting by such an amount is undefined, and they are refused even with all bits set.
    EXPECT_TRUE(plain.isServiceAllowed(31));
    EXPECT_FALSE(plain.isServiceAllowed(32));
    EXPECT_FALSE(plain.isServiceAllowed(-1));
    QJClientManager_Type::Name both = QJClientManager_Type::Name::fromBundleIdentifier("com.example.app");
    both.bundlePath = "/Applications/Example.app";
    // This local hides the helper function of the same name for the rest of the test. The name has
    // both an identifier and a path, and the identifier wins. 0x10 is 1 << 4, so service 4 is
    // allowed and 5 is not.
    TestStepCountSubscription named(nullptr, nullptr, context(1, 0x10), both);
    EXPECT_EQ(named.getClientIdentifier(), "com.example.app");
    EXPECT_TRUE(named.isServiceAllowed(4));
    EXPECT_FALSE(named.isServiceAllowed(5));
    // This test has no fixture to reset the counter, so it does so itself before the one change it
    // counts.
    gCalls.contextChanges = 0;
    named.setAuthorizationContext(context(1, 0x20));
    EXPECT_TRUE(named.isServiceAllowed(5));
    EXPECT_EQ(gCalls.contextChanges, 1);
}

namespace {
// Kept outside Calls, so SetUp does not reset it; the test that reads it sets it to zero first.
int gVisitRequests = 0;

class TestVisitSubscription : public QJTransientSubscription<TestVisitSubscription> {
public:
    static constexpr const char* kClassName = "QJVisitMonitoringSubscription";
    using QJTransientSubscription::QJTransientSubscription;
    static HandlerMap handlerMap() {
        return {{"kQJConnectionMessageSignificantLocationVisit",
                 subscriptionHandler(&TestVisitSubscription::handleRequestVisits)}};
    }
    void handleRequestVisits(bool, const QJNameValuePair&) { ++gVisitRequests; }
};

// Handles no messages at all, so when a session owns one, registration must have made it.
class TestFenceSubscription : public QJTransientSubscription<TestFenceSubscription> {
public:
    static constexpr const char* kClassName = "QJFenceSubscription";
    using QJTransientSubscription::QJTransientSubscription;
    static HandlerMap handlerMap() { return {}; }
};

// The visit and region classes entered beside the two of the suite above.
class SessionSubscriptionsAtRegistration : public SessionAuthorization {
protected:
    // Hides the base suite's function of the same name, and the test framework calls just this
    // one, so the base has to be called by hand to enter its two classes. The inherited teardown
    // removes all four.
    static void SetUpTestSuite() {
        SessionAuthorization::SetUpTestSuite();
        QJDaemonClient::addSubscription<TestVisitSubscription>(false);
        QJDaemonClient::addSubscription<TestFenceSubscription>(false);
    }
};
} // namespace

TEST_F(SessionSubscriptionsAtRegistration, RegistrationMakesTheVisitAndRegionSubscriptionsAndRequestsReuseThem) {
    gVisitRequests = 0;
    const PVDictionary::Map subscribe{{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}};
    qjtest::TestClient client(kService);
    // Refused before registration: no handler call and no object, so anything found later was made
    // by the registration.
    client.send("kQJConnectionMessageSignificantLocationVisit", subscribe);
    EXPECT_EQ(gVisitRequests, 0);
    onSession([](QJDaemonClient& s) { EXPECT_EQ(s.subscriptionCount(), 0u); });

    sendRegistration(client, {});
    TestVisitSubscription* visits = nullptr;
    onSession([&](QJDaemonClient& s) {
        // The address is kept to prove later that requests use this very object and not a
        // replacement.
        visits = s.getSubscriptionIfExists_internal<TestVisitSubscription>();
        EXPECT_NE(visits, nullptr);
        EXPECT_NE(s.getSubscriptionIfExists_internal<TestFenceSubscription>(), nullptr);
        // Four classes are entered but two objects exist: step count and location ones are still
        // made on demand.
        EXPECT_EQ(s.subscriptionCount(), 2u);
    });
    // Making the object does not call its handler, and the message dropped earlier is not
    // replayed.
    EXPECT_EQ(gVisitRequests, 0);

    client.send("kQJConnectionMessageSignificantLocationVisit", subscribe);
    client.send("kQJConnectionMessageSignificantLocationVisit", subscribe);
    EXPECT_EQ(gVisitRequests, 2);
    onSession([&](QJDaemonClient& s) {
        EXPECT_EQ(s.getSubscriptionIfExists_internal<TestVisitSubscription>(), visits);
        EXPECT_EQ(s.subscriptionCount(), 2u);
    });
}

TEST_F(SessionAuthorization, AFailingSecondRegistrationLeavesTheSessionUnregisteredWithMaskZero) {
    installApp("com.example.app", {"PVLocationWhenInUseUsageDescription"});
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.effective_bundle"});
    qjtest::TestClient client(kService);
    // A first registration that succeeds, with mask 3, so there is something to lose in the
    // second.
    sendRegistration(client, {{"kQJConnectionMessageClientSDKKey", PVNumber::createSInt64(0x000B0000)}});
    manager->onSilo([&] { EXPECT_TRUE(manager->sessions.back()->registrationReceived()); });
    // The named bundle is not installed, so this attempt fails. It does not fall back to the
    // earlier registration: the session becomes unregistered.
    sendRegistration(client,
                     {{"kQJConnectionMessageBundleIdentifierKey", PVString::create("com.example.missing")}});
    manager->onSilo([&] {
        QJDaemonClient* s = manager->sessions.back().get();
        EXPECT_FALSE(s->registrationReceived());
        EXPECT_EQ(s->allowableAuthorizationMask(), 0u);
    });
    // The loss is reported too: the manager hears 3 and then 0, so it is not left with the old
    // mask.
    EXPECT_EQ(manager->allowableMasks, (std::vector<uint32_t>{3, 0}));
    EXPECT_TRUE(log.contains("is attempting to masquerade as uninstalled app with effective bundle identifier "
                             "'com.example.missing'"));
}

}  // namespace qj_session_authorization_tests
