// Heading through a registered session: the filter against the last heading sent, across north; the
// failure notification; the statistics collector's life; over a compass service double, and over the
// compass's own client notifier and a compass that publishes given samples.
#include "Daemon/Core/ClientManagement/QJClientSubscriptionClasses.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJHeadingSubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJServiceDoubles.h"
#include "Daemon/Core/ClientManagement/Tests/QJSessionFeatureTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifier.h"
#include "Daemon/Motion/Compass/QJCompassDaemonClientNotifierProtocol.h"
#include "Daemon/Motion/Compass/Tests/QJCompassTestSupport.h"
#include "Daemon/Motion/SensorCalibration/QJCompassSessionStatsCollector.h"
#include "Platform/Core/PVData.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <algorithm>
#include <cstring>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_heading_subscription_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.heading";
constexpr const char* kHeading = "kQJConnectionMessageHeading";
using Record = QJCompassDaemonClientNotifier_Type::NotificationData;
using Notification = QJCompassDaemonClientNotifier_Type::Notification;

using CompassNotifier = qjtest::PublishingNotifier<Notification, Record>;

// A double of the compass's client notifier that publishes given records, or answers without a notifier.
class CompassNotifierDouble
    : public qjtest::NotifierDouble<CompassNotifier, QJCompassDaemonClientNotifierProtocol,
                                    CompassNotifierDouble> {
public:
    // Runs the block before returning, so a test sees the effect of a registration without waiting
    // on another queue.
    void doAsyncOnCompassClientNotifier(QJCompassDaemonClientNotifierBlock block) override {
        block(notifier());
    }
    void doAsyncOnCompassClientNotifierWithReply(QJCompassDaemonClientNotifierBlock block,
                                                 QJReply<void()> reply) override {
        // The block goes first: the reply tells the caller that the work on the notifier is done.
        block(notifier());
        if (reply)
            reply();
    }
    bool syncgetDoSyncOnCompassClientNotifier(QJCompassDaemonClientNotifierBlock block) override {
        // Only this synchronous call honours absent; the two asynchronous ones pass the notifier
        // regardless. The result is true either way, because the service did answer, and a missing
        // compass shows only as the null notifier.
        block(absent ? nullptr : notifier());
        return true;
    }
    // A device without a compass: the service answers, with no notifier.
    static inline bool absent = false;
};

class HeadingSubscription : public qjtest::SessionFeatureTest {
protected:
    const char* serviceName() const override { return kService; }
    static void SetUpTestSuite() {
        // The double takes the name of the real adapter, so a lookup of the compass service by
        // that name finds it.
        QJRegisterServiceClass<CompassNotifierDouble>("QJCompassDaemonClientNotifierAdapter");
        QJDaemonClientRegisterSubscriptionClasses();
    }
    // Clears the registered subscription classes, so that the next suite can register them again
    // from an empty state.
    static void TearDownTestSuite() { QJDaemonClient::removeSubscriptionClassesForTesting(); }

    // The true heading is set 2 degrees off the magnetic one, so a mix-up of the two fields would
    // show: a sample of 10 would come back as 12. The defaults let a failure be published without
    // a heading.
    void publish(Notification n, double magneticHeading = 0, int32_t calibration = 2) {
        Record r;
        r.magneticHeading = magneticHeading;
        r.trueHeading = magneticHeading + 2;
        r.accuracy = 5;
        r.timestamp = 800000000;
        r.calibrationLevel = calibration;
        CompassNotifierDouble::onNotifier([&](CompassNotifier& notifier) { notifier.publish(n, r); });
    }
    // The records of the heading messages the client received, in order.
    std::vector<Record> sentRecords() {
        // The payload carries the record as raw bytes. A message without data fails the
        // expectation and is skipped, so the helper carries on and the caller sees a shorter list.
        std::vector<Record> out;
        for (const auto& m : receivedNamed(kHeading)) {
            auto payload = qjtest::payloadOf(m);
            auto data =
                payload ? payload->valueForKeyAs<PVData>("kQJConnectionMessageHeadingDataKey") : nullptr;
            EXPECT_NE(data, nullptr);
            if (!data)
                continue;
            EXPECT_EQ(data->length(), 88u);
            Record r;
            // The smaller of the two sizes bounds the copy, so a payload of unexpected length can
            // neither overrun the record nor be read past its end.
            std::memcpy(&r, data->bytes(), std::min(sizeof r, data->length()));
            out.push_back(r);
        }
        return out;
    }
    std::vector<double> sentHeadings() {
        std::vector<double> out;
        for (const Record& r : sentRecords())
            out.push_back(r.magneticHeading);
        return out;
    }
};

} // namespace

