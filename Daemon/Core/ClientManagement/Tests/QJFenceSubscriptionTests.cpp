// The region subscription over a recording session and doubles of both region managers: the request
// rules (entitlements, missing and ill-typed keys, the beacon definition and options), the metrics
// sessions and counters, an unsupported region manager, and every notification's client message.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJFenceSubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJBeaconSubscriptionTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJRecordingSubscriptionDelegateDouble.h"
#include "Daemon/Core/Fence/QJBTLEFenceManager.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerProtocol.h"
#include "Daemon/Core/Fence/QJFenceManagerProtocol.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_fence_subscription_tests {

using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJFenceManager_Type::Fence;

namespace {

// The bundle identifier the subscription's client name is built from. Expected identities are
// compared with key(), which derives the name's key from it, not with this text.
constexpr const char* kApp = "com.example.regions";
// A UUID that parses. The random test also uses it as one of its string values, so that a changed
// UUID key still has a chance of giving a valid region.
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// Message names serve in both directions: as the key into the handler map for a request and as the
// expected name of the message sent back to the client.
constexpr const char* kRM = "kQJConnectionMessageRegionMonitoring";
constexpr const char* kRS = "kQJConnectionMessageRegionState";
constexpr const char* kError = "kQJConnectionMessageRegionMonitoringError";

// What both manager doubles were asked, in order.
struct Calls {
    // Taken by the recording functions and by the two counters. Tests index the vectors without
    // it, which relies on monitor() or state() having drained both manager silos first.
    std::mutex mutex;
    // Each entry pairs "add", "remove" or "state" with a copy of the region passed in, so the
    // position in the vector is the order of the calls.
    std::vector<std::pair<std::string, Fence>> fences;
    std::vector<std::pair<std::string, MonitoredRegion>> beacons;
    // Read by FenceManagerDouble::isSupported(). The test that clears it does so before make(), so
    // the subscription is constructed with the manager already unsupported.
    bool fenceManagerSupported = true;
    size_t fenceCount() {
        std::lock_guard<std::mutex> g(mutex);
        return fences.size();
    }
    size_t beaconCount() {
        std::lock_guard<std::mutex> g(mutex);
        return beacons.size();
    }
};
// The running test's record. SetUp points it at the fixture's member before anything else and
// TearDown clears it last, because the recording functions dereference it without a null check.
Calls* gCalls = nullptr;

class FenceNotifier;
class BeaconManagerFake;
// The managers' notifiers while their services run, for publishing through them.
FenceNotifier* gFenceNotifier = nullptr;
// Neither pointer owns its object. beginService sets it and endService clears it, so a test must
// check for null before publishing through it.
BeaconManagerFake* gBeaconManager = nullptr;
// Clients each manager has taken, for telling one reused client from one made again.
std::atomic<int> gFenceClientsAdded{0};
// Both counts last for the whole process, not for one test, so a test that reads them sets them to
// zero before make().
std::atomic<int> gBeaconClientsAdded{0};

// Keeps the base notifier's client list and publication and replaces only the registration hooks,
// so a test can publish a notification through the real path without any region being monitored.
class FenceNotifier : public QJFenceManager_Type::Notifier {
public:
    using QJFenceManager_Type::Notifier::Notifier;
    // The notification's number as text is enough of a name here; no test reads it.
    std::string notificationName(QJFenceManager_Type::Notification n) override {
        return std::to_string(int(n));
    }
    // Counts the client and then hands it to the base. Without the second step the base would not
    // learn of the client, and a published notification could not reach the subscription.
    int addClient(const QJNotifierServiceAdapter::Coparty& coparty) override {
        ++gFenceClientsAdded;
        return QJFenceManager_Type::Notifier::addClient(coparty);
    }
    // Registration reports success without doing anything, as does its counterpart below.
    bool registerForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJFenceManager_Type::Notification) override { return true; }
};

// Stands in for the region manager's service. The three region calls are recorded with the fence
// they were given; the queries answer empty or false. Blocks meant for the manager are dropped,
// unlike in the beacon double, so only direct calls show up in the record.
class FenceManagerDouble : public QJNotifierServiceAdapter, public virtual QJFenceManagerProtocol {
public:
    FenceManagerDouble()
        : QJNotifierServiceAdapter(&QJFenceManagerProtocol::protocolDescriptor(),
                                   &QJFenceManagerClientProtocol::protocolDescriptor()) {}
    // A function-local static, so one silo serves every instance in the process. That lets
    // drainManagers() wait on it without having an instance at hand.
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QJFenceManagerSilo");
        return sSilo;
    }
    // With no test running there is no record to ask, and the manager counts as supported.
    static bool isSupported() { return !gCalls || gCalls->fenceManagerSupported; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // The notifier is made here and handed to the adapter as a plain pointer; fNotifier is what
    // keeps it alive.
    void beginService() override {
        fNotifier = std::make_shared<FenceNotifier>("QJFenceManager", universe());
        setAdaptedNotifier(fNotifier.get());
        gFenceNotifier = fNotifier.get();
    }
    // The global is cleared before the shutdown, so a test can't pick up a notifier that is
    // already closing.
    void endService() override {
        gFenceNotifier = nullptr;
        fNotifier->shutdown();
    }
    // The notifier goes on its own silo.
    ~FenceManagerDouble() override {
        // Moving the pointer into an empty block gives up this object's reference when that block
        // is destroyed on the silo. If beginService never ran there is nothing to hand over.
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }
    void doAsyncOnFenceManager(QJFenceManagerBlock) override {}
    // The block is dropped but the reply is still given, so a caller waiting for it goes on.
    void doAsyncOnFenceManagerWithReply(QJFenceManagerBlock, QJReply<void()> reply) override { reply(); }
    bool syncgetDoSyncOnFenceManager(QJFenceManagerBlock) override { return true; }
    void addFence(Fence fence) override { record("add", fence); }
    void removeFence(Fence fence) override { record("remove", fence); }
    void requestRegionState(Fence fence) override { record("state", fence); }
    bool syncgetHasMonitoredFences(std::string) override { return false; }
    QJFenceList syncgetFencesForKey(std::string) override { return {}; }
    void getFencesForBundleIDWithReply(std::string, QJReply<void(QJFenceList)> reply) override { reply({}); }
    void simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(std::string, std::string, uint32_t,
                                                                QJOptionalDaemonLocation) override {}

private:
    // Stores a copy under the lock. It needs gCalls to be set, which is why TearDown retires the
    // managers before clearing it.
    static void record(const char* what, const Fence& fence) {
        std::lock_guard<std::mutex> g(gCalls->mutex);
        gCalls->fences.push_back({what, fence});
    }
    std::shared_ptr<FenceNotifier> fNotifier;
};

// The beacon manager the subscription's queued tasks run against.
class BeaconManagerFake : public QJBTLEFenceManager {
public:
    using QJBTLEFenceManager::QJBTLEFenceManager;
    // Same scheme as the fence notifier: count first, then let the base take the client.
    int addClient(const QJNotifierServiceAdapter::Coparty& coparty) override {
        ++gBeaconClientsAdded;
        return QJBTLEFenceManager::addClient(coparty);
    }
    bool registerForNotificationInternal(Kind) override { return true; }
    bool unregisterForNotificationInternal(Kind) override { return true; }
    // Only add, remove and state requests are recorded. The queries between them report nothing
    // monitored, and getMonitoredRegions leaves the caller's container as it was.
    void addMonitoredRegion(const MonitoredRegion& r) override { record("add", r); }
    void getMonitoredRegions(const std::string&, MonitoredRegions&) override {}
    bool hasMonitoredRegions(const std::string&) override { return false; }
    void removeMonitoredRegion(const MonitoredRegion& r) override { record("remove", r); }
    void requestRegionState(const MonitoredRegion& r) override { record("state", r); }
    void queryBundleIdentifiersWithEnteredRegions(const BundleSetReply&) override {}

private:
    static void record(const char* what, const MonitoredRegion& r) {
        std::lock_guard<std::mutex> g(gCalls->mutex);
        gCalls->beacons.push_back({what, r});
    }
};

