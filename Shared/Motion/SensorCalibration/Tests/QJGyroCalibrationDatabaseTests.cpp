// The gyro calibration database service: the choice of the database, the defaults every database
// shares, the dispatch of the calibration controller's notifications and the service object's protocol
// over a scripted database.
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabase.h"

#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Motion/SensorCalibration/QJGyroCalibrationDatabaseAdapter.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <string>
#include <vector>

namespace {

using Kind = QJGyroCalibrationDatabase::Kind;
using Controller = QJSensorCalibrationController_Type;
// The expected log line further down prints bit 12 as gyroNonlinearity and bit 10 as
// gyroMultiRunCalibration. The constants are 64 bits wide to match the capabilities word they are
// masked against.
constexpr uint64_t kBit10 = 1ull << 10;
constexpr uint64_t kBit12 = 1ull << 12;

// A kind is chosen when both its capability bit and its setting are on, and the nonlinear one is
// preferred when both kinds qualify. With both bits set, turning the nonlinear setting off gives
// MultiRun. With bit 10 alone, nonlinear on and multi-run off, neither pair is complete and Local
// remains.
TEST(GyroCalibrationDatabaseChoice, CapabilityBitsAndSettingsPickTheDatabase) {
    struct Case {
        uint64_t capabilities;
        bool isNonUI;
        int nonlinear; // -1: setting absent
        int multiRun;
        Kind expected;
    };
    const Case cases[] = {
        {kBit10 | kBit12, false, 1, 1, Kind::Nonlinear},
        {kBit10 | kBit12, false, -1, -1, Kind::Nonlinear},
        {kBit10 | kBit12, false, 0, 1, Kind::MultiRun},
        {kBit12, false, 0, 1, Kind::Local},
        {kBit10, false, 1, 0, Kind::Local},
        {0, false, 1, 1, Kind::Local},
        {0, true, 1, 1, Kind::Local},
        {kBit10 | kBit12, true, -1, -1, Kind::Local}, // non-UI: both default to false
        {kBit10 | kBit12, true, -1, 1, Kind::MultiRun},
    };
    for (const Case& c : cases) {
        QJFakeMotionSettings settings;
        // The key is written only for 0 or 1. Storing false for -1 would test a setting that is
        // switched off, not one that is absent and falls back to its default.
        if (c.nonlinear >= 0)
            settings.put("EnableGyroNonlinearCalibration", c.nonlinear == 1);
        if (c.multiRun >= 0)
            settings.put("EnableGyroMultiRunCalibration", c.multiRun == 1);
        // A new capture for each case, made before the choice, keeps the line of an earlier case
        // from satisfying this one.
        pvtest::LogCapture log;
        EXPECT_EQ(QJGyroCalibrationDatabase::choose(c.capabilities, c.isNonUI, settings), c.expected)
            << c.capabilities << " " << c.isNonUI << " " << c.nonlinear << " " << c.multiRun;
        // These are the values in effect after defaulting: a setting that is present wins, an
        // absent one is true unless isNonUI. In the last case nonlinear is absent and becomes
        // false, while multi-run is 1 and stays true, hence MultiRun.
        const bool nonlinear = c.nonlinear >= 0 ? c.nonlinear == 1 : !c.isNonUI;
        const bool multiRun = c.multiRun >= 0 ? c.multiRun == 1 : !c.isNonUI;
        // The message opens with the same words whichever kind is chosen. Settings and capability
        // bits are printed separately, so a setting shows as 1 even where its bit is missing.
        const std::string line =
            "Creating GyroCalibrationDatabaseLocal with isNonUI," + std::to_string(int(c.isNonUI)) +
            ", enableGyroNonlinearCalibration," + std::to_string(int(nonlinear)) +
            ", enableGyroMultiRunCalibration," + std::to_string(int(multiRun)) + ", gyroNonlinearity," +
            std::to_string(int((c.capabilities & kBit12) != 0)) + ", gyroMultiRunCalibration," +
            std::to_string(int((c.capabilities & kBit10) != 0));
        EXPECT_TRUE(log.contains(line)) << line;
    }
}

// A database whose answers the test sets.
class ScriptedDatabase final : public QJGyroCalibrationDatabase {
public:
    using QJGyroCalibrationDatabase::QJGyroCalibrationDatabase;
    bool registerForNotificationInternal(Type::Notification) override { return true; }
    bool unregisterForNotificationInternal(Type::Notification) override { return true; }
    bool insert(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3&, float temperature,
                double) override {
        // Recorded before the answer is given, so a refused insert also leaves an entry. The
        // forwarding test relies on this to see its second insert.
        inserted.push_back({bias.x, temperature});
        return acceptInsert;
    }
    bool getBiasFit(QJMotionTypeGyroBiasFit& fit) override {
        if (!hasFit)
            return false;
        // Only this element is written; the other fields keep what the caller's record already
        // held.
        fit.slope[0] = 0.5f;
        return true;
    }
    bool wipeDatabase() override { return true; }
    int32_t getNumTemperatures() override { return 4; }
    bool getGyroStats(QJMotionTypeRotationRate& bias, QJMotionTypeRotationRate& slope,
                      QJMotionTypeRotationRate& l2Error, bool dynamic) override {
        // Every call is counted, failed ones included, and the count then serves as the bias: the
        // first call after a clear answers 1 in bias.x, the second 2.
        dynamics.push_back(dynamic);
        // An empty list or a false at the front fails without touching the outputs. The false is
        // not removed, so later calls fail too until the test sets new answers.
        if (statsAnswers.empty() || !statsAnswers.front())
            return false;
        statsAnswers.erase(statsAnswers.begin());
        bias = {float(dynamics.size()), 0, 0};
        slope = {0, 1, 0};
        l2Error = {0, 0, 2};
        return true;
    }

