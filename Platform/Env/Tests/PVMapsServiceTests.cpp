// The maps service's reporter keeps one journal entry per batch, the request as encoded, and no more than
// its limit.
#include "Platform/Env/PVMapsService.h"

#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

TEST(PVMapsService, EachBatchIsOneJournalEntryAndTheOldestGoBeyondTheLimit) {
    pvtest::VirtualClockScope clock(500);
    PVMapsService::resetForTesting();
    qjp::QJPLocationCollectionRequest request;
    request.set_tripid("TRIP");
    request.add_location()->set_latitude(46.5);
    request.add_location()->set_latitude(46.6);
    request.add_accessorylocation()->set_latitude(46.7);
    PVMapsService::reportRealtimeLocationCollection(request);
    auto journal = PVMapsService::realtimeJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].locations, 2);
    EXPECT_EQ(journal[0].accessoryLocations, 1);
    // The time comes from the virtual clock set above, so it can be compared exactly.
    EXPECT_EQ(journal[0].time, 500);
    qjp::QJPLocationCollectionRequest decoded;
    ASSERT_TRUE(decoded.ParseFromString(journal[0].bytes));
    EXPECT_EQ(decoded.tripid(), "TRIP");

    // With the entry from above, kJournalLimit + 4 batches are reported in all, so the four oldest
    // must go: the first one, then those with mcc 0, 1 and 2. That leaves mcc 3 at the front.
    for (size_t i = 0; i < PVMapsService::kJournalLimit + 3; ++i) {
        request.set_mcc(static_cast<int>(i));
        PVMapsService::reportRealtimeLocationCollection(request);
    }
    journal = PVMapsService::realtimeJournal();
    ASSERT_EQ(journal.size(), PVMapsService::kJournalLimit);
    // ParseFromString clears the message first, so nothing of the earlier decoding remains in it.
    ASSERT_TRUE(decoded.ParseFromString(journal.front().bytes));
    EXPECT_EQ(decoded.mcc(), 3);
    PVMapsService::resetForTesting();
    EXPECT_TRUE(PVMapsService::realtimeJournal().empty());
}
