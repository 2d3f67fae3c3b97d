// The location subscription's parts over a recording session (its Delegate) and the filtered-controller
// double: the background assertions, auto-pause, deferred updates and the proactive compass; and a bounded
// random-input run over its message handlers.
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscription.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/QJLocationSubscriptionVisibilityAssertion.h"
#include "Daemon/Core/ClientManagement/Subscriptions/Location/Tests/QJLocationSubscriptionTestSupport.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerServiceStub.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassDatabaseProtocol.h"
#include "Daemon/Motion/Compass/Tests/QJCompassTestSupport.h"
#include "Daemon/Motion/Odometer/QJOdometerAlarm.h"
#include "Daemon/Motion/Odometer/QJOdometerAlarmManager.h"
#include "Daemon/Motion/Workout/QJAutopauseProviderTypes.h"
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"
#include "Daemon/Shared/Streaming/QJStreamingAwareLocationProvider.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/ShellAssertions/PVShellAssertions.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_location_subscription_parts_tests {

using namespace QJLocationProvider_Type;

namespace {

// The largest finite double, passed as a deferral distance that no odometer reading can reach. The
// tests use it where a request is to be limited by its timeout alone, and the random run feeds it
// in as an extreme value.
constexpr double kMax = std::numeric_limits<double>::max();

// ---- the session as the subscription sees it ----

class RecordingSession : public QJTransientSubscriptionBase::Delegate,
                         public QJInUseAssertionLogic::Delegate {
public:
    // One message as the subscription handed it over. The payload is kept apart from the message
    // so that a test can look into it after the message itself is gone; boolOf copes with a null
    // one.
    struct Sent {
        std::string name;
        PVDictionaryRef payload;
        bool isLocationInformation;
    };
    std::vector<Sent> sent;
    std::set<std::string> subscribed;
    std::set<std::string> entitlements;
    // What mayTakeProcessAssertion answers. Changing it tells the subscription nothing, so a test
    // has to follow the change with something that makes the subscription ask again, such as a new
    // request.
    bool mayTakeAssertion = true;
    // Counts the client state refreshes asked for, and the running number is also what
    // refreshClientState returns. A test takes the value before a step and compares the
    // difference, because earlier steps may have counted too.
    int refreshes = 0;
    int technologies = 0;
    // The real in-use logic with this session as its delegate. Assertions made by
    // takeInUseAssertion point at it, so the session has to outlive every subscription that holds
    // one; in the fixture the session is declared before the subscription for that reason.
    QJInUseAssertionLogic logic{this};

    void sendMessage(const std::shared_ptr<QJConnectionMessage>& message,
                     bool isLocationInformation) override {
        sent.push_back({message->name(), PVCast<PVDictionary>(message->getObject()), isLocationInformation});
    }
    // The string is ignored and nothing is held back: a message sent "once" is recorded like the
    // others, so count() sees every call.
    void sendMessageOnce(const std::shared_ptr<QJConnectionMessage>& message, const std::string&,
                         bool isLocationInformation) override {
        sendMessage(message, isLocationInformation);
    }
    bool modifySubscription(const char* name, bool subscribe) override {
        if (subscribe)
            subscribed.insert(name);
        else
            subscribed.erase(name);
        return true;
    }
    bool isEntitled(const std::string& e) override { return entitlements.count(e) != 0; }
    bool isSubscribed(const std::string& name) override { return subscribed.count(name) != 0; }
    // Replies before it returns, on the caller's own silo, so the state is there as soon as the
    // request has been handled. The cell flag is set to a non-default value that the metric
    // session test finds again in the session's state.
    void fetchLocationSystemStateWithReply(
        std::function<void(const QJDaemonStats_Type::LocationSystemState&)> reply) override {
        QJDaemonStats_Type::LocationSystemState state;
        state.cellAvailable = true;
        reply(state);
    }
    // The payload's options as the daemon's client fills them from its location subscription; by default
    // not started, so that a batch goes as its current fix only.
    QJClientLocationPayloadOptions payloadOptions;
    // Builds the payload with the shared client function and not with a copy of it, so the records
    // the tests decode have the real layout. A test changes payloadOptions before a delivery to
    // choose whether a batch goes whole.
    int davezadaZataToNvp(const NotificationData& data, QJNameValuePair& payload) override {
        return QJClientLocationBuildPayload(data, payloadOptions, payload);
    }
    void markClientServiceUsed(int32_t) override {}
    void ensureTechnologyEnabled(int32_t) override { ++technologies; }
    bool mayTakeProcessAssertion() override { return mayTakeAssertion; }
    int32_t refreshClientState() override { return ++refreshes; }
    void noteAuthorizationUse(const QJClientManager_Type::Name&, uint32_t,
                              const QJClientManagerAuthorizationContextRef&) override {}
    // The level passed in is registered with this session's own logic for as long as the returned
    // object lives. That is how a test can ask the logic for the level asserted for a client name.
    std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(std::string key, std::string reason,
                       QJClientManager_Type::ClientInUseLevel level) override {
        return std::make_unique<QJInUseAssertionLogic::Assertion>(&logic, key, reason, level);
    }
    bool isConnectedToCompanion() override { return false; }
    bool isAuthorizedForMotionActivity() override { return false; }
    void onClientInUseLevelChanged(const std::string&, QJClientManager_Type::ClientInUseLevel) override {}

    size_t count(const std::string& name) const {
        return size_t(std::count_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.name == name; }));
    }
    // Searches from the end, so the newest message of that name is found, or null when there is
    // none. The pointer goes into the vector and is valid only until the next message is recorded
    // or the list is cleared.
    const Sent* last(const std::string& name) const {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->name == name)
                return &*it;
        return nullptr;
    }
};

// A null dictionary, a missing key and a value of another type all read as false. An expectation
// of false therefore does not show that the key was there; where that matters the key has to be
// checked by itself.
bool boolOf(const PVDictionaryRef& d, const char* key) {
    auto b = d ? d->valueForKeyAs<PVBoolean>(key) : nullptr;
    return b && b->value();
}

// ---- the auto-pause provider and the compass notifier service ----

using qjtest::AutopauseDouble;
using qjtest::AutopauseDoubleAdapter;

