// The ranging subscription over a recording session and a range manager double that records what it is
// registered with: requests read whole (caps, missing flags, proxies, the entitlement of flags 0), the
// table and its registration, reports and errors as client messages, the metrics session of each request,
// refused subscriptions and authorization changes, and a bounded random-input run of the request reader.
#include "Daemon/Core/ClientManagement/Subscriptions/QJRangingSubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJBeaconSubscriptionTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJRecordingSubscriptionDelegateDouble.h"
#include "Daemon/Core/Fence/QJBTLERangeManagerProtocol.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <gtest/gtest.h>

#include <mutex>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_ranging_subscription_tests {

using QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBTLEBeaconRegion_Type::MonitoredRegions;
using QJBTLEBeaconRegion_Type::Region;
using QJBTLERangeManager_Type::NotificationData;
using QJBTLERangeManager_Type::RangedBeacon;

namespace {

// The client's own bundle identifier: registrations, metric sessions and the reader's calls are
// checked against it, and a region naming another app on its behalf is a proxy.
constexpr const char* kApp = "com.example.ranging";
constexpr const char* kUUID = "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0";
// One name serves as the request's message name, the subscription name passed to
// modifySubscription and the name of each report; failures travel under kError instead.
constexpr const char* kRanging = "kQJConnectionMessageRanging";
constexpr const char* kError = "kQJConnectionMessageRangingError";

// What the manager double was asked: each registration's list, and the unregistrations.
struct Calls {
    // Guards the two records below, which the manager double writes while registering and
    // unregistering clients and the test reads from its own thread.
    std::mutex mutex;
    // One entry per registration call, holding the whole list it was given, so the size of this
    // vector counts registrations and not regions.
    std::vector<MonitoredRegions> registrations;
    int unregistrations = 0;
};
// The vendor creates the manager double from its registered class, so a test cannot hand it a
// Calls object; this pointer is the link. It must be set before a subscription can register and
// stay set until the service is retired, because ManagerFake dereferences it without a null check.
Calls* gCalls = nullptr;

// Notes each registration and then forwards to the real notifier, so client bookkeeping such as
// clientRegistered and the delivery of notifications keep working as in the base class.
class ManagerFake : public QJBTLERangeManager_Type::Notifier {
public:
    using QJBTLERangeManager_Type::Notifier::Notifier;
    std::string notificationName(QJBTLERangeManager_Type::Notification n) override {
        return std::to_string(n);
    }
    // Accepting without doing anything means that a notification can be turned on with no
    // Bluetooth hardware behind it.
    bool registerForNotificationInternal(QJBTLERangeManager_Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(QJBTLERangeManager_Type::Notification) override { return true; }
    using QJBTLERangeManager_Type::Notifier::registerForNotification;
    bool registerForNotification(int client, QJBTLERangeManager_Type::Notification n,
                                 const MonitoredRegions& regions) override {
        {
            // The inner scope releases the lock before the base class runs, so the base call is
            // not made with the recording mutex held.
            std::lock_guard<std::mutex> g(gCalls->mutex);
            gCalls->registrations.push_back(regions);
        }
        return QJBTLERangeManager_Type::Notifier::registerForNotification(client, n, regions);
    }
    bool unregisterForNotification(int client, QJBTLERangeManager_Type::Notification n) override {
        // Only a client that is really registered counts. An unregistration sent as a precaution
        // leaves the number alone, which lets tests expect exactly 1 after a stop. The question
        // has to come before the base call, which ends the registration.
        if (clientRegistered(client, n)) {
            std::lock_guard<std::mutex> g(gCalls->mutex);
            ++gCalls->unregistrations;
        }
        return QJBTLERangeManager_Type::Notifier::unregisterForNotification(client, n);
    }
};

// Service side of the double: it hosts a ManagerFake on a silo of its own, so registrations and
// reports cross silos and tests have to drain both sides.
class ManagerDouble : public QJNotifierServiceAdapter, public virtual QJBTLERangeManagerProtocol {
public:
    ManagerDouble()
        : QJNotifierServiceAdapter(&QJBTLERangeManagerProtocol::protocolDescriptor(),
                                   &QJBTLERangeManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        // A function-local static, so one silo outlives the service instance of each test and can
        // be synced at any time, even when no instance exists.
        static QJSiloRef sSilo = QJDispatchSilo::create("QJBTLERangeManagerSilo");
        return sSilo;
    }
    static bool isSupported() { return true; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void beginService() override {
        fNotifier = std::make_shared<ManagerFake>("QJBTLERangeManager-Notifier", universe());
        // The adapter receives only a raw pointer; fNotifier keeps the ownership and has to live
        // as long as the adapter may use it.
        setAdaptedNotifier(fNotifier.get());
    }
    void endService() override { fNotifier->shutdown(); }
    ~ManagerDouble() override {
        // Hands the reference over to the manager's silo, so that the notifier is released there
        // and not on whichever thread destroys the service. The check covers an instance whose
        // beginService never ran.
        if (fNotifier)
            getSilo()->async([notifier = std::move(fNotifier)] {});
    }

private:
    std::shared_ptr<ManagerFake> fNotifier;
};

// Adds to the shared delegate double a subscription state that follows requests, plus a list of
// the authorization masks noted.
class RecordingSession : public qjtest::RecordingSubscriptionDelegateDouble {
public:
    std::vector<uint32_t> authorizationUses;
    // Can also be set directly by a test, to start from a given state.
    bool subscribed = false;

