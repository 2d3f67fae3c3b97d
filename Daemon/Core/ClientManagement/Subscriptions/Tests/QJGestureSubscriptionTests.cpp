// The gesture subscription on a silo of its own, with a recording session and a stand-in client
// manager: registration and priority, the messages a client gets, and the MotionTrigger metric's
// sessions, on the virtual clock.
#include "Daemon/Core/ClientManagement/Subscriptions/QJGestureSubscription.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/ClientManagement/Tests/QJSubscriptionDelegateDouble.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorAdapter.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorProtocol.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace {

using Data = QJEarGestureNotifier::NotificationData;
using Handler = std::function<void(const Data&)>;

// The session answers the subscription's gate questions from three flags that a test can flip, and
// sorts what the subscription sends into gesture names and refusal codes, so that each can be
// checked by itself.
class Session : public qjtest::SubscriptionDelegateDouble {
public:
    std::vector<std::string> names; // the "kQJConnectionMessageNameKey" of each message sent
    std::vector<double> errors;     // the "JXErrorMessage" of each refusal sent
    // One entry for each change asked of the session: the message name, and true for subscribing
    // or false for unsubscribing.
    std::vector<std::pair<std::string, bool>> modified;
    bool registered = true, entitled = true, authorized = true;
    void sendMessage(const std::shared_ptr<QJConnectionMessage>& m, bool) override {
        auto d = PVCast<PVDictionary>(m->getObject());
        // Refusals are recognised first and return early, so an error does not also show up among
        // the gesture names.
        if (auto error = d ? PVCast<PVNumber>(d->valueForKey("JXErrorMessage")) : nullptr) {
            double code = 0;
            error->getDouble(code);
            errors.push_back(code);
            return;
        }
        // A message without a name is still recorded, as its message name and a bare colon, so an
        // unnamed gesture remains visible.
        auto name = d ? PVCast<PVString>(d->valueForKey("kQJConnectionMessageNameKey")) : nullptr;
        names.push_back(m->name() + ":" + (name ? name->str() : std::string()));
    }
    bool modifySubscription(const char* name, bool subscribe) override {
        modified.push_back({name, subscribe});
        return true;
    }
    bool hasRegistered() override { return registered; }
    // The entitlement is compared by name: a subscription that asked for a different one would be
    // refused even with the flag set.
    bool isEntitled(const std::string& entitlement) override {
        return entitled && entitlement == "com.veltrix.vantaged.activity";
    }
    bool isAuthorizedForMotionActivity() override { return authorized; }
};