// Decides whether the compass notifier counts as supported. Tests that need a compass set it
// before they make the subscription, and SetUp puts it back to false so that one test's compass
// does not reach the next.
bool gCompassPresent = false;
class CompassNotifierPresence : public QJNotifierServiceAdapter {
public:
    static bool isSupported() { return gCompassPresent; }
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("CompassNotifierSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
};

// The compass bias database as far as its pending stores go.
std::atomic<uint32_t> gPendingSetBiasCount{0};
// Stores no bias and looks none up. The one answer a test can vary is the number of pending
// stores, which is read on this service's silo while the test's thread writes it, hence the atomic
// counter.
class CompassDatabaseDouble : public QJNotifierServiceAdapter, public virtual QJCompassDatabaseProtocol {
public:
    CompassDatabaseDouble()
        : QJNotifierServiceAdapter(&QJCompassDatabaseProtocol::protocolDescriptor(),
                                   &QJCompassDatabaseClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("CompassDatabaseDoubleSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void dumpDatabaseWithReply(std::string, QJReply<void(std::string)> reply) override { reply(""); }
    void setBias(QJMotionTypeVector3, QJMotionTypeMagneticField, int32_t, float, float) override {}
    uint32_t syncgetPendingSetBiasCount() override { return gPendingSetBiasCount; }
    void getBiasWithMagneticField(QJMotionTypeMagneticField, QJMotionTypeAcceleration) override {}
    QJCompassDatabaseLookup syncgetLookupBiasWithMagneticField(QJMotionTypeMagneticField,
                                                               QJMotionTypeAcceleration) override {
        return {};
    }
};

// The daemon's odometer alarm manager, served here whatever the hardware.
class OdometerAlarmManagerEverywhere : public QJOdometerAlarmManager {
public:
    // Hides the base class's static function of the same name. It is not virtual, so it takes
    // effect only where the check is made through this type, which is why this class and not its
    // base is registered.
    static bool isSupported() { return true; }
};

// The streaming-aware provider as far as accuracy-enablement assertions go: one entry a client name.
class AccuracyAssertionsDouble : public QJStreamingAwareLocationProviderAdapter {
public:
    void beginService() override {}
    void endService() override {}
    // Assigning by name means a second take under the same name replaces the first and leaves one
    // entry. Two connections that used one name would show up here as a single entry, and the
    // first release would remove it for both.
    void takeAccuracyEnablementAssertionForClientWithDesiredAccuracy(std::string client,
                                                                     double accuracy) override {
        entries()[client] = accuracy;
    }
    void releaseAccuracyEnablementAssertionForClient(std::string client) override { entries().erase(client); }
    // The map is a function's static and lives as long as the process, so a test that uses this
    // double empties it first. Like held(), it touches the map on the adapter's silo.
    static void clear() {
        getSilo()->sync([] { entries().clear(); });
    }
    // Returns a copy made on the silo, so the caller can compare it at leisure while the service
    // goes on changing the map.
    static std::map<std::string, double> held() {
        std::map<std::string, double> copy;
        getSilo()->sync([&] { copy = entries(); });
        return copy;
    }

private:
    static std::map<std::string, double>& entries() {
        static std::map<std::string, double> e;
        return e;
    }
};

// The client manager as far as accuracy reduction goes: it keeps each request until the test answers it
// with the location moved to a coarse grid point.
std::mutex gReductionsLock;
// Requests waiting for an answer, oldest first, each with its own copy of the location and the
// reply to call. It outlives a single test, so SetUp empties it; otherwise an old reply could be
// answered in place of a new one.
std::vector<std::pair<QJClientLocation, QJReply<void(QJNotifierDataRef)>>> gReductions;
class ClientManagerDouble : public qjtest::ClientManagerServiceStub {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("ReductionDoubleSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Only files the request. Leaving the reply uncalled is what lets a test change the
    // subscription's state between the request and its answer.
    void reduceAccuracyWithReply(QJNotifierDataRef location,
                                 QJReply<void(QJNotifierDataRef)> reply) override {
        std::lock_guard<std::mutex> g(gReductionsLock);
        gReductions.emplace_back(*location->dataAs<QJClientLocation>(), std::move(reply));
    }
    static size_t pending() {
        size_t n = 0;
        getSilo()->sync([&] { n = gReductions.size(); });
        return n;
    }
    // Answers the oldest request on the service's silo, as the real one would.
    static void answerOldest() {
        // There must be a request waiting, since front() of an empty vector is undefined; callers
        // check pending() first or have just delivered a fix that asks for reduction. The reply
        // runs with the lock held, and the mutex is not recursive, so a reply that asked for
        // another reduction within the same call would block for good.
        getSilo()->sync([] {
            std::lock_guard<std::mutex> g(gReductionsLock);
            // The pair is moved into local variables before the entry is erased, so the location
            // and the reply stay usable once the vector has let go of them.
            auto [location, reply] = std::move(gReductions.front());
            gReductions.erase(gReductions.begin());
            // Both values differ from what deliver() sends, 47.0 and 8.0 at 5 m. An accuracy of
            // 3000 at the client therefore proves that the fix came through here and not straight
            // from the provider.
            location.coordinate = {47.1, 8.1};
            location.horizontalAccuracy = 3000;
            reply(QJNotifierData::copyOf(location));
        });
        // The reply has only been called on this service's silo; draining lets whatever the
        // subscription posts to its own silo finish before the test looks at the session.
        pvtest::drain();
    }
};

// Mind the order: callers write result, mask, in-use level, while the initializer takes the level
// first. So context(1, 0x30, 4) is result 1, mask 0x30 and in-use level 4.
QJClientManagerAuthorizationContextRef context(int32_t result, uint32_t mask, int32_t inUse) {
    return QJClientManagerAuthorizationContext::initWithInUseLevel(inUse, result, mask);
}

class LocationSubscriptionParts : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    QJCompassTestScope compassScope;
    // The universe's initializer uses both the vendor and the silo, and members are initialized in
    // the order they are declared, so these two have to stay above it.
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("LocationPartsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    RecordingSession session;
    // Made, used and destroyed on the silo only, through make(), on() and the explicit resets. It
    // is declared after the session and the universe it refers to, so it would also be destroyed
    // before them.
    std::unique_ptr<QJLocationSubscription> sub;
    // The keys to remove in TearDown, since settings belong to a shared instance and would
    // otherwise reach later tests. A key set several times is listed, and removed, as often.
    std::vector<std::string> settingsSet;

    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        QJRegisterServiceClass<AutopauseDoubleAdapter>("QJAutopauseProviderAdapter");
        QJRegisterServiceClass<CompassNotifierPresence>("QJCompassDaemonClientNotifierAdapter");
        QJRegisterServiceClass<ClientManagerDouble>("QJClientManagerMockAdapter");
        QJRegisterServiceClass<CompassDatabaseDouble>("QJCompassDatabaseAdapter");
        // Sends lookups of the client manager to the mock's name. The class registered above for
        // it carries that name with "Adapter" appended, and the two have to agree for the double
        // to be found.
        qjtest::useFilteredDouble(*vendor, {{"QJClientManager", "QJClientManagerMock"}});
        ClientManagerDouble::getSilo()->sync([] { gReductions.clear(); });
        pvsim::ShellAssertions::reset();
        gCompassPresent = false;
        gPendingSetBiasCount = 0;
    }
    void TearDown() override {
        // The order matters: the subscription ends on its own silo while the services it talks to
        // are still there, then the clock runs past the one-second delayed releases, and only then
        // are the services retired.
        silo->sync([&] { sub.reset(); });
        pvtest::drain();
        clock.advance(2); // delayed releases
        vendor->retireAllServices();
        pvtest::drain();
        for (const std::string& key : settingsSet)
            QJDaemonSettings::instance()->remove(key);
        // Undoes the capability whether or not the test turned it on. Without a file there is
        // nothing to remove, but the device answers and the cached platform information are still
        // read afresh for the next test.
        useDeferredUpdates(false);
    }
    // Remembers the key for TearDown as it sets it, so a test that stops early cleans up too. The
    // tests set a value before they make the subscription that is to see it.
    template <class T> void setting(const std::string& key, T value) {
        QJDaemonSettings::instance()->set(key.c_str(), value);
        settingsSet.push_back(key);
    }
    void useDeferredUpdates(bool on) {
        if (on)
            root.writeFile(
                "etc/vantaged/device.plist",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Answers</key>"
                "<dict><key>deferred-location-updates</key><true/></dict></dict></plist>\n");
        else
            std::remove(root.path("etc/vantaged/device.plist").c_str());
        // Needed after either change of the file: the device has to read its answers again, and
        // the platform information has to drop what it cached from the earlier ones.
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    // A leading slash makes the client one known by its executable path, anything else a bundle
    // identifier, so the string must not be empty. An assignment builds the new subscription
    // before it destroys the old one; tests that make a second one therefore reset the first, so
    // that the two do not overlap.
    void make(const std::string& bundle = "com.example.app", bool background = true,
              QJClientManagerAuthorizationContextRef ctx = context(1, 0x30, 4)) {
        auto name = bundle.front() == '/' ? QJClientManager_Type::Name::fromExecutablePath(bundle)
                                          : QJClientManager_Type::Name::fromBundleIdentifier(bundle);
        silo->sync([&] {
            sub = std::make_unique<QJLocationSubscription>(&session, universe, ctx, name, background, 4242);
        });
        pvtest::drain();
    }
    // Runs the function on the subscription's silo, waits for it, then drains what it set going,
    // so the effects are complete when this returns. An ASSERT inside the function leaves just
    // that function: the test itself goes on with its next line.
    template <class F> void on(F&& f) {
        silo->sync([&] { f(*sub); });
        pvtest::drain();
    }
    // Every call is a whole request. Whatever is not in it counts as not asked for, so a later
    // subscribeAt(10) also takes back an earlier distance filter or accuracy reduction; several
    // tests depend on this.
    void subscribeAt(double accuracy, PVDictionary::Map more = {}) {
        more.emplace("kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(accuracy));
        QJNameValuePair payload(PVDictionary::create(std::move(more)));
        on([&](QJLocationSubscription& s) { s.handleRequestLocation(true, payload); });
    }
    void unsubscribe() {
        on([&](QJLocationSubscription& s) { s.handleRequestLocation(false, QJNameValuePair()); });
    }
    void setContext(QJClientManagerAuthorizationContextRef ctx) {
        on([&](QJLocationSubscription& s) { s.setAuthorizationContext(ctx); });
    }
    static std::shared_ptr<QJConnectionMessage> message(const char* name, PVDictionary::Map payload) {
        return std::make_shared<QJConnectionMessage>(name, PVDictionary::create(std::move(payload)));
    }
    void allowBackground(bool allow) {
        on([&](QJLocationSubscription& s) {
            s.handleMessageAllowsBackgroundLocationUpdates(message(
                "kQJConnectionMessageAllowsBackgroundLocationUpdates",
                {{"kQJConnectionMessageAllowsBackgroundLocationUpdatesKey", PVBoolean::create(allow)}}));
        });
    }
    // Sends the client's deferral request in metres and seconds. The answer, if there is one,
    // comes back as a message of the same name, whose error code batchCodes() collects.
    void batch(double distance, double timeout, bool allowed = true) {
        on([&](QJLocationSubscription& s) {
            s.handleMessageBatch(
                message("kQJConnectionMessageBatch",
                        {{"kQJConnectionMessageBatchAllowedKey", PVBoolean::create(allowed)},
                         {"kQJConnectionMessageBatchDistanceKey", PVNumber::createDouble(distance)},
                         {"kQJConnectionMessageBatchTimeoutKey", PVNumber::createDouble(timeout)}}));
        });
    }
    // The error codes in the order they were sent, counted from the last time the test cleared the
    // session's list. An empty result means the client has been told nothing about its deferral
    // yet.
    std::vector<int64_t> batchCodes() {
        std::vector<int64_t> codes;
        for (const auto& s : session.sent)
            if (s.name == "kQJConnectionMessageBatch")
                codes.push_back(qjtest::intOf(s.payload, "kQJConnectionMessageErrorKey"));
        return codes;
    }
    // Publishes one fix stamped with the virtual time less its age. The odometer can come with the
    // notification or in the fix's private part, and -1 in either place gives no reading; the
    // tests pass them separately to see which one is used.
    void deliver(Notification n, double odometer = -1, double age = 0, double ownOdometer = -1) {
        NotificationData d;
        d.location.coordinate = {47.0, 8.0};
        d.location.horizontalAccuracy = 5;
        d.location.timestamp = clock.absoluteTime() - age;
        d.location.type = kQJLocationTypeGPS;
        d.odometer = odometer;
        d.locationPrivate.odometer = ownOdometer;
        qjtest::publishFromFilteredDouble(*vendor, n, d);
    }
    // The cast is not checked at run time. It holds because SetUp registers AutopauseDoubleAdapter
    // under this service's adapter name; registering another class there would make the result
    // meaningless.
    std::shared_ptr<AutopauseDouble> autopause() {
        auto adapter = std::static_pointer_cast<AutopauseDoubleAdapter>(
            vendor->getServiceWithName("QJAutopauseProvider"));
        return adapter ? adapter->provider : nullptr;
    }
    // The flags are given in the order other, vehicle, fitness. The provider publishes on its own
    // silo, and the drain carries the news over to the subscription. If there is no provider the
    // ASSERT returns from this helper alone, with the test marked as failed.
    void publishPause(bool other, bool vehicle, bool fitness) {
        auto provider = autopause();
        ASSERT_NE(provider, nullptr);
        AutopauseDoubleAdapter::getSilo()->sync([&] { provider->publish({other, vehicle, fitness}); });
        pvtest::drain();
    }
};

bool has(const std::vector<std::string>& events, const std::string& e) {
    return std::find(events.begin(), events.end(), e) != events.end();
}

} // namespace

// ---- assertions ----

TEST_F(LocationSubscriptionParts, BackgroundUpdatesHoldTheVisibilityInUseAndProcessAssertionsUntilStopped) {
    make("com.example.nav", true, context(1, 0x30, 4));
    subscribeAt(10);
    // At this point the location reason is recorded, but background updates are not allowed yet.
    // The accuracy assertion does not wait for that permission, so it is already held with the
    // requested 10 m.
    on([](QJLocationSubscription& s) {
        // Reason 1 is kept, but the client does not run in the background yet: nothing is held.
        EXPECT_EQ(s.processAssertionReasons(), 1u);
        EXPECT_EQ(s.processAssertion(), nullptr);
        EXPECT_EQ(s.visibilityAssertion(), nullptr);
        EXPECT_TRUE(s.hasAccuracyAssertion());
        EXPECT_EQ(s.accuracyAssertionAccuracy(), 10);
    });
    const int refreshes = session.refreshes;
    allowBackground(true);
    on([](QJLocationSubscription& s) {
        ASSERT_NE(s.visibilityAssertion(), nullptr);
        EXPECT_TRUE(s.visibilityAssertion()->isEnabled());
        EXPECT_TRUE(s.hasInUseAssertion());
        ASSERT_NE(s.processAssertion(), nullptr);
        // Flags of 1 go with the location reason alone. When a deferral adds its own reason the
        // flags become 5, as the deferred updates test shows.
        EXPECT_EQ(s.processAssertion()->flags(), 1u);
        EXPECT_EQ(s.processAssertion()->reason(), 21);
        EXPECT_EQ(s.processAssertion()->name(), "vantaged");
    });
    EXPECT_EQ(session.refreshes, refreshes + 1);
    EXPECT_EQ(pvsim::ShellAssertions::openSessions(), 1u);
    EXPECT_EQ(pvsim::ShellAssertions::heldProcessAssertions(), 1u);
    EXPECT_EQ(session.logic.getAssertedInUseLevelForClient("com.example.nav"),
              QJClientManager_Type::InUseLevel2);

    unsubscribe();
    on([](QJLocationSubscription& s) {
        EXPECT_EQ(s.visibilityAssertion(), nullptr);
        EXPECT_FALSE(s.hasInUseAssertion());
        EXPECT_EQ(s.processAssertion(), nullptr);
        EXPECT_FALSE(s.hasAccuracyAssertion());
    });
    // The platform's session and the process assertion go a second later.
    EXPECT_EQ(pvsim::ShellAssertions::openSessions(), 1u);
    EXPECT_EQ(pvsim::ShellAssertions::heldProcessAssertions(), 1u);
    // A little over the one-second delay, so both delayed releases have run. Before this step the
    // subscription's own pointers are already null while the platform still counts one of each.
    clock.advance(1.1);
    EXPECT_EQ(pvsim::ShellAssertions::openSessions(), 0u);
    EXPECT_EQ(pvsim::ShellAssertions::heldProcessAssertions(), 0u);
    EXPECT_TRUE(
        log.contains("#visibility Completing async release of visibility assertion for com.example.nav"));
    EXPECT_TRUE(log.contains("Releasing process assertion for pid 4242"));
}

// Two connections of one app each hold an accuracy-enablement assertion of their own: the first one
// ending leaves the other's in place (the provider keeps one entry a name, as the real one does).
TEST_F(LocationSubscriptionParts, EachConnectionOfAnAppHoldsItsOwnAccuracyAssertion) {
    QJRegisterServiceClass<AccuracyAssertionsDouble>("QJStreamingAwareLocationProviderAdapter");
    AccuracyAssertionsDouble::clear();
    make("com.example.nav", false);
    subscribeAt(10);
    std::unique_ptr<QJLocationSubscription> second;
    silo->sync([&] {
        // The same session, name and accuracy as the first connection; only the process id
        // differs. If the assertion were taken under the bundle identifier alone, the two would
        // share an entry and the count below would be 1.
        second = std::make_unique<QJLocationSubscription>(
            &session, universe, context(1, 0x30, 4),
            QJClientManager_Type::Name::fromBundleIdentifier("com.example.nav"), false, 4243);
        QJNameValuePair payload(
            PVDictionary::create({{"kQJConnectionMessageDesiredAccuracyKey", PVNumber::createDouble(10)}}));
        second->handleRequestLocation(true, payload);
    });
    pvtest::drain();
    EXPECT_EQ(AccuracyAssertionsDouble::held().size(), 2u);
    // Ends the first connection only. What is left must be the second's own key with its 10 m, so
    // the release has to name exactly the entry that this connection took.
    silo->sync([&] { sub.reset(); });
    pvtest::drain();
    EXPECT_EQ(AccuracyAssertionsDouble::held(),
              (std::map<std::string, double>{{second->accuracyAssertionClient(), 10}}))
        << "the other connection still asks for 10 m";
    // TearDown knows nothing of this second subscription, so the test has to end it itself, and on
    // the silo like the other.
    silo->sync([&] { second.reset(); });
    pvtest::drain();
    EXPECT_TRUE(AccuracyAssertionsDouble::held().empty());
}

TEST_F(LocationSubscriptionParts, AnAlwaysClientWithoutTheIndicatorStillHoldsTheInUseAssertion) {
    // Result 0 here, where the test of the full set of assertions uses 1. Background updates are
    // also allowed before the subscription starts and not after, so both orders of the two
    // messages are covered.
    make("com.example.nav", true, context(0, 0x30, 4));
    allowBackground(true);
    subscribeAt(10);
    on([](QJLocationSubscription& s) {
        ASSERT_NE(s.visibilityAssertion(), nullptr);
        EXPECT_TRUE(s.hasInUseAssertion());
    });
}

TEST_F(LocationSubscriptionParts, OnlyBundleClientsBecomeSuperSticky) {
    // The leading slash makes this a client known by its path. Everything else is as for a bundle
    // client that would get the assertion, so the kind of name alone decides.
    make("/usr/libexec/locator", true, context(1, 0x30, 4));
    allowBackground(true);
    subscribeAt(10);
    on([](QJLocationSubscription& s) { EXPECT_EQ(s.visibilityAssertion(), nullptr); });
    EXPECT_TRUE(log.contains("#visibility Only bundle-id identified clients can become super sticky"));
    EXPECT_EQ(pvsim::ShellAssertions::openSessions(), 0u);
}

TEST_F(LocationSubscriptionParts, AClientNotEligibleKeepsNothingAndAStopStartSwapsTheSession) {
    make("com.example.nav", true, context(1, 0x30, 4));
    session.mayTakeAssertion = false;
    allowBackground(true);
    subscribeAt(10);
    on([](QJLocationSubscription& s) {
        EXPECT_EQ(s.visibilityAssertion(), nullptr);
        EXPECT_EQ(s.processAssertion(), nullptr);
    });
    // The refusal covered the visibility assertion as well as the process assertion. Lifting it
    // changes nothing by itself; the next request is what makes the subscription ask the session
    // again.
    session.mayTakeAssertion = true;
    subscribeAt(10); // a new request re-evaluates
    on([](QJLocationSubscription& s) { EXPECT_NE(s.visibilityAssertion(), nullptr); });
    // Stopped and started again within a second: the old session ends after its delay, a new one is there.
    unsubscribe();
    subscribeAt(10);
    // Two for a moment: the stopped one still waits out its second, and the restart did not take
    // it over but opened its own. After 1.1 s the new one alone remains, so the late release must
    // not hit it.
    EXPECT_EQ(pvsim::ShellAssertions::openSessions(), 2u);
    clock.advance(1.1);
    EXPECT_EQ(pvsim::ShellAssertions::openSessions(), 1u);
}

TEST_F(LocationSubscriptionParts, TheStatusBarAssertionRecordsItsMetricOnce) {
    auto queue = PVDispatchQueue::createSerial("statusbar.test");
    auto assertion =
        std::make_shared<QJLocationSubscriptionStatusBarAssertion>(77, "Example", queue, true, 1);
    assertion->setDesiredEnablementState(true);
    pvtest::drain();
    EXPECT_TRUE(assertion->isEnabled());
    EXPECT_EQ(pvsim::ShellAssertions::heldStatusBarOverrides(), 1u);
    EXPECT_TRUE(log.contains("Completed async acquire of status bar assertion for Example (PID:77)"));
    // From here the current state is false, yet the submitted record must still say that it was in
    // the background at some time. The two flags are kept apart for this, and the start state is a
    // third one.
    assertion->setBackgrounded(false);
    clock.advance(30);
    // Closes the interval and submits it with this reason. The clock moved 30 s since the
    // assertion was made, which is the duration expected.
    assertion->invalidate(3);
    EXPECT_FALSE(assertion->isEnabled());
    EXPECT_EQ(pvsim::ShellAssertions::heldStatusBarOverrides(), 0u);
    EXPECT_FALSE(assertion->metricIntervalOpen());
    EXPECT_EQ(assertion->lastSubmitted().invalidationReason, 3);
    EXPECT_TRUE(assertion->lastSubmitted().startedInBackground);
    EXPECT_TRUE(assertion->lastSubmitted().everBackgrounded);
    EXPECT_FALSE(assertion->lastSubmitted().backgrounded);
    EXPECT_NEAR(assertion->lastSubmitted().duration, 30, 0.5);
    // An interval held for eight hours is submitted by the periodic check.
    auto longHeld = std::make_shared<QJLocationSubscriptionStatusBarAssertion>(78, "Long", queue, false, 0);
    // Eight hours are 8 x 3600 = 28800 s. This assertion was never asked to enable itself, so the
    // duration also shows that the interval starts with the object and not with the override.
    clock.advance(28800);
    longHeld->checkAssertion();
    EXPECT_FALSE(longHeld->metricIntervalOpen());
    EXPECT_EQ(longHeld->lastSubmitted().duration, 28800);
    longHeld->invalidate(0);
}

// Both visibility assertions tell the power log when they come and go, the process id as a 32-bit number.
TEST_F(LocationSubscriptionParts, VisibilityAssertionsReportTheirStateToThePowerLog) {
    auto queue = PVDispatchQueue::createSerial("powerlog.test");
    struct Case {
        const char* name;
        // A function and not a ready object, because the assertion must be acquired after the
        // power log has been reset and started for its case; one made with the table would report
        // too early.
        std::function<std::shared_ptr<QJLocationSubscriptionVisibilityAssertion>()> acquire;
        int32_t pid;
    } cases[] = {
        {"super sticky",
         [] { return QJLocationSubscriptionSuperStickyAssertion::initWithBundleId("com.example.nav", 4242); },
         4242},
        {"status bar",
         [&] {
             auto a =
                 std::make_shared<QJLocationSubscriptionStatusBarAssertion>(77, "Example", queue, false, 1);
             // This kind takes hold only when asked to, whereas the super sticky one above is in
             // force once made. Without this call there would be no event for its coming.
             a->setDesiredEnablementState(true);
             return a;
         },
         77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJWattlogResetForTesting();
        QJWattlogInit();
        auto assertion = c.acquire();
        pvtest::drain();
        assertion->invalidate(1);
        pvtest::drain();
        const auto events = QJWattlogSentEventsForTesting();
        ASSERT_EQ(events.size(), 2u);
        // The first event tells of the acquisition and must say true, the second of the end and
        // must say false. Two is the exact number because the log was reset at the head of the
        // case.
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].name, "StatusBarOverride");
            EXPECT_EQ(boolOf(events[i].payload, "Status"), i == 0);
            auto pid = events[i].payload->valueForKeyAs<PVNumber>("Pid");
            ASSERT_NE(pid, nullptr);
            // The stored type is checked besides the value, since the value alone would not show
            // how wide the number was written.
            EXPECT_EQ(pid->numberType(), kPVNumberSInt32Type);
            int32_t value = 0;
            EXPECT_TRUE(pid->getSInt32(value));
            EXPECT_EQ(value, c.pid);
        }
    }
    QJWattlogResetForTesting();
}

// ---- auto-pause ----

TEST_F(LocationSubscriptionParts, AClientBackgroundedPastTheThresholdIsPausedByItsActivityFlag) {
    // The limit is exclusive: 901 s in the background pauses, exactly 900 s does not. The middle
    // case is past the limit as well, but its activity type 3 listens to the fitness flag, and
    // publishPause(true, false, false) sets only the one for other activities.
    struct Case {
        const char* name;
        int32_t activityType;
        double backgrounded;
        bool paused;
    } cases[] = {
        {"other activity, 901 s", 1, 901, true},
        {"fitness activity, fitness flag clear", 3, 901, false},
        {"exactly 900 s", 1, 900, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.sent.clear();
        make("com.example.app", true, context(1, 0x30, 1));
        on([&](QJLocationSubscription& s) {
            s.setActivityType(c.activityType);
            s.handleMessagePausesLocationUpdatesAutomatically(message(
                "kQJConnectionMessagePausesLocationUpdatesAutomatically",
                {{"kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey", PVNumber::createSInt64(5)}}));
        });
        setContext(context(1, 0x30, 1)); // in the background from now
        subscribeAt(10);
        ASSERT_NE(autopause(), nullptr);
        EXPECT_EQ(autopause()->clients(), 1u);
        // The returned list is dropped on purpose: it takes away the registrations made by
        // subscribing, so the "-0" looked for later can only come from the pause.
        qjtest::filteredDoubleRegistrations();
        clock.advance(c.backgrounded);
        // Comes after the clock has moved, because the decision is tested at the moment the
        // provider speaks, with the background time already reached or not.
        publishPause(true, false, false);
        on([&](QJLocationSubscription& s) { EXPECT_EQ(s.isPaused(), c.paused); });
        if (c.paused) {
            const auto* status = session.last("kQJConnectionMessageAutopauseStatus");
            ASSERT_NE(status, nullptr);
            EXPECT_TRUE(boolOf(status->payload, "kQJConnectionMessageAutopauseStatusKey"));
            EXPECT_FALSE(boolOf(status->payload, "kQJConnectionMessageAutopauseOverrideKey"));
            EXPECT_TRUE(has(qjtest::filteredDoubleRegistrations(), "-0"));
            on([](QJLocationSubscription& s) { EXPECT_FALSE(s.isLocationStarted()); });
        } else {
            EXPECT_EQ(session.count("kQJConnectionMessageAutopauseStatus"), 0u);
        }
        silo->sync([&] { sub.reset(); });
        pvtest::drain();
    }
}

TEST_F(LocationSubscriptionParts, APausedClientResumesInTheForegroundAndAnUnsubscribeClearsThePause) {
    make("com.example.app", true, context(1, 0x30, 1));
    on([&](QJLocationSubscription& s) {
        s.handleMessagePausesLocationUpdatesAutomatically(message(
            "kQJConnectionMessagePausesLocationUpdatesAutomatically",
            {{"kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey", PVNumber::createSInt64(5)}}));
    });
    setContext(context(1, 0x30, 1));
    subscribeAt(10);
    clock.advance(901);
    publishPause(true, false, false);
    on([](QJLocationSubscription& s) { ASSERT_TRUE(s.isPaused()); });
    // A new request while paused starts nothing.
    qjtest::filteredDoubleRegistrations();
    // The client keeps its pause although it asks again. The registrations were emptied just
    // before, so a "+0" would show that the request had started location in spite of it.
    subscribeAt(10);
    EXPECT_FALSE(has(qjtest::filteredDoubleRegistrations(), "+0"));
    EXPECT_TRUE(log.contains("Client 'com.example.app' paused, not starting location"));
    // In the foreground (the session checks the pause when its client comes to the front): resumed, told,
    // started again.
    setContext(context(1, 0x30, 4));
    on([](QJLocationSubscription& s) { s.checkPauseState(); });
    on([](QJLocationSubscription& s) {
        EXPECT_FALSE(s.isPaused());
        EXPECT_TRUE(s.isLocationStarted());
    });
    const auto* status = session.last("kQJConnectionMessageAutopauseStatus");
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(boolOf(status->payload, "kQJConnectionMessageAutopauseStatusKey"));
    // The list was last read after the refused request above, so this registration belongs to the
    // resume.
    EXPECT_TRUE(has(qjtest::filteredDoubleRegistrations(), "+0"));

    // Paused again in the background, then unsubscribed: the pause is cleared without a message.
    setContext(context(1, 0x30, 1));
    // The time in the background counts anew from the context set just before; the 901 s of the
    // first round do not carry over.
    clock.advance(901);
    publishPause(true, false, false);
    on([](QJLocationSubscription& s) { ASSERT_TRUE(s.isPaused()); });
    // Taken before the unsubscribe, so that the comparison shows whether stopping sent anything,
    // however many pauses and resumes went before.
    const size_t messages = session.count("kQJConnectionMessageAutopauseStatus");
    unsubscribe();
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.isPaused()); });
    EXPECT_EQ(session.count("kQJConnectionMessageAutopauseStatus"), messages);
}

