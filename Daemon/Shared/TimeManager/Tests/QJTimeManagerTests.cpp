// The time manager on the virtual clock, with a GNSS provider of the test's own and the simulated time
// service: which GNSS times are offered, the reference-time answer, and proactive time's bursts, waits,
// deferrals and stops.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/TimeManager/QJTimeManager.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace LP = QJLocationProvider_Type;
// Seconds from the Unix epoch to the reference date that absolute times count from, so
// 978307200000 ms of Unix time is absolute time 0.
constexpr double kUnix = 978307200;

// What the GNSS provider saw: "+n mode m" on a kind's first registration, "-n" on its last withdrawal.
struct GnssLog {
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    // Returned without protection: the caller must hold lock() for as long as it uses the
    // reference.
    static std::vector<std::string>& events() {
        static std::vector<std::string> e;
        return e;
    }
    static void add(std::string e) {
        std::lock_guard<std::mutex> g(lock());
        events().push_back(std::move(e));
    }
    // Hands over the events and empties the log, so a check sees only what happened since the one
    // before it.
    static std::vector<std::string> take() {
        // Drained before the lock is taken, because the work it waits for may call add, which
        // needs the same lock.
        pvtest::drain();
        std::lock_guard<std::mutex> g(lock());
        return std::exchange(events(), {});
    }
};

// Records the registrations that get through the notifier's own bookkeeping. Both register forms
// end in the three-argument one, which notes the mode and calls the base class; the base reaches
// the Internal hooks, and these write the log.
class FakeGnssProvider : public QJLocationProvider {
public:
    using QJLocationProvider::QJLocationProvider;
    bool registerForNotification(int c, LP::Notification n, const LP::RegInfo& info) override {
        // Stored before the base call, since that call can reach registerForNotificationInternal,
        // which is not given info and logs fMode instead.
        fMode = info.operatingMode;
        return LP::Notifier::registerForNotification(c, n, info);
    }
    bool registerForNotification(int c, LP::Notification n) override {
        return registerForNotification(c, n, LP::defaultRegInfo());
    }
    bool unregisterForNotification(int c, LP::Notification n) override {
        return LP::Notifier::unregisterForNotification(c, n);
    }
    bool registerForNotificationInternal(LP::Notification n) override {
        GnssLog::add("+" + std::to_string(n) + " mode " + std::to_string(fMode));
        return true;
    }
    bool unregisterForNotificationInternal(LP::Notification n) override {
        GnssLog::add("-" + std::to_string(n));
        return true;
    }
    bool shouldNotifyClient(int, LP::Notification, const LP::NotificationData&, char&, LP::RegInfo&) override {
        return true;
    }

private:
    int32_t fMode = -1;
};

