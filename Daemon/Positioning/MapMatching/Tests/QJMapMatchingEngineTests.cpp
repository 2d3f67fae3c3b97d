/*
 * Tests how the engine turns a fix into a crumb, lets a matcher work on it and writes the result
 * back, and how it offers assistance records to the GNSS receiver. Most tests run a fake matcher
 * over a fake geometry under a virtual clock, so results, failures and time are set by the test.
 * Records leave through a sink of callbacks or, when no sink is set, through the GPS assistant
 * service of a universe. The last test uses the particle matcher on simulated map data to check
 * the spacing of records over time.
 */
#include "Daemon/Positioning/MapMatching/QJMapMatchingEngine.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/Assistant/QJGpsAssistant.h"
#include "Daemon/Positioning/MapMatching/QJGeoMapFeatureAccessGeometry.h"
#include "Daemon/Positioning/MapMatching/QJMapMatcher.h"
#include "Daemon/Positioning/MapMatching/QJParticleMapMatcher.h"
#include "Daemon/Positioning/MapMatching/Tests/QJFakeMapGeometry.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/MapData/PVMapTile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A matcher whose result the test sets: it writes `result` over the crumb's output fields.
class FakeMatcher : public QJMapMatcher {
public:
    using QJMapMatcher::QJMapMatcher;
    // Keeps a copy of the crumb as the engine filled it, before the outputs are written, so tests
    // can look at inputs and results apart. A failing call is counted and recorded too, but leaves
    // the crumb alone.
    bool match(QJMapCrumb& crumb) override {
        ++matches;
        seen = crumb;
        if (!succeed)
            return false;
        crumb.isUsable = result.isUsable;
        crumb.isAmbiguous = result.isAmbiguous;
        crumb.isRail = result.isRail;
        crumb.rwSnapOffsetLatitude = result.rwSnapOffsetLatitude;
        crumb.rwSnapOffsetLongitude = result.rwSnapOffsetLongitude;
        crumb.rwFullSnapOffsetLatitude = result.rwFullSnapOffsetLatitude;
        crumb.rwFullSnapOffsetLongitude = result.rwFullSnapOffsetLongitude;
        crumb.fullSnapLatitude = result.fullSnapLatitude;
        crumb.fullSnapLongitude = result.fullSnapLongitude;
        crumb.fullSnapCourse = result.fullSnapCourse;
        crumb.snapCourse = result.snapCourse;
        crumb.courseUncertainty = result.courseUncertainty;
        if (result.horizontalUncertainty >= 0) // negative: the fix's own stays
            crumb.horizontalUncertainty = result.horizontalUncertainty;
        crumb.formOfWay = result.formOfWay;
        crumb.functionalRoadClass = result.functionalRoadClass;
        return true;
    }
    bool getDirectionOfTravelAssistance(QJGpsAssistant_Type::DirectionOfTravelAssistance& record) override {
        ++dotAsked;
        record.azimuth = 42;
        return true;
    }
    bool getPosAssistanceForGps(QJGpsAssistant_Type::MapMatchedPositionAssistance& record) override {
        record.semiMajorAxis = 100;
        return true;
    }
    bool getTunnelBridgeAssistance(QJGpsAssistant_Type::TunnelBridgeAssistance& record) override {
        // Slot 4 comes in filled: the engine puts a radius there, and it is read before the record
        // is answered.
        tunnelBridgeRadius = record.values[4];
        record.inTunnel = true;
        return true;
    }
    bool propagate(QJDaemonLocation&) override { return true; }
    bool getTunnelEndPointAssistance(double, QJGpsAssistant_Type::TunnelEndPositionAssistance& record) override {
        record.values[4] = 412; // altitude
        return true;
    }

    bool succeed = true;
    QJMapCrumb result;
    QJMapCrumb seen;
    int matches = 0;
    int dotAsked = 0;
    double tunnelBridgeRadius = 0;
};

