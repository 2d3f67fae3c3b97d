/*
 * Checks when the map vector feeder hands directions of travel and map-matched positions to its
 * injection callback, and when it merely keeps or drops them. The simpler tests call the
 * notification handlers directly; the others run the real assistant and observer services through
 * a vendor. In those the feeder is made, started, stopped and destroyed on its silo, and a drain
 * follows each step whose effects arrive asynchronously. What was kept is read back through the
 * per-epoch assistance state, so injecting and keeping can be told apart.
 */
#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceMapVector.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/AssistanceLog/Tests/AssistanceLogTestSupport.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistantTypes.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace GA = QJGpsAssistant_Type;

class AssistanceMapVectorTests : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("AssistanceMapVectorTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    // The notification numbers in the order the callback received them: 0 for a direction of
    // travel, 1 for a map-matched position.
    std::vector<int> injected;
    // The callback writes to the vector above and the universe is used in make(), so both must be
    // declared before this member.
    std::unique_ptr<QJGnssAssistanceMapVector> feeder = make();

    std::unique_ptr<QJGnssAssistanceMapVector> make() {
        return std::make_unique<QJGnssAssistanceMapVector>(
            universe, [this](int32_t n, const GA::NotificationData&) { injected.push_back(n); });
    }
    void TearDown() override {
        // The feeder goes first, while the setting and the hardware it was made with still hold.
        // The setting and the platform cache belong to the process and would otherwise carry over
        // into the next test.
        feeder.reset();
        QJDaemonSettings::instance()->remove("GpsMapVectorAiding");
        QJPlatformInfo::resetCachesForTesting();
    }
    void directionOfTravel(double age = 0) {
        GA::DirectionOfTravelAssistance dot;
        dot.latitude = 37.33;
        dot.longitude = -122.03;
        dot.azimuth = 90;
        // The age moves the stamp into the past: an age of 1.5 gives a record that is already 1.5
        // s old when it arrives.
        dot.machContinuousTime = QJCommonGetMachContinuousTimeSeconds() - age;
        feeder->onGpsAssistantNotification(GA::kNotificationDirectionOfTravel, GA::NotificationData::of(dot));
    }
    bool lineStartsWith(std::string_view text) const {
        // rfind with position 0 can match only at the start of the line, so text further along
        // does not count, unlike with log.contains.
        for (const auto& line : log.lines())
            if (line.rfind(text, 0) == 0)
                return true;
        return false;
    }
    bool reported() {
        // A new state for each query, so a flag set by an earlier one cannot be mistaken for an
        // answer.
        QJGnssAssistanceSentState state;
        feeder->fillAssistanceState(state, 1.0);
        return state.isMapVectorValid;
    }
};

TEST_F(AssistanceMapVectorTests, SwitchedOff) {
    QJDaemonSettings::instance()->set("GpsMapVectorAiding", 0);
    // The setting is changed before this feeder is made; the fixture's own feeder was built with
    // the default.
    feeder = make();
    EXPECT_FALSE(feeder->isEnabled());
    feeder->start();
    EXPECT_FALSE(feeder->isRegistered());
    directionOfTravel(); // never delivered without registrations; handled, it is kept all the same
    // Stopping must also work when start registered nothing.
    feeder->stop();
    EXPECT_TRUE(log.contains("GpsMapVectorAiding,0"));
}

TEST_F(AssistanceMapVectorTests, DirectionsOfTravelAreInjectedAndLogged) {
    assistancelogtest::ScopedAssistanceLog assistance(true);
    feeder->start();
    EXPECT_TRUE(feeder->isRegistered());
    directionOfTravel();
    GA::MapMatchedPositionAssistance mmp;
    feeder->onGpsAssistantNotification(GA::kNotificationMapMatchedPosition, GA::NotificationData::of(mmp));
    feeder->onGpsAssistantNotification(GA::kNotificationVehicleSpeed, {}); // not ours
    feeder->onGpsAssistantNotification(9, {});
    // The vehicle speed and the unknown number 9 inject nothing; of the two, number 9 is expected
    // to leave a warning.
    EXPECT_EQ(injected, (std::vector<int>{0, 1}));
    EXPECT_TRUE(log.contains("#Warning Unsupported notification 9"));
    auto entries = assistance.entries();
    // Two injections but a single entry in the assistance log, the one that carries the map
    // vector.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries[0].public_data_capture().gnss_assistance().has_map_vector());
    EXPECT_TRUE(reported());
    // A record without a time is dropped.
    GA::DirectionOfTravelAssistance untimed;
    feeder->onGpsAssistantNotification(GA::kNotificationDirectionOfTravel, GA::NotificationData::of(untimed));
    EXPECT_TRUE(log.contains("#Warning machtime<=0"));
    // Still the two injections from above. The map-matched position went through without a time
    // being set, so the demand for one concerns directions of travel.
    EXPECT_EQ(injected.size(), 2u);
}