    bool acceptInsert = true;
    bool hasFit = false;
    std::vector<bool> statsAnswers;
    std::vector<bool> dynamics;
    std::vector<std::pair<float, float>> inserted;
};

class TestAdapter final : public QJGyroCalibrationDatabaseVantagedAdapter {
public:
    // The adapter gets a plain pointer; the fixture keeps ownership of the database.
    explicit TestAdapter(QJGyroCalibrationDatabase* database) { useDatabaseForTesting(database); }
};

// The database and adapter are created, called and destroyed on one silo, as the tests reach them
// through on().
class GyroCalibrationDatabaseService : public ::testing::Test {
protected:
    GyroCalibrationDatabaseService() {
        fSilo = QJDispatchSilo::create("GyroCalibrationDatabaseServiceTest");
        fUniverse = QJIntersiloUniverse::newIsolatedUniverse(fSilo);
        fSilo->sync([&] {
            fDatabase = std::make_unique<ScriptedDatabase>(fUniverse);
            fAdapter = std::make_shared<TestAdapter>(fDatabase.get());
        });
    }
    ~GyroCalibrationDatabaseService() override {
        fSilo->sync([&] {
            // The adapter goes first because it was handed a pointer to the database, which must
            // not be destroyed while the adapter can still use it.
            fAdapter.reset();
            fDatabase.reset();
        });
    }
    // Runs synchronously, so lambdas may capture the test's locals by reference. It returns
    // nothing; results are carried out through those captures.
    template <class F> void on(F f) { fSilo->sync(f); }

