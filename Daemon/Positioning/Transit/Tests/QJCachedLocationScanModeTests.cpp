#include "Daemon/Positioning/Transit/QJCachedLocationController.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Testing/PVLogCapture.h"

#include <algorithm>

// The scan mode over the real Wi-Fi service on the simulated manager: what its two components ask of
// the service as the mode is built, switched on and torn down.
namespace qj_cached_location_scan_mode_tests {

using namespace wifitest;

namespace {

bool scanCacheOn() {
    auto state = pvsim::WiFi::backgroundScanCacheState();
    auto on = state ? PVCast<PVBoolean>(state->valueForKey("BGSCAN_CACHE")) : nullptr;
    return on && on->value();
}

int64_t dynamicRate() {
    auto profile = pvsim::WiFi::deviceProperty("IO80211InterfaceBGDynamicProfileParams");
    int64_t rate = -1;
    if (profile)
        profile->valueForKeyAs<PVNumber>("IO80211InterfaceBGScanDynamicProfileScanFreq")->getSInt64(rate);
    return rate;
}

class CachedLocationScanModeTest : public WifiServiceTest {
protected:
    template <class F> void onSilo(F&& work) {
        fUniverse->silo()->sync([&work] { work(); });
        pvtest::drain();
    }
    size_t position(const std::vector<std::string>& lines, const std::string& text) {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        return size_t(it - lines.begin());
    }
};

} // namespace

TEST_F(CachedLocationScanModeTest, BuiltAndTornDownWithoutAModeItAsksTheServiceForNothing) {
    pvsim::WiFi::setPowered(true);
    start();
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    std::unique_ptr<QJCachedLocationScanMode> mode;
    onSilo([&] { mode = std::make_unique<QJCachedLocationScanMode>(fUniverse); });
    EXPECT_EQ(mode->mode(), QJCachedLocationScanMode::kOff);
    clock.advance(60);
    pvtest::drain();
    EXPECT_TRUE(scans().empty());
    EXPECT_FALSE(scanCacheOn());
    onSilo([&] { mode.reset(); });
    EXPECT_FALSE(log.contains("Stop monitor for active scanning"));
    EXPECT_FALSE(log.contains("Stop active dynamic Wsb"));
}

TEST_F(CachedLocationScanModeTest, TearDownStopsTheScannerAndThenTheScanBuffer) {
    pvsim::WiFi::setPowered(true);
    start();
    std::unique_ptr<QJCachedLocationScanMode> mode;
    onSilo([&] {
        mode = std::make_unique<QJCachedLocationScanMode>(fUniverse);
        EXPECT_TRUE(mode->setScanMode(QJCachedLocationScanMode::kOn));
    });
    EXPECT_TRUE(scanCacheOn());
    EXPECT_EQ(dynamicRate(), 10);
    clock.advance(10);
    pvtest::drain();
    const size_t scanned = scans().size();
    EXPECT_GE(scanned, 1u);

    pvtest::LogCapture log({}, kPVLogTypeDebug);
    onSilo([&] { mode.reset(); });
    const auto lines = log.lines();
    const size_t scanner = position(lines, "Stop monitor for active scanning");
    const size_t buffer = position(lines, "Stop active dynamic Wsb");
    ASSERT_LT(scanner, lines.size());
    ASSERT_LT(buffer, lines.size());
    EXPECT_LT(scanner, buffer);
    EXPECT_EQ(log.count("Stop monitor for active scanning"), 1u) << "stopped once, not again as it goes";
    EXPECT_EQ(log.count("Stop active dynamic Wsb"), 1u);
    EXPECT_FALSE(scanCacheOn()) << "the scan-buffer registration went before the object";
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(scans().size(), scanned);
}

} // namespace qj_cached_location_scan_mode_tests
