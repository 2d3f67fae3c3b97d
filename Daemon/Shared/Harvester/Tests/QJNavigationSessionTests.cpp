// A new navigation session is not running, and a start time of 0 does not count as running.
#include "Daemon/Shared/Harvester/QJNavigationSession.h"

#include <gtest/gtest.h>

class QJHarvestController {};

TEST(QJNavigationSessionTest, ANewSessionIsNotActive) {
    QJHarvestController owner;
    QJNavigationSession session(owner);
    EXPECT_FALSE(session.isActive());
    EXPECT_EQ(session.startTime, -1);
    EXPECT_EQ(session.proactiveGpsStartTime, -1);
    EXPECT_TRUE(session.batteryStates.empty());
    session.startTime = 0;
    EXPECT_FALSE(session.isActive());
    session.startTime = 700000000;
    EXPECT_TRUE(session.isActive());
}