// Stands in for the beacon manager's service. The subscription's beacon requests arrive as blocks,
// which are run against the fake, and the fake writes the record.
class BeaconManagerDouble : public QJNotifierServiceAdapter, public virtual QJBTLEFenceManagerProtocol {
public:
    BeaconManagerDouble()
        : QJNotifierServiceAdapter(&QJBTLEFenceManagerProtocol::protocolDescriptor(),
                                   &QJBTLEFenceManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QJBTLEFenceManagerSilo");
        return sSilo;
    }
    static bool isSupported() { return true; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // The fake is manager and notifier in one: blocks run on it, and the adapter publishes through
    // it.
    void beginService() override {
        fManager = std::make_shared<BeaconManagerFake>(universe());
        setAdaptedNotifier(fManager.get());
        gBeaconManager = fManager.get();
    }
    void endService() override {
        gBeaconManager = nullptr;
        fManager->shutdown();
    }
    // As with the fence double, the last step is left to the manager's silo: the reference travels
    // in an empty block and goes when the block does.
    ~BeaconManagerDouble() override {
        if (fManager)
            getSilo()->async([manager = std::move(fManager)] {});
    }
    // The block runs at once, within the call. fManager is dereferenced unchecked, so beginService
    // must have run.
    void doAsyncOnBTLEFenceManager(QJBTLEFenceManagerBlock block) override { block(*fManager); }
    // The reply comes after the block, so a caller that has its reply can count on the work being
    // done.
    void doAsyncOnBTLEFenceManagerWithReply(QJBTLEFenceManagerBlock block, QJReply<void()> reply) override {
        block(*fManager);
        reply();
    }
    bool syncgetDoSyncOnBTLEFenceManager(QJBTLEFenceManagerBlock block) override {
        block(*fManager);
        return true;
    }
    // These direct calls leave no trace in the record. A request sent this way instead of as a
    // block would show up as a missing beacon call.
    void addBeaconRegion(QJMonitoredBeaconRegion) override {}
    void removeBeaconRegion(QJMonitoredBeaconRegion) override {}
    void requestBeaconRegionState(QJMonitoredBeaconRegion) override {}
    bool syncgetHasMonitoredRegions(std::string) override { return false; }
    QJBeaconRegionList syncgetMonitoredRegionsForClient(std::string) override { return {}; }
    void
    queryBundleIdentifiersWithEnteredRegionsWithReply(QJReply<void(QJBundleIdentifierSet)> reply) override {
        reply({});
    }

private:
    std::shared_ptr<BeaconManagerFake> fManager;
};

// Adds to the shared recording delegate the two things this subscription also asks for: the system
// state for a metrics trigger and the note that a location service was used.
class RecordingSession : public qjtest::RecordingSubscriptionDelegateDouble {
public:
    // Service types in the order they were marked. A circular request marks 1 and a beacon request
    // 0.
    std::vector<int32_t> servicesUsed;