class FakeGnssProviderAdapter : public QJLocationProviderAdapter {
public:
    static QJSiloRef getSilo() {
        static QJSiloRef s = QJDispatchSilo::create("FakeGnssProviderSilo");
        return s;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    ~FakeGnssProviderAdapter() override {
        // The reference moves into an empty block, so this object's hold on the provider ends on
        // the silo, behind the work already queued there.
        if (fProvider)
            getSilo()->async([p = std::move(fProvider)] {});
    }
    void beginService() override {
        // An existing provider is kept, so a begin after an end adapts the same object again.
        if (!fProvider)
            fProvider = std::make_shared<FakeGnssProvider>("QJGnssProvider", universe());
        setAdaptedNotifier(fProvider.get());
    }
    // Needs an earlier beginService, as fProvider is used without a check. The provider is shut
    // down but still held until the destructor.
    void endService() override { fProvider->shutdown(); }

private:
    std::shared_ptr<FakeGnssProvider> fProvider;
};

// Hardware caches, the simulated time service and the shared manager belong to the process and not
// to the fixture, so they are put into a known state around each test.
class TimeManagerTest : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(79); // a watch that transfers GPS time
        QJCommonSetRunLoop(PVRunLoop::main());
        pvsim::TimeService::reset();
        QJTimeManagerAdapter::registerServiceClass();
        // The fake is registered under the name of the GNSS provider's adapter, so the manager's
        // registrations arrive in GnssLog.
        QJRegisterServiceClass<FakeGnssProviderAdapter>("QJGnssProviderAdapter");
        GnssLog::take();
    }
    void TearDown() override {
        // The client side goes before the services are retired, and the drains let queued work
        // finish before the next step takes away something it uses.
        fProxy.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        // The shared manager outlives its service, so without this the next test would be given
        // one that is already shut down.
        QJTimeManager::resetForTesting();
        pvtest::drain();
        GnssLog::take();
        pvsim::TimeService::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    // The first use of the service, as a client makes it.
    std::shared_ptr<QJTimeManagerProtocol> proxy() {
        // Made on demand, so that a test can first set baseband time, settings or hardware and
        // have the manager constructed under them.
        if (!fProxy) {
            fProxy = vendor->proxyForService<QJTimeManagerProtocol>("QJTimeManager");
            pvtest::drain();
        }
        return fProxy;
    }
    template <class F> void onManager(F&& f) {
        proxy();
        // Runs f on the manager's silo and waits, which lets f capture the caller's locals by
        // reference. The ASSERT returns from this lambda alone: f is skipped, the failure is
        // recorded and the test goes on.
        QJTimeManagerAdapter::getSilo()->sync([&] {
            auto manager = QJTimeManager::shared();
            ASSERT_TRUE(manager);
            f(*manager);
        });
    }
    void setActive(bool active) {
        pvsim::TimeService::setBasebandTimeActive(active);
        pvtest::drain();
    }
    void offer(double absolute) {
        // Turns absolute seconds into Unix milliseconds: 800000000.25 becomes 1778307200250.
        // Rounding instead of truncating keeps a step of 0.001 s from being lost to binary
        // fractions.
        proxy()->setGpsTime(uint64_t(std::llround((absolute + kUnix) * 1000)));
        pvtest::drain();
    }
    std::vector<double> offered() {
        std::vector<double> times;
        // The journal is read and not emptied, so the result holds the offers of the whole test so
        // far, with source and uncertainty checked again on each call.
        for (const auto& t : pvsim::TimeService::sourceJournal()) {
            EXPECT_EQ(t.source, "GPS");
            EXPECT_DOUBLE_EQ(t.uncertainty, 0.1);
            times.push_back(t.time);
        }
        return times;
    }
    bool retryArmed() {
        bool armed = false;
        onManager([&](QJTimeManager& m) { armed = m.hasRetryTimer(); });
        return armed;
    }

    // Declared first, so it is in place before the vendor is made and is destroyed after it.
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJTimeManagerProtocol> fProxy;
};

// A burst shows in the log as kind 0 registered in operating mode 10, and its end as the
// withdrawal of that kind.
const std::vector<std::string> kBurstStart{"+0 mode 10"};
const std::vector<std::string> kBurstEnd{"-0"};

} // namespace

TEST_F(TimeManagerTest, GnssTimesAreOfferedWhenMoreThan600SecondsFromTheLastOne) {
    pvtest::LogCapture log;
    const double t = 800000000.25;
    offer(t); // the first after the start always goes
    // The limit is exclusive and applies in both directions. Refused times do not move the
    // reference: after three refusals the last offer is still t, so the fourth case goes out at t
    // + 600.001, and the closing offer 600.001 s back from there goes out as well.
    struct Case {
        double offset; // from the last offered time
        bool offered;
    } cases[] = {{600, false}, {-600, false}, {599.5, false}, {600.001, true}};
    std::vector<double> expected{t};
    EXPECT_EQ(offered(), expected);
    for (const Case& c : cases) {
        const double last = expected.back();
        offer(last + c.offset);
        if (c.offered)
            expected.push_back(last + c.offset);
        // Sizes are compared and not values, since the trip through milliseconds may change the
        // last binary digits of a time such as t + 600.001.
        EXPECT_EQ(offered().size(), expected.size()) << c.offset;
    }
    offer(expected.back() - 600.001); // the other way too
    EXPECT_EQ(offered().size(), expected.size() + 1);
    EXPECT_TRUE(log.contains("Setting GPS time,800000000.25"));
}

