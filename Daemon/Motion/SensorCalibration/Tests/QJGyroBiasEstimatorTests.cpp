// The gyro bias estimator on an environment of its own: test notifiers for the inputs, recorded inserts
// and delayed releases. Samples are fed directly, as the dispatchers would on the motion thread.
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationRecords.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Utilities/QJJuniper.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJSPU.h"

#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The handler captures this Heard by address, so a Heard must stay in place and outlive its
// registration. The fixture's estimator lives until TearDown, longer than a local Heard, which is
// why tests end by adding the client again with a null handler: that removes it.
struct Heard {
    std::vector<QJMotionTypeGyroBiasAndVariance> estimates;
    QJGyroBiasEstimator::Handler handler() {
        return [this](const QJMotionTypeGyroBiasAndVariance& e) { estimates.push_back(e); };
    }
};

// The environment points at these notifiers and its lambdas write into these vectors, so the
// fixture has to outlive the estimator. The vectors belong to the fixture and not to one
// estimator: a second make() in the same test leaves what the first one recorded.
class GyroBiasEstimatorTest : public ::testing::Test {
protected:
    QJMotionNotifier gyro{"TestGyro", 2};
    QJMotionNotifier magnetometer{"TestMagnetometer", 1};
    QJMotionNotifier coprocessor{"TestCoprocessor", 10};
    std::vector<QJGyroBiasEstimator::Insert> inserts;
    std::vector<std::function<void()>> delayed;
    std::vector<bool> coprocessorStartStop;
    std::function<void(const QJMotionTypeGyroBiasFit&)> fitHandler;
    std::unique_ptr<QJGyroBiasEstimator> estimator;

    // Builds a fresh estimator with no temperature, samples or clients. The new one is constructed
    // before the assignment destroys the old one, so both exist for a moment on the same
    // notifiers. A client of the old one is not carried over.
    void make(bool withMagnetometer = false, bool nonlinear = false) {
        QJGyroBiasEstimator::Environment e;
        e.gyro = &gyro;
        e.magnetometer = withMagnetometer ? &magnetometer : nullptr;
        e.coprocessorReports = nonlinear ? &coprocessor : nullptr;
        e.nonlinear = nonlinear;
        e.startStopCoprocessorReports = [this](bool start) { coprocessorStartStop.push_back(start); };
        // Keeps the estimator's fit handler so that a test can deliver a fit whenever it likes and
        // from whichever thread it likes. The shared int is only a token standing for the
        // subscription.
        e.subscribeFit = [this](std::function<void(const QJMotionTypeGyroBiasFit&)> handler) {
            fitHandler = std::move(handler);
            return std::make_shared<int>(0);
        };
        e.insert = [this](const QJGyroBiasEstimator::Insert& insert) { inserts.push_back(insert); };
        e.afterReleaseDelay = [this](std::function<void()> block) { delayed.push_back(std::move(block)); };
        // A fixed clock lets a test tell an entry stamped with the environment's time, exactly
        // 1000, from one stamped with a sample's or a report's time.
        e.now = [] { return 1000.0; };
        estimator = std::make_unique<QJGyroBiasEstimator>(std::move(e));
        QJMotionCore::runSync([] {}); // the coprocessor attachment of the nonlinear mode
    }

    // The rate is in degrees per second and the same on all three axes. Sample times start again
    // from 0 on each call, 20 ms apart, so two calls in a row do not give increasing times.
    void feed(float rate, int count) {
        for (int i = 0; i < count; ++i)
            estimator->feedGyro({rate, rate, rate}, i * 0.02);
    }

    void runDelayed() {
        // The list is taken out before the blocks run, so a block that schedules another release
        // adds to the new list instead of growing the one being iterated. The clear() gives the
        // moved-from vector a known empty state.
        auto blocks = std::move(delayed);
        delayed.clear();
        for (auto& block : blocks)
            block();
        // Waits for what the blocks may have queued on the motion thread, so the caller can check
        // the result straight away.
        QJMotionCore::runSync([] {});
    }