    // Answers within the call. Both flags are true on purpose: the Wi-Fi flag must turn up in the
    // submitted trigger, and the airplane flag must be seen to be left out rather than merely
    // false.
    void fetchLocationSystemStateWithReply(
        std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) override {
        QJDaemonStats_Type::LocationSystemState state;
        state.wifiAvailable = true;
        state.airplaneModeEnabled = true;
        reply(state);
    }
    void markClientServiceUsed(int32_t type) override { servicesUsed.push_back(type); }
};

// Reads an integer from a payload. A null dictionary, a missing key and a value that is not a
// number each give -999, which the beacon table uses as its expected value for a key that must be
// absent.
int intOf(const PVDictionaryRef& d, const char* key) {
    auto n = d ? PVCast<PVNumber>(d->valueForKey(key)) : nullptr;
    int64_t v = -999;
    if (n)
        n->getSInt64(v);
    return int(v);
}

// Requests go in through the handler map on the subscription's silo and come out in the manager
// doubles' record and the session's lists. Notifications are handed to the subscription's handlers
// and come out as messages in session.sent. The subscription is made, used and destroyed on its
// silo; the test thread looks at the results only after the helpers have drained.
class FenceSubscriptionTest : public ::testing::Test {
protected:
    // Registration is by class name and is done once for the suite; the instances are made per
    // test through the fixture's own vendor.
    static void SetUpTestSuite() {
        QJRegisterServiceClass<FenceManagerDouble>("QJFenceManagerAdapter");
        QJRegisterServiceClass<BeaconManagerDouble>("QJBTLEFenceManagerAdapter");
    }
    // The record is hooked up first, so a manager double created from here on finds it.
    void SetUp() override {
        gCalls = &calls;
        qjtest::startBeaconSubscriptionTest(root);
    }
    // The order matters. The subscription goes first, while the managers it talks to still run;
    // then the managers are retired; the record is unhooked last, since work still pending on a
    // manager may write to it.
    void TearDown() override {
        onSilo([&] { subscription.reset(); });
        pvtest::drain();
        for (const char* name : {"QJFenceManager", "QJBTLEFenceManager"})
            vendor->retireServiceWithName(name);
        // A second drain, for what retiring the services has queued.
        pvtest::drain();
        qjtest::endBeaconSubscriptionTest();
        gCalls = nullptr;
    }
    // Not part of SetUp: a test may first set the supported flag, the entitlements or the client
    // counters, so that they are in place when the subscription is constructed.
    void make() {
        onSilo([&] {
            subscription = std::make_unique<QJFenceSubscription>(
                &session, universe, QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, 3),
                QJClientManager_Type::Name::fromBundleIdentifier(kApp));
        });
        // Lets work queued by the constructor finish before the first request.
        pvtest::drain();
    }
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    // Works out the expected identity the same way the subscription's client name is made, so the
    // tests don't depend on what the key looks like.
    std::string key() {
        std::string k;
        onSilo([&] { k = QJClientManager_Type::Name::fromBundleIdentifier(kApp).key(); });
        return k;
    }
    // A complete circular start request, region type 1, with entry and exit on and the rest of the
    // flags off. The subscribe key is missing because monitor() adds it. It is returned by value,
    // so a case can change a key without touching the next one.
    static PVDictionary::Map circular(double radius = 200) {
        return {{"kQJConnectionMessageRegionTypeKey", PVNumber::createSInt64(1)},
                {"kQJConnectionMessageNameKey", PVString::create("home")},
                {"kQJConnectionMessageNotifyOnEntryKey", PVBoolean::create(true)},
                {"kQJConnectionMessageNotifyOnExitKey", PVBoolean::create(true)},
                {"kQJConnectionMessageConservativeEntry", PVBoolean::create(false)},
                {"kQJConnectionMessageLatitudeKey", PVNumber::createDouble(46.5)},
                {"kQJConnectionMessageLongitudeKey", PVNumber::createDouble(6.6)},
                {"kQJConnectionMessageRadiusKey", PVNumber::createDouble(radius)},
                {"kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(10)},
                {"kQJConnectionMessageReferenceFrameKey", PVNumber::createSInt64(1)},
                {"kQJConnectionMessageMonitoringNearby", PVBoolean::create(false)}};
    }
    // A complete beacon request, region type 0. Its values sit at the edges: 65535 is the largest
    // major accepted, and definition 15 has one bit more than the mask keeps.
    static PVDictionary::Map beacon(const std::string& onBehalf = "") {
        PVDictionary::Map m = {
            {"kQJConnectionMessageRegionTypeKey", PVNumber::createSInt64(0)},
            {"kQJConnectionMessageNameKey", PVString::create("desk")},
            {"kQJConnectionMessageNotifyOnEntryKey", PVBoolean::create(false)},
            {"kQJConnectionMessageNotifyOnExitKey", PVBoolean::create(true)},
            {"kQJConnectionMessageConservativeEntry", PVBoolean::create(true)},
            {"kQJConnectionMessageProximityUUIDKey", PVString::create(kUUID)},
            {"kQJConnectionMessageMajorKey", PVNumber::createSInt64(65535)},
            {"kQJConnectionMessageMinorKey", PVNumber::createSInt64(7)},
            {"kQJConnectionMessageRegionDefinitionKey", PVNumber::createSInt64(15)},
            {"kQJConnectionMessageNotifyEntryStateOnDisplayKey", PVBoolean::create(false)}};
        // An empty argument leaves the key out altogether, which is not the same request as one
        // with an empty string under it.
        if (!onBehalf.empty())
            m["kQJConnectionMessageOnBehalfOfKey"] = PVString::create(onBehalf);
        return m;
    }
    // Sends a start or a stop. The subscribe key is written last and replaces one already in the
    // payload.
    void monitor(bool subscribe, PVDictionary::Map payload) {
        payload["kQJConnectionMessageSubscribeKey"] = PVBoolean::create(subscribe);
        auto handlers = QJFenceSubscription::handlerMap();
        auto message = std::make_shared<QJConnectionMessage>(kRM, PVDictionary::create(std::move(payload)));
        onSilo([&] { handlers.at(kRM)(*subscription, message); });
        pvtest::drain();
        // The drains follow the request's path: first the subscription's side, which may queue
        // work for a manager, then the managers' silos, where the record is written.
        drainManagers();
    }
    // Sends a region state request. It has no subscribe key, as it neither starts nor stops
    // monitoring.
    void state(PVDictionary::Map payload) {
        auto handlers = QJFenceSubscription::handlerMap();
        auto message = std::make_shared<QJConnectionMessage>(kRS, PVDictionary::create(std::move(payload)));
        onSilo([&] { handlers.at(kRS)(*subscription, message); });
        pvtest::drain();
        drainManagers();
    }
    // An empty synchronous block returns only once the work queued on that silo before it has run,
    // so the record is complete afterwards.
    static void drainManagers() {
        FenceManagerDouble::getSilo()->sync([] {});
        BeaconManagerDouble::getSilo()->sync([] {});
    }
    // Calls the subscription's handler directly and leaves out the manager's publication, which
    // has a test of its own. This also allows notification numbers and foreign regions to be tried
    // freely.
    void fenceNotification(QJFenceManager_Type::Notification n,
                           const QJFenceManager_Type::NotificationData& d) {
        onSilo([&] { subscription->onFenceNotification(n, d); });
        pvtest::drain();
    }
    // The beacon counterpart, with the same shortcut past the manager.
    void beaconNotification(QJBTLEFenceManager_Type::Notification n,
                            const QJBTLEFenceManager_Type::NotificationData& d) {
        onSilo([&] { subscription->onBTLEFenceNotification(n, d); });
        pvtest::drain();
    }

    pvtest::TemporaryRoot root;
    Calls calls;
    RecordingSession session;
    // The location monitoring records the hub submitted, oldest first.
    template <class Message> static std::vector<Message> submitted(mtx::MetricId identifier) {
        // The journal holds messages through their base type. Protobuf's CopyFrom needs both sides
        // to be the same message type, so the caller must pair the metric identifier with the
        // right Message.
        std::vector<Message> out;
        for (const auto& entry : mtx::testing::journalFor(identifier)) {
            out.emplace_back();
            out.back().CopyFrom(*entry.message);
        }
        return out;
    }
    // Collects over the whole test. A case that must prove its own log line has to clear it first.
    pvtest::LogCapture log;
    // These members depend on their order: the universe is built from the silo and the vendor, and
    // the subscription, declared last, is destroyed before them.
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJFenceSubscriptionTestSilo");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJFenceSubscription> subscription;
};

} // namespace

// Follows one region through a start and a stop, checking what the manager, the session and the
// metrics session each see.
TEST_F(FenceSubscriptionTest, CircularRequestsCarryTheClientsOwnKey) {
    make();
    monitor(true, circular());
    // An ASSERT, because the next line indexes the vector.
    ASSERT_EQ(calls.fenceCount(), 1u);
    // A reference into the vector. The next request adds an entry and may move the storage, so f
    // must not be used after it.
    const Fence& f = calls.fences[0].second;
    EXPECT_EQ(calls.fences[0].first, "add");
    EXPECT_EQ(f.bundleId, key()) << "the session's identity, never the payload's";
    EXPECT_EQ(f.identifier, "home");
    // Entry and exit on with conservative entry off make 3.
    EXPECT_EQ(f.monitorFlags, 3u);
    EXPECT_EQ(f.referenceFrame, 1);
    // The payload names no fence key, so the fence keeps the marker for none.
    EXPECT_EQ(f.fenceKey, QJFenceManager_Type::kFenceKeyNotSet);
    EXPECT_EQ(session.modified, (std::vector<std::pair<std::string, bool>>{{kRM, true}}));
    // Three numberings meet here: a circular region is type 1 in the payload, technology 0 towards
    // the session and service type 1. For a beacon they are 0, 1 and 0.
    EXPECT_EQ(session.technologies, std::vector<int32_t>{0});
    EXPECT_EQ(session.servicesUsed, std::vector<int32_t>{1});
    // A stop needs less than a start: centre, radius, accuracy and frame are left out, and the
    // request still reaches the manager.
    monitor(false, {{"kQJConnectionMessageRegionTypeKey", PVNumber::createSInt64(1)},
                    {"kQJConnectionMessageNameKey", PVString::create("home")},
                    {"kQJConnectionMessageNotifyOnEntryKey", PVBoolean::create(true)},
                    {"kQJConnectionMessageNotifyOnExitKey", PVBoolean::create(true)},
                    {"kQJConnectionMessageConservativeEntry", PVBoolean::create(false)},
                    {"kQJConnectionMessageMonitoringNearby", PVBoolean::create(false)}});
    ASSERT_EQ(calls.fenceCount(), 2u);
    EXPECT_EQ(calls.fences[1].first, "remove");
    EXPECT_EQ(calls.fences[1].second.bundleId, key());
    // The removal is counted in the location session that the start opened.
    EXPECT_EQ(subscription->locationMonitorSession().numFencesRemoved, 1);
}

