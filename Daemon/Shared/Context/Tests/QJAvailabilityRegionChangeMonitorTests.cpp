/*
 * Moves a monitor between countries and counts how often it calls its owner. A test writes a
 * country code into the device profile of a temporary root, reloads the device answers, posts the
 * change and drains pending work before it looks at the count. Going into or out of CN counts as a
 * crossing; a change between two other countries does not. The monitor is created and released on
 * its silo, and the later tests check that stopping or releasing it, even from its own callback,
 * ends the calls.
 */
#include "Daemon/Shared/Context/QJAvailabilityRegionChangeMonitor.h"

#include "Platform/Device/PVDevice.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

class QJAvailabilityRegionChangeMonitorTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Released on the silo while the silo and the temporary root still exist; the drain then
        // runs what is still queued before the members go. A test that already released the
        // monitor leaves null here, and the reset does nothing.
        fSilo->sync([this] { fMonitor.reset(); });
        pvtest::drain();
    }
    // No code: a profile without "CountryCode".
    void setCountry(std::optional<std::string> code, bool post = true) {
        std::string answers = code ? "<key>CountryCode</key><string>" + *code + "</string>" : "";
        fRoot.writeFile("etc/vantaged/device.plist",
                        "<plist version=\"1.0\"><dict><key>Answers</key><dict>" + answers + "</dict></dict></plist>");
        // The reload comes before the post, so that whoever reads the code on the notification
        // finds the new one.
        PVDevice::reload();
        if (post)
            PVCountryConfiguration::postCountryCodeChanged();
        pvtest::drain();
    }
    void start() {
        fSilo->sync([this] {
            // When a monitor is already held, the new one is constructed before the assignment
            // destroys the old one.
            fMonitor = std::make_unique<QJAvailabilityRegionChangeMonitor>(fSilo, [this] { ++fCalls; });
        });
    }
    std::optional<std::string> last() {
        std::optional<std::string> code;
        fSilo->sync([&] { code = fMonitor->lastCountryCode(); });
        return code;
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJDispatchSilo> fSilo = QJDispatchSilo::create("RegionOwnerSilo");
    std::unique_ptr<QJAvailabilityRegionChangeMonitor> fMonitor;
    int fCalls = 0;
};

TEST_F(QJAvailabilityRegionChangeMonitorTest, CrossingsCallOnceEachAndOtherChangesOnlyUpdateTheCode) {
    setCountry("FR", false);
    pvtest::LogCapture log({.subsystem = "com.veltrix.vantaged.Position", .category = "Position"});
    start();
    EXPECT_TRUE(log.contains("#availabilityregionmonitor, monitor initialize, country code, "));
    EXPECT_NE(fMonitor->countryCodeNotificationToken(), -1);

    setCountry("DE"); // between two other countries
    EXPECT_EQ(fCalls, 0);
    EXPECT_EQ(last(), std::optional<std::string>("DE"));
    setCountry("CN"); // entered
    EXPECT_EQ(fCalls, 1);
    setCountry("CN"); // still inside
    EXPECT_EQ(fCalls, 1);
    // A missing code counts as outside, so this is an exit and brings the second call.
    setCountry(std::nullopt); // exited to no code
    EXPECT_EQ(fCalls, 2);
    EXPECT_EQ(last(), std::nullopt);
    EXPECT_TRUE(log.contains("entered, "));
}

TEST_F(QJAvailabilityRegionChangeMonitorTest, StartingInsideReportsNoEntry) {
    setCountry("CN", false);
    start();
    // The monitor started with CN, so the same code posted again is no crossing; only leaving for
    // US calls.
    setCountry("CN");
    EXPECT_EQ(fCalls, 0);
    setCountry("US");
    EXPECT_EQ(fCalls, 1);
}

TEST_F(QJAvailabilityRegionChangeMonitorTest, StopAndDestructionEndTheRegistration) {
    setCountry("FR", false);
    start();
    const int32_t token = fMonitor->countryCodeNotificationToken();
    fSilo->sync([this] { fMonitor->stopMonitoring(); });
    // From FR this would be a crossing, so a monitor still registered would raise the count to 1.
    setCountry("CN");
    EXPECT_EQ(fCalls, 0);
    EXPECT_EQ(fMonitor->countryCodeNotificationToken(), token) << "the token keeps its value";

    // Released without a stop: a later change reaches nothing.
    start();
    // Compared before and after the release, as a difference, so other observers of the same
    // notification do not matter.
    const size_t observers = PVNotify::observerCount(PVCountryConfiguration::kCountryCodeChangedNotification);
    fSilo->sync([this] { fMonitor.reset(); });
    EXPECT_EQ(PVNotify::observerCount(PVCountryConfiguration::kCountryCodeChangedNotification), observers - 1);
    // The second monitor started inside CN, so this change would have been an exit for it.
    setCountry("FR");
    EXPECT_EQ(fCalls, 0);
}

// An owner that stops and releases the monitor from its callback: the monitor touches nothing of itself
// after the callback returns (the sanitizer pass sees a write to the freed monitor otherwise).
TEST_F(QJAvailabilityRegionChangeMonitorTest, AnOwnerMayStopAndReleaseItFromItsCallback) {
    setCountry("FR", false);
    fSilo->sync([this] {
        fMonitor = std::make_unique<QJAvailabilityRegionChangeMonitor>(fSilo, [this] {
            ++fCalls;
            fMonitor->stopMonitoring();
            // Comes last because it may destroy the closure that is running; nothing captured may
            // be used after it.
            fMonitor.reset();
        });
    });
    setCountry("CN");
    EXPECT_EQ(fCalls, 1);
    // An exit from CN, which would bring a second call if the registration had outlived the
    // monitor.
    setCountry("FR");
    EXPECT_EQ(fCalls, 1);
}

} // namespace
