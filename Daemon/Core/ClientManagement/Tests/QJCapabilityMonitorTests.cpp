#include "Daemon/Core/ClientManagement/QJCapabilityMonitor.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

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
