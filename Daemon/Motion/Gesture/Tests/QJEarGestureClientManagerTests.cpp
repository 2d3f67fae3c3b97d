// The ear gesture client manager over a plain motion notifier standing for the ear gesture notifier:
// who is the top client, when it is a spectator, which prototype file it loads, and who gets gestures.
#include "Daemon/Motion/Gesture/QJEarGestureClientManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Platform/Log/PVAggregateLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include "Shared/Motion/Notifiers/Tests/QJMotionTestDoubles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Data = QJEarGestureNotifier::NotificationData;

// Each test builds a manager over fEar with make(), adds clients with setClient() and sends
// gestures with publish(). The results are read from fLoaded (classifier names asked for) and
// fReceived (gestures delivered).
class EarGestureClientManagerTest : public ::testing::Test {
protected:
    // First, so that everything the test and its members write lies below a root of its own.
    pvtest::TemporaryRoot fTestRoot;
    EarGestureClientManagerTest() { QJPlatformInfo::resetCachesForTesting(16); }
    ~EarGestureClientManagerTest() override {
        // Members are destroyed in reverse order of declaration, so without this fLoaded, fMutex
        // and fReceived would go before the manager whose callbacks use them.
        fManager.reset();
        // The settings object is shared by the whole process, so a value left here would reach
        // later tests.
        QJDaemonSettings::instance()->remove("GestureServiceEnabled");
        QJPlatformInfo::resetCachesForTesting();
    }
    // The setting is written before the manager is built, because the set-up reads it. False
    // removes the key instead of storing false, so those cases run on the default. When called
    // again, the new manager is constructed before the assignment destroys the old one, so both
    // briefly share fEar; a test should remove its clients first, as the case loop does.
    void make(bool serviceEnabled, std::shared_ptr<QJIntersiloUniverse> universe = nullptr) {
        if (serviceEnabled)
            QJDaemonSettings::instance()->set("GestureServiceEnabled", true);
        else
            QJDaemonSettings::instance()->remove("GestureServiceEnabled");
        QJEarGestureClientManager::Links links;
        links.notifier = &fEar;
        // Only the name is recorded; no prototype file is read.
        links.loadClassifier = [this](const std::string& name) { fLoaded.push_back(name); };
        fManager = std::make_unique<QJEarGestureClientManager>(std::move(universe), links);
        pvtest::drain(); // the set-up reads the setting on a global queue
    }
    // A handler that records its client's name with each gesture's kind.
    QJEarGestureClientManager::Handler handler(const std::string& name) {
        return [this, name](const Data& d) {
            // Guards against handlers that run on another thread than the test's.
            std::lock_guard<std::mutex> lock(fMutex);
            fReceived.push_back(name + ":" + std::to_string(d.kind));
        };
    }
    void publish(int32_t kind) {
        Data d;
        // Copies the eight letters without a terminator; the handlers here look only at the kind.
        std::memcpy(d.prototypeName, "EarRaise", 8);
        d.kind = kind;
        QJMotionCore::runSync([&] { fEar.notifyAllClients(0, &d, sizeof d); });
        // Lets the handlers finish, since the tests then read fReceived without the lock.
        pvtest::drain();
    }
    // Reads on the motion thread, for the test in which the change arrives by itself and not from
    // a call the test made.
    bool registered() {
        bool r = false;
        QJMotionCore::runSync([&] { r = fManager->registered(); });
        return r;
    }
    ssize_t spectators() {
        ssize_t c = 0;
        QJMotionCore::runSync([&] { c = fEar.numberOfSpectators(0); });
        return c;
    }

    // Declared before the manager, so it also outlives it.
    qjtest::RateSource fEar{"TestEarGestures", 1};
    std::unique_ptr<QJEarGestureClientManager> fManager;
    std::vector<std::string> fLoaded;
    std::mutex fMutex;
    std::vector<std::string> fReceived;
    // Only the addresses matter, as the identity of each client; the values are not read.
    int fA = 0, fB = 0, fC = 0; // client instances
};