class QJMapMatchingEngineTest : public pvtest::VirtualClockTest {
protected:
    // Each source of a coordinate gets its own number, so a test can tell which one was used: the
    // fix is at 46.0, the snap offset at 46.1, the full snap offset at 46.2 and the full snap at
    // 46.3.
    void SetUp() override {
        geometry = std::make_shared<QJFakeMapGeometry>();
        matcher = std::make_shared<FakeMatcher>(geometry, "particle");
        matcher->result.isUsable = true;
        matcher->result.rwSnapOffsetLatitude = 46.1;
        matcher->result.rwSnapOffsetLongitude = 6.1;
        matcher->result.rwFullSnapOffsetLatitude = 46.2;
        matcher->result.rwFullSnapOffsetLongitude = 6.2;
        matcher->result.fullSnapLatitude = 46.3;
        matcher->result.fullSnapLongitude = 6.3;
        matcher->result.fullSnapCourse = 33;
        matcher->result.snapCourse = 30;
        matcher->result.courseUncertainty = 4;
        matcher->result.horizontalUncertainty = 7;
        matcher->result.formOfWay = 2;
        matcher->result.functionalRoadClass = 5;
    }
    // The settings instance outlives the fixture, so a UseFullSnap left behind would turn on full
    // snap in later tests.
    void TearDown() override {
        QJDaemonSettings::instance()->remove("UseFullSnap");
        PVDevice::reload();
    }
    // Builds a new engine over the same geometry and matcher, which drops what the previous one
    // held, such as the country answer and the client flags. The sink counts records by kind; its
    // callbacks hold this fixture, so the engine must not outlive it.
    void makeEngine() {
        engine = std::make_unique<QJMapMatchingEngine>(nullptr, geometry, matcher);
        QJMapMatchingEngine::AssistantSink sink;
        sink.directionOfTravel = [this](const auto&) { ++dotSent; };
        sink.mapMatchedPosition = [this](const auto&) { ++positionSent; };
        sink.tunnelBridge = [this](const auto&) { ++tunnelBridgeSent; };
        engine->setAssistantSink(sink);
    }
    static QJDaemonLocation fix(int32_t type = kQJLocationTypeGPS, double speed = 10) {
        QJDaemonLocation l;
        l.coordinate = {46.0, 6.0};
        l.horizontalAccuracy = 20;
        l.course = 10;
        l.courseAccuracy = 12;
        l.speed = speed;
        l.timestamp = 700000000;
        l.type = type;
        return l;
    }
    // The argument is used as the name of an empty plist element, so it must be true or false. The
    // reload makes the device read the new files; an engine that has already asked keeps its
    // answer until that expires.
    void setCountry(const char* supports) {
        root.writeFile("etc/vantaged/device.plist",
                       "<plist version=\"1.0\"><dict><key>Answers</key><dict><key>CountryCode</key>"
                       "<string>ZZ</string></dict></dict></plist>");
        root.writeFile(
            "etc/vantaged/CountryConfiguration.plist",
            std::string("<plist version=\"1.0\"><dict><key>Countries</key><dict><key>ZZ</key><dict>"
                        "<key>SupportsTurnByTurn</key><") +
                supports + "/></dict></dict></dict></plist>");
        PVDevice::reload();
    }

    pvtest::TemporaryRoot root;
    std::shared_ptr<QJFakeMapGeometry> geometry;
    std::shared_ptr<FakeMatcher> matcher;
    std::unique_ptr<QJMapMatchingEngine> engine;
    int dotSent = 0, positionSent = 0, tunnelBridgeSent = 0;
};

TEST_F(QJMapMatchingEngineTest, CountryAnswerIsCachedFor1800Seconds) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    setCountry("false");
    makeEngine();
    QJDaemonLocation l = fix();
    QJDaemonLocationPrivate p;
    EXPECT_FALSE(engine->match(l, p));
    EXPECT_EQ(matcher->matches, 0);
    // Unary plus makes a temporary copy: the record is packed, and the macro could not bind a
    // reference to its field.
    EXPECT_EQ(+l.coordinate.latitude, 46.0);
    EXPECT_TRUE(capture.contains(",supportsTBTFeature,0"));
    setCountry("true");
    // The device now answers yes, but the engine holds the earlier no while its age is at most
    // 1800 s; the next step takes the age to 1800.1 s.
    clock.advance(1800);
    EXPECT_FALSE(engine->match(l, p)) << "exactly 1800 s later: the cached answer";
    EXPECT_TRUE(capture.contains("QJMM, calling match(),nav,0"));
    clock.advance(0.1);
    EXPECT_TRUE(engine->match(l, p)) << "a tenth of a second later it checks again";
    EXPECT_EQ(matcher->matches, 1);
}

