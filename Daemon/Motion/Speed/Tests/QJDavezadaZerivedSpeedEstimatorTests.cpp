/*
 * Checks a speed estimator that works from pairs of location fixes and from motion activities, by
 * driving it under a virtual clock and looking at its estimate, timer, logs, events and scan
 * requests. One fixture hands the estimator a recording external, so its output lands in a shared
 * record; the other creates it without one and registers service doubles that answer from their
 * own silos. Both fixtures create, call and destroy the estimator on its silo. Tests move the
 * clock and then drain, so that timers and queued work have run before anything is checked. The
 * support hook and the installed switch outlast a test, so teardown puts them back.
 */
#include "Daemon/Motion/Speed/QJDavezadaZerivedSpeedEstimator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Positioning/Wifi1/Logic/QJWifiLocationUpdateRequest.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderProtocol.h"
#include "Daemon/Shared/Context/QJMotionStateProtocol.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVString.h"
#include "Platform/DiagnosticLog/PVDiagnosticLog.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/PVPlatformStatistics.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace {

using Estimator = QJDavezadaZerivedSpeedEstimator;

// Collects what the estimator sends out through its external. The fixture owns it and the external
// keeps only a reference, so it has to outlive the estimator.
struct Recorded {
    std::mutex lock;
    std::vector<std::pair<std::string, PVDictionaryRef>> events;
    std::vector<uint32_t> metrics;
    int scans = 0;
    bool suppress = false;
    // Reading the names also empties the list, so a second call returns only what arrived since
    // the first. A test that needs the payloads has to copy events instead of calling this.
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> out;
        for (auto& e : events)
            out.push_back(e.first);
        events.clear();
        return out;
    }
};

// Stands in for the estimator's outside connections. Each call is written to the shared record or
// answered from it, so no service has to run for the tests that use it.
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
        // The request type is checked here, on arrival, because the record keeps only a count of
        // scans and not the requests themselves.
        EXPECT_EQ(request.getType(), QJWifiLocationUpdateRequest::kTypeClientUpdate);
        std::lock_guard<std::mutex> g(fRecorded.lock);
        ++fRecorded.scans;
    }
    bool fetchVehicularFalsePositiveSuppressionStatus(const QJMotionActivity&,
                                                      std::function<void(bool)> reply) override {
        // The reply is given before the call returns, so the false-detection events are already
        // recorded when activity() comes back and the test needs no drain.
        reply(fRecorded.suppress);
        return true;
    }

private:
    Recorded& fRecorded;
};

constexpr QJClientLocationCoordinate kOrigin{47.0, 8.0};

// Fixture for the tests that judge the estimator by its recorded output. Times for location fixes
// are seconds from fStart, while activity start times are plain numbers handed straight to the
// estimator; feeding an activity does not move the clock.
class QJDavezadaZerivedSpeedEstimatorTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJDaemonSettings::instance()->synchronize();
        // The hook is static and shared by the whole process. It must be set before create, which
        // returns null where the estimator is not supported.
        Estimator::setSupportedForTesting([] { return true; });
        fSilo->sync([&] {
            fEstimator = Estimator::create(fUniverse, std::make_unique<RecordingExternal>(fRecorded));
        });
        ASSERT_TRUE(fEstimator);
    }
    void TearDown() override {
        // The estimator goes away on its own silo, and the drain then lets work that is still
        // queued finish before the support hook is put back.
        fSilo->sync([&] { fEstimator.reset(); });
        pvtest::drain();
        Estimator::setSupportedForTesting(nullptr);
    }
    // Runs f on the silo and carries its result out. The result variable is value-initialised
    // before the call, so f must return a default-constructible type and cannot return void; that
    // is why callers with nothing to report return 0.
    template <class F> auto on(F&& f) {
        decltype(f(*fEstimator)) result{};
        fSilo->sync([&] { result = f(*fEstimator); });
        return result;
    }
    // A fix northMetres north of the origin, at time t (seconds from the test's start).
    QJDaemonLocation fix(double northMetres, double t, double accuracy = 30,
                         int32_t type = kQJLocationTypeWifi) {
        QJDaemonLocation l;
        // Only the latitude changes, at 111195 m to a degree, so 1000 m north is about 0.008993
        // degrees. The distance is approximate; a test that needs the exact figure asks
        // QJDistanceCalc for it, as the estimator's results are compared with that.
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
        // The argument is an absolute position on the test's time line, turned here into a step
        // from the current time: after at(61), at(76) advances by 15 s. Successive calls therefore
        // need rising times. The drain runs what became due, such as the scan timer.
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
    // The universe is built from fSilo, so fSilo has to be declared first; members are initialised
    // in the order of declaration.
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(fSilo, QJServiceVendor::create());
    // Declared before fEstimator, so it is destroyed after it. The external inside the estimator
    // refers to this record until the end.
    Recorded fRecorded;
    std::unique_ptr<Estimator> fEstimator;
    // Read once when the fixture is built. Every timestamp and clock position is an offset from
    // it, which keeps the tests independent of where the virtual clock starts.
    double fStart = clock.absoluteTime();
};

} // namespace

