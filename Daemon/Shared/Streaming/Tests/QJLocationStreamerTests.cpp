#include "Daemon/Shared/Streaming/QJLocationStreamer.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProvider.h"
#include "Daemon/Shared/Streaming/Tests/QJStreamingTestSupport.h"
#include "Platform/Companion/PVCompanionService.h"
#include "Platform/Device/PVPower.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <random>

namespace {

namespace LP = QJLocationProvider_Type;
using Controller = pvtest::RecordingProviderAdapter<0>;
using streamingtest::envelope;

std::vector<std::string> takeRegistrations() {
    return pvtest::RecordingProviderLog<0>::take();
}

size_t rollingAssertions() {
    size_t n = 0;
    for (const std::string& name : PVPower::names())
        n += name.find("QJLocationStreamer::RollingPowerAssertion") != std::string::npos;
    return n;
}

class QJLocationStreamerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        PVCompanionSim::reset();
        PVCompanionSim::setNearby(true);
        QJLocationStreamingConnectionManager::setRolesForTesting(true, false);
        QJLocationStreamingConnectionManager::registerServiceClass();
        QJRegisterServiceClass<Controller>("QJLocationControllerAdapter");
        QJLocationStreamer::setSupportedForTesting([] { return true; });
        QJLocationStreamer::registerServiceClass();
        setLastAliveAgain(0);
    }
    void TearDown() override {
        fVendor->retireAllServices();
        pvtest::drain();
        QJLocationStreamer::setSupportedForTesting(nullptr);
        QJLocationStreamingConnectionManager::clearRolesForTesting();
        PVCompanionSim::reset();
        takeRegistrations();
    }
    static void setLastAliveAgain(double time) {
        QJDaemonCache::instance()->set(QJLocationStreamer::kLastAliveAgainKey, time);
    }
    void start() {
        ASSERT_TRUE(fVendor->ensureServiceIsRunning("QJLocationStreamer"));
        pvtest::drain();
        takeRegistrations();
    }
    template <class F> auto at(F&& f) {
        auto streamer =
            std::static_pointer_cast<QJLocationStreamer>(fVendor->getServiceWithName("QJLocationStreamer"));
        decltype(f(*streamer)) result{};
        QJLocationStreamer::getSilo()->sync([&] { result = f(*streamer); });
        return result;
    }
    void fromWatch(const char* type, PVDictionary::Map payload) {
        PVCompanionSim::deliver(
            QJLocationStreamingConnectionManager::kServiceIdentifier,
            envelope(type, PVNumber::createSInt32(0), PVDictionary::create(std::move(payload))));
        pvtest::drain();
    }
    void request(uint64_t granularity, bool includeMotion = false) {
        PVDictionary::Map payload{
            {kQJLocationStreamingMessageGranularityKey, PVNumber::createUInt64(granularity)}};
        if (includeMotion)
            payload.emplace(kQJLocationStreamingMessageIncludeMotionKey, PVBoolean::trueValue());
        fromWatch(kQJLocationStreamingMessageTypeRequestLocation, std::move(payload));
    }
    void motionAlarm(bool on) {
        fromWatch(kQJLocationStreamingMessageTypeSetMotionAlarm,
                  {{kQJLocationStreamingMessageMotionAlarmStateKey, PVBoolean::create(on)}});
    }
    // The messages sent to the watch since the last call: type and time-out.
    std::vector<std::pair<std::string, double>> sent() {
        std::vector<std::pair<std::string, double>> out;
        auto all = PVCompanionSim::sent();
        for (size_t i = fSeen; i < all.size(); ++i) {
            auto type = all[i].message->valueForKeyAs<PVString>(kQJLocationStreamingMessageKeyType);
            double timeout = -1;
            if (auto t = all[i].options->valueForKeyAs<PVNumber>(kPVCompanionSendOptionTimeout))
                t->getDouble(timeout);
            out.push_back({type ? type->str() : "", timeout});
            fLastPayload = all[i].message->valueForKeyAs<PVDictionary>(kQJLocationStreamingMessageKeyPayload);
        }
        fSeen = all.size();
        return out;
    }
    std::vector<std::string> sentTypes() {
        std::vector<std::string> out;
        for (auto& [type, timeout] : sent())
            out.push_back(type);
        return out;
    }
    void publish(const LP::NotificationData& data, LP::Notification n) {
        std::static_pointer_cast<Controller>(fVendor->getServiceWithName("QJLocationController"))
            ->publish(n, data);
        pvtest::drain();
    }
    LP::NotificationData fix(double age, double lifespan) {
        LP::NotificationData d;
        d.location.coordinate = {37.33, -122.03};
        d.location.horizontalAccuracy = 10;
        d.location.timestamp = clock.absoluteTime() - age;
        d.location.lifespan = lifespan;
        d.location.type = kQJLocationTypeGPS;
        return d;
    }
    void motion(int32_t type) {
        QJMotionActivity a;
        a.type = static_cast<QJMotionActivity::Type>(type);
        at([&](QJLocationStreamer& s) {
            s.onMotionStateNotification(0, a);
            return 0;
        });
        pvtest::drain();
    }
    void advance(double s) {
        clock.advance(s);
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    size_t fSeen = 0;
    PVDictionaryRef fLastPayload;
};

} // namespace

