// The bias database controller on its silo: the recent-calibration cache, single-entry and cluster
// lookups with their tolerances, the refresh of the entry used, novelty and clustering, the temporal
// check, refused stores and the clear-bias timer.
#include "Daemon/Motion/Compass/QJCompassDatabaseController.h"

#include "Daemon/Motion/Compass/Tests/QJCompassDatabaseTestSupport.h"
#include "Daemon/Motion/Utilities/Tests/QJFakeMotionSettings.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_compass_database_controller_tests {

using namespace qjcompassdbtest;

namespace {

// Every lookup below sees the field (bias + 30, 0, 0) against the acceleration (0, 0, -1): the calibrated
// field of a matching entry has magnitude 30 and inclination 0.
constexpr float kFieldMagnitude = 30;
// Drives the bias database controller on its own silo and checks what a lookup answers for a given
// field. A store through setBias() is remembered as the recent answer, written to the calibration
// table and counted if novel, and enough novel stores start a clustering. A lookup takes the
// recent answer while it is fresh, and otherwise judges stored entries and clusters by how well
// the field fits them once their bias is taken off. Tests that need a certain table content write
// rows directly, past setBias(), so that neither the recent answer nor the novelty count is
// touched.
const QJMotionTypeAcceleration kDown{0, 0, -1};

// For example, fieldFor(40) is (70, 0, 0). An entry with bias 40 leaves 30 and fits, while one
// with bias 0 leaves 70, which is 40 too much and far outside the tolerance of 7.
QJMotionTypeMagneticField fieldFor(float biasX) {
    return {biasX + kFieldMagnitude, 0, 0};
}

// The starting level of -1 is one that no lookup here is expected to give, as a miss sets it to 0.
// A lookup that left the level alone would therefore show.
struct Answer {
    bool found = false;
    QJMotionTypeVector3 bias;
    int32_t level = -1;
    bool noResults = false;
};

class Controller : public CompassDatabaseTest {
protected:
    void SetUp() override {
        CompassDatabaseTest::SetUp();
        silo = QJDispatchSilo::create("QJCompassDatabaseSilo.test");
        universe = std::make_shared<QJIntersiloUniverse>(silo, nullptr);
    }
    void TearDown() override {
        // The controller is destroyed on the silo it was made on, and what it left queued is run
        // before the database's surroundings are torn down.
        on([&] { controller.reset(); });
        pvtest::drain();
        CompassDatabaseTest::TearDown();
    }
    // Not part of SetUp, because some tests first have to put settings in place or fill the
    // database that the controller finds at its start.
    void make() {
        on([&] { controller = std::make_unique<QJCompassDatabaseController>(universe, &settings); });
    }
    // Waits until the work is done, so the lambdas may capture locals of the test by reference.
    void on(const std::function<void()>& work) { silo->sync(work); }

    // An entry whose score against fieldFor(biasX) is magnitudeOffset (inclination matches).
    void entry(float biasX, int32_t level, float magnitudeOffset = 0, double age = 0) {
        // Goes straight to the table. Through setBias() the row would become the recent answer and
        // be returned for 120 s whatever the field.
        on([&] {
            controller->calibrationTable().insertEntry(0, 0, 0, level, clock.absoluteTime() - age, biasX, 0,
                                                       0, kFieldMagnitude + magnitudeOffset, 0);
        });
    }
    void clusterRow(float biasX, int32_t level, float magnitudeOffset, float magnitudeStd) {
        on([&] {
            // Written as SQL so that level, magnitude and deviation can be chosen freely instead
            // of following from member records.
            const std::string sql = "INSERT INTO ClusterCompassCalibration (Timestamp, MagneticX, MagneticY, "
                                    "MagneticZ, BiasX, BiasY, "
                                    "BiasZ, Level, Magnitude, Inclination, MagnitudeStd, InclinationStd, "
                                    "Count) VALUES (1, 0, 0, 0, " +
                                    std::to_string(biasX) + ", 0, 0, " + std::to_string(level) + ", " +
                                    std::to_string(kFieldMagnitude + magnitudeOffset) + ", 0, " +
                                    std::to_string(magnitudeStd) + ", 0, 3)";
            // A write through the table first, so that its cache reads the row written behind its back.
            controller->clusterTable().deleteAll();
            // The cache is read again at the next read, not within deleteAll(), so a row inserted
            // in between is still seen. Since the table was just emptied, this is also its only
            // row.
            ASSERT_TRUE(controller->database().executeSql(sql.c_str()));
        });
    }
    Answer lookup(QJMotionTypeMagneticField field) {
        Answer a;
        on([&] {
            a.found =
                controller->lookupBias(field, kDown, clock.absoluteTime(), a.bias, a.level, a.noResults);
        });
        return a;
    }
    void setBias(float biasX, int32_t level, float magnitude = kFieldMagnitude, float inclination = 0) {
        on([&] { controller->setBias(fieldFor(biasX), {biasX, 0, 0}, level, magnitude, inclination); });
    }
    // The wider select holds up to 400 rows, far more than the tests that count entries put in.
    size_t entries() {
        size_t n = 0;
        on([&] { n = controller->calibrationTable().widerRecentByTime().size(); });
        return n;
    }

