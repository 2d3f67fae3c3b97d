// The wrist gesture notifier over plain motion notifiers standing for the accelerometer and the resting
// notifier: when it samples (following the resting state by default), its prototypes, and what it
// publishes; once over the real resting notifier.
#include "Daemon/Motion/Gesture/QJGestureNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include "Shared/Motion/Notifiers/Tests/QJMotionTestDoubles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <unistd.h>
#include <vector>

namespace {

using Settings = qjtest::MapSettings;
using Source = qjtest::RateSource;

// A wrist raise over n samples at 50 Hz.
std::vector<QJDtwSample> raise(size_t n, double t0) {
    std::vector<QJDtwSample> out(n);
    for (size_t i = 0; i < n; ++i) {
        const double a = std::numbers::pi / 2 * double(i) / double(n - 1);
        out[i] = {float(std::sin(a)), 0.0f, float(std::cos(a)), t0 + 0.02 * double(i)};
    }
    return out;
}

void writePrototypes(const std::string& path, const std::string& name) {
    std::ofstream out(path, std::ios::binary);
    auto put = [&](const auto& v) { out.write(reinterpret_cast<const char*>(&v), sizeof v); };
    put(QJPrototypeSet::kMagic);
    put(uint16_t(1));
    put(uint8_t(name.size()));
    out.write(name.data(), std::streamsize(name.size()));
    put(uint8_t(0));
    put(0.2f);
    put(uint16_t(0));
    put(uint16_t(12));
    for (const auto& s : raise(12, 0)) {
        put(s.x);
        put(s.y);
        put(s.z);
    }
}

struct Listener {
    std::vector<QJGestureNotifier::NotificationData> gestures;
    CallbackDispatcher<QJGestureNotifier::NotificationData> dispatcher{
        [](const QJGestureNotifier::NotificationData* d, void* c) {
            static_cast<Listener*>(c)->gestures.push_back(*d);
        },
        this};
};

class GestureNotifierTest : public ::testing::Test {
protected:
    GestureNotifierTest() {
        fDirectory =
            (std::filesystem::temp_directory_path() / ("gestures-" + std::to_string(::getpid()))).string();
        std::filesystem::create_directories(fDirectory);
        writePrototypes(fDirectory + "/EarGesture_Prototypes_Voxa_1.dat", "EarRaiseTowardsTheLeftEar");
        writePrototypes(fDirectory + "/Other.dat", "Glance");
    }
    ~GestureNotifierTest() override {
        if (fNotifier)
            fNotifier->removeDispatcher(0, &fListener.dispatcher);
        fNotifier.reset();
        std::filesystem::remove_all(fDirectory);
    }
    void make(std::map<std::string, double> settings = {}) {
        auto s = std::make_shared<Settings>();
        s->values = std::move(settings);
        fNotifier = std::make_unique<QJGestureNotifier>(&fAccelerometer, &fResting, s, fDirectory);
    }
    ssize_t count(QJMotionNotifier& n, bool spectators) {
        ssize_t c = 0;
        QJMotionCore::runSync([&] { c = spectators ? n.numberOfSpectators(0) : n.numberOfClients(0); });
        return c;
    }
    void resting(bool state) {
        const QJRestingNotifier::State s{1.0, uint8_t(state)};
        QJMotionCore::runSync([&] { fResting.notifyClients(0, &s, sizeof s); });
    }