TEST_F(QJMapMatchingEngineTest, ResultsWrittenBackByUsabilityAmbiguityRailAndFullSnap) {
    struct Case {
        const char* what;
        bool ambiguous, rail, fullSnapSwitch, fullSnapSetting;
        double latitude;
        double course;
        int32_t quality;
        double matchLatitude;
    } cases[] = {
        {"plain: the snap offset", false, false, false, false, 46.1, 30, 2, 46.3},
        {"full snap enabled", false, false, true, false, 46.2, 30, 2, 46.3},
        {"UseFullSnap set", false, false, false, true, 46.2, 30, 2, 46.3},
        {"ambiguous keeps the fix", true, false, true, false, 46.0, 10, 3, 46.3},
        {"railway: no match record", false, true, false, false, 46.1, 30, 1, 0},
    };
    for (const Case& c : cases) {
        if (c.fullSnapSetting)
            QJDaemonSettings::instance()->set("UseFullSnap", true);
        else
            QJDaemonSettings::instance()->remove("UseFullSnap");
        matcher->result.isAmbiguous = c.ambiguous;
        matcher->result.isRail = c.rail;
        makeEngine();
        engine->setFullSnapEnabled(c.fullSnapSwitch);
        QJDaemonLocation l = fix();
        QJDaemonLocationPrivate p;
        ASSERT_TRUE(engine->match(l, p)) << c.what;
        // Ambiguity wins over full snap: with both set, position, course and horizontal accuracy
        // stay at 46.0, 10 and 20, while the course accuracy still becomes 4.
        EXPECT_EQ(+l.coordinate.latitude, c.latitude) << c.what;
        EXPECT_EQ(+l.course, c.course) << c.what;
        EXPECT_EQ(+l.courseAccuracy, 4) << c.what << ": course accuracy always taken";
        EXPECT_EQ(+l.horizontalAccuracy, c.ambiguous ? 20 : 7) << c.what;
        EXPECT_EQ(p.preMatchCourse, 10) << c.what;
        EXPECT_EQ(p.preMatchCourseAccuracy, 12) << c.what;
        EXPECT_EQ(p.matchQuality, c.quality) << c.what;
        // The match record takes the full snap, 46.3, whichever coordinate the fix received. A
        // railway match leaves it and the road class at 0.
        EXPECT_EQ(p.matchCoordinate.latitude, c.matchLatitude) << c.what;
        EXPECT_EQ(p.matchRoadClass, c.rail ? 0 : 5) << c.what;
    }
}

TEST_F(QJMapMatchingEngineTest, FailuresLeaveTheFixAndTheCrumbIsFilledFromIt) {
    makeEngine();
    QJMotionActivity walking;
    walking.type = QJMotionActivity::kTypeWalking;
    engine->updateMotion(5, walking);
    // A quality report counts for less than 60 s: at 59 s before the fix this one favours GNSS,
    // and the one at 60 s further down does not.
    engine->updateGpsSignalQuality(2, 700000000 - 59);
    QJDaemonLocation l = fix();
    QJDaemonLocationPrivate p;
    p.timestampGps = 123;
    p.horzUncSemiMaj = 9;
    p.horzUncSemiMin = 4;
    p.horzUncSemiMajAz = 0;
    p.gnssContinuity = 3;
    // A failed shift ends the match before the matcher is asked, so its counter stays at 0.
    geometry->failShift = true;
    EXPECT_FALSE(engine->match(l, p));
    EXPECT_EQ(matcher->matches, 0);
    geometry->failShift = false;
    matcher->succeed = false;
    EXPECT_FALSE(engine->match(l, p));
    // The fix is untouched after both failures, although the pre-match course has been noted in
    // the private part.
    EXPECT_EQ(l, fix());
    EXPECT_EQ(p.preMatchCourse, 10);
    // A reference, not a copy: the match with the Wi-Fi fix below overwrites it, so these checks
    // have to come first.
    const QJMapCrumb& crumb = matcher->seen;
    EXPECT_EQ(crumb.time, 123);
    EXPECT_EQ(crumb.rwLatitude, 46.0);
    // Filled from the fix beforehand, so an output the matcher does not set keeps the fix's
    // position and not 0.
    EXPECT_EQ(crumb.rwSnapOffsetLongitude, 6.0);
    EXPECT_TRUE(crumb.favorGps);
    EXPECT_EQ(crumb.ellipseA95, 9);
    EXPECT_EQ(crumb.ellipseTheta, 0);
    EXPECT_EQ(crumb.gnssContinuity, 3);
    EXPECT_EQ(crumb.activityType, QJMotionActivity::kTypeWalking);

    // A Wi-Fi fix uses its own time stamp, an old signal report no longer favours GNSS.
    engine->updateGpsSignalQuality(2, 700000000 - 60);
    l.type = 4;
    engine->match(l, p);
    EXPECT_EQ(matcher->seen.time, 700000000);
    EXPECT_FALSE(matcher->seen.favorGps);
}

