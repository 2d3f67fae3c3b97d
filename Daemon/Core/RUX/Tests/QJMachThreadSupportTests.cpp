/*
 * Exercises the mutexes in three groups: ownership and recursion, silo binding with late
 * callbacks, and lock-time warnings. Broken invariants are checked with death tests, whose
 * statement runs in a child process and leaves the parent's mutexes as they were. The timing tests
 * share a fixture that switches debugging on and installs recording hooks, then drive the clock
 * either from a list of ticks or from a virtual clock. Since the switch, clock and hooks are
 * process-wide, the fixture puts them back after each test.
 */
#include "Daemon/Core/RUX/QJMachThreadSupport.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using testing::HasSubstr;

namespace {

// Has to match the subsystem and category that the mutex code logs to; otherwise the tests
// expecting silence would pass without checking anything.
const pvtest::LogFilter kWarnings{.subsystem = "com.veltrix.vantaged.Legacy",
                                  .category = "Generic_deprecated"};

// Ticks handed out, in order, to lock and unlock while a test scripts the clock.
std::vector<uint64_t> gScriptedTicks;
size_t gScriptedIndex = 0;
uint64_t scriptedTicks() {
    // at() throws once the list is used up, so a clock read that a test did not plan for fails it
    // instead of returning a stray value.
    return gScriptedTicks.at(gScriptedIndex++);
}

// Holds copies, because the text handed to the hook lives only until the call returns.
struct LegacyLine {
    std::string category;
    int level;
    std::string function;
    std::string text;
};
std::vector<LegacyLine> gLegacyLines;
int gBacktraces = 0;

class LockTimeTest : public testing::Test {
protected:
    void SetUp() override {
        BasicMutex::setLockTimeDebugging(true);
        gLegacyLines.clear();
        gBacktraces = 0;
        // The hooks are plain function pointers, so the lambdas cannot capture and record into
        // globals instead.
        QJMutexSetLegacyLog({.isEnabledAtLevel = [](int level) { return level <= 2; },
                             .writeLine =
                                 [](const char* category, int level, const char* function, const char* text) {
                                     gLegacyLines.push_back({category, level, function, text});
                                 },
                             .writeBacktrace = [] { ++gBacktraces; }});
    }
    void TearDown() override {
        BasicMutex::setLockTimeDebugging(false);
        // Leaving the scripted clock installed would make a later timed lock read past the end of
        // its list.
        BasicMutex::setTickSourceForTesting(nullptr);
        QJMutexSetLegacyLog({});
    }
    void scriptTicks(std::vector<uint64_t> ticks) {
        gScriptedTicks = std::move(ticks);
        gScriptedIndex = 0;
        BasicMutex::setTickSourceForTesting(scriptedTicks);
    }
};

} // namespace

TEST(BasicMutexTest, RecursiveCountsAndAFourthUnlockEndsTheProcess) {
    BasicMutex mutex("Recursive", true, false);
    for (int i = 0; i < 3; ++i)
        mutex.lock();
    // The depth counts every nested lock, and the three unlocks below have to bring it back to 0
    // before the owner is cleared.
    EXPECT_TRUE(mutex.__assertLockCount(3));
    EXPECT_TRUE(mutex.__assertOwned());
    for (int i = 0; i < 3; ++i)
        mutex.unlock();
    EXPECT_TRUE(mutex.__assertLockCount(0));
    EXPECT_TRUE(mutex.__assertNotOwned());
    // The assertion logs its condition as a private value.
    EXPECT_DEATH(
        {
            PVLogSetShowPrivate(true);
            mutex.unlock();
        },
        AllOf(HasSubstr("info->fCount > 0"), HasSubstr("assertion failure in unlock")));
}

TEST(BasicMutexTest, APlainMutexRelockedByItsHolderAssertsInsteadOfHanging) {
    BasicMutex mutex("Plain", false, false);
    mutex.lock();
    EXPECT_DEATH(
        {
            PVLogSetShowPrivate(true);
            mutex.lock();
        },
        AllOf(HasSubstr("error == 0"), HasSubstr("assertion failure in lock")));
    // The parent still holds the mutex exactly once, as the second lock was attempted only in the
    // child.
    mutex.unlock();
}

