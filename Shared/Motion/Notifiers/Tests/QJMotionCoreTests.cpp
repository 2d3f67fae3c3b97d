/*
 * Exercises the process-wide motion core: its one-time start, the scheduling of its thread,
 * runSync and runAsync, and the watchdog that the ping timer pets. Each start-up scenario is a
 * function that installs a settings provider before it first touches the core and gives its
 * verdict as the exit code, 0 for success. The other tests share the core of the test process, so
 * they compare with values read beforehand or use objects of their own. The watchdog tests move a
 * virtual clock instead of waiting.
 */
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Metrics/PVPlatformStatistics.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// Settings backed by a fixed map. A missing key returns false and leaves the caller's value as it
// was.
class MapSettings final : public QJMotionSettings {
public:
    explicit MapSettings(std::map<std::string, int64_t> values) : fValues(std::move(values)) {}
    bool getInteger(const std::string& key, int64_t& value) const override {
        auto it = fValues.find(key);
        if (it == fValues.end())
            return false;
        value = it->second;
        return true;
    }

private:
    std::map<std::string, int64_t> fValues;
};

struct SchedulingOfMotionThread {
    int policy = -1;
    int priority = -1;
};

// Reads the scheduling from inside runSync, so pthread_self() is the motion thread; writing to the
// local result works because runSync returns only after the block has run. In a fresh process this
// call also starts the core, so the settings provider has to be installed first.
SchedulingOfMotionThread motionThreadScheduling() {
    SchedulingOfMotionThread result;
    QJMotionCore::runSync([&] {
        sched_param parameters{};
        pthread_getschedparam(pthread_self(), &result.policy, &parameters);
        result.priority = parameters.sched_priority;
    });
    return result;
}

const char* kWatchdogLine = "Motion thread deadlock watchdog after";

using MotionClockTest = pvtest::VirtualClockTest;

[[noreturn]] void startConcurrently() {
    // Both are atomic because the provider may run on either of the racing threads. The flag
    // starts as true, so the final check passes only if the provider was really called with false.
    static std::atomic<int> provided{0};
    static std::atomic<bool> providedInDaemon{true};
    QJMotionCore::setSettingsProvider([](bool inDaemon) {
        ++provided;
        providedInDaemon = inDaemon;
        return std::make_shared<MapSettings>(std::map<std::string, int64_t>{{"Answer", 42}});
    });
    // Each thread writes only its own element, and the joins come before the reads, so the arrays
    // need no lock.
    QJMotionCore::Record* seen[2] = {nullptr, nullptr};
    bool loopSet[2] = {false, false};
    std::thread a([&] {
        seen[0] = &QJMotionCore::instance();
        loopSet[0] = seen[0]->runLoop != nullptr;
    });
    std::thread b([&] {
        seen[1] = &QJMotionCore::instance();
        loopSet[1] = seen[1]->runLoop != nullptr;
    });
    a.join();
    b.join();
    int64_t answer = 0;
    const bool ok = seen[0] == seen[1] && loopSet[0] && loopSet[1] && provided == 1 && !providedInDaemon &&
                    !QJMotionCore::isInDaemon() &&
                    QJMotionCore::getSettings()->getInteger("Answer", answer) && answer == 42;
    std::exit(ok ? 0 : 1);
}

// With no setting stored, the motion thread should match priorityFor(-1, ...) worked out from the
// scheduling of the thread that starts it. The policy is compared too, since a priority means
// something only within its policy.
[[noreturn]] void startWithoutPrioritySetting() {
    QJMotionCore::setSettingsProvider(
        [](bool) { return std::make_shared<MapSettings>(std::map<std::string, int64_t>{}); });
    int policy = 0;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    const int expected =
        QJMotionCore::priorityFor(-1, sched_get_priority_max(policy), parameters.sched_priority);
    const auto motion = motionThreadScheduling();
    std::exit(motion.policy == policy && motion.priority == expected ? 0 : 1);
}

