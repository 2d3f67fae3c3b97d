// The pressure bias service in an isolated universe of the test's own, over device profiles of the
// test's own: which fits go out by source, the factory table's fit, short records, the kept fit and the
// database's fit.
#include "Shared/Motion/SensorCalibration/QJPressureBias.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Motion/Notifiers/QJPressure.h"
#include "Shared/Motion/Notifiers/Tests/QJSensorNotifierTestSupport.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Motion/SensorCalibration/Tests/QJPressureTestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <optional>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_pressure_bias_tests {

namespace {

using namespace qjpressuretest;
using Type = QJPressureBias_Type;

// Runs the bias service on a silo and compares the fits it last published with numbers worked out
// from small profiles. A test writes its profile, has the fixture build the service, then asks for
// the last data of a notification; the helpers enter the silo to build, query and destroy the
// service. Database fits are handed in by calling the service's handler directly. A second fixture
// goes one step further and checks the pressure sample a barometer computes with the fit.
class PressureBiasTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The service ends on its silo here; left to the fixture's destructor, it would be
        // destroyed on the test's thread.
        fSilo->sync([&] { fBias.reset(); });
    }
    void make(QJPressureBias::Sources sources) {
        fSilo->sync([&] {
            // Assigning alone would construct the new service while the old one still exists, so
            // the old one is dropped first.
            fBias.reset();
            fBias = std::make_unique<QJPressureBias>(fUniverse, sources);
        });
    }
    // Copies the data out while on the silo, so the caller can examine it afterwards. An empty
    // result means that nothing of this kind has been published.
    std::optional<Type::NotificationData> last(Type::Notification n) {
        Type::NotificationData data;
        bool found = false;
        fSilo->sync([&] { found = fBias->getLastNotificationData(n, data); });
        return found ? std::optional(data) : std::nullopt;
    }

    pvtest::TemporaryRoot fRoot;
    QJSiloRef fSilo = QJDispatchSilo::create("PressureBiasTest");
    std::shared_ptr<QJIntersiloUniverse> fUniverse = QJIntersiloUniverse::newIsolatedUniverse(fSilo);
    std::unique_ptr<QJPressureBias> fBias;
};

// 65536 stands for 1: the second entry, 32768, is expected as 0.5 on X and the fourth, -65536, as
// -1 on Z.
const std::vector<uint8_t> kSensitivity = int32Record({0, 32768, 65536, -65536, 0, 0, 0});

TEST_F(PressureBiasTest, FitsBySource) {
    writeProfile(fRoot, {compensationTable(100, 20, 5, {0, 10, 20}), offsetRecord(2, 40), kSensitivity});
    make({false, false}); // no bit 36, no database: the inertial fit alone
    EXPECT_FALSE(last(Type::kNotificationBias));
    auto inertial = last(Type::kNotificationInertialFit);
    ASSERT_TRUE(inertial);
    EXPECT_EQ(inertial->bytes[0], 0);
    EXPECT_EQ(float(inertial->inertialFit.compensationOnX), 0.5f);
    EXPECT_EQ(float(inertial->inertialFit.compensationOnZ), -1.0f);

    make({true, false});
    auto bias = last(Type::kNotificationBias);
    ASSERT_TRUE(bias);
    EXPECT_EQ(bias->bytes[0], 14);
    // The table's points rise by 10 for every 5 degrees, which gives a slope of 2.
    EXPECT_NEAR(bias->biasFit.fMedianTemperatureOffsetCoefficient, 2.0f, 1e-4);
    EXPECT_NEAR(bias->biasFit.fMedToc_FactoryTemp, 80.0f, 1e-3); // at the SPPO's 40 degrees
    EXPECT_EQ(bias->biasFit.fMaxTemp, 60.0f);
    EXPECT_EQ(fBias->notificationName(Type::kNotificationBias), "Bias");
    EXPECT_EQ(fBias->notificationName(Type::kNotificationInertialFit), "1");
}

TEST_F(PressureBiasTest, FactoryTableEdges) {
    struct Case {
        const char* name;
        std::vector<uint8_t> table;
        bool published;
    } cases[] = {
        {"above 60", compensationTable(100, 61, 1, {0, 50, 100}), true},
        {"missing points", compensationTable(100, 20, 1, {}), true},
        {"221 bytes", compensationTable(100, 20, 1, {0, 1}, 221), false},
        {"240 bytes", compensationTable(100, 20, 1, {}, 240), true},
    };
    // The profile is written before the service is made, and each case gets a new service and a
    // new log capture, so no fit or message carries over from the case before.
    for (const Case& c : cases) {
        writeProfile(fRoot, {c.table, std::nullopt, std::nullopt});
        pvtest::LogCapture log;
        make({true, false});
        auto bias = last(Type::kNotificationBias);
        ASSERT_EQ(bool(bias), c.published) << c.name;
        // These profiles have no sensitivity record, so no inertial fit may appear, whether or not
        // the table is accepted.
        EXPECT_FALSE(last(Type::kNotificationInertialFit)) << c.name;
        if (!bias) {
            EXPECT_TRUE(log.contains("temp-compensation-table property too small")) << c.name;
            continue;
        }
        EXPECT_EQ(bias->bytes[0], 14) << c.name;
        // A table of sufficient size without usable points still publishes a record, with slope 0.
        // Points that start at 61 lie above the 60 degree maximum and count for nothing, although
        // they rise by 50 per step.
        EXPECT_EQ(bias->biasFit.fMedianTemperatureOffsetCoefficient, 0.0f) << c.name;
        EXPECT_EQ(bias->biasFit.fMedToc_FactoryTemp, 0.0f) << c.name; // no SPPO: reference 0
        EXPECT_EQ(bias->biasFit.fMaxTemp, 60.0f) << c.name;
    }
}