TEST_F(TimeManagerTest, TimesBeforeTheReferenceDateAreRefused) {
    pvtest::LogCapture log;
    // 978307199999 lies one millisecond before the reference date and so tests the edge; 0 is the
    // smallest value the type can hold.
    for (uint64_t ms : {uint64_t(0), uint64_t(978307199999)}) {
        proxy()->setGpsTime(ms);
        pvtest::drain();
    }
    EXPECT_TRUE(offered().empty());
    EXPECT_EQ(log.count("before the reference date"), 2u);
    // Less the 978307200000 ms up to the reference date, this leaves 700000000000 ms, which is
    // offered as 700000000 s.
    proxy()->setGpsTime(978307200000 + 700000000000ull); // the reference date itself is fine
    pvtest::drain();
    EXPECT_EQ(offered(), std::vector<double>{700000000});
}

TEST_F(TimeManagerTest, ReferenceTimeComesFromTheService) {
    EXPECT_FALSE(proxy()->syncgetReferenceTime().has_value());
    pvsim::TimeService::setReferenceTime(700000123.5, 0.25, 3);
    pvsim::TimeService::setReferenceTimeReliability(0); // dropped by the manager
    auto answer = proxy()->syncgetReferenceTime();
    ASSERT_TRUE(answer.has_value());
    EXPECT_DOUBLE_EQ(answer->time, 700000123.5);
    EXPECT_DOUBLE_EQ(answer->uncertainty, 0.25);
    double time = 0;
    // Asks the manager directly on its silo, to show that the proxy's answer and the manager's
    // agree.
    onManager([&](QJTimeManager& m) { EXPECT_TRUE(m.getReferenceTime(&time)); });
    EXPECT_DOUBLE_EQ(time, 700000123.5);
}

TEST_F(TimeManagerTest, BlocksRunWithTheManagerAndTheSyncAnswerIsFalse) {
    QJTimeManager* seen = nullptr;
    int runs = 0;
    // The call returns after the block has run, so seen and runs can be read without a drain. The
    // answer is false even so, and says nothing about whether the block ran.
    EXPECT_FALSE(proxy()->syncgetDoSyncOnTimeManager([&](QJTimeManager* m) {
        seen = m;
        ++runs;
    }));
    EXPECT_NE(seen, nullptr);
    EXPECT_EQ(seen, QJTimeManager::shared().get());
    // The drain below is needed for the count, and also because the queued block refers to the
    // local runs.
    proxy()->doAsyncOnTimeManager([&](QJTimeManager*) { ++runs; });
    pvtest::drain();
    EXPECT_EQ(runs, 2);
}

TEST_F(TimeManagerTest, ABurstRunsForEighteenSecondsThenWaitsForTheRetry) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // Has to precede proxy(): the burst here is to come from the manager's construction and not
    // from a notification.
    setActive(true);
    proxy(); // construction finds baseband time active
    EXPECT_EQ(GnssLog::take(), kBurstStart);
    EXPECT_TRUE(log.contains("EnableProactiveBBTimeTransfer,1"));
    EXPECT_TRUE(log.contains("Starting proactive time"));
    const double start = clock.absoluteTime();
    onManager([&](QJTimeManager& m) { EXPECT_DOUBLE_EQ(m.lastBurstTime(), start); });

    // Another notification while the retry is armed changes nothing.
    setActive(true);
    // Brackets the end of the burst: at 17.9 s the registration still stands, 0.1 s later it is
    // withdrawn.
    clock.advance(17.9);
    EXPECT_TRUE(GnssLog::take().empty());
    clock.advance(0.1);
    EXPECT_EQ(GnssLog::take(), kBurstEnd);
    EXPECT_TRUE(log.contains("Pausing proactive time"));
    // The end of a burst withdraws the kind only: the client stays for the next burst.
    onManager([&](QJTimeManager& m) { EXPECT_TRUE(m.hasGnssClient()); });
    EXPECT_TRUE(retryArmed());

    // The retry fires at the latest 1200 s after the burst began and runs the next one.
    clock.advance(1200 - 18 - 0.5);
    EXPECT_TRUE(GnssLog::take().empty());
    clock.advance(0.5);
    EXPECT_TRUE(log.contains("Resuming proactive time"));
    EXPECT_EQ(GnssLog::take(), kBurstStart);
    onManager([&](QJTimeManager& m) { EXPECT_DOUBLE_EQ(m.lastBurstTime(), start + 1200); });
    clock.advance(18);
    EXPECT_EQ(GnssLog::take(), kBurstEnd);
}

