// Status from one location (hysteresis by fix class, last status and Wi-Fi power) and the technology
// choice.
#include "Daemon/Core/Fence/QJFenceMonitorLogic.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_fence_monitor_logic_tests {

using namespace QJFenceManager_Type;
using namespace QJFenceMonitorLogic;

namespace {
Fence fenceOf(double radius) {
    return Fence("com.example.app", "f", "", 10, 10, radius, 10, 1);
}
QJDaemonLocation fix(int32_t type, double accuracy) {
    QJDaemonLocation l;
    l.type = type;
    l.horizontalAccuracy = accuracy;
    return l;
}
} // namespace

TEST(FenceStatusTest, CasesByClassLastStatusAndDistance) {
    struct Case {
        const char* what;
        double radius;
        int32_t last;
        int32_t type;
        double accuracy;
        bool wifi;
        double distance;
        int32_t expected;
    } cases[] = {
        {"gnss outside, no floor, k 0.5", 200, Outside, kQJLocationTypeGPS, 5, true, 214, Inside},
        {"gnss outside, strict on entry", 200, Outside, kQJLocationTypeGPS, 5, true, 215, Outside},
        {"gnss unknown, floor 65", 200, Unknown, kQJLocationTypeGPS, 5, true, 230, Inside},
        {"wifi inside, k 1.2", 200, Inside, kQJLocationTypeWifi, 40, true, 260, Outside},
        {"wifi inside, poor fix keeps inside", 200, Inside, kQJLocationTypeWifi, 180, true, 260, Inside},
        {"wifi outside, accuracy becomes 65", 200, Outside, kQJLocationTypeWifi, 100, true, 232, Inside},
        {"wifi outside, just not in", 200, Outside, kQJLocationTypeWifi, 100, true, 233, Outside},
        {"cell unknown, wifi: beyond the exit radius", 200, Unknown, kQJLocationTypeCell, 500, true, 10701,
         Outside},
        {"cell unknown, wifi: exactly on the exit radius", 200, Unknown, kQJLocationTypeCell, 500, true,
         10700, Unknown},
        {"cell never enters", 200, Unknown, kQJLocationTypeCell, 500, false, 1000, Unknown},
        {"cell without wifi exits", 200, Unknown, kQJLocationTypeCell, 500, false, 3701, Outside},
        {"lac outside never changes", 200, Outside, kQJLocationTypeLAC, 500, true, 0, Outside},
        {"lac inside a large fence never changes", 7000, Inside, kQJLocationTypeLAC, 500, true, 1e6, Inside},
        {"lac inside a small fence exits", 200, Inside, kQJLocationTypeLAC, 500, true, 13701, Outside},
        {"large outside enters below R - A - 500", 10000, Outside, kQJLocationTypeGPS, 10, false, 9439,
         Inside},
        {"large outside on the radius stays", 10000, Outside, kQJLocationTypeGPS, 10, false, 9440, Outside},
        {"coarse inside exits beyond R + 1000", 200, Inside, kQJLocationTypeGPSCoarse, 10, true, 1266,
         Outside},
        {"coarse inside on the exit radius stays", 200, Inside, kQJLocationTypeGPSCoarse, 10, true, 1265,
         Inside},
        {"pipelined unknown inside", 200, Unknown, kQJLocationTypePipelined, 10, true, 199, Inside},
        {"unknown type keeps the status", 200, Outside, kQJLocationTypeUnknown, 5, true, 0, Outside},
        {"country code keeps the status", 200, Outside, kQJLocationTypeMCC, 5, true, 0, Outside},
        {"type 12 keeps the status", 200, Outside, 12, 5, true, 0, Outside},
        {"negative accuracy keeps the status", 200, Outside, kQJLocationTypeGPS, -1, true, 0, Outside},
    };
    for (const Case& c : cases) {
        FenceMonitoringStatus record;
        record.lastStatus = c.last;
        EXPECT_EQ(
            getStatusFromLocation(fix(c.type, c.accuracy), fenceOf(c.radius), record, c.distance, c.wifi),
            c.expected)
            << c.what;
    }
}

