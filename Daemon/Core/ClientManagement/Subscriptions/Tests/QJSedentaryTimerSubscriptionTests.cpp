// The sedentary timer through a session over real sockets against the real service on a simulated SPU
// watch: the refusals without the entitlement, start and armed, the query's defaults, and an alarm the
// coprocessor reports reaching the subscribed client and the query.
#include "Daemon/Core/ClientManagement/Subscriptions/QJSedentaryTimerSubscription.h"

#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"
#include "Daemon/Core/ClientManagement/Tests/QJMotionTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifierAdapter.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVArray.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sedentary_timer_subscription_tests {

namespace {

// Checks the sedentary timer's messages from the client's side, with a fresh simulated coprocessor
// and client manager for each test. Requests go through ask, whose reply is examined at once. The
// alarm subscription is sent without waiting for a reply, so a drain has to follow before received
// reads what the client has collected. Alarms start as raw reports posted to the simulated
// coprocessor and are counted when they come back as messages or in a query's reply.
constexpr const char* kService = "com.veltrix.test.sedentary";
// One name serves three purposes: the client subscribes and unsubscribes under it, alarms arrive
// under it, and so does the refusal of a subscription.
constexpr const char* kAlarm = "kQJConnectionMessageSedentaryTimerAlarm";

// SetUp builds the coprocessor before the manager, and TearDown releases them in the opposite
// order, so sessions do not outlive the simulated hardware. Tests grant entitlements under root
// before they connect a client.
class SedentarySubscriptions : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSimulatedSPU> coprocessor;
    std::unique_ptr<qjtest::ClientManagerDouble> manager;

    void SetUp() override {
        chmod(root.path().c_str(), 0755);
        coprocessor = std::make_unique<QJSimulatedSPU>();
        // Both registrations come before the manager exists, so they are in place before a client
        // can connect.
        QJMotionSubscriptionsRegister();
        QJSedentaryTimerNotifierAdapter::registerServiceClass();
        manager = std::make_unique<qjtest::ClientManagerDouble>(kService);
    }
    void TearDown() override {
        manager.reset();
        // Lets work still queued after the manager's release finish while the simulated
        // coprocessor exists.
        pvtest::drain();
        coprocessor.reset();
    }
    // Returns all messages of that name since the client was made, oldest first, without removing
    // them. Counts therefore grow through a test, and a later message is found by its index.
    static std::vector<PVDictionaryRef> received(qjtest::TestClient& client, const std::string& name) {
        std::vector<PVDictionaryRef> out;
        // The list is read on the client's own queue, so that the loop does not run alongside work
        // on that queue.
        client.queue->sync([&] {
            for (const auto& m : client.messages)
                if (m->name() == name)
                    out.push_back(PVCast<PVDictionary>(m->getObject()));
        });
        return out;
    }
    // Gives size_t(-1) when the payload or its array is missing, so a check for 0 passes only if
    // an empty array really came.
    static size_t alarmsIn(const PVDictionaryRef& payload) {
        auto list = payload ? PVCast<PVArray>(payload->valueForKey("JXSedentaryTimerAlarmDataKey")) : nullptr;
        return list ? list->count() : size_t(-1);
    }
};

TEST_F(SedentarySubscriptions, WithoutTheEntitlement) {
    // The activity entitlement is granted so that only the timer's own is lacking. Availability
    // then answers 0 instead of an error, while the other requests get 110.
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.activity"});
    qjtest::TestClient client(kService);
    EXPECT_EQ(
        qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageSedentaryTimerIsAvailable"), kJXAvailable),
        0.0);
    // The payload carries none of Start's options, so the expected 110 does not depend on valid
    // ones.
    for (const char* name :
         {"kQJConnectionMessageSedentaryTimerIsArmed", "kQJConnectionMessageSedentaryTimerStart",
          "kQJConnectionMessageSedentaryTimerStop", "kQJConnectionMessageSedentaryTimerQuery"})
        EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, name, {{"x", PVNumber::createSInt32(1)}})), 110.0)
            << name;
    client.send(kAlarm, {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    pvtest::drain();
    auto refusals = received(client, kAlarm);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(qjtest::numberOf(refusals[0], kJXErrorMessage), 110.0);
}

TEST_F(SedentarySubscriptions, ArmQueryAndReceiveAnAlarm) {
    qjtest::grantEntitlements(root,
                              {"com.veltrix.vantaged.sedentary_timer", "com.veltrix.vantaged.activity"});
    qjtest::TestClient client(kService);
    EXPECT_EQ(
        qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageSedentaryTimerIsAvailable"), kJXAvailable),
        1.0);
    const double now = PVAbsoluteTimeGetCurrent();
    PVDictionary::Map options{{"JXSedentaryTimerStartTimeKey", PVNumber::createDouble(now + 100)},
                              {"JXSedentaryTimerPeriodIntervalKey", PVNumber::createDouble(3600)},
                              {"JXSedentaryTimerReminderIntervalKey", PVNumber::createDouble(3000)}};
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageSedentaryTimerStart", options)),
              100.0);
    EXPECT_EQ(qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageSedentaryTimerIsArmed"),
                               "JXSedentaryTimerIsArmedKey"),
              1.0);
    // Repeating the same Start while the timer is armed gets 108, not the 100 of the first.
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageSedentaryTimerStart", options)),
              108.0);
    // A query without a start time asks since 0; no alarms is an empty array.
    auto empty =
        qjtest::ask(client, "kQJConnectionMessageSedentaryTimerQuery", {{"other", PVBoolean::create(true)}});
    EXPECT_EQ(alarmsIn(qjtest::payloadOf(empty)), 0u);
    client.send(kAlarm, {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    pvtest::drain();
    clock.advance(1);
    std::vector<uint8_t> report = pvsim::Coprocessor::Encoder::blank(20);
    // The offset goes in as a signed 16-bit value, low byte first: -600 is 0xFDA8, so report[1] is
    // 0xA8 and report[2] is 0xFD.
    report[1] = uint8_t(-600 & 0xFF);
    report[2] = uint8_t((-600 >> 8) & 0xFF);
    pvsim::Coprocessor::postReport(report);
    pvtest::drain();
    auto alarms = received(client, kAlarm);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarmsIn(alarms[0]), 1u);
    // The alarm has already reached the subscriber, yet the query still finds it: delivery does
    // not remove it from the query's results.
    auto found =
        qjtest::ask(client, "kQJConnectionMessageSedentaryTimerQuery", {{"other", PVBoolean::create(true)}});
    EXPECT_EQ(alarmsIn(qjtest::payloadOf(found)), 1u);
    EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, "kQJConnectionMessageSedentaryTimerStop")), 100.0);
}