// Two rules with different reach. Monitoring while nearby needs its entitlement for a start, but a
// state request with the same flag passes. Acting on behalf of another bundle needs the proxy
// entitlement for both kinds of request.
TEST_F(FenceSubscriptionTest, Entitlements) {
    struct Case {
        const char* what;
        // A function, so the payload is built afresh when the case runs.
        std::function<PVDictionary::Map()> payload;
        std::set<std::string> entitlements;
        bool stateRequest;
        // Whether exactly one call must arrive at the fence manager; otherwise none may.
        bool reaches;
    } cases[] = {
        {"nearby without the entitlement",
         [] {
             auto m = circular();
             m["kQJConnectionMessageMonitoringNearby"] = PVBoolean::create(true);
             return m;
         },
         {},
         false,
         false},
        {"nearby as a state request",
         [] {
             // The same payload as the refused case above; only the kind of request differs.
             auto m = circular();
             m["kQJConnectionMessageMonitoringNearby"] = PVBoolean::create(true);
             return m;
         },
         {},
         true,
         true},
        {"nearby with the entitlement",
         [] {
             auto m = circular();
             m["kQJConnectionMessageMonitoringNearby"] = PVBoolean::create(true);
             return m;
         },
         {"com.veltrix.vantaged.region_while_nearby"},
         false,
         true},
        {"on behalf without the proxy entitlement",
         [] {
             auto m = circular();
             m["kQJConnectionMessageOnBehalfOfKey"] = PVString::create("com.example.other");
             return m;
         },
         {},
         false,
         false},
        {"on behalf, state request, without it",
         [] {
             // Unlike the nearby flag, the on-behalf bundle is checked for a state request too.
             auto m = circular();
             m["kQJConnectionMessageOnBehalfOfKey"] = PVString::create("com.example.other");
             return m;
         },
         {},
         true,
         false},
        {"on behalf with it",
         [] {
             auto m = circular();
             m["kQJConnectionMessageOnBehalfOfKey"] = PVString::create("com.example.other");
             return m;
         },
         {"com.veltrix.vantaged.region_proxy_service"},
         false,
         true},
        {"an empty on-behalf bundle needs nothing",
         [] {
             // The key is present but names nobody, so it is treated as if the client spoke for
             // itself.
             auto m = circular();
             m["kQJConnectionMessageOnBehalfOfKey"] = PVString::create("");
             return m;
         },
         {},
         false,
         true},
    };
    make();
    for (const Case& c : cases) {
        // Replaced between requests on one subscription, so the entitlements have to be looked up
        // for each request and not kept from construction.
        session.entitlements = c.entitlements;
        session.modified.clear();
        // The record grows across the cases, so each one is judged by the difference.
        const size_t before = calls.fenceCount();
        if (c.stateRequest)
            state(c.payload());
        else
            monitor(true, c.payload());
        EXPECT_EQ(calls.fenceCount() - before, c.reaches ? 1u : 0u) << c.what;
        // A refused start must not reach the session as a changed subscription either. For state
        // requests only the manager call is checked.
        if (!c.stateRequest) {
            EXPECT_EQ(session.modified.size(), c.reaches ? 1u : 0u) << c.what;
        }
    }
    // The log is not cleared between cases, so these lines may come from whichever case was
    // refused.
    EXPECT_TRUE(log.contains("does not have appropriate entitlement to monitor while nearby"));
    EXPECT_TRUE(log.contains("does not have appropriate entitlement to act as a proxy service"));
}

// Each case breaks one key in a payload that is otherwise accepted, so a dropped request can only
// be due to that key.
TEST_F(FenceSubscriptionTest, MissingAndIllTypedKeysDropTheRequest) {
    // The values probe type as well as range: 1.5 and 0.5 are numbers but not integers, and 65536
    // and -1 lie just outside what a major or minor can hold. The on-behalf key may be absent, but
    // when present it must be text.
    struct Case {
        const char* what;
        bool beaconRequest;
        const char* key;
        PVTypeRef value; // null: the key is removed
    } cases[] = {
        {"no name", false, "kQJConnectionMessageNameKey", nullptr},
        {"no radius", false, "kQJConnectionMessageRadiusKey", nullptr},
        {"a radius that is text", false, "kQJConnectionMessageRadiusKey", PVString::create("200")},
        {"a region type that is no integer", false, "kQJConnectionMessageRegionTypeKey",
         PVNumber::createDouble(1.5)},
        {"a region type that is text", false, "kQJConnectionMessageRegionTypeKey", PVString::create("1")},
        {"a frame that is no integer", false, "kQJConnectionMessageReferenceFrameKey",
         PVNumber::createDouble(0.5)},
        {"a name that is a number", false, "kQJConnectionMessageNameKey", PVNumber::createSInt64(4)},
        {"an on-behalf bundle that is a number", false, "kQJConnectionMessageOnBehalfOfKey",
         PVNumber::createSInt64(4)},
        {"an entry flag that is text", false, "kQJConnectionMessageNotifyOnEntryKey",
         PVString::create("yes")},
        {"a major above 65535", true, "kQJConnectionMessageMajorKey", PVNumber::createSInt64(65536)},
        {"a negative minor", true, "kQJConnectionMessageMinorKey", PVNumber::createSInt64(-1)},
        {"a UUID that is data", true, "kQJConnectionMessageProximityUUIDKey",
         PVData::create(std::vector<uint8_t>{1, 2, 3})},
        {"no definition", true, "kQJConnectionMessageRegionDefinitionKey", nullptr},
    };
    make();
    for (const Case& c : cases) {
        auto payload = c.beaconRequest ? beacon() : circular();
        if (c.value)
            payload[c.key] = c.value;
        else
            payload.erase(c.key);
        // The session's list and the log are reset for each case. The managers' record is not,
        // because it has to stay empty through the whole loop.
        session.modified.clear();
        log.clear();
        monitor(true, payload);
        EXPECT_EQ(calls.fenceCount(), 0u) << c.what;
        EXPECT_EQ(calls.beaconCount(), 0u) << c.what;
        // The drop comes before the session is told, so no subscription change is left behind for
        // a region that was never requested.
        EXPECT_TRUE(session.modified.empty()) << c.what;
        EXPECT_TRUE(log.contains("Couldn't get value for key")) << c.what;
    }
    // A centre or radius that is no finite number is the region manager's to refuse.
    auto payload = circular();
    // A NaN is still a double, so it passes the type check that the text "200" fails.
    payload["kQJConnectionMessageRadiusKey"] = PVNumber::createDouble(std::nan(""));
    monitor(true, payload);
    ASSERT_EQ(calls.fenceCount(), 1u);
    // Asked with isnan because a NaN compares unequal even to itself.
    EXPECT_TRUE(std::isnan(calls.fences[0].second.distance));
    // Without the subscribe key the message is dropped before the handler.
    auto handlers = QJFenceSubscription::handlerMap();
    // Built by hand, since monitor() would add the very key that must be missing.
    auto message = std::make_shared<QJConnectionMessage>(kRM, PVDictionary::create(circular()));
    onSilo([&] { handlers.at(kRM)(*subscription, message); });
    drainManagers();
    // Still the one call from the NaN radius.
    EXPECT_EQ(calls.fenceCount(), 1u);
    EXPECT_TRUE(log.contains("Couldn't get value for kQJConnectionMessageSubscribeKey key"));
}