TEST_F(TimeManagerTest, InactiveDuringABurstStopsTheCycleAndTheBurstStillEnds) {
    pvtest::LogCapture log;
    setActive(true);
    proxy();
    EXPECT_EQ(GnssLog::take(), kBurstStart);
    clock.advance(5);
    // Drops the retry at once but leaves the running burst its full length, so the withdrawal
    // comes at 5 + 13 = 18 s. The 3000 s that follow reach well past 1200 s, where a retry still
    // armed would show in the log.
    setActive(false);
    EXPECT_TRUE(log.contains("Stopping proactive time"));
    EXPECT_FALSE(retryArmed());
    clock.advance(13);
    EXPECT_EQ(GnssLog::take(), kBurstEnd);
    EXPECT_TRUE(log.contains("Stopped proactive time"));
    clock.advance(3000);
    EXPECT_TRUE(GnssLog::take().empty());
}

// Each case: a burst at L, baseband time inactive, then active again at L + offset.
TEST_F(TimeManagerTest, AStartSoonAfterTheLastBurstIsDeferred) {
    // The limit lies at 905 s after the last burst. At L + 904 the start is put off: 295.5 s more
    // lead to L + 1199.5 with nothing logged, and 0.5 s later the burst begins at L + 1200. At L +
    // 905 it begins at once.
    struct Case {
        double offset;
        bool deferred;
    } cases[] = {{904, true}, {905, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        pvtest::LogCapture log;
        setActive(true);
        // The manager is made here in the first case, which starts the burst at construction; in
        // the second it already exists and the notification above has started the burst.
        proxy();
        double last = 0;
        onManager([&](QJTimeManager& m) { last = m.lastBurstTime(); });
        clock.advance(18);
        setActive(false);
        GnssLog::take();
        clock.advance(c.offset - 18);
        setActive(true);
        if (c.deferred) {
            EXPECT_TRUE(GnssLog::take().empty());
            EXPECT_TRUE(log.contains("Deferring proactive time, last attempt was at"));
            EXPECT_TRUE(retryArmed());
            // It fires at L + 1200, never before L + 900, and then runs a burst.
            clock.advance(1200 - c.offset - 0.5);
            EXPECT_TRUE(GnssLog::take().empty());
            clock.advance(0.5);
            onManager([&](QJTimeManager& m) { EXPECT_DOUBLE_EQ(m.lastBurstTime(), last + 1200); });
        } else {
            onManager([&](QJTimeManager& m) { EXPECT_DOUBLE_EQ(m.lastBurstTime(), last + c.offset); });
        }
        // Holds for both cases: the deferred burst has begun by now, and the other began when
        // baseband time became active.
        EXPECT_EQ(GnssLog::take(), kBurstStart);
        clock.advance(18);
        setActive(false);
        GnssLog::take();
        clock.advance(5000); // well past any deferral for the next case
    }
}

TEST_F(TimeManagerTest, AnEarlyRetryIsDeferredToTwelveHundredSeconds) {
    setActive(true);
    proxy();
    GnssLog::take();
    double last = 0;
    onManager([&](QJTimeManager& m) { last = m.lastBurstTime(); });
    clock.advance(904); // a retry that fired early, before L + 905
    EXPECT_EQ(GnssLog::take(), kBurstEnd);
    pvtest::LogCapture log;
    // Calls the job by hand while the regular retry is still pending. At 904 s it is under the 905
    // s limit, so it defers and no second burst starts until 1200 s.
    onManager([&](QJTimeManager& m) { m.startBBTimeActiveJob(); });
    EXPECT_TRUE(log.contains("Deferring proactive time"));
    EXPECT_TRUE(GnssLog::take().empty());
    clock.advance(1200 - 904 - 0.5);
    EXPECT_TRUE(GnssLog::take().empty());
    clock.advance(0.5);
    EXPECT_EQ(GnssLog::take(), kBurstStart);
    onManager([&](QJTimeManager& m) { EXPECT_DOUBLE_EQ(m.lastBurstTime(), last + 1200); });
}

TEST_F(TimeManagerTest, ALastBurstFarAheadMeansTheClockWentBackAndDoesNotDefer) {
    setActive(true);
    proxy();
    double last = 0;
    onManager([&](QJTimeManager& m) { last = m.lastBurstTime(); });
    // Lets the first burst end, so that its withdrawal is not counted among the events of the
    // cases below.
    clock.advance(18);
    setActive(false);
    GnssLog::take();
    // A last burst up to 1799 s in the future still defers a start; from 1800 s it is taken as a
    // clock set back and ignored. The case that bursts has to come last, because it moves the
    // manager's last burst time while last was read once.
    struct Case {
        double ahead; // the last burst's lead over now
        bool burst;
    } cases[] = {{1799, false}, {1800, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead);
        clock.setAbsoluteTime(last - c.ahead);
        setActive(true);
        EXPECT_EQ(GnssLog::take().size(), c.burst ? 1u : 0u);
        // Ends the deferral of the first case, so the next setActive(true) is a new start.
        setActive(false);
    }
}

TEST_F(TimeManagerTest, WithTheSettingOffNothingRunsButBothCallsServe) {
    // Written before the first proxy(), which offer makes, so the manager is constructed with the
    // setting off.
    QJDaemonSettings::instance()->set("EnableProactiveBBTimeTransfer", false);
    pvtest::LogCapture log;
    setActive(true);
    offer(750000000);
    pvsim::TimeService::setReferenceTime(750000001, 1, 0);
    EXPECT_TRUE(proxy()->syncgetReferenceTime().has_value());
    EXPECT_EQ(offered(), std::vector<double>{750000000});
    setActive(true);
    // Long enough to pass both the 18 s of a burst and the 1200 s of a retry.
    clock.advance(2000);
    EXPECT_TRUE(GnssLog::take().empty());
    EXPECT_TRUE(log.contains("EnableProactiveBBTimeTransfer,0"));
    onManager([&](QJTimeManager& m) {
        EXPECT_FALSE(m.proactiveEnabled());
        m.startBBTimeActive(); // even asked directly
    });
    EXPECT_TRUE(GnssLog::take().empty());
    // The settings object is shared by the process, so a value left behind would turn proactive
    // time off in later tests.
    QJDaemonSettings::instance()->remove("EnableProactiveBBTimeTransfer");
}

TEST_F(TimeManagerTest, WithoutGpsTimeTransferProactiveTimeNeverStarts) {
    // Replaces the 79 from SetUp, and has to do so before proxy() constructs the manager; TearDown
    // clears it again.
    QJPlatformInfo::resetCachesForTesting(52);
    // If this hardware does transfer GPS time the test has no device to show its point on, so it
    // is skipped and not failed.
    if (QJPlatformInfo::supportsGpsTimeTransfer())
        GTEST_SKIP() << "hardware 52 transfers GPS time";
    setActive(true);
    proxy();
    clock.advance(100);
    EXPECT_TRUE(GnssLog::take().empty());
    EXPECT_FALSE(retryArmed());
}

TEST_F(TimeManagerTest, OneManagerForTheProcessAndTheServiceEndShutsItDown) {
    setActive(true);
    proxy();
    // Keeps the manager alive past its service, so that its state can be read after the retirement
    // and its identity compared with what the second vendor gets.
    auto first = QJTimeManager::shared();
    ASSERT_TRUE(first);
    GnssLog::take();
    pvtest::LogCapture log;
    vendor->retireAllServices();
    pvtest::drain();
    fProxy.reset();
    EXPECT_TRUE(log.contains("Stopping proactive time"));
    EXPECT_TRUE(first->isShutdown());
    // A second vendor's service binds the same manager.
    auto other = QJServiceVendor::create();
    auto p = other->proxyForService<QJTimeManagerProtocol>("QJTimeManager");
    pvtest::drain();
    // The same object is handed out although it has been shut down; a new one comes after
    // resetForTesting, which TearDown calls.
    EXPECT_EQ(QJTimeManager::shared(), first);
    p.reset();
    // TearDown retires the fixture's own vendor and does not know this one.
    other->retireAllServices();
    pvtest::drain();
}