    // Declared before the controller, which is given a pointer to it, so it is destroyed later.
    QJFakeMotionSettings settings;
    std::shared_ptr<QJSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJCompassDatabaseController> controller;
};

} // namespace

TEST_F(Controller, ARecentStoreAnswersEveryLookupFor120Seconds) {
    make();
    setBias(5, 4);
    // The table is emptied behind the controller's back: the answer does not come from it.
    on([&] { ASSERT_TRUE(controller->database().executeSql("DELETE FROM CompassCalibration")); });
    for (double at : {0.0, 60.0, 119.9}) {
        clock.setAbsoluteTime(pvtest::VirtualClockScope::kDefaultAbsoluteTime + at);
        // This field fits the stored bias in no way: less the bias of 5 its magnitude is about 105
        // and not 30. It is answered all the same, so the fresh store is returned without any
        // comparison.
        const Answer a = lookup({-100, 7, 3});
        EXPECT_TRUE(a.found);
        EXPECT_EQ(a.bias.x, 5);
        EXPECT_EQ(a.level, 4);
        EXPECT_FALSE(a.noResults);
    }
    // The bound is exclusive: at 119.9 s the store still answers, at 120 s it does not. The field
    // asked for now would fit, but the table is empty.
    clock.setAbsoluteTime(pvtest::VirtualClockScope::kDefaultAbsoluteTime + 120);
    const Answer late = lookup(fieldFor(5));
    EXPECT_FALSE(late.found);
    EXPECT_TRUE(late.noResults);
}

