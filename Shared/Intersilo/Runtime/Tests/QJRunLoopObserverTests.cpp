/*
 * Tests the run loop observers and the callback profiler's naming hook by calling their entry
 * points by hand, in the order a run loop would. A virtual clock stands in for real time, so a
 * blocked phase of 2.5 seconds is exact and costs no waiting. Observers, profiler and environment
 * variable are process-wide state, so the tests reset what they depend on and undo the profiling
 * setup afterwards.
 */
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"
#include "Shared/Intersilo/Runtime/QJRunLoopObservers.h"
#include "Shared/Intersilo/Runtime/Tests/QJIntersiloTestSupport.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"

#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

TEST(QJRunLoopObserverTests, ProfileWarnsAboutBusyPhasesOnly) {
    pvtest::VirtualClockScope clock;
    // The phases are reported by hand below; an observer left on the main loop would report the clock's
    // drains too.
    QJRemoveRunLoopProfileObserverForTesting(PVRunLoop::main(), kPVRunLoopDefaultMode);
    // Forgets the phase and time an earlier test may have left behind, so the first callback below
    // has no previous phase to be measured against.
    QJRunLoopProfileObserverResetForTesting();
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    QJRunLoopProfileObserverCallback(kPVRunLoopBeforeTimers);
    // Falls between BeforeTimers and BeforeSources, so the one warning expected names those two
    // phases and reports 2.5 seconds.
    clock.advance(2.5); // a timer callback that blocks
    QJRunLoopProfileObserverCallback(kPVRunLoopBeforeSources);
    QJRunLoopProfileObserverCallback(kPVRunLoopBeforeWaiting);
    clock.advance(60); // asleep: not busy
    QJRunLoopProfileObserverCallback(kPVRunLoopAfterWaiting);
    // Busy time after waking, but short enough to pass: 1.9 seconds gives no warning where 2.5
    // does.
    clock.advance(1.9);
    QJRunLoopProfileObserverCallback(kPVRunLoopExit);
    auto lines = log.lines();
    std::vector<std::string> warnings;
    for (const auto& l : lines)
        if (l.find("#Warning OBSERVER: TIMEOUT") != std::string::npos)
            warnings.push_back(l);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(
        warnings[0].find("#Warning OBSERVER: TIMEOUT:  kPVRunLoopBeforeTimers =>  kPVRunLoopBeforeSources "
                         "RunLoop is really busy time("),
        std::string::npos);
    EXPECT_NE(warnings[0].find("tdiff(2.50000000)"), std::string::npos);
    // The legacy log gets the same warning, at status level.
    EXPECT_EQ(
        legacy.levelOf("#Warning OBSERVER: TIMEOUT:  kPVRunLoopBeforeTimers =>  kPVRunLoopBeforeSources"), 2);
    EXPECT_NE(legacy.levelOf("tdiff(2.50000000)\n"), -1);
}

// The profile observer's legacy lines carry the signatures that readers of the legacy log have always
// matched them by, whichever function writes them.
TEST(QJRunLoopObserverTests, ProfileLegacyLinesCarryTheObserversSignatures) {
    pvtest::VirtualClockScope clock;
    // Set up before the observer is installed, because installing it writes the
    // "sTimebaseInfo.denom" line checked below.
    QJLegacyLineCapture legacy;
    QJInstallRunLoopProfileObserver(PVRunLoop::main(), kPVRunLoopDefaultMode);
    // Takes the observer off the main loop on every way out, including a failed ASSERT. Declared
    // after the clock, it is destroyed before it.
    struct Removal {
        ~Removal() { QJRemoveRunLoopProfileObserverForTesting(PVRunLoop::main(), kPVRunLoopDefaultMode); }
    } removal;
    QJRunLoopProfileObserverResetForTesting();
    QJRunLoopProfileObserverCallback(kPVRunLoopBeforeTimers);
    clock.advance(2.5);
    QJRunLoopProfileObserverCallback(kPVRunLoopBeforeSources);
    const struct {
        const char* text;
        const char* signature;
    } cases[] = {
        {"sTimebaseInfo.denom ", "void QJDaemonCore::installProfileObserver(PVStringRef)"},
        {"#Warning OBSERVER: TIMEOUT: ",
         "static void QJDaemonCore::profileObserverCallback(PVRunLoopObserverRef, PVRunLoopActivity, void "
         "*)"},
    };
    for (const auto& c : cases) {
        const auto signatures = legacy.signaturesOf(c.text);
        // An empty list would let the loop below pass without checking anything.
        ASSERT_FALSE(signatures.empty()) << c.text;
        for (const auto& signature : signatures)
            EXPECT_EQ(signature, c.signature) << c.text;
    }
    EXPECT_EQ(legacy.levelOf("sTimebaseInfo.denom "), 2);
}