    // The estimator goes while the notifiers and the recording vectors its environment refers to
    // are still alive.
    void TearDown() override { estimator.reset(); }
};

TEST_F(GyroBiasEstimatorTest, NothingIsEstimatedBeforeTheFirstTemperature) {
    make();
    Heard heard;
    estimator->addClient(&heard, false, heard.handler());
    feed(0.5f, 40);
    EXPECT_TRUE(heard.estimates.empty());
    EXPECT_EQ(estimator->estimateCount(), 0);
    estimator->feedGyroTemperature(25, 1);
    // The 40 earlier samples were not kept for later: the count is still 0 when the temperature
    // arrives, which is the condition for a temperature alone to notify.
    EXPECT_EQ(heard.estimates.size(), 1u) << "a temperature while nothing is accepted notifies";
    estimator->addClient(&heard, false, nullptr);
}

TEST_F(GyroBiasEstimatorTest, TheRejectThresholdDecidesWhetherAStillCandidateCounts) {
    struct Case {
        float rate;
        int expectedCount;
    };
    // Without a fit the threshold is 28, so 30 is refused on all 40 samples and 27 is accepted on
    // all 40. No client is needed for samples to count, but the temperature has to come first.
    for (const Case c : {Case{30.0f, 0}, Case{27.0f, 40}}) {
        make();
        estimator->feedGyroTemperature(25, 0);
        feed(c.rate, 40);
        EXPECT_EQ(estimator->estimateCount(), c.expectedCount) << c.rate;
        EXPECT_EQ(estimator->gyttCount(), size_t(c.expectedCount)) << c.rate;
    }
}

TEST_F(GyroBiasEstimatorTest, ClientsHearTheFirstNinthAndSeventeenthAcceptedSample) {
    make();
    Heard heard;
    estimator->addClient(&heard, false, heard.handler());
    estimator->feedGyroTemperature(25, 0);
    // This one comes from the temperature, as no sample has been accepted yet. It is why the table
    // below starts at 2 for the first sample and not at 1.
    ASSERT_EQ(heard.estimates.size(), 1u);
    // Notifications come eight accepted samples apart: sample 1 makes 2, sample 9 makes 3, sample
    // 17 makes 4. The table stops at 24 samples, before another eight have passed.
    const size_t expected[] = {2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4};
    for (size_t i = 0; i < std::size(expected); ++i) {
        estimator->feedGyro({0.5f, 0.5f, 0.5f}, double(i));
        EXPECT_EQ(heard.estimates.size(), expected[i]) << "sample " << i + 1;
    }
    estimator->feedGyroTemperature(25.5f, 30);
    EXPECT_EQ(heard.estimates.size(), 4u) << "no temperature notification once samples count";
    // Rates go in as degrees per second and estimates come out in radians per second: 0.5 becomes
    // about 0.0087.
    const float expectedBias = 0.5f * 0.017453292f;
    EXPECT_NEAR(heard.estimates.back().bias[0], expectedBias, 1e-4f);
    EXPECT_TRUE(heard.estimates.back().doingBiasEstimation);
    estimator->addClient(&heard, false, nullptr);
}

TEST_F(GyroBiasEstimatorTest, ATemperatureSpreadOfTwoAndAHalfDegreesRestartsTheTable) {
    make();
    pvtest::LogCapture log;
    estimator->feedGyroTemperature(25, 0);
    feed(0.5f, 60);
    ASSERT_EQ(estimator->gyttCount(), 60u);
    estimator->feedGyroTemperature(27.5f, 2);
    feed(0.5f, 29); // the candidates still carry the old temperature
    // 60 samples plus 29 more, all still at 25 degrees, so the spread is 0 although 27.5 has
    // already been fed.
    EXPECT_EQ(estimator->gyttCount(), 89u);
    EXPECT_FALSE(log.contains("#Warning Temperature is changing too quickly"));
    // The 30th sample after the change brings the first candidate at 27.5. The spread is then 27.5
    // - 25 = 2.5, which is already enough to clear. That candidate is kept as the first of the new
    // table, so the count is 1 and not 0.
    feed(0.5f, 1);
    EXPECT_TRUE(log.contains("#Warning Temperature is changing too quickly, clearing GYTT buffers,max,27.5"));
    EXPECT_EQ(estimator->gyttCount(), 1u) << "restarted with the newest temperature only";
}