    bool modifySubscription(const char* name, bool subscribe) override {
        modified.push_back({name, subscribe});
        // Turning off always succeeds, turning on only when allow is set. A refused subscribe
        // leaves the earlier state alone: with allow false and subscribed true, the call returns
        // false and subscribed stays true.
        if (!subscribe || allow)
            subscribed = subscribe;
        return !subscribe || allow;
    }
    // The name is ignored, as these tests use a single subscription.
    bool isSubscribed(const std::string&) override { return subscribed; }
    void noteAuthorizationUse(const QJClientManager_Type::Name&, uint32_t mask,
                              const QJClientManagerAuthorizationContextRef&) override {
        authorizationUses.push_back(mask);
    }
};

int64_t intOf(const PVDictionaryRef& d, const char* key) {
    auto n = d ? PVCast<PVNumber>(d->valueForKey(key)) : nullptr;
    // Result for a null dictionary, a missing key or a value that is not a number. It keeps an
    // absent field apart from a field holding 0, which several tests expect literally.
    int64_t v = -999;
    if (n)
        n->getSInt64(v);
    return v;
}

std::string textOf(const PVDictionaryRef& d, const char* key) {
    auto s = d ? PVCast<PVString>(d->valueForKey(key)) : nullptr;
    return s ? s->str() : "<none>";
}

// The defaults major 1 and minor 2 with flags 7 give the same key as Region(kUUID, 1, 2, 7), the
// region most reports here carry. Changing them would make those reports miss the table.
PVDictionaryRef regionEntry(const std::string& identifier, int64_t flags, const std::string& uuid = kUUID,
                            int64_t major = 1, int64_t minor = 2, const std::string& onBehalf = "") {
    PVDictionary::Map m = {{"kQJConnectionMessageIdentifierKey", PVString::create(identifier)},
                           {"kQJConnectionMessageRegionDefinitionKey", PVNumber::createSInt64(flags)},
                           {"kQJConnectionMessageProximityUUIDKey", PVString::create(uuid)},
                           {"kQJConnectionMessageMajorKey", PVNumber::createSInt64(major)},
                           {"kQJConnectionMessageMinorKey", PVNumber::createSInt64(minor)}};
    // Without a name the key is left out altogether rather than sent as an empty string.
    if (!onBehalf.empty())
        m["kQJConnectionMessageOnBehalfOfKey"] = PVString::create(onBehalf);
    return PVDictionary::create(std::move(m));
}

// Builds a complete, well-formed request, so a malformed case is made by erasing or replacing a
// single key. The flags are in the order entry, exit, entry state on display, conservative entry.
// Regions are untyped so that a test can slip in something other than a dictionary.
PVDictionary::Map request(std::vector<PVTypeRef> regions,
                          std::array<bool, 4> flags = {true, true, false, false}) {
    return {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)},
            {"kQJConnectionMessageRegionsKey", PVArray::create(std::move(regions))},
            {"kQJConnectionMessageNotifyOnEntryKey", PVBoolean::create(flags[0])},
            {"kQJConnectionMessageNotifyOnExitKey", PVBoolean::create(flags[1])},
            {"kQJConnectionMessageNotifyEntryStateOnDisplayKey", PVBoolean::create(flags[2])},
            {"kQJConnectionMessageConservativeEntry", PVBoolean::create(flags[3])}};
}

RangedBeacon beacon(uint16_t minor, int32_t proximity, std::vector<int8_t> samples) {
    RangedBeacon b;
    b.region = Region(kUUID, 1, minor, 7);
    b.proximity = proximity;
    // Proximity 0 stands for a beacon without a measurement: accuracy -1 and rssi 0. Otherwise
    // accuracy grows with proximity, so proximity 2 gives 1.0 and proximity 1 gives 0.5.
    b.accuracy = proximity ? 0.5 * proximity : -1;
    b.rssi = proximity ? -60 : 0;
    b.rssiSamples = std::move(samples);
    return b;
}

// Holds a subscription on its own silo, a vendor that supplies the manager double, and a virtual
// clock. Requests go straight to the subscription's handler and most reports straight to its
// callback, so no client connection is needed.
class RangingSubscriptionTest : public pvtest::VirtualClockTest {
protected:
    // The class is registered under the adapter's name, while tests look up and retire the service
    // as "QJBTLERangeManager".
    static void SetUpTestSuite() { QJRegisterServiceClass<ManagerDouble>("QJBTLERangeManagerAdapter"); }
    void SetUp() override {
        // Comes first, because make() creates a subscription that may reach the manager double.
        gCalls = &calls;
        qjtest::startBeaconSubscriptionTest(root);
        make();
    }
    void TearDown() override {
        // The order matters. The subscription goes first, on the silo it works on; the drain lets
        // its unregistration reach the manager; then the service is retired and drained. Only
        // after that may gCalls become null, since a late unregistration would still write through
        // it.
        onSilo([&] { subscription.reset(); });
        pvtest::drain();
        vendor->retireServiceWithName("QJBTLERangeManager");
        pvtest::drain();
        qjtest::endBeaconSubscriptionTest();
        gCalls = nullptr;
    }
    // A second call within a test replaces the subscription SetUp made. The new one is built
    // before the old one is destroyed, both on the silo. The default mask has every service bit
    // set; 0 gives a client without authorization.
    void make(uint32_t serviceMask = 0xffffffffu) {
        onSilo([&] {
            subscription = std::make_unique<QJRangingSubscription>(
                &session, universe,
                QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, serviceMask),
                QJClientManager_Type::Name::fromBundleIdentifier(kApp));
        });
        pvtest::drain();
    }
    // Waits for the block to finish, which is why blocks may capture locals by reference and
    // results can be read straight afterwards.
    void onSilo(PVBlock block) { silo->sync(std::move(block)); }
    void send(PVDictionary::Map payload) {
        // Looks the handler up by message name, as a dispatcher would; at() throws if the
        // subscription stops handling that name.
        auto handlers = QJRangingSubscription::handlerMap();
        auto message =
            std::make_shared<QJConnectionMessage>(kRanging, PVDictionary::create(std::move(payload)));
        onSilo([&] { handlers.at(kRanging)(*subscription, message); });
        // A request hops from the client's silo to the manager's and may cause work on the way
        // back. The first drain lets the request's own work out, the sync waits for the manager's
        // silo, and the second drain picks up what that posted in turn.
        pvtest::drain();
        ManagerDouble::getSilo()->sync([] {});
        pvtest::drain();
    }
    // Calls the callback directly and synchronously, bypassing the manager, so session.take() can
    // follow without a drain.
    void report(const NotificationData& data) {
        onSilo([&] {
            subscription->onBTLERangeNotification(QJBTLERangeManager_Type::kNotificationRanging, data);
        });
    }
    // Counts identifiers, not keys: "desk" and "door" for the same beacon share one key of the
    // table but add 2 here.
    size_t tableRegions() {
        size_t n = 0;
        onSilo([&] {
            for (const auto& [key, set] : subscription->table())
                n += set.size();
        });
        return n;
    }
    // Returns a copy taken under the lock, so callers can inspect it while the manager's silo goes
    // on recording.
    std::vector<MonitoredRegions> registrations() {
        std::lock_guard<std::mutex> g(calls.mutex);
        return calls.registrations;
    }
    // A session shows up here once it is closed; one that is still running yields nothing.
    std::vector<mtx::metrics::LocationBeaconRangingSession> sessions() {
        return mtx::testing::messagesFor<mtx::metrics::LocationBeaconRangingSession>(0xa0028);
    }

