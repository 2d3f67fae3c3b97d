#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorService.h"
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
    const int token = monitor.startMonitoringCapabilityChange([&] { ++heard; });
    // Without managed facilities every state is false.
    EXPECT_TRUE(monitor.hasCapability("QJNonSupervised"));
    EXPECT_FALSE(monitor.hasCapability("QJSupervised"));
    EXPECT_TRUE(monitor.hasCapability("QJNonManagedVeltrixID"));
    EXPECT_FALSE(monitor.hasCapability(nullptr));
    monitor.setMelodiaManagedVeltrixID(true);
    EXPECT_FALSE(monitor.hasCapability("QJNonManagedVeltrixID"));
    monitor.setMelodiaManagedVeltrixID(true); // unchanged: not heard
    EXPECT_EQ(heard, 1);
    monitor.setSupervised(true);
    EXPECT_TRUE(monitor.hasCapability("QJSupervised"));
    heard = 0;
    monitor.endService(); // both true states go back to false, each heard
    EXPECT_EQ(heard, 2);
    monitor.stopMonitoringCapabilityChange(token);
    monitor.setSupervised(true);
    EXPECT_EQ(heard, 2);
}

TEST(QJCapabilityMonitorTest, AnUnknownPropertyIsMissingAndABundleWithoutAListPasses) {
    pvtest::LogCapture log;
    QJCapabilityMonitor monitor;
    EXPECT_FALSE(monitor.hasCapability("no-such-property"));
    EXPECT_TRUE(monitor.hasCapabilitiesOfBundle("/nowhere/at/all.bundle"));
    monitor.onBasaltNotification(9);
    EXPECT_TRUE(log.contains("received unhandled notification, 9"));
}

namespace {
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
    QJCapabilityMonitor::instance().setSupervised(true);
    EXPECT_TRUE(monitor->syncgetHasCapability("QJSupervised"));
    monitor.reset();
    pvtest::drain();
    vendor->retireAllServices();
    pvtest::drain();
    EXPECT_FALSE(QJCapabilityMonitor::instance().hasCapability("QJSupervised"));
}

}  // namespace qj_capability_monitor_tests