TEST_F(AssistanceMapVectorTests, FitnessSessionsKeepButDoNotInject) {
    feeder->start();
    feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), 32); // not a fitness session
    EXPECT_FALSE(feeder->inFitnessSession());
    feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), 4);
    EXPECT_TRUE(feeder->inFitnessSession());
    directionOfTravel();
    EXPECT_TRUE(injected.empty());
    // Held back from the engine, yet kept for the per-epoch state: a session stops the injection,
    // not the bookkeeping.
    EXPECT_TRUE(reported());
    feeder->stop();
    // Stopping ends the session as well, although no notification of its end has come.
    EXPECT_FALSE(feeder->inFitnessSession());
}

TEST_F(AssistanceMapVectorTests, TheWindowIsOneSecond) {
    feeder->start();
    directionOfTravel(1.5);
    EXPECT_FALSE(reported());
    directionOfTravel(0.5);
    EXPECT_TRUE(reported());
    // The kept record was 0.5 s old and is now 1.5 s old, past the window, so it is no longer
    // reported even though nothing replaced it.
    clock.advance(1);
    EXPECT_FALSE(reported());
}

// The GPS assistant service of a vendor, as the daemon runs it: its directions of travel reach the feeder
// while started, its map-matched positions only on the known watch hardware (hardware 108 has a receiver
// variant but is not one of the known watch families).
TEST_F(AssistanceMapVectorTests, TheAssistantsPublicationsReachTheFeederWhileStarted) {
    // The class has to be registered before the vendor is asked for a proxy to the service.
    QJGpsAssistantAdapter::registerServiceClass();
    struct Case {
        QJPlatformInfo::Hardware hardware;
        // The numbers expected from the one publication made while the feeder is started.
        std::vector<int> heard;
    } cases[] = {{16, {0, 1}}, {108, {0}}};
    // One assistant for the whole test, as the daemon has one for the process.
    auto vendor = QJServiceVendor::create();
    // Uses the fixture's silo, so the feeder's calls and deliveries stay on one silo, but with a
    // vendor through which the services are reached.
    auto shared = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    auto proxy = vendor->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant");
    ASSERT_NE(proxy, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hardware " << c.hardware);
        // Set before the feeder is made and started, since the hardware decides whether
        // map-matched positions are heard.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        injected.clear();
        auto publish = [&] {
            GA::DirectionOfTravelAssistance dot;
            dot.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
            proxy->setDirectionOfTravelAssistance(dot);
            proxy->setMapMatchedPositionAssistance(GA::MapMatchedPositionAssistance{});
            // Deliveries are asynchronous; after the drain whatever this publication causes has
            // happened, so nothing spills over into the next step.
            pvtest::drain();
        };
        silo->sync([&] {
            feeder = std::make_unique<QJGnssAssistanceMapVector>(
                shared, [this](int32_t n, const GA::NotificationData&) { injected.push_back(n); });
        });
        publish(); // not started: nobody listens
        silo->sync([&] { feeder->start(); });
        // Lets the registrations reach the assistant; published earlier, the records could find no
        // listener.
        pvtest::drain();
        publish();
        silo->sync([&] { feeder->stop(); });
        // Lets the unregistration reach the assistant, so that the third publication finds nobody
        // listening.
        pvtest::drain();
        publish();
        // Of three publications only the middle one counts: hardware 16 gives 0 and 1, hardware
        // 108 gives 0 alone. A second pair would mean that the feeder heard something before its
        // start or after its stop.
        EXPECT_EQ(injected, c.heard);
        silo->sync([&] { feeder.reset(); });
        pvtest::drain();
    }
    // The proxy is released before the services are retired, and the last drain finishes their
    // remaining work while the fixture's silo still exists.
    proxy.reset();
    vendor->retireAllServices();
    pvtest::drain();
}

// A publication the assistant made before the stop's unregistration reached it still comes to the feeder
// afterwards: handed on, it would be fed to the stopped engine. Published and stopped in one turn of the
// feeder's silo, so the delivery can only come after the stop.
TEST_F(AssistanceMapVectorTests, ADeliveryThatComesAfterTheStopIsNotInjected) {
    QJGpsAssistantAdapter::registerServiceClass();
    QJPlatformInfo::resetCachesForTesting(16); // known watch hardware: map-matched positions too
    auto vendor = QJServiceVendor::create();
    auto shared = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    auto proxy = vendor->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant");
    ASSERT_NE(proxy, nullptr);
    silo->sync([&] {
        feeder = std::make_unique<QJGnssAssistanceMapVector>(
            shared, [this](int32_t n, const GA::NotificationData&) { injected.push_back(n); });
        feeder->start();
    });
    // The registrations must be in place before the publication below, or there would be no late
    // delivery to drop.
    pvtest::drain();
    silo->sync([&] {
        GA::DirectionOfTravelAssistance dot;
        dot.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
        proxy->setDirectionOfTravelAssistance(dot);
        proxy->setMapMatchedPositionAssistance(GA::MapMatchedPositionAssistance{});
        feeder->stop();
    });
    // The deliveries held up by the block above run here, when the feeder has already stopped.
    pvtest::drain();
    EXPECT_TRUE(injected.empty());
    EXPECT_TRUE(log.contains("not running, dropping a late notification"));
    silo->sync([&] { EXPECT_FALSE(reported()) << "a late direction of travel is not kept either"; });
    // Started again, the feeder hands on what comes.
    silo->sync([&] { feeder->start(); });
    pvtest::drain();
    GA::DirectionOfTravelAssistance dot;
    dot.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    proxy->setDirectionOfTravelAssistance(dot);
    pvtest::drain();
    // One entry only: the two records dropped after the stop are not made up for on the restart.
    EXPECT_EQ(injected, (std::vector<int>{0}));
    silo->sync([&] { feeder.reset(); });
    proxy.reset();
    vendor->retireAllServices();
    pvtest::drain();
}

