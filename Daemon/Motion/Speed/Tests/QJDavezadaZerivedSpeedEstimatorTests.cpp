#include "Daemon/Motion/Speed/QJDavezadaZerivedSpeedEstimator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

using Estimator = QJDavezadaZerivedSpeedEstimator;

struct Recorded {
    std::mutex lock;
    std::vector<std::pair<std::string, PVDictionaryRef>> events;
    std::vector<uint32_t> metrics;
    int scans = 0;
    bool suppress = false;
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (auto& e : events)
            out.push_back(e.first);
        events.clear();
        return out;
    }
};

class RecordingExternal : public Estimator::External {
public:
    explicit RecordingExternal(Recorded& r) : fRecorded(r) {}
    void sendAnalyticsEvent(const std::string& name, const PVDictionaryRef& payload) override {
        std::lock_guard<std::mutex> g(fRecorded.lock);
        fRecorded.events.push_back({name, payload});
    }
    void postSimpleMetric(uint32_t metric) override {
        std::lock_guard<std::mutex> g(fRecorded.lock);
        fRecorded.metrics.push_back(metric);
    }
    void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& request) override {
        EXPECT_EQ(request.getType(), QJWifiLocationUpdateRequest::kTypeClientUpdate);
        std::lock_guard<std::mutex> g(fRecorded.lock);
        ++fRecorded.scans;
    }
    bool fetchVehicularFalsePositiveSuppressionStatus(const QJMotionActivity&,
                                                      std::function<void(bool)> reply) override {
        reply(fRecorded.suppress);
        return true;
    }

private:
    Recorded& fRecorded;
};

constexpr QJClientLocationCoordinate kOrigin{47.0, 8.0};

class QJDavezadaZerivedSpeedEstimatorTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        Estimator::setSupportedForTesting([] { return true; });
        fSilo->sync([&] {
            fEstimator = Estimator::create(fUniverse, std::make_unique<RecordingExternal>(fRecorded));
        });
        ASSERT_TRUE(fEstimator);
    }
    void TearDown() override {
        fSilo->sync([&] { fEstimator.reset(); });
        pvtest::drain();
        Estimator::setSupportedForTesting(nullptr);
    }
    template <class F> auto on(F&& f) {
        decltype(f(*fEstimator)) result{};
        fSilo->sync([&] { result = f(*fEstimator); });
        return result;
    }
    // A fix northMetres north of the origin, at time t (seconds from the test's start).
    QJDaemonLocation fix(double northMetres, double t, double accuracy = 30,
                         int32_t type = kQJLocationTypeWifi) {
        QJDaemonLocation l;
        l.coordinate = {kOrigin.latitude + northMetres / 111195.0, kOrigin.longitude};
        l.horizontalAccuracy = accuracy;
        l.timestamp = fStart + t;
        l.type = type;
        return l;
    }
    bool feed(const QJDaemonLocation& l) {
        return on([&](Estimator& e) { return e.feedLocation(l); });
    }
    // Moves the clock to t seconds from the start.
    void at(double t) {
        clock.advance(fStart + t - clock.absoluteTime());
        pvtest::drain();
    }
    double speed() {
        return on([](Estimator& e) { return e.currentEstimate().speed; });
    }
    void activity(int32_t type, double start, uint32_t hints) {
        QJMotionActivity a;
        a.type = static_cast<QJMotionActivity::Type>(type);
        a.startTime = start;
        a.hints = hints;
        on([&](Estimator& e) {
            e.handleMotionStateNotification(a);
            return 0;
        });
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("DerivedSpeedSilo");
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    Recorded fRecorded;
    std::unique_ptr<Estimator> fEstimator;
    double fStart = clock.absoluteTime();
};

} // namespace