TEST_F(HeadingSubscription, TheFilterComparesWithTheLastHeadingSentAcrossNorth) {
    connect({});
    subscribe(kHeading, true, {{"kQJConnectionMessageHeadingFilterKey", PVNumber::createDouble(10)}});
    // With a filter of 10, the first sample goes because nothing was sent before. 5 and 9.9 are
    // held back, and 10 goes because a difference equal to the filter is enough. Compared with the
    // previous sample instead of the last one sent, 10 would be only 0.1 from 9.9 and would be
    // held back.
    for (double h : {0.0, 5.0, 9.9, 10.0})
        publish(QJCompassDaemonClientNotifier_Type::kNotificationHeading, h);
    EXPECT_EQ(sentHeadings(), (std::vector<double>{0, 10}));

    // 355 is 15 from 10 and goes; 3 is 8 from 355 across north and does not; 6 is 11 from 355.
    for (double h : {355.0, 3.0, 6.0})
        publish(QJCompassDaemonClientNotifier_Type::kNotificationHeading, h);
    EXPECT_EQ(sentHeadings(), (std::vector<double>{0, 10, 355, 6}));

    // A new subscribe resets the last heading sent: the first sample always goes.
    subscribe(kHeading, false);
    subscribe(kHeading, true, {{"kQJConnectionMessageHeadingFilterKey", PVNumber::createDouble(10)}});
    // 7 is just 1 from the 6 sent last, so it can go only if the new subscribe has forgotten that
    // heading.
    publish(QJCompassDaemonClientNotifier_Type::kNotificationHeading, 7);
    EXPECT_EQ(sentHeadings(), (std::vector<double>{0, 10, 355, 6, 7}));
}

TEST_F(HeadingSubscription, WithoutAFilterEverySampleGoes) {
    connect({});
    subscribe(kHeading, true, {{"kQJConnectionMessageHeadingFilterKey", PVNumber::createDouble(0)}});
    // The repeated 1.0 differs by 0 from the last one sent, and with a filter of 0 even that is
    // enough.
    for (double h : {1.0, 1.0, 1.5})
        publish(QJCompassDaemonClientNotifier_Type::kNotificationHeading, h);
    EXPECT_EQ(sentHeadings().size(), 3u);
}

TEST_F(HeadingSubscription, ASecondSubscribeReplacesTheFilterAndSendsEachSampleOnce) {
    // The capture takes debug level in the Compass category, so that the line logged for each
    // heading sent can be counted below.
    pvtest::LogCapture log({.category = "Compass"}, kPVLogTypeDebug);
    connect({});
    subscribe(kHeading, true, {{"kQJConnectionMessageHeadingFilterKey", PVNumber::createDouble(50)}});
    subscribe(kHeading, true, {{"kQJConnectionMessageHeadingFilterKey", PVNumber::createDouble(5)}});
    // 20 goes as the first sample, 24 is 4 away and is held back, 26 is 6 away and goes. The first
    // filter of 50 would have stopped 26, and two live registrations would have sent headings
    // twice.
    for (double h : {20.0, 24.0, 26.0})
        publish(QJCompassDaemonClientNotifier_Type::kNotificationHeading, h, 3);
    EXPECT_EQ(sentHeadings(), (std::vector<double>{20, 26}));
    // Calibration 3 differs from the helper's default of 2, so the logged value must come from the
    // sample. Two lines for three samples show that a sample held back is not logged as sent.
    EXPECT_EQ(log.count("sent kQJConnectionMessageHeading,data.heading.calibration,3"), 2u);
}

TEST_F(HeadingSubscription, NotificationOneGivesErrorThree) {
    connect({});
    subscribe(kHeading, true);
    publish(QJCompassDaemonClientNotifier_Type::kNotificationFailure);
    auto errors = receivedNamed("kQJConnectionMessageError");
    ASSERT_EQ(errors.size(), 1u);
    auto payload = qjtest::payloadOf(errors[0]);
    auto code = payload ? payload->valueForKeyAs<PVNumber>("kQJConnectionMessageErrorKey") : nullptr;
    ASSERT_NE(code, nullptr);
    int64_t value = 0;
    code->getSInt64(value);
    EXPECT_EQ(value, 3);
    // The failure comes with a record too, whose heading is 0; it must not reach the client as a
    // reading.
    EXPECT_TRUE(receivedNamed(kHeading).empty());
}

TEST_F(HeadingSubscription, OneCollectorPerSubscribedStretchSubmittedOnce) {
    pvtest::VirtualClockScope clock;
    // Both counters are shared by the whole process, so earlier tests may have raised them; the
    // test compares against the values at its start.
    const int started = QJCompassSessionStatsCollector::startedCount();
    const int submitted = QJCompassSessionStatsCollector::submittedCount();
    connect({});
    subscribe(kHeading, true);
    // The repeated subscribe falls in the same stretch and must keep the running collector, so the
    // started count rises by one, not two.
    subscribe(kHeading, true);
    onSession([](QJDaemonClient& s) {
        auto* heading = s.getSubscriptionIfExists_internal<QJHeadingSubscription>();
        ASSERT_NE(heading, nullptr);
        EXPECT_TRUE(heading->compassAvailable());
        EXPECT_TRUE(heading->hasStatsCollector());
    });
    EXPECT_EQ(QJCompassSessionStatsCollector::startedCount(), started + 1);
    // Going away while subscribed stops and submits the collector once (a session of 5 s at least).
    clock.advance(5);
    client.reset();
    // The session's teardown has to finish before the submitted count is read.
    pvtest::drain();
    EXPECT_EQ(QJCompassSessionStatsCollector::submittedCount(), submitted + 1);
}

