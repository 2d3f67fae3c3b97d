#include "Daemon/Shared/ComponentRecords/QJWifiDavezadaZatabaseColumns.h"
#include "Daemon/Shared/StepCount/QJPedometerPaceFusion.h"
#include "Shared/Motion/IO/QJIoHidInterface.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include "Platform/Testing/PVExpectTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <future>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

using pvtest::Expected;
using pvtest::expectTable;

TEST(QJComponentRecordsTests, PaceFusionStartsUnsetWithItsSmootherWeight) {
    QJPedometerPaceFusion fusion(nullptr);
    EXPECT_DOUBLE_EQ(QJPedometerPaceFusion::kInitialSmootherWeight, 1 - std::exp(-2.56 / 15));
    expectTable({
        {"smoothing time constant", fusion.smoothingTimeConstant, 60},
        {"PaceFusion_Epoch_PaceResetTime", fusion.paceResetTime, -1},
        {"PaceFusion_Epoch_PureGpsOdometerPaceResetTime", fusion.pureGpsOdometerPaceResetTime, -1},
        {"previous epoch", fusion.previousEpochTime, -1},
        {"previous pedometer pace", fusion.previousPedometerPace, -1},
        {"previous uncalibrated pace", fusion.previousUncalibratedPedometerPace, -1},
        {"latest odometer entry", fusion.latestOdometerEntryTime, -1},
        {"long smoother count", fusion.longSmoother.sampleCount, 0},
        {"long smoother weight", fusion.longSmoother.weight, 0.15689743917526577},
        {"long smoother value", fusion.longSmoother.value, 0},
        {"short smoother count", fusion.shortSmoother.sampleCount, 0},
        {"short smoother weight", fusion.shortSmoother.weight, 0.15689743917526577},
        {"short smoother value", fusion.shortSmoother.value, 0},
        {"PaceFusion_Epoch_MeanPaceState", fusion.meanPaceState, 0},
        {"PaceFusion_Epoch_PaceFusionOutput", fusion.paceFusionOutput, 0},
    });
    EXPECT_FALSE(fusion.initialised);
}

TEST(QJComponentRecordsTests, WifiAccessPointTableHasItsColumnsAndAPairPrimaryKey) {
    const std::vector<std::tuple<std::string, int32_t, bool>> expected{{"MAC", 1, true},
                                                                       {"Channel", 1, false},
                                                                       {"InfoMask", 1, false},
                                                                       {"Timestamp", 2, false},
                                                                       {"Latitude", 2, false},
                                                                       {"Longitude", 2, false},
                                                                       {"HorizontalAccuracy", 2, false},
                                                                       {"Altitude", 2, false},
                                                                       {"VerticalAccuracy", 2, false},
                                                                       {"Speed", 2, false},
                                                                       {"Course", 2, false},
                                                                       {"Confidence", 1, false},
                                                                       {"Score", 1, false},
                                                                       {"Reach", 1, false},
                                                                       {"FenceForeignKey", 1, true}};
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& column = kQJWifiDavezadaZatabaseColumns[i];
        EXPECT_EQ(column.name, std::get<0>(expected[i]));
        EXPECT_EQ(column.type, std::get<1>(expected[i])) << column.name;
        EXPECT_EQ(column.primaryKey, std::get<2>(expected[i])) << column.name;
        EXPECT_FALSE(column.autoIncrement) << column.name;
    }
    EXPECT_EQ(kQJWifiDavezadaZatabaseColumns[15].name, nullptr);
    EXPECT_EQ(kQJWifiDavezadaZatabaseColumns[15].type, 5);

    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->synchronize();
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    properties.path = root.makeDirectory("db") + "/wifi.db";
    QJSqliteDatabase db(properties);
    ASSERT_TRUE(db.isOpen());
    ASSERT_TRUE(QJWifiDavezadaZatabaseCreateTable(db, "WifiLocation"));
    EXPECT_TRUE(db.tableExists("WifiLocation"));
    EXPECT_TRUE(db.executeSql("INSERT INTO WifiLocation (MAC, FenceForeignKey) VALUES (1, 1)"));
    EXPECT_TRUE(db.executeSql("INSERT INTO WifiLocation (MAC, FenceForeignKey) VALUES (1, 2)"));
    EXPECT_FALSE(db.executeSql("INSERT INTO WifiLocation (MAC, FenceForeignKey) VALUES (1, 2)"))
        << "the pair is the key";
}

} // namespace