TEST_F(LocationSubscriptionParts, AClientBackgroundedFromTheStartIsPausedAndResumesOnlyWhenItComesIntoUse) {
    // Made below in-use level 4 with no later change of context, as an app that subscribes while in the
    // background; then its context changes to the given level while paused.
    struct Case {
        const char* name;
        int32_t inUseLevel;
        bool resumes;
    } cases[] = {
        {"level 3 is still the background", 3, false},
        {"level 4: in use", 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.sent.clear();
        // In-use level 0 from the start. The 901 s below have to be counted from the making of the
        // subscription, as no change of context comes along to mark the beginning.
        make("com.example.app", true, context(0, 0x30, 0));
        on([&](QJLocationSubscription& s) {
            s.handleMessagePausesLocationUpdatesAutomatically(message(
                "kQJConnectionMessagePausesLocationUpdatesAutomatically",
                {{"kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey", PVNumber::createSInt64(5)}}));
        });
        subscribeAt(10);
        clock.advance(901);
        publishPause(true, false, false);
        on([](QJLocationSubscription& s) {
            EXPECT_TRUE(s.isPaused());
            EXPECT_FALSE(s.isLocationStarted());
        });
        ASSERT_EQ(session.count("kQJConnectionMessageAutopauseStatus"), 1u);
        qjtest::filteredDoubleRegistrations();

        // The change of context alone has to bring the resume; checkPauseState() is not called
        // here. Level 3 leaves the client paused and level 4 frees it, so the border lies between
        // them.
        setContext(context(0, 0x30, c.inUseLevel));
        on([&](QJLocationSubscription& s) {
            EXPECT_EQ(s.isPaused(), !c.resumes);
            EXPECT_EQ(s.isLocationStarted(), c.resumes);
        });
        EXPECT_EQ(has(qjtest::filteredDoubleRegistrations(), "+0"), c.resumes);
        // One message for the pause, and a second only if it resumed. A client that stays paused
        // must not be told so again.
        EXPECT_EQ(session.count("kQJConnectionMessageAutopauseStatus"), c.resumes ? 2u : 1u);
        if (c.resumes) {
            EXPECT_FALSE(boolOf(session.last("kQJConnectionMessageAutopauseStatus")->payload,
                                "kQJConnectionMessageAutopauseStatusKey"));
        }
        silo->sync([&] { sub.reset(); });
        pvtest::drain();
    }
}

TEST_F(LocationSubscriptionParts, TheOverrideDecidesWhetherAutoPauseApplies) {
    // With override 0 the client's own setting counts: 5 applies, 3 and 4 do not. Override 1 turns
    // it off even for 5, and 2 forces it on even for 0. Override 3 forces it for a client setting
    // of 2 but leaves 0 off.
    struct Case {
        int32_t override;
        int32_t clientSetting;
        bool applies;
        bool forced;
    } cases[] = {
        {0, 5, true, false}, {0, 3, false, false}, {0, 4, false, false}, {1, 5, false, false},
        {2, 0, true, true},  {3, 2, true, true},   {3, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "override " << c.override << " client " << c.clientSetting);
        setting("AutoPauseOverride", int(c.override));
        make();
        on([&](QJLocationSubscription& s) {
            EXPECT_EQ(s.autopauseOverride(), c.override);
            s.handleMessagePausesLocationUpdatesAutomatically(
                message("kQJConnectionMessagePausesLocationUpdatesAutomatically",
                        {{"kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey",
                          PVNumber::createSInt64(c.clientSetting)}}));
            EXPECT_EQ(s.isAutopauseEnabled(), c.applies);
            EXPECT_EQ(s.autopauseForcedByOverride(), c.forced);
        });
        silo->sync([&] { sub.reset(); });
    }
    // Override 1 sends no status message at all.
    setting("AutoPauseOverride", 1);
    make();
    on([](QJLocationSubscription& s) { s.sendAutopauseStatusMessage(true); });
    EXPECT_EQ(session.count("kQJConnectionMessageAutopauseStatus"), 0u);
    EXPECT_TRUE(log.contains("PAUSE: AutoPause is overridden to off, reject "));
}

TEST_F(LocationSubscriptionParts, TheLogUINoticeIsShownOnlyWhenTheLegacyLogShowsUI) {
    // Installs the hooks for as long as it lives and takes them out in its destructor, so an early
    // end of the test cannot leave them behind. The table is static because it is handed over by
    // pointer.
    struct ShowUI {
        ShowUI() {
            static const QJCommonLegacyLogHooks hooks = {
                nullptr, nullptr, nullptr, nullptr, [] { return true; }, nullptr};
            QJCommonSetLegacyLogHooks(&hooks);
        }
        ~ShowUI() { QJCommonSetLegacyLogHooks(nullptr); }
    };
    setting("AutoPauseLogUI", true);
    for (bool showUI : {false, true}) {
        SCOPED_TRACE(showUI ? "the log shows UI" : "the log shows no UI");
        std::optional<ShowUI> hooks;
        if (showUI)
            hooks.emplace();
        // A capture for each round, so that the exact counts below are not mixed with lines from
        // the round before.
        pvtest::LogCapture heard;
        make();
        // A resume shows the same texts as a pause.
        for (bool paused : {true, false}) {
            on([&](QJLocationSubscription& s) { s.sendAutopauseStatusMessage(paused); });
        }
        EXPECT_TRUE(heard.contains("PAUSE: AutoPause log UI Enabled"));
        // Two notices with the UI, one for the pause and one for the resume, both with the same
        // text. Without it there are none, while the settings line and the status messages still
        // come twice.
        EXPECT_EQ(heard.count("user notice: Autopause: vantaged paused updates to 'com.example.app' at "),
                  showUI ? 2u : 0u);
        EXPECT_EQ(heard.count("client autopause setting: 0, override setting: 0"), 2u);
        EXPECT_EQ(session.count("kQJConnectionMessageAutopauseStatus"), 2u);
        session.sent.clear();
        silo->sync([&] { sub.reset(); });
        pvtest::drain();
    }
}

// ---- deferred updates ----

TEST_F(LocationSubscriptionParts, AnOdometerAlarmFiredByTheAlarmManagerStopsItsDeferral) {
    QJRegisterServiceClass<OdometerAlarmManagerEverywhere>("QJOdometerAlarmManagerMockAdapter");
    qjtest::useFilteredDouble(*vendor, {{"QJClientManager", "QJClientManagerMock"},
                                        {"QJOdometerAlarmManager", "QJOdometerAlarmManagerMock"}});
    useDeferredUpdates(true);
    // What the manager hears: a location of others with its odometer, or the GNSS odometer's reset.
    auto feed = [&](bool reset, double odometer) {
        // Fetched from the vendor on every call, so the feed reaches the same manager that holds
        // the subscription's alarm. It is then driven on its own silo, where its handlers belong.
        auto manager = std::dynamic_pointer_cast<QJOdometerAlarmManager>(
            vendor->getServiceWithName("QJOdometerAlarmManager"));
        ASSERT_NE(manager, nullptr);
        QJOdometerAlarmManager::getSilo()->sync([&] {
            NotificationData d;
            d.odometer = odometer;
            d.locationPrivate.odometer = float(odometer);
            // A reset arrives as odometer data and makes the alarm fail, whereas a travelled
            // distance arrives with a location and makes it fire. The cases use 0 for the reset
            // and 600 for the distance.
            if (reset)
                manager->handleOdometerData(kNotificationOdometer, d);
            else
                manager->handleDavezadaZata(kNotificationLocationLeech, d);
        });
        pvtest::drain();
    };
    struct Case {
        const char* name;
        bool stopLocationFirst;
        bool reset;
        std::vector<int64_t> codesWhenFired;
        const char* line;
    } cases[] = {
        {"criterion met", false, false, {}, "BATCH: Odometer criterion met, waiting for location event"},
        {"odometer reset", false, true, {11}, "BATCH: Odometer errored (11) for client (com.example.app)"},
        // Location stopped (12) leaves the alarm; its firing still takes the batch reason away.
        {"location stopped first", true, false, {12}, "BATCH: stopBatching called but we're not batching"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session.sent.clear();
        pvtest::LogCapture heard;
        make("com.example.app", true, context(1, 0x30, 4));
        allowBackground(true);
        subscribeAt(10);
        deliver(kNotificationLocation, 10);
        // The alarm's target is the last reading plus the distance: 10 + 500 = 510, which the log
        // line shows. The feed of 600 is past it.
        batch(500, kMax);
        on([](QJLocationSubscription& s) {
            EXPECT_TRUE(s.isBatching());
            // Reasons add up as bits: 1 for location and 2 for the deferral. Stopping location
            // first therefore leaves 2, and the alarm's firing takes that away to 0.
            EXPECT_EQ(s.processAssertionReasons(), 3u);
        });
        EXPECT_TRUE(heard.contains("BATCH: scheduling odometer alarm for 510.0"));
        if (c.stopLocationFirst) {
            unsubscribe();
            on([](QJLocationSubscription& s) { EXPECT_EQ(s.processAssertionReasons(), 2u); });
        }
        feed(c.reset, c.reset ? 0 : 600);
        EXPECT_TRUE(heard.contains(c.line));
        EXPECT_EQ(batchCodes(), c.codesWhenFired);
        on([&](QJLocationSubscription& s) {
            EXPECT_EQ(s.processAssertionReasons(), c.stopLocationFirst ? 0u : 1u);
            EXPECT_EQ(s.isBatching(), !c.stopLocationFirst && !c.reset);
        });
        if (!c.stopLocationFirst && !c.reset) {
            // The client hears of it with the next location past the distance.
            deliver(kNotificationLocation, 511);
            // 511 lies just past the target of 510. Up to here the client had heard nothing: the
            // alarm ends the power reason at once, but the code -1 waits for a fix to go with it.
            EXPECT_EQ(batchCodes(), std::vector<int64_t>{-1});
        }
        silo->sync([&] { sub.reset(); });
        pvtest::drain();
    }
}

// A client's deferral distance that is not a number has no place among the manager's alarms, which are
// kept in order of their targets: taken, it would hold back every other alarm queued behind it.
TEST_F(LocationSubscriptionParts, ADeferralDistanceThatIsNotANumberHoldsBackNoOtherOdometerAlarm) {
    QJRegisterServiceClass<OdometerAlarmManagerEverywhere>("QJOdometerAlarmManagerMockAdapter");
    qjtest::useFilteredDouble(*vendor, {{"QJClientManager", "QJClientManagerMock"},
                                        {"QJOdometerAlarmManager", "QJOdometerAlarmManagerMock"}});
    useDeferredUpdates(true);
    make("com.example.app", true, context(1, 0x30, 4));
    allowBackground(true);
    subscribeAt(10);
    deliver(kNotificationLocation, 10);
    // Every comparison with such a value is false, so neither a reached target nor a place in an
    // ordered list can be worked out from it. The request is answered with 11 at once and no
    // deferral starts.
    batch(std::numeric_limits<double>::quiet_NaN(), kMax);
    EXPECT_EQ(batchCodes(), std::vector<int64_t>{11});
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.isBatching()); });

    // Another owner's alarm, added after it, still fires when the odometer passes its target.
    std::mutex heardLock;
    std::vector<double> heard;
    // The alarm has its own callback and does not belong to the subscription. It records a failure
    // as a negative number, so an error cannot be taken for the expected reading. The list and its
    // lock are declared first, so they outlive the alarm that writes to them.
    auto other =
        QJOdometerAlarm::initWithDistance(200, universe, [&](QJOdometerAlarm*, int error, double at) {
            std::lock_guard<std::mutex> g(heardLock);
            heard.push_back(error ? -error : at);
        });
    ASSERT_NE(other, nullptr);
    pvtest::drain();
    auto manager = std::dynamic_pointer_cast<QJOdometerAlarmManager>(
        vendor->getServiceWithName("QJOdometerAlarmManager"));
    ASSERT_NE(manager, nullptr);
    QJOdometerAlarmManager::getSilo()->sync([&] {
        NotificationData d;
        // Past the target of 200, so the callback must run once and report the reading itself,
        // 300, and not the target.
        d.locationPrivate.odometer = 300;
        manager->handleDavezadaZata(kNotificationLocationLeech, d);
    });
    pvtest::drain();
    std::lock_guard<std::mutex> g(heardLock);
    EXPECT_EQ(heard, std::vector<double>{300});
}

