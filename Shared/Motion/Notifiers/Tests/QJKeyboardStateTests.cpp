// The keyboard state over the simulated registry notifications, and the cover state over the HID cover
// events.
#include "Shared/Motion/Notifiers/QJKeyboardState.h"

#include "Platform/HID/PVHIDRegistry.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/Tests/QJSensorNotifierTestSupport.h"

#include <memory>

namespace {

class KeyboardStateTest : public qjtest::SensorNotifierTest {
protected:
    KeyboardStateTest() { pvsim::HID::resetDriverServices(); }
    ~KeyboardStateTest() override {
        fState.reset();
        pvsim::HID::resetDriverServices();
    }
    // The registry's notifications signal a source of the motion loop: the drain waits for its pass.
    void settle() { pvtest::drain(); }
    std::unique_ptr<QJKeyboardState> fState = std::make_unique<QJKeyboardState>();
};

TEST_F(KeyboardStateTest, SpectatorsHearTheStateAndTheChanges) {
    pvsim::HID::addDriverService(QJKeyboardState::kDriverClass);
    pvsim::HID::addDriverService("VeltrixHIDMouseDriver");
    qjtest::Collector<bool> first, second;
    ASSERT_TRUE(fState->addDispatcher(0, &first.dispatcher, -1));
    EXPECT_EQ(first.samples, std::vector<bool>{true}) << "from the first drain: one per driver present";
    ASSERT_TRUE(fState->addDispatcher(0, &second.dispatcher, -1));
    EXPECT_EQ(second.samples, std::vector<bool>{true}) << "at once";

    uint64_t second_keyboard = pvsim::HID::addDriverService(QJKeyboardState::kDriverClass);
    settle();
    EXPECT_EQ(first.samples, (std::vector<bool>{true, true, true}));
    pvsim::HID::removeDriverService(second_keyboard);
    settle();
    EXPECT_EQ(second.samples.back(), false);
    onMotion([&] { EXPECT_FALSE(fState->keyboardConnected()); });

    fState->removeDispatcher(0, &second.dispatcher);
    EXPECT_EQ(pvsim::HID::liveNotificationPorts(), 2u);
    fState->removeDispatcher(0, &first.dispatcher);
    EXPECT_EQ(pvsim::HID::liveNotificationPorts(), 0u);
    EXPECT_EQ(pvsim::HID::liveIterators(), 0u);
    onMotion([&] { EXPECT_FALSE(fState->isRegistered()); });

    ASSERT_TRUE(fState->addDispatcher(0, &first.dispatcher, -1)); // registers anew
    EXPECT_EQ(pvsim::HID::liveNotificationPorts(), 2u);
    fState->removeDispatcher(0, &first.dispatcher);
}

TEST_F(KeyboardStateTest, NoKeyboardNoDelivery) {
    qjtest::Collector<bool> spectator;
    ASSERT_TRUE(fState->addDispatcher(0, &spectator.dispatcher, -1));
    EXPECT_TRUE(spectator.samples.empty());
    fState->removeDispatcher(0, &spectator.dispatcher);
}

// A failed registration stays unregistered, so the next spectator change registers; marking it
// registered would leave every spectator without the state until all of them had left.
TEST_F(KeyboardStateTest, AFailedRegistrationIsTriedAgain) {
    struct Case {
        const char* name;
        void (*fail)(bool);
        const char* line;
    };
    for (const Case& c : {Case{"ports", &pvsim::HID::setNotificationPortCreateFails, "notification ports"},
                          Case{"sources", &pvsim::HID::setNotificationPortSourceMissing, nullptr},
                          Case{"matching", &pvsim::HID::setMatchingNotificationFails,
                               "#Warning Failed to register for keyboard updates."}}) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture log;
        pvsim::HID::resetDriverServices();
        pvsim::HID::addDriverService(QJKeyboardState::kDriverClass);
        c.fail(true);
        qjtest::Collector<bool> first, second;
        ASSERT_TRUE(fState->addDispatcher(0, &first.dispatcher, -1));
        onMotion([&] { EXPECT_FALSE(fState->isRegistered()); });
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        EXPECT_EQ(pvsim::HID::liveNotificationPorts(), 0u);
        c.fail(false);
        ASSERT_TRUE(fState->addDispatcher(0, &second.dispatcher, -1));
        onMotion([&] { EXPECT_TRUE(fState->isRegistered()); });
        // The registration's drain reports the keyboard once, to both.
        EXPECT_EQ(first.samples, std::vector<bool>{true});
        EXPECT_EQ(second.samples, std::vector<bool>{true});
        fState->removeDispatcher(0, &second.dispatcher);
        fState->removeDispatcher(0, &first.dispatcher);
    }
}

class TestCoverState final : public QJCoverState {
public:
    void setLastCoverStateChangeTimestamp(const PVAbsoluteTime& time) override { fTime = time; }
    double getLastCoverStateChangeTimestamp() override { return fTime; }
    double fTime = -1;
};

TEST_F(KeyboardStateTest, CoverEventsOfTheCoverUsageOnly) {
    uint64_t service = addService(11, 1);
    TestCoverState cover;
    EXPECT_TRUE(QJCoverState::isAvailable());
    qjtest::Collector<bool> spectator;
    ASSERT_TRUE(cover.addDispatcher(0, &spectator.dispatcher, -1));
    pvtest::drain();
    post(service, 3, {255, 10, 1});
    post(service, 3, {255, 10, 0});
    post(service, 3, {255, 11, 0});
    post(service, 3, {12, 10, 0});
    post(service, 13, {255, 10, 0});
    EXPECT_EQ(spectator.samples, (std::vector<bool>{false, true}));
    cover.removeDispatcher(0, &spectator.dispatcher);
    post(service, 3, {255, 10, 1});
    EXPECT_EQ(spectator.samples.size(), 2u) << "no callback without spectators";
}

} // namespace