TEST_F(PressureBiasTest, DatabaseFit) {
    writeProfile(fRoot, {});
    // With both sources off, a bias can only come from the direct call below.
    make({false, false});
    const QJMotionTypePressureBiasFit db{0.002f, 38.0f, {0, 0}};
    fSilo->sync([&] { fBias->onDb(0, QJPressureCalibrationDatabase_Type::kNotificationBiasFit, db); });
    auto bias = last(Type::kNotificationBias);
    ASSERT_TRUE(bias);
    EXPECT_EQ(bias->bytes[0], 14);
    // The database's 0.002 kPa per degree becomes 2 Pa per degree, and the offset at its 38
    // degrees is 2 * 38 = 76.
    EXPECT_FLOAT_EQ(bias->biasFit.fMedianTemperatureOffsetCoefficient, 2.0f);
    EXPECT_FLOAT_EQ(bias->biasFit.fMedToc_FactoryTemp, 76.0f);
    // Unlike the factory table's fit, which ends at 60 degrees, a database fit has no upper limit.
    EXPECT_EQ(bias->biasFit.fMaxTemp, FLT_MAX);
    pvtest::LogCapture log;
    fSilo->sync([&] { fBias->onDb(0, QJPressureCalibrationDatabase_Type::Notification(3), db); });
    EXPECT_TRUE(log.contains("Unexpected notification from pressure db.notification,3"));
}

// The barometer of the daemon takes its fit from the running pressure-bias service (a watch whose motion
// capabilities have the factory-table bit), not from a hand-delivered record: a compensated client makes
// it subscribe, and its samples carry the factory table's compensation.
class BarometerWithTheBiasService : public qjtest::SensorNotifierTest {
protected:
    // The profile and the platform info must be in place before the barometer's service is added
    // and the tests start. PRESSURE_TEMP is in hundredths of a degree: 2500 shows up as 25 in the
    // sample.
    BarometerWithTheBiasService() {
        writeProfile(fRoot, {compensationTable(100, 20, 5, {0, 10, 20}), offsetRecord(2, 40), std::nullopt});
        QJPlatformInfo::resetCachesForTesting(QJPlatformInfo::Hardware(100));
        QJPressureBiasAdapter::registerServiceClass();
        fService = addService(
            0x20, 0x31,
            PVDictionary::create({{"VeltrixVoltageDictionary",
                                   PVDictionary::create({{"PRESSURE_TEMP", PVNumber::createSInt64(2500)}})}}));
    }
    pvtest::TemporaryRoot fRoot;
    uint64_t fService = 0;
};

TEST_F(BarometerWithTheBiasService, CompensatedSamplesCarryTheServicesFit) {
    auto barometer = std::make_unique<QJPressure>(true);
    qjtest::Collector<QJPressure::Sample> compensated;
    ASSERT_TRUE(barometer->addDispatcher(QJPressure::kNotificationCompensated, &compensated.dispatcher, 0.1));
    // The fit arrives from another service some time after the subscription, so the test waits for
    // it before posting; a sample posted earlier could miss the compensation. The state is read
    // through onMotion, where the barometer works.
    ASSERT_TRUE(pvtest::waitUntil([&] {
        bool has = false;
        onMotion([&] { has = barometer->hasBiasFit(); });
        return has;
    }));
    post(fService, kHIDEventTypeAtmosphericPressure, {100.0});
    ASSERT_EQ(compensated.samples.size(), 1u);
    // 2 Pa per degree from the SPPO's 40 degrees: 100 - (2 * 25 - 80) / 1000.
    EXPECT_NEAR(compensated.samples[0].pressure, 100.03f, 1e-4);
    EXPECT_EQ(compensated.samples[0].temperature, 25.0f);
    barometer->removeDispatcher(QJPressure::kNotificationCompensated, &compensated.dispatcher);
    // Once its only compensated client has gone, the barometer must give up its subscription to
    // the bias service.
    onMotion([&] { EXPECT_FALSE(barometer->followsBias()); });
    barometer.reset();
}

} // namespace

}  // namespace qj_pressure_bias_tests