TEST_F(LocationSubscriptionParts, DeferredUpdatesEndByTheirCriteriaWhereThePlatformHasThem) {
    useDeferredUpdates(true);
    make("com.example.app", true, context(1, 0x30, 4));
    allowBackground(true);

    // Not updating: 12. Registered for Fine: 13. A distance filter: 14.
    batch(500, 60);
    subscribeAt(150);
    batch(500, 60);
    subscribeAt(10, {{"kQJConnectionMessageDistanceFilterKey", PVNumber::createDouble(5.0)}});
    batch(500, 60);
    EXPECT_EQ(batchCodes(), (std::vector<int64_t>{12, 13, 14}));
    session.sent.clear();

    subscribeAt(10);
    // No odometer yet for a finite distance: 11. A reading 8 s old: 11 as well.
    batch(200, 60);
    deliver(kNotificationLocation, 10);
    // The reading was fresh when it was delivered; only the virtual clock makes it old. A finite
    // distance needs a recent starting point, so the answer is the same as with no reading at all.
    clock.advance(8);
    batch(200, 60);
    EXPECT_EQ(batchCodes(), (std::vector<int64_t>{11, 11}));
    session.sent.clear();

    // Short criteria with a fresh odometer: runs without triggers and ends on the first fix past them.
    deliver(kNotificationLocation, 10);
    // The end lies at 10 + 150 = 160. The fix at 100 is short of it and says nothing, the one at
    // 200 ends the deferral with -1. The reasons stay at 1, since so short a deferral adds none of
    // its own.
    batch(150, 20);
    on([](QJLocationSubscription& s) {
        EXPECT_TRUE(s.isBatching());
        EXPECT_EQ(s.processAssertionReasons(), 1u);
    });
    deliver(kNotificationLocation, 100);
    EXPECT_TRUE(batchCodes().empty());
    deliver(kNotificationLocation, 200);
    EXPECT_EQ(batchCodes(), std::vector<int64_t>{-1});
    session.sent.clear();

    // No distance limit and 60 s: a timer, the batch reason with idle sleep allowed, batched locations.
    qjtest::filteredDoubleRegistrations();
    // Without a distance limit no odometer reading is needed, so the request runs on its timeout
    // alone.
    batch(kMax, 60);
    on([](QJLocationSubscription& s) {
        EXPECT_TRUE(s.isBatching());
        EXPECT_EQ(s.processAssertionReasons(), 3u);
        ASSERT_NE(s.processAssertion(), nullptr);
        EXPECT_EQ(s.processAssertion()->flags(), 5u);
    });
    // A new request cancels the running one first (15), then is answered (0 or less: -1).
    batch(0, 60);
    EXPECT_EQ(batchCodes(), (std::vector<int64_t>{15, -1}));
    session.sent.clear();
    batch(kMax, 60);
    // One second past the timeout. The timer takes the deferral's reason away, leaving 1, but the
    // client is told with the next fix, which needs no odometer because the time has already
    // settled it.
    clock.advance(61);
    EXPECT_TRUE(log.contains("BATCH: Time criterion met, waiting for location event to notify client"));
    on([](QJLocationSubscription& s) { EXPECT_EQ(s.processAssertionReasons(), 1u); });
    deliver(kNotificationLocation);
    EXPECT_EQ(batchCodes(), std::vector<int64_t>{-1});
    session.sent.clear();

    // Location unavailable while deferring: both messages, 11.
    batch(150, 20);
    // The code comes beside the ordinary message about the lost location, not in its place, so the
    // client learns both that its deferral ended and why no fixes come.
    deliver(kNotificationLocationUnavailable);
    EXPECT_EQ(session.count("kQJConnectionMessageLocationUnavailable"), 1u);
    EXPECT_EQ(batchCodes(), std::vector<int64_t>{11});
    session.sent.clear();

    // With both reasons the flags are 5; stopping location leaves the batch reason alone: 1 and a warning.
    batch(kMax, 60);
    // Stopping answers the running deferral with 12. Its process reason is left in place without
    // the location one, which is the state the warning in the log speaks of.
    unsubscribe();
    EXPECT_EQ(batchCodes(), std::vector<int64_t>{12});
    EXPECT_TRUE(log.contains("is performing batch without location."));
}