// Here direction of travel and position need a GNSS fix below 18 m/s; tunnel and bridge records
// have no such speed limit and also go out for accessory fixes. The radius is the fix's accuracy
// held between 50 and 100: 20 gives 50, 75 stays, 250 gives 100.
TEST_F(QJMapMatchingEngineTest, AssistanceBySpeedTypeAndClients) {
    struct Case {
        const char* what;
        int32_t type;
        double speed;
        double accuracy;
        int dot, tunnelBridge;
        double radius;
    } cases[] = {
        {"GNSS below 18 m/s", kQJLocationTypeGPS, 17.9, 20, 1, 1, 50},
        {"at 18 m/s only on group A or B hardware", kQJLocationTypeGPS, 18, 250, 0, 1, 100},
        {"accessory: tunnel/bridge only", kQJLocationTypeAccessory, 5, 75, 0, 1, 75},
        {"coarse GNSS", kQJLocationTypeGPSCoarse, 5, 20, 1, 1, 50},
        {"Wi-Fi: nothing", 4, 5, 20, 0, 0, 0},
    };
    // Keeps the fix's own accuracy. The fixture's usual 7 would replace it and could hide the
    // different radii behind the lower limit of 50.
    matcher->result.horizontalUncertainty = -1;
    for (const Case& c : cases) {
        makeEngine();
        dotSent = positionSent = tunnelBridgeSent = 0;
        matcher->tunnelBridgeRadius = 0;
        for (int n : {0, 1, 2, 4, 5})
            engine->setGpsAssistantHasClients(n, true);
        // Kind 2 was switched on just above, yet the engine does not report a client for it.
        EXPECT_FALSE(engine->assistantHasClients(2));
        QJDaemonLocation l = fix(c.type, c.speed);
        l.horizontalAccuracy = c.accuracy;
        QJDaemonLocationPrivate p;
        ASSERT_TRUE(engine->match(l, p)) << c.what;
        EXPECT_EQ(dotSent, c.dot) << c.what;
        EXPECT_EQ(positionSent, c.dot) << c.what;
        EXPECT_EQ(tunnelBridgeSent, c.tunnelBridge) << c.what;
        EXPECT_EQ(matcher->tunnelBridgeRadius, c.radius) << c.what;
    }
    // Without clients nothing is asked.
    makeEngine();
    // The other two counters are already 0 because the Wi-Fi row ran last and sent nothing; a row
    // added after it would need them reset here.
    dotSent = 0;
    QJDaemonLocation l = fix();
    QJDaemonLocationPrivate p;
    engine->match(l, p);
    EXPECT_EQ(dotSent + positionSent + tunnelBridgeSent, 0);
}

TEST_F(QJMapMatchingEngineTest, ControlsReachGeometryAndMatcher) {
    makeEngine();
    engine->enable();
    engine->reset();
    engine->disable();
    EXPECT_EQ(geometry->journal, (std::vector<std::string>{"enable", "clearCache", "disable"}));
    engine->setForceNetworkUsage(true);
    engine->setDisallowNetworkUsage(true);
    EXPECT_FALSE(geometry->networkAllowed);
    engine->setRouteHint({4, 5});
    EXPECT_EQ(matcher->routeHint(), (std::vector<int64_t>{4, 5}));
    EXPECT_EQ(matcher->routeHintTime(), clock.absoluteTime());
    engine->setVerbose(true);
    EXPECT_TRUE(matcher->verbose());

    QJMotionActivity still;
    still.type = QJMotionActivity::kTypeStatic;
    engine->updateMotion(10, still);
    engine->updateMotion(20, still);
    // The second static report does not move the time: it marks when standing still began, 10 and
    // not 20.
    EXPECT_EQ(engine->staticSetAt(), 10);
    QJDaemonLocation l = fix();
    // The fake's propagate returns true, so the refusal comes from the engine.
    EXPECT_FALSE(engine->propagateCoordinates(l)) << "static: propagation stops";
}