    pvtest::TemporaryRoot root;
    Calls calls;
    RecordingSession session;
    pvtest::LogCapture log;
    // The universe is built from the silo and the vendor, so both must be declared before it. The
    // subscription is last and would therefore be destroyed before the session and universe it was
    // given.
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("QJRangingSubscriptionTestSilo");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    std::unique_ptr<QJRangingSubscription> subscription;
};

} // namespace

TEST_F(RangingSubscriptionTest, TwoIdentifiersOfOneBeaconAreOneKeyAndTwoMessagesPerReport) {
    // All three entries have the same UUID, major, minor and flags, and the third also repeats the
    // first identifier. That leaves two identifiers under one key.
    send(request({regionEntry("desk", 7), regionEntry("door", 7), regionEntry("desk", 7)}));
    EXPECT_EQ(tableRegions(), 2u) << "a repeated identifier is not added twice";
    auto regs = registrations();
    ASSERT_EQ(regs.size(), 1u);
    ASSERT_EQ(regs[0].size(), 2u);
    EXPECT_EQ(regs[0].front().bundleIdentifier, QJClientManager_Type::Name::fromBundleIdentifier(kApp).key());
    EXPECT_EQ(session.modified, (std::vector<std::pair<std::string, bool>>{{kRanging, true}}));
    EXPECT_EQ(session.technologies, std::vector<int32_t>{1});
    EXPECT_EQ(session.authorizationUses, std::vector<uint32_t>{4});
    // An accepted request gets no answer of its own; messages start with the first report.
    EXPECT_TRUE(session.take().empty());

    NotificationData data;
    data.region = Region(kUUID, 1, 2, 7);
    // The first beacon has proximity 2 and two samples, the second has proximity 0 and none.
    data.beacons = {beacon(2, 2, {-60, -61}), beacon(2, 0, {})};
    report(data);
    auto sent = session.take();
    ASSERT_EQ(sent.size(), 2u);
    // Collected as a set because the order of the two messages is not part of what is checked.
    std::set<std::string> names;
    for (const auto& m : sent) {
        EXPECT_EQ(m.name, kRanging);
        EXPECT_TRUE(m.isLocationInformation);
        names.insert(textOf(m.payload, "kQJConnectionMessageNameKey"));
        EXPECT_EQ(intOf(m.payload, "kQJConnectionMessageRegionTypeKey"), 0);
        EXPECT_EQ(intOf(m.payload, "kQJConnectionMessageRegionDefinitionKey"), 7);
        auto beacons = m.payload->valueForKeyAs<PVArray>("kQJConnectionMessageBeaconsKey");
        ASSERT_TRUE(beacons);
        ASSERT_EQ(beacons->count(), 2u);
        auto first = PVCast<PVArray>(beacons->valueAt(0));
        // Beacons travel as positional arrays, not dictionaries, so inserting an element would
        // shift what a client reads: index 4 is the proximity and index 5 the accuracy.
        ASSERT_EQ(first->count(), 7u);
        int64_t v = 0;
        PVCast<PVNumber>(first->valueAt(4))->getSInt64(v);
        EXPECT_EQ(v, 2) << "proximity";
        double accuracy = 0;
        PVCast<PVNumber>(first->valueAt(5))->getDouble(accuracy);
        EXPECT_DOUBLE_EQ(accuracy, 1.0);
        auto none = PVCast<PVArray>(beacons->valueAt(1));
        PVCast<PVNumber>(none->valueAt(4))->getSInt64(v);
        EXPECT_EQ(v, 0);
        PVCast<PVNumber>(none->valueAt(5))->getDouble(accuracy);
        EXPECT_DOUBLE_EQ(accuracy, -1);
    }
    EXPECT_EQ(names, (std::set<std::string>{"desk", "door"}));
    // The report went out as two messages but enters the metrics once: one beacon of non-zero
    // proximity, and 2 + 0 samples make 2 measurements.
    onSilo([&] {
        EXPECT_EQ(subscription->metricSession().beacons, 1u)
            << "a beacon of proximity 0 is listed, not counted";
        EXPECT_EQ(subscription->metricSession().measurements, 2);
    });
}