// Entitled for the timer but not authorized for motion activity: the availability question still says
// yes (it checks no authorization), every other request and the alarm subscription hear 105.
TEST_F(SedentarySubscriptions, WithoutMotionAuthorization) {
    qjtest::grantEntitlements(root, {"com.veltrix.vantaged.sedentary_timer"});
    qjtest::TestClient client(kService);
    EXPECT_EQ(
        qjtest::numberIn(qjtest::ask(client, "kQJConnectionMessageSedentaryTimerIsAvailable"), kJXAvailable),
        1.0);
    // Same requests as in the test without the entitlement; the code 105 instead of 110 tells the
    // two refusals apart.
    for (const char* name :
         {"kQJConnectionMessageSedentaryTimerIsArmed", "kQJConnectionMessageSedentaryTimerStart",
          "kQJConnectionMessageSedentaryTimerStop", "kQJConnectionMessageSedentaryTimerQuery"})
        EXPECT_EQ(qjtest::errorOf(qjtest::ask(client, name, {{"x", PVNumber::createSInt32(1)}})), 105.0)
            << name;
    client.send(kAlarm, {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(true)}});
    pvtest::drain();
    auto refusals = received(client, kAlarm);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(qjtest::numberOf(refusals[0], kJXErrorMessage), 105.0);
    // The refused requests must also leave no command with this id at the coprocessor, not just
    // return an error.
    EXPECT_TRUE(pvsim::Coprocessor::commandsWithId(0x0D).empty());
}

// Turning the alarm subscription off stops the alarm messages; turning it on again hands over, in one
// message, the alarm that fired in between.
TEST_F(SedentarySubscriptions, AlarmsWhileUnsubscribedArriveAtTheNextSubscription) {
    qjtest::grantEntitlements(root,
                              {"com.veltrix.vantaged.sedentary_timer", "com.veltrix.vantaged.activity"});
    qjtest::TestClient client(kService);
    // Drains after sending, so the change has taken effect before the next alarm is fired.
    auto subscribe = [&](bool on) {
        client.send(kAlarm, {{"kQJConnectionMessageSubscribeKey", PVBoolean::create(on)}});
        pvtest::drain();
    };
    // Advances the clock before each report, so successive alarms fall at different times. The
    // offset is split as in the test above: -500 is 0xFE0C, giving the bytes 0x0C and 0xFE.
    auto fire = [&](int16_t startOffset) {
        clock.advance(10);
        std::vector<uint8_t> report = pvsim::Coprocessor::Encoder::blank(20);
        report[1] = uint8_t(startOffset & 0xFF);
        report[2] = uint8_t((startOffset >> 8) & 0xFF);
        pvsim::Coprocessor::postReport(report);
        pvtest::drain();
    };
    subscribe(true);
    fire(-600);
    ASSERT_EQ(received(client, kAlarm).size(), 1u);
    subscribe(false);
    fire(-500);
    // Still 1 because received also counts the message from before unsubscribing; the second alarm
    // added none.
    EXPECT_EQ(received(client, kAlarm).size(), 1u);
    subscribe(true);
    auto alarms = received(client, kAlarm);
    ASSERT_EQ(alarms.size(), 2u);
    EXPECT_EQ(alarmsIn(alarms[1]), 1u); // only the one missed, not the one already delivered
    // The third message holds just this new alarm, so the one handed over on subscribing is not
    // sent again.
    fire(-400);
    alarms = received(client, kAlarm);
    ASSERT_EQ(alarms.size(), 3u);
    EXPECT_EQ(alarmsIn(alarms[2]), 1u);
}

} // namespace

}  // namespace qj_sedentary_timer_subscription_tests
