/*
 * Exercises the metrics service from its public calls to its two visible results, the journal and
 * the sink file. Most submissions go through a fixture helper that makes a container, stores a
 * small message in it and submits it on a connection. Other tests switch single steps to failure,
 * replace the sink with a symbolic link, or let the service ask for metrics on a timer. Tests that
 * depend on time run under a virtual clock and move it by hand. The service's state is shared by
 * the process, so the fixture resets it before and after each test.
 */
#include "Platform/Metrics/MTXMetrics.h"

#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace {

class MTXMetricsTest : public ::testing::Test {
protected:
    void SetUp() override { mtx::testing::reset(); }
    void TearDown() override { mtx::testing::reset(); }

    // Returns false when no container is made or when the submission is refused, so a caller
    // cannot tell the two apart from the result. The timestamp is the fixed 1234, which lets tests
    // compare whole JSON lines.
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

    // A fixture member is built before SetUp and destroyed after TearDown, so both resets run
    // while the temporary root exists.
    pvtest::TemporaryRoot root;
};

TEST_F(MTXMetricsTest, ASubmittedContainerIsOneJournalEntryAndOnePrivateSinkLine) {
    // The component is the upper half of the identifiers used below: 0xa0004 >> 16 is 0xa, or 10.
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
    // The timestamp is in quotes because protobuf's JSON form writes 64-bit integers as strings,
    // while the 32-bit value stays a number.
    EXPECT_EQ(journal[0].json, "{\"timestamp\":\"1234\",\"value\":7}");
    EXPECT_EQ(mtx::testing::journalFor(0xa0006).size(), 1u);

    std::ifstream in(mtx::sinkPath());
    std::string first, second;
    ASSERT_TRUE(std::getline(in, first));
    ASSERT_TRUE(std::getline(in, second));
    // The outer timestamp is a bare number and the one inside the metric is a quoted string, since
    // only the inner object has protobuf's JSON form.
    EXPECT_EQ(first,
              "{\"component\":10,\"identifier\":\"0xa0004\",\"timestamp\":1234,\"type\":\"TestMetric\","
              "\"metric\":{\"timestamp\":\"1234\",\"value\":7}}");
    struct stat info {};
    ASSERT_EQ(::stat(mtx::sinkPath().c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(MTXMetricsTest, ASimpleMetricIsItsIdentifierAlone) {
    pvtest::VirtualClockScope clock;
    ASSERT_TRUE(mtx::postSimpleMetric(0x630000));
    // The component comes from the identifier here too: 0x630000 >> 16 is 0x63, which the sink
    // line shows as decimal 99.
    const auto journal = mtx::testing::journalFor(0x630000);
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].component, 0x63u);
    EXPECT_EQ(journal[0].messageType, "simple");
    EXPECT_EQ(journal[0].message, nullptr);
    // The entry exists but carries no message, so asking for typed messages under the same
    // identifier gives an empty list.
    EXPECT_TRUE(mtx::testing::messagesFor<mtx::metrics::TestMetric>(0x630000).empty());
    std::ifstream in(mtx::sinkPath());
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    // The expected timestamp is taken from the journal entry, which also checks that both records
    // of the post carry the same time.
    EXPECT_EQ(line, "{\"component\":99,\"identifier\":\"0x630000\",\"timestamp\":" +
                        std::to_string(journal[0].timestamp) + ",\"type\":\"simple\",\"metric\":null}");
    mtx::testing::setSubmitFails(true);
    EXPECT_FALSE(mtx::postSimpleMetric(0x630000));
}

TEST_F(MTXMetricsTest, FailureSwitchesRefuseEachStep) {
    // Each switch is turned off again before the next step, so every refusal has one cause.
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
    // None of the refused steps may leave an entry behind.
    EXPECT_TRUE(mtx::testing::journal().empty());
}

TEST_F(MTXMetricsTest, ASinkThatIsASymbolicLinkIsNotWrittenThrough) {
    auto connection = mtx::MTXServerConnection::create(10);
    // This first submission creates the sink and its directory, so that there is a file to remove
    // and a place to put the link.
    ASSERT_TRUE(submit(*connection, 0xa0004, 1));
    const std::string target = root.path() + "/elsewhere";
    ASSERT_EQ(::unlink(mtx::sinkPath().c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), mtx::sinkPath().c_str()), 0);
    EXPECT_FALSE(submit(*connection, 0xa0004, 2));
    struct stat info {};
    // stat follows links, so its failure shows that the link's target was never created.
    EXPECT_NE(::stat(target.c_str(), &info), 0);
}

