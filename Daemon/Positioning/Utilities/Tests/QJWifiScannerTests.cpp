/*
 * Drives two Wi-Fi scanners against simulated Wi-Fi on a virtual clock and checks when their
 * requests go out. Calls on a scanner run on the universe's silo through onSilo, pvtest::drain()
 * lets queued events arrive, and clock.advance() makes timers fire and scans complete. What was
 * sent is read from scans(), and the deadline from nextFireTime(). A simulated scan takes 0.2 s,
 * which explains the small steps between the checks. The fixture's tests destroy their scanners on
 * the silo before they end.
 */
#include "Daemon/Positioning/Utilities/QJWifiScanner.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"
#include "Shared/Intersilo/Runtime/Tests/QJProfiledNames.h"

#include <cmath>
#include <limits>

using namespace wifitest;

namespace {

// A scripted strategy: it answers with the same custom scan and keeps the results it was asked
// with, so a test can tell which notification led to the last question.
struct Strategy : QJWifiScanner::IWifiScanningStrategy {
    double delay = 30;
    int started = 0;
    std::vector<std::optional<QJWifiScanner::WifiNotificationResults>> asked;
    void onScanningStarted(double) override { ++started; }
    std::shared_ptr<QJWifiScanner::WifiScanSettings>
    getNextScanSettings(double, std::optional<QJWifiScanner::WifiNotificationResults> results) override {
        asked.push_back(results);
        auto settings = std::make_shared<QJWifiScanner::WifiScanSettings>();
        settings->fScanParameters =
            Type::ScanParameters(1, 1, 14, {1, 6, 11}, 110, 0, false, Type::kScanTypeCustomScanParameters);
        settings->fNotifications = {{Type::kNotificationScan, Type::RegInfo{}}};
        // Read at each call, so a test that changes delay affects the next settings handed out,
        // not those the scanner already has.
        settings->fScanDelay = qj::chrono::secondsf(delay);
        return settings;
    }
};

// A fast active scan every 10 s, retried 1 s after a busy or failed one; no location configuration.
QJOldWifiScanner::ScanningPolicy fastScanEveryTenSeconds() {
    return {QJOldWifiScanner::WifiConfiguration(
                Type::kScanTypeFast, QJOldWifiScanner::WifiConfiguration::kActive,
                QJOldWifiScanner::WifiConfiguration::kNormal, qj::chrono::secondsf(10),
                {Type::kNotificationScan}, qj::chrono::secondsf(1), qj::chrono::secondsf(1)),
            std::nullopt};
}

class WifiScannerTest : public WifiServiceTest {
protected:
    // Returns only after work has run, so the lambdas may capture locals by reference and the
    // results can be read on the next line.
    template <class F> void onSilo(F&& work) {
        fUniverse->silo()->sync([&work] { work(); });
    }
};

} // namespace

TEST_F(WifiScannerTest, TheStrategyScannerScansAtOnceThenEachPeriodAfterTheLastActivity) {
    pvsim::WiFi::setPowered(true);
    start();
    auto strategy = std::make_shared<Strategy>();
    std::unique_ptr<QJWifiScanner> scanner;
    // Construction and start are kept apart so that the queue can be drained in between: the
    // scanner learns of the power through a queued event, and the immediate scan depends on having
    // it.
    onSilo([&] { scanner = std::make_unique<QJWifiScanner>(fUniverse, strategy); });
    pvtest::drain(); // Power arrives
    onSilo([&] { scanner->start(); });
    pvtest::drain();
    EXPECT_EQ(strategy->started, 1);
    EXPECT_EQ(scans().size(), 1u) << "the first start scans at once";
    clock.advance(0.2); // the scan completes: Scan restarts the period from its arrival
    double next = 0;
    onSilo([&] { next = scanner->nextFireTime(); });
    // The deadline is 30.2 s after the start: 30 s from the scan's arrival at 0.2 s, not from the
    // request.
    EXPECT_NEAR(next, clock.absoluteTime() + 30, 1e-6);
    // Asked at least twice: for the scan at the start and again once that scan had arrived.
    ASSERT_GE(strategy->asked.size(), 2u);
    ASSERT_TRUE(strategy->asked.back());
    EXPECT_EQ(strategy->asked.back()->notification, Type::kNotificationScan);
    EXPECT_EQ(strategy->asked.back()->accessPoints.size(), 0u);
    clock.advance(30);
    EXPECT_EQ(scans().size(), 2u);

    // A strategy that says "no further scan".
    strategy->delay = std::numeric_limits<double>::max();
    // A delay of 30 s given out before the change may still run its course here, so the count to
    // compare with is taken afterwards.
    clock.advance(30);
    const size_t count = scans().size();
    clock.advance(3600);
    EXPECT_EQ(scans().size(), count);

    onSilo([&] {
        scanner->stop();
        // The largest double stands for no scan being due, the same value the strategy used above
        // to say so.
        EXPECT_EQ(scanner->nextFireTime(), std::numeric_limits<double>::max());
        scanner.reset();
    });
}