TEST(BasicMutexTest, ScopedLockAndTheFreeFunctionsGoThroughTheInterface) {
    BasicMutex mutex("Scoped", true, false);
    {
        MutexLock hold(mutex);
        EXPECT_TRUE(mutex.__assertOwned());
        // Released around a blocking call, as the daemon core does around its run loop.
        QJMutexUnlock(mutex);
        EXPECT_TRUE(mutex.__assertNotOwned());
        // Needed before the scope ends: MutexLock unlocks unconditionally, and with a count of 0
        // that would end the process.
        QJMutexLock(mutex);
    }
    EXPECT_TRUE(mutex.__assertLockCount(0));
    {
        // The raw form works on the pthread mutex directly, so fCount and fOwner stay at their
        // free values here.
        MutexLock raw(mutex.nativeHandle());
        EXPECT_EQ(pthread_mutex_trylock(mutex.nativeHandle()), 0); // recursive: the holder may relock
        // Gives back the level taken by trylock; the scope's end releases the other one.
        pthread_mutex_unlock(mutex.nativeHandle());
    }
}

TEST(DestructionAwareMutexTest, RunIfValidRunsUnderTheLockUntilInvalidated) {
    BasicMutex inner("Guts", true, false);
    // Declared outside the block so that it outlives the facade and can be tried after its
    // destruction.
    DestructionAwareMutex::WeakReference reference;
    {
        DestructionAwareMutex mutex(inner);
        reference = mutex.weakReference();
        bool ran = false;
        EXPECT_TRUE(DestructionAwareMutex::runIfValid(reference, [&] {
            ran = true;
            // Asked of the inner mutex, which shows that the facade forwards to it and that the
            // block runs with it held.
            EXPECT_TRUE(inner.__assertOwned());
        }));
        EXPECT_TRUE(ran);
        EXPECT_TRUE(inner.__assertNotOwned());

        // Also required for leaving the block, since the facade's destructor asserts that it was
        // invalidated.
        mutex.invalidate();
        EXPECT_FALSE(
            DestructionAwareMutex::runIfValid(reference, [] { ADD_FAILURE() << "ran after invalidate"; }));
        // The refused call did take the lock to test valid, so this checks that the early return
        // released it.
        EXPECT_TRUE(inner.__assertLockCount(0));
    }
    // The facade is gone: no mutex is touched.
    EXPECT_FALSE(
        DestructionAwareMutex::runIfValid(reference, [] { ADD_FAILURE() << "ran after destruction"; }));
}

TEST(DestructionAwareMutexTest, TheOwningFormKeepsItsMutexForLateCallers) {
    DestructionAwareMutex::WeakReference reference;
    {
        DestructionAwareMutex mutex(std::make_shared<BasicMutex>("Owned", true, false));
        // A weak reference does not extend the record's life: the facade owns the record, and the
        // record owns the mutex.
        reference = mutex.weakReference();
        EXPECT_TRUE(DestructionAwareMutex::runIfValid(reference, [] {}));
        mutex.invalidate();
    }
    // The record went with the facade, so the weak reference cannot be locked and the call returns
    // before reaching any mutex.
    EXPECT_FALSE(DestructionAwareMutex::runIfValid(reference, [] {}));
}

TEST(DestructionAwareMutexTest, DestroyingAValidOneEndsTheProcess) {
    BasicMutex inner("Guts", true, false);
    // The facade is built and destroyed within the child without invalidate, so its destructor is
    // what fails.
    EXPECT_DEATH(
        {
            PVLogSetShowPrivate(true);
            DestructionAwareMutex mutex(inner);
        },
        AllOf(HasSubstr("!_guts->valid"), HasSubstr("assertion failure in ~DestructionAwareMutex")));
}

