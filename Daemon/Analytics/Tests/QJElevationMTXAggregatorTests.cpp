// The elevation aggregator: the day closing with the update that passes 86400 s, time jumps, flight-end
// counting with suppression, wet periods, session classification, the consent and the histograms' edges;
// the day's record is read back from the metrics journal (a watch).
#include "Daemon/Analytics/QJElevationMTXAggregator.h"

#include "Daemon/Analytics/QJDaemonStatsTypes.h"
#include "Daemon/Analytics/Tests/QJDaemonStatsTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

using qjtest::DaemonStatsTest;
using qjtest::lastMessage;

namespace {

using Aggregator = QJElevationMTXAggregator;
using Event = QJMotionStateMediator_Type::WorkoutEvent;

Event event(int32_t kind, int32_t workout, int32_t location = 0) {
    Event e;
    e.eventType = kind;
    e.workoutType = workout;
    e.locationType = location;
    return e;
}

class ElevationAggregatorTest : public DaemonStatsTest {
protected:
    ElevationAggregatorTest() { QJDaemonStats::instance(); }
    ~ElevationAggregatorTest() override { fAggregator.resetForTesting(); }
    // count updates from start, step seconds apart, each with flags; returns the time after the last.
    double updates(double start, int count, double step, uint16_t flags = 0, int8_t state = 0) {
        double t = start;
        for (int i = 0; i < count; ++i, t += step)
            fAggregator.feedElevationUpdate(flags, state, 0, -1, t);
        return t;
    }
    Aggregator::Snapshot snapshot() { return fAggregator.snapshotForTesting(); }
    void closeSession(std::initializer_list<Event> events) {
        for (const Event& e : events)
            fAggregator.updateSessionStatus(e);
    }