[[noreturn]] void startWithRealTimePriority() {
    sched_param realTime{};
    // The starting thread takes priority 1, so a motion thread that merely inherited it would not
    // pass for one that applied the setting of 40.
    realTime.sched_priority = 1;
    // Being refused the real-time policy counts as success, because the scenario cannot be set up
    // in such a process.
    if (pthread_setschedparam(pthread_self(), SCHED_RR, &realTime) != 0)
        std::exit(0);
    QJMotionCore::setSettingsProvider([](bool) {
        return std::make_shared<MapSettings>(std::map<std::string, int64_t>{{"MotionThreadPriority", 40}});
    });
    const auto motion = motionThreadScheduling();
    std::exit(motion.policy == SCHED_RR && motion.priority == 40 ? 0 : 1);
}

} // namespace

// Start-up runs in a fresh process (the death-test child), so that the first instance() is this test's.
TEST(MotionCoreStartTest, ConcurrentFirstCallsStartOneThreadWithTheProvidedSettings) {
    EXPECT_EXIT(startConcurrently(), testing::ExitedWithCode(0), "");
}

TEST(MotionCoreStartTest, WithoutAPrioritySettingTheThreadRunsAtItsPolicysHighestPriority) {
    EXPECT_EXIT(startWithoutPrioritySetting(), testing::ExitedWithCode(0), "");
}

// Where this process may use a real-time policy, the setting is applied as it is; elsewhere there is
// nothing to check beyond the refusal test below.
TEST(MotionCoreStartTest, APrioritySettingIsAppliedUnderARealTimePolicy) {
    EXPECT_EXIT(startWithRealTimePriority(), testing::ExitedWithCode(0), "");
}

// A positive setting wins and is capped at INT32_MAX, as 2^40 shows. Zero or a negative setting
// means none: the policy's maximum is used (99 in the first row), or the current priority where
// that maximum is 0, so -1 with maximum 0 and current 5 gives 5.
TEST(MotionCoreTest, PriorityComesFromTheSettingOrThePolicy) {
    struct Case {
        int64_t setting;
        int policyMaximum;
        int current;
        int expected;
    };
    for (const Case& c : std::vector<Case>{{-1, 99, 10, 99},
                                           {0, 99, 10, 99},
                                           {-7, 0, 0, 0},
                                           {-1, 0, 5, 5},
                                           {1, 99, 10, 1},
                                           {40, 99, 10, 40},
                                           {int64_t(1) << 40, 99, 10, INT32_MAX}})
        EXPECT_EQ(QJMotionCore::priorityFor(c.setting, c.policyMaximum, c.current), c.expected)
            << c.setting << " " << c.policyMaximum << " " << c.current;
}