// The alive-again message at start: at once, unless the last one went out at most 15 s ago.
TEST_F(QJLocationStreamerTests, AliveAgainIsThrottledAcrossQuickRestarts) {
    struct Case {
        double ago;
        bool delayed;
    } cases[] = {{15, true}, {15.001, false}, {3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ago);
        setLastAliveAgain(clock.absoluteTime() - c.ago);
        auto vendor = QJServiceVendor::create();
        std::swap(vendor, fVendor);
        start();
        if (c.delayed) {
            EXPECT_TRUE(sentTypes().empty());
            EXPECT_TRUE(at([](auto& s) { return s.aliveAgainPending(); }));
            advance(14.9);
            EXPECT_TRUE(sentTypes().empty());
            advance(0.1);
        }
        EXPECT_EQ(sentTypes(), std::vector<std::string>{kQJLocationStreamingMessageTypeAliveAgain});
        EXPECT_FALSE(at([](auto& s) { return s.aliveAgainPending(); }));
        double stored = 0;
        QJDaemonCache::instance()->get(QJLocationStreamer::kLastAliveAgainKey, stored);
        EXPECT_EQ(stored, clock.absoluteTime());
        fVendor->retireAllServices();
        pvtest::drain();
        std::swap(vendor, fVendor);
        advance(100);
    }
}

// Two requests 50 s apart keep streaming for 110 s after the first, under an assertion all along.
TEST_F(QJLocationStreamerTests, EachRequestKeepsStreamingForSixtySeconds) {
    start();
    sent();
    request(1);
    EXPECT_EQ(takeRegistrations(), std::vector<std::string>{"+2"});
    EXPECT_EQ(rollingAssertions(), 1u);
    advance(50);
    request(1);
    EXPECT_TRUE(takeRegistrations().empty());
    EXPECT_EQ(rollingAssertions(), 1u);
    advance(59.9);
    EXPECT_EQ(at([](auto& s) { return s.currentGranularity(); }), 1);
    EXPECT_EQ(rollingAssertions(), 1u);
    advance(0.1);
    EXPECT_EQ(at([](auto& s) { return s.currentGranularity(); }), 0);
    EXPECT_EQ(takeRegistrations(), std::vector<std::string>{"-2"});
    EXPECT_EQ(rollingAssertions(), 0u);
}

TEST_F(QJLocationStreamerTests, ANewGranularityMovesTheRegistration) {
    start();
    request(1);
    request(3);
    EXPECT_EQ(takeRegistrations(), (std::vector<std::string>{"+2", "-2", "+0"}));
    request(2);
    EXPECT_EQ(takeRegistrations(), (std::vector<std::string>{"-0", "+1"}));
    request(0);
    EXPECT_EQ(takeRegistrations(), std::vector<std::string>{"-1"});
    EXPECT_EQ(rollingAssertions(), 0u);
}