TEST_F(Controller, SingleEntriesQualifyWithin7AndPreferHigherLevels) {
    struct Case {
        const char* name;
        // Inserted oldest first, so visited in reverse.
        std::vector<std::pair<int32_t, float>> entries; // level, score
        bool found;
        int32_t level;
    };
    // Rows are visited from the last inserted. In the fourth case level 2 at 0.5 is met first and
    // level 3 at 1.0 replaces it, though it fits 0.5 worse; at 1.3, which is 0.8 worse, it no
    // longer does. A lower level does not replace a higher one even when it fits better, as 0.1
    // against 0.5 shows.
    const std::vector<Case> cases = {
        {"empty", {}, false, 0},
        {"all 7 or more away", {{3, 7.0f}, {5, 9.0f}, {4, -7.0f}}, false, 0},
        {"just inside", {{3, 6.9f}}, true, 3},
        {"level 3 at 1.0 after level 2 at 0.5", {{3, 1.0f}, {2, 0.5f}}, true, 3},
        {"not level 3 at 1.3 after level 2 at 0.5", {{3, 1.3f}, {2, 0.5f}}, true, 2},
        {"level 3 first is never replaced by level 2", {{2, 0.1f}, {3, 0.5f}}, true, 3},
        {"equal levels: the better fit", {{4, 0.2f}, {4, 0.4f}}, true, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        root.makeDirectory("store");
        make();
        // The database keeps its rows from one controller to the next, so each case empties the
        // table first.
        on([&] { ASSERT_TRUE(controller->database().executeSql("DELETE FROM CompassCalibration")); });
        for (auto [level, score] : c.entries)
            entry(0, level, score, 10);
        const Answer a = lookup(fieldFor(0));
        EXPECT_EQ(a.found, c.found);
        EXPECT_EQ(a.noResults, !c.found);
        EXPECT_EQ(a.level, c.level);
        // Assigning a new controller in make() would construct it before the old one is destroyed,
        // and two would be open on the same database for a moment.
        on([&] { controller.reset(); });
    }
}

TEST_F(Controller, TheEntryUsedIsStampedNow) {
    make();
    entry(0, 3, 1, 1000);
    // The older of the two rows, but the only one that fits. Without a new stamp it would stay
    // second by time.
    entry(40, 3, 0, 2000);
    clock.advance(30);
    ASSERT_TRUE(lookup(fieldFor(40)).found);
    on([&] {
        const auto& byTime = controller->calibrationTable().recentByTime();
        ASSERT_EQ(byTime.size(), 2u);
        EXPECT_EQ(byTime[0].biasX, 40);
        EXPECT_EQ(byTime[0].timestamp, clock.absoluteTime());
        // The row that was not used keeps its stamp, which is 1030 s old by now.
        EXPECT_EQ(byTime[1].timestamp, clock.absoluteTime() - 30 - 1000);
    });
}

TEST_F(Controller, OnlyTheNewest100RowsAreSearchedOneByOne) {
    make();
    entry(-50, 3); // the oldest row: the only one that fits fieldFor(-50)
    // All rows have the same time, so the row order alone decides. These 100 push the first one
    // out of the select by row, and none fits the field for -50: less a bias of 100 it has
    // magnitude 120 and not 30.
    for (int i = 0; i < 100; ++i)
        entry(float(i) * 0.001f + 100, 3);
    EXPECT_FALSE(lookup(fieldFor(-50)).found);
    EXPECT_TRUE(lookup(fieldFor(100)).found);
}

TEST_F(Controller, AClusterAcceptsWithinItsToleranceAndAnswersLevel3) {
    struct Case {
        float magnitudeOffset;
        bool found;
    };
    for (const Case& c : {Case{6.9f, true}, Case{7.0f, false}, Case{-6.9f, true}}) {
        root.makeDirectory("store");
        make();
        // With no single entries left, an answer can only come from the cluster.
        on([&] { ASSERT_TRUE(controller->database().executeSql("DELETE FROM CompassCalibration")); });
        clusterRow(0, 5, c.magnitudeOffset, 2);
        const Answer a = lookup(fieldFor(0));
        EXPECT_EQ(a.found, c.found) << c.magnitudeOffset;
        // The cluster was stored with level 5. An offset of 6.9 is accepted but lies beyond its
        // deviation of 2, so the answer drops to level 3, and a miss gives 0.
        EXPECT_EQ(a.level, c.found ? 3 : 0); // 6.9 > min(2, 7)
        on([&] { controller.reset(); });
    }
    // Within the cluster's own deviation the level stays.
    make();
    on([&] { ASSERT_TRUE(controller->database().executeSql("DELETE FROM CompassCalibration")); });
    clusterRow(0, 5, 1.5f, 2);
    EXPECT_EQ(lookup(fieldFor(0)).level, 5);
}

TEST_F(Controller, TheSecondNovelStoreClustersAndOneInsideAClusterDoesNotCount) {
    pvtest::LogCapture log;
    make();
    on([&] {
        // Written directly, so it does not count as novel, yet it is there as the third member
        // when clustering runs.
        controller->calibrationTable().insertEntry(30, 0, 0, 3, clock.absoluteTime(), 0, 0, 0, 40, 50);
    });
    setBias(0, 3, 42, 52);
    // One novel store so far; the second starts the clustering, which sets the count back to 0.
    on([&] { EXPECT_EQ(controller->novelEntryCount(), 1); });
    EXPECT_TRUE(log.contains("CompassBiasDB, setBias has novel information, countdown to clustering: 1"));
    setBias(0, 4, 44, 54);
    EXPECT_TRUE(log.contains("CompassBiasDB, clusteralgo, finished, numbers of clusters found, 1,  3"));
    on([&] {
        EXPECT_EQ(controller->novelEntryCount(), 0);
        const auto& clusters = controller->clusterTable().byCount();
        ASSERT_EQ(clusters.size(), 1u);
        EXPECT_EQ(clusters[0].count, 3);
        // The highest level of the members, which have 3, 3 and 4.
        EXPECT_EQ(clusters[0].level, 4);
        // The magnitudes are 40, 42 and 44: squared differences of 4, 0 and 4 divided by 3 - 1
        // make a variance of 4. Dividing by 3 would give a deviation of about 1.63. The
        // inclinations 50, 52 and 54 give the same.
        EXPECT_FLOAT_EQ(clusters[0].magnitudeStd, 2);
        EXPECT_FLOAT_EQ(clusters[0].inclinationStd, 2);
    });
    // Only 1 away from the cluster's means of 42 and 52 and so inside its deviation of 2, with a
    // bias close to the members' 0.
    setBias(1, 3, 43, 53);
    EXPECT_TRUE(log.contains("CompassBiasDB, setBias is not novel."));
    on([&] { EXPECT_EQ(controller->novelEntryCount(), 0); });
    // Magnitude and inclination are those of the store before, so it is the bias of 50 that makes
    // this one novel.
    setBias(50, 3, 43, 53);
    on([&] { EXPECT_EQ(controller->novelEntryCount(), 1); });
    // One row written directly and four stores: the store that was not novel is kept as an entry
    // too.
    EXPECT_EQ(entries(), 5u);
}

TEST_F(Controller, TheTemporalCheckRefusesJumpingAnswers) {
    struct Case {
        bool check;
        double gapBeforeLast;
        bool lastFound;
    };
    for (const Case& c : {Case{true, 5, false}, Case{false, 5, true}, Case{true, 121, true}}) {
        SCOPED_TRACE(testing::Message() << c.check << " " << c.gapBeforeLast);
        root.makeDirectory("store");
        // Has to be set before make(), so that the controller finds it in place when it is
        // created.
        settings.put("CompassBiasTemporalVarianceCheck", c.check);
        make();
        on([&] { ASSERT_TRUE(controller->database().executeSql("DELETE FROM CompassCalibration")); });
        for (int i = 0; i < 5; ++i)
            entry(float(i) * 10, 3);
        // Four accepted lookups 5 s apart: three intervals, the last three biases 10, 20, 30 (variance 100).
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(lookup(fieldFor(float(i) * 10)).found) << i;
            clock.advance(5);
        }
        // The loop has already advanced 5 s after the fourth lookup, so that much is taken off to
        // make the whole gap equal gapBeforeLast.
        clock.advance(c.gapBeforeLast - 5);
        pvtest::LogCapture log;
        const Answer last = lookup(fieldFor(40));
        EXPECT_EQ(last.found, c.lastFound);
        // A refused answer reports no results, although an entry with bias 40 fits the field
        // exactly.
        EXPECT_EQ(last.noResults, !c.lastFound);
        EXPECT_EQ(log.contains("too much variation in bias within a short time period"),
                  c.check && !c.lastFound);
        // The history is emptied either way: the next lookup passes.
        clock.advance(5);
        // The bias jumps from 40 back to 0 within 5 s and is accepted, which it could not be if
        // the earlier answers still counted.
        EXPECT_TRUE(lookup(fieldFor(0)).found);
        on([&] { controller.reset(); });
    }
}