// Two fixes 61 s and about 1000 m apart, 30 m accurate: 42.43 m of uncertainty and a conservative speed
// near 15.70 m/s. The first vehicular observation waits for confirmation; one 80 s after the reference is
// accepted.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, AVehicularSpeedIsConfirmedFifteenSecondsLater) {
    pvtest::LogCapture log;
    // The first location has nothing to be compared with. It becomes the reference and yields no
    // estimate, hence false.
    EXPECT_FALSE(feed(fix(0, 0)));
    EXPECT_TRUE(log.contains("VEHICULAR: first qualifying location"));
    at(61);
    const QJDaemonLocation second = fix(1000, 61);
    EXPECT_FALSE(feed(second));
    // The conservative speed takes the combined accuracy off the distance before dividing:
    // sqrt(30² + 30²) = 42.43 m, so (1000 - 42.43) / 61 = 15.70 m/s.
    const double d = QJDistanceCalc::distanceBetween(fix(0, 0).coordinate, second.coordinate);
    EXPECT_NEAR(d, 1000, 1);
    EXPECT_NEAR((d - std::sqrt(2 * 30.0 * 30)) / 61, 15.70, 0.02);
    EXPECT_TRUE(log.contains("VEHICULAR: vehicular speed detected, consecutive observations, 0"));
    // A speed of -1 means that there is no estimate. The observation is only pending at this
    // point, so nothing is published yet.
    EXPECT_EQ(speed(), -1);
    // The pending observation arms a timer 15 s ahead, at second 61 + 15 = 76, to ask for a Wi-Fi
    // scan that could bring the confirming location.
    EXPECT_EQ(on([](Estimator& e) { return e.scanTimerFireTime(); }), clock.absoluteTime() + 15);
    // The reference is still the first location. The confirming one is measured from there too,
    // not from the pending one at second 61.
    EXPECT_EQ(on([](Estimator& e) { return e.prevLoc()->timestamp; }), fStart);

    at(76);
    EXPECT_EQ(fRecorded.scans, 1);
    at(80);
    const QJDaemonLocation third = fix(1300, 80);
    EXPECT_TRUE(feed(third));
    // The published speed is the plain distance over the time, 1300 / 80 = 16.25 m/s. The
    // accuracies are not taken off here; they appear separately as the uncertainty, 42.43 / 80 =
    // 0.53 m/s. The conservative speed serves only to classify the observation.
    EXPECT_DOUBLE_EQ(speed(), QJDistanceCalc::distanceBetween(fix(0, 0).coordinate, third.coordinate) / 80);
    // The unary plus yields a temporary copy of the value, so EXPECT_EQ, which takes its arguments
    // by reference, does not bind to the member itself.
    EXPECT_EQ(on([](Estimator& e) { return e.currentEstimate().timestamp; }), +third.timestamp);
    EXPECT_NEAR(on([](Estimator& e) { return e.currentEstimate().uncertainty; }), 42.43 / 80, 0.001);
    // The largest double means that the timer is not armed. Acceptance both cancels the extra scan
    // and moves the reference on to the accepted location.
    EXPECT_EQ(on([](Estimator& e) { return e.scanTimerFireTime(); }), std::numeric_limits<double>::max());
    EXPECT_EQ(on([](Estimator& e) { return e.prevLoc()->timestamp; }), +third.timestamp);
}