// Runs a start, a refused start, a stop and a state request on one subscription, so each count
// builds on the one before.
TEST_F(FenceSubscriptionTest, BeaconRequests) {
    make();
    monitor(true, beacon());
    ASSERT_EQ(calls.beaconCount(), 1u);
    // Valid only until the next recorded call, which may move the vector's storage.
    const MonitoredRegion& r = calls.beacons[0].second;
    EXPECT_EQ(calls.beacons[0].first, "add");
    EXPECT_EQ(r.definitionMask, 7) << "definition 15 keeps its low three bits";
    // Exit gives 2 and conservative entry 8. Entry and the entry state on display are off and add
    // nothing.
    EXPECT_EQ(r.options, 10) << "exit and conservative entry";
    // The largest major must come through whole; kept in a signed 16-bit field it would turn into
    // -1.
    EXPECT_EQ(r.major, 65535);
    EXPECT_EQ(r.bundleIdentifier, key());
    EXPECT_EQ(session.technologies, std::vector<int32_t>{1});
    EXPECT_EQ(session.servicesUsed, std::vector<int32_t>{0});
    // A start with a UUID that does not parse is refused; a stop of it is still queued.
    auto bad = beacon();
    // This is text, so the key lookup accepts it; it is the check of the finished region that
    // refuses it.
    bad["kQJConnectionMessageProximityUUIDKey"] = PVString::create("not-a-uuid");
    monitor(true, bad);
    EXPECT_EQ(calls.beaconCount(), 1u);
    EXPECT_TRUE(log.contains("Invalid beacon region request"));
    // Stopping needs no valid region, so the same payload now gets as far as the manager.
    monitor(false, bad);
    ASSERT_EQ(calls.beaconCount(), 2u);
    EXPECT_EQ(calls.beacons[1].first, "remove");
    // A state request without the on-behalf key goes on with an empty one.
    state(beacon());
    ASSERT_EQ(calls.beaconCount(), 3u);
    EXPECT_EQ(calls.beacons[2].first, "state");
    EXPECT_EQ(calls.beacons[2].second.onBehalfBundleIdentifier, "");
    // The warning mark sets this apart from the missing keys that drop a request: the lookup
    // fails, is logged, and the request carries on.
    EXPECT_TRUE(log.contains("#Warning Couldn't get value for key"));
    // A type that is neither beacon nor circular reaches the session only.
    auto other = circular();
    // 7 is a proper integer, so the message parses, but it selects neither manager.
    other["kQJConnectionMessageRegionTypeKey"] = PVNumber::createSInt64(7);
    // Cleared because the beacon requests above have left entries in it.
    session.technologies.clear();
    monitor(true, other);
    EXPECT_EQ(calls.beaconCount(), 3u);
    EXPECT_EQ(calls.fenceCount(), 0u);
    EXPECT_EQ(session.modified.back(), (std::pair<std::string, bool>{kRM, true}));
    EXPECT_TRUE(session.technologies.empty());
}

TEST_F(FenceSubscriptionTest, MetricsSessions) {
    // Needed for the beacon requests below, which name other bundles and would otherwise be
    // dropped.
    session.entitlements = {"com.veltrix.vantaged.region_proxy_service"};
    make();
    // The order exercises both limits: 200 sets minimum and maximum, 100 then lowers the minimum
    // and 300 raises the maximum.
    for (double radius : {200.0, 100.0, 300.0})
        monitor(true, circular(radius));
    const auto& location = subscription->locationMonitorSession();
    EXPECT_TRUE(location.valid);
    EXPECT_EQ(location.fenceRadiusMin, 100);
    EXPECT_EQ(location.fenceRadiusMax, 300);
    EXPECT_EQ(location.numFences, 3);

    monitor(true, beacon("com.example.a"));
    EXPECT_EQ(subscription->beaconMonitorSession().onBehalfBundleId, "com.example.a");
    EXPECT_EQ(subscription->beaconMonitorSession().addedRegions, 1);
    // One session covers one on-behalf bundle. This request closes the session for the first
    // bundle, submits it with its single region, and opens another for the second.
    monitor(true, beacon("com.example.b"));
    const auto beaconSessions = submitted<mtx::metrics::LocationBeaconMonitorSession>(0xa0026);
    ASSERT_EQ(beaconSessions.size(), 1u) << "another on-behalf bundle ends the open session";
    EXPECT_EQ(beaconSessions[0].onbehalfbundleid(), "com.example.a");
    EXPECT_EQ(beaconSessions[0].addedregions(), 1u);
    EXPECT_EQ(beaconSessions[0].addedconservative(), 1u);
    // beacon() defines the UUID, major and minor, so the region is no wildcard.
    EXPECT_EQ(beaconSessions[0].addedwildcarded(), 0u) << "the minor is defined";
    EXPECT_EQ(subscription->beaconMonitorSession().onBehalfBundleId, "com.example.b");

    // An entry submits the location session; the trigger follows once the context is in.
    QJFenceManager_Type::NotificationData data;
    data.fence = Fence(key(), "home", "", 46.5, 6.6, 200, 10, 1);
    data.fence.changeTime = 0;
    // The fix lies exactly on the fence's centre, which is why the trigger's distance comes out as
    // 0 below.
    data.location.coordinate.latitude = 46.5;
    data.location.coordinate.longitude = 6.6;
    fenceNotification(QJFenceManager_Type::kNotificationFenceEntered, data);
    // One more pass through the subscription's silo, so that a step queued there by the system
    // state's reply has run before the journal is read.
    onSilo([] {});
    const auto locationSessions = submitted<mtx::metrics::LocationMonitorSession>(0xa0004);
    ASSERT_EQ(locationSessions.size(), 1u);
    // The three circular starts, collected into one record. The beacon requests went to their own
    // session.
    EXPECT_EQ(locationSessions[0].numfences(), 3);
    const auto locationTriggers = submitted<mtx::metrics::LocationMonitorTrigger>(0xa0006);
    ASSERT_EQ(locationTriggers.size(), 1u);
    // For a fence, entry is event type 0; a beacon trigger uses 1 for it.
    EXPECT_EQ(locationTriggers[0].eventtype(), 0);
    EXPECT_EQ(locationTriggers[0].eventradius(), 200);
    EXPECT_EQ(locationTriggers[0].eventdistance(), 0);
    EXPECT_TRUE(locationTriggers[0].wifiavailable());
    // The airplane mode is logged, never sent.
    EXPECT_EQ(mtx::testing::journalFor(0xa0006).back().json.find("airplane"), std::string::npos);
    // Read through the accessor again: submitting has closed the session checked at the top of the
    // test.
    EXPECT_FALSE(subscription->locationMonitorSession().valid) << "the next request opens a new one";
}

// The session's side and the manager's side are separate. The subscription change and the
// technology are still reported to the session, while no fence call is made and no metrics session
// is opened.
TEST_F(FenceSubscriptionTest, AnUnsupportedRegionManagerGetsNothing) {
    // Must come before make(), so the subscription finds the manager unsupported from the start.
    calls.fenceManagerSupported = false;
    make();
    EXPECT_FALSE(subscription->fenceManagerSupported());
    monitor(true, circular());
    EXPECT_EQ(calls.fenceCount(), 0u);
    EXPECT_FALSE(subscription->locationMonitorSession().valid);
    EXPECT_EQ(session.modified, (std::vector<std::pair<std::string, bool>>{{kRM, true}}));
    EXPECT_EQ(session.technologies, std::vector<int32_t>{0});
    // Now the session refuses the change as well, and the technology step, which came through
    // above, must be left out.
    session.allow = false;
    session.technologies.clear();
    monitor(true, circular());
    EXPECT_TRUE(session.technologies.empty()) << "no technology for a refused subscription";
}