TEST_F(EarGestureClientManagerTest, TheSettingOrAMessagesClientEnablesGestures) {
    struct Case {
        bool serviceEnabled;
        int32_t priority;
        bool registered;
        const char* classifier;
    };
    // Without the setting, priority 1 is still too low and 2 is enough. Priority 7 shows that a
    // high number alone does not choose the messages file: it gets the Voxa_1 name, even on
    // hardware code 16.
    const Case cases[] = {
        {false, 0, false, ""},
        {false, 1, false, ""},
        {false, 2, true, "EarGesture_Prototype_Msgs_1"},
        {false, 3, true, "EarGesture_Prototype_Msgs_1"},
        {true, 0, true, "EarGesture_Prototypes_Voxa_0"}, // hardware code 16
        {true, 7, true, "EarGesture_Prototypes_Voxa_1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.serviceEnabled) + " " + std::to_string(c.priority));
        make(c.serviceEnabled);
        // Cleared after make(), so the size checked below counts only what setClient() loads.
        fLoaded.clear();
        fManager->setClient(&fA, c.priority, handler("a"));
        EXPECT_EQ(fManager->registered(), c.registered);
        EXPECT_EQ(spectators(), c.registered ? 1 : 0);
        EXPECT_EQ(fManager->classifier(), c.classifier);
        EXPECT_EQ(fLoaded.size(), c.registered ? 1u : 0u);
        // Removing the last client unregisters.
        fManager->setClient(&fA, 0, nullptr);
        EXPECT_FALSE(fManager->registered());
        EXPECT_EQ(spectators(), 0);
    }
}

TEST_F(EarGestureClientManagerTest, OnlyTheTopClientReceives) {
    make(true);
    // The counters outlive a test; clearing them makes the 2 expected below this test's own two
    // gestures.
    pvsim::AggregateLog::clear();
    fManager->setClient(&fA, 0, handler("voxa"));
    fManager->setClient(&fB, 1, handler("keyboard"));
    publish(0);
    publish(1);
    EXPECT_EQ(fReceived, (std::vector<std::string>{"keyboard:0", "keyboard:1"}));
    EXPECT_EQ(pvsim::AggregateLog::scalar("com.veltrix.Kinetra.EarGesture.KeyboardCalled"), 2);

    // Equal priority: the later one; the same instance again replaces its entry.
    fReceived.clear();
    fManager->setClient(&fC, 1, handler("later"));
    publish(0);
    // Back at 0, this client leaves the second one alone at priority 1, so the next gesture goes
    // to "keyboard". The count stays 3; a second entry for the same instance would make it 4.
    fManager->setClient(&fC, 0, handler("later"));
    EXPECT_EQ(fManager->clientCount(), 3u);
    publish(0);
    EXPECT_EQ(fReceived, (std::vector<std::string>{"later:0", "keyboard:0"}));

    // The classifier is loaded again only when its name changes.
    fLoaded.clear();
    fManager->setClient(&fA, 3, handler("messages"));
    // Priority 2 stays below the 3 just set, so the top client and its file are unchanged and no
    // second load is recorded.
    fManager->setClient(&fB, 2, handler("transcript"));
    EXPECT_EQ(fLoaded, std::vector<std::string>{"EarGesture_Prototype_Msgs_1"});
}

// There is no universe here, so the test calls onSettingsChanged() itself.
TEST_F(EarGestureClientManagerTest, TheSettingIsFollowed) {
    make(false);
    fManager->setClient(&fA, 0, handler("a"));
    EXPECT_FALSE(fManager->registered());
    QJDaemonSettings::instance()->set("GestureServiceEnabled", true);
    // The setting is already true, so staying unregistered shows that this notification does not
    // make the manager act on it.
    fManager->onSettingsChanged(3); // another notification: ignored
    EXPECT_FALSE(fManager->registered());
    fManager->onSettingsChanged(0);
    EXPECT_TRUE(fManager->registered());
    QJDaemonSettings::instance()->set("GestureServiceEnabled", false);
    fManager->onSettingsChanged(0);
    EXPECT_FALSE(fManager->registered());
}

// The daemon's own settings notification, posted under the preferences' name, reaches the manager
// through the settings notifier's client it made.
TEST_F(EarGestureClientManagerTest, TheSettingsNotifierDeliversTheChange) {
    QJBasaltNotifierRegisterService(); // as the daemon does at start
    auto universe = std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("EarGestureClientSilo"),
                                                          QJServiceVendor::create());
    make(false, universe);
    fManager->setClient(&fA, 0, handler("a"));
    EXPECT_FALSE(registered());
    QJDaemonSettings::instance()->set("GestureServiceEnabled", true);
    // Posted after the value is stored, since the manager reads the setting when the notification
    // arrives.
    PVNotify::post("com.veltrix.vantaged/Prefs");
    // Delivery is asynchronous, so the state is polled instead of checked once.
    EXPECT_TRUE(pvtest::waitUntil([&] { return registered(); }));
    EXPECT_EQ(spectators(), 1);
    QJDaemonSettings::instance()->set("GestureServiceEnabled", false);
    PVNotify::post("com.veltrix.vantaged/Prefs");
    EXPECT_TRUE(pvtest::waitUntil([&] { return !registered(); }));
    fManager->setClient(&fA, 0, nullptr);
}

// Codes 16 and 59 get the Voxa_0 file and the other four Voxa_1, so the choice does not follow the
// order of the numbers.
TEST(EarGestureClassifier, ByHardwareCode) {
    const std::pair<unsigned, const char*> cases[] = {
        {16, "EarGesture_Prototypes_Voxa_0"},  {53, "EarGesture_Prototypes_Voxa_1"},
        {33, "EarGesture_Prototypes_Voxa_1"},  {89, "EarGesture_Prototypes_Voxa_1"},
        {124, "EarGesture_Prototypes_Voxa_1"}, {59, "EarGesture_Prototypes_Voxa_0"},
    };
    for (const auto& [hw, name] : cases) {
        // The code is cached, so it has to be set anew before each lookup.
        QJPlatformInfo::resetCachesForTesting(hw);
        EXPECT_EQ(QJEarGestureClientManager::getClassifierForVoxa(), name) << hw;
    }
    // This test has no fixture to clean up, so it must itself keep the last case's 59 from staying
    // in force.
    QJPlatformInfo::resetCachesForTesting();
}

} // namespace