    QJSiloRef fSilo;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<ScriptedDatabase> fDatabase;
    std::shared_ptr<TestAdapter> fAdapter;
};

// Two statistics calls are made, the first with dynamic true and the second with false, and the
// second is skipped if the first fails. The delta is filled only when both succeed. It is the
// second answer as it stands: bias.x is 2, not the difference 2 - 1.
TEST_F(GyroCalibrationDatabaseService, FailedStatisticsLeaveTheDeltaOutputsUntouched) {
    QJGyroCalibrationStatsAnswer seed;
    seed.current.bias = {-1, -1, -1};
    // The negative seeds cannot come from the scripted database, so finding them in the answer
    // proves that the delta was left alone.
    seed.delta.bias = {-9, -9, -9};
    seed.delta.l2Error = {-8, -8, -8};
    struct Case {
        std::vector<bool> answers;
        bool valid;
        float deltaBias;
        size_t calls;
    };
    for (const Case& c :
         {Case{{false}, false, -9, 1}, Case{{true, false}, false, -9, 2}, Case{{true, true}, true, 2, 2}}) {
        QJGyroCalibrationStatsAnswer answer;
        on([&] {
            fDatabase->statsAnswers = c.answers;
            // Clearing restarts the numbering that the expected bias of 2 depends on.
            fDatabase->dynamics.clear();
            answer = fAdapter->syncgetGyroStatsWithBias(seed, true, false);
        });
        EXPECT_EQ(answer.valid, c.valid);
        EXPECT_EQ(answer.delta.bias.x, c.deltaBias);
        EXPECT_EQ(answer.delta.l2Error.z, c.valid ? 2.0f : -8.0f);
        // Fatal on mismatch, because the lines below index into this vector.
        ASSERT_EQ(fDatabase->dynamics.size(), c.calls);
        EXPECT_TRUE(fDatabase->dynamics[0]);
        if (c.calls > 1) {
            EXPECT_FALSE(fDatabase->dynamics[1]);
        }
    }
}

TEST_F(GyroCalibrationDatabaseService, TheDefaultsAndTheForwardedAnswers) {
    pvtest::LogCapture log;
    on([&] {
        // What a database that does not override them answers.
        QJMotionTypeRotationRate a, b, c;
        // The qualified name bypasses the scripted override and runs the base class's own version.
        EXPECT_FALSE(fDatabase->QJGyroCalibrationDatabase::getGyroStats(a, b, c, true));
        EXPECT_EQ(fAdapter->syncgetMaxDynamicTemperature(), INT_MIN);
        EXPECT_FALSE(fAdapter->syncgetSupportsMiniCalibration());
        EXPECT_EQ(fAdapter->syncgetLastMiniCalibration(), 0.0);
        // A starting value other than zero shows that a failed query leaves its output unwritten.
        double time = 7;
        EXPECT_FALSE(fDatabase->getLastMiniCalibration(time));
        EXPECT_EQ(time, 7);
        EXPECT_EQ(fAdapter->syncgetNonFactoryRoundCount(), 0);
        EXPECT_FALSE(fDatabase->dumpDatabase("x"));
        EXPECT_EQ(fDatabase->notificationName(QJGyroCalibrationDatabase_Type::kNotificationBiasFit), "0");
        // Forwarded.
        EXPECT_EQ(fAdapter->syncgetNumTemperatures(), 4);
        EXPECT_TRUE(fAdapter->syncgetWipeDatabase());
        EXPECT_TRUE(fAdapter->syncgetInsertWithBias({1.5f, 0, 0}, {}, 31, 0));
        fDatabase->acceptInsert = false;
        EXPECT_FALSE(fAdapter->syncgetInsertWithBias({2.5f, 0, 0}, {}, 32, 0));
        // The bias fit: none, then the record with the lowest time as "lastMiniCal".
        EXPECT_EQ(fAdapter->syncgetBiasFit(), nullptr);
        EXPECT_FALSE(fAdapter->syncgetBiasFitRecord());
        fDatabase->hasFit = true;
        const auto record = fAdapter->syncgetBiasFitRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->slope[0], 0.5f);
        auto dictionary = fAdapter->syncgetBiasFit();
        ASSERT_NE(dictionary, nullptr);
        double last = 0;
        ASSERT_TRUE(PVCast<PVNumber>(dictionary->valueForKey("lastMiniCal"))->getDouble(last));
        // The fit marks the absence of a mini calibration with -DBL_MAX, whereas
        // syncgetLastMiniCalibration above answers 0.0 for it.
        EXPECT_EQ(last, -DBL_MAX);
        // Tells a reply with an empty path from no reply at all. The check follows directly, so
        // the reply has to arrive before the call returns.
        std::string dumped = "unset";
        fAdapter->dumpDatabaseWithReply("fatEgg", [&](std::string path) { dumped = path; });
        EXPECT_EQ(dumped, "");
    });
    // The count covers the whole block above, so adding or removing a call to a default there can
    // change it.
    EXPECT_EQ(log.count("Warning: Not implemented."), 2u);
    ASSERT_EQ(fDatabase->inserted.size(), 2u);
    EXPECT_EQ(fDatabase->inserted[1], std::make_pair(2.5f, 32.0f));
}