TEST_F(RangingSubscriptionTest, NotifyFlagsComeBackAsTheirBits) {
    // Each flag alone, then all, then none, so a swapped or stuck bit cannot hide behind another.
    const std::array<bool, 4> cases[] = {{true, false, false, false}, {false, true, false, false},
                                         {false, false, true, false}, {false, false, false, true},
                                         {true, true, true, true},    {false, false, false, false}};
    const char* keys[] = {"kQJConnectionMessageNotifyOnEntryKey", "kQJConnectionMessageNotifyOnExitKey",
                          "kQJConnectionMessageNotifyEntryStateOnDisplayKey",
                          "kQJConnectionMessageConservativeEntry"};
    for (const auto& flags : cases) {
        // The same identifier is sent again each round, so the latest request's flags have to
        // replace those already stored.
        send(request({regionEntry("desk", 7)}, flags));
        NotificationData data;
        data.region = Region(kUUID, 1, 2, 7);
        report(data);
        auto sent = session.take();
        ASSERT_EQ(sent.size(), 1u);
        // The bits are 1, 2, 4 and 8 in key order, one per key. A cleared flag must be present
        // with value 0, because a missing key would read as -999.
        for (int bit = 0; bit < 4; ++bit)
            EXPECT_EQ(intOf(sent[0].payload, keys[bit]), flags[bit] ? (1 << bit) : 0) << keys[bit];
    }
}