TEST(QJMapMatchingEngineDeathTest, NoGeometryEndsTheProcess) {
    EXPECT_DEATH(QJMapMatchingEngine(nullptr, nullptr), "assertion failure in QJMapMatchingEngine");
}

// The records reach the GPS assistant of the engine's universe through its service, kind by kind as the
// assistant's clients want them; without the service (no universe) the engine sends nothing and goes on.
struct HeardRecords {
    std::mutex mutex;
    std::vector<std::pair<int32_t, QJGpsAssistant_Type::NotificationData>> items;
    std::vector<std::pair<int32_t, QJGpsAssistant_Type::NotificationData>> take() {
        // Drained before the lock is taken: the callback needs the same mutex, so waiting for it
        // with the lock held would never end. The exchange leaves the list empty, so the next
        // take() returns only newer records.
        pvtest::drain();
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(items, {});
    }
};

// The context is the HeardRecords given to Client::create, so it has to outlive the client. Both
// arguments are references and are copied into the list.
void onHeardRecord(int, const int32_t& n, const QJGpsAssistant_Type::NotificationData& data, void* context) {
    auto* heard = static_cast<HeardRecords*>(context);
    std::lock_guard<std::mutex> lock(heard->mutex);
    heard->items.push_back({n, data});
}

TEST_F(QJMapMatchingEngineTest, RecordsReachTheGpsAssistantServiceForTheKindsWithClients) {
    using namespace QJGpsAssistant_Type;
    QJGpsAssistantAdapter::registerServiceClass();
    auto silo = QJDispatchSilo::create("QJMapMatchingEngineAssistant.test");
    auto vendor = QJServiceVendor::create();
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
    HeardRecords heard;
    std::unique_ptr<Client> client;
    silo->sync([&] {
        client = Client::create(&onHeardRecord, &heard, universe);
        for (Notification n : {kNotificationDirectionOfTravel, kNotificationTunnelBridge,
                               kNotificationTunnelEndPosition})
            client->registerForNotification(n);
    });
    pvtest::drain();
    // Hides the fixture's engine of the same name. No sink is set, so records take the way through
    // the service.
    QJMapMatchingEngine engine(universe, geometry, matcher);
    // What the assistant told the filter controller: everything but the position has a client.
    for (int n : {0, 4, 5})
        engine.setGpsAssistantHasClients(n, true);
    QJDaemonLocation l = fix();
    // Comes back as the index of the tunnel end record.
    l.referenceFrame = 2;
    QJDaemonLocationPrivate p;
    silo->sync([&] {
        ASSERT_TRUE(engine.match(l, p));
        ASSERT_TRUE(engine.propagateCoordinates(l));
    });
    auto items = heard.take();
    // Two records from match(), tunnel/bridge before direction of travel, then the tunnel end from
    // propagateCoordinates(). The position is missing because its kind, 1, was not switched on.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].first, kNotificationTunnelBridge);
    EXPECT_TRUE(items[0].second.as<TunnelBridgeAssistance>().inTunnel);
    EXPECT_EQ(items[1].first, kNotificationDirectionOfTravel);
    EXPECT_EQ(items[1].second.as<DirectionOfTravelAssistance>().azimuth, 42);
    EXPECT_EQ(items[2].first, kNotificationTunnelEndPosition);
    EXPECT_EQ(items[2].second.as<TunnelEndPositionAssistance>().values[4], 412);
    EXPECT_EQ(items[2].second.as<TunnelEndPositionAssistance>().index, 2);

    // No universe: no service to send to, the match goes on.
    QJMapMatchingEngine alone(nullptr, geometry, matcher);
    alone.setGpsAssistantHasClients(0, true);
    QJDaemonLocation m = fix();
    EXPECT_TRUE(alone.match(m, p));
    EXPECT_TRUE(heard.take().empty());

    // Released on the silo it was created on and drained before the services retire, so no late
    // record reaches heard after it has gone.
    silo->sync([&] { client.reset(); });
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
}

} // namespace

