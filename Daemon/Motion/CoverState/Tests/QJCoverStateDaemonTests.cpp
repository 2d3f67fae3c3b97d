// The cover's last change time in the daemon cache: -1 on a fresh system, kept across a reload.
#include "Daemon/Motion/CoverState/QJCoverStateDaemon.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

namespace {

TEST(CoverStateDaemonTest, TheLastChangeTimeSurvivesAReload) {
    pvtest::TemporaryRoot root;
    QJDaemonCache* cache = QJDaemonCache::instance();
    // The cache is shared by the whole process, so a value left under this key would break the
    // first expectation.
    cache->clear(QJCoverStateDaemon::kTimestampKey, -1);
    QJCoverStateDaemon* cover = QJCoverStateDaemon::instance();
    EXPECT_EQ(cover->getLastCoverStateChangeTimestamp(), -1.0);
    EXPECT_TRUE(QJCoverState::isAvailable());

    // The quarter second has an exact binary form, so the checks can compare for equality.
    cover->setLastCoverStateChangeTimestamp(812345678.25);
    EXPECT_EQ(cover->getLastCoverStateChangeTimestamp(), 812345678.25);
    ASSERT_TRUE(cache->store());
    ASSERT_TRUE(cache->refresh());
    EXPECT_EQ(cover->getLastCoverStateChangeTimestamp(), 812345678.25) << "kept across a cache reload";

    // A string under the key makes the numeric read fail, and the getter answers -1 instead of the
    // earlier time.
    cache->set(QJCoverStateDaemon::kTimestampKey, "not a time");
    EXPECT_EQ(cover->getLastCoverStateChangeTimestamp(), -1.0);
    cache->clear(QJCoverStateDaemon::kTimestampKey, -1);
    pvtest::drain();
}

} // namespace