TEST_F(RangingSubscriptionTest, StatusOneGivesError16PerRegionAndOtherStatuses17) {
    send(request({regionEntry("desk", 3), regionEntry("door", 3)}));
    // Statuses 1 and 2 both become error 16, while 5 becomes 17. Each report produces one error
    // for each identifier stored under the region.
    for (auto [status, error] : {std::pair{1, 16}, std::pair{2, 16}, std::pair{5, 17}}) {
        NotificationData data;
        data.status = status;
        // The entries carry minor 2, yet with flags 3 the report matches with minor 0: a field
        // whose flag is not set does not take part in the key.
        data.region = Region(kUUID, 1, 0, 3);
        report(data);
        auto sent = session.take();
        ASSERT_EQ(sent.size(), 2u) << status;
        for (const auto& m : sent) {
            EXPECT_EQ(m.name, kError);
            // An error carries no position, so it is not marked as location information the way a
            // report is.
            EXPECT_FALSE(m.isLocationInformation);
            EXPECT_EQ(intOf(m.payload, "kQJConnectionMessageErrorKey"), error);
        }
    }
    NotificationData elsewhere;
    // Major 9 was not requested, so the lookup finds no entry; the report is logged and dropped
    // without an error to the client.
    elsewhere.region = Region(kUUID, 9, 0, 3);
    report(elsewhere);
    EXPECT_TRUE(session.take().empty()) << "another client's region";
    EXPECT_TRUE(log.contains("oV: Unable to find ranged region"));
}

TEST_F(RangingSubscriptionTest, ProxiesAreRefusedSilently) {
    // The region is otherwise valid, so the other app's name alone causes the refusal. The client
    // hears nothing, not even an error; only the log shows it.
    send(request({regionEntry("desk", 7, kUUID, 1, 2, "com.example.other")}));
    EXPECT_EQ(tableRegions(), 0u);
    EXPECT_TRUE(session.take().empty());
    EXPECT_TRUE(log.contains("is attempting ranging as a proxy service to com.example.other"));
}

TEST_F(RangingSubscriptionTest, RegionsOfEveryBeaconNeedTheEntitlement) {
    // Flags 8 has no identity bit: it asks for every beacon as flags 0 does.
    send(request({regionEntry("any", 0), regionEntry("sly", 8), regionEntry("desk", 1)}));
    // Only "desk" gets in. One refused region does not spoil the rest of the request.
    EXPECT_EQ(tableRegions(), 1u);
    auto sent = session.take();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) {
        EXPECT_EQ(m.name, kError);
        EXPECT_EQ(intOf(m.payload, "kQJConnectionMessageErrorKey"), 1);
        // Both errors carry 0, also the one for "sly": only the low three bits are kept, and 8 & 7
        // is 0.
        EXPECT_EQ(intOf(m.payload, "kQJConnectionMessageRegionDefinitionKey"), 0);
    }
    EXPECT_TRUE(
        log.contains("Ranging any region,<private>, requires an entitlement.")); // an app's region name

    // With the entitlement the same kind of region is accepted, and no error is sent.
    session.entitlements = {QJRangingSubscription::kEntitlement};
    send(request({regionEntry("any", 0), regionEntry("desk", 1)}));
    EXPECT_EQ(tableRegions(), 2u);
    EXPECT_TRUE(session.take().empty());
}