// Two fixes 61 s and about 1000 m apart, 30 m accurate: 42.43 m of uncertainty and a conservative speed
// near 15.70 m/s. The first vehicular observation waits for confirmation; one 80 s after the reference is
// accepted.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, AVehicularSpeedIsConfirmedFifteenSecondsLater) {
    pvtest::LogCapture log;
    EXPECT_FALSE(feed(fix(0, 0)));
    EXPECT_TRUE(log.contains("VEHICULAR: first qualifying location"));
    at(61);
    const QJDaemonLocation second = fix(1000, 61);
    EXPECT_FALSE(feed(second));
    const double d = QJDistanceCalc::distanceBetween(fix(0, 0).coordinate, second.coordinate);
    EXPECT_NEAR(d, 1000, 1);
    EXPECT_NEAR((d - std::sqrt(2 * 30.0 * 30)) / 61, 15.70, 0.02);
    EXPECT_TRUE(log.contains("VEHICULAR: vehicular speed detected, consecutive observations, 0"));
    EXPECT_EQ(speed(), -1);
    EXPECT_EQ(on([](Estimator& e) { return e.scanTimerFireTime(); }), clock.absoluteTime() + 15);
    EXPECT_EQ(on([](Estimator& e) { return e.prevLoc()->timestamp; }), fStart);

    at(76);
    EXPECT_EQ(fRecorded.scans, 1);
    at(80);
    const QJDaemonLocation third = fix(1300, 80);
    EXPECT_TRUE(feed(third));
    EXPECT_DOUBLE_EQ(speed(), QJDistanceCalc::distanceBetween(fix(0, 0).coordinate, third.coordinate) / 80);
    EXPECT_EQ(on([](Estimator& e) { return e.currentEstimate().timestamp; }), +third.timestamp);
    EXPECT_NEAR(on([](Estimator& e) { return e.currentEstimate().uncertainty; }), 42.43 / 80, 0.001);
    EXPECT_EQ(on([](Estimator& e) { return e.scanTimerFireTime(); }), std::numeric_limits<double>::max());
    EXPECT_EQ(on([](Estimator& e) { return e.prevLoc()->timestamp; }), +third.timestamp);
}

// Each case starts from a reference fix R at time T with a valid estimate (100 m in 100 s).
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, WhichFixesQualify) {
    struct Case {
        const char* name;
        double fixTime, clockTime; // seconds after T
        double accuracy;
        int32_t type;
        bool keepsEstimate;
        double referenceTime; // seconds after T
    } cases[] = {
        {"GNSS fix", 10, 10, 5, kQJLocationTypeGPS, true, 0},
        {"out of order", -10, 10, 30, kQJLocationTypeWifi, true, 0},
        {"same time", 0, 10, 30, kQJLocationTypeWifi, true, 0},
        {"59 s later", 59, 59, 30, kQJLocationTypeWifi, false, 0},
        {"151 m accurate", 70, 70, 151, kQJLocationTypeWifi, false, 0},
        {"accuracy not a number", 70, 70, std::nan(""), kQJLocationTypeWifi, false, 0},
        {"181 s old", 70, 251, 30, kQJLocationTypeWifi, false, 0},
        {"241 s after the reference", 241, 241, 30, kQJLocationTypeWifi, false, 241},
    };
    double base = 0;
    for (const Case& c : cases) {
        fSilo->sync([&] {
            fEstimator = Estimator::create(fUniverse, std::make_unique<RecordingExternal>(fRecorded));
        });
        at(base);
        feed(fix(0, base));
        const double t = base + 100;
        at(t);
        ASSERT_TRUE(feed(fix(100, t, 10))) << c.name;
        EXPECT_NEAR(speed(), 1.0, 0.01) << c.name;
        at(t + c.clockTime);
        EXPECT_FALSE(feed(fix(900, t + c.fixTime, c.accuracy, c.type))) << c.name;
        EXPECT_EQ(speed() > 0, c.keepsEstimate) << c.name;
        EXPECT_EQ(on([](Estimator& e) { return e.prevLoc()->timestamp; }), fStart + t + c.referenceTime)
            << c.name;
        if (c.type == kQJLocationTypeGPS) {
            EXPECT_TRUE(on([](Estimator& e) { return e.hintsAvailable(); }) & QJMotionActivity::kHintGps);
        }
        base = t + c.clockTime + 1000;
    }
}