TEST_F(HeadingSubscription, WithoutACompassASubscribeIsAnsweredUnavailable) {
    // Set before the subscribe, which is when the session looks for the compass. The flag is
    // static and outlives the fixture, so the test puts it back at its end.
    CompassNotifierDouble::absent = true;
    connect({});
    subscribe(kHeading, true);
    pvtest::drain();
    onSession([](QJDaemonClient& s) {
        auto* heading = s.getSubscriptionIfExists_internal<QJHeadingSubscription>();
        // The subscription object exists even without a compass; only its availability flag tells
        // the two situations apart.
        ASSERT_NE(heading, nullptr);
        EXPECT_FALSE(heading->compassAvailable());
    });
    // The answer arrives under the heading message's own name with an error code inside, not as
    // the separate error message that a failure notification produces.
    auto answers = receivedNamed(kHeading);
    ASSERT_EQ(answers.size(), 1u);
    auto payload = qjtest::payloadOf(answers[0]);
    auto code = payload ? payload->valueForKeyAs<PVNumber>(kJXErrorMessage) : nullptr;
    ASSERT_NE(code, nullptr);
    int64_t value = 0;
    code->getSInt64(value);
    EXPECT_EQ(value, int64_t(kJXErrorServiceUnavailable));
    CompassNotifierDouble::absent = false;
}

// ---- through the compass's own client notifier ----

namespace {

class HeadingFromTheCompass : public HeadingSubscription {
protected:
    // Hides the base suite's setup, so the compass's real notifier adapter is registered here
    // instead of the double. The teardown is inherited.
    static void SetUpTestSuite() {
        QJCompassDaemonClientNotifierAdapter::registerServiceClass();
        QJDaemonClientRegisterSubscriptionClasses();
    }
    void SetUp() override {
        const auto hardware = QJCompassTestHardware();
        ASSERT_TRUE(hardware);
        // The platform must report hardware with a compass before the base setup starts the
        // session.
        QJPlatformInfo::resetCachesForTesting(*hardware);
        HeadingSubscription::SetUp();
    }
    // Undoes the setup in reverse: the session ends while the test hardware is still in force, and
    // only then are the platform caches reset for other suites.
    void TearDown() override {
        HeadingSubscription::TearDown();
        QJPlatformInfo::resetCachesForTesting();
    }
    // Drains after each sample so that it has passed through to the client before the next one is
    // published or the messages are read.
    void turnTo(float heading) {
        compass.compass().publishHeading(heading);
        pvtest::drain();
    }
    ssize_t compassClients() { return compass.compass().sampleClients(); }
    // Declared before the compass, so virtual time is in force when the compass is built and until
    // after it is destroyed.
    pvtest::VirtualClockScope clock;
    QJCompassTestScope compass;
};

} // namespace

// The compass's own client notifier keeps its last record for a client that joins a running stream; a
// client that subscribes after the stream stopped hears nothing of before, and its first sample goes.
TEST_F(HeadingFromTheCompass, ASubscribeAfterTheCompassStoppedHearsNoHeadingOfBefore) {
    connect({});
    subscribe(kHeading, true, {{"kQJConnectionMessageHeadingFilterKey", PVNumber::createDouble(10)}});
    pvtest::drain();
    // The notifier's dispatcher and the session statistics' own.
    EXPECT_EQ(compassClients(), 2);
    clock.advance(1);
    // With a filter of 10, 20 goes first, 25 is 5 away and is held back, and 31 is 11 away and
    // goes.
    for (float h : {20.0f, 25.0f, 31.0f})
        turnTo(h);
    auto sent = sentRecords();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].magneticHeading, 20);
    EXPECT_EQ(sent[1].magneticHeading, 31);
    EXPECT_EQ(sent[1].calibrationLevel, 3);
    // Exact equality holds because the test has not advanced the virtual clock since the samples
    // were published.
    EXPECT_EQ(sent[1].timestamp, clock.absoluteTime());
    subscribe(kHeading, false);
    pvtest::drain();
    // Both clients must be gone, the statistics' one included, or the stream would keep running
    // and the next subscribe would join it instead of starting it anew.
    EXPECT_EQ(compassClients(), 0);

    clock.advance(3600);
    subscribe(kHeading, true, {{"kQJConnectionMessageHeadingFilterKey", PVNumber::createDouble(10)}});
    pvtest::drain();
    EXPECT_EQ(sentRecords().size(), 2u) << "the heading of an hour ago went as the first one";
    // 35 is only 4 from the 31 sent before, so it passes the filter of 10 only because the new
    // subscribe starts without a last heading.
    turnTo(35);
    sent = sentRecords();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].magneticHeading, 35);
    EXPECT_EQ(sent[2].timestamp, clock.absoluteTime());

    // Here the session goes away while still subscribed, and that alone must take both clients off
    // the compass.
    client.reset();
    pvtest::drain();
    EXPECT_EQ(compassClients(), 0);
}

}  // namespace qj_heading_subscription_tests