// Goes through the notifications that produce a message and checks its name, its one telling
// integer and whether it is marked as location information, which the error and setup messages are
// not.
TEST_F(FenceSubscriptionTest, RegionManagerNotificationsBecomeMessages) {
    make();
    const std::string me = key();
    QJFenceManager_Type::NotificationData data;
    data.fence = Fence(me, "home", "", 46.5, 6.6, 200, 10, 1);
    // With these flags conservative entry is on, so the loop can check that it reaches the client
    // as true.
    data.fence.monitorFlags = 6;
    struct Case {
        QJFenceManager_Type::Notification n;
        // Only the region state rows give this a value; the others leave it at 0.
        int32_t status;
        const char* name;
        // Null where the message has no integer of its own to check.
        const char* intKey;
        int value;
        bool location;
    } cases[] = {
        {QJFenceManager_Type::kNotificationFenceEntered, 0, kRM, "kQJConnectionMessageEventKey", 0, true},
        {QJFenceManager_Type::kNotificationFenceExited, 0, kRM, "kQJConnectionMessageEventKey", 1, true},
        {QJFenceManager_Type::kNotificationFenceSetupDelayed, 0, kError, "kQJConnectionMessageErrorKey", 6,
         false},
        {QJFenceManager_Type::kNotificationFenceSetupCompleted, 0,
         "kQJConnectionMessageRegionMonitoringSetupCompleted", nullptr, 0, false},
        {QJFenceManager_Type::kNotificationFenceFailure, 0, kError, "kQJConnectionMessageErrorKey", 5, false},
        {QJFenceManager_Type::kNotificationRegionStateRequest, QJFenceManager_Type::Inside, kRS,
         "kQJConnectionMessageStatusKey", 1, true},
        {QJFenceManager_Type::kNotificationRegionStateRequest, QJFenceManager_Type::Outside, kRS,
         "kQJConnectionMessageStatusKey", 2, true},
        {QJFenceManager_Type::kNotificationRegionStateRequest, QJFenceManager_Type::Invalid, kRS,
         "kQJConnectionMessageStatusKey", 0, true},
        {QJFenceManager_Type::kNotificationFenceNotAuthorized, 0, kError, "kQJConnectionMessageErrorKey", 4,
         false},
    };
    for (const Case& c : cases) {
        // Emptied for each row, so the size check below means one message per notification.
        session.sent.clear();
        data.status = c.status;
        fenceNotification(c.n, data);
        ASSERT_EQ(session.sent.size(), 1u) << c.n;
        const auto& sent = session.sent[0];
        EXPECT_EQ(sent.name, c.name) << c.n;
        EXPECT_EQ(sent.isLocationInformation, c.location) << c.n;
        if (c.intKey) {
            EXPECT_EQ(intOf(sent.payload, c.intKey), c.value) << c.n;
        }
        // Not in the table because it is the same for each row: error messages name the region
        // type as well.
        EXPECT_EQ(intOf(sent.payload, "kQJConnectionMessageRegionTypeKey"), 1);
        // Here the flag is a real boolean. Beacon messages carry it as the number of its option
        // bit.
        auto conservative =
            PVCast<PVBoolean>(sent.payload->valueForKey("kQJConnectionMessageConservativeEntry"));
        ASSERT_TRUE(conservative);
        EXPECT_TRUE(conservative->value());
    }
    // The number is the manager's status, not the client's. The invalid state has 2 there and is
    // sent as 0, whereas a 2 in the client's message means outside.
    EXPECT_TRUE(log.contains("Fence: unknown state, 2"));
    // The event carries the location dictionary with one 140-byte record.
    session.sent.clear();
    fenceNotification(QJFenceManager_Type::kNotificationFenceEntered, data);
    // at() throws if nothing was sent, where plain indexing would read past the end.
    auto location =
        PVCast<PVDictionary>(session.sent.at(0).payload->valueForKey("kQJConnectionMessageLocationKey"));
    ASSERT_TRUE(location);
    auto records = PVCast<PVData>(location->valueForKey("Locations"));
    ASSERT_TRUE(records);
    EXPECT_EQ(records->length(), 140u);
    EXPECT_EQ(intOf(location, "LocationCount"), 1);
    // An alternate region without a bundle is left out.
    session.sent.clear();
    // A default fence has an empty bundle, which marks the alternate as not set. The message is
    // still sent, only without the key.
    data.alternateFence = Fence();
    fenceNotification(QJFenceManager_Type::kNotificationFenceAlternateRegion, data);
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].name, "kQJConnectionMessageRegionMonitoringResponseDelayed");
    EXPECT_EQ(session.sent[0].payload->valueForKey("kQJConnectionMessageAlternateRegionKey"), nullptr);
    data.alternateFence = Fence(me, "wider", "", 46.5, 6.6, 400, 10, 1);
    fenceNotification(QJFenceManager_Type::kNotificationFenceAlternateRegion, data);
    EXPECT_NE(session.sent.back().payload->valueForKey("kQJConnectionMessageAlternateRegionKey"), nullptr);
    // Another client's region and unknown numbers send nothing.
    session.sent.clear();
    // Compared with the client's own key, so a region belonging to another client is ignored.
    data.fence.bundleId = "com.example.other";
    fenceNotification(QJFenceManager_Type::kNotificationFenceEntered, data);
    // Restored, so that the silence after the next notification is due to its number and not to
    // the bundle.
    data.fence.bundleId = me;
    fenceNotification(QJFenceManager_Type::Notification(8), data);
    EXPECT_TRUE(session.sent.empty());
}

// An app's region name and the fix that crossed it are private in the default log; the app is not.
// Through the managers' own publication: each manager has one client of the subscription, made at
// construction and reused by every later request, and its trampoline brings each notification to the
// subscription's handler on the subscription's silo, once.
TEST_F(FenceSubscriptionTest, EachManagerPublishesToTheSubscriptionsOneClient) {
    // Reset before construction, since that is when the clients are added.
    gFenceClientsAdded = 0;
    gBeaconClientsAdded = 0;
    make();
    // Three requests over two managers. If a request made its own client, the counts below would
    // exceed 1.
    monitor(true, circular());
    state(circular());
    monitor(true, beacon());
    ASSERT_EQ(calls.fenceCount(), 2u);
    ASSERT_EQ(calls.beaconCount(), 1u);
    // Set only while the services run, so this also shows that the subscription has started both.
    ASSERT_TRUE(gFenceNotifier && gBeaconManager);
    EXPECT_EQ(gFenceClientsAdded.load(), 1);
    EXPECT_EQ(gBeaconClientsAdded.load(), 1);

    QJFenceManager_Type::NotificationData fence;
    fence.fence = Fence(key(), "home", "", 46.5, 6.6, 200, 10, 1);
    fence.fence.monitorFlags = 6;
    session.sent.clear();
    // Publishes as the manager would, on the manager's silo and with the notifier's mutex held.
    // The drain that follows gives the delivery time to cross over to the subscription's silo.
    FenceManagerDouble::getSilo()->sync([&] {
        MutexLock lock(gFenceNotifier->mutex());
        gFenceNotifier->notifyClientsWithData(QJFenceManager_Type::kNotificationFenceEntered, fence, false);
    });
    pvtest::drain();
    // Exactly one message: a second client or a doubled registration would deliver the entry
    // twice.
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].name, kRM);
    EXPECT_EQ(intOf(session.sent[0].payload, "kQJConnectionMessageEventKey"), 0);

    QJBTLEFenceManager_Type::NotificationData region;
    region.region.bundleIdentifier = key();
    region.region.identifier = "desk";
    region.region.proximityUUID = kUUID;
    region.region.definitionMask = 7;
    region.region.options = 10;
    // State 4 is outside, so the event sent to the client is 1, an exit.
    region.state = 4;
    session.sent.clear();
    // The same route for beacons, with the fake itself as the notifier.
    BeaconManagerDouble::getSilo()->sync([&] {
        MutexLock lock(gBeaconManager->mutex());
        gBeaconManager->notifyClientsWithData(QJBTLEFenceManager_Type::kNotificationRegionEvent, region, false);
    });
    pvtest::drain();
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].name, kRM);
    EXPECT_EQ(intOf(session.sent[0].payload, "kQJConnectionMessageEventKey"), 1);
}