TEST_F(GyroBiasEstimatorTest, ABumpClearsTheTableAndIsLoggedOnlyForATableBuilder) {
    for (const bool building : {true, false}) {
        make();
        // Made anew in each pass, so the line logged for the table builder cannot be found in the
        // pass without one.
        pvtest::LogCapture log;
        Heard heard;
        estimator->addClient(&heard, building, heard.handler());
        estimator->feedGyroTemperature(25, 0);
        feed(0.0f, 40);
        feed(1.0f, 80); // the filtered step spreads the candidates
        // 40 + 80 samples would give 120 had nothing been cleared, so any smaller count shows that
        // the bump emptied the table. The exact count depends on the filter and is not fixed here.
        EXPECT_LT(estimator->gyttCount(), 120u) << building;
        EXPECT_EQ(log.contains("#Warning Could not insert GYTT because bump was detected"), building);
        EXPECT_TRUE(inserts.empty());
        estimator->addClient(&heard, false, nullptr);
    }
}

TEST_F(GyroBiasEstimatorTest, TwoHundredFiftySixStillSamplesInsertOneEntry) {
    make();
    estimator->feedGyroTemperature(25, 0);
    feed(0.5f, 255);
    EXPECT_TRUE(inserts.empty());
    // The 256th sample completes the entry, and the insert empties the table, so the next entry
    // needs another 256.
    feed(0.5f, 1);
    ASSERT_EQ(inserts.size(), 1u);
    // An entry's bias stays in degrees per second, unlike the estimate a client receives.
    EXPECT_NEAR(inserts[0].bias.x, 0.5f, 1e-5f);
    EXPECT_FLOAT_EQ(inserts[0].temperature, 25.0f);
    EXPECT_DOUBLE_EQ(inserts[0].time, 1000.0);
    EXPECT_FALSE(inserts[0].fromCoprocessor);
    EXPECT_EQ(estimator->gyttCount(), 0u);
}

TEST_F(GyroBiasEstimatorTest, ACachedEstimateReachesANewClientAtOnceAndReAddingReplaces) {
    make();
    Heard first, second;
    estimator->addClient(&first, false, first.handler());
    EXPECT_TRUE(first.estimates.empty()) << "nothing cached yet";
    estimator->feedGyroTemperature(25, 0);
    feed(0.5f, 3);
    estimator->addClient(&second, false, second.handler());
    ASSERT_EQ(second.estimates.size(), 1u);
    EXPECT_TRUE(second.estimates[0].doingBiasEstimation);
    // The same context with another flag replaces the registration in place: the count stays 2 and
    // only the flag changes.
    estimator->addClient(&second, true, second.handler());
    EXPECT_EQ(estimator->clientCount(), 2u);
    EXPECT_TRUE(estimator->isBuilding(&second));
    EXPECT_FLOAT_EQ(estimator->rejectThreshold(), 28.0f);
    estimator->addClient(&first, false, nullptr);
    estimator->addClient(&second, false, nullptr);
    EXPECT_EQ(estimator->clientCount(), 0u);
}