// Records what the controller's notifications reach.
class RunRecorder final : public QJSensorCalibrationDatabase {
public:
    explicit RunRecorder(const std::shared_ptr<QJIntersiloUniverse>& universe,
                         const QJMotionSettings* settings)
        : QJSensorCalibrationDatabase(universe, settings) {}
    void startCalibration(bool userInitiated) override {
        calls.push_back("start," + std::to_string(userInitiated));
    }
    void teardown() override { calls.push_back("teardown"); }
    void beginRun(bool isUrgent) override { calls.push_back("begin," + std::to_string(isUrgent)); }
    void abortRun() override { calls.push_back("abort"); }
    void endRun() override { calls.push_back("end"); }
    void setLastMiniCalibration(double time) override {
        // The cast drops the fraction and keeps the text short: 1234.0 is recorded as "1234".
        calls.push_back("last," + std::to_string(int(time)));
    }
    std::vector<std::string> calls;
};

// Begin opens a run, and end or abort closes it and is passed on only while one is open. Start and
// begin hand on the flag, so begin with false is recorded as "begin,0". Teardown and the last
// calibration time get through with no run open.
TEST(SensorCalibrationDatabase, ControllerNotificationsReachTheirOperationsAndOthersNothing) {
    auto silo = QJDispatchSilo::create("SensorCalibrationDatabaseTest");
    auto universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    QJFakeMotionSettings settings;
    settings.put("KeepAllSensorCalibrationRoundsInDb", true);
    RunRecorder recorder(universe, &settings);
    EXPECT_TRUE(recorder.keepAllRounds());
    auto flag = [](bool f) {
        Controller::NotificationData d;
        d.flag = f;
        return d;
    };
    Controller::NotificationData time;
    time.time = 1234;
    recorder.onSensorCalibrationControllerNotification(Controller::StartCalibration, flag(true));
    recorder.onSensorCalibrationControllerNotification(Controller::BeginRun, flag(false));
    recorder.onSensorCalibrationControllerNotification(Controller::AbortRun, flag(true));
    recorder.onSensorCalibrationControllerNotification(Controller::BeginRun, flag(true));
    recorder.onSensorCalibrationControllerNotification(Controller::EndRun, flag(true));
    // A closing with no run begun (a replayed older run's) reaches nothing.
    recorder.onSensorCalibrationControllerNotification(Controller::EndRun, flag(true));
    recorder.onSensorCalibrationControllerNotification(Controller::AbortRun, flag(true));
    recorder.onSensorCalibrationControllerNotification(Controller::Teardown, flag(true));
    recorder.onSensorCalibrationControllerNotification(Controller::LastMiniCalibration, time);
    // Numbers that match no operation, a negative one among them, must be ignored without a call.
    for (int n : {6, 7, 100, -1})
        recorder.onSensorCalibrationControllerNotification(Controller::Notification(n), flag(true));
    // Comparing the whole list checks the order as well as the silence: thirteen notifications
    // were sent and seven calls are expected.
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"start,1", "begin,0", "abort", "begin,1", "end",
                                                        "teardown", "last,1234"}));
    // With the key absent, keeping all rounds defaults to false.
    QJFakeMotionSettings none;
    EXPECT_FALSE(RunRecorder(universe, &none).keepAllRounds());
}

} // namespace