// The feeder's lines are its own texts, warnings first of all.
TEST_F(AssistanceMapVectorTests, LogLinesBeginWithTheirOwnText) {
    feeder->start();
    feeder->onMotionStateObserverNotification(0, PVAbsoluteTimeGetCurrent(), 4);
    // Type 0 ends the session begun in the line above, so the direction of travel that follows is
    // not held back by it.
    feeder->onMotionStateObserverNotification(0, 0, 0);
    directionOfTravel();
    feeder->onGpsAssistantNotification(GA::kNotificationDirectionOfTravel,
                                       GA::NotificationData::of(GA::DirectionOfTravelAssistance{}));
    feeder->onGpsAssistantNotification(GA::kNotificationMapMatchedPosition,
                                       GA::NotificationData::of(GA::MapMatchedPositionAssistance{}));
    feeder->onGpsAssistantNotification(9, {});
    feeder->stop();
    // The setting was never written in this test, so the 1 logged for it is the default. Each text
    // must begin a line, not merely occur in one.
    for (const char* text : {"initializing", "GpsMapVectorAiding,1", "QJGnssAssistanceMapVector,start",
                             "fitnessSession,4,startTime,", "#gnss DOT", "#Warning machtime<=0", "#gnss MMP",
                             "#Warning Unsupported notification 9", "QJGnssAssistanceMapVector,stop"}) {
        EXPECT_TRUE(lineStartsWith(text)) << text;
    }
}

// A workout started on the real motion-state observer holds back the real assistant's directions of
// travel (kept for the per-epoch record all the same); its stop lets them through again. The session's
// kind is its user type: a workout only predicted (user type 0) holds nothing back.
TEST_F(AssistanceMapVectorTests, TheObserversWorkoutHoldsBackTheAssistantsDirections) {
    QJGpsAssistantAdapter::registerServiceClass();
    QJMotionStateObserverAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto shared = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    auto assistant = vendor->proxyForService<QJGpsAssistantProtocol>("QJGpsAssistant");
    ASSERT_NE(assistant, nullptr);
    silo->sync([&] {
        feeder = std::make_unique<QJGnssAssistanceMapVector>(
            shared, [this](int32_t n, const GA::NotificationData&) { injected.push_back(n); });
        feeder->start();
    });
    pvtest::drain();
    // The adapter is needed for its adaptee, on which the test starts and stops sessions as the
    // daemon would.
    auto observer = std::dynamic_pointer_cast<QJMotionStateObserverAdapter>(
        vendor->getServiceWithName(QJMotionStateObserver_Type::kServiceName));
    ASSERT_TRUE(observer);
    auto publish = [&] {
        GA::DirectionOfTravelAssistance dot;
        dot.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
        assistant->setDirectionOfTravelAssistance(dot);
        pvtest::drain();
    };
    QJWorkoutUpdate workout;
    workout.startTime = PVAbsoluteTimeGetCurrent();
    workout.predictedType = QJMotionActivity::kTypeRunning;
    // The observer has a silo of its own, so its adaptee is called there and not on the feeder's.
    // The drain that follows carries the notification across.
    QJMotionStateObserverAdapter::getSilo()->sync([&] { observer->adaptee()->startSession(workout); });
    pvtest::drain();
    publish();
    EXPECT_EQ(injected, (std::vector<int>{0}));
    // The same workout again, now with a user type, which is what makes it a fitness session for
    // the feeder.
    workout.userType = QJMotionActivity::kTypeRunning;
    QJMotionStateObserverAdapter::getSilo()->sync([&] { observer->adaptee()->startSession(workout); });
    pvtest::drain();
    publish();
    // Unchanged from before the session: the second direction of travel was not injected.
    EXPECT_EQ(injected, (std::vector<int>{0}));
    silo->sync([&] { EXPECT_TRUE(reported()); });
    QJMotionStateObserverAdapter::getSilo()->sync([&] { observer->adaptee()->stopSession(); });
    pvtest::drain();
    publish();
    // The second 0 is the direction published after the stop. The one held back is not injected
    // later, or there would be three.
    EXPECT_EQ(injected, (std::vector<int>{0, 0}));
    silo->sync([&] { feeder.reset(); });
    assistant.reset();
    observer.reset();
    vendor->retireAllServices();
    pvtest::drain();
}

} // namespace
