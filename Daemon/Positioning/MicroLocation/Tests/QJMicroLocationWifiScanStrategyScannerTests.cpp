// The localizing strategy driving the Wi-Fi service's scanner over the simulated manager: the top
// channels, scans paced by the duty cycle, and none once the period has no room for another.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationWifiScanStrategy.h"

#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_micro_location_wifi_scan_strategy_scanner_tests {

using namespace wifitest;

namespace {

class MicroLocationScannerTest : public WifiServiceTest {
protected:
    template <class F> void onSilo(F&& work) {
        fUniverse->silo()->sync([&work] { work(); });
    }
    // A scanner over a strategy of the default histogram, made on the silo as the notifier makes it.
    std::unique_ptr<QJWifiScanner> scannerFor(QJMicroLocationWifiScanStrategy::Variant variant,
                                              uint32_t durationMs) {
        auto strategy = std::make_shared<QJMicroLocationWifiScanStrategy>(
            variant, QJMicroLocationWiFiChannelHistogramAnalyzer::defaultHistogram(), std::nullopt,
            durationMs);
        std::unique_ptr<QJWifiScanner> scanner;
        onSilo([&] { scanner = std::make_unique<QJWifiScanner>(fUniverse, strategy); });
        pvtest::drain();
        return scanner;
    }
};

} // namespace

TEST_F(MicroLocationScannerTest, ALocalizingPeriodScansTheTopChannelsUntilNoScanFits) {
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir(
        {ap("00:11:22:33:44:01", "home-net", -55, 6), ap("00:11:22:33:44:02", "home-net", -65, 1)});
    start();
    std::unique_ptr<QJWifiScanner> scanner =
        scannerFor(QJMicroLocationWifiScanStrategy::Variant::kLocalizing, 1200);
    onSilo([&] { scanner->start(); });
    pvtest::drain();
    ASSERT_EQ(scans().size(), 1u) << "the period's first scan at once (no initial delay)";
    EXPECT_EQ(channelsOf(scans()[0].argument), (std::vector<int>{1, 6, 11, 9, 3}));
    clock.advance(1.2);
    const size_t inPeriod = scans().size();
    EXPECT_GE(inPeriod, 2u);
    EXPECT_LE(inPeriod, 3u) << "each scan takes 0.55 s of the 1.2 s period";
    clock.advance(5);
    EXPECT_EQ(scans().size(), inPeriod) << "nothing after the period";
    onSilo([&] {
        scanner->stop();
        scanner.reset();
    });
}

// A busy or refused scan reaches the strategy through the scanner with no scan result (time 0, which is
// before the scanner's last activity): the retry still follows after the retry delay (1 s by default).
TEST_F(MicroLocationScannerTest, ABusyOrRefusedScanIsRetriedAfterItsDelay) {
    struct Case {
        const char* name;
        void (*fail)();
        void (*clear)();
    };
    const Case cases[] = {
        {"busy completion", [] { pvsim::WiFi::setScanCompletionError(kWiFiErrorBusy); },
         [] { pvsim::WiFi::setScanCompletionError(0); }},
        {"refused start", [] { pvsim::WiFi::setScanStartError(5); },
         [] { pvsim::WiFi::setScanStartError(0); }},
    };
    pvsim::WiFi::setPowered(true);
    pvsim::WiFi::setAir({ap("00:11:22:33:44:01", "home-net", -55, 6)});
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QJWifiScanner> scanner =
            scannerFor(QJMicroLocationWifiScanStrategy::Variant::kRecording, 8600);
        c.fail();
        const size_t before = scans().size();
        onSilo([&] { scanner->start(); });
        pvtest::drain();
        clock.advance(0.8);
        ASSERT_EQ(scans().size(), before + 1) << "the period's first scan, failed";
        c.clear();
        clock.advance(1.0);
        EXPECT_EQ(scans().size(), before + 2) << "the retry a second after the failure";
        onSilo([&] {
            scanner->stop();
            scanner.reset();
        });
        pvtest::drain();
        clock.advance(10);
    }
}

}  // namespace qj_micro_location_wifi_scan_strategy_scanner_tests