// Each case starts from a reference fix R at time T with a valid estimate (100 m in 100 s).
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, WhichFixesQualify) {
    // The location's own time and the clock are set apart, so that a location can be recent
    // against the reference and yet old on arrival: in the "181 s old" case it lies 70 s after T
    // but is fed at 251 s, which makes its age 251 - 70 = 181 s.
    struct Case {
        const char* name;
        double fixTime, clockTime; // seconds after T
        double accuracy;
        int32_t type;
        // Locations that are ignored outright (GNSS, out of order, same time) leave the estimate
        // alone. The others clear it, and of these only the one too far from the reference also
        // replaces the reference.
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
        // A new estimator for each case, so no reference, estimate or pending observation is
        // carried over. The new one is created before the assignment destroys the old one, and
        // both happen on the silo.
        fSilo->sync([&] {
            fEstimator = Estimator::create(fUniverse, std::make_unique<RecordingExternal>(fRecorded));
        });
        at(base);
        feed(fix(0, base));
        const double t = base + 100;
        at(t);
        // 100 m in 100 s gives 1 m/s. That is far below vehicular speed, so it is accepted at
        // once, without the confirmation that the first test goes through, and this location
        // becomes R.
        ASSERT_TRUE(feed(fix(100, t, 10))) << c.name;
        EXPECT_NEAR(speed(), 1.0, 0.01) << c.name;
        at(t + c.clockTime);
        EXPECT_FALSE(feed(fix(900, t + c.fixTime, c.accuracy, c.type))) << c.name;
        EXPECT_EQ(speed() > 0, c.keepsEstimate) << c.name;
        // A referenceTime of 0 says that R is still the reference; 241 says that the rejected
        // location has taken its place.
        EXPECT_EQ(on([](Estimator& e) { return e.prevLoc()->timestamp; }), fStart + t + c.referenceTime)
            << c.name;
        if (c.type == kQJLocationTypeGPS) {
            // A GNSS location is not used for speed, but it still shows that the GPS hint can be
            // had on this device.
            EXPECT_TRUE(on([](Estimator& e) { return e.hintsAvailable(); }) & QJMotionActivity::kHintGps);
        }
        // Leaves 1000 s between the cases, so the times of the next one are all later than those
        // of the last and the clock only moves forward.
        base = t + c.clockTime + 1000;
    }
}

// Conservative speeds (distance less both accuracies, over the time) above 45 m/s are outliers.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, OutliersAboveFortyFiveMetresPerSecond) {
    pvtest::LogCapture log;
    const double uncertainty = std::sqrt(2 * 10.0 * 10);
    // 45.05 and 44.95 sit close on either side of the limit, which would expose a wrong distance
    // or uncertainty that 46 alone would let through.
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
        // False for both outcomes: an outlier is dropped, and a speed within the limit is a first
        // vehicular observation that still waits for confirmation. Only the log tells them apart,
        // so it is cleared just before.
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
    // The estimator has seen no walking yet, so it cannot know when this drive really began. The
    // episode ends at 1300 without an event, but its end still counts for the sequential index
    // below.
    activity(kAutomotive, 1000, QJMotionActivity::kHintMotion);
    activity(kWalking, 1300, 0);
    EXPECT_TRUE(fRecorded.names().empty());

    // The new episode starts 1400 - 1300 = 100 s after the last one ended. Being within 180 s, it
    // continues the sequence and gets index 1. It starts with no hint, so every latency has to
    // come from a later update.
    activity(kAutomotive, 1400, 0);
    EXPECT_EQ(on([](Estimator& e) { return e.sequentialVehicularIndex(); }),
              1); // within 180 s of the last end
    activity(kAutomotive, 1430, QJMotionActivity::kHintBaseband | QJMotionActivity::kHintBluetooth);
    activity(kAutomotive, 1500, QJMotionActivity::kHintMotion | QJMotionActivity::kHintBluetooth);
    // The motion hint goes away while Bluetooth stays. This is the one motion exit that
    // countMotionExitsWithBT reports.
    activity(kAutomotive, 1560, QJMotionActivity::kHintBluetooth);
    activity(kWalking, 1800, 0);
    // Copied rather than read through names(), which would drop the payload that is needed below.
    auto events = fRecorded.events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "com.veltrix.carexperience.detectionLatency");
    // Gives -99 for a missing key, a value that no latency here can have. This keeps a hint that
    // was never seen apart from one seen at once, whose latency is 0.
    auto value = [&](const char* key) {
        double v = -99;
        auto n = events[0].second->valueForKeyAs<PVNumber>(key);
        if (n)
            n->getDouble(v);
        return n ? v : -99;
    };
    EXPECT_EQ(value("duration"), 400);
    // Latencies count from the episode's start at 1400 to the first sighting: baseband and
    // Bluetooth at 1430 give 30, motion at 1500 gives 100. Later sightings, such as Bluetooth at
    // 1500, change nothing.
    EXPECT_EQ(value("baseband"), 30);
    EXPECT_EQ(value("bt"), 30);
    EXPECT_EQ(value("accel"), 100);
    EXPECT_EQ(value("gps"), -99);
    // A combined latency is the smallest one among its hints that were seen. Wi-Fi never was, so
    // accelWifi is the 100 of motion alone; accelBaseband is min(100, 30) = 30.
    EXPECT_EQ(value("accelWifi"), 100);
    EXPECT_EQ(value("accelBaseband"), 30);
    EXPECT_EQ(value("countMotionExitsWithBT"), 1);
    // One bit for each hint seen during the episode: motion 1, baseband 4 and Bluetooth 16,
    // together 21.
    EXPECT_EQ(value("hintsDetected"), 1 + 4 + 16);
    EXPECT_EQ(value("hintsAvailable"), 21);
    // Zero means that no episode is running; the walking activity closed it and reset the
    // measures.
    EXPECT_EQ(on([](Estimator& e) { return e.vehicularStartTime(); }), 0);
}