// Conservative speeds (distance less both accuracies, over the time) above 45 m/s are outliers.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, OutliersAboveFortyFiveMetresPerSecond) {
    pvtest::LogCapture log;
    const double uncertainty = std::sqrt(2 * 10.0 * 10);
    for (double conservative : {46.0, 45.05, 44.95}) {
        fSilo->sync([&] {
            fEstimator = Estimator::create(fUniverse, std::make_unique<RecordingExternal>(fRecorded));
        });
        const double t0 = clock.absoluteTime() - fStart;
        feed(fix(0, t0, 10));
        at(t0 + 100);
        // Metres north for the wanted distance, by the same distance computation.
        const double metres =
            (conservative * 100 + uncertainty) *
            (100 / QJDistanceCalc::distanceBetween(fix(0, 0).coordinate, fix(100, 0).coordinate));
        log.clear();
        EXPECT_FALSE(feed(fix(metres, t0 + 100, 10)));
        EXPECT_EQ(log.contains("VEHICULAR: outlier"), conservative > 45) << conservative;
        EXPECT_EQ(log.contains("VEHICULAR: vehicular speed detected"), conservative <= 45) << conservative;
        at(t0 + 1000);
    }
}

// An episode that began before any non-vehicular activity was seen is measured but not reported; later
// ones report the first-seen latency of each hint.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, VehicularEpisodesReportHintLatencies) {
    constexpr int32_t kAutomotive = QJMotionActivity::kTypeDriving;
    constexpr int32_t kWalking = QJMotionActivity::kTypeWalking;
    activity(kAutomotive, 1000, QJMotionActivity::kHintMotion);
    activity(kWalking, 1300, 0);
    EXPECT_TRUE(fRecorded.names().empty());

    activity(kAutomotive, 1400, 0);
    EXPECT_EQ(on([](Estimator& e) { return e.sequentialVehicularIndex(); }),
              1); // within 180 s of the last end
    activity(kAutomotive, 1430, QJMotionActivity::kHintBaseband | QJMotionActivity::kHintBluetooth);
    activity(kAutomotive, 1500, QJMotionActivity::kHintMotion | QJMotionActivity::kHintBluetooth);
    activity(kAutomotive, 1560, QJMotionActivity::kHintBluetooth);
    activity(kWalking, 1800, 0);
    auto events = fRecorded.events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "com.veltrix.carexperience.detectionLatency");
    auto value = [&](const char* key) {
        double v = -99;
        auto n = events[0].second->valueForKeyAs<PVNumber>(key);
        if (n)
            n->getDouble(v);
        return n ? v : -99;
    };
    EXPECT_EQ(value("duration"), 400);
    EXPECT_EQ(value("baseband"), 30);
    EXPECT_EQ(value("bt"), 30);
    EXPECT_EQ(value("accel"), 100);
    EXPECT_EQ(value("gps"), -99);
    EXPECT_EQ(value("accelWifi"), 100);
    EXPECT_EQ(value("accelBaseband"), 30);
    EXPECT_EQ(value("countMotionExitsWithBT"), 1);
    EXPECT_EQ(value("hintsDetected"), 1 + 4 + 16);
    EXPECT_EQ(value("hintsAvailable"), 21);
    EXPECT_EQ(on([](Estimator& e) { return e.vehicularStartTime(); }), 0);
}