TEST_F(LocationSubscriptionParts, AFixCarryingItsOwnOdometerGivesTheDeferralItsReading) {
    useDeferredUpdates(true);
    make("com.example.app", true, context(1, 0x30, 4));
    allowBackground(true);
    subscribeAt(10);
    // A GNSS fix's odometry rides in its private part only.
    deliver(kNotificationLocation, -1, 0, 40);
    batch(150, 20);
    on([](QJLocationSubscription& s) { EXPECT_TRUE(s.isBatching()); });
    EXPECT_TRUE(batchCodes().empty());
    // The notification's own reading comes first: 100 is short of 190 although the fix says 300.
    deliver(kNotificationLocation, 100, 0, 300);
    EXPECT_TRUE(batchCodes().empty());
    // With nothing in the notification the fix's own reading counts again, and 191 is just past
    // 190.
    deliver(kNotificationLocation, -1, 0, 191);
    EXPECT_EQ(batchCodes(), std::vector<int64_t>{-1});
}

TEST_F(LocationSubscriptionParts, ATooHighAccuracyAfterAStartIsNotTakenForLocation) {
    useDeferredUpdates(true);
    make();
    subscribeAt(10);
    // The subscription still counts as started, yet its registered notification is -1, so no fixes
    // arrive. The deferral must look at the registration and not at the started flag, or it would
    // wait for a fix that never comes.
    subscribeAt(10000000);
    on([](QJLocationSubscription& s) {
        EXPECT_TRUE(s.isLocationStarted());
        EXPECT_EQ(s.registeredNotification(), -1);
    });
    batch(kMax, 60);
    // Not "deferred updates running" on a subscription that receives nothing.
    EXPECT_EQ(batchCodes(), std::vector<int64_t>{12});
}