TEST(FenceStatusTest, TheServerLocationTypeIsRefused) {
    FenceMonitoringStatus record;
    EXPECT_THROW(getStatusFromLocation(fix(kQJLocationTypeWifiLegacy, 10), fenceOf(200), record, 0, true),
                 std::logic_error);
}

TEST(FenceStatusTest, TheRefusalRecordEndsWithFileLineAndType) {
    std::ostringstream out;
    writeUnsupportedLocationTypeRecord(out, 700000000.0, "int f()", "Fence/\"Logic\".cpp", 57, 5);
    EXPECT_EQ(out.str(), "{\"_lvl\":\"ERROR\",\"_ts\":700000000.000,\"_cat\":\"QJFenceMonitorLogic\","
                         "\"_fn\":\"int f()\",\"_msg\":\"unsupported location type\","
                         "\"file\":\"Fence/\\\"Logic\\\".cpp\",\"line\":57,\"type\":5}\n");
    std::ostringstream unnamed;
    writeUnsupportedLocationTypeRecord(unnamed, 1.0, nullptr, nullptr, 1, 4294967295u);
    EXPECT_NE(unnamed.str().find(",\"file\":null,\"line\":1,\"type\":4294967295}\n"), std::string::npos)
        << unnamed.str();
}

TEST(FenceTechChoiceTest, Cases) {
    auto yes = [](const Fence&, const QJDaemonLocation&) { return true; };
    auto no = [](const Fence&, const QJDaemonLocation&) { return false; };
    int wifiCalls = 0;
    auto wifi = [&](const Fence&, const QJDaemonLocation&) {
        ++wifiCalls;
        return false;
    };
    FenceMonitoringStatus record;
    const QJDaemonLocation here = fix(kQJLocationTypeGPS, 10);
    EXPECT_EQ(chooseTechLevel(fenceOf(200), record, here, 31, no, no, wifi),
              kMonitoringTechLac | kMonitoringTechCell | kMonitoringTechWifi);
    EXPECT_EQ(wifiCalls, 1);
    EXPECT_EQ(chooseTechLevel(fenceOf(200), record, here, 31, yes, no, wifi), kMonitoringTechLac);
    EXPECT_EQ(chooseTechLevel(fenceOf(200), record, here, 31, no, yes, wifi),
              kMonitoringTechLac | kMonitoringTechCell);
    EXPECT_EQ(chooseTechLevel(fenceOf(8000), record, here, 31, no, no, wifi), kMonitoringTechPipeline);
    EXPECT_EQ(chooseTechLevel(fenceOf(500), record, here, 31, no, no, wifi),
              kMonitoringTechLac | kMonitoringTechCell);
    Fence throttled = fenceOf(200);
    throttled.throttled = true;
    EXPECT_EQ(chooseTechLevel(throttled, record, here, kMonitoringTechWifi, no, no, wifi), 0u);

    Fence conservative = fenceOf(200);
    conservative.monitorFlags = 1 | 4;
    record.lastStatus = Inside;
    EXPECT_EQ(chooseTechLevel(conservative, record, here, 31, yes, no, wifi),
              kMonitoringTechSettled | kMonitoringTechLac);
    record.settledInsideStatus = kSettledStateYes;
    EXPECT_EQ(chooseTechLevel(conservative, record, here, 31, yes, no, wifi), kMonitoringTechLac);
    EXPECT_THROW(chooseTechLevel(fenceOf(200), record, here, kMonitoringTechLac, {}, no, wifi),
                 std::bad_function_call);
}

TEST(FenceMonitorRecordTest, TextForms) {
    EXPECT_EQ(monitoringTechToString(kMonitoringTechLac | kMonitoringTechWifi | kMonitoringTechSettled),
              "L.W.S");
    EXPECT_STREQ(settledStateToString(2), "(Yes)");
    EXPECT_STREQ(settledStateToString(7), "---");
    FenceMonitoringStatus record;
    EXPECT_EQ(record.description(),
              "lastStatus, (Unknown), started, 0, monitoring settled, 0, activeTech, .....,"
              " lastDistance, 50000.0, lastTechCheckDis, 100000.0, lastLocCheck, -1.0, "
              "settledInsideStatus, 0");
}

}  // namespace qj_fence_monitor_logic_tests
