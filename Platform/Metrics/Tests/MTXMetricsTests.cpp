#include "Platform/Metrics/MTXMetrics.h"

#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

class MTXMetricsTest : public ::testing::Test {
protected:
    void SetUp() override { mtx::testing::reset(); }
    void TearDown() override { mtx::testing::reset(); }

    static bool submit(mtx::MTXServerConnection& connection, mtx::MetricId identifier, int value) {
        mtx::MetricContainer* container =
            mtx::MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(identifier);
        if (!container)
            return false;
        mtx::metrics::TestMetric message;
        message.set_timestamp(1234);
        message.set_value(value);
        container->storeMetric(message.timestamp(), identifier, message);
        return connection.SubmitMetric(container);
    }

    pvtest::TemporaryRoot root;
};

TEST_F(MTXMetricsTest, ASubmittedContainerIsOneJournalEntryAndOnePrivateSinkLine) {
    auto connection = mtx::MTXServerConnection::create(10);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(submit(*connection, 0xa0004, 7));
    ASSERT_TRUE(submit(*connection, 0xa0006, 8));

    const auto journal = mtx::testing::journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].component, 10u);
    EXPECT_EQ(journal[0].identifier, 0xa0004u);
    EXPECT_EQ(journal[0].timestamp, 1234u);
    EXPECT_EQ(journal[0].messageType, "TestMetric");
    EXPECT_EQ(journal[0].json, "{\"timestamp\":\"1234\",\"value\":7}");
    EXPECT_EQ(mtx::testing::journalFor(0xa0006).size(), 1u);

    std::ifstream in(mtx::sinkPath());
    std::string first, second;
    ASSERT_TRUE(std::getline(in, first));
    ASSERT_TRUE(std::getline(in, second));
    EXPECT_EQ(first,
              "{\"component\":10,\"identifier\":\"0xa0004\",\"timestamp\":1234,\"type\":\"TestMetric\","
              "\"metric\":{\"timestamp\":\"1234\",\"value\":7}}");
    struct stat info {};
    ASSERT_EQ(::stat(mtx::sinkPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(MTXMetricsTest, FailureSwitchesRefuseEachStep) {
    mtx::testing::setConnectionFails(true);
    EXPECT_FALSE(mtx::MTXServerConnection::create(10));
    mtx::testing::setConnectionFails(false);
    auto connection = mtx::MTXServerConnection::create(10);
    ASSERT_TRUE(connection);

    mtx::testing::setContainerFails(true);
    EXPECT_EQ(mtx::MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(1), nullptr);
    mtx::testing::setContainerFails(false);

    mtx::testing::setSubmitFails(true);
    EXPECT_FALSE(submit(*connection, 0xa0004, 1));
    mtx::testing::setSubmitFails(false);
    // A container with nothing stored is refused too.
    EXPECT_FALSE(connection->SubmitMetric(
        mtx::MetricFactory::getSharedMetricFactory()->newMetricContainerWithIdentifier(0xa0004)));
    EXPECT_TRUE(mtx::testing::journal().empty());
}

TEST_F(MTXMetricsTest, ASinkThatIsASymbolicLinkIsNotWrittenThrough) {
    auto connection = mtx::MTXServerConnection::create(10);
    ASSERT_TRUE(submit(*connection, 0xa0004, 1));
    const std::string target = root.path() + "/elsewhere";
    ASSERT_EQ(::unlink(mtx::sinkPath().c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), mtx::sinkPath().c_str()), 0);
    EXPECT_FALSE(submit(*connection, 0xa0004, 2));
    struct stat info {};
    EXPECT_NE(::stat(target.c_str(), &info), 0);
}

TEST_F(MTXMetricsTest, RequestedMetricsCallTheirBlocksWhileTheConnectionLasts) {
    std::vector<mtx::MetricId> asked;
    {
        auto connection = mtx::MTXServerConnection::create(10);
        connection->RegisterQueriableMetricCallbackForIdentifier(
            [&](mtx::MetricId id) { asked.push_back(id); }, 0xa0001);
        EXPECT_EQ(mtx::testing::requestMetric(0xa0001), 1);
        EXPECT_EQ(mtx::testing::requestMetric(0xa0002), 0);
    }
    EXPECT_EQ(mtx::testing::requestMetric(0xa0001), 0);
    EXPECT_EQ(asked, std::vector<mtx::MetricId>{0xa0001});
}

TEST_F(MTXMetricsTest, TheTimestampIsThePlatformClockInMillisecondsSince1970) {
    pvtest::VirtualClockScope clock(0.0);
    EXPECT_EQ(mtx::getMTXTimestamp(), 978307200000u);
    clock.advance(1.5);
    EXPECT_EQ(mtx::getMTXTimestamp(), 978307201500u);
}

} // namespace