// An unexpected granularity has already updated the flags and leaves no registration; asking again for
// the granularity that was current registers it again.
TEST_F(QJLocationStreamerTests, AnUnexpectedGranularityResetsTheCurrentOne) {
    pvtest::LogCapture log;
    start();
    request(1);
    advance(10);
    const double fires = at([](auto& s) { return s.locationAssertion()->fireTime(); });
    request(5, true);
    EXPECT_TRUE(log.contains("#Stream Unexpected granularity"));
    EXPECT_EQ(takeRegistrations(), (std::vector<std::string>{"+2", "-2"}));
    EXPECT_TRUE(at([](auto& s) { return s.locationUpdatesIncludeMotionState(); }));
    EXPECT_TRUE(at([](auto& s) { return s.isSubscribedForMotion(); }));
    EXPECT_EQ(at([](auto& s) { return s.currentGranularity(); }), 0);
    EXPECT_EQ(at([](auto& s) { return s.locationAssertion()->fireTime(); }), fires); // not refreshed
    request(1);
    EXPECT_EQ(takeRegistrations(), std::vector<std::string>{"+2"});
    EXPECT_EQ(at([](auto& s) { return s.currentGranularity(); }), 1);
}

TEST_F(QJLocationStreamerTests, FixesAreForwardedWithTheirRemainingLifetime) {
    pvtest::LogCapture log;
    start();
    request(3);
    sent();
    publish(fix(0, 0), LP::kNotificationLocation);
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].first, kQJLocationStreamingMessageTypeLocation);
    EXPECT_EQ(first[0].second, 15);
    ASSERT_TRUE(fLastPayload);
    auto archive = fLastPayload->valueForKeyAs<PVData>(kQJLocationStreamingMessageLocationKey);
    ASSERT_TRUE(archive);
    auto back = QJStreamedLocationUnarchive(archive);
    ASSERT_TRUE(back);
    EXPECT_EQ(+back->coordinate.latitude, 37.33);
    EXPECT_TRUE(fLastPayload->containsKey(kQJLocationStreamingMessageLocationPrivateKey));
    EXPECT_TRUE(fLastPayload->containsKey(kQJLocationStreamingMessageLocationInternalKey));
    EXPECT_FALSE(fLastPayload->containsKey(kQJLocationStreamingMessageInMotionKey));

    publish(fix(4, 10), LP::kNotificationLocation);
    EXPECT_EQ(sent(),
              (std::vector<std::pair<std::string, double>>{{kQJLocationStreamingMessageTypeLocation, 6}}));
    publish(fix(10, 10), LP::kNotificationLocation);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(log.contains("#Stream Dropping location due to expiration"));
    publish(fix(0, 0), LP::kNotificationLocationSpectator);
    EXPECT_TRUE(sent().empty());
}

TEST_F(QJLocationStreamerTests, TheMotionAlarmSendsChangesAndRepeatsEveryThirtySeconds) {
    start();
    sent();
    motionAlarm(true);
    EXPECT_TRUE(at([](auto& s) { return s.isSubscribedForMotion(); }));
    motion(QJMotionActivity::kTypeWalking);
    EXPECT_EQ(sentTypes(), std::vector<std::string>{kQJLocationStreamingMessageTypeMotionAlarmUpdate});
    EXPECT_TRUE(fLastPayload->valueForKeyAs<PVBoolean>(kQJLocationStreamingMessageInMotionKey)->value());
    motion(QJMotionActivity::kTypeRunning);
    EXPECT_TRUE(sentTypes().empty());
    advance(30);
    EXPECT_EQ(sentTypes(), std::vector<std::string>{kQJLocationStreamingMessageTypeMotionAlarmUpdate});
    motion(QJMotionActivity::kTypeStatic);
    EXPECT_EQ(sentTypes(), std::vector<std::string>{kQJLocationStreamingMessageTypeMotionAlarmUpdate});
    EXPECT_FALSE(fLastPayload->valueForKeyAs<PVBoolean>(kQJLocationStreamingMessageInMotionKey)->value());

    // The pair leaving stops location only; the alarm runs until its own 60 s are up.
    request(2);
    PVCompanionSim::setNearby(false);
    pvtest::drain();
    EXPECT_EQ(at([](auto& s) { return s.currentGranularity(); }), 0);
    EXPECT_TRUE(at([](auto& s) { return s.motionAlarmActive(); }));
    advance(30);
    EXPECT_FALSE(at([](auto& s) { return s.motionAlarmActive(); }));
    EXPECT_FALSE(at([](auto& s) { return s.isSubscribedForMotion(); }));
    EXPECT_EQ(at([](auto& s) { return s.resendMotionFireTime(); }), kQJTimerNever);
    EXPECT_EQ(rollingAssertions(), 0u);
}