TEST_F(RangingSubscriptionTest, AMalformedRequestChangesNothing) {
    // Sets the baseline of one region and one registration, which each broken payload below has to
    // leave untouched.
    send(request({regionEntry("desk", 7)}));
    ASSERT_EQ(registrations().size(), 1u);
    session.modified.clear();
    const int unregistrationsBefore = calls.unregistrations;

    auto missingFlag = request({regionEntry("door", 7)});
    missingFlag.erase("kQJConnectionMessageConservativeEntry");
    auto tooMany = request({});
    std::vector<PVTypeRef> many;
    // The <= makes one region more than the cap, each with its own identifier and minor so that
    // none can be merged as a duplicate. Going over the cap rejects the whole request instead of
    // cutting the list short.
    for (size_t i = 0; i <= QJRangingSubscription::kMaxRegions; ++i)
        many.push_back(regionEntry("r" + std::to_string(i), 7, kUUID, 1, uint16_t(i)));
    tooMany["kQJConnectionMessageRegionsKey"] = PVArray::create(many);
    auto notAList = request({});
    // A valid region dictionary in the place where a list is expected.
    notAList["kQJConnectionMessageRegionsKey"] = regionEntry("door", 7);
    auto noSubscribeKey = request({regionEntry("door", 7)});
    noSubscribeKey.erase("kQJConnectionMessageSubscribeKey");
    // Unlike a single bad region, which is skipped, a fault at the request's own level discards
    // everything, and the subscription is neither modified nor turned off.
    for (auto* payload : {&missingFlag, &tooMany, &notAList, &noSubscribeKey}) {
        send(*payload);
        EXPECT_EQ(tableRegions(), 1u);
        EXPECT_TRUE(session.modified.empty());
        EXPECT_EQ(registrations().size(), 1u);
        EXPECT_EQ(calls.unregistrations, unregistrationsBefore);
        EXPECT_TRUE(session.take().empty());
    }
    EXPECT_TRUE(log.contains("Couldn't get value for key kQJConnectionMessageConservativeEntry"));
    EXPECT_TRUE(log.contains("Couldn't get value for kQJConnectionMessageSubscribeKey key"));
}

TEST_F(RangingSubscriptionTest, OverlongStringsAndNonDictionariesAreSkipped) {
    const std::string longText(QJRangingSubscription::kMaxStringLength + 1, 'x');
    // Index 0 is not a dictionary, 1 has an overlong identifier and 2 an overlong UUID, each one
    // character past the limit. They are skipped and logged by index, and only "door" at index 3
    // remains.
    send(request({PVString::create("desk"), regionEntry(longText, 7), regionEntry("desk", 1, longText),
                  regionEntry("door", 7)}));
    EXPECT_EQ(tableRegions(), 1u);
    EXPECT_TRUE(log.contains("Unable to parse ranged region,0."));
    EXPECT_TRUE(log.contains("Unable to parse ranged region,1."));
    EXPECT_TRUE(log.contains("Unable to parse ranged region,2."));
}

TEST_F(RangingSubscriptionTest, AnEmptyRequestTurnsOffAndStillEnsuresBluetooth) {
    send(request({regionEntry("desk", 7)}));
    session.modified.clear();
    session.technologies.clear();
    // The payload still says subscribe true; the empty region list alone turns the subscription
    // off.
    send(request({}));
    EXPECT_EQ(session.modified, (std::vector<std::pair<std::string, bool>>{{kRanging, false}}));
    EXPECT_EQ(session.technologies, std::vector<int32_t>{1});
    EXPECT_TRUE(session.take().empty());
    // Stopping reaches the manager as one unregistration, not as a registration with an empty
    // list.
    EXPECT_EQ(calls.unregistrations, 1);
}

TEST_F(RangingSubscriptionTest, EachRequestIsOneMetricSession) {
    send(request({regionEntry("desk", 7), regionEntry("door", 3)}));
    // The session is open but unfinished, so nothing has been submitted.
    EXPECT_TRUE(sessions().empty());
    NotificationData data;
    data.region = Region(kUUID, 1, 2, 7);
    data.beacons = {beacon(2, 1, {-50, -51, -52})};
    report(data);
    // Moves the virtual clock only, so the duration below is exactly 42 without waiting.
    clock.advance(42);
    send(request({regionEntry("desk", 7), regionEntry("door", 3)}));
    auto submitted = sessions();
    ASSERT_EQ(submitted.size(), 1u) << "the repeated request closed the first session and opened another";
    EXPECT_EQ(submitted[0].bundleid(), kApp);
    // The region count comes from the request's two identifiers, the beacon and measurement counts
    // from the one report: one beacon with three samples.
    EXPECT_EQ(submitted[0].regions(), 2u);
    EXPECT_EQ(submitted[0].beacons(), 1u);
    EXPECT_EQ(submitted[0].measurements(), 3u);
    EXPECT_EQ(submitted[0].duration(), 42u);
    EXPECT_EQ(std::vector<int>(submitted[0].trace().begin(), submitted[0].trace().end()),
              (std::vector<int>{-50, -51, -52}));
    // Closes the second session, which brings the total to two, and starts no third.
    send(request({}));
    EXPECT_EQ(sessions().size(), 2u);
    onSilo([&] { EXPECT_FALSE(subscription->metricSession().valid) << "an empty request opens none"; });
    EXPECT_TRUE(log.contains("oV: start metric session (BeaconRangingSession) for"));
}