TEST_F(WifiScannerTest, TheStrategyScannerSendsNothingWhileWifiIsOff) {
    start();
    auto strategy = std::make_shared<Strategy>();
    std::unique_ptr<QJWifiScanner> scanner;
    // The power is not switched on in this test, so the scan at once that start() would otherwise
    // bring must stay away.
    onSilo([&] {
        scanner = std::make_unique<QJWifiScanner>(fUniverse, strategy);
        scanner->start();
    });
    pvtest::drain();
    EXPECT_TRUE(scans().empty());
    onSilo([&] { scanner.reset(); });
}

TEST_F(WifiScannerTest, TheOldScannerRetriesAfterBusyAndKeepsItsPeriod) {
    pvsim::WiFi::setPowered(true);
    start();
    const QJOldWifiScanner::ScanningPolicy policy = fastScanEveryTenSeconds();
    std::unique_ptr<QJOldWifiScanner> scanner;
    onSilo([&] {
        scanner = std::make_unique<QJOldWifiScanner>(fUniverse, policy);
        scanner->start();
    });
    pvtest::drain(); // not yet powered when started: the first request waits for the period
    EXPECT_TRUE(scans().empty());
    // The first period runs from the start, so the first request goes out at 10 s and its scan
    // completes at 10.2 s.
    clock.advance(10);
    ASSERT_EQ(scans().size(), 1u);
    clock.advance(0.2); // the scan completes
    // Set while no scan is running, so the error meets the next one, requested at 20.2 s.
    pvsim::WiFi::setScanCompletionError(kWiFiErrorBusy);
    // The clock now stands at 20.1 s. A period counted from the request at 10 s would have fired
    // by then; one counted from the completion at 10.2 s has 0.1 s to go.
    clock.advance(9.9);
    EXPECT_EQ(scans().size(), 1u) << "the Scan notification at 10.2 s restarted the period";
    clock.advance(0.2);
    ASSERT_EQ(scans().size(), 2u);
    // The request left at 20.2 s and the clock stood at 20.3 s, so this step reaches 20.4 s, just
    // when the scan ends as busy. The retry is then due at 21.4 s.
    clock.advance(0.1); // busy
    double next = 0;
    onSilo([&] { next = scanner->nextFireTime(); });
    EXPECT_NEAR(next, clock.absoluteTime() + 1, 1e-6) << "after ScanErrorBusy the next scan is 1 s later";
    // Cleared before the retry leaves, or that one would end as busy too and the normal period
    // would not return.
    pvsim::WiFi::setScanCompletionError(0);
    clock.advance(1);
    ASSERT_EQ(scans().size(), 3u) << "the retry goes out when the busy delay ends";
    clock.advance(0.2); // it completes: the period restarts from its Scan notification
    // The retry completed at 21.6 s, so the period ends at 31.6 s. The checks at 31.5 s and 31.7 s
    // sit on either side of it.
    clock.advance(9.9);
    EXPECT_EQ(scans().size(), 3u) << "no second retry: the period holds again";
    clock.advance(0.2);
    EXPECT_EQ(scans().size(), 4u);
    onSilo([&] { scanner.reset(); });
}

TEST_F(WifiScannerTest, AGoodLocationOfAListedTypePushesTheOldScannersScanBack) {
    pvsim::WiFi::setPowered(true);
    start();
    // No Wi-Fi notification is listed here, so a move of the deadline during the test comes from a
    // location. The location part accepts type 1 with an accuracy below 30.
    QJOldWifiScanner::ScanningPolicy policy{
        QJOldWifiScanner::WifiConfiguration(Type::kScanTypeFast, QJOldWifiScanner::WifiConfiguration::kActive,
                                            QJOldWifiScanner::WifiConfiguration::kNormal,
                                            qj::chrono::secondsf(10), {}, qj::chrono::secondsf(1),
                                            qj::chrono::secondsf(1)),
        QJOldWifiScanner::LocationConfiguration{{1}, 30}};
    std::unique_ptr<QJOldWifiScanner> scanner;
    onSilo([&] { scanner = std::make_unique<QJOldWifiScanner>(fUniverse, policy); });
    pvtest::drain();
    onSilo([&] { scanner->start(); });
    clock.advance(5);
    QJDaemonLocation good;
    good.type = 1;
    good.horizontalAccuracy = 25;
    // The variants differ from good in one property each, so a refusal can have only one cause.
    QJDaemonLocation edge = good;
    edge.horizontalAccuracy = 30;
    QJDaemonLocation unlisted = good;
    unlisted.type = 2;
    double before = 0, after = 0;
    // The calls share one silo block, so no timer can fire between the two readings of the
    // deadline.
    onSilo([&] {
        before = scanner->nextFireTime();
        scanner->onLocationNotification(4, edge);
        scanner->onLocationNotification(4, unlisted);
        scanner->onLocationNotification(1, good);
        EXPECT_EQ(scanner->nextFireTime(), before)
            << "accuracy at the threshold, another type, notification 1";
        // The same location that was ignored under notification 1 counts under 4: the deadline
        // becomes 10 s from now, 15 s after the start.
        scanner->onLocationNotification(4, good);
        after = scanner->nextFireTime();
    });
    EXPECT_NEAR(after, clock.absoluteTime() + 10, 1e-6);
    onSilo([&] { scanner.reset(); });
}