TEST_F(GyroBiasEstimatorTest, NonlinearModeRelaysCoprocessorReportsAndKeepsOwnEstimatesForTableBuilders) {
    make(false, true);
    Heard relay, builder;
    estimator->addClient(&relay, false, relay.handler());
    // A client that builds no table lives on the coprocessor's reports, so adding it starts them,
    // while the estimator's own inputs stay off until a builder joins.
    EXPECT_EQ(coprocessorStartStop, (std::vector<bool>{true}));
    EXPECT_FALSE(estimator->inputsRegistered()) << "no own computation without a table builder";
    QJMotionTypeGyroBiasAndVariance report;
    report.bias[2] = 0.01f;
    report.variance[0] = 0.001f;
    estimator->notifySPUClients(report, 30, 500);
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_TRUE(inserts[0].fromCoprocessor);
    // Reports are in radians and the database in degrees: 0.01 * 57.29578 = 0.5729578. A variance
    // scales by the square of that factor, so 0.001 becomes about 3.283.
    EXPECT_NEAR(inserts[0].bias.z, 0.5729578f, 1e-6f);
    EXPECT_NEAR(inserts[0].variance.x, 0.001f * 57.29578f * 57.29578f, 1e-4f);
    EXPECT_DOUBLE_EQ(inserts[0].time, 500);

    estimator->addClient(&builder, true, builder.handler());
    EXPECT_TRUE(estimator->inputsRegistered());
    ASSERT_EQ(builder.estimates.size(), 1u) << "the cached coprocessor report";
    const size_t relayed = relay.estimates.size();
    // With a builder present the report still reaches the relay client, but it goes neither to the
    // database nor to the builder, whose single estimate is the cached one from registration.
    estimator->notifySPUClients(report, 30, 501);
    EXPECT_EQ(inserts.size(), 1u) << "no inserts while a table is built";
    EXPECT_EQ(relay.estimates.size(), relayed + 1);
    EXPECT_EQ(builder.estimates.size(), 1u);
    estimator->feedGyroTemperature(25, 0);
    EXPECT_EQ(builder.estimates.size(), 2u);
    EXPECT_EQ(relay.estimates.size(), relayed + 1) << "own estimates only for table builders";

    estimator->addClient(&relay, false, nullptr);
    // The reports stop with the last client that builds no table, even though the builder is still
    // registered.
    EXPECT_EQ(coprocessorStartStop.back(), false);
    estimator->addClient(&builder, false, nullptr);
}

// The per-client estimate lines, its own and the coprocessor's, go to the legacy log too, as every line of
// the estimator does.
TEST_F(GyroBiasEstimatorTest, PerClientEstimateLinesAlsoGoToTheLegacyLog) {
    QJLegacyLineCapture legacy;
    pvtest::LogCapture unified({}, kPVLogTypeDebug);
    make();
    Heard own;
    estimator->addClient(&own, false, own.handler());
    estimator->feedGyroTemperature(25, 1);
    ASSERT_EQ(own.estimates.size(), 1u);
    estimator->addClient(&own, false, nullptr);
    make(false, true);
    Heard relay;
    estimator->addClient(&relay, false, relay.handler());
    QJMotionTypeGyroBiasAndVariance report;
    report.bias[2] = 0.01f;
    estimator->notifySPUClients(report, 30, 500);
    ASSERT_EQ(relay.estimates.size(), 1u);
    estimator->addClient(&relay, false, nullptr);
    // The first text comes from the estimator's own estimate and the second from the relayed
    // report. The coprocessor's line cannot satisfy the first text, because after "GyroBias," it
    // goes on with "temperature" and not "time,".
    for (const char* line : {"GyroBias,time,", "SPUGyroBias,temperature,30.000000,bias.x,0.000000"}) {
        EXPECT_TRUE(unified.contains(line)) << line;
        EXPECT_TRUE(legacy.contains(line)) << line;
    }
}