TEST_F(QJLocationStreamerTests, MalformedRequestsChangeNothing) {
    pvtest::LogCapture log;
    start();
    fromWatch(kQJLocationStreamingMessageTypeRequestLocation, {});
    fromWatch(kQJLocationStreamingMessageTypeRequestLocation,
              {{kQJLocationStreamingMessageGranularityKey, PVString::create("3")}});
    EXPECT_EQ(log.count("#Stream Missing data"), 2u);
    // A motion-alarm state that is not a boolean reads as false.
    fromWatch(kQJLocationStreamingMessageTypeSetMotionAlarm,
              {{kQJLocationStreamingMessageMotionAlarmStateKey, PVString::create("yes")}});
    EXPECT_FALSE(at([](auto& s) { return s.motionAlarmActive(); }));
    EXPECT_TRUE(takeRegistrations().empty());
    EXPECT_EQ(rollingAssertions(), 0u);
}

TEST(QJLocationStreamerRequest, DecodesTheWatchPayload) {
    struct Case {
        const char* name;
        PVDictionary::Map payload;
        std::optional<int64_t> granularity;
        bool includeMotion;
    } cases[] = {
        {"nothing", {}, std::nullopt, false},
        {"granularity as text",
         {{kQJLocationStreamingMessageGranularityKey, PVString::create("2")}},
         std::nullopt,
         false},
        {"granularity not whole",
         {{kQJLocationStreamingMessageGranularityKey, PVNumber::createDouble(1.5)}},
         std::nullopt,
         false},
        {"granularity and motion",
         {{kQJLocationStreamingMessageGranularityKey, PVNumber::createUInt64(3)},
          {kQJLocationStreamingMessageIncludeMotionKey, PVBoolean::trueValue()}},
         3,
         true},
        {"motion as a number",
         {{kQJLocationStreamingMessageGranularityKey, PVNumber::createUInt64(1)},
          {kQJLocationStreamingMessageIncludeMotionKey, PVNumber::createSInt32(1)}},
         1,
         false},
    };
    for (const Case& c : cases) {
        auto request = QJLocationStreamerLocationRequest::decode(PVDictionary::create(c.payload));
        ASSERT_EQ(request.has_value(), c.granularity.has_value()) << c.name;
        if (request) {
            EXPECT_EQ(request->granularity, *c.granularity) << c.name;
            EXPECT_EQ(request->includeMotion, c.includeMotion) << c.name;
        }
    }
    EXPECT_FALSE(QJLocationStreamerLocationRequest::decode(nullptr));
    EXPECT_FALSE(QJLocationStreamerMotionAlarmState(nullptr));
}

// Random values under the known keys, through the real connection: nothing crashes, and whatever was
// started ends by itself within the 60 s of the last request.
TEST_F(QJLocationStreamerTests, RandomPayloadsAreHandledSafely) {
    start();
    std::mt19937 random(30);
    const PVTypeRef values[] = {PVNumber::createUInt64(0),   PVNumber::createUInt64(3),
                                PVNumber::createSInt64(-7),  PVNumber::createUInt64(~0ull),
                                PVNumber::createDouble(2.5), PVBoolean::trueValue(),
                                PVBoolean::falseValue(),     PVString::create("3"),
                                PVData::create("\x01", 1),   PVDictionary::create({})};
    const char* keys[] = {
        kQJLocationStreamingMessageGranularityKey,         kQJLocationStreamingMessageIncludeMotionKey,
        kQJLocationStreamingMessageInFitnessSessionKey,    kQJLocationStreamingMessageActivityTypeAirborneKey,
        kQJLocationStreamingMessageEmergencyEnablementKey, kQJLocationStreamingMessageMotionAlarmStateKey};
    const char* types[] = {kQJLocationStreamingMessageTypeRequestLocation,
                           kQJLocationStreamingMessageTypeSetMotionAlarm};
    for (int round = 0; round < 300; ++round) {
        PVDictionary::Map payload;
        for (const char* key : keys)
            if (random() % 2)
                payload.emplace(key, values[random() % std::size(values)]);
        fromWatch(types[random() % 2], std::move(payload));
    }
    advance(61);
    EXPECT_EQ(at([](auto& s) { return s.currentGranularity(); }), 0);
    EXPECT_FALSE(at([](auto& s) { return s.motionAlarmActive(); }));
    EXPECT_EQ(rollingAssertions(), 0u);
}

