// The simulated heart-rate manager on the virtual clock: the journal of its calls, what each delivery
// lets through (opportunistic thinning of the script's samples), the profile's script played from the
// framework's loading, a device without a user interface, and the script lines it skips.
#include "Platform/Health/PVHeartRateManager.h"

#include "Platform/Core/PVCore.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Device/PVWorldClock.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

// What a manager's handler heard: heart rates, -1 for no data, -(code) - 1000 for an error.
struct Heard {
    std::mutex mutex;
    std::vector<double> values;
    std::vector<double> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(values, {});
    }
};

class HeartRateManager : public ::testing::Test {
protected:
    void SetUp() override { pvsim::HeartRate::reset(); }
    void TearDown() override {
        fManager.reset();
        pvtest::drain();
        pvsim::HeartRate::reset();
    }
    void make() {
        fManager = PVHeartRateManager::create();
        ASSERT_TRUE(fManager);
        fManager->setDeliveryQueue(fQueue);
        fManager->setDataHandler([heard = fHeard](const auto& data, const auto& error) {
            std::lock_guard<std::mutex> lock(heard->mutex);
            heard->values.push_back(data ? data->heartRate : error ? -1000.0 - double(error->code) : -1.0);
        });
    }

    pvtest::VirtualClockScope clock;
    pvtest::TemporaryRoot root;
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("HeartRateManagerTests");
    std::shared_ptr<Heard> fHeard = std::make_shared<Heard>();
    std::shared_ptr<PVHeartRateManager> fManager;
};

TEST_F(HeartRateManager, EachDeliveryLetsItsSamplesThrough) {
    make();
    pvsim::HeartRate::post({70, 0.9, 1, 0});
    pvtest::drain();
    EXPECT_TRUE(fHeard->take().empty()) << "stopped at first";
    fManager->startStreamingUpdates(1);
    pvsim::HeartRate::post({71, 0.9, 1, 0});
    pvsim::HeartRate::postError(3, "sensor off");
    pvsim::HeartRate::postNoData();
    pvtest::drain();
    EXPECT_EQ(fHeard->take(), (std::vector<double>{71, -1003, -1}));
    fManager->startOpportunisticUpdates();
    pvsim::HeartRate::post({72, 0.9, 1, 0});
    pvsim::HeartRate::post({73, 0.9, 1, 0});
    pvtest::drain();
    EXPECT_EQ(fHeard->take(), (std::vector<double>{72, 73})) << "a test's samples are never thinned";
    EXPECT_EQ(fManager->stopUpdates(), 0);
    pvsim::HeartRate::post({74, 0.9, 1, 0});
    fManager->setUserWorkoutSession(37, true);
    pvtest::drain();
    EXPECT_TRUE(fHeard->take().empty());
    EXPECT_EQ(pvsim::HeartRate::journal(),
              (std::vector<std::string>{"queue", "handler", "streaming options=1", "load", "opportunistic",
                                        "stop", "workout activity=37 indoor=1"}));
    EXPECT_EQ(pvsim::HeartRate::managerCount(), 1u);
    fManager.reset();
    EXPECT_EQ(pvsim::HeartRate::managerCount(), 0u);
}

TEST_F(HeartRateManager, TheProfilesScriptPlaysFromTheLoadingAndIsThinnedWhileOpportunistic) {
    root.writeFile("etc/vantaged/hr.txt", "# a walk\n"
                                          "1 sample hr=60 confidence=1 mode=1 context=2\n"
                                          "2 sample hr=61 confidence=1\n"
                                          "bad line\n"
                                          "3 nodata\n"
                                          "4 error code=7\n"
                                          "30 sample hr=62 confidence=1\n"
                                          "70 sample hr=63 confidence=1\n"
                                          "95 sample hr=64 confidence=1\n");
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"HeartRate", PVDictionary::create(
                                     {{"Script", PVString::create(root.path("etc/vantaged/hr.txt"))}})}}));
    make();
    fManager->startStreamingUpdates(1);
    clock.advance(4.5);
    EXPECT_EQ(fHeard->take(), (std::vector<double>{60, 61, -1, -1007}));
    fManager->startOpportunisticUpdates();
    clock.advance(100);
    // The first sample while opportunistic goes through, then at most one a minute.
    EXPECT_EQ(fHeard->take(), (std::vector<double>{62, 64}));
    // A second manager does not start the script again.
    auto second = PVHeartRateManager::create();
    ASSERT_TRUE(second);
    const auto journal = pvsim::HeartRate::journal();
    EXPECT_EQ(std::count(journal.begin(), journal.end(), std::string("load")), 1);
}