// On internal builds the episode also goes, as a diagnostic log of type "212", to the platform's
// submission directory; elsewhere nothing is written there.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, InternalBuildsSubmitTheEpisodeAsADiagnosticLog) {
    auto submitted = [] {
        std::vector<std::string> paths;
        std::error_code error;
        for (const auto& e : std::filesystem::directory_iterator(PVDiagnosticLog::submissionDirectory(), error))
            paths.push_back(e.path().string());
        return paths;
    };
    for (bool internal : {false, true}) {
        SCOPED_TRACE(internal);
        pvtest::writeDeviceProfile(
            fRoot, PVDictionary::create({{"Answers", PVDictionary::create(
                                                         {{"InternalBuild", PVBoolean::create(internal)}})}}));
        QJPlatformInfo::resetCachesForTesting();
        const double base = internal ? 10000 : 5000;
        activity(QJMotionActivity::kTypeWalking, base, 0);
        activity(QJMotionActivity::kTypeDriving, base + 100, QJMotionActivity::kHintMotion);
        activity(QJMotionActivity::kTypeDriving, base + 130,
                 QJMotionActivity::kHintMotion | QJMotionActivity::kHintBluetooth);
        activity(QJMotionActivity::kTypeWalking, base + 400, 0);
        const std::vector<std::string> paths = submitted();
        if (!internal) {
            EXPECT_TRUE(paths.empty());
            continue;
        }
        ASSERT_EQ(paths.size(), 1u);
        EXPECT_EQ(std::filesystem::path(paths[0]).filename().string().rfind("VehicleConnection_NOT_A_CRASH_212_", 0),
                  0u);
        std::ifstream in(paths[0]);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto entry = PVCast<PVDictionary>(PVJSONCreateWithText(text));
        ASSERT_TRUE(entry) << text;
        EXPECT_EQ(entry->count(), 11u);
        auto value = [&](const char* key) {
            auto v = entry->valueForKeyAs<PVString>(key);
            return v ? v->str() : std::string("(none)");
        };
        EXPECT_EQ(value("accelLatency"), "0.000000");
        EXPECT_EQ(value("btLatency"), "30.000000");
        EXPECT_EQ(value("gpsLatency"), "-1.000000");
        EXPECT_EQ(value("basebandLatency"), "-1.000000");
        EXPECT_EQ(value("wifiLatency"), "-1.000000");
        EXPECT_EQ(value("vehicularDuration"), "300.000000");
        EXPECT_EQ(value("motionExitsWithBTCount"), "0");
        EXPECT_EQ(value("sequentialVehicularIndex"), "0");
        for (const char* key : {"exitFromNoHints", "exitFromLastBTHint", "BTHintFromLastMotionHintDuration"})
            EXPECT_NE(value(key), "(none)") << key;
    }
    QJPlatformInfo::resetCachesForTesting();
}

TEST_F(QJDavezadaZerivedSpeedEstimatorTests, FalseDetectionsAreCountedPerHint) {
    fRecorded.suppress = true;
    activity(QJMotionActivity::kTypeDriving, 1000,
             QJMotionActivity::kHintBaseband | QJMotionActivity::kHintWifi);
    EXPECT_EQ(fRecorded.names(),
              (std::vector<std::string>{"com.veltrix.carexperience.falseDetection.all",
                                        "com.veltrix.carexperience.falseDetection.baseband",
                                        "com.veltrix.carexperience.falseDetection.all",
                                        "com.veltrix.carexperience.falseDetection.wifi"}));
    EXPECT_EQ(fRecorded.metrics, std::vector<uint32_t>{0x630000});
    on([](Estimator& e) {
        e.submitFalseDetectionMetricsWithType(3);
        return 0;
    });
    EXPECT_EQ(fRecorded.names(), std::vector<std::string>{"com.veltrix.carexperience.falseDetection.all"});
}

TEST_F(QJDavezadaZerivedSpeedEstimatorTests, TheScanCacheIsHeldWhileNotAssociated) {
    EXPECT_TRUE(on([](Estimator& e) { return e.wsbClientActive(); }));
    QJWifiService_Type::NotificationData associated;
    associated.associatedState = QJWifiService_Type::AccessPoint{};
    on([&](Estimator& e) {
        associated.associatedState->fChannel = 6;
        e.onWifiServiceNotification(QJWifiService_Type::kNotificationLinkStatus, associated);
        return 0;
    });
    EXPECT_FALSE(on([](Estimator& e) { return e.wsbClientActive(); }));
    on([&](Estimator& e) {
        e.onWifiServiceNotification(QJWifiService_Type::kNotificationLinkStatus,
                                    QJWifiService_Type::NotificationData{});
        return 0;
    });
    EXPECT_TRUE(on([](Estimator& e) { return e.wsbClientActive(); }));
}

TEST(QJDavezadaZerivedSpeedEstimatorSupport, NotOnTheWatch) {
    Estimator::setSupportedForTesting([] { return false; });
    auto silo = QJDispatchSilo::create("DerivedSpeedSupportSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    EXPECT_EQ(Estimator::create(universe), nullptr);
    Estimator::setSupportedForTesting(nullptr);
}
