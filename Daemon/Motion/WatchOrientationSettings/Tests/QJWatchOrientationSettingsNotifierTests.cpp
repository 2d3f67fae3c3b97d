// The watch orientation settings on a silo of their own, with the simulated on-wrist monitor and the
// watch system's preferences: defaults and preference types, the resend at every first registration,
// settings and wrist changes, the wrist-state mapping, and silence after shutdown.
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifier.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierAdapter.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <vector>

namespace {

using Type = QJWatchOrientationSettingsNotifier_Type;
namespace orientation = pvsim::WatchOrientation;

// One delivery as a client's callback saw it, copied so the test thread can check it after the
// callback has returned.
struct Heard {
    int32_t notification;
    Type::NotificationData data;
};

// Runs a notifier and its clients on one silo while the test thread drives the simulators.
// Callbacks append to fHeard under fMutex; the test calls pvtest::drain() to let deliveries finish
// and then takes them with heard(). A test that changes a setting or the wrist state has to drain
// before it looks, or it may look too early.
class WatchOrientationSettings : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    void SetUp() override {
        // The silo is static and shared by the tests of this fixture, while each test gets a
        // universe and vendor of its own.
        static QJSiloRef silo = QJDispatchSilo::create("WatchOrientationSettingsTestSilo");
        fUniverse = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        pvsim::OnWrist::reset();
    }
    void TearDown() override {
        // Clients go before the notifier because each was built on a reference to it. Both are
        // released on the silo, where they were also created and used.
        onSilo([&] {
            fClients.clear();
            fNotifier.reset();
        });
        // The callback context points into this fixture, so deliveries still under way must finish
        // before the members are destroyed.
        pvtest::drain();
        // These are the two keys the tests write; both are set to null so that no value carries
        // over to a later test.
        for (const char* key : {"invertUI", "wornOnRightArm"})
            PVPreferences::setValue(key, nullptr, orientation::kDomain, "mobile");
        pvsim::OnWrist::reset();
    }
    void onSilo(std::function<void()> work) {
        fUniverse->silo()->sync([&] { work(); });
    }
    void start() {
        onSilo([&] { fNotifier = std::make_shared<QJWatchOrientationSettingsNotifier>(fUniverse); });
    }
    // A client registered for the given notifications; returns its index.
    size_t listen(std::vector<int32_t> notifications) {
        // Taken before the push, so it is both the client's position in fClients and its key in
        // fHeard.
        const size_t index = fClients.size();
        onSilo([&] {
            fClients.push_back(std::make_unique<Type::Notifier::Client>(
                *fNotifier,
                [](int, const int32_t& n, const Type::NotificationData& data, void* context) {
                    // The context names the fixture and the client's index, which lets one
                    // captureless callback serve all clients and still sort what each of them
                    // heard.
                    auto* self = static_cast<std::pair<WatchOrientationSettings*, size_t>*>(context);
                    std::lock_guard lock(self->first->fMutex);
                    self->first->fHeard[self->second].push_back({n, data});
                },
                &fContexts.emplace_back(this, index), fUniverse));
            // Registration follows in the same silo block as construction, in the order given.
            // That order matters to tests that count the resends a first registration causes.
            for (int32_t n : notifications)
                fClients.back()->registerForNotification(n);
        });
        // Waits for what the registration itself triggers, so a heard() right after listen()
        // already includes the initial data.
        pvtest::drain();
        return index;
    }
    // Takes the client's deliveries and leaves its list empty, so each call returns just what came
    // since the last one. Several tests call it and drop the result to clear the initial resend.
    std::vector<Heard> heard(size_t client) {
        std::lock_guard lock(fMutex);
        return std::exchange(fHeard[client], {});
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJWatchOrientationSettingsNotifier> fNotifier;
    std::vector<std::unique_ptr<Type::Notifier::Client>> fClients;
    // A deque because each client holds a pointer to its element: growing a deque at the end
    // leaves existing elements in place, whereas a vector could move them.
    std::deque<std::pair<WatchOrientationSettings*, size_t>> fContexts;
    std::mutex fMutex;
    std::map<size_t, std::vector<Heard>> fHeard;
};

TEST_F(WatchOrientationSettings, WithoutPreferencesLeftWristCrownOnTheRight) {
    // The capture has to exist before start(), since the two fallback lines are expected from the
    // notifier's construction.
    pvtest::LogCapture log;
    start();
    EXPECT_TRUE(
        log.contains("Watch Orientation,Crown orientation setting key is invalid, defaulting to crown on "
                     "right (not inverted)"));
    EXPECT_TRUE(
        log.contains("Watch Orientation,Wrist orientation setting key is invalid, defaulting to left wrist"));
    const size_t a = listen({0});
    auto got = heard(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].notification, 0);
    EXPECT_EQ(got[0].data.wrist, 0);
    EXPECT_EQ(got[0].data.crown, 1);
}