TEST_F(FenceSubscriptionTest, TheRegionNameAndTheFixArePrivateInTheLog) {
    make();
    const std::string me = key();
    QJFenceManager_Type::NotificationData data;
    // A name easy to recognise, so that a search for part of it finds a leak in whichever log line
    // it occurs.
    data.fence = Fence(me, "Grandma's house", "", 46.5, 6.6, 200, 10, 1);
    // The fix has more digits than the fence's centre at 46.5. A search for 46.512 therefore finds
    // the fix and not the centre.
    data.location.coordinate.latitude = 46.51234567;
    data.location.coordinate.longitude = 6.61234567;
    // An entry for the log line with the fix, and two failures for the lines that mention the
    // region.
    for (auto n :
         {QJFenceManager_Type::kNotificationFenceEntered, QJFenceManager_Type::kNotificationFenceFailure,
          QJFenceManager_Type::kNotificationFenceNotAuthorized})
        fenceNotification(n, data);
    // The outer angle brackets belong to the log format and the inner ones to the private marker,
    // hence the doubled signs.
    EXPECT_TRUE(log.contains("(location <<private>,<private>> acc"));
    // The app's key stays readable beside the hidden region name, so the line can still be traced
    // to a client.
    EXPECT_TRUE(log.contains("#Notice Sending region monitoring error message for " + me + "/<private>"));
    EXPECT_TRUE(log.contains("bundle not authorized for location, " + me + ", fence, <private>"));
    EXPECT_FALSE(log.contains("Grandma"));
    EXPECT_FALSE(log.contains("46.512"));
}

// The payload carries the record's bytes as they are, beside what the payload already held.
TEST(FenceLocationPayload, TheRecordGoesInAsItIs) {
    QJDaemonLocation record{};
    record.coordinate.latitude = 46.5;
    record.coordinate.longitude = 6.6;
    record.horizontalAccuracy = 12.5;
    QJNameValuePair payload;
    // Set before the location is written, to show that the write adds to the payload and does not
    // replace it.
    payload.set("kQJConnectionMessageRegionTypeKey", 1);
    ASSERT_TRUE(QJWriteLocationToPayload(record, payload));
    const PVDictionaryRef dictionary = payload.getDictionary();
    auto records = PVCast<PVData>(dictionary->valueForKey("Locations"));
    ASSERT_TRUE(records);
    // Checked with ASSERT first, because the comparison below reads that many bytes from the data.
    ASSERT_EQ(records->length(), sizeof record);
    // Compares the whole record, fields this test never set included, so a copy that picks single
    // fields would not do.
    EXPECT_EQ(std::memcmp(records->bytes(), &record, sizeof record), 0);
    EXPECT_EQ(intOf(dictionary, "LocationCount"), 1);
    EXPECT_EQ(intOf(dictionary, "kQJConnectionMessageRegionTypeKey"), 1);
}

// Covers how a beacon's error and state are turned into client messages, and which of the
// notifications also leave a metrics trigger.
TEST_F(FenceSubscriptionTest, BeaconNotificationsBecomeMessages) {
    make();
    QJBTLEFenceManager_Type::NotificationData data;
    data.region.bundleIdentifier = key();
    data.region.identifier = "desk";
    data.region.proximityUUID = kUUID;
    data.region.definitionMask = 7;
    data.region.options = 10;
    // Too large for the trigger's 8-bit count, which the last checks rely on; the other count is
    // small enough to stay as it is.
    data.monitoredRegionsClient = 555;
    data.monitoredZonesDevice = 3;
    struct Case {
        QJBTLEFenceManager_Type::Notification n;
        // An error takes precedence over the state: 1 is sent as client error 4 and 2 as client
        // error 5, under the error message's name.
        int32_t error;
        // State 2 is inside and 4 is outside. They become status 1 and 2 in a state message but
        // event 0 and 1 in an event message. State 1 is neither.
        int32_t state;
        const char* name;
        const char* intKey;
        // The last row expects -999, the result of intOf() for a missing key: the message goes
        // out, but without an event.
        int value;
    } cases[] = {
        {QJBTLEFenceManager_Type::kNotificationRegionAdded, 0, 1,
         "kQJConnectionMessageRegionMonitoringSetupCompleted", nullptr, 0},
        {QJBTLEFenceManager_Type::kNotificationRegionAdded, 1, 1, kError, "kQJConnectionMessageErrorKey", 4},
        {QJBTLEFenceManager_Type::kNotificationRegionState, 2, 1, kError, "kQJConnectionMessageErrorKey", 5},
        {QJBTLEFenceManager_Type::kNotificationRegionState, 0, 2, kRS, "kQJConnectionMessageStatusKey", 1},
        {QJBTLEFenceManager_Type::kNotificationRegionState, 0, 4, kRS, "kQJConnectionMessageStatusKey", 2},
        {QJBTLEFenceManager_Type::kNotificationRegionEvent, 0, 2, kRM, "kQJConnectionMessageEventKey", 0},
        {QJBTLEFenceManager_Type::kNotificationRegionEvent, 0, 4, kRM, "kQJConnectionMessageEventKey", 1},
        {QJBTLEFenceManager_Type::kNotificationRegionEvent, 0, 1, kRM, "kQJConnectionMessageEventKey", -999},
    };
    for (const Case& c : cases) {
        session.sent.clear();
        data.error = c.error;
        data.state = c.state;
        beaconNotification(c.n, data);
        ASSERT_EQ(session.sent.size(), 1u) << c.n << "/" << c.state;
        const auto& sent = session.sent[0];
        EXPECT_EQ(sent.name, c.name);
        if (c.intKey) {
            EXPECT_EQ(intOf(sent.payload, c.intKey), c.value) << c.n << "/" << c.state;
        }
        // The flags are sent as the option bits themselves, not as 0 or 1: 10 & 2 is 2 and 10 & 8
        // is 8, while the entry bit is clear.
        EXPECT_EQ(intOf(sent.payload, "kQJConnectionMessageNotifyOnExitKey"), 2);
        EXPECT_EQ(intOf(sent.payload, "kQJConnectionMessageConservativeEntry"), 8);
        EXPECT_EQ(intOf(sent.payload, "kQJConnectionMessageNotifyOnEntryKey"), 0);
        // 0 is a real value here and not a missing key, which would read as -999.
        EXPECT_EQ(intOf(sent.payload, "kQJConnectionMessageRegionTypeKey"), 0);
    }
    EXPECT_TRUE(log.contains("Unsupported region transition state,1 will not be reported."));
    // Removal sends nothing, nor does another bundle's region.
    session.sent.clear();
    beaconNotification(QJBTLEFenceManager_Type::kNotificationRegionRemoved, data);
    data.region.bundleIdentifier = "com.example.other";
    beaconNotification(QJBTLEFenceManager_Type::kNotificationRegionState, data);
    EXPECT_TRUE(session.sent.empty());
    const auto beaconTriggers = submitted<mtx::metrics::LocationBeaconMonitorTrigger>(0xa0027);
    // One for each region event in the table. Setup, state and error messages leave no trigger.
    ASSERT_EQ(beaconTriggers.size(), 3u);
    EXPECT_EQ(beaconTriggers[0].eventtype(), 1u) << "a beacon entry is 1";
    EXPECT_EQ(beaconTriggers[1].eventtype(), 0u);
    EXPECT_EQ(beaconTriggers[2].eventtype(), 0u) << "state 1 still records a trigger";
    EXPECT_EQ(beaconTriggers[0].regionmask(), 7u);
    // 555 cut to 8 bits is 43; small counts are kept.
    EXPECT_EQ(beaconTriggers[0].monitoredregionsclient(), 43u);
    EXPECT_EQ(beaconTriggers[0].monitoredzonesdevice(), 3u);
}

