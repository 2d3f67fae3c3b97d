// The routine service over a real socket: the entitlement, locations to an updating peer, predicted
// applications, the query location decoder with random input.
#include "Daemon/Shared/RoutineMonitor/QJRoutineEndpoint.h"

#include "Daemon/Shared/RoutineMonitor/QJRoutineLocationFeed.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <gtest/gtest.h>

#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_routine_endpoint_tests {

namespace {

// The routine daemon: one connection, what it receives.
class Habitrad {
public:
    Habitrad() {
        fQueue->sync([this] {
            fConnection = new QJConnection(kQJRoutineServiceName, fQueue);
            fConnection->setDefaultMessageHandler([this](const QJConnectionMessageRef& m) {
                if (m->name() == "didUpdateLocations")
                    if (auto a = PVCast<PVArray>(m->getObject()))
                        batches.push_back(a->count());
            });
            fConnection->start();
        });
    }
    ~Habitrad() {
        fQueue->sync([this] { fConnection->deferredDelete(); });
        pvtest::drain();
    }
    void send(const char* name) {
        fQueue->sync([&] { fConnection->sendMessage(std::make_shared<QJConnectionMessage>(name)); });
        pvtest::drain();
    }
    std::optional<size_t> fetch(const PVTypeRef& location) {
        std::optional<size_t> count;
        fQueue->sync([&] {
            fConnection->sendMessage(
                std::make_shared<QJConnectionMessage>("fetchPredictedApplicationsAtLocation", location),
                [&count](const QJConnectionMessageRef& reply) {
                    if (auto a = reply ? PVCast<PVArray>(reply->getObject()) : nullptr)
                        count = a->count();
                });
        });
        pvtest::drain();
        return count;
    }
    std::vector<size_t> batches;

private:
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("routine.habitrad");
    QJConnection* fConnection = nullptr;
};

QJDaemonLocation fix(double timestamp) {
    QJDaemonLocation l;
    l.coordinate.latitude = 46.5;
    l.coordinate.longitude = 6.6;
    l.horizontalAccuracy = 10;
    l.timestamp = timestamp;
    return l;
}

class RoutineEndpointTest : public ::testing::Test {
protected:
    void onQueue(PVBlock work) { fQueue->sync(std::move(work)); }
    pvtest::TemporaryRoot root;
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("routine.monitor");
    QJRoutineLocationFeed feed{{}};
    std::unique_ptr<QJRoutineEndpoint> endpoint;
    void start() {
        onQueue([&] {
            endpoint = std::make_unique<QJRoutineEndpoint>(
                feed, fQueue, [](const QJRoutineLocation&, std::function<void(QJPredictedApplications)> answer) {
                    QJPredictedApplication maps;
                    maps.bundleIdentifier = "com.example.maps";
                    answer({maps});
                });
        });
    }
    void TearDown() override {
        onQueue([&] { endpoint.reset(); });
        pvtest::drain();
    }
};

} // namespace

TEST_F(RoutineEndpointTest, AnUnentitledPeerIsRefusedAndAnEntitledOneGetsTheBufferedFixes) {
    pvtest::LogCapture log({.category = "Routine"});
    pvtest::writeEntitlementPolicy(root, "<key>com.veltrix.vantaged.routine</key><string>true</string>");
    start();
    onQueue([&] {
        feed.addLocation(fix(10));
        feed.addLocation(fix(20));
    });
    {
        Habitrad refused;
        refused.send("startUpdatingLocation");
        EXPECT_TRUE(log.contains("process is not entitled to use QJLocationManagerRoutine"));
        onQueue([&] { EXPECT_FALSE(feed.connected()); });
        EXPECT_TRUE(refused.batches.empty());
    }
    pvtest::writeEntitlementPolicy(root, "<key>com.veltrix.vantaged.routine</key><true/>");
    Habitrad habitrad;
    habitrad.send("startUpdatingLocation");
    ASSERT_EQ(habitrad.batches, (std::vector<size_t>{2}));
    onQueue([&] { feed.addLocation(fix(30)); });
    pvtest::drain();
    EXPECT_EQ(habitrad.batches, (std::vector<size_t>{2, 1})) << "streaming";
    EXPECT_EQ(habitrad.fetch(PVDictionary::create({{"latitude", PVNumber::createDouble(46.5)},
                                                   {"longitude", PVNumber::createDouble(6.6)}})),
              1u);
    EXPECT_EQ(habitrad.fetch(PVString::create("nowhere")), 0u) << "a bad location gets an empty answer";
}

TEST(RoutineQueryLocation, OnlyFiniteCoordinatesInRangeAreALocation) {
    auto at = [](double latitude, double longitude) {
        return PVDictionary::create({{"latitude", PVNumber::createDouble(latitude)},
                                     {"longitude", PVNumber::createDouble(longitude)}});
    };
    EXPECT_TRUE(QJRoutineDecodeQueryLocation(at(46.5, 6.6)));
    EXPECT_FALSE(QJRoutineDecodeQueryLocation(at(91, 6.6)));
    EXPECT_FALSE(QJRoutineDecodeQueryLocation(at(46.5, std::nan(""))));
    EXPECT_FALSE(QJRoutineDecodeQueryLocation(PVString::create("x")));
    EXPECT_FALSE(QJRoutineDecodeQueryLocation(nullptr));
}

TEST(RoutineQueryLocation, BoundedRandomInput) {
    std::mt19937 random(216);
    PVDataRef data = PVPropertyListCreateData(
        PVDictionary::create({{"latitude", PVNumber::createDouble(46.5)}, {"longitude", PVNumber::createDouble(6.6)}}),
        kPVPropertyListXMLFormat_v1_0);
    const std::string good(reinterpret_cast<const char*>(data->bytes()), data->length());
    for (int i = 0; i < 2000; ++i) {
        std::string bytes = good;
        for (int k = 0; k < 3; ++k)
            bytes[random() % bytes.size()] = char(random());
        if (i % 4 == 0)
            bytes.resize(random() % bytes.size());
        const auto l = QJRoutineDecodeQueryLocation(PVPropertyListCreateWithData(bytes.data(), bytes.size()));
        if (l) {
            EXPECT_LE(std::fabs(l->latitude), 90);
            EXPECT_LE(std::fabs(l->longitude), 180);
        }
    }
}

}  // namespace qj_routine_endpoint_tests