// The particle matcher over the fixture town, called twice a second: along the Grand-Rue and then
// through the Tunnel du Mont, where the fixes are propagated between matches, towards its one way out
// (the Route du Col). However often the engine is called, the receiver hears of the road ahead and of
// the tunnel's exit at most once per 0.9 s.
TEST(QJMapMatchingEngineCadence, DirectionOfTravelAndTunnelEndPointAtMostOncePer0_9Seconds) {
    pvsim::MapData::reset();
    {
        // The inner block ends the engine and the geometry before the simulated map data is reset
        // below.
        auto geometry = std::make_shared<QJGeoMapFeatureAccessGeometry>();
        QJMapMatchingEngine engine(nullptr, geometry, std::make_shared<QJParticleMapMatcher>(geometry, "particle"));
        // The callbacks log this variable as the time of a record, so it has to be set before each
        // call into the engine.
        double now = 0;
        std::vector<double> dots, endPoints;
        QJMapMatchingEngine::AssistantSink sink;
        sink.directionOfTravel = [&](const auto&) { dots.push_back(now); };
        sink.tunnelEndPoint = [&](const auto&) { endPoints.push_back(now); };
        engine.setAssistantSink(sink);
        engine.setGpsAssistantHasClients(0, true);
        engine.setGpsAssistantHasClients(5, true);
        // A fixed seed repeats the same noise in each run, with a spread of 3 m north and east.
        std::mt19937 noise(11);
        std::normal_distribution<double> metres(0, 3);
        QJDistanceCalc calc;
        // A GNSS fix t seconds after `start`, heading east at 12 m/s along the latitude of `from`.
        auto fixAt = [&](double latitude, double longitude, double start, double t) {
            QJDaemonLocation l;
            // The fix record is packed: the offset is computed into locals first.
            double lat = 0, lon = 0, alt = 0;
            calc.offsetToCoordinate(lat, lon, alt, latitude, longitude, 0, metres(noise), 12.0 * t + metres(noise), 0);
            l.coordinate.latitude = lat;
            l.coordinate.longitude = lon;
            l.horizontalAccuracy = 8;
            l.speed = 12;
            l.speedAccuracy = 1;
            l.course = 90;
            l.courseAccuracy = 8;
            l.timestamp = start + t;
            l.type = kQJLocationTypeGPS;
            return l;
        };
        auto expectSpaced = [](const std::vector<double>& times, const char* what) {
            // Passes for a list with fewer than two entries, hence the count checks before it.
            for (size_t i = 1; i < times.size(); ++i)
                EXPECT_GE(times[i] - times[i - 1], 0.9) << what << " at " << times[i];
        };
        // 80 calls half a second apart cover 39.5 s and about 474 m. On that grid the closest
        // spacing that passes is 1.0 s.
        for (int i = 0; i < 80; ++i) {
            QJDaemonLocation l = fixAt(46.6040, 6.7015, 1000, 0.5 * i);
            QJDaemonLocationPrivate p;
            now = l.timestamp;
            engine.match(l, p);
        }
        EXPECT_GT(dots.size(), 5u) << "on a clear road the receiver hears of the road ahead";
        expectSpaced(dots, "direction of travel");
        // Into the tunnel: a match every second, and a propagated fix every 0.25 s between them.
        for (int i = 0; i < 34; ++i) {
            // Time does not run backwards: even i matches at whole seconds, odd i only adds
            // propagated fixes. For i = 1 these are at 0.75 and 1.0 s, and i = 2 then matches at
            // 1.0 s.
            const double t = 0.5 * i;
            QJDaemonLocation l = fixAt(46.6070, 6.7062, 2000, t);
            now = l.timestamp;
            if (i % 2 == 0) {
                QJDaemonLocationPrivate p;
                engine.match(l, p);
            }
            for (double dt : {0.25, 0.5}) {
                QJDaemonLocation propagated = fixAt(46.6070, 6.7062, 2000, t + dt);
                now = propagated.timestamp;
                engine.propagateCoordinates(propagated);
            }
        }
        EXPECT_GT(endPoints.size(), 3u) << "the exit is offered in the tunnel";
        expectSpaced(endPoints, "tunnel end point");
        expectSpaced(dots, "direction of travel");
    }
    pvsim::MapData::reset();
    pvtest::drain();
}
