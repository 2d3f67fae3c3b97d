// MET minutes from calorie records: whole minutes anchored to the range start and the records, the
// unfinished minute dropped, a record going back in time.
#include "Daemon/Motion/Calorimetry/QJMetMinuteEstimator.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"

#include <gtest/gtest.h>

#include <ostream>

std::ostream& operator<<(std::ostream& o, const QJMetMinute& m) {
    return o << "{" << m.startTime << ", " << m.mets << "}";
}

TEST(QJMetMinuteEstimator, WholeMinutesOfAverageMets) {
    struct Case {
        const char* name;
        double rangeStart;
        std::vector<std::pair<double, double>> records; // start, truth METs
        std::vector<QJMetMinute> minutes;
    } cases[] = {
        {"none", 0, {}, {}},
        {"three records", 0, {{30, 2}, {90, 4}, {150, 6}}, {{0, 3.0}, {60, 5.0}}},
        {"one record 150 s in", 1000, {{1150, 3}}, {{1000, 3.0}, {1060, 3.0}}},
        {"exactly a minute later", 0, {{0, 1}, {60, 7}}, {{0, 7.0}}},
        {"a long step", 0, {{60, 2}, {200, 4}}, {{0, 2.0}, {60, 4.0}, {120, 4.0}}},
        // Back in time: everything so far goes; the minutes after it start again from the state before.
        {"rolled back", 0, {{30, 2}, {90, 4}, {80, 9}, {150, 6}}, {{60, 5.0}}},
    };
    for (const Case& c : cases) {
        std::vector<QJVerbenaData> records;
        for (const auto& [t, mets] : c.records) {
            QJVerbenaData r;
            r.startTime = t;
            r.truthMets = mets;
            records.push_back(r);
        }
        std::vector<QJMetMinute> out{{1, 1}};
        QJMetMinuteEstimator::estimateMetMinutes(c.rangeStart, records, out);
        ASSERT_EQ(out.size(), c.minutes.size()) << c.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_DOUBLE_EQ(out[i].startTime, c.minutes[i].startTime) << c.name << " " << i;
            EXPECT_NEAR(out[i].mets, c.minutes[i].mets, 1e-12) << c.name << " " << i;
        }
    }
}

// The roll-back line goes to the legacy log as well, at its error level.
TEST(QJMetMinuteEstimator, TheRollBackLineReachesTheLegacyLog) {
    QJLegacyLineCapture legacy;
    std::vector<QJVerbenaData> records(2);
    records[0].startTime = 90;
    records[1].startTime = 30;
    std::vector<QJMetMinute> out;
    QJMetMinuteEstimator::estimateMetMinutes(0, records, out);
    EXPECT_EQ(legacy.levelOf("METMinutes,time rolled back"), 0);
}