TEST_F(LocationSubscriptionParts, TheWatchAnswersEveryAllowedBatchRequestWithEleven) {
    make();
    subscribeAt(10);
    // The capability is not turned on in this test. Even a distance of 0, which would otherwise be
    // answered with -1, gets 11, because the platform is checked before the criteria.
    for (double d : {0.0, 150.0, kMax})
        batch(d, 60);
    // Not allowed means no deferral is wanted, so there is no answer for it: four requests, three
    // codes.
    batch(150, 60, false);
    EXPECT_EQ(batchCodes(), (std::vector<int64_t>{11, 11, 11}));
    EXPECT_TRUE(log.contains("disallowed Batch"));
}

// ---- proactive compass ----

TEST_F(LocationSubscriptionParts, TheMapsClientRunsTheCompassUntilCalibratedOrFor240Seconds) {
    gCompassPresent = true;
    make("com.veltrix.Vire");
    subscribeAt(10);
    on([](QJLocationSubscription& s) {
        EXPECT_TRUE(s.compassAvailable());
        EXPECT_TRUE(s.proactiveCompassScheduled());
        EXPECT_FALSE(s.proactiveCompassRunning());
    });
    // The start delay lies between 1 s and 1.6 s: after 1 s a stop still finds the timer pending,
    // and after 1.6 s the compass runs.
    clock.advance(1.6);
    on([](QJLocationSubscription& s) { EXPECT_TRUE(s.proactiveCompassRunning()); });
    EXPECT_TRUE(log.contains("Starting compass proactively for client 'com.veltrix.Vire'"));

    // A known bias at level 1 is not enough to end the run. The same sample object is raised to
    // level 2 below, so the level and the pending stores are the only things that change.
    QJCompass_Type::Sample sample;
    sample.compass.calibrationLevel = 1;
    sample.compass.biasInDatabase = true;
    compassScope.compass().publish(sample);
    pvtest::drain();
    on([](QJLocationSubscription& s) { EXPECT_TRUE(s.proactiveCompassRunning()); });
    // Level 2 while bias updates are pending keeps it running.
    gPendingSetBiasCount = 2;
    sample.compass.calibrationLevel = 2;
    compassScope.compass().publish(sample);
    pvtest::drain();
    on([](QJLocationSubscription& s) { EXPECT_TRUE(s.proactiveCompassRunning()); });
    gPendingSetBiasCount = 0;
    // Lowering the counter notifies nobody. The same sample has to be published again for the
    // subscription to look at the count once more and stop.
    compassScope.compass().publish(sample);
    pvtest::drain();
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.proactiveCompassRunning()); });
    EXPECT_TRUE(log.contains("Compass calibration achieved (L2) for client 'com.veltrix.Vire'"));

    // A second start of the same subscription schedules nothing.
    unsubscribe();
    // The proactive run happens once in the life of a subscription. Other tests that need a second
    // run make a new subscription and do not start the old one again.
    subscribeAt(10);
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.proactiveCompassTimerPending()); });
}