// Crown is the inverse of invertUI and wrist follows wornOnRightArm: true and true give crown 0
// and wrist 1. The integer case sets the two keys differently (1 and 0, giving crown 0 and wrist
// 0), so mixing up the keys would show. Float and string values must give the same result as
// absent keys.
TEST_F(WatchOrientationSettings, PreferenceValuesAndTheirTypes) {
    struct Case {
        const char* what;
        PVTypeRef invertUI, wornOnRightArm;
        int32_t wrist, crown;
    } cases[] = {
        {"booleans true", PVBoolean::create(true), PVBoolean::create(true), 1, 0},
        {"booleans false", PVBoolean::create(false), PVBoolean::create(false), 0, 1},
        {"integers", PVNumber::createSInt32(1), PVNumber::createSInt32(0), 0, 0},
        {"a float counts as missing", PVNumber::createDouble(1), PVNumber::createDouble(1), 0, 1},
        {"a string counts as missing", PVString::create("yes"), PVString::create("yes"), 0, 1},
    };
    // One notifier serves all cases, so a value of the wrong type must bring back the default
    // rather than keep the result of the case before it.
    start();
    for (const Case& c : cases) {
        PVPreferences::setValue("invertUI", c.invertUI, orientation::kDomain, "mobile");
        PVPreferences::setValue("wornOnRightArm", c.wornOnRightArm, orientation::kDomain, "mobile");
        // Asks for a fresh read directly, so the case tests the reading of the values without
        // depending on a change notification.
        onSilo([&] { fNotifier->queryOrientationSettings(); });
        EXPECT_EQ(fNotifier->wrist(), c.wrist) << c.what;
        EXPECT_EQ(fNotifier->crown(), c.crown) << c.what;
    }
}

TEST_F(WatchOrientationSettings, EveryFirstRegistrationResendsTheSettings) {
    start();
    const size_t a = listen({0});
    EXPECT_EQ(heard(a).size(), 1u);
    const size_t b = listen({1}); // first registration of 1: notification 0 again, to a
    auto got = heard(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].notification, 0);
    EXPECT_TRUE(heard(b).empty()) << "b is not registered for 0, and no wrist state is known yet";
    listen({1}); // not a first registration: nothing new for a
    EXPECT_TRUE(heard(a).empty());
}

TEST_F(WatchOrientationSettings, SettingsAndWristChangesAreDelivered) {
    start();
    const size_t a = listen({0, 1});
    // Discards what the registrations sent, so the counts below cover just the changes.
    heard(a);
    orientation::setInvertUI(true);
    pvtest::drain();
    auto got = heard(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.crown, 0);
    orientation::setWornOnRightArm(true);
    pvtest::drain();
    got = heard(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.wrist, 1);
    // The earlier inversion is still there: a wrist change delivers both settings, not just the
    // one that changed.
    EXPECT_EQ(got[0].data.crown, 0);

    // The values are picked so that an unmapped copy would fail: monitor state 2 is published as
    // 0, sensor state 0 as 2, confidence 3 as 0, and the disabled flag comes out as its opposite.
    PVOnWristState state;
    state.onWristState = 2;
    state.sensorOnWristState = 0;
    state.confidence = 3;
    state.timestamp = 1234;
    state.onCharger = true;
    state.wristDetectionDisabled = false;
    pvsim::OnWrist::setState(state);
    pvtest::drain();
    got = heard(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].notification, 1);
    const Type::WristState& w = got[0].data.wristState;
    EXPECT_EQ(w.onWristState, 0);
    EXPECT_EQ(w.sensorOnWristState, 2);
    EXPECT_EQ(w.confidence, 0);
    EXPECT_EQ(w.timestamp, 1234u);
    EXPECT_TRUE(w.onCharger);
    EXPECT_TRUE(w.wristDetectionEnabled);
    // A client that comes later gets the last wrist state at once.
    const size_t b = listen({1});
    got = heard(b);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.wristState.onWristState, 0);
}

// A settings change enters the silo through a callback that names itself and opens its activity.
TEST_F(WatchOrientationSettings, ASettingsChangeOpensItsActivity) {
    start();
    const size_t a = listen({0});
    heard(a);
    // Started after the first delivery and at debug level, so the lines searched below belong to
    // the settings change and include debug output.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    orientation::setInvertUI(true);
    pvtest::drain();
    ASSERT_EQ(heard(a).size(), 1u);
    bool opened = false;
    // Both the callback's name and the word "activity" must be in the same line; finding them in
    // two separate lines does not count.
    for (const std::string& line : log.lines())
        opened = opened ||
                 (line.find("\"QJWatchOrientationSettingsNotifier::onOrientationSettingsChanged\"") !=
                      std::string::npos &&
                  line.find("activity") != std::string::npos);
    EXPECT_TRUE(opened);
}