TEST_F(GyroBiasEstimatorTest, CoprocessorReportsAreDecodedAtTheirOffsets) {
    // The record is 40 bytes: a double time at 0, the estimating flag at 9, three bias floats at
    // 12, three variance floats at 24 and the temperature at 36.
    uint8_t record[40] = {};
    const double time = 1234.5;
    const float bias[3] = {0.1f, 0.2f, 0.3f}, variance[3] = {1e-4f, 2e-4f, 3e-4f}, temperature = 31.5f;
    std::memcpy(record, &time, 8);
    record[9] = 1;
    std::memcpy(record + 12, bias, 12);
    std::memcpy(record + 24, variance, 12);
    std::memcpy(record + 36, &temperature, 4);
    QJMotionTypeGyroBiasAndVariance estimate;
    float t = 0;
    double when = 0;
    QJGyroBiasEstimator::decodeCoprocessorReport(record, sizeof record, estimate, t, when);
    EXPECT_DOUBLE_EQ(when, time);
    EXPECT_TRUE(estimate.doingBiasEstimation);
    EXPECT_FLOAT_EQ(estimate.bias[1], 0.2f);
    EXPECT_FLOAT_EQ(estimate.variance[2], 3e-4f);
    EXPECT_FLOAT_EQ(t, temperature);
    // Ten bytes cover the time and the flag but not the bias at 12. The buffer still holds 0.1
    // there, and so does the estimate from the first call, so the 0 shows that the size is
    // respected and old values are overwritten.
    QJGyroBiasEstimator::decodeCoprocessorReport(record, 10, estimate, t, when); // short: zeros beyond
    EXPECT_FLOAT_EQ(estimate.bias[0], 0.0f);
}

TEST_F(GyroBiasEstimatorTest, TheMagnetometerDecidesStillnessAndMotionClearsTheTable) {
    make(true);
    Heard heard;
    estimator->addClient(&heard, false, heard.handler());
    EXPECT_FALSE(estimator->isStill());
    for (int i = 0; i < 4; ++i)
        estimator->feedMagnetometer({20, 0, -40});
    EXPECT_FALSE(estimator->isStill());
    // With a magnetometer the estimator starts out as moving and needs five steady readings in a
    // row to become still.
    estimator->feedMagnetometer({20, 0, -40});
    EXPECT_TRUE(estimator->isStill()) << "five still windows";
    estimator->feedGyroTemperature(25, 0);
    feed(0.5f, 10);
    EXPECT_EQ(estimator->gyttCount(), 10u);
    // One differing reading is enough to end stillness, and it drops the ten samples gathered so
    // far at once.
    estimator->feedMagnetometer({40, 20, -10});
    EXPECT_FALSE(estimator->isStill());
    EXPECT_EQ(estimator->estimateCount(), 0);
    EXPECT_EQ(estimator->gyttCount(), 0u);
    feed(0.5f, 10);
    EXPECT_EQ(estimator->gyttCount(), 0u) << "moving: no candidates";
    estimator->addClient(&heard, false, nullptr);
}

TEST_F(GyroBiasEstimatorTest, TheFitIsAppliedWholeOnTheMotionThread) {
    make();
    pvtest::LogCapture log;
    Heard heard;
    estimator->addClient(&heard, false, heard.handler());
    ASSERT_TRUE(fitHandler);
    QJMotionTypeGyroBiasFit fit;
    fit.kind = 1;
    fit.slope[0] = 0.1f;
    fit.intercept[0] = 1.0f;
    fit.intercept[2] = -2.0f;
    // The database's silo, not the motion thread.
    std::thread silo([&] { fitHandler(fit); });
    silo.join();
    // The fit is applied on the motion thread, so joining the silo is not enough: the empty block
    // waits until the fit has taken effect.
    QJMotionCore::runSync([] {});
    // A linear fit tightens the threshold from 28 to 3.5.
    EXPECT_FLOAT_EQ(estimator->rejectThreshold(), 3.5f);
    estimator->feedGyroTemperature(30, 0);
    // Slope times temperature plus intercept: 0.1 * 30 + 1 = 4 on the first axis, and with no
    // slope on the third just its intercept, -2.
    EXPECT_FLOAT_EQ(estimator->predictedBias()[0], 4.0f);
    EXPECT_FLOAT_EQ(estimator->predictedBias()[2], -2.0f);
    QJMotionTypeGyroBiasFit nonlinear;
    nonlinear.kind = 2;
    fitHandler(nonlinear);
    QJMotionCore::runSync([] {});
    EXPECT_TRUE(log.contains("Expected linear fit."));
    // A new temperature makes the check meaningful after the refused fit: still 4 means that the
    // earlier slope and intercept are in use.
    estimator->feedGyroTemperature(30, 1);
    EXPECT_FLOAT_EQ(estimator->predictedBias()[0], 4.0f);
    estimator->addClient(&heard, false, nullptr);
}