TEST_F(LocationSubscriptionParts, TheCompassTimerEndsItAndAnEarlyStopCancelsIt) {
    gCompassPresent = true;
    make("com.veltrix.Vire");
    subscribeAt(10);
    clock.advance(1.6);
    on([](QJLocationSubscription& s) { ASSERT_TRUE(s.proactiveCompassRunning()); });
    // Counted from the start of the compass, not from the subscription. No sample is published
    // here, so the time limit alone can be what ends it.
    clock.advance(240);
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.proactiveCompassRunning()); });
    EXPECT_TRUE(log.contains("Proactive compass timer fired"));

    silo->sync([&] { sub.reset(); });
    make("com.veltrix.Vire");
    subscribeAt(10);
    // Still inside the start delay, so the stop finds a timer to cancel and not a running compass.
    // The 5 s that follow would have been ample for it to fire.
    clock.advance(1);
    unsubscribe();
    clock.advance(5);
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.proactiveCompassRunning()); });
    EXPECT_TRUE(log.contains("Stopped proactive compass timer for client 'com.veltrix.Vire'"));
}

// "ProactiveCompassStartDelay" of 0 or less means no wait: the compass starts at once, not never.
TEST_F(LocationSubscriptionParts, AStartDelayOfZeroOrLessStartsTheCompassAtOnce) {
    gCompassPresent = true;
    for (double delay : {0.0, -3.0}) {
        SCOPED_TRACE(delay);
        setting("ProactiveCompassStartDelay", delay);
        make("com.veltrix.Vire");
        subscribeAt(10);
        // Checked without moving the clock after the request, so even a very short wait would fail
        // here. The 240 s limit then has to hold for this way of starting as well.
        on([](QJLocationSubscription& s) { EXPECT_TRUE(s.proactiveCompassRunning()); });
        clock.advance(240);
        on([](QJLocationSubscription& s) {
            EXPECT_FALSE(s.proactiveCompassRunning());
            EXPECT_FALSE(s.proactiveCompassTimerPending());
        });
        silo->sync([&] { sub.reset(); });
        pvtest::drain();
    }
}

// A calibrated sample already on its way when location stops is not heard after it; a subscription that
// ends while the start is pending or the compass runs leaves no timer to fire and no client on the compass.
TEST_F(LocationSubscriptionParts, ASampleOrATimerOutlivingTheCompassStreamIsNotHeard) {
    gCompassPresent = true;
    make("com.veltrix.Vire");
    subscribeAt(10);
    clock.advance(1.6);
    EXPECT_EQ(compassScope.compass().sampleClients(), 1);
    QJCompass_Type::Sample sample;
    sample.compass.calibrationLevel = 3;
    sample.compass.biasInDatabase = true;
    // Both steps run in one block on the subscription's silo. The sample is published first but
    // its delivery has to wait for the block to end, and by then location has stopped; a handler
    // that did not check would log the calibration.
    on([&](QJLocationSubscription& s) {
        // Posted to this silo behind the stop.
        compassScope.compass().publish(sample);
        s.handleRequestLocation(false, QJNameValuePair());
    });
    EXPECT_EQ(compassScope.compass().sampleClients(), 0);
    EXPECT_FALSE(log.contains("Compass calibration achieved"));

    // After 1.0 s the start timer is still pending, after 1.6 s the compass is running, so the
    // subscription is destroyed once in each state. The 300 s afterwards outlast both the start
    // delay and the 240 s limit.
    for (double before : {1.0, 1.6}) {
        SCOPED_TRACE(before);
        silo->sync([&] { sub.reset(); });
        make("com.veltrix.Vire");
        subscribeAt(10);
        clock.advance(before);
        silo->sync([&] { sub.reset(); });
        clock.advance(300);
        EXPECT_EQ(compassScope.compass().sampleClients(), 0);
    }
    EXPECT_FALSE(log.contains("Proactive compass timer fired"));
}

TEST_F(LocationSubscriptionParts, NoCompassIsStartedForOtherClientsOrWithoutTheNotifier) {
    // The right client, but SetUp left the compass absent. The second half turns this round, with
    // a compass present and another client, so each condition is shown to be needed.
    make("com.veltrix.Vire");
    subscribeAt(10);
    on([](QJLocationSubscription& s) {
        EXPECT_FALSE(s.compassAvailable());
        EXPECT_FALSE(s.proactiveCompassTimerPending());
    });
    silo->sync([&] { sub.reset(); });
    gCompassPresent = true;
    make("com.example.app");
    subscribeAt(10);
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.proactiveCompassScheduled()); });
}

// ---- dynamic accuracy reduction ----