TEST_F(Controller, UnusableStoresAreRefused) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        QJMotionTypeMagneticField field;
        QJMotionTypeVector3 bias;
        int32_t level;
        float magnitude, inclination;
    };
    make();
    pvtest::LogCapture log;
    // The first four cases each have one value that is not finite, in the field, the bias, the
    // magnitude and the inclination in turn. The last two are finite but have levels 0 and 6, just
    // outside the accepted 1 to 5.
    for (const Case& c : {Case{{kNaN, 0, 0}, {0, 0, 0}, 3, 30, 0}, Case{{30, 0, 0}, {0, kInf, 0}, 3, 30, 0},
                          Case{{30, 0, 0}, {0, 0, 0}, 3, kNaN, 0}, Case{{30, 0, 0}, {0, 0, 0}, 3, 30, -kInf},
                          Case{{30, 0, 0}, {0, 0, 0}, 0, 30, 0}, Case{{30, 0, 0}, {0, 0, 0}, 6, 30, 0}})
        on([&] { controller->setBias(c.field, c.bias, c.level, c.magnitude, c.inclination); });
    EXPECT_EQ(log.count("setBias refused"), 6u);
    EXPECT_EQ(entries(), 0u);
    EXPECT_FALSE(lookup(fieldFor(0)).found); // nothing cached either
    // The two ends of the accepted range are stored.
    for (int32_t level : {1, 5})
        setBias(0, level);
    EXPECT_EQ(entries(), 2u);
}