TEST_F(RangingSubscriptionTest, ARefusedSubscriptionReportsTheNewRegionsWithError1) {
    send(request({regionEntry("desk", 7)}));
    session.take();
    // From here a subscribe request is refused while the earlier subscription counts as still in
    // force.
    session.allow = false;
    session.subscribed = true;
    send(request({regionEntry("desk", 7), regionEntry("door", 7), regionEntry("hall", 3)}));
    auto sent = session.take();
    std::set<std::string> names;
    for (const auto& m : sent) {
        EXPECT_EQ(m.name, kError);
        EXPECT_EQ(intOf(m.payload, "kQJConnectionMessageErrorKey"), 1);
        names.insert(textOf(m.payload, "kQJConnectionMessageNameKey"));
    }
    // "desk" was already accepted by the first request, so it draws no error; only the two regions
    // the refused request would have added do.
    EXPECT_EQ(names, (std::set<std::string>{"door", "hall"}));
    EXPECT_TRUE(log.contains("#Warning Unable to subscribe to ranging."));
}

TEST_F(RangingSubscriptionTest, AnUnauthorizedClientIsNotRegistered) {
    // Replaces the authorized subscription from SetUp with one whose service mask is 0.
    make(0);
    send(request({regionEntry("desk", 7)}));
    EXPECT_TRUE(registrations().empty());
    EXPECT_TRUE(log.contains("client not authorized for ranging; not starting yet"));
    // No second request is sent: the region was kept when the first one could not start, and the
    // new context alone triggers the registration. Its mask 4 is the same value the first test
    // sees noted as the authorization use.
    onSilo([&] {
        subscription->setAuthorizationContext(
            QJClientManagerAuthorizationContext::initWithInUseLevel(0, 1, 4));
    });
    pvtest::drain();
    ManagerDouble::getSilo()->sync([] {});
    EXPECT_EQ(registrations().size(), 1u) << "authorized later, it starts";
}

TEST_F(RangingSubscriptionTest, ADeniedAuthorizationStopsAndReportsEveryRegion) {
    send(request({regionEntry("desk", 7), regionEntry("door", 3)}));
    session.take();
    onSilo([&] {
        subscription->setAuthorizationContext(
            QJClientManagerAuthorizationContext::initWithInUseLevel(0, 2, 0));
    });
    pvtest::drain();
    ManagerDouble::getSilo()->sync([] {});
    auto sent = session.take();
    // One error for each stored region, although the client sent nothing new.
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent)
        EXPECT_EQ(intOf(m.payload, "kQJConnectionMessageErrorKey"), 1);
    EXPECT_EQ(calls.unregistrations, 1);
    // The denial also closes the running metric session, so it is submitted at this point.
    EXPECT_EQ(sessions().size(), 1u);
}

// The manager posts a report; before it reaches the client's silo the client's authorization is
// denied. The client is told error 1 and must hear no beacon after it.
TEST_F(RangingSubscriptionTest, AReportInFlightWhenAuthorizationIsDeniedIsNotSent) {
    send(request({regionEntry("desk", 7)}));
    session.take();
    auto service = std::dynamic_pointer_cast<QJNotifierServiceAdapter>(
        vendor->getServiceWithName("QJBTLERangeManager"));
    ASSERT_TRUE(service);
    // The downcast holds because beginService installs a ManagerFake as the adapted notifier.
    auto* manager = static_cast<ManagerFake*>(
        static_cast<QJBTLERangeManager_Type::Notifier*>(service->notifier()));
    // Everything happens inside one block on the client's silo. The nested sync makes sure the
    // manager has posted its report, but the report cannot be delivered while this block occupies
    // the silo, so the denial takes effect first.
    onSilo([&] {
        ManagerDouble::getSilo()->sync([&] {
            MutexLock lock(manager->mutex());
            NotificationData data;
            data.region = Region(kUUID, 1, 2, 7);
            data.beacons = {beacon(2, 2, {-60})};
            manager->notifyClientsWithData(QJBTLERangeManager_Type::kNotificationRanging, data, false);
        });
        subscription->setAuthorizationContext(
            QJClientManagerAuthorizationContext::initWithInUseLevel(0, 2, 0));
    });
    // Gives the waiting report its chance to arrive; without draining, the test would pass even if
    // the report were sent on later.
    pvtest::drain();
    ManagerDouble::getSilo()->sync([] {});
    pvtest::drain();
    auto sent = session.take();
    // Exactly one message: a report that slipped through would be a second one.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, kError);
    EXPECT_EQ(intOf(sent[0].payload, "kQJConnectionMessageErrorKey"), 1);
}