TEST_F(MTXMetricsTest, RequestedMetricsCallTheirBlocksWhileTheConnectionLasts) {
    std::vector<mtx::MetricId> asked;
    {
        // The callback belongs to this connection: the same request that reaches one block inside
        // this scope reaches none after it.
        auto connection = mtx::MTXServerConnection::create(10);
        // The block captures asked by reference, so the vector is declared outside the scope and
        // outlives the connection.
        connection->RegisterQueriableMetricCallbackForIdentifier(
            [&](mtx::MetricId id) { asked.push_back(id); }, 0xa0001);
        EXPECT_EQ(mtx::testing::requestMetric(0xa0001), 1);
        EXPECT_EQ(mtx::testing::requestMetric(0xa0002), 0);
    }
    EXPECT_EQ(mtx::testing::requestMetric(0xa0001), 0);
    EXPECT_EQ(asked, std::vector<mtx::MetricId>{0xa0001});
}

// What the service asked for, from whichever queue it asks on.
struct Asked {
    std::mutex mutex;
    std::map<mtx::MetricId, int> counts;
    mtx::MTXServerConnection::QueriedMetricBlock block() {
        // The block captures this, so an Asked must outlive every connection its block is
        // registered with. The tests below declare it before the connection, which is therefore
        // destroyed first.
        return [this](mtx::MetricId id) {
            std::lock_guard<std::mutex> lock(mutex);
            ++counts[id];
        };
    }
    std::map<mtx::MetricId, int> get() {
        // Gives back a copy made under the lock, so comparing it cannot race with a block that is
        // still counting.
        std::lock_guard<std::mutex> lock(mutex);
        return counts;
    }
};

// Writes the interval in seconds as QueryInterval inside the profile's Metrics dictionary. It
// takes any value type, so that tests can also write unusable ones.
void writeQueryInterval(const pvtest::TemporaryRoot& root, const PVTypeRef& interval) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create({{"Metrics", PVDictionary::create({{"QueryInterval", interval}})}}));
}

TEST_F(MTXMetricsTest, TheServiceAsksForItsQueriedMetricsEveryProfileInterval) {
    pvtest::VirtualClockScope clock;
    writeQueryInterval(root, PVNumber::createSInt32(60));
    Asked asked;
    auto connection = mtx::MTXServerConnection::create(10);
    connection->RegisterQueriableMetricCallbackForIdentifier(asked.block(), 0xa0001);
    connection->RegisterQueriableMetricCallbackForIdentifier(asked.block(), 0xa0007);
    // Stops one second short of the interval: nothing is asked at 59, both metrics are asked once
    // at 60 and again at 120.
    clock.advance(59);
    EXPECT_TRUE(asked.get().empty());
    clock.advance(1);
    EXPECT_EQ(asked.get(), (std::map<mtx::MetricId, int>{{0xa0001, 1}, {0xa0007, 1}}));
    clock.advance(60);
    EXPECT_EQ(asked.get(), (std::map<mtx::MetricId, int>{{0xa0001, 2}, {0xa0007, 2}}));
    mtx::testing::reset(); // stops the asking
    // Ten more intervals pass here, so a timer that survived the reset would show in the counts.
    clock.advance(600);
    EXPECT_EQ(asked.get(), (std::map<mtx::MetricId, int>{{0xa0001, 2}, {0xa0007, 2}}));
}

TEST_F(MTXMetricsTest, AnAbsentOrUnusableIntervalMeansTheServiceNeverAsks) {
    // Covers a missing key, zero, a negative number, a fraction below one second, NaN, a huge
    // number and a string. The string "60" has the digits of a usable interval but the wrong type.
    const std::vector<PVTypeRef> intervals = {
        nullptr, PVNumber::createSInt32(0), PVNumber::createSInt32(-60), PVNumber::createDouble(0.5),
        PVNumber::createDouble(NAN), PVNumber::createDouble(1e12), PVString::create("60")};
    for (const PVTypeRef& interval : intervals) {
        mtx::testing::reset();
        pvtest::VirtualClockScope clock;
        // A null entry stands for the absent interval and gets an empty profile, which also
        // replaces the one written by the round before.
        if (interval)
            writeQueryInterval(root, interval);
        else
            pvtest::writeDeviceProfile(root, PVDictionary::create({}));
        Asked asked;
        {
            auto connection = mtx::MTXServerConnection::create(10);
            connection->RegisterQueriableMetricCallbackForIdentifier(asked.block(), 0xa0001);
            // Eight days of virtual time, or 691200 seconds.
            clock.advance(86400.0 * 8);
            EXPECT_TRUE(asked.get().empty()) << (interval ? "an unusable interval" : "no interval");
        }
    }
}

TEST_F(MTXMetricsTest, TheTimestampIsThePlatformClockInMillisecondsSince1970) {
    pvtest::VirtualClockScope clock(0.0);
    // Platform time 0 is the start of 2001 in UTC, 978307200 seconds after the start of 1970. The
    // result is that number times 1000, and advancing 1.5 seconds adds 1500.
    EXPECT_EQ(mtx::getMTXTimestamp(), 978307200000u);
    clock.advance(1.5);
    EXPECT_EQ(mtx::getMTXTimestamp(), 978307201500u);
}

} // namespace
