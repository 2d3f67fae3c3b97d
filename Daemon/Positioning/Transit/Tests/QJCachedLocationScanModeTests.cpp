/*
 * Checks that building a scan mode has no effect on the Wi-Fi service, that switching it on brings
 * the background scan cache, a dynamic scan rate and timed scans, and that destroying it stops the
 * scanner before the scan buffer. The outcome is read from the simulated manager's state, its
 * journal of scan calls and the captured log. The service has to be started first; the mode is
 * then built and destroyed on the universe's silo, with a drain after each step. Wi-Fi state
 * shared by the whole process is reset before and after a test.
 */
#include "Daemon/Positioning/Transit/QJCachedLocationController.h"
#include "Daemon/Shared/WifiService/Tests/QJWifiServiceTestSupport.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Testing/PVLogCapture.h"

#include <algorithm>

// The scan mode over the real Wi-Fi service on the simulated manager: what its two components ask of
// the service as the mode is built, switched on and torn down.
namespace qj_cached_location_scan_mode_tests {

namespace {

bool scanCacheOn() {
    auto state = pvsim::WiFi::backgroundScanCacheState();
    // No state at all and a null value both count as off, so false does not tell whether the cache
    // was switched off or never on.
    auto on = state ? PVCast<PVBoolean>(state->valueForKey("BGSCAN_CACHE")) : nullptr;
    return on && on->value();
}

int64_t dynamicRate() {
    auto profile = pvsim::WiFi::deviceProperty("IO80211InterfaceBGDynamicProfileParams");
    // Stays -1 when no dynamic profile has been set, which cannot be taken for a rate such as 10.
    int64_t rate = -1;
    if (profile)
        profile->valueForKeyAs<PVNumber>("IO80211InterfaceBGScanDynamicProfileScanFreq")->getSInt64(rate);
    return rate;
}

// The Wi-Fi service fixture's set-up, but with the service class under a name of this test's own that
// only this fixture's vendor maps "QJWifiService" to: the program's other fixtures build controllers
// whose scanners ask their vendors for "QJWifiService", and they must not find a real one, nor the
// process-wide working object this one leaves behind.
class CachedLocationScanModeTest : public pvtest::VirtualClockTest {
protected:
    static constexpr const char* kService = "QJWifiServiceForScanModeTest";

    void SetUp() override {
        // The working object and the process state outlive a fixture, so they are cleared before
        // the service class is registered and used.
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        pvsim::WiFi::reset();
        QJWifiService::resetProcessStateForTesting();
        // Forced on, so that the tests do not depend on what the simulated device reports.
        // TearDown lifts it again with nullopt.
        QJWifiService::setScanBufferSupportForTesting(true);
        QJCommonSetRunLoop(PVRunLoop::main());
        QJRegisterServiceClass<QJWifiServiceAdapter>(kService);
        QJDaemonSettings::instance()->synchronize();
        fVendor->setServiceReplacementMap({{"QJWifiService", kService}},
                                          QJServiceVendor::kMissBehaviorSameName);
    }
    void TearDown() override {
        // Queued work runs out before the services retire, and what the retiring queues runs out
        // before the working object is forgotten.
        pvtest::drain();
        fVendor->retireAllServices();
        pvtest::drain();
        QJWifiServiceAdapter::forgetWorkingObjectForTesting();
        pvtest::drain();
        QJWifiService::setScanBufferSupportForTesting(std::nullopt);
        pvsim::WiFi::reset();
    }
    // Not part of SetUp, so that a test can set the radio's power before the service comes up. A
    // failed assertion in here ends only this helper, not the test that called it.
    void start() {
        ASSERT_NE(fVendor->proxyForService<QJWifiServiceProtocol>("QJWifiService"), nullptr);
        pvtest::drain();
    }
    std::vector<pvsim::WiFi::Call> scans() { return pvsim::WiFi::journalOf("WiFiDeviceClientScanAsync"); }
    template <class F> void onSilo(F&& work) {
        fUniverse->silo()->sync([&work] { work(); });
        pvtest::drain();
    }
    // Gives the index of the first line containing the text, or the number of lines when there is
    // none. With three lines, a match in the second gives 1 and no match gives 3.
    size_t position(const std::vector<std::string>& lines, const std::string& text) {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
        return size_t(it - lines.begin());
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJServiceVendor> fVendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("ScanModeClientSilo"), fVendor);
};

} // namespace

TEST_F(CachedLocationScanModeTest, BuiltAndTornDownWithoutAModeItAsksTheServiceForNothing) {
    pvsim::WiFi::setPowered(true);
    start();
    // The debug level matters: the next test finds the stop lines at this level, so their absence
    // here means something.
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    std::unique_ptr<QJCachedLocationScanMode> mode;
    onSilo([&] { mode = std::make_unique<QJCachedLocationScanMode>(fUniverse); });
    EXPECT_EQ(mode->mode(), QJCachedLocationScanMode::kOff);
    // Six times the ten seconds after which a mode that is on has scanned in the next test.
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
    // The count before the teardown, compared again at the end to show that no scan followed.
    const size_t scanned = scans().size();
    EXPECT_GE(scanned, 1u);

    pvtest::LogCapture log({}, kPVLogTypeDebug);
    onSilo([&] { mode.reset(); });
    const auto lines = log.lines();
    const size_t scanner = position(lines, "Stop monitor for active scanning");
    const size_t buffer = position(lines, "Stop active dynamic Wsb");
    // Both lines have to be present before their order is compared. A missing buffer line would
    // give the highest index and let the comparison pass.
    ASSERT_LT(scanner, lines.size());
    ASSERT_LT(buffer, lines.size());
    EXPECT_LT(scanner, buffer);
    EXPECT_EQ(log.count("Stop monitor for active scanning"), 1u) << "stopped once, not again as it goes";
    EXPECT_EQ(log.count("Stop active dynamic Wsb"), 1u);
    EXPECT_FALSE(scanCacheOn()) << "the scan-buffer registration went before the object";
    // A timer that survived the teardown would come due in this minute and add to the count.
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(scans().size(), scanned);
}

} // namespace qj_cached_location_scan_mode_tests
