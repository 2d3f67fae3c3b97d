// Odometer alarms and the manager's bookkeeping: firing, failing, the GNSS odometer request and the
// alarm's own invalidation. Firings are queued here and run by the test, turn by turn.
#include "Daemon/Motion/Odometer/QJOdometerAlarmSchedule.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

namespace {
// Runs the alarm schedule against a fixture that supplies its three callbacks: the requested GNSS
// target and its cancellation are noted in requests, and firings wait in queue. A test adds
// alarms, feeds readings, calls drain() and then compares heard with the expected targets.
// Requests are noted at the moment they are made, whereas heard stays empty until drain() has run,
// so a check on heard needs the drain first.
struct Heard {
    int error;
    double odometer;
    double target;
};

struct Fixture {
    std::deque<std::function<void()>> queue;
    std::vector<double> requests; // -1 for a cancel
    std::vector<Heard> heard;
    // Built from lambdas that capture this, so a Fixture has to stay where it was constructed.
    // Declared last, it is destroyed before the containers those lambdas write to.
    QJOdometerAlarmSchedule schedule{{[this](double t) { requests.push_back(t); },
                                      [this] { requests.push_back(-1); },
                                      [this](std::function<void()> f) { queue.push_back(std::move(f)); }}};

    std::shared_ptr<QJOdometerAlarm> alarm(double target) {
        auto a = std::make_shared<QJOdometerAlarm>(
            target, [this](QJOdometerAlarm* self, int error, double odometer) {
                // The target is read from the alarm that is passed in, which tells a test which of
                // several alarms was called.
                heard.push_back({error, odometer, self->odometerTarget()});
            });
        schedule.addAlarm(a);
        return a;
    }
    void drain() {
        while (!queue.empty()) {
            auto f = std::move(queue.front());
            // The firing leaves the queue before it runs, so one that queues more work finds the
            // queue consistent, and the loop runs that work in the same drain.
            queue.pop_front();
            f();
        }
    }
};
} // namespace

TEST(QJOdometerAlarmTest, ReadingsFireEveryPassedTargetAndMoveTheRequestOn) {
    Fixture f;
    f.alarm(200);
    f.alarm(100);
    // 200 is requested first, then 100 replaces it as the nearer target, with no cancel in
    // between.
    EXPECT_EQ(f.requests, (std::vector<double>{200, 100}));
    f.schedule.handleOdometer(150);
    f.drain();
    ASSERT_EQ(f.heard.size(), 1u);
    EXPECT_EQ(f.heard[0].target, 100);
    EXPECT_EQ(f.heard[0].odometer, 150);
    EXPECT_EQ(f.heard[0].error, 0);
    EXPECT_EQ(f.requests.back(), 200);
    // Exactly the target does not pass it.
    f.schedule.handleLocationOdometer(200, 200, 1);
    f.drain();
    EXPECT_EQ(f.heard.size(), 1u);
    EXPECT_EQ(f.schedule.lastOdometer(), 200);
}

TEST(QJOdometerAlarmTest, BackwardsOrResetOdometersFailEveryAlarm) {
    struct Case {
        const char* name;
        bool gnss;
        double reading;
    } cases[] = {
        {"location below the last", false, 120}, {"GNSS odometer 0", true, 0}, {"GNSS negative", true, -3}};
    for (const Case& c : cases) {
        Fixture f;
        // Sets the last odometer to 130 while no alarm exists, so the location at 120 in the first
        // case counts as going backwards.
        f.schedule.handleOdometer(130);
        f.alarm(300);
        f.alarm(400);
        if (c.gnss)
            f.schedule.handleOdometerData(c.reading);
        else
            f.schedule.handleLocationOdometer(c.reading, c.reading, 1);
        f.drain();
        ASSERT_EQ(f.heard.size(), 2u) << c.name;
        for (const Heard& h : f.heard) {
            EXPECT_EQ(h.error, QJOdometerAlarm::kErrorOdometerReset) << c.name;
            EXPECT_EQ(h.odometer, -1) << c.name;
        }
        EXPECT_EQ(f.schedule.alarmCount(), 0u) << c.name;
        // Back at 0, the last odometer lies below the new target of 50 again; measured against the
        // old 130 that target would lie behind.
        EXPECT_EQ(f.schedule.lastOdometer(), 0) << c.name;
        // The alarm at 400 is farther than the one at 300 and asked for nothing, so a single
        // request is on record.
        EXPECT_EQ(f.requests, (std::vector<double>{300})) << c.name << ": the reset leaves the request";
        // A new alarm after the reset registers again, whatever address it gets.
        f.alarm(50);
        EXPECT_EQ(f.requests.back(), 50) << c.name;
        EXPECT_EQ(f.schedule.currentlyScheduled()->odometerTarget(), 50) << c.name;
    }
}

TEST(QJOdometerAlarmTest, AResetLeavesTheGnssRequestUntilTheNextReschedule) {
    struct Case {
        const char* name;
        bool newAlarm; // else the next reading
        std::vector<double> requests;
    } cases[] = {{"the next reading withdraws it", false, {300, -1}},
                 {"a new alarm moves it", true, {300, 80}}};
    for (const Case& c : cases) {
        Fixture f;
        f.alarm(300);
        f.schedule.handleOdometerData(0);
        f.drain();
        EXPECT_EQ(f.requests, (std::vector<double>{300})) << c.name;
        if (c.newAlarm)
            f.alarm(80);
        else
            f.schedule.handleOdometer(10);
        // Compared without a drain, because the request callbacks run inside the schedule's own
        // calls and do not pass through the queue.
        EXPECT_EQ(f.requests, c.requests) << c.name;
    }
    // A reset with nothing scheduled asks nothing of the GNSS provider.
    Fixture f;
    f.schedule.handleOdometerData(0);
    f.schedule.handleOdometer(10);
    EXPECT_TRUE(f.requests.empty());
}

TEST(QJOdometerAlarmTest, LocationsWithoutAnOdometerChangeNothing) {
    Fixture f;
    f.alarm(100);
    f.schedule.handleLocationOdometer(-1, -1, 1);
    f.drain();
    EXPECT_TRUE(f.heard.empty());
    EXPECT_EQ(f.schedule.alarmCount(), 1u);
    // Only the notification's reading: it counts, and the last odometer never becomes -1.
    f.schedule.handleLocationOdometer(120, -1, 1);
    f.drain();
    ASSERT_EQ(f.heard.size(), 1u);
    EXPECT_EQ(f.heard[0].odometer, 120);
    EXPECT_EQ(f.schedule.lastOdometer(), 120);
}

TEST(QJOdometerAlarmTest, RemovingTheLastAlarmCancelsTheRequestAndInvalidatedAlarmsStaySilent) {
    Fixture f;
    auto a = f.alarm(100);
    f.schedule.removeAlarm(a);
    EXPECT_EQ(f.requests, (std::vector<double>{100, -1}));

    // Queued for firing, then invalidated before the queue runs: never called.
    auto b = f.alarm(100);
    f.schedule.handleOdometer(101);
    // Shows that the firing really was queued; without it the silence below would say nothing
    // about invalidate().
    ASSERT_EQ(f.queue.size(), 1u);
    b->invalidate();
    f.drain();
    EXPECT_TRUE(f.heard.empty());
    EXPECT_TRUE(b->invalid());
}