// Checks the conversion without a running notifier: wristStateFrom is called on the class with
// hand-made states.
TEST_F(WatchOrientationSettings, WristStateMapping) {
    struct Case {
        // The monitor's 2 and 0 swap places, 1 stays, and values outside 0 to 2 (here 3 and -1)
        // become 1.
        int32_t monitor, published;
    } states[] = {{2, 0}, {0, 2}, {1, 1}, {3, 1}, {-1, 1}};
    for (const Case& c : states) {
        PVOnWristState s;
        s.onWristState = c.monitor;
        s.sensorOnWristState = c.monitor;
        const auto w = QJWatchOrientationSettingsNotifier::wristStateFrom(s);
        EXPECT_EQ(w.onWristState, c.published) << c.monitor;
        EXPECT_EQ(w.sensorOnWristState, c.published) << c.monitor;
    }
    // Confidence passes through for 0, 1 and 2; anything else tried here (3 and 7) falls to 0, the
    // lowest value.
    Case confidences[] = {{2, 2}, {1, 1}, {0, 0}, {3, 0}, {7, 0}};
    for (const Case& c : confidences) {
        PVOnWristState s;
        s.confidence = c.monitor;
        EXPECT_EQ(QJWatchOrientationSettingsNotifier::wristStateFrom(s).confidence, c.published) << c.monitor;
    }
    PVOnWristState s;
    // The disabled flag is published inverted, as wristDetectionEnabled, while forceOnWristEnabled
    // keeps its sense.
    s.wristDetectionDisabled = true;
    s.forceOnWristEnabled = true;
    const auto w = QJWatchOrientationSettingsNotifier::wristStateFrom(s);
    EXPECT_FALSE(w.wristDetectionEnabled);
    EXPECT_TRUE(w.forceOnWristEnabled);
}

TEST_F(WatchOrientationSettings, NothingAfterShutdown) {
    start();
    const size_t a = listen({0, 1});
    heard(a);
    pvtest::LogCapture log;
    // The notifier object stays alive until TearDown, so the silence that follows comes from
    // shutdown() and not from destruction.
    onSilo([&] { fNotifier->shutdown(); });
    EXPECT_TRUE(log.contains("Watch Orientation,Orientation Notifier is shutting down."));
    orientation::setInvertUI(true);
    PVOnWristState state;
    state.onWristState = 0;
    pvsim::OnWrist::setState(state);
    pvtest::drain();
    EXPECT_TRUE(heard(a).empty());
    // Silence alone could also mean that a notification arrived and was ignored; a count of zero
    // shows that the observer is gone.
    EXPECT_EQ(PVNotify::observerCount(orientation::kInvertUIChangedNotification), 0u);
}

} // namespace

namespace {

// Through the vendor, as the mediator reaches it: a client of the service by name.
TEST(WatchOrientationSettingsService, AClientByNameGetsTheSettings) {
    // The client below finds the service by name through the vendor, so the class has to be
    // registered first.
    QJWatchOrientationSettingsNotifierAdapter::registerServiceClass();
    static QJSiloRef silo = QJDispatchSilo::create("WatchOrientationSettingsClientSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    std::mutex mutex;
    std::vector<Type::NotificationData> heard;
    // Mutex, vector and pair are locals of this test that the callback reaches by pointer. They
    // must outlive the client, which is why it is reset explicitly at the end.
    std::pair<std::mutex*, std::vector<Type::NotificationData>*> context{&mutex, &heard};
    std::unique_ptr<Type::Client> client;
    silo->sync([&] {
        client = Type::Client::create(
            [](int, const int32_t& n, const Type::NotificationData& data, void* context) {
                auto* state =
                    static_cast<std::pair<std::mutex*, std::vector<Type::NotificationData>*>*>(context);
                std::lock_guard lock(*state->first);
                if (n == Type::kNotificationOrientationSettings)
                    state->second->push_back(data);
            },
            &context, universe);
        client->registerForNotification(Type::kNotificationOrientationSettings);
    });
    pvtest::drain();
    {
        // The lock is confined to this block so that it is free again before the client is torn
        // down, as a callback would need it.
        std::lock_guard lock(mutex);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].wrist, 0);
        EXPECT_EQ(heard[0].crown, 1);
    }
    // The client goes first, on its own silo, then the services are retired, and the drain lets
    // the remaining work finish while the locals still exist.
    silo->sync([&] { client.reset(); });
    universe->vendor()->retireAllServices();
    pvtest::drain();
}

} // namespace