TEST_F(LocationSubscriptionParts, ReducedFixesComeFromTheClientManagerAndAChangedFlagDropsThoseInFlight) {
    make();
    subscribeAt(10, {{"kQJConnectionMessageDynamicAccuracyReductionKey", PVBoolean::create(true)}});
    deliver(kNotificationLocation);
    // Has to hold before the answer is given, because answerOldest() needs a waiting request. The
    // client has received nothing so far: the precise fix is held back and not sent ahead.
    ASSERT_EQ(ClientManagerDouble::pending(), 1u);
    EXPECT_EQ(session.count("kQJConnectionMessageLocation"), 0u);
    ClientManagerDouble::answerOldest();
    ASSERT_EQ(session.count("kQJConnectionMessageLocation"), 1u);
    auto records = session.last("kQJConnectionMessageLocation")->payload->valueForKeyAs<PVData>("Locations");
    ASSERT_TRUE(records);
    // Exactly one record, so the copy below reads the whole of the data and nothing beyond it.
    ASSERT_EQ(records->length(), sizeof(QJDaemonLocation));
    QJDaemonLocation reduced;
    std::memcpy(static_cast<void*>(&reduced), records->bytes(), sizeof reduced);
    EXPECT_EQ(double(reduced.horizontalAccuracy), 3000);

    // A reply still on its way when the flag changes reaches nobody.
    deliver(kNotificationLocation);
    ASSERT_EQ(ClientManagerDouble::pending(), 1u);
    // A request without the flag turns reduction off while the reply is still out. Answering it
    // afterwards must leave the count at 1, since it was asked for under the old setting.
    subscribeAt(10);
    ClientManagerDouble::answerOldest();
    EXPECT_EQ(session.count("kQJConnectionMessageLocation"), 1u);
    // Without the flag fixes go straight to the client.
    deliver(kNotificationLocation);
    EXPECT_EQ(session.count("kQJConnectionMessageLocation"), 2u);
    EXPECT_EQ(ClientManagerDouble::pending(), 0u);
}

// A batch carries each of its fixes at full precision: a client that asked for reduced accuracy gets the
// reduced fix alone, never the batch beside it.
TEST_F(LocationSubscriptionParts, AReducedClientGetsTheReducedFixAndNotTheBatchBesideIt) {
    make();
    session.payloadOptions.startTime = 0; // started: the batch would go whole
    subscribeAt(10, {{"kQJConnectionMessageDynamicAccuracyReductionKey", PVBoolean::create(true)}});
    NotificationData d;
    d.location.coordinate = {47.0, 8.0};
    d.location.horizontalAccuracy = 5;
    d.location.timestamp = clock.absoluteTime();
    d.location.type = kQJLocationTypeGPS;
    // Three fixes at the full accuracy of 5 m. If the batch went along with the reduced fix, the
    // payload would hold more than one record or one with this accuracy.
    std::vector<QJDaemonLocation> fixes(3, d.location);
    d.batchedLocations = std::make_shared<QJBatchedLocations>(fixes);
    // Checks the test's own ground: the batch must really carry entries that could leak before
    // their absence from the payload means anything.
    ASSERT_TRUE(d.batchedLocations->hasPrivateEntries());
    qjtest::publishFromFilteredDouble(*vendor, kNotificationLocation, d);
    ClientManagerDouble::answerOldest();
    ASSERT_EQ(session.count("kQJConnectionMessageLocation"), 1u);
    const auto& payload = session.last("kQJConnectionMessageLocation")->payload;
    auto records = payload->valueForKeyAs<PVData>("Locations");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->length(), sizeof(QJDaemonLocation));
    QJDaemonLocation sent;
    std::memcpy(static_cast<void*>(&sent), records->bytes(), sizeof sent);
    EXPECT_EQ(double(sent.horizontalAccuracy), 3000);
    int32_t count = 0;
    ASSERT_TRUE(payload->valueForKeyAs<PVNumber>("LocationCount"));
    EXPECT_TRUE(payload->valueForKeyAs<PVNumber>("LocationCount")->getSInt32(count));
    EXPECT_EQ(count, 1);
}

// ---- the metric session ----

TEST_F(LocationSubscriptionParts, TheMetricSessionTakesFreshFixesOnly) {
    make();
    subscribeAt(10);
    // The client gets this fix all the same, but the time to first fix stays at -1, its value
    // before any measurement.
    deliver(kNotificationLocation, -1, 5); // 5 s old: delivered, not measured
    on([](QJLocationSubscription& s) {
        EXPECT_TRUE(s.metricSession().valid);
        EXPECT_TRUE(s.metricSession().locationSystemState.cellAvailable);
        EXPECT_EQ(s.metricSession().ttff, -1);
    });
    EXPECT_EQ(session.count("kQJConnectionMessageLocation"), 1u);
    clock.advance(2);
    // Two seconds after the request and fresh. The time to first fix is therefore 2 and counts
    // from the start of the session, not from the stale fix, and the achieved accuracy is the 5 m
    // that deliver() sets.
    deliver(kNotificationLocation);
    on([](QJLocationSubscription& s) {
        EXPECT_NEAR(s.metricSession().ttff, 2, 0.01);
        EXPECT_NEAR(s.metricSession().ttffGps, 2, 0.01);
        EXPECT_EQ(s.metricSession().achievedAccuracy, 5);
    });
    unsubscribe();
    on([](QJLocationSubscription& s) { EXPECT_FALSE(s.metricSession().valid); });
    EXPECT_TRUE(log.contains("submitting metric LocationUpdateSession for "));
}

// ---- client input ----

TEST_F(LocationSubscriptionParts, RandomPayloadsReachEveryHandlerWithoutHarm) {
    make();
    // A fixed seed makes each run feed the same sequence, so a failure can be repeated. Adding or
    // reordering a draw below changes everything that follows it.
    std::mt19937 random(24);
    const char* keys[] = {"kQJConnectionMessageDesiredAccuracyKey",
                          "kQJConnectionMessageDistanceFilterKey",
                          "kQJConnectionMessageDynamicAccuracyReductionKey",
                          "kQJConnectionMessageAlteredAccessoryLocationsKey",
                          "kQJConnectionMessageSubscribeKey",
                          "kQJConnectionMessageBatchAllowedKey",
                          "kQJConnectionMessageBatchDistanceKey",
                          "kQJConnectionMessageBatchTimeoutKey",
                          "kQJConnectionMessageAllowsMapCorrectionKey",
                          "kQJConnectionMessageActivityTypeKey",
                          "kQJConnectionMessagePausesLocationUpdatesAutomaticallyKey",
                          "kQJConnectionMessageAllowsBackgroundLocationUpdatesKey",
                          "kQJConnectionMessageShowsBackgroundLocationIndicatorKey"};
    // The value is chosen without regard to its key, so handlers often get a type they do not
    // expect, such as data where a number belongs or an array for a flag.
    auto value = [&]() -> PVTypeRef {
        switch (random() % 6) {
        case 0:
            return PVBoolean::create(random() % 2);
        case 1:
            // Each draw has 32 bits, so the difference spans about plus or minus 4.29 thousand
            // million and often does not fit a 32-bit integer.
            return PVNumber::createSInt64(int64_t(random()) - int64_t(random()));
        case 2: {
            // Values that are hard to compare or convert: one that is not a number, the extremes
            // of the range, zero and small negatives, one just below the largest 32-bit integer
            // and one far beyond any integer type.
            const double specials[] = {std::nan(""), kMax, -kMax, 0.0, -1.0, 2147483646.0, 1e300, -2.0};
            return PVNumber::createDouble(specials[random() % 8]);
        }
        case 3:
            return PVString::create("x");
        case 4:
            return PVData::create("\x01\x02", 2);
        default:
            return PVArray::create({});
        }
    };
    const auto handlers = QJLocationSubscription::handlerMap();
    std::vector<std::string> names;
    for (const auto& [name, handler] : handlers)
        names.push_back(name);
    // Sorted so that the seed picks the same handler on each run, whatever order the handler map
    // is iterated in.
    std::sort(names.begin(), names.end());
    for (int i = 0; i < 400; ++i) {
        PVDictionary::Map payload;
        const int n = int(random() % 5);
        // A key drawn twice is simply overwritten, so a payload has between none and four entries.
        for (int k = 0; k < n; ++k)
            payload[keys[random() % std::size(keys)]] = value();
        const std::string& name = names[random() % names.size()];
        // About one message in eight carries a string in place of the dictionary, so the handlers
        // also meet a payload with nothing to look up in it.
        auto m = std::make_shared<QJConnectionMessage>(
            name, random() % 8 == 0 ? PVTypeRef(PVString::create("no dictionary"))
                                    : PVTypeRef(PVDictionary::create(std::move(payload))));
        // Calls the handler without draining, unlike on(). Work that handlers post can thus pile
        // up behind later messages, as it would with a busy client, until one of the steps below
        // drains it.
        silo->sync([&] { handlers.at(name)(*sub, m); });
        // Taken at 0, 50 and so on up to 350. The result and in-use level run from 0 to 4 and the
        // mask is any 32-bit value, so the handlers also run under contexts no other test sets.
        if (i % 50 == 0)
            setContext(context(int32_t(random() % 5), uint32_t(random()), int32_t(random() % 5)));
        // Now and then a notification comes in between the messages: 9 for about one in ten,
        // otherwise 0, so whatever state the random requests left behind has to take it.
        if (i % 37 == 0)
            deliver(Notification(random() % 10 == 9 ? 9 : 0));
    }
    pvtest::drain();
    // There is no outcome to compare. The test passes if every handler has returned and the work
    // left over has drained.
    SUCCEED();
}

} // namespace qj_location_subscription_parts_tests
