/*
 * Checks the ways a batch of fixes comes into being (from an array, from a list, from a count and
 * then filled entry by entry) and what each leaves in the private entries that run parallel to the
 * fixes. The tests read the batch back both by index and as raw bytes or byte counts, since the
 * two views have to agree on the entry sizes.
 */
#include "Daemon/Shared/LocationProvider/QJBatchedLocations.h"

#include "Platform/Core/PVData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// The latitude drives the timestamp too (fix(2) is stamped 102), so fixes of different latitude
// differ in two fields and a mixed-up order shows.
QJDaemonLocation fix(double latitude) {
    QJDaemonLocation l;
    l.coordinate = {latitude, 8};
    l.horizontalAccuracy = 10;
    l.timestamp = 100 + latitude;
    return l;
}

TEST(QJBatchedLocationsTest, EmptyBatch) {
    QJBatchedLocations batch(0u);
    EXPECT_EQ(batch.count(), 0u);
    EXPECT_EQ(batch.locationBytes(), 0u);
    EXPECT_EQ(batch.privateBytes(), 0u);
    EXPECT_DEATH(batch.locationAt(0), "index < fNumEntries");
}

TEST(QJBatchedLocationsTest, FromAnArrayInOrderWithoutPrivateEntries) {
    const QJDaemonLocation fixes[] = {fix(1), fix(2), fix(3)};
    QJBatchedLocations batch(fixes, 3);
    ASSERT_EQ(batch.count(), 3u);
    // Three packed records of 140 bytes each.
    EXPECT_EQ(batch.locationBytes(), 420u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_TRUE(batch.locationAt(i) == fixes[i]) << i;
    EXPECT_FALSE(batch.hasPrivateEntries());
    EXPECT_EQ(batch.privateBytes(), 0u);
    EXPECT_EQ(batch.privateData(), nullptr);
    EXPECT_EQ(batch.privateAt(1).originDevice, 1) << "the default private record";
    EXPECT_EQ(batch.locationDataObject()->length(), 420u);
    // Index 3 equals the count and is the first one out of range. The death happens in a child
    // process, so the batch here is untouched.
    EXPECT_DEATH(batch.locationAt(3), "out of bounds index entry in #batchedlocations");
}

// Nobody fills the private entries of a batch built from a list: they are the compact default.
TEST(QJBatchedLocationsTest, FromAListPrivateEntriesAreTheCompactDefault) {
    QJBatchedLocations batch(std::vector<QJDaemonLocation>{fix(1), fix(2)});
    ASSERT_EQ(batch.count(), 2u);
    // Two compact records of 192 bytes each: an entry nobody filled still takes its full size.
    EXPECT_EQ(batch.privateBytes(), 384u);
    EXPECT_TRUE(batch.locationAt(1) == fix(2));
    for (uint32_t i = 0; i < 2; ++i) {
        const QJDaemonLocationPrivate p = batch.privateAt(i);
        EXPECT_EQ(p.odometer, -1);
        EXPECT_EQ(p.deltaDistanceAccuracy, -1);
        EXPECT_EQ(p.horzUncSemiMajAz, -1.0f);
        EXPECT_TRUE(p.isFitnessMatch);
        EXPECT_EQ(p.matchQuality, 1);
        EXPECT_EQ(p.specialHorizontalAccuracy, -1);
        EXPECT_EQ(p.originDevice, 1);
    }
    const QJClientLocationPrivate compactDefault = QJDaemonLocationPrivate::empty().toClient();
    // Entry 1 starts at byte 192, so this compares the whole second entry, padding included.
    EXPECT_EQ(std::memcmp(batch.privateData() + 192, &compactDefault, 192), 0);
}

TEST(QJBatchedLocationsTest, ProducerFillsABatchWithACount) {
    QJBatchedLocations batch(2u);
    QJDaemonLocationPrivate p;
    p.odometer = 42;
    p.originDevice = 2;
    batch.setEntry(0, fix(5), p);
    batch.setEntry(1, fix(6));
    const uint8_t* before = batch.locationDataObject()->bytes();
    EXPECT_EQ(before, batch.davezadaZata()) << "the data object wraps the array itself";
    EXPECT_TRUE(batch.locationAt(0) == fix(5));
    EXPECT_EQ(batch.privateAt(0).odometer, 42);
    EXPECT_EQ(batch.privateAt(0).originDevice, 2);
    EXPECT_EQ(batch.privateAt(1).odometer, -1);
    EXPECT_DEATH(batch.privateAt(2), "index < fNumEntries");
}

} // namespace
