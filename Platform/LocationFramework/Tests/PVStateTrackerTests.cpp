// The state dump's collection: every offered tracker is asked on its own queue, in the order offered; a
// withdrawn tracker and one that does not answer give no record.
#include "Platform/LocationFramework/PVStateTracker.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct Offer {
    const char* typeName;
    size_t size;
    bool answers;
};

TEST(PVStateTrackerDump, EachOfferedTrackerIsAskedOnItsQueueInTheOrderOffered) {
    const Offer offers[] = {
        {"_First", 8, true}, {"_Silent", 4, false}, {"_Withdrawn", 2, true}, {"_Last", 3, true}};
    std::vector<PVDispatchQueueRef> queues;
    std::vector<uint64_t> tokens;
    std::vector<bool> onOwnQueue(std::size(offers), false);
    for (size_t i = 0; i < std::size(offers); ++i) {
        queues.push_back(PVDispatchQueue::createSerial(std::string("tracker.") + offers[i].typeName));
        tokens.push_back(
            PVStateTracker::addDumpHandler(queues[i], offers[i].typeName, offers[i].size,
                                           [i, &offers, &queues, &onOwnQueue](void* buffer, size_t size) {
                                               onOwnQueue[i] = queues[i]->isCurrent();
                                               std::memset(buffer, int('a' + i), size);
                                               return offers[i].answers;
                                           }));
    }
    queues[2]->sync([&] { PVStateTracker::removeDumpHandler(tokens[2]); });

    const auto records = PVStateTracker::collectDump();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].typeName, "_First");
    EXPECT_EQ(records[0].bytes, std::vector<unsigned char>(8, 'a'));
    EXPECT_EQ(records[1].typeName, "_Last");
    EXPECT_EQ(records[1].bytes, std::vector<unsigned char>(3, 'd'));
    EXPECT_EQ(onOwnQueue, (std::vector<bool>{true, true, false, true})) << "the withdrawn one is not asked";

    for (size_t i : {0u, 1u, 3u})
        queues[i]->sync([&] { PVStateTracker::removeDumpHandler(tokens[i]); });
    EXPECT_TRUE(PVStateTracker::collectDump().empty());
}

} // namespace