TEST_F(WifiScannerTest, TheOldScannerWithoutAPeriodScansPerTriggerWhateverThePower) {
    start();
    // A delay of NAN means no period: requests come from start() and from the listed notification
    // alone.
    QJOldWifiScanner::ScanningPolicy policy{
        QJOldWifiScanner::WifiConfiguration(Type::kScanTypeFast, QJOldWifiScanner::WifiConfiguration::kActive,
                                            QJOldWifiScanner::WifiConfiguration::kNormal,
                                            qj::chrono::secondsf(NAN), {Type::kNotificationBackgroundExit},
                                            qj::chrono::secondsf(1), qj::chrono::secondsf(1)),
        QJOldWifiScanner::LocationConfiguration{{1}, 30}};
    std::unique_ptr<QJOldWifiScanner> scanner;
    onSilo([&] {
        scanner = std::make_unique<QJOldWifiScanner>(fUniverse, policy);
        scanner->start();
    });
    pvtest::drain();
    EXPECT_EQ(scans().size(), 1u) << "one request at start, sent though Wi-Fi is off";
    clock.advance(0.2);
    pvsim::WiFi::raiseBackgroundScan(nullptr); // BgExit, a listed notification
    pvtest::drain();
    EXPECT_EQ(scans().size(), 2u);
    clock.advance(3600);
    EXPECT_EQ(scans().size(), 2u) << "never from the timer";
    // With no period there is no deadline either, even after the scans that were triggered.
    onSilo([&] { EXPECT_EQ(scanner->nextFireTime(), std::numeric_limits<double>::max()); });
    onSilo([&] { scanner.reset(); });
}

// The constructor itself raises the delay to zero, so a scanner given this configuration does not
// see -5.
TEST(QJOldWifiScannerConfigurationTests, ANegativeDelayBecomesZero) {
    QJOldWifiScanner::WifiConfiguration config(
        QJWifiService_Type::kScanTypeFast, QJOldWifiScanner::WifiConfiguration::kActive,
        QJOldWifiScanner::WifiConfiguration::kNormal, qj::chrono::secondsf(-5), {}, qj::chrono::secondsf(1),
        qj::chrono::secondsf(1));
    EXPECT_EQ(config.fScanDelay.count(), 0);
}

// Each scanner's timer firing, on the virtual clock, names its handler to the profiling hook as it enters.
TEST_F(WifiScannerTest, EachScannersTimerFiringNamesItselfToTheProfilingHook) {
    pvsim::WiFi::setPowered(true);
    start();
    // In place before the scanners exist, so that it hears their first timer firings.
    QJProfiledNames profiled;
    auto strategy = std::make_shared<Strategy>();
    std::unique_ptr<QJWifiScanner> scanner;
    onSilo([&] { scanner = std::make_unique<QJWifiScanner>(fUniverse, strategy); });
    pvtest::drain();
    onSilo([&] { scanner->start(); });
    pvtest::drain();
    clock.advance(0.2);
    // The deadline is 30 s after the scan that completed at 0.2 s, so 31 s more is sure to pass
    // it.
    clock.advance(31);
    EXPECT_TRUE(profiled.contains("QJWifiScanner::onTimerTriggered"));
    // Gone before the second scanner starts, so the next name can only come from that one.
    onSilo([&] { scanner.reset(); });

    const QJOldWifiScanner::ScanningPolicy policy = fastScanEveryTenSeconds();
    std::unique_ptr<QJOldWifiScanner> old;
    onSilo([&] {
        old = std::make_unique<QJOldWifiScanner>(fUniverse, policy);
        old->start();
    });
    pvtest::drain();
    // Started before the power event was drained, this scanner waits out its full period of 10 s,
    // and that firing is the one looked for.
    clock.advance(10);
    EXPECT_TRUE(profiled.contains("QJOldWifiScanner::onTimerTrigger"));
    onSilo([&] { old.reset(); });
}