// Random payloads (bounded): the reader never crashes and keeps its caps and rules.
TEST(RangingRequestReader, RandomPayloadsKeepTheRules) {
    // The fixed seed repeats the same run, so a failing round can be reproduced.
    std::mt19937 random(136);
    auto pick = [&](int n) { return int(random() % unsigned(n)); };
    auto value = [&](int depth) -> PVTypeRef {
        switch (pick(depth > 1 ? 4 : 5)) {
        case 0:
            // Shifts the generator's 32-bit range to -2147483648 through 2147483647, so negative
            // numbers occur as well.
            return PVNumber::createSInt64(int64_t(random()) - (1ll << 31));
        case 1:
            // Between 0 and 299 copies of one character, so empty strings are included.
            return PVString::create(std::string(size_t(pick(300)), char('0' + pick(40))));
        case 2:
            return PVBoolean::create(pick(2) == 0);
        case 3:
            return PVNumber::createDouble(double(random()) / 7.0);
        default:
            return PVArray::create({});
        }
    };
    const char* regionKeys[] = {"kQJConnectionMessageIdentifierKey",
                                "kQJConnectionMessageOnBehalfOfKey",
                                "kQJConnectionMessageRegionDefinitionKey",
                                "kQJConnectionMessageProximityUUIDKey",
                                "kQJConnectionMessageMajorKey",
                                "kQJConnectionMessageMinorKey"};
    for (int round = 0; round < 400; ++round) {
        std::vector<PVTypeRef> regions;
        // Between 0 and 79 entries per request.
        for (int i = pick(80); i > 0; --i) {
            // Each key is left out about one time in three. Of those present, about three in eight
            // hold a small integer from 0 to 8, which keeps plausible flags frequent and includes
            // 8, a value without any of the three kept bits; the others get a random value of any
            // scalar type.
            PVDictionary::Map entry;
            for (const char* key : regionKeys)
                if (pick(3))
                    entry[key] = pick(4) ? (std::string(key).find("Key") != std::string::npos && pick(2)
                                                ? PVTypeRef(PVNumber::createSInt64(pick(9)))
                                                : value(2))
                                         : value(2);
            // About one entry in ten is not a dictionary.
            regions.push_back(pick(10) ? PVTypeRef(PVDictionary::create(std::move(entry))) : value(2));
        }
        auto payload = request(std::move(regions));
        // One round in four lacks a required flag and has to be rejected as a whole.
        if (pick(4) == 0)
            payload.erase("kQJConnectionMessageNotifyOnExitKey");
        QJRangingSubscription::Request out;
        const bool entitled = pick(2) == 0;
        // The reader takes the client's name and its entitlement as arguments, so it runs here
        // without a session, silo or manager.
        const auto result = QJRangingSubscription::parseRequest(
            QJNameValuePair(PVDictionary::create(std::move(payload))), kApp, entitled, out);
        if (result != QJRangingSubscription::ParseResult::kParsed) {
            // On any failure both lists must be empty, so a caller cannot act on a half-read
            // request.
            EXPECT_TRUE(out.regions.empty() && out.unentitled.empty());
            continue;
        }
        // Regions refused for the entitlement count towards the cap together with the accepted
        // ones.
        EXPECT_LE(out.regions.size() + out.unentitled.size(), QJRangingSubscription::kMaxRegions);
        for (const auto& r : out.regions) {
            EXPECT_LE(r.identifier.size(), QJRangingSubscription::kMaxStringLength);
            // An accepted region names no other app, since proxies are dropped while reading.
            EXPECT_TRUE(r.onBehalfBundleIdentifier.empty());
            // Only the bits 1, 2 and 4 may survive, whatever number was sent: 12 would be kept as
            // 4.
            EXPECT_EQ(r.definitionMask & ~7, 0);
            // A mask of 0 asks for every beacon, so it may appear among the accepted regions only
            // with the entitlement.
            EXPECT_TRUE(entitled || r.definitionMask != 0);
        }
        if (entitled) {
            EXPECT_TRUE(out.unentitled.empty());
        }
    }
}

}  // namespace qj_ranging_subscription_tests