TEST_F(QJLocationStreamerTests, NotStartedOffTheCompanion) {
    QJLocationStreamer::setSupportedForTesting(nullptr);
    EXPECT_FALSE(fVendor->ensureServiceIsRunning("QJLocationStreamer")); // not the daemon of a companion
}

// The motion state goes to the watch exactly while its alarm is on, also when the subscription was already
// there for motion with locations: an alarm armed then hears the known state at once and every 30 s, and
// a disarmed one hears no more repeats although the subscription stays for the locations.
TEST_F(QJLocationStreamerTests, MotionStateRepeatsOnlyWhileTheAlarmIsOn) {
    start();
    request(3, true);
    motion(QJMotionActivity::kTypeWalking);
    sent();

    motionAlarm(true);
    ASSERT_EQ(sentTypes(), std::vector<std::string>{kQJLocationStreamingMessageTypeMotionAlarmUpdate});
    EXPECT_TRUE(fLastPayload->valueForKeyAs<PVBoolean>(kQJLocationStreamingMessageInMotionKey)->value());
    advance(30);
    EXPECT_EQ(sentTypes(), std::vector<std::string>{kQJLocationStreamingMessageTypeMotionAlarmUpdate});
    // A repeated arming only refreshes the alarm.
    motionAlarm(true);
    EXPECT_TRUE(sentTypes().empty());

    request(3, true);
    motionAlarm(false);
    EXPECT_TRUE(at([](auto& s) { return s.isSubscribedForMotion(); }));
    sent();
    advance(30);
    request(3, true);
    advance(30);
    EXPECT_TRUE(sentTypes().empty());
    EXPECT_EQ(at([](auto& s) { return s.resendMotionFireTime(); }), kQJTimerNever);
}

// An activity delivered after the subscription ended is not kept: a later alarm waits for a fresh one.
TEST_F(QJLocationStreamerTests, AnActivityAfterTheSubscriptionEndedIsNotKept) {
    start();
    motionAlarm(true);
    motionAlarm(false);
    motion(QJMotionActivity::kTypeWalking);
    EXPECT_FALSE(at([](auto& s) { return s.hasMotionActivity(); }));
    sent();
    motionAlarm(true);
    EXPECT_TRUE(sentTypes().empty());
    motion(QJMotionActivity::kTypeStatic);
    ASSERT_EQ(sentTypes(), std::vector<std::string>{kQJLocationStreamingMessageTypeMotionAlarmUpdate});
    EXPECT_FALSE(fLastPayload->valueForKeyAs<PVBoolean>(kQJLocationStreamingMessageInMotionKey)->value());
}

// A fix delivered after streaming stopped (by the watch, its 60 s or the pair leaving) is not sent.
TEST_F(QJLocationStreamerTests, AFixAfterStreamingStoppedIsNotSent) {
    start();
    for (int stop = 0; stop < 3; ++stop) {
        SCOPED_TRACE(stop);
        request(3);
        if (stop == 0)
            request(0);
        else if (stop == 1)
            advance(60);
        else
            PVCompanionSim::setNearby(false);
        pvtest::drain();
        ASSERT_EQ(at([](auto& s) { return s.currentGranularity(); }), 0);
        sent();
        const LP::NotificationData late = fix(0, 0);
        at([&](QJLocationStreamer& s) {
            s.onLocationNotification(LP::kNotificationLocation, late);
            return 0;
        });
        pvtest::drain();
        EXPECT_TRUE(sent().empty());
        PVCompanionSim::setNearby(true);
        pvtest::drain();
    }
}