TEST(QJRunLoopObserverTests, ActivityNames) {
    EXPECT_EQ(QJRunLoopActivityNames(0), "");
    // Each name comes with a leading space, and entry is listed before exit although the mask was
    // written the other way round.
    EXPECT_EQ(QJRunLoopActivityNames(kPVRunLoopExit | kPVRunLoopEntry), " kPVRunLoopEntry kPVRunLoopExit");
}

TEST(QJRunLoopObserverTests, DeferredReleaseScopesFollowThePasses) {
    auto loop = PVRunLoop::main();
    QJDaemonWrapRunLoopWithAutoreleasePool(loop, kPVRunLoopDefaultMode);
    QJDaemonWrapRunLoopWithAutoreleasePool(loop, kPVRunLoopDefaultMode); // added once
    auto object = std::make_shared<int>(3);
    // Watches the object without owning it, so expired() tells when the deferred release really
    // happened.
    std::weak_ptr<int> watch = object;
    wrapRunLoopWithAutoreleasePoolHandler(kPVRunLoopEntry);
    QJDeferRelease(std::move(object));
    EXPECT_FALSE(watch.expired());
    wrapRunLoopWithAutoreleasePoolHandler(
        kPVRunLoopBeforeWaiting); // the pass's scope closes, a new one opens
    EXPECT_TRUE(watch.expired());
    // One scope is closed and one opened, so the depth stays at 1 between passes and drops to 0
    // only on exit.
    EXPECT_EQ(QJDeferredReleaseScopeDepth(), 1u);
    wrapRunLoopWithAutoreleasePoolHandler(kPVRunLoopExit);
    EXPECT_EQ(QJDeferredReleaseScopeDepth(), 0u);
    // No scope is open any more, so a second exit has nothing to close and must stop the process.
    // The pattern accepts either of two assertion texts.
    QJ_EXPECT_ASSERT(wrapRunLoopWithAutoreleasePoolHandler(kPVRunLoopExit), "count > 0|assertion failure");
}

namespace {
std::vector<std::string> gNames;
// A free function writing to a global, since the profiler takes a plain function pointer that
// cannot carry state.
void recordName(const char* name) {
    gNames.push_back(name);
}
} // namespace

TEST(QJCallbackProfilerTests, OffUnlessTempraEnableIsSet) {
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordName; });
    gNames.clear();
    QJCallbackProfilerSetName("QJDaemonCore::onShutdownTimer");
    // With the variable unset the loader is not even called, so no name can be recorded.
    EXPECT_EQ(QJCallbackProfilerTesting::loadCount(), 0);
    EXPECT_TRUE(gNames.empty());

    setenv("TEMPRA_ENABLE", "1", 1);
    QJCallbackProfilerTesting::reset(
        []() -> QJCallbackProfilerTesting::NamingFunction { return &recordName; });
    QJCallbackProfilerSetName("QJDaemonCore::onShutdownTimer");
    // Static because it is handed to the process-wide shared interface, which outlives this test.
    static const QJIntersiloProtocolDescriptor protocol{"QJProfiledProtocol",
                                                        {},
                                                        {{"profiledCall:", "v@:i"}},
                                                        {&QJIntersiloServiceProtocol::protocolDescriptor},
                                                        nullptr};
    QJIntersiloInterface::sharedInterface().extendSelectorInfoWithProtocol(
        protocol, {&QJIntersiloServiceProtocol::protocolDescriptor(),
                   &QJIntersiloClientProtocol::protocolDescriptor()});
    // The selector is looked up by name, so its protocol has to be added first. Silo and selector
    // are joined as "[SomeSilo profiledCall:]".
    QJCallbackProfilerSetInvocationName("SomeSilo", QJIntersiloSelectorInfoNamed("profiledCall:"));
    // Two names were set but the runtime was loaded once.
    EXPECT_EQ(QJCallbackProfilerTesting::loadCount(), 1);
    EXPECT_EQ(gNames,
              (std::vector<std::string>{"QJDaemonCore::onShutdownTimer", "[SomeSilo profiledCall:]"}));

    // A runtime that cannot be loaded (the fixed path is absent here) leaves profiling off.
    QJCallbackProfilerTesting::reset(nullptr);
    gNames.clear();
    QJCallbackProfilerSetName("again");
    QJCallbackProfilerSetName("and again");
    // Two calls, one attempt: a failed load is remembered and not tried again.
    EXPECT_EQ(QJCallbackProfilerTesting::loadCount(), 1);
    unsetenv("TEMPRA_ENABLE");
    QJCallbackProfilerTesting::reset(nullptr);
}
