// The heart-rate quality filter on the virtual clock: one filter taken through a day's sequence (outside a
// session, the warm-up, the hysteresis down to the bad state and back, a gap inside a session), the
// thresholds by activity, and the two places it mends: the mode (not the data source) decides -7, and the
// warm-up is measured on absolute time.
#include "Daemon/Motion/Marigold/QJMarigoldFilter.h"

#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"

#include <gtest/gtest.h>

namespace {

constexpr int32_t kWalking = 4;
constexpr int32_t kRowing = 2071;
constexpr int32_t kElliptical = 2048;
constexpr int32_t kCycling = 6;

class MarigoldFilter : public pvtest::VirtualClockTest {
protected:
    // A platform sample now, its machine time stamp fTimestamp (moved on by the steps).
    QJMarigoldData sample(double rate, double confidence, int32_t mode = 1, bool error = false) const {
        QJMarigoldData s;
        s.dataSource = 3;
        s.interpolation = 2;
        s.heartRate = rate;
        s.confidence = confidence;
        s.error = error;
        s.timestamp = fTimestamp;
        s.startTime = PVAbsoluteTimeGetCurrent();
        s.mode = mode;
        return s;
    }
    struct Step {
        const char* what;
        double advance; // seconds before the sample
        double rate, confidence;
        int32_t mode;
        bool error;
        bool accepted;
        int32_t reason;
    };
    void run(const std::vector<Step>& steps, int32_t activity, bool session) {
        for (const Step& s : steps) {
            clock.advance(s.advance);
            fTimestamp += s.advance;
            const auto verdict = fFilter.checkMarigold(sample(s.rate, s.confidence, s.mode, s.error),
                                                       QJMotionActivity::Type(activity), session);
            EXPECT_EQ(verdict == kQJMarigoldFilterAccept, s.accepted) << s.what;
            EXPECT_EQ(fFilter.lastReason(), s.reason) << s.what;
        }
    }

    QJMarigoldFilter fFilter;
    double fTimestamp = 1000; // machine time, well past the filter's zero start
};

TEST_F(MarigoldFilter, ADaysSequence) {
    EXPECT_EQ(fFilter.state(), QJMarigoldFilter::kStateBad);
    run({{"the first sample of a new filter: its previous time stamp is 0", 0, 70, 1.0, 1, false, false, -9},
         {"outside a session, 0.99 is not enough", 1, 70, 0.99, 1, false, false, -6},
         {"outside a session, fully confident", 1, 70, 1.0, 1, false, true, -4},
         {"another heart-rate mode", 1, 70, 1.0, 2, false, false, -7},
         {"an error", 1, 70, 1.0, 1, true, false, -1}},
        kWalking, false);
    fFilter.startSession();
    run({{"warm-up: passing", 1, 90, 0.8, 1, false, true, 1},
         {"warm-up: failing leads to probation", 1, 90, 0.5, 1, false, false, -5},
         {"warm-up: every passing sample is accepted, whatever the state", 1, 90, 0.8, 1, false, true, 1},
         {"still in the warm-up at 60 s", 57, 90, 0.8, 1, false, true, 1},
         {"still in the warm-up at 119 s", 59, 90, 0.8, 1, false, true, 1},
         {"after the warm-up, good stays good", 30, 90, 0.8, 1, false, true, 1},
         {"one failure: probation", 1, 90, 0.5, 1, false, false, -5},
         {"probation 1", 1, 90, 0.5, 1, false, false, -8},
         {"probation 2", 1, 90, 0.5, 1, false, false, -8},
         {"the third failure in probation: bad", 1, 90, 0.5, 1, false, false, -5},
         {"bad, a pass: recovering", 1, 90, 0.8, 1, false, false, -8},
         {"recovering 1", 1, 90, 0.8, 1, false, false, -8},
         {"recovering 2", 1, 90, 0.8, 1, false, false, -8},
         {"recovering 3", 1, 90, 0.8, 1, false, false, -8},
         {"the fifth passing sample is accepted", 1, 90, 0.8, 1, false, true, 1},
         {"more than 60 s since the last sample resets, in a session too", 61, 90, 0.8, 1, false, false, -9},
         {"after the reset the filter is bad again", 1, 90, 0.8, 1, false, false, -8}},
        kWalking, true);
    fFilter.stopSession();
    EXPECT_EQ(fFilter.sessionStart(), 0);
}

TEST_F(MarigoldFilter, RowingAt99IsRejectedEvenInTheWarmUp) {
    fFilter.checkMarigold(sample(70, 1.0), QJMotionActivity::Type(kRowing), false); // past the first
    fFilter.startSession();
    run({{"rowing at 99 bpm, fully confident", 1, 99, 1.0, 1, false, false, -5},
         {"rowing at 100 bpm with 0.9", 1, 100, 0.9, 1, false, true, 1}},
        kRowing, true);
}

TEST_F(MarigoldFilter, ThresholdsBySituation) {
    const struct {
        int32_t activity;
        bool session;
        double rate, confidence;
        bool meets;
    } cases[] = {
        {kWalking, false, 0, 1.0, true},
        {kWalking, false, 200, 0.999, false},
        {kWalking, true, 0, 0.7, true},
        {kWalking, true, 120, 0.69, false},
        {12150, true, 50, 0.7, true},
        {17150, true, 50, 0.69, false},
        {2150, true, 50, 0.7, true},
        {8, true, 50, 0.7, true},
        {kElliptical, true, 80, 0.7, true},
        {kElliptical, true, 79.9, 1.0, false},
        {kElliptical, true, 80, 0.69, false},
        {kRowing, true, 100, 0.9, true},
        {kRowing, true, 150, 0.89, false},
        {kCycling, true, 0, 0.31, true},
        {kCycling, true, 200, 0.29, false},
        // The fractions are single-precision constants: 0.3f lies above 0.3, 0.7f and 0.9f below.
        {kCycling, true, 60, 0.3, false},
    };
    for (const auto& c : cases) {
        QJMarigoldData s;
        s.heartRate = c.rate;
        s.confidence = c.confidence;
        EXPECT_EQ(QJMarigoldFilter::meetsQualityThresholds(s, c.activity, c.session), c.meets)
            << c.activity << " session " << c.session << " " << c.rate << " bpm " << c.confidence;
    }
}

// The platform's samples carry data source 3: they pass on their mode 1. And the warm-up ends 120 s of
// absolute time after the session's start, not at a machine time stamp 120 s after an absolute one.
TEST_F(MarigoldFilter, PlatformSamplesPassAndTheWarmUpEndsOnAbsoluteTime) {
    fTimestamp = 50; // a machine time stamp far below any absolute time
    fFilter.checkMarigold(sample(90, 1.0), QJMotionActivity::Type(kWalking), false);
    fFilter.startSession();
    run({{"in the warm-up a failure", 1, 90, 0.5, 1, false, false, -5},
         {"the warm-up forces the good state", 1, 90, 0.8, 1, false, true, 1}},
        kWalking, true);
    run({{"warm-up at 42 s", 40, 90, 0.8, 1, false, true, 1},
         {"warm-up at 82 s", 40, 90, 0.8, 1, false, true, 1},
         {"at 122 s a failure leads to probation", 40, 90, 0.5, 1, false, false, -5},
         {"in probation a pass is accepted", 1, 90, 0.8, 1, false, true, 1},
         {"failure: probation again", 1, 90, 0.5, 1, false, false, -5},
         {"probation 1", 1, 90, 0.5, 1, false, false, -8}},
        kWalking, true);
}

} // namespace