TEST(BasicMutexTest, ASiloBoundMutexIsBuiltAndUsedOnItsSilo) {
    auto silo = QJDispatchSilo::create("MutexTestSilo");
    silo->sync([silo] {
        // A local of the block, so its destructor, which checks the silo as well, also runs there.
        BasicMutex mutex("Bound", true, silo);
        mutex.lock();
        EXPECT_TRUE(mutex.__assertOwned());
        mutex.unlock();
    });
    EXPECT_DEATH({ BasicMutex mutex("Bound", true, silo); },
                 HasSubstr("called outside silo 'MutexTestSilo'"));
}

// Every operation of a silo-bound mutex checks the silo, off it and from a queue outside it alike; one
// reached through a sync out of its silo (its queue below the thread's top) passes.
TEST(BasicMutexTest, EveryOperationOfASiloBoundMutexAssertsOffItsSilo) {
    auto silo = QJDispatchSilo::create("MutexTestSilo");
    auto other = PVDispatchQueue::createSerial("com.test.other");
    std::unique_ptr<BasicMutex> mutex;
    silo->sync([&] { mutex = std::make_unique<BasicMutex>("Bound", true, silo); });
    bool ownedThroughSync = false;
    silo->sync([&] {
        // Runs on the other queue while the silo's sync is still waiting below it, which has to
        // count as being on the silo.
        other->sync([&] {
            mutex->lock();
            ownedThroughSync = mutex->__assertOwned() && mutex->__assertLockCount(1);
            mutex->unlock();
        });
    });
    EXPECT_TRUE(ownedThroughSync);
    // The mutex is free throughout, yet unlock must fail with the silo's message and not the
    // count's, because the silo is checked first.
    const struct {
        const char* name;
        std::function<void()> operation;
    } operations[] = {
        {"lock", [&] { mutex->lock(); }},
        {"unlock", [&] { mutex->unlock(); }},
        {"__assertOwned", [&] { (void)mutex->__assertOwned(); }},
        {"__assertNotOwned", [&] { (void)mutex->__assertNotOwned(); }},
        {"__assertLockCount", [&] { (void)mutex->__assertLockCount(0); }},
    };
    for (const auto& c : operations) {
        EXPECT_DEATH(c.operation(), HasSubstr("called outside silo 'MutexTestSilo' (running on: ")) << c.name;
        // Repeats each operation from a foreign queue; the message lists the queues the thread is
        // running on, outermost first.
        EXPECT_DEATH(other->sync(c.operation),
                     HasSubstr("called outside silo 'MutexTestSilo' (running on: com.veltrix.main-thread > "
                               "com.test.other)"))
            << c.name;
    }
    // Destroying it on the test's thread would fail the destructor's silo check.
    silo->sync([&] { mutex.reset(); });
}

TEST_F(LockTimeTest, AWaitOfExactlyOneSecondIsQuietAndOneTickMoreWarns) {
    pvtest::LogCapture capture(kWarnings);
    BasicMutex mutex("Waited", true, true);
    // lock reads the clock before and after acquiring, and unlock reads it once. The wait is
    // 1000000000 ticks, equal to the threshold and so not above it, and the hold is 0.
    scriptTicks({5000000000ull, 6000000000ull, 6000000000ull});
    mutex.lock();
    mutex.unlock(); // reads the hold clock once more
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    EXPECT_EQ(mutex.acquireTime(), 6000000000ull);

    // The wait is now 1000000001 ticks, one above the threshold, while the hold is again 0, so
    // only lock warns.
    scriptTicks({5000000000ull, 6000000001ull, 6000000001ull});
    mutex.lock();
    mutex.unlock();
    char expected[128];
    snprintf(expected, sizeof expected, "#Warning TIMEOUT: Waited %f seconds to aquire lock 'Waited' (%p)",
             1.000000001, (void*)&mutex);
    ASSERT_EQ(capture.lines(), std::vector<std::string>{expected});
    EXPECT_EQ(capture.records().front().type, kPVLogTypeDefault);
    // One entry for both rounds, which also confirms that the wait of exactly one second sent
    // nothing to the hooks.
    ASSERT_EQ(gLegacyLines.size(), 1u);
    EXPECT_EQ(gLegacyLines[0].category, "Generic");
    EXPECT_EQ(gLegacyLines[0].level, 2);
    EXPECT_EQ(gLegacyLines[0].function, "virtual void BasicMutex::lock()");
    EXPECT_EQ(gLegacyLines[0].text, std::string(expected) + "\n");
    EXPECT_EQ(gBacktraces, 1);
}