    Aggregator fAggregator;
};

TEST_F(ElevationAggregatorTest, TheDayClosesWithTheUpdatePastADayAndItsStartMovesByADay) {
    // 5800 updates 15 s apart span 87000 s: enough for a record, and none is a time jump.
    const double last = updates(1000, 5800, 15);
    snapshot(); // the posted work is done
    const auto entries = mtx::testing::journalFor(0xa002e);
    ASSERT_EQ(entries.size(), 1u);
    const auto sent = lastMessage<mtx::metrics::MotionElevationAllDay>(0xa002e);
    // The update that closed the day is the first past 86400 s: 1000 + 86415.
    EXPECT_EQ(sent.timestamp(), uint64_t((1000 + 86415 + 978307200.0) * 1000.0));
    EXPECT_EQ(int(sent.haswetworkouts()), 255); // no consent
    EXPECT_EQ(sent.failuresbytype_size(), 11);
    EXPECT_EQ(sent.wetperiodbins_size(), 31);
    EXPECT_EQ(sent.pressureamplitudebins_size(), 51);
    EXPECT_EQ(sent.weatherratebins_size(), 21);
    EXPECT_EQ(sent.weatherintervalbins_size(), 13);
    EXPECT_EQ(sent.escalatedsessions_size() + sent.sessionsummaries_size(), 0);
    EXPECT_EQ(sent.numdayswetinweek(), -1);
    EXPECT_EQ(sent.reserved(), -1);
    EXPECT_EQ(snapshot().dayStart, 1000 + 86400);
    EXPECT_GT(last, 1000 + 86400);
}

TEST_F(ElevationAggregatorTest, SixteenSecondsApartDiscardTheDayFifteenDoNot) {
    struct Case {
        double gap;
        uint32_t counted;
        bool fault;
    };
    for (const Case c : {Case{15, 2, false}, Case{16, 1, true}}) {
        fAggregator.resetForTesting();
        log.clear();
        fAggregator.feedElevationUpdate(0, 0, 0, -1, 100);
        fAggregator.feedElevationUpdate(0, 0, 0, -1, 100 + c.gap);
        const auto s = snapshot();
        EXPECT_EQ(s.byType[0], c.counted) << c.gap;
        EXPECT_EQ(s.dayStart, c.fault ? 100 + c.gap : 100) << c.gap;
        EXPECT_EQ(log.contains("time dilation exceeding threshold"), c.fault) << c.gap;
    }
}

TEST_F(ElevationAggregatorTest, AFlightEndCountsOnlyUnsuppressedTypes) {
    fAggregator.feedElevationUpdate(0, 1, 0, 10, 0);      // ascending
    fAggregator.feedElevationUpdate(0x0102, 0, 0, 25, 1); // the flight ends with 0x0002 and 0x0100
    const auto s = snapshot();
    EXPECT_EQ(s.ascending[5], 1u); // 0x0100
    EXPECT_EQ(s.ascending[2], 0u); // 0x0002 is suppressed by 0x0100
    EXPECT_EQ(s.byType[2], 1u);
    EXPECT_EQ(s.byType[5], 1u);
    EXPECT_EQ(s.byType[0], 1u); // the first update had no flag
    EXPECT_EQ(s.pressureAmplitudeBins[0], 1u);
    EXPECT_EQ(s.pressureAmplitudeBins[1], 1u);
}

TEST_F(ElevationAggregatorTest, WetPeriodsLandInTheirBins) {
    struct Case {
        double length;
        size_t bin;
    };
    for (const Case c : {Case{20000, 30}, Case{359, 0}, Case{720, 2}}) {
        fAggregator.resetForTesting();
        // Wet every 10 s, then dry at the period's end (never more than 15 s apart).
        for (double t = 0; t < c.length; t += 10)
            fAggregator.feedElevationUpdate(0x1000, 0, 0, -1, t);
        fAggregator.feedElevationUpdate(0, 0, 19, -1, c.length);
        const auto s = snapshot();
        EXPECT_EQ(s.wetPeriodBins[c.bin], 1u) << c.length;
        EXPECT_EQ(std::accumulate(s.wetPeriodBins.begin(), s.wetPeriodBins.end(), 0u), 1u) << c.length;
        EXPECT_TRUE(s.hasWetWorkout);
    }
}

TEST(ElevationAggregatorClassification, SessionTypesFollowTheTable) {
    struct Case {
        int32_t predicted, user, location;
        size_t kept;
        int32_t type;
    };
    const Case cases[] = {
        {28, 17, 3, 0, 5}, {28, 15, 3, 0, 4}, {2, 17, 2, 0, 9}, {2, 28, 2, 0, 1},   {1, 15, 2, 0, 8},
        {1, 28, 2, 0, 0},  {1, 24, 1, 0, 7},  {28, 4, 3, 0, 6}, {28, 28, 3, 0, -1}, {28, 15, 3, 10, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Aggregator::classifySession(c.predicted, c.user, c.location, c.kept), c.type)
            << c.predicted << "," << c.user << "," << c.location;
}

TEST_F(ElevationAggregatorTest, UserAndPredictedSessionsAreKeptWithTheirTypes) {
    // The user runs workout 15 and stops: type 4.
    closeSession({event(0, 15), event(1, 15)});
    // A prediction of 25 opens one, 1 at location 2 classifies it, 0 closes it: type 0 (escalated).
    closeSession({event(5, 25), event(5, 1, 2), event(5, 0)});
    // A user workout of another type opens nothing.
    closeSession({event(0, 7), event(1, 7)});
    const auto s = snapshot();
    EXPECT_EQ(s.sessionTypes, (std::vector<int32_t>{4, 0}));
    EXPECT_FALSE(s.sessionActive);
    EXPECT_EQ(s.predictedType, 28);
    EXPECT_TRUE(log.contains("QJElevationMTXAggregator user started workout."));
}

TEST_F(ElevationAggregatorTest, TheWeekCarriesItsSessionsOnlyWithConsent) {
    for (bool consent : {false, true}) {
        fAggregator.resetForTesting();
        mtx::testing::reset();
        fAggregator.setHealthDataSubmissionAllowed(consent);
        fAggregator.setOriginDevice(7); // counts as "anything else"
        closeSession({event(5, 25), event(5, 1, 2)});
        Aggregator::ElevationLocationSample negative, zero;
        negative.groundAltitudeUncertainty = -1.0;
        zero.groundAltitudeUncertainty = 0;
        zero.privateValueA = -1;
        zero.privateValueB = 1;
        fAggregator.feedLocation(negative);
        fAggregator.feedLocation(zero);
        closeSession({event(5, 0)});
        // Seven days of enough updates each.
        double t = 0;
        for (int day = 0; day < 7; ++day)
            t = updates(t, 5761, 15);
        fAggregator.feedElevationUpdate(0, 0, 0, -1, t);
        snapshot(); // the posted work is done
        const auto sent = lastMessage<mtx::metrics::MotionElevationAllDay>(0xa002e);
        SCOPED_TRACE(consent);
        EXPECT_EQ(mtx::testing::journalFor(0xa002e).size(), 7u);
        EXPECT_EQ(int(sent.haswetworkouts()), consent ? 0 : 255);
        EXPECT_EQ(sent.numdayswetinweek(), 0);
        if (!consent) {
            EXPECT_EQ(sent.escalatedsessions_size() + sent.confirmedsessions_size() +
                          sent.sessionsummaries_size() + sent.sessionvalueabins_size() +
                          sent.sessiongroundaltitudeuncertaintybins_size() +
                          sent.sessionweatherratebins_size(),
                      0);
            continue;
        }
        EXPECT_EQ(std::vector<int32_t>(sent.escalatedsessions().begin(), sent.escalatedsessions().end()),
                  (std::vector<int32_t>{1, 0, 0, 0}));
        EXPECT_EQ(sent.confirmedsessions_size(), 4);
        ASSERT_EQ(sent.sessionsummaries_size(), 7);
        EXPECT_EQ(sent.sessionsummaries(0), 0); // type 0
        EXPECT_EQ(sent.sessionsummaries(6), 2); // origin "anything else", both locations
        // Ground altitude: tag, the negative uncertainty in the extra count, ln(e^-8) in the first bin.
        ASSERT_EQ(sent.sessiongroundaltitudeuncertaintybins_size(), 14);
        EXPECT_EQ(sent.sessiongroundaltitudeuncertaintybins(0), 0);
        EXPECT_EQ(sent.sessiongroundaltitudeuncertaintybins(1), 1);
        EXPECT_EQ(sent.sessiongroundaltitudeuncertaintybins(2), 1);
        EXPECT_EQ(sent.sessionvalueabins_size(), 13);
        EXPECT_EQ(sent.sessionweatherratebins_size(), 22);
        EXPECT_EQ(sent.sessionweatherintervalbins_size(), 14);
    }
}

TEST_F(ElevationAggregatorTest, AUserWorkoutIgnoresPredictionsAndKeepsItsWeatherAndPhone) {
    fAggregator.setHealthDataSubmissionAllowed(true);
    // Outside a session: 10 minutes, 300 Pa/h, in the day's weather bins.
    fAggregator.feedWeatherPressure(0, 100000);
    fAggregator.feedWeatherPressure(600, 100050);
    // The user's workout 15 runs; a prediction that would make it type 8 is ignored meanwhile.
    closeSession({event(0, 15), event(5, 1, 2)});
    fAggregator.setCompanionState(true, true); // the phone turns up during the session
    fAggregator.feedWeatherPressure(1800, 100060); // 20 minutes, 30 Pa/h, in the session's bins
    closeSession({event(1, 15)});
    double t = 0;
    for (int day = 0; day < 7; ++day)
        t = updates(t, 5761, 15);
    fAggregator.feedElevationUpdate(0, 0, 0, -1, t);
    snapshot(); // the posted work is done
    const auto days = mtx::testing::messagesFor<mtx::metrics::MotionElevationAllDay>(0xa002e);
    ASSERT_EQ(days.size(), 7u);
    // The first day carries the weather outside the session, and only that.
    ASSERT_EQ(days[0].weatherratebins_size(), 21);
    ASSERT_EQ(days[0].weatherintervalbins_size(), 13);
    EXPECT_EQ(days[0].weatherratebins(20), 1);
    EXPECT_EQ(days[0].weatherintervalbins(0), 1);
    int32_t dailyRates = 0;
    for (int32_t bin : days[0].weatherratebins())
        dailyRates += bin;
    EXPECT_EQ(dailyRates, 1);
    // The week carries the session: type 4 (counted as neither escalated nor confirmed), the phone seen,
    // and the in-session sample in its own bins.
    const auto& week = days[6];
    ASSERT_EQ(week.sessionsummaries_size(), 7);
    EXPECT_EQ(week.sessionsummaries(0), 4);
    EXPECT_EQ(std::vector<int32_t>(week.escalatedsessions().begin(), week.escalatedsessions().end()),
              (std::vector<int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<int32_t>(week.confirmedsessions().begin(), week.confirmedsessions().end()),
              (std::vector<int32_t>{0, 0, 0, 0}));
    ASSERT_EQ(week.sessiongroundaltitudeuncertaintybins_size(), 14);
    EXPECT_EQ(week.sessiongroundaltitudeuncertaintybins(0), 4);
    EXPECT_EQ(week.sessiongroundaltitudeuncertaintybins(1), -1);
    ASSERT_EQ(week.sessionweatherratebins_size(), 22);
    EXPECT_EQ(week.sessionweatherratebins(0), 4);
    EXPECT_EQ(week.sessionweatherratebins(1 + 3), 1);
    ASSERT_EQ(week.sessionweatherintervalbins_size(), 14);
    EXPECT_EQ(week.sessionweatherintervalbins(0), 4);
    EXPECT_EQ(week.sessionweatherintervalbins(1 + 1), 1);
}

TEST_F(ElevationAggregatorTest, WeatherSamplesGoToTheSessionWhileOneRuns) {
    fAggregator.feedWeatherPressure(0, 100000);
    fAggregator.feedWeatherPressure(600, 100050); // 10 min, 300 Pa/h: the last rate bin
    const auto s = snapshot();
    EXPECT_FALSE(s.sessionActive);
    fAggregator.setCompanionState(true, true);
    EXPECT_TRUE(snapshot().phoneAvailable);
    fAggregator.setCompanionState(true, false);
    EXPECT_FALSE(snapshot().phoneAvailable);
}

TEST(ElevationAggregatorHistogram, BinsAndEdges) {
    struct Case {
        float width, minimum, maximum;
        size_t bins;
    };
    for (const Case c : {Case{360, 0, 10800, 31}, Case{20, 0, 1000, 51}, Case{10, 0, 200, 21},
                         Case{15, 0, 180, 13}, Case{0.7f, -4.7f, 3, 12}, Case{0.5f, -2.5f, 3, 12}})
        EXPECT_EQ(Aggregator::Histogram(c.width, c.minimum, c.maximum).bins.size(), c.bins) << c.width;
    Aggregator::Histogram h(0.5f, -2.5f, 3);
    h.add(-8);
    h.add(100);
    h.add(std::nanf(""));
    EXPECT_EQ(h.bins.front(), 1u);
    EXPECT_EQ(h.bins.back(), 1u);
}

} // namespace