// The fixture replaces the subscription's three outside dependencies with hooks. A request makes
// the subscription register through setClient, which stores its handler; deliver calls that
// handler as the gesture source would, and the results are read from the session, the
// registrations and the metrics journal.
class GestureSubscriptionTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJGestureSubscription::Environment e;
        e.setClient = [this](const void* instance, int32_t priority, Handler handler) {
            std::lock_guard<std::mutex> lock(fMutex);
            // Unregistering comes through the same hook with an empty handler, so the flag tells
            // the two apart.
            fRegistrations.push_back({instance, priority, bool(handler)});
            fHandler = handler;
        };
        e.foregroundApp = [this](const std::shared_ptr<QJIntersiloUniverse>&, std::string& app) {
            app = fForeground;
            return !app.empty();
        };
        e.activeCall = [this](const std::shared_ptr<QJIntersiloUniverse>&, bool& active) {
            active = fCall;
            return true;
        };
        // The hooks are in place before the subscription is built, and the previous environment is
        // kept so that TearDown can put it back for other tests.
        fPrevious = QJGestureSubscription::setEnvironment(e);
        mtx::testing::reset();
        fSilo->sync([&] {
            fSubscription = std::make_unique<QJGestureSubscription>(
                &fSession, fUniverse, QJClientManagerAuthorizationContext::initWithInUseLevel(0, 0, 3),
                QJClientManager_Type::Name::fromBundleIdentifier("com.example.gestures"));
        });
    }
    void TearDown() override {
        // The subscription goes first, on its own silo, because its destructor still unregisters
        // through the hooks. Restoring the environment earlier would send that call to the real
        // one.
        fSilo->sync([&] { fSubscription.reset(); });
        pvtest::drain();
        mtx::testing::reset();
        QJGestureSubscription::setEnvironment(fPrevious);
    }
    // An empty priority leaves the key out of the payload, which is a different request from one
    // that carries 0.
    void request(bool subscribe, std::optional<int> priority) {
        PVDictionary::Map m;
        if (priority)
            m["kQJConnectionMessagePriorityKey"] = PVNumber::createSInt32(*priority);
        const QJNameValuePair payload(PVDictionary::create(m));
        fSilo->sync([&] { fSubscription->handleRequestGesture(subscribe, payload); });
    }
    // What the client manager would hand over, from its own context.
    void deliver(int32_t kind, const char* prototype = "EarRaise") {
        Data d;
        // The copy is bounded by the field and adds no terminator, so a long name fills the field
        // entirely and the reader must stop at its size.
        std::memcpy(d.prototypeName, prototype, std::min(std::strlen(prototype), sizeof d.prototypeName));
        d.kind = kind;
        Handler h;
        {
            // The handler is copied under the lock and called after it is released, so a call that
            // leads back into setClient cannot deadlock on the same mutex.
            std::lock_guard<std::mutex> lock(fMutex);
            h = fHandler;
        }
        ASSERT_TRUE(h);
        h(d);
        pvtest::drain();
    }
    // The gesture records the hub submitted, oldest first.
    static std::vector<mtx::metrics::MotionTrigger> submitted() {
        std::vector<mtx::metrics::MotionTrigger> out;
        // The journal holds the messages by their general type, so each is copied into a typed
        // record that stays valid when the journal is reset.
        for (const auto& entry : mtx::testing::journalFor(0xa0008)) {
            out.emplace_back();
            out.back().CopyFrom(*entry.message);
        }
        return out;
    }
    QJDaemonStats_Type::MotionTrigger metric() {
        QJDaemonStats_Type::MotionTrigger m;
        // The metric belongs to the silo, so it is copied there; reading it directly could race
        // with a gesture being counted.
        fSilo->sync([&] { m = fSubscription->metric(); });
        return m;
    }

    struct Registration {
        const void* instance;
        int32_t priority;
        bool withHandler;
    };
    std::mutex fMutex;
    std::vector<Registration> fRegistrations;
    Handler fHandler;
    std::string fForeground;
    bool fCall = false;
    QJGestureSubscription::Environment fPrevious;
    Session fSession;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("QJGestureSubscriptionTestSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    // Declared last, the subscription is destroyed first, before the session it points to and the
    // universe it uses.
    std::unique_ptr<QJGestureSubscription> fSubscription;
};

TEST_F(GestureSubscriptionTest, SubscribeRegistersAndForwardsGestures) {
    request(true, std::nullopt); // no priority: 0
    request(true, 3);            // again: re-registered, the session kept
    ASSERT_EQ(fRegistrations.size(), 2u);
    EXPECT_EQ(fRegistrations[0].priority, 0);
    EXPECT_EQ(fRegistrations[1].priority, 3);
    EXPECT_TRUE(fRegistrations[1].withHandler);
    EXPECT_EQ(fRegistrations[1].instance, fSubscription.get());
    EXPECT_TRUE(metric().active);
    // field32 still reads 0 although the second request passed 3: the repeated request changes the
    // registration and not the running session.
    EXPECT_EQ(metric().field32, 0);
    EXPECT_EQ(metric().clientIdentifier, "com.example.gestures");

    deliver(0);
    deliver(1);
    deliver(7);
    // Kinds 0 and 1 have names; 7 has none and is forwarded with an empty one instead of being
    // dropped.
    EXPECT_EQ(fSession.names, (std::vector<std::string>{"kQJConnectionMessageGesture:GestureDetected",
                                                        "kQJConnectionMessageGesture:GestureCanceled",
                                                        "kQJConnectionMessageGesture:"}));

    request(false, std::nullopt);
    EXPECT_FALSE(fRegistrations.back().withHandler);
    // Two subscribes and one unsubscribe make three entries, so the repeated subscribe also
    // reaches the session.
    ASSERT_EQ(fSession.modified.size(), 3u);
    EXPECT_EQ(fSession.modified.back(), std::make_pair(std::string("kQJConnectionMessageGesture"), false));
}