TEST_F(GyroBiasEstimatorTest, InputsAreReleasedAfterTheDelayUnlessAClientCameBack) {
    make(true);
    Heard heard;
    estimator->addClient(&heard, false, heard.handler());
    EXPECT_TRUE(estimator->inputsRegistered());
    estimator->addClient(&heard, false, nullptr);
    // Removing the last client only schedules the release. The block decides when it runs, by
    // whether a client is registered then, so coming back does not have to cancel it.
    ASSERT_EQ(delayed.size(), 1u);
    estimator->addClient(&heard, false, heard.handler());
    runDelayed();
    EXPECT_TRUE(estimator->inputsRegistered()) << "the client came back within the delay";
    estimator->addClient(&heard, false, nullptr);
    runDelayed();
    EXPECT_FALSE(estimator->inputsRegistered());
}

} // namespace

// The nonlinear mode's default follows the capability that chooses the nonlinear calibration database
// (bit 12), on every hardware of the capability table: keyed on bit 13 it was on beside the multi-run
// database of bit 10 (hardware 80, say), whose fit it then never took.
TEST(GyroBiasEstimatorMode, TheDefaultNonlinearModeIsTheNonlinearDatabasesCapability) {
    for (QJPlatformInfo::Hardware hardware = 0; hardware < 200; ++hardware) {
        const uint64_t word = QJPlatformInfo::motionCapsForHardware(hardware).word;
        const bool nonlinearDatabase = (word >> 12) & 1u;
        EXPECT_EQ(QJGyroBiasEstimator::Environment::defaultNonlinear(word, false), nonlinearDatabase)
            << hardware;
        EXPECT_FALSE(QJGyroBiasEstimator::Environment::defaultNonlinear(word, true)) << hardware;
    }
    // The loop takes its expectation from the same capability word, so it would also pass if no
    // hardware had bit 12. These two fixed cases pin one hardware without it and one with it.
    EXPECT_FALSE(QJGyroBiasEstimator::Environment::defaultNonlinear(
        QJPlatformInfo::motionCapsForHardware(80).word, false));
    EXPECT_TRUE(QJGyroBiasEstimator::Environment::defaultNonlinear(
        QJPlatformInfo::motionCapsForHardware(63).word, false));
}

// Only the SPU link sends bias reports. On a watch with another link, or none, the nonlinear mode (which a
// setting can turn on anywhere) hears none, and must not build an SPU hub of its own beside the real one.
TEST(GyroBiasEstimatorMode, CoprocessorReportsComeFromTheWatchsOwnSPULinkOnly) {
    std::unique_ptr<QJMotionCoprocessorInterface> juniper, spu;
    QJMotionCore::runSync([&] {
        juniper = std::make_unique<QJJuniper>(false, nullptr);
        spu = std::make_unique<QJSPU>(false, nullptr);
    });
    struct Case {
        const char* watch;
        QJMotionCoprocessorInterface* link;
        QJMotionNotifier* expected;
    };
    // The expected source for the SPU case is the very link object set as the instance, seen as a
    // notifier. A second hub would have another address and fail the comparison.
    const Case cases[] = {
        {"no coprocessor", nullptr, nullptr},
        {"Juniper link", juniper.get(), nullptr},
        {"SPU link", spu.get(), spu.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watch);
        QJMotionCoprocessorInterface::setInstanceForTesting(c.link, true);
        EXPECT_EQ(QJGyroBiasEstimator::Environment::coprocessorReportSource(), c.expected);
    }
    // The override is dropped before the links are destroyed, so the instance does not point at a
    // dead one. They are destroyed on the motion thread, where they were created.
    QJMotionCoprocessorInterface::setInstanceForTesting(nullptr, false);
    QJMotionCore::runSync([&] {
        juniper.reset();
        spu.reset();
    });
    pvtest::drain();
}