    Source fAccelerometer{"TestAccelerometer", 1};
    Source fResting{"TestResting", 1};
    std::string fDirectory;
    std::unique_ptr<QJGestureNotifier> fNotifier;
    Listener fListener;
};

TEST_F(GestureNotifierTest, DefaultsFollowTheRestingState) {
    pvtest::LogCapture log;
    make();
    EXPECT_DOUBLE_EQ(fNotifier->accelerometerInterval(), 0.02);
    EXPECT_TRUE(fNotifier->dynamicAccelerometerRate());
    fNotifier->addDispatcher(0, &fListener.dispatcher, -1);
    EXPECT_EQ(count(fResting, true), 1);
    EXPECT_EQ(count(fAccelerometer, false), 0); // at rest until told otherwise
    // No classifier chosen: the default, with its error line once.
    ASSERT_NE(fNotifier->prototypeSet(), nullptr);
    EXPECT_EQ(fNotifier->prototypeSet()->size(), 1u);
    EXPECT_EQ(log.count("Gesture prototype was not setup. Using default prototype"), 1u);
    EXPECT_TRUE(log.contains("Using prototype: EarGesture_Prototypes_Voxa_1"));

    resting(false);
    EXPECT_EQ(count(fAccelerometer, false), 1);
    PVTimeInterval interval = 0;
    QJMotionCore::runSync([&] { interval = fAccelerometer.minimumUpdateInterval(0); });
    EXPECT_DOUBLE_EQ(interval, 0.02);
    resting(false); // already sampling: nothing more
    EXPECT_EQ(count(fAccelerometer, false), 1);
    resting(true);
    EXPECT_EQ(count(fAccelerometer, false), 0);

    // A second start while started makes nothing new.
    QJMotionCore::runSync([&] { fNotifier->startDetectingGestures(); });
    EXPECT_EQ(count(fResting, true), 1);
    fNotifier->removeDispatcher(0, &fListener.dispatcher);
    EXPECT_EQ(count(fResting, true), 0);
    EXPECT_FALSE(fNotifier->detecting());
}

TEST_F(GestureNotifierTest, SettingsForAFixedRateOrNone) {
    make({{"GestureRecognitionEnableDynamicAccelerometerRate", 0},
          {"GestureRecognitionAccelerometerInterval", 0.05}});
    fNotifier->setGestureClassifier("Other");
    fNotifier->addDispatcher(0, &fListener.dispatcher, -1);
    EXPECT_EQ(count(fResting, true), 0);
    EXPECT_EQ(count(fAccelerometer, false), 1);
    PVTimeInterval interval = 0;
    QJMotionCore::runSync([&] { interval = fAccelerometer.minimumUpdateInterval(0); });
    EXPECT_DOUBLE_EQ(interval, 0.05);
    fNotifier->removeDispatcher(0, &fListener.dispatcher);
    EXPECT_EQ(count(fAccelerometer, false), 0);

    pvtest::LogCapture log;
    make({{"GestureRecognitionAccelerometerInterval", -1}});
    fNotifier->addDispatcher(0, &fListener.dispatcher, -1);
    EXPECT_FALSE(fNotifier->detecting());
    EXPECT_TRUE(log.contains("Not starting gesture detection since requested accelerometer interval < 0"));
}

TEST_F(GestureNotifierTest, MatchesArePublishedWithNamesCutTo16) {
    make();
    fNotifier->addDispatcher(0, &fListener.dispatcher, -1);
    QJMotionCore::runSync([&] {
        for (const auto& s : raise(12, 40.0)) {
            QJAccelerometer::Sample a;
            a.timestamp = s.timestamp;
            a.acceleration = {s.x, s.y, s.z};
            fNotifier->onSample(a);
        }
    });
    ASSERT_EQ(fListener.gestures.size(), 1u);
    const auto& g = fListener.gestures[0];
    EXPECT_EQ(QJGestureNotifier::nameOf(g), "EarRaiseTowardsT");
    EXPECT_EQ(std::memcmp(g.name, "EarRaiseTowardsT", 16), 0); // no terminator inside the field
    EXPECT_NEAR(g.cost, 0.0f, 1e-6f);
    EXPECT_NEAR(g.maxDistance, 0.2f, 1e-6f);
    EXPECT_NEAR(g.duration, 0.22, 1e-9);
    EXPECT_DOUBLE_EQ(g.timestamp, 40.22);

    QJGestureNotifier::NotificationData shortName;
    QJGestureNotifier::setName(shortName, "Ear");
    EXPECT_EQ(QJGestureNotifier::nameOf(shortName), "Ear");
    EXPECT_EQ(shortName.name[3], '\0');
}

// Through the daemon's own resting notifier over the accelerometer: its start report lets sampling begin
// at once, a second of stillness stops it, a move resumes it, and the thinned samples reach the
// prototypes. Sample times are on the machine clock, which the resting notifier's start reads.
TEST_F(GestureNotifierTest, TheRealRestingNotifierSwitchesTheSampling) {
    QJRestingNotifier realResting(&fAccelerometer);
    QJGestureNotifier notifier(&fAccelerometer, &realResting, std::make_shared<Settings>(), fDirectory);
    Listener listener;
    notifier.addDispatcher(0, &listener.dispatcher, -1);
    EXPECT_TRUE(notifier.sampling());
    EXPECT_EQ(count(fAccelerometer, false), 2); // the gesture notifier's and the resting notifier's own
    double t = QJCommonGetMachAbsoluteTimeSeconds() + 0.01;
    auto push = [&](const std::vector<QJDtwSample>& samples) {
        QJMotionCore::runSync([&] {
            for (const auto& s : samples) {
                QJAccelerometer::Sample a;
                a.timestamp = s.timestamp;
                a.acceleration = {s.x, s.y, s.z};
                fAccelerometer.notifyClients(0, &a, sizeof a);
            }
        });
        t = samples.back().timestamp + 0.02;
    };
    auto still = [&](float x, size_t n) {
        std::vector<QJDtwSample> out(n);
        for (size_t i = 0; i < n; ++i)
            out[i] = {x, 0.0f, 1.0f, t + 0.02 * double(i)};
        return out;
    };
    push(still(0, 100));
    EXPECT_FALSE(notifier.sampling());
    EXPECT_EQ(count(fAccelerometer, false), 1);
    push(still(0.5f, 10));
    EXPECT_TRUE(notifier.sampling());
    push(raise(60, t));
    EXPECT_FALSE(listener.gestures.empty());
    notifier.removeDispatcher(0, &listener.dispatcher);
    EXPECT_EQ(count(fAccelerometer, false), 0);
    EXPECT_EQ(count(realResting, true), 0);
}

} // namespace