// On internal builds the episode also goes, as a diagnostic log of type "212", to the platform's
// submission directory; elsewhere nothing is written there.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, InternalBuildsSubmitTheEpisodeAsADiagnosticLog) {
    // Lists the submission directory. With the error code, a directory that cannot be opened gives
    // an empty list instead of an exception, which is what a run that submitted nothing may leave
    // behind.
    auto submitted = [] {
        std::vector<std::string> paths;
        std::error_code error;
        for (const auto& e : std::filesystem::directory_iterator(PVDiagnosticLog::submissionDirectory(), error))
            paths.push_back(e.path().string());
        return paths;
    };
    for (bool internal : {false, true}) {
        SCOPED_TRACE(internal);
        // The profile has to be written before the caches are reset, or QJPlatformInfo could go on
        // answering with the build type of the previous round.
        pvtest::writeDeviceProfile(
            fRoot, PVDictionary::create({{"Answers", PVDictionary::create(
                                                         {{"InternalBuild", PVBoolean::create(internal)}})}}));
        QJPlatformInfo::resetCachesForTesting();
        // The rounds share one estimator. The first drive ends at 5400 and the second begins at
        // 10100, far more than 180 s later, so the sequential index stays 0.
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
        // rfind with position 0 can match only at the start, so this tests the prefix and leaves
        // the rest of the file name open.
        EXPECT_EQ(std::filesystem::path(paths[0]).filename().string().rfind("VehicleConnection_NOT_A_CRASH_212_", 0),
                  0u);
        std::ifstream in(paths[0]);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto entry = PVCast<PVDictionary>(PVJSONCreateWithText(text));
        ASSERT_TRUE(entry) << text;
        // Eight entries are compared by value below and three only for being there, which makes
        // 11. An entry added to the log has to be counted here as well.
        EXPECT_EQ(entry->count(), 11u);
        auto value = [&](const char* key) {
            auto v = entry->valueForKeyAs<PVString>(key);
            return v ? v->str() : std::string("(none)");
        };
        // The log holds its numbers as strings. A hint that was never seen is written as -1,
        // unlike in the analytics event, where its key is left out; 0 again means that the hint
        // was there from the start.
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
    // Drops the cached internal build type, so that it does not reach the tests that run after
    // this one.
    QJPlatformInfo::resetCachesForTesting();
}

