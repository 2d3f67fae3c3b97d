// The motion-state filter: pass-through when disabled, repeats, the short interruptions it removes, the
// 75 s release, the flush, time reversal and the bound on waiting states.
#include "Daemon/Motion/Activity/QJMotionStateFilter.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_motion_state_filter_tests {

namespace {

using MotionState = QJMotionStateFilter::MotionState;
constexpr uint32_t kWalking = 16, kRunning = 64, kDriving = 4096, kStatic = 2, kMoving = 4;

MotionState state(uint32_t type, double startTime, uint32_t confidence = 2) {
    MotionState s;
    s.motionType = type;
    s.startTime = startTime;
    s.confidence = confidence;
    return s;
}

std::vector<uint32_t> types(const std::vector<MotionState>& states) {
    std::vector<uint32_t> out;
    for (const MotionState& s : states)
        out.push_back(s.motionType);
    return out;
}

// Inserts the states, then flushes far ahead so everything left comes out.
std::vector<MotionState> run(QJMotionStateFilter& filter, const std::vector<MotionState>& states) {
    std::vector<MotionState> out;
    for (const MotionState& s : states)
        for (const MotionState& r : filter.insert(s))
            out.push_back(r);
    for (const MotionState& r : filter.flushAt(states.back().startTime + 1000))
        out.push_back(r);
    return out;
}

TEST(MotionStateFilterTest, DisabledPassesEverythingThrough) {
    QJMotionStateFilter filter(false);
    EXPECT_EQ(types(filter.insert(state(kWalking, 100))), std::vector<uint32_t>{kWalking});
    EXPECT_EQ(types(filter.insert(state(kWalking, 50))), std::vector<uint32_t>{kWalking});
    EXPECT_TRUE(filter.flushAt(1000).empty());
    MotionState pending;
    EXPECT_FALSE(filter.firstPending(pending));
}

TEST(MotionStateFilterTest, RemovalRules) {
    struct Case {
        const char* name;
        std::vector<MotionState> in;
        std::vector<uint32_t> out;
    } cases[] = {
        {"a repeat of type and confidence",
         {state(kWalking, 0), state(kWalking, 10), state(kRunning, 20)},
         {kWalking, kRunning}},
        {"a repeat with another confidence stays",
         {state(kWalking, 0), state(kWalking, 10, 1), state(kRunning, 20)},
         {kWalking, kWalking, kRunning}},
        {"3 s of walking between 12 s of driving",
         {state(kDriving, 0), state(kWalking, 12), state(kDriving, 15, 1), state(kStatic, 27)},
         {kDriving, kDriving, kStatic}},
        {"6 s of walking in a drive is a stop (under 15 s)",
         {state(kDriving, 0), state(kWalking, 12), state(kDriving, 18, 1), state(kStatic, 60)},
         {kDriving, kDriving, kStatic}},
        {"16 s of walking between drives stays",
         {state(kDriving, 0), state(kWalking, 30), state(kDriving, 46, 1), state(kStatic, 80)},
         {kDriving, kWalking, kDriving, kStatic}},
        {"10 s of driving between long walks",
         {state(kWalking, 0), state(kDriving, 30), state(kWalking, 40, 1), state(kStatic, 70)},
         {kWalking, kWalking, kStatic}},
        {"4 s of walking between stops of over 10 s",
         {state(kStatic, 0), state(kWalking, 12), state(kStatic, 16, 1), state(kDriving, 30)},
         {kStatic, kStatic, kDriving}},
        {"6 s of walking between stops stays",
         {state(kStatic, 0), state(kWalking, 12), state(kStatic, 18, 1), state(kDriving, 30)},
         {kStatic, kWalking, kStatic, kDriving}},
        {"7 s of walking in a run",
         {state(kRunning, 0), state(kWalking, 20), state(kRunning, 27, 1), state(kStatic, 40)},
         {kRunning, kRunning, kStatic}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QJMotionStateFilter filter(true);
        EXPECT_EQ(types(run(filter, c.in)), c.out);
    }
}

TEST(MotionStateFilterTest, StatesAreReleasedSeventyFiveSecondsLater) {
    QJMotionStateFilter filter(true);
    EXPECT_TRUE(filter.insert(state(kWalking, 1000)).empty());
    EXPECT_TRUE(filter.insert(state(kRunning, 1075)).empty()); // exactly 75 s: not yet
    MotionState pending;
    ASSERT_TRUE(filter.firstPending(pending));
    EXPECT_EQ(pending.motionType, kWalking);
    EXPECT_EQ(types(filter.insert(state(kStatic, 1075.5))), std::vector<uint32_t>{kWalking});
    // A flush earlier than the newest state uses the newest instead.
    EXPECT_TRUE(filter.flushAt(500).empty());
    EXPECT_EQ(types(filter.flushAt(1151)), (std::vector<uint32_t>{kRunning, kStatic}));
    EXPECT_FALSE(filter.firstPending(pending)); // only the synthetic entry is left
}

// The time a timer waits for: the first at which a flush releases the state, just after 75 s, whatever
// the magnitude of the start time.
TEST(MotionStateFilterTest, AFlushAtTheReleaseTimeReleasesTheState) {
    for (double start : {1000.0, 700000000.0, 978307199.9, 1073741749.0}) {
        SCOPED_TRACE(start);
        QJMotionStateFilter filter(true);
        filter.insert(state(kWalking, start));
        const double release = QJMotionStateFilter::releaseTime(start);
        EXPECT_GT(release, start + QJMotionStateFilter::kReleaseAge);
        EXPECT_LT(release, start + QJMotionStateFilter::kReleaseAge + 1e-6);
        EXPECT_TRUE(filter.flushAt(start + QJMotionStateFilter::kReleaseAge).empty());
        EXPECT_EQ(types(filter.flushAt(release)), std::vector<uint32_t>{kWalking});
    }
}

TEST(MotionStateFilterTest, TimeGoingBackwardsEmptiesTheFilter) {
    QJMotionStateFilter filter(true);
    filter.insert(state(kWalking, 1000));
    filter.insert(state(kRunning, 1010));
    pvtest::LogCapture log;
    EXPECT_TRUE(filter.insert(state(kStatic, 1005)).empty());
    EXPECT_TRUE(log.contains("#Warning Time went backwards"));
    EXPECT_EQ(filter.size(), 0u);
}

TEST(MotionStateFilterTest, WaitingStatesAreBounded) {
    QJMotionStateFilter filter(true);
    // Start times that stop advancing: nothing is ever 75 s old, yet the list stays bounded and every
    // state still comes out.
    size_t released = 0;
    for (int i = 0; i < 1000; ++i)
        released += filter.insert(state(i % 2 ? kStatic : kMoving, 1000)).size();
    EXPECT_LE(filter.size(), QJMotionStateFilter::kMaxPending + 1);
    EXPECT_EQ(released, 1000u - QJMotionStateFilter::kMaxPending);
}

} // namespace

}  // namespace qj_motion_state_filter_tests