TEST_F(Controller, OldEntriesGoAtStartAndWhenTheTimerFires) {
    {
        // Made before the controller: 45 days old already at its start.
        QJSqliteDatabase db(consolidated());
        // Table and database live in a block of their own, so they are closed before the
        // controller opens the same file.
        QJCompassCalibrationTable table(db, "CompassCalibration");
        table.setup(true);
        table.insertEntry(0, 0, 0, 3, clock.absoluteTime() - 3888000, 1, 0, 0, 30, 0);
        // 5 s short of 45 days, so it survives the clearing at the start and becomes due while the
        // controller runs.
        table.insertEntry(0, 0, 0, 3, clock.absoluteTime() - 3888000 + 5, 2, 0, 0, 30, 0);
    }
    make();
    EXPECT_EQ(entries(), 1u);
    clock.advance(9);
    // The row is 4 s past the limit by now but still there: age alone removes nothing until the
    // timer fires, which happens between 9 and 11 s after the start.
    EXPECT_EQ(entries(), 1u);
    clock.advance(2);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(Controller, ADumpIsACopyBesideTheDatabase) {
    make();
    setBias(3, 3);
    std::optional<std::string> path;
    on([&] { path = controller->dumpDatabase("fatEgg"); });
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, root.path("store") + "/consolidated-fatEgg.db");
    // The copy is opened with the properties of the original, and only the path differs.
    QJSqliteDatabase::SqliteProperties copy = consolidated();
    copy.path = *path;
    QJSqliteDatabase dumped(copy);
    ASSERT_TRUE(dumped.tableExists("CompassCalibration"));
}

TEST_F(Controller, AClusterMatchRefreshesTheClosestEntryAlsoWhenItFitsExactly) {
    make();
    entry(0, 3, 0, 500); // magnitude difference 0: the largest difference among the entries is 0 too
    // The field is 1 away from this cluster, within its deviation of 2, so the cluster matches.
    clusterRow(0, 5, 1, 2);
    clock.advance(10);
    ASSERT_TRUE(lookup(fieldFor(0)).found);
    on([&] {
        // The entry was 510 s old at the lookup. Its new stamp shows that a cluster match also
        // picks out and refreshes a single entry.
        EXPECT_EQ(controller->calibrationTable().recentByTime().front().timestamp, clock.absoluteTime());
    });
}

TEST_F(Controller, AFieldAgainstTheAccelerationHasInclinationMinus90) {
    make();
    // A fixed seed, so a direction that fails does so again on the next run.
    std::mt19937 random(78);
    std::uniform_real_distribution<float> coordinate(-60, 60);
    std::uniform_real_distribution<float> scale(0.1f, 3);
    int found = 0;
    for (int i = 0; i < 200; ++i) {
        const QJMotionTypeMagneticField field{coordinate(random), coordinate(random), coordinate(random)};
        const float k = scale(random);
        // Exactly opposite to the field whatever the scale, so the true angle is 180 degrees.
        // Rounding can push the computed cosine slightly past -1, where the arc cosine has no
        // value, and 200 random directions give it plenty of chances.
        const QJMotionTypeAcceleration against{-k * field.x, -k * field.y, -k * field.z};
        on([&] {
            // Each round replaces the row. The insert after this is a write through the table, so
            // the lookup sees the new row and not a cached one.
            ASSERT_TRUE(controller->database().executeSql("DELETE FROM CompassCalibration"));
            controller->calibrationTable().insertEntry(
                0, 0, 0, 3, clock.absoluteTime(), 0, 0, 0,
                std::sqrt(field.x * field.x + field.y * field.y + field.z * field.z), -90);
            QJMotionTypeVector3 bias;
            int32_t level = 0;
            bool noResults = false;
            found += controller->lookupBias(field, against, clock.absoluteTime(), bias, level, noResults);
        });
    }
    // Every direction has to match its entry; an inclination that is not a number would lower the
    // count.
    EXPECT_EQ(found, 200);
}

}  // namespace qj_compass_database_controller_tests