TEST(BeaconMetricRecordsTest, CountersAndRounding) {
    QJDaemonStats_Type::BeaconMonitorSession session;
    // The note functions need no more of a region than these two fields, so a local struct will
    // do.
    struct Region {
        int32_t definitionMask;
        int32_t options;
    };
    // Mask 3 is short of the full 7 and counts as a wildcard, and option 4 counts as entry state.
    // The next region has the full mask and option 8, conservative. The removed one has mask 1 and
    // options 12, which is 4 and 8, so it raises each of the removal counters.
    session.noteRegionAdded(Region{3, 4});
    session.noteRegionAdded(Region{7, 8});
    session.noteRegionRemoved(Region{1, 12});
    EXPECT_EQ(session.addedRegions, 2);
    EXPECT_EQ(session.addedWildCarded, 1);
    EXPECT_EQ(session.addedEntryState, 1);
    EXPECT_EQ(session.addedConservative, 1);
    EXPECT_EQ(session.removedRegions, 1);
    EXPECT_EQ(session.removedWildCarded, 1);
    EXPECT_EQ(session.removedEntryState, 1);
    EXPECT_EQ(session.removedConservative, 1);
    // Rounding goes down and keeps the two leading digits: 1234 becomes 1200 and 65535 becomes
    // 65000. Numbers of one or two digits stay as they are.
    struct Case {
        uint16_t in, out;
    } cases[] = {{555, 550}, {1234, 1200}, {101, 100}, {100, 100}, {7, 7}, {65535, 65000}};
    for (const Case& c : cases) {
        session.addedRegions = c.in;
        session.roundCounters();
        EXPECT_EQ(session.addedRegions, c.out) << c.in;
    }
    QJDaemonStats_Type::BeaconMonitorTrigger trigger;
    // The top of the 8-bit range, which loses its last digit; 99 is the largest count left
    // unrounded.
    trigger.monitoredRegionsClient = 255;
    trigger.monitoredZonesDevice = 99;
    trigger.roundCounters();
    EXPECT_EQ(trigger.monitoredRegionsClient, 250);
    EXPECT_EQ(trigger.monitoredZonesDevice, 99);
}

// Random payloads of the region keys with values of every kind: whatever reaches a manager carries the
// session's own key and no on-behalf bundle (the session holds no proxy entitlement); a beacon region has a
// three-bit mask, and one that is started a valid identity.
TEST_F(FenceSubscriptionTest, RandomPayloadsReachTheManagersOnlyAsTheClientsOwnSoundRegions) {
    make();
    // A fixed seed, so a failing run can be repeated.
    std::mt19937 random(75);
    // The subscribe key is not in the list because monitor() writes it itself. A key may also land
    // in a payload of the other region type, where it is a stray one.
    const char* keys[] = {"kQJConnectionMessageRegionTypeKey",
                          "kQJConnectionMessageNameKey",
                          "kQJConnectionMessageOnBehalfOfKey",
                          "kQJConnectionMessageNotifyOnEntryKey",
                          "kQJConnectionMessageNotifyOnExitKey",
                          "kQJConnectionMessageConservativeEntry",
                          "kQJConnectionMessageLatitudeKey",
                          "kQJConnectionMessageLongitudeKey",
                          "kQJConnectionMessageRadiusKey",
                          "kQJConnectionMessageDesiredAccuracyKey",
                          "kQJConnectionMessageReferenceFrameKey",
                          "kQJConnectionMessageMonitoringNearby",
                          "kQJConnectionMessageProximityUUIDKey",
                          "kQJConnectionMessageMajorKey",
                          "kQJConnectionMessageMinorKey",
                          "kQJConnectionMessageRegionDefinitionKey",
                          "kQJConnectionMessageNotifyEntryStateOnDisplayKey"};
    auto value = [&]() -> PVTypeRef {
        switch (random() % 8) {
        case 0:
            // From -1 to 3, so both region types come up often, together with their nearest wrong
            // neighbours.
            return PVNumber::createSInt64(int64_t(random() % 5) - 1);
        case 1:
            // Up to about 1.8e13 in size with either sign: well beyond 32 bits, still within 64.
            return PVNumber::createSInt64(int64_t(random()) * (random() % 2 ? 1 : -1) * 4099);
        case 2:
            return PVNumber::createDouble(double(random() % 1000) / 7.0);
        case 3:
            // Numbers by type, yet not finite, for each key that expects a double.
            return PVNumber::createDouble(random() % 2 ? std::nan("") : INFINITY);
        case 4:
            return PVBoolean::create(random() % 2 != 0);
        case 5:
            return PVString::create(random() % 2 ? kUUID : "x");
        case 6:
            // Under the on-behalf key the empty string is allowed and the other bundle must cause
            // the request to be dropped.
            return PVString::create(random() % 2 ? "" : "com.example.other");
        default:
            return PVData::create(std::vector<uint8_t>(random() % 4, 0x41));
        }
    };
    for (int i = 0; i < 400; ++i) {
        PVDictionary::Map payload = random() % 2 ? circular() : beacon();
        // The loop also runs for 0, so a payload gets one to four edits. The same key may be hit
        // twice, and the later edit wins.
        for (int changes = int(random() % 4); changes >= 0; --changes) {
            const char* key = keys[random() % (sizeof keys / sizeof *keys)];
            if (random() % 4 == 0)
                payload.erase(key);
            else
                payload[key] = value();
        }
        // Half of the rounds are state requests; the rest are split between starts and stops.
        if (random() % 2)
            state(payload);
        else
            monitor(random() % 2 != 0, payload);
    }
    // Fetched before the lock is taken, so the test does not wait for the silo while holding the
    // record's mutex.
    const std::string me = key();
    std::lock_guard<std::mutex> g(calls.mutex);
    // Without these two checks the loops below would pass just as well if every request had been
    // dropped.
    EXPECT_FALSE(calls.fences.empty());
    EXPECT_FALSE(calls.beacons.empty());
    for (const auto& [what, fence] : calls.fences) {
        EXPECT_EQ(fence.bundleId, me);
        EXPECT_EQ(fence.onBehalfBundleId, "");
    }
    for (const auto& [what, region] : calls.beacons) {
        EXPECT_EQ(region.bundleIdentifier, me);
        EXPECT_EQ(region.onBehalfBundleIdentifier, "");
        // No bit above the low three may be left in the mask, whatever definition number was sent.
        EXPECT_EQ(region.definitionMask & ~7, 0);
        // Only a start is held to this. A stop of a region whose UUID does not parse is passed on
        // to the manager.
        if (what == "add") {
            EXPECT_TRUE(region.isValid()) << region.description();
        }
    }
}

}  // namespace qj_fence_subscription_tests