TEST_F(GestureSubscriptionTest, OnlyGatedClientsAtPrioritiesZeroToThreeAreRegistered) {
    // Gestures start sensor work and can take gestures from the system's clients: a client that is not
    // registered, entitled and authorized gets one 105; a priority outside 0 to 3 is refused.
    const struct {
        const char* what;
        bool registered, entitled, authorized;
        int priority;
        bool accepted;
    } cases[] = {
        {"gated, 0", true, true, true, 0, true},         {"gated, 3", true, true, true, 3, true},
        {"not registered", false, true, true, 2, false}, {"not entitled", true, false, true, 2, false},
        {"not authorized", true, true, false, 2, false}, {"priority -1", true, true, true, -1, false},
        {"priority 4", true, true, true, 4, false},
    };
    // The records are cleared before each row, and an accepted row unsubscribes at its end, so no
    // row inherits a session or a registration from the one before.
    for (const auto& c : cases) {
        fRegistrations.clear();
        fSession.errors.clear();
        fSession.modified.clear();
        fSession.registered = c.registered;
        fSession.entitled = c.entitled;
        fSession.authorized = c.authorized;
        request(true, c.priority);
        EXPECT_EQ(fRegistrations.size(), c.accepted ? 1u : 0u) << c.what;
        EXPECT_EQ(fSession.modified.size(), c.accepted ? 1u : 0u) << c.what;
        // The two rows with a bad priority pass the gate, so they expect no error at all: that
        // refusal is silent, and 105 is kept for clients that fail the gate.
        const bool gated = c.registered && c.entitled && c.authorized;
        EXPECT_EQ(fSession.errors, gated ? std::vector<double>{} : std::vector<double>{105}) << c.what;
        if (c.accepted)
            request(false, std::nullopt);
    }
    // Unsubscribing is never refused.
    fSession.registered = false;
    fSession.modified.clear();
    request(false, std::nullopt);
    EXPECT_EQ(fSession.modified.size(), 1u);
}

TEST_F(GestureSubscriptionTest, PhonePickUpsAreNotCounted) {
    request(true, 0);
    // The virtual clock moves only when told to, so the time read here equals the session's start.
    const double start = clock.absoluteTime();
    deliver(0, "EarRaise");
    fForeground = "com.veltrix.mobilephone";
    deliver(0, "EarRaise"); // forwarded, not counted
    fForeground = "com.example.other";
    fCall = true;
    deliver(0, "EarRaise");
    fCall = false;
    deliver(0, "EarRaiseTowardsTheLeftEar");
    EXPECT_EQ(fSession.names.size(), 4u);
    auto m = metric();
    // Of four gestures, the second came with the phone application in front and the third during a
    // call, which leaves 2.
    EXPECT_EQ(m.gestureCount, 2);
    // The second name is cut to the 16 characters that the field holds, so longer names sharing
    // those characters would be counted together.
    EXPECT_EQ(m.prototypeCounts, (std::map<std::string, int32_t>{{"EarRaise", 1}, {"EarRaiseTowardsT", 1}}));

    // More than 6 hours after the start: submitted, the count starts again, the per-prototype ones go on.
    clock.advance(21601);
    // 21601 seconds is six hours and one second. The gesture that finds the session overdue is
    // counted before the submission, so the record says 2 + 1 = 3.
    deliver(0, "EarRaise");
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(submitted()[0].numtriggers(), 3);
    // Both times are seconds of the virtual clock, shifted by 978307200 and then multiplied by
    // 1000, so the record holds whole milliseconds.
    EXPECT_EQ(submitted()[0].timestamp(), uint64_t((start + 978307200) * 1000.0));
    EXPECT_EQ(submitted()[0].timestampend(), uint64_t((start + 21601 + 978307200) * 1000.0));
    EXPECT_EQ(submitted()[0].bundleid(), "com.example.gestures");
    m = metric();
    EXPECT_EQ(m.gestureCount, 0);
    // The next session starts at the moment of the submission, leaving no gap between the two.
    EXPECT_DOUBLE_EQ(m.sessionStart, start + 21601);
    EXPECT_EQ(m.prototypeCounts.at("EarRaise"), 2);

    // Destroyed with no gesture counted since: nothing more is submitted.
    fSilo->sync([&] { fSubscription.reset(); });
    EXPECT_EQ(submitted().size(), 1u);
    EXPECT_FALSE(fRegistrations.back().withHandler);
}

