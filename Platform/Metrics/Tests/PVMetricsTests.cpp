// The posting call: the line of the metrics service's sink, the journal, and the family's presence rules.
#include "Platform/Metrics/MTXMicroLocationMetrics.pb.h"
#include "Platform/Metrics/PVMetrics.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <fstream>

// Follows one message through both records of a post: the in-memory entry, decoded again from its
// wire bytes, and the first line of the sink.
TEST(PVMetrics, APostedMessageIsAJsonLineAndAJournalEntry) {
    pvtest::TemporaryRoot root;
    PVMetrics::resetForTesting();
    mtx::metrics::LocationMicroLocationStatistics statistics;
    statistics.mutable_metadata()->set_timestamp(12);
    statistics.mutable_metadata()->add_supportedloitypes(mtx::metrics::LOI_TYPE_WORK);
    statistics.add_modelstate()->set_numberofclusters(3);
    // 655386 is 0xa001a: the upper 16 bits give component 10 and the lower ones 0x1a. The line
    // checked below shows both forms.
    EXPECT_TRUE(PVMetrics::post(655386, statistics));
    const auto posted = PVMetrics::postedForTesting();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].metricId, 655386u);
    mtx::metrics::LocationMicroLocationStatistics decoded;
    ASSERT_TRUE(decoded.ParseFromString(posted[0].bytes));
    EXPECT_EQ(decoded.metadata().supportedloitypes(0), mtx::metrics::LOI_TYPE_WORK);
    // Only the cluster count was set on this model state, so the type must still read as absent
    // after decoding.
    EXPECT_FALSE(decoded.modelstate(0).has_loitype()) << "unset fields are not sent";
    std::ifstream in(PVMetrics::journalPath());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // rfind from position 0 can match only at the start, so this is a prefix check. It stops
    // before the timestamp, which differs from run to run.
    EXPECT_EQ(line.rfind("{\"component\":10,\"identifier\":\"0xa001a\",", 0), 0u) << line;
    EXPECT_NE(line.find("\"supportedLoiTypes\":[\"LOI_TYPE_WORK\"]"), std::string::npos) << line;
    PVMetrics::resetForTesting();
}