// The process-wide notifier is made once, so the case runs in a process of its own.
TEST(GestureNotifierInstanceTest, TwoCallsShareOneNotifierMadeOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            pvtest::LogCapture log({}, kPVLogTypeDebug);
            QJGestureNotifier* first = QJGestureNotifier::instance();
            QJGestureNotifier* second = QJGestureNotifier::instance();
            if (!first || first != second)
                std::_Exit(1);
            std::_Exit(log.count("Enable dynamic accelerometer rate = ") == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// The platform's accelerometer is looked up by a stop too: a start that never looked (negative
// interval) leaves the stop, and the destructor's, without a false "No accelerometer" line. The
// accelerometer is made once per process, on hardware that has one, so the case runs on its own.
namespace {
int stopAfterNegativeInterval() {
    QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(12));
    if (!QJAccelerometer::instance())
        return 1;
    pvtest::LogCapture log;
    auto settings = std::make_shared<qjtest::MapSettings>();
    settings->values = {{"GestureRecognitionAccelerometerInterval", -1}};
    qjtest::RateSource resting{"TestResting", 1};
    Listener listener;
    {
        QJGestureNotifier notifier(nullptr, &resting, settings, "/nonexistent");
        notifier.addDispatcher(0, &listener.dispatcher, -1);
        notifier.removeDispatcher(0, &listener.dispatcher);
        if (notifier.detecting())
            return 2;
    }
    if (!log.contains("Not starting gesture detection since requested accelerometer interval < 0"))
        return 3;
    return log.count("No accelerometer; not detecting gestures") == 0 ? 0 : 4;
}
} // namespace

TEST(GestureNotifierInstanceTest, StopAfterANegativeIntervalFindsThePlatformAccelerometer) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(stopAfterNegativeInterval()), ::testing::ExitedWithCode(0), "");
}