// A bias report as the SPU sends it (type 29: the type byte, the estimating flag, bias and variance in
// rad/s, the temperature) reaches the estimator through the SPU link's own notification 8, in the
// link's record, and comes out to a client and into the database in the units each expects.
TEST(GyroBiasEstimatorSPU, TheLinksBiasReportReachesClientsAndTheDatabase) {
    QJPlatformInfo::resetCachesForTesting(65);
    pvsim::HID::reset();
    pvsim::Coprocessor::reset();
    // The simulated SPU is there before the link is constructed.
    pvsim::Coprocessor::addSPU();
    std::unique_ptr<QJSPU> spu;
    QJMotionCore::runSync([&] { spu = std::make_unique<QJSPU>(false, nullptr); });
    pvtest::drain();
    std::vector<QJGyroBiasEstimator::Insert> inserts;
    QJGyroBiasEstimator::Environment e;
    QJMotionNotifier gyro{"TestGyro", 2};
    e.gyro = &gyro;
    e.coprocessorReports = spu.get();
    e.nonlinear = true;
    e.insert = [&](const QJGyroBiasEstimator::Insert& insert) { inserts.push_back(insert); };
    auto estimator = std::make_unique<QJGyroBiasEstimator>(std::move(e));
    Heard heard;
    // A client is known by its address alone, so any object will do as the context; the handler
    // writes to heard.
    int client = 0;
    estimator->addClient(&client, false, heard.handler());

    pvsim::Coprocessor::Bytes report = pvsim::Coprocessor::Encoder::blank(29);
    ASSERT_EQ(report.size(), 32u);
    report[1] = 1;
    // Seven floats from byte 4 fill the 32 bytes exactly. The link's record carries the same
    // fields eight bytes later, behind its time: the flag moves from 1 to 9, the bias from 4 to 12
    // and the temperature from 28 to 36.
    const float values[7] = {0.01f, -0.02f, 0.03f, 1e-6f, 2e-6f, 3e-6f, 31.5f};
    std::memcpy(report.data() + 4, values, sizeof values);
    pvsim::Coprocessor::postReport(report);
    pvtest::drain();
    QJMotionCore::runSync([] {});

    ASSERT_EQ(heard.estimates.size(), 1u);
    const QJMotionTypeGyroBiasAndVariance& got = heard.estimates[0];
    EXPECT_TRUE(got.doingBiasEstimation);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(got.bias[i], values[i]) << i;
        EXPECT_FLOAT_EQ(got.variance[i], values[3 + i]) << i;
    }
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_FLOAT_EQ(inserts[0].bias.x, 0.01f * 57.29578f);
    EXPECT_FLOAT_EQ(inserts[0].temperature, 31.5f);
    // No time is written into the report, so the test only checks that one was supplied on the
    // way.
    EXPECT_GT(inserts[0].time, 0);

    estimator->addClient(&client, false, nullptr);
    // The estimator holds a plain pointer to the link as its report source, so it has to go first.
    estimator.reset();
    QJMotionCore::runSync([&] { spu.reset(); });
    pvtest::drain();
    pvsim::Coprocessor::reset();
    pvsim::HID::reset();
    // Hardware 65 was forced at the start; dropping it keeps it from reaching tests that run later
    // in this process.
    QJPlatformInfo::resetCachesForTesting();
}