TEST_F(LockTimeTest, AHoldIsMeasuredOnTheVirtualClockFromTheLastLock) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture capture(kWarnings);
    // A null name has to appear as the placeholder in the warning text.
    BasicMutex mutex(nullptr, true, true);
    mutex.lock();
    clock.advance(1.0);
    mutex.unlock();
    EXPECT_TRUE(capture.lines().empty());

    // Stamps a new acquire time, so the second that passed in the first hold is not added to this
    // one.
    mutex.lock();
    clock.advance(1.0);
    clock.advance(1e-9); // one tick
    mutex.unlock();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_THAT(capture.lines()[0], HasSubstr("#Warning TIMEOUT: Held lock '<unnamed>' ("));
    // The hold is 1.000000001 seconds, which six decimals show as a whole second although it
    // passed the threshold.
    EXPECT_THAT(capture.lines()[0], HasSubstr(") for 1.000000 seconds"));
    ASSERT_EQ(gLegacyLines.size(), 1u);
    EXPECT_EQ(gLegacyLines[0].function, "virtual void BasicMutex::unlock()");
}

// The daemon reads its debugging setting once its start has begun, when other threads may hold mutexes
// already: a hold that began before debugging was on has no acquire time, and is not measured from zero.
TEST_F(LockTimeTest, AHoldTakenBeforeDebuggingWasOnGivesNoWarning) {
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture capture(kWarnings);
    BasicMutex mutex("HeldAtStart", true, true);
    // Moves the clock well past zero, so that measuring from an unset acquire time would give a
    // hold far above one second.
    clock.advance(100.0);
    BasicMutex::setLockTimeDebugging(false);
    // Taken with debugging off, so acquireTimed stays false and the unlock below skips the
    // measurement although debugging is on by then.
    mutex.lock();
    clock.advance(0.5);
    BasicMutex::setLockTimeDebugging(true);
    mutex.unlock();
    EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
    EXPECT_TRUE(gLegacyLines.empty());

    // The next lock is timed from its start, so the same mutex warns again for a hold of 2
    // seconds.
    mutex.lock();
    clock.advance(2.0);
    mutex.unlock();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_THAT(capture.lines()[0], HasSubstr(") for 2.000000 seconds"));
}

TEST_F(LockTimeTest, WithoutTimingWarningsNothingIsLoggedButTheAcquireTimeIsKept) {
    pvtest::LogCapture capture(kWarnings);
    BasicMutex mutex("QJLogBase", true, false);
    // The wait of 8 seconds is over the threshold but stays silent. The third tick would make a
    // hold of 11 seconds, yet it is not read, since unlock tests timingWarnings before the clock.
    scriptTicks({1000000000ull, 9000000000ull, 20000000000ull});
    mutex.lock();
    mutex.unlock();
    EXPECT_EQ(mutex.acquireTime(), 9000000000ull);
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(gLegacyLines.empty());
}

TEST_F(LockTimeTest, TheLegacyLogGetsNothingUntilItIsOn) {
    QJMutexSetLegacyLog({.isEnabledAtLevel = [](int) { return false; },
                         .writeLine = [](const char*, int, const char*, const char*) { ADD_FAILURE(); },
                         .writeBacktrace = nullptr});
    pvtest::LogCapture capture(kWarnings);
    BasicMutex mutex("Quiet", false, true);
    // A wait of 2 seconds and a hold of 0, so exactly one warning is due.
    scriptTicks({0, 2000000000ull, 2000000000ull});
    mutex.lock();
    mutex.unlock();
    // The unified log gets the warning whatever the legacy level says; only the legacy line is
    // held back.
    EXPECT_EQ(capture.lines().size(), 1u);
}
