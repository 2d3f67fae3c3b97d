#pragma once
// What a collector's upload test needs around it: a temporary root, the virtual clock, the request store
// with its classifier, the network controller over the harvester's queue posting to a local server (every
// collection endpoint goes to "/<key>"), and the posted bodies parsed past their header.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Positioning/GPS/QJCommonRequestHeader.h"
#include "Daemon/Shared/Harvester/Collection/QJHLocationClassifier.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/Tests/QJSubHarvesterTestDoubles.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestHTTPServer.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace harvesttest {

struct UploadRig {
    UploadRig() {
        QJDaemonStats::resetInstanceForTesting();
        queue = PVDispatchQueue::createSerial("CollectorTestQueue");
        silo = QJDispatchSilo::createWithUnderlyingQueue(queue);
        classifier = QJHLocationClassifier::initInUniverse(QJIntersiloUniverse::newIsolatedUniverse(silo));
        store = std::make_unique<QJHRequestStore>(PVRoot::path(QJHRequestStore::kRootDirectory), classifier);
        PVURLSessionConfiguration configuration;
        configuration.allowsInsecureLoopback = true;
        queue->sync([&] {
            network = QJHNetworkController::initWithQueue(queue, configuration);
            network->setEndpointSelector(std::make_shared<QJHEndpointSelector>(
                [this](const std::string& key) -> std::optional<std::string> { return server.url("/" + key); },
                [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, true));
        });
    }
    ~UploadRig() {
        queue->sync([&] { network.reset(); });
        pvtest::drain();
        QJDaemonStats::resetInstanceForTesting();
    }
    // Bodies posted to the endpoint key, past the archive header; the header's own 8 bytes included.
    std::vector<std::string> bodies(const std::string& key) const {
        std::vector<std::string> out;
        const size_t header = QJCommonRequestHeader().size() + 8;
        for (const auto& request : server.requests())
            if (request.target == "/" + key) {
                EXPECT_GT(request.body.size(), header - 1);
                out.push_back(request.body.size() >= header ? request.body.substr(header) : std::string());
            }
        return out;
    }
    template <typename Message> std::vector<Message> posted(const std::string& key) const {
        std::vector<Message> out;
        for (const auto& body : bodies(key)) {
            Message m;
            EXPECT_TRUE(m.ParseFromString(body));
            out.push_back(m);
        }
        return out;
    }

    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{1000};
    pvtest::HTTPServer server{[](const pvtest::HTTPServer::Request&) { return pvtest::HTTPServer::Response{}; }};
    PVDispatchQueueRef queue;
    std::shared_ptr<QJSilo> silo;
    std::shared_ptr<QJHLocationClassifier> classifier;
    std::unique_ptr<QJHRequestStore> store;
    std::shared_ptr<QJHNetworkController> network;
};

// A location-provider delivery of a fix.
inline QJLocationProvider_Type::NotificationData delivery(const QJDaemonLocation& location) {
    QJLocationProvider_Type::NotificationData data;
    data.location = location;
    return data;
}

} // namespace harvesttest
