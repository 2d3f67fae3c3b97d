/*
 * Checks how named capabilities are answered from managed states and from device properties, first
 * on a monitor used directly and then through its service proxy. The direct tests build their own
 * monitor, flip states with its setters and read the answers back by name or by a bundle's
 * required list. Device properties come from a profile written under a temporary root, which has
 * to be in place before the monitor is first asked, because an answer is kept. The service test
 * works on the shared instance instead, so it depends on retiring the service to put the states
 * back.
 */
#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorService.h"
#include "Platform/Apps/Tests/PVAppTestSupport.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_capability_monitor_tests {

TEST(QJCapabilityMonitorTest, ManagedStatesDecideTheirNamesAndOnlyChangesAreHeard) {
    QJCapabilityMonitor monitor;
    int heard = 0;
    // The count is read right after each setter with no drain between, so the handler has to run
    // before the setter returns.
    const int token = monitor.startMonitoringCapabilityChange([&] { ++heard; });
    // Without managed facilities every state is false.
    EXPECT_TRUE(monitor.hasCapability("QJNonSupervised"));
    EXPECT_FALSE(monitor.hasCapability("QJSupervised"));
    EXPECT_TRUE(monitor.hasCapability("QJNonManagedVeltrixID"));
    // A null name is answered as missing instead of being read as a string.
    EXPECT_FALSE(monitor.hasCapability(nullptr));
    monitor.setMelodiaManagedVeltrixID(true);
    EXPECT_FALSE(monitor.hasCapability("QJNonManagedVeltrixID"));
    monitor.setMelodiaManagedVeltrixID(true); // unchanged: not heard
    // Two calls with true give one notification: false to true is heard, true to true is not.
    EXPECT_EQ(heard, 1);
    monitor.setSupervised(true);
    EXPECT_TRUE(monitor.hasCapability("QJSupervised"));
    // setSupervised was heard as well, so the count starts again from zero to measure endService
    // alone.
    heard = 0;
    monitor.endService(); // both true states go back to false, each heard
    EXPECT_EQ(heard, 2);
    monitor.stopMonitoringCapabilityChange(token);
    // The state does change here, from false back to true, so a count that stays at 2 shows that
    // the token's handler is gone.
    monitor.setSupervised(true);
    EXPECT_EQ(heard, 2);
}

TEST(QJCapabilityMonitorTest, AnUnknownPropertyIsMissingAndABundleWithoutAListPasses) {
    pvtest::LogCapture log;
    QJCapabilityMonitor monitor;
    EXPECT_FALSE(monitor.hasCapability("no-such-property"));
    // The path does not exist, so there is no list of required capabilities to fail.
    EXPECT_TRUE(monitor.hasCapabilitiesOfBundle("/nowhere/at/all.bundle"));
    monitor.onBasaltNotification(9);
    EXPECT_TRUE(log.contains("received unhandled notification, 9"));
}

// A device property counts only as a boolean true; a number or a string is missing. The first answer
// is kept: a later change of the property is seen only by a monitor made after it.
TEST(QJCapabilityMonitorTest, OnlyABooleanTruePropertyCountsAndTheFirstAnswerIsKept) {
    pvtest::TemporaryRoot root;
    // Rewrites the whole profile on each call; only CapNumber differs between calls, so a changed
    // answer can come only from it.
    auto profile = [&](PVTypeRef number) {
        pvtest::writeDeviceProfile(
            root, PVDictionary::create({{"Answers", PVDictionary::create({
                                                        {"CapTrue", PVBoolean::create(true)},
                                                        {"CapFalse", PVBoolean::create(false)},
                                                        {"CapNumber", number},
                                                        {"CapString", PVString::create("YES")},
                                                    })}}));
    };
    profile(PVNumber::createSInt64(1));
    QJCapabilityMonitor monitor;
    const struct {
        const char* name;
        bool has;
    } cases[] = {{"CapTrue", true},
                 {"CapFalse", false},
                 {"CapNumber", false},
                 {"CapString", false},
                 {"CapAbsent", false}};
    for (const auto& c : cases)
        EXPECT_EQ(monitor.hasCapability(c.name), c.has) << c.name;
    // CapNumber turns from the number 1 into a boolean true after the first monitor has already
    // answered false for it.
    profile(PVBoolean::create(true));
    EXPECT_FALSE(monitor.hasCapability("CapNumber")) << "the answer is kept";
    QJCapabilityMonitor restarted;
    EXPECT_TRUE(restarted.hasCapability("CapNumber"));
}

// A bundle that requires supervision and a device property passes only on a supervised device.
TEST(QJCapabilityMonitorTest, ABundleRequiringSupervisionPassesOnlyOnceSupervised) {
    pvtest::TemporaryRoot root;
    pvtest::writeDeviceProfile(
        root,
        PVDictionary::create({{"Answers", PVDictionary::create({{"CapTrue", PVBoolean::create(true)}})}}));
    // Both names in the list have to hold. CapTrue is true from the start, so the supervised state
    // alone decides the two answers below.
    const std::string bundle =
        pvtest::installBundle(root, "System/Library/LocationBundles/SupervisedOnly.bundle", {},
                              "<key>QJRequiredCapabilities</key><array><string>QJSupervised</"
                              "string><string>CapTrue</string></array>");
    QJCapabilityMonitor monitor;
    EXPECT_FALSE(monitor.hasCapabilitiesOfBundle(bundle));
    monitor.setSupervised(true);
    EXPECT_TRUE(monitor.hasCapabilitiesOfBundle(bundle));
    // The Melodia state is never set in this test, so either managed state is enough to take
    // QJNonManagedVeltrixID away.
    monitor.setNimboManagedVeltrixID(true);
    EXPECT_FALSE(monitor.hasCapability("QJNonManagedVeltrixID"));
}

namespace {
// The least a proxy accepts as its caller: valid at any time, and deaf to attempts to change that.
struct Caller : QJIntersiloProxyDelegateProtocol {
    bool valid() const override { return true; }
    void setValid(bool) override {}
};
} // namespace

TEST(QJCapabilityMonitorTest, TheServiceAnswersOnItsSiloAndClearsTheStatesAtItsEnd) {
    QJCapabilityMonitorService::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto silo = QJDispatchSilo::create("CapabilityCallerSilo");
    auto caller = std::make_shared<Caller>();
    auto monitor = vendor->proxyForService<QJCapabilityMonitorServiceProtocol>("QJCapabilityMonitor");
    ASSERT_TRUE(monitor);
    monitor->registerDelegate(caller, silo);
    EXPECT_TRUE(monitor->syncgetHasCapability("QJNonSupervised"));
    EXPECT_FALSE(monitor->syncgetHasCapability("QJSupervised"));
    EXPECT_TRUE(monitor->syncgetHasCapabilitiesOfBundle("/nowhere/at/all.bundle"));
    // Set on the shared instance and read through the proxy, which shows that the service answers
    // from that same instance.
    QJCapabilityMonitor::instance().setSupervised(true);
    EXPECT_TRUE(monitor->syncgetHasCapability("QJSupervised"));
    // The proxy is released and its pending work drained before the services are retired. The
    // second drain lets the service finish ending, which is what clears the supervised state
    // checked last.
    monitor.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    EXPECT_FALSE(QJCapabilityMonitor::instance().hasCapability("QJSupervised"));
}

}  // namespace qj_capability_monitor_tests