// A world's script: loaded after the world clock started, the manager hears only the latest sample that
// was due, then the rest at the world's times, and the repeat line plays the loop again.
TEST_F(HeartRateManager, AWorldsScriptStartsAtTheWorldClockAndRepeats) {
    root.writeFile("etc/vantaged/hr.txt", "0.5 sample hr=60 confidence=1\n"
                                          "1 sample hr=61 confidence=1\n"
                                          "3 sample hr=62 confidence=1\n"
                                          "4 repeat from=0.5\n");
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"WorldClock", PVString::create(root.path("etc/vantaged/clock"))},
                   {"HeartRate", PVDictionary::create(
                                     {{"Script", PVString::create(root.path("etc/vantaged/hr.txt"))}})}}));
    ASSERT_NE(pvsim::profileWorldClockStart(), 0u);
    clock.advance(1.5);
    make();
    fManager->startStreamingUpdates(1);
    clock.advance(5.5); // the world at 7 s: the loop again from 4 s
    pvtest::drain();
    EXPECT_EQ(fHeard->take(), (std::vector<double>{61, 62, 60, 61, 62}));
    PVDevice::reload();
}

TEST_F(HeartRateManager, ADeviceWithoutAUserInterfaceHasNone) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"ReleaseType", PVString::create("NonUI")}})}}));
    EXPECT_FALSE(PVHeartRateManager::create());
    EXPECT_TRUE(pvsim::HeartRate::journal().empty());
    EXPECT_FALSE(pvsim::HeartRate::playScript("/nonexistent/heart-rate.txt"));
}

TEST_F(HeartRateManager, ScriptLinesTheReaderSkips) {
    const struct {
        const char* line;
        bool read;
    } cases[] = {
        {"0 sample hr=70 confidence=0.5 mode=2 context=6", true},
        {"12.5 nodata", true},
        {"1e6 error code=3", true},
        {"-1 sample hr=70", false},
        {"1000001 sample hr=70", false},
        {"nan sample hr=70", false},
        {"5", false},
        {"5 heartbeat hr=70", false},
        {"5 sample hr=nan", false},
        {"5 sample hr=70 mode=1e20", false},
        {"5 error code=1e300", false}, // past a long, it was cast
    };
    for (const auto& c : cases) {
        pvsim::HeartRate::ScriptSample s;
        std::string why;
        EXPECT_EQ(pvsim::HeartRate::parseScriptLine(c.line, s, why), c.read) << c.line << ": " << why;
    }
    pvsim::HeartRate::ScriptSample s;
    std::string why;
    ASSERT_TRUE(pvsim::HeartRate::parseScriptLine("3 sample hr=70 confidence=0.5 mode=2 context=6", s, why));
    ASSERT_TRUE(s.data);
    EXPECT_EQ(s.at, 3);
    EXPECT_EQ(s.data->mode, 2);
    EXPECT_EQ(s.data->context, 6);
    EXPECT_FALSE(pvsim::HeartRate::parseScriptLine(std::string(5000, '1') + " nodata", s, why));
    // Bounded random lines: never a crash, and a read sample's time lies in 0..1e6 s.
    std::mt19937 random(98);
    const std::string alphabet = "0123456789.-e= samplehrconfidenctxtodaer";
    for (int round = 0; round < 5000; ++round) {
        std::string line;
        for (int n = int(random() % 40); n > 0; --n)
            line += alphabet[random() % alphabet.size()];
        pvsim::HeartRate::ScriptSample r;
        if (pvsim::HeartRate::parseScriptLine(line, r, why)) {
            EXPECT_GE(r.at, 0);
            EXPECT_LE(r.at, 1e6);
        }
    }
}

} // namespace