TEST(MotionCoreTest, APriorityTheSchedulerRefusesIsLoggedAndLeftAlone) {
    pvtest::LogCapture log;
    bool applied = true;
    int before = -1, after = -1;
    // A thread of its own keeps the policy change away from the test runner's thread, and join()
    // makes the results readable afterwards.
    std::thread([&] {
        // A normal-policy thread has the single priority 0.
        sched_param normal{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
        int policy = 0;
        sched_param parameters{};
        pthread_getschedparam(pthread_self(), &policy, &parameters);
        before = parameters.sched_priority;
        applied = QJMotionCore::applyThreadPriority(40);
        pthread_getschedparam(pthread_self(), &policy, &parameters);
        after = parameters.sched_priority;
    }).join();
    EXPECT_FALSE(applied);
    EXPECT_EQ(before, after);
    // On Linux, policy 0 is SCHED_OTHER and error 22 is EINVAL, the answer to a priority outside
    // the policy's range.
    EXPECT_TRUE(
        log.contains("Could not set motion thread priority 40 under scheduling policy 0, error = 22"));
}

TEST(MotionCoreTest, RunSyncOnTheMotionThreadRunsAtOnce) {
    std::vector<int> order;
    bool innerOnMotionThread = false;
    QJMotionCore::runSync([&] {
        order.push_back(1);
        // The outer block occupies the motion thread, so a nested call that queued its block and
        // waited would deadlock. Running it inline gives the order 1, 2, 3.
        QJMotionCore::runSync([&] {
            innerOnMotionThread = QJMotionCore::isMotionThread();
            order.push_back(2);
        });
        order.push_back(3);
    });
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(innerOnMotionThread);
    EXPECT_FALSE(QJMotionCore::isMotionThread());
}

TEST(MotionCoreTest, RunAsyncRunsOnALaterTurnOfTheMotionLoop) {
    std::vector<int> order;
    std::atomic<bool> onMotionThread{false};
    QJMotionCore::runSync([&] {
        // Already on the motion thread, runAsync still defers, so 1 is recorded before 2. The
        // block refers to locals of the test, which is why the drain has to come before the test
        // returns.
        QJMotionCore::runAsync([&] {
            onMotionThread = QJMotionCore::isMotionThread();
            order.push_back(2);
        });
        order.push_back(1);
    });
    pvtest::drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(onMotionThread);
    EXPECT_NE(QJMotionCore::getRunLoop(), PVRunLoop::main());
    EXPECT_EQ(QJMotionCore::mainSilo(), QJSilo::main());
}

TEST_F(MotionClockTest, MotionThreadPingsEveryFiveSecondsAndPetsTheWatchdog) {
    QJMotionCore::instance();
    // Start-up work is finished before the log capture begins, so that the count of 11 ping lines
    // below covers just the 1 + 10 intervals advanced here.
    pvtest::drain();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    auto pets = [] {
        auto& watchdog = QJMotionCore::instance().watchdog;
        return watchdog ? watchdog->petCount() : 0;
    };
    // The next ping is at most one interval away, wherever the thread's pings stand.
    const int start = pets();
    clock.advance(QJMotionCore::kPingIntervalSeconds);
    const int afterOne = pets();
    EXPECT_EQ(afterOne, start + 1);
    clock.advance(10 * QJMotionCore::kPingIntervalSeconds);
    EXPECT_EQ(pets(), afterOne + 10);
    EXPECT_EQ(log.count("Ping timer fired, resetting watchdog"), 11u);
    clock.advance(600);
    EXPECT_FALSE(log.contains(kWatchdogLine));
}

TEST_F(MotionClockTest, WatchdogReportsAStallOnceAndIsArmedAgainByTheNextPing) {
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    const std::string key = "com.veltrix.Kinetra.ThreadDeadlockCount";
    const std::string processKey = key + "." + QJMotionCore::getProgramName();
    // The counters may already hold reports from earlier in the process, so only the increase is
    // checked.
    const int64_t before = PVAggregateStatistics::scalarValueForTesting(key);
    const int64_t beforeProcess = PVAggregateStatistics::scalarValueForTesting(processKey);
    {
        QJMotionWatchdog watchdog(PVDispatchQueue::main());
        for (int i = 0; i < 3; ++i) {
            watchdog.pet();
            clock.advance(5);
        }
        // The last pet was 5 s ago, so this stops 0.1 s short of the timeout counted from that
        // pet, not from the first one.
        clock.advance(QJMotionWatchdog::kTimeoutSeconds - 5 - 0.1);
        EXPECT_EQ(log.count(kWatchdogLine), 0u);
        clock.advance(0.1);
        EXPECT_EQ(log.count("Motion thread deadlock watchdog after 3 petting"), 1u);
        EXPECT_EQ(legacy.levelOf("Motion thread deadlock watchdog after 3 petting\n"), 2);
        clock.advance(120); // a stall of 70 s and more is still one report
        EXPECT_EQ(log.count(kWatchdogLine), 1u);
        EXPECT_EQ(PVAggregateStatistics::scalarValueForTesting(key), before + 1);
        EXPECT_EQ(PVAggregateStatistics::scalarValueForTesting(processKey), beforeProcess + 1);

        watchdog.pet();
        EXPECT_EQ(watchdog.petCount(), 4);
        clock.advance(QJMotionWatchdog::kTimeoutSeconds);
        EXPECT_EQ(log.count("Motion thread deadlock watchdog after 4 petting"), 1u);
    }
    // With the watchdog destroyed, ten more minutes add nothing: two stalls, two reports.
    clock.advance(600);
    EXPECT_EQ(log.count(kWatchdogLine), 2u);
}