TEST_F(GestureSubscriptionTest, TheApplicationMonitorTellsTheForegroundApplication) {
    // The foreground application is the application monitor's, which follows the shell's notices.
    QJAppMonitorRegisterService();
    // Setting an empty environment returns the current one, which is edited and put back. Only the
    // foreground hook is dropped; the recording setClient and the simulated call stay.
    QJGestureSubscription::Environment e = QJGestureSubscription::setEnvironment({});
    e.foregroundApp = nullptr; // the default: asked of "QJAppMonitor"
    QJGestureSubscription::setEnvironment(e);
    // The monitor is created and drained before any state change is posted, so it is already
    // following the shell when the first one arrives.
    ASSERT_TRUE(fUniverse->vendor()->proxyForService<QJAppMonitorProtocol>("QJAppMonitor"));
    pvtest::drain();
    request(true, 0);
    const struct {
        const char* bundle; // in the foreground from now
        int32_t counted;    // the session's count after one gesture
    } cases[] = {
        {"com.veltrix.mobilephone", 0},
        {"com.example.other", 1},
        {"com.veltrix.mobilephone", 1},
    };
    // The count is cumulative: 0 with the phone application in front, 1 after the other
    // application, and still 1 when the phone application returns.
    for (const auto& c : cases) {
        pvsim::AppState::postStateChange(100, PVAppState::kShellStateForegroundRunning, c.bundle);
        pvtest::drain();
        deliver(0);
        EXPECT_EQ(metric().gestureCount, c.counted) << c.bundle;
    }
    EXPECT_EQ(fSession.names.size(), 3u); // every gesture is forwarded
    request(false, std::nullopt);
    // The services are retired after the subscription has ended its session, so no gesture asks a
    // monitor that is gone.
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
}

TEST_F(GestureSubscriptionTest, TheTelephonyServiceTellsOfAnActiveCall) {
    // The call is asked of "QJTelephonyService" itself, synchronously from the session's silo, on the
    // simulated telephony server: a pick-up during a call is not counted.
    pvsim::Telephony::reset();
    QJPlatformInfo::resetCachesForTesting(52); // a watch with a cellular radio
    // The common run loop is process-wide, so it is saved here and restored at the end. It is set
    // before the telephony service is created, which may take it up.
    const PVRunLoopRef previousRunLoop = QJCommonGetRunLoop();
    QJCommonSetRunLoop(PVRunLoop::main());
    QJTelephonyServiceAdapter::registerServiceClass();
    QJGestureSubscription::Environment e = QJGestureSubscription::setEnvironment({});
    e.activeCall = nullptr; // the default
    QJGestureSubscription::setEnvironment(e);
    ASSERT_TRUE(fUniverse->vendor()->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService"));
    pvtest::drain();
    request(true, 0);
    const struct {
        bool callActive;
        int32_t counted; // the session's count after one gesture
    } cases[] = {{true, 0}, {false, 1}, {true, 1}};
    // Only the call flag of the simulated registration is changed; the rest is written back as
    // read. The counts run 0, 1, 1, since just the middle gesture falls outside a call.
    for (const auto& c : cases) {
        auto registration = pvsim::Telephony::registration();
        registration.callActive = c.callActive;
        pvsim::Telephony::setRegistration(registration);
        pvtest::drain();
        deliver(0);
        EXPECT_EQ(metric().gestureCount, c.counted) << c.callActive;
    }
    EXPECT_EQ(fSession.names.size(), 3u); // every gesture is forwarded
    request(false, std::nullopt);
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
    pvsim::Telephony::reset();
    QJCommonSetRunLoop(previousRunLoop);
    QJPlatformInfo::resetCachesForTesting();
}

TEST_F(GestureSubscriptionTest, UnsubscribingSubmitsOnlySessionsWithGestures) {
    request(true, 1);
    request(false, std::nullopt);
    // The first session ends with a count of 0 and leaves no record; the second, with one gesture,
    // leaves exactly one.
    EXPECT_TRUE(submitted().empty());
    EXPECT_FALSE(metric().active);
    EXPECT_EQ(metric().field32, -1);

    request(true, 1);
    deliver(0);
    request(false, std::nullopt);
    ASSERT_EQ(submitted().size(), 1u);
    EXPECT_EQ(submitted()[0].numtriggers(), 1);
    EXPECT_EQ(metric().gestureCount, 0);
    // Ending the session clears the per-prototype counts too, unlike the six-hour submission,
    // which lets them run on.
    EXPECT_TRUE(metric().prototypeCounts.empty());
}

TEST_F(GestureSubscriptionTest, LateGesturesAfterDestructionAreDropped) {
    request(true, 2);
    // The handler is copied out first because destruction replaces the stored one with an empty
    // handler. The copy stands for a gesture already on its way when the subscription goes, and
    // calling it must not touch the destroyed object.
    Handler h = fHandler;
    fSilo->sync([&] { fSubscription.reset(); });
    Data d;
    h(d);
    pvtest::drain();
    EXPECT_TRUE(fSession.names.empty());
}

} // namespace