// Every line of the estimator, its debug and info lines too, also goes to the legacy log; the latency
// event's line shows each entry of the event, "(null)" where the event has none.
TEST_F(QJDavezadaZerivedSpeedEstimatorTests, EveryLineAlsoGoesToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    feed(fix(0, 0)); // a Wi-Fi fix: Wi-Fi (8) becomes an available hint
    activity(QJMotionActivity::kTypeWalking, 900, 0);
    activity(QJMotionActivity::kTypeDriving, 1000, QJMotionActivity::kHintMotion);
    // The last hint is lost at 1050 and the drive ends at 1300, which gives the exitFromNoHints of
    // 250 expected below.
    activity(QJMotionActivity::kTypeDriving, 1050, 0);
    activity(QJMotionActivity::kTypeWalking, 1300, 0);
    // hintsAvailable is 29 because the Wi-Fi location adds 8 to the 21 that the estimator reports
    // without one. hintsDetected is 1, as only motion was seen during the drive. The combined
    // latencies are 0 although their other hints are "(null)", since motion alone decides them.
    const char* const lines[] = {
        "VEHICULAR: leeched location, lat 47.000000",
        "MotionState, ",
        "VEHICULAR: vehicularLastNoHintsTime, 1050.000000",
        "VEHICULAR: reset vehicular latency measures",
        "VEHICULAR: submitLatencyMetrics, accel, 0, gps, (null), baseband, (null), wifi, (null), bt, (null), "
        "accelWifi, 0, accelBaseband, 0, accelWifiBaseband, 0, accelWifiBasebandGPS, 0, "
        "exitFromNoHints, 250, durationExitFromLastBTHint, (null), durationBTHintFromLastMotionHint, (null), "
        "countMotionExitsWithBT, (null), sequentialVehicularIndex, 0, duration, 300, hintsAvailable, 29, "
        "hintsDetected, 1",
    };
    for (const char* line : lines)
        EXPECT_EQ(legacy.levelOf(line), 2) << line;
}

TEST_F(QJDavezadaZerivedSpeedEstimatorTests, FalseDetectionsAreCountedPerHint) {
    // Must be set before the activity, because the status is asked for when the episode begins.
    fRecorded.suppress = true;
    activity(QJMotionActivity::kTypeDriving, 1000,
             QJMotionActivity::kHintBaseband | QJMotionActivity::kHintWifi);
    // Each hint of the suppressed episode adds a pair, the total first and then its own event. Two
    // hints therefore count twice under "all".
    EXPECT_EQ(fRecorded.names(),
              (std::vector<std::string>{"com.veltrix.carexperience.falseDetection.all",
                                        "com.veltrix.carexperience.falseDetection.baseband",
                                        "com.veltrix.carexperience.falseDetection.all",
                                        "com.veltrix.carexperience.falseDetection.wifi"}));
    // Two hints, but a single metric: only baseband has one. The list is not emptied by names(),
    // so this covers everything posted since the test began.
    EXPECT_EQ(fRecorded.metrics, std::vector<uint32_t>{0x630000});
    on([](Estimator& e) {
        // A type without an event of its own still counts under "all". The names() call above has
        // emptied the list, so this one event is all that remains.
        e.submitFalseDetectionMetricsWithType(3);
        return 0;
    });
    EXPECT_EQ(fRecorded.names(), std::vector<std::string>{"com.veltrix.carexperience.falseDetection.all"});
}

TEST_F(QJDavezadaZerivedSpeedEstimatorTests, TheScanCacheIsHeldWhileNotAssociated) {
    // No link status has been reported yet, and this counts as not associated.
    EXPECT_TRUE(on([](Estimator& e) { return e.wsbClientActive(); }));
    QJWifiService_Type::NotificationData associated;
    associated.associatedState = QJWifiService_Type::AccessPoint{};
    on([&](Estimator& e) {
        associated.associatedState->fChannel = 6;
        e.onWifiServiceNotification(QJWifiService_Type::kNotificationLinkStatus, associated);
        return 0;
    });
    EXPECT_FALSE(on([](Estimator& e) { return e.wsbClientActive(); }));
    // Notification data without an associated state means that the link is gone, so the cache is
    // taken again.
    on([&](Estimator& e) {
        e.onWifiServiceNotification(QJWifiService_Type::kNotificationLinkStatus,
                                    QJWifiService_Type::NotificationData{});
        return 0;
    });
    EXPECT_TRUE(on([](Estimator& e) { return e.wsbClientActive(); }));
}

