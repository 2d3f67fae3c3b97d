// One collector through the whole road without the controller: records appended to its location-aware
// archive, its upload due on the virtual clock, the combined archive posted to a loopback collection
// server, the server's Date in the time service's journal, and the count afterwards covering only the
// records collected since.
#include "Daemon/Shared/Harvester/Subharvesters/QJSubHarvester.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/TimeService/PVTimeService.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJHarvestTestDoubles.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_sub_harvester_pipeline_tests {

namespace {

using Harness = qjtest::HarvestHarness;

// Fixes as tracks records (field 2 of the location collection request).
class FixHarvester : public QJSubHarvester {
public:
    FixHarvester(std::shared_ptr<Harness> h, QJHRequestStore* store, QJHNetworkController* network)
        : QJSubHarvester(nullptr, kQJSubHarvesterIdentifierTracks, h, h, h, store, network,
                         QJHarvestRule(true, 2, 2, 0, 600, 600)),
          fArchive(store->classifyingStoreForHarvester(kQJSubHarvesterIdentifierTracks)) {}
    void applyHarvestRules(const QJNameValuePair&) override {}
    bool isSupported() override { return true; }
    uint32_t getPointCount() override { return fArchive->count(); }
    void prunePoints() override {}
    void clearPoints() override {}
    void collect(double latitude) {
        qjp::QJPLocation fix;
        fix.set_latitude(latitude);
        fix.set_longitude(6.6);
        fix.set_timestamp(PVAbsoluteTimeGetCurrent());
        fArchive->writeSecondaryObject(fix, fix, 2);
        ++fMetrics.pointsSaved;
        updateUploadTimer();
    }
    void uploadHarvestData() override {
        for (const auto& archive : fArchive->archives()) {
            if (archive->count() == 0)
                continue;
            qjp::QJPLocationCollectionRequest request;
            request.mutable_meta()->set_productid("Watch");
            archive->writePrimaryObject(request);
            QJHUploadRequest upload(archive);
            upload.setEndpoint(fNetworkController->endpointSelector()->batchEndpoint());
            fNetworkController->submitRequest(upload);
        }
    }
    std::unique_ptr<QJHLocationAwareRequestArchive> fArchive;
};

} // namespace

TEST(SubHarvesterPipeline, RecordsAreUploadedWhenDueAndTheServersDateReachesTheTimeService) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock(1000);
    pvsim::TimeService::reset();
    QJDaemonStats::resetInstanceForTesting();
    pvtest::HTTPServer server([](const pvtest::HTTPServer::Request&) {
        pvtest::HTTPServer::Response r;
        r.headers = {{"Date", "Mon, 01 Jan 2001 00:20:00 GMT"}};
        return r;
    });
    auto queue = PVDispatchQueue::createSerial("HarvesterPipelineTestQueue");
    auto silo = QJDispatchSilo::createWithUnderlyingQueue(queue);
    auto classifier = QJHLocationClassifier::initInUniverse(QJIntersiloUniverse::newIsolatedUniverse(silo));
    QJHRequestStore store(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
    PVURLSessionConfiguration configuration;
    configuration.allowsInsecureLoopback = true;
    std::shared_ptr<QJHNetworkController> network;
    auto harness = std::make_shared<Harness>();
    std::unique_ptr<FixHarvester> harvester;
    queue->sync([&] {
        network = QJHNetworkController::initWithQueue(queue, configuration);
        network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
            [&](const std::string& key) -> std::optional<std::string> {
                if (key == "QJVeltrixCollectionServer_Tracks")
                    return server.url("/pds/pd");
                return std::nullopt;
            },
            [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
        harvester = std::make_unique<FixHarvester>(harness, &store, network.get());
        harvester->enable();
        harvester->collect(46.5);
        harvester->collect(46.6);
    });
    ASSERT_FALSE(harness->uploadTimes.empty());
    EXPECT_EQ(harness->uploadTimes.back(), 1600) << "one interval after the first start";
    clock.advance(600);
    queue->sync([&] { harvester->upload(); });
    pvtest::drain();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& body = requests[0].body;
    const size_t header = QJCommonRequestHeader().size() + 8;
    ASSERT_GT(body.size(), header);
    qjp::QJPLocationCollectionRequest posted;
    ASSERT_TRUE(posted.ParseFromString(body.substr(header)));
    ASSERT_EQ(posted.location_size(), 2);
    EXPECT_EQ(posted.location(1).latitude(), 46.6);
    const auto journal = pvsim::TimeService::sourceJournal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].time, 1200);

    queue->sync([&] {
        EXPECT_EQ(harvester->getPointCount(), 0u) << "the upload took both records";
        harvester->collect(46.7);
        EXPECT_EQ(harvester->getPointCount(), 1u) << "only the record collected since";
        EXPECT_EQ(store.classifyingStoreForHarvester(kQJSubHarvesterIdentifierTracks)->count(), 1u)
            << "and so the names say after a restart";
        harvester.reset();
        network.reset();
    });
    pvtest::drain();
    QJDaemonStats::resetInstanceForTesting();
    pvsim::TimeService::reset();
}

}  // namespace qj_sub_harvester_pipeline_tests