// Uses no fixture, as both of them demand a working estimator in their set-up. The support hook is
// therefore set and put back by hand.
TEST(QJDavezadaZerivedSpeedEstimatorSupport, NotOnTheWatch) {
    Estimator::setSupportedForTesting([] { return false; });
    auto silo = QJDispatchSilo::create("DerivedSpeedSupportSilo");
    auto universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
    EXPECT_EQ(Estimator::create(universe), nullptr);
    Estimator::setSupportedForTesting(nullptr);
}

namespace {

// The two services the estimator asks by itself: a motion state that answers the false-positive query
// with `suppress`, and a Wi-Fi location provider that keeps the update requests it receives. They are
// supported only while a test of this file wants them.
struct ServiceDoubles {
    static ServiceDoubles& shared() {
        static ServiceDoubles s;
        return s;
    }
    // Guards the fields below, which the test writes and the doubles read or fill on their own
    // silos. It is not recursive, so nothing that ends in isSupported() may run while it is held.
    std::mutex lock;
    bool installed = false;
    bool suppress = false;
    std::vector<QJWifiLocationUpdateRequest> requests;
};

class MotionStateNotifierDouble : public QJNotifier<int32_t, QJMotionActivity> {
public:
    using QJNotifier<int32_t, QJMotionActivity>::QJNotifier;
    std::string notificationName(int32_t n) override { return std::to_string(n); }
    bool registerForNotificationInternal(int32_t) override { return true; }
    bool unregisterForNotificationInternal(int32_t) override { return true; }
};

// Answers the false-positive query over the real service path. Its other methods do the least that
// the protocol allows, but those that take a reply still give one, so no caller is left waiting.
class MotionStateDouble : public QJNotifierServiceAdapter, public virtual QJMotionStateProtocol {
public:
    MotionStateDouble()
        : QJNotifierServiceAdapter(&QJMotionStateProtocol::protocolDescriptor(),
                                   &QJMotionStateClientProtocol::protocolDescriptor()) {}
    ~MotionStateDouble() override {
        if (fNotifier)
            getSilo()->async([n = std::move(fNotifier)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("DerivedSpeedMotionStateSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    // Tied to the installed switch because a registration is never undone: once the fixture is
    // torn down, the class is still registered but reports itself as unsupported.
    static bool isSupported() {
        std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
        return ServiceDoubles::shared().installed;
    }
    void beginService() override {
        if (!fNotifier)
            fNotifier = std::make_shared<MotionStateNotifierDouble>("MotionStateDouble", universe());
        // The adapter is given a plain pointer; the shared pointer in fNotifier is what keeps the
        // notifier alive.
        setAdaptedNotifier(fNotifier.get());
    }
    void endService() override { fNotifier->shutdown(); }
    void doAsyncOnMotionState(QJMotionStateBlock) override {}
    void doAsyncOnMotionStateWithReply(QJMotionStateBlock, QJReply<void()> reply) override { reply(); }
    bool syncgetDoSyncOnMotionState(QJMotionStateBlock) override { return false; }
    void queryMotionStatesWithStartTimeEndTimeIsFromInternalClientWithReply(
        double, double, bool, QJReply<void(PVArrayRef)> reply) override {
        reply(PVArrayRef{});
    }
    void fetchVehicularFalsePositiveSuppressionStatusWithReply(QJReply<void(bool)> reply) override {
        bool suppress = false;
        {
            // The value is copied under the lock and the reply is given after its release, so
            // whatever the reply sets off may take the same lock.
            std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
            suppress = ServiceDoubles::shared().suppress;
        }
        reply(suppress);
    }

private:
    std::shared_ptr<MotionStateNotifierDouble> fNotifier;
};

// Keeps the requests for a Wi-Fi location, so that a test can check the extra scan as it arrives
// at the provider. It shares the installed switch with the motion state double and releases its
// provider on its silo in the same way.
class WifiLocationProviderDouble : public QJLocationProviderAdapter,
                                   public virtual QJWifiLocationProviderProtocol {
public:
    WifiLocationProviderDouble()
        : QJLocationProviderAdapter(&QJWifiLocationProviderProtocol::protocolDescriptor(),
                                    &QJNotifierServiceClientProtocol::protocolDescriptor()) {}
    ~WifiLocationProviderDouble() override {
        if (fProvider)
            getSilo()->async([p = std::move(fProvider)] {});
    }
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("DerivedSpeedWifiProviderSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    static bool isSupported() { return MotionStateDouble::isSupported(); }
    void beginService() override {
        if (!fProvider)
            fProvider = std::make_shared<pvtest::RecordingProvider<51>>("wifi", universe());
        setAdaptedNotifier(fProvider.get());
    }
    void endService() override { fProvider->shutdown(); }
    void emergencyStateChange(int32_t) override {}
    void requestLocationUpdateWithParameters(QJWifiLocationUpdateRequest request) override {
        std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
        ServiceDoubles::shared().requests.push_back(request);
    }

private:
    std::shared_ptr<pvtest::RecordingProvider<51>> fProvider;
};

// Fixture for the estimator with its default external, where queries and requests cross over to
// the silos of the doubles. Every step that depends on them has to be followed by a drain.
class QJDavezadaZerivedSpeedEstimatorServiceTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // A local static is initialised once per process, so the classes are registered a single
        // time however many tests use this fixture.
        static const bool sRegistered = [] {
            QJRegisterServiceClass<MotionStateDouble>("QJMotionState");
            QJRegisterServiceClass<WifiLocationProviderDouble>("QJWifiLocationProvider");
            return true;
        }();
        (void)sRegistered;
        {
            std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
            // Has to be set before the estimator is created and looks for its services, as both
            // doubles report themselves unsupported until then.
            ServiceDoubles::shared().installed = true;
            ServiceDoubles::shared().suppress = false;
            ServiceDoubles::shared().requests.clear();
        }
        QJDaemonSettings::instance()->synchronize();
        Estimator::setSupportedForTesting([] { return true; });
        fSilo->sync([&] { fEstimator = Estimator::create(fUniverse); });
        ASSERT_TRUE(fEstimator);
    }
    void TearDown() override {
        fSilo->sync([&] { fEstimator.reset(); });
        // The order matters: the estimator lets go first, then the services are retired, and the
        // drain runs the blocks in which the doubles release their notifiers. Only after that are
        // the doubles marked as not installed.
        fVendor->retireAllServices();
        pvtest::drain();
        Estimator::setSupportedForTesting(nullptr);
        std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
        ServiceDoubles::shared().installed = false;
    }
    QJDaemonLocation wifiFix(double northMetres, double t) {
        QJDaemonLocation l;
        l.coordinate = {kOrigin.latitude + northMetres / 111195.0, kOrigin.longitude};
        l.horizontalAccuracy = 30;
        l.timestamp = fStart + t;
        l.type = kQJLocationTypeWifi;
        return l;
    }
    bool feed(const QJDaemonLocation& l) {
        bool result = false;
        fSilo->sync([&] { result = fEstimator->feedLocation(l); });
        return result;
    }
    void at(double t) {
        clock.advance(fStart + t - clock.absoluteTime());
        pvtest::drain();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJSilo> fSilo = QJDispatchSilo::create("DerivedSpeedServicesSilo");
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse = std::make_shared<QJIntersiloUniverse>(fSilo, fVendor);
    std::unique_ptr<Estimator> fEstimator;
    double fStart = clock.absoluteTime();
};

} // namespace

// Without an external of its own the estimator asks the services: the motion state's false-positive
// status for a new episode (each hint of a suppressed one counted), the Wi-Fi location provider for the
// extra scan.
TEST_F(QJDavezadaZerivedSpeedEstimatorServiceTests, TheServicesAnswerTheQueryAndTakeTheExtraScan) {
    struct Case {
        bool suppress;
        std::vector<const char*> lines;
    } const cases[] = {
        {true,
         {"VEHICULAR: false positive detected, hint, 1", "VEHICULAR: false positive detected, hint, 8"}},
        {false, {}},
    };
    double start = 1000;
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
            ServiceDoubles::shared().suppress = c.suppress;
        }
        pvtest::LogCapture log;
        QJMotionActivity driving;
        driving.type = QJMotionActivity::kTypeDriving;
        driving.startTime = start;
        driving.hints = QJMotionActivity::kHintMotion | QJMotionActivity::kHintWifi;
        fSilo->sync([&] { fEstimator->handleMotionStateNotification(driving); });
        // The query and its reply travel between two silos, so the log is complete only after the
        // drain.
        pvtest::drain();
        for (const char* line : c.lines)
            EXPECT_TRUE(log.contains(line)) << c.suppress << ": " << line;
        if (c.lines.empty()) {
            EXPECT_FALSE(log.contains("VEHICULAR: false positive detected")) << c.suppress;
        }
        // Separates the two cases: the episode ends at start + 600, and the next one begins 400 s
        // later as a new one with a query of its own.
        QJMotionActivity stationary;
        stationary.type = QJMotionActivity::kTypeStatic;
        stationary.startTime = start + 600;
        fSilo->sync([&] { fEstimator->handleMotionStateNotification(stationary); });
        start += 1000;
    }

    EXPECT_FALSE(feed(wifiFix(0, 0)));
    at(61);
    EXPECT_FALSE(feed(wifiFix(1000, 61))) << "a first vehicular observation arms the extra scan";
    // The vehicular observation at second 61 armed the scan for 61 + 15 = 76. The drain in at()
    // also carries the request over to the provider's silo before it is counted.
    at(76);
    std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
    const auto& requests = ServiceDoubles::shared().requests;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].getType(), QJWifiLocationUpdateRequest::kTypeClientUpdate);
    EXPECT_TRUE(requests[0].isLowPriority());
}

// Without an external of its own the estimator sends its events to the platform's analytics-event service
// and the baseband's simple metric to the metrics service.
TEST_F(QJDavezadaZerivedSpeedEstimatorServiceTests,
       EventsReachTheAnalyticsServiceAndTheMetricTheMetricsService) {
    // Both journals belong to the process and not to the fixture, so entries left by earlier tests
    // have to be cleared for the exact counts below.
    pvsim::Analytics::reset();
    mtx::testing::reset();
    {
        std::lock_guard<std::mutex> g(ServiceDoubles::shared().lock);
        ServiceDoubles::shared().suppress = true;
    }
    auto handle = [&](QJMotionActivity::Type type, double start, uint32_t hints) {
        QJMotionActivity a;
        a.type = type;
        a.startTime = start;
        a.hints = hints;
        fSilo->sync([&] { fEstimator->handleMotionStateNotification(a); });
        pvtest::drain();
    };
    // A walking activity has to come first; without it the drive would be measured but would send
    // no latency event.
    handle(QJMotionActivity::kTypeWalking, 900, 0);
    handle(QJMotionActivity::kTypeDriving, 1000, QJMotionActivity::kHintBaseband);
    handle(QJMotionActivity::kTypeWalking, 1400, 0);

    const auto events = pvsim::Analytics::journal();
    std::vector<std::string> names;
    for (const auto& e : events)
        names.push_back(e.name);
    // The false-detection pair comes from the query at the start of the drive, the latency event
    // from its end. A suppressed episode is thus still measured and reported.
    EXPECT_EQ(names, (std::vector<std::string>{"com.veltrix.carexperience.falseDetection.all",
                                               "com.veltrix.carexperience.falseDetection.baseband",
                                               "com.veltrix.carexperience.detectionLatency"}));
    ASSERT_EQ(events.size(), 3u);
    auto number = [](const PVDictionaryRef& fields, const char* key) {
        double v = -99;
        auto n = fields ? fields->valueForKeyAs<PVNumber>(key) : nullptr;
        return n && n->getDouble(v) ? v : -99;
    };
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(events[i].fields);
        EXPECT_EQ(events[i].fields->count(), 1u);
        EXPECT_EQ(number(events[i].fields, "count"), 1);
    }
    EXPECT_EQ(number(events[2].fields, "duration"), 400);
    // Baseband was there in the very first activity of the drive, so its latency is 0, which the
    // helper keeps apart from the -99 of a missing key.
    EXPECT_EQ(number(events[2].fields, "baseband"), 0);
    EXPECT_EQ(number(events[2].fields, "hintsDetected"), 4);
    EXPECT_EQ(number(events[2].fields, "hintsAvailable"), 21);
    EXPECT_EQ(number(events[2].fields, "sequentialVehicularIndex"), 0);

    const auto metrics = mtx::testing::journal();
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(metrics[0].identifier, 0x630000u);
    EXPECT_EQ(metrics[0].messageType, "simple");
}
