// Visits through a registered session: the configuration entitlement, monitoring requests reaching a
// visit manager double, visits sent as an archive of their own fields only with the visit bit, and the
// disconnection when the session goes.
#include "Daemon/Core/ClientManagement/QJClientSubscriptionClasses.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJVisitMonitoringSubscription.h"
#include "Daemon/Core/ClientManagement/Tests/QJSessionFeatureTestSupport.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVPropertyList.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <mutex>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_visit_monitoring_subscription_tests {

namespace {

constexpr const char* kService = "com.veltrix.test.visits";
constexpr const char* kVisit = "kQJConnectionMessageSignificantLocationVisit";
constexpr uint32_t kVisitBit = 1u << 6;

struct ManagerCalls {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<int32_t> types;
    std::shared_ptr<QJSignificantVisitManagerClientProtocol> client;
    std::string key;
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
        types.clear();
        client.reset();
        key.clear();
    }
};
// The double is registered for the whole program, and sessions of other suites (which register the
// subscription classes too) connect to it, so what it records outlives each test.
ManagerCalls& managerCalls() {
    static ManagerCalls sCalls;
    return sCalls;
}

class VisitManagerDouble : public QJIntersiloService, public virtual QJSignificantVisitManagerProtocol {
public:
    VisitManagerDouble()
        : QJIntersiloService(&QJSignificantVisitManagerProtocol::protocolDescriptor(),
                             &QJSignificantVisitManagerClientProtocol::protocolDescriptor()) {}
    static QJSiloRef getSilo() {
        static QJSiloRef sSilo = QJDispatchSilo::create("QJSignificantVisitManagerSilo");
        return sSilo;
    }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }
    void connectClientWithKey(std::shared_ptr<QJSignificantVisitManagerClientProtocol> client,
                              std::string key) override {
        auto& calls = managerCalls();
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.events.push_back("connect");
        calls.client = std::move(client);
        calls.key = std::move(key);
    }
    void disconnectClient(std::shared_ptr<QJSignificantVisitManagerClientProtocol>) override {
        auto& calls = managerCalls();
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.events.push_back("disconnect");
    }
    void
    startMonitoringSignificantVisitsForClientType(std::shared_ptr<QJSignificantVisitManagerClientProtocol>,
                                                  int32_t type) override {
        auto& calls = managerCalls();
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.events.push_back("start");
        calls.types.push_back(type);
    }
    void stopMonitoringSignificantVisitsForClient(
        std::shared_ptr<QJSignificantVisitManagerClientProtocol>) override {
        auto& calls = managerCalls();
        std::lock_guard<std::mutex> lock(calls.mutex);
        calls.events.push_back("stop");
    }
    void simulateVisit(QJSignificantVisit) override {}
};

class VisitSubscription : public qjtest::SessionFeatureTest {
protected:
    ManagerCalls& calls = managerCalls();
    const char* serviceName() const override { return kService; }
    static void SetUpTestSuite() {
        QJRegisterServiceClass<VisitManagerDouble>("QJSignificantVisitManager");
        QJDaemonClientRegisterSubscriptionClasses();
    }
    static void TearDownTestSuite() { QJDaemonClient::removeSubscriptionClassesForTesting(); }
    void SetUp() override {
        pvtest::drain(); // an earlier session's disconnection lands before the record is cleared
        calls.clear();
        SessionFeatureTest::SetUp();
    }
    void TearDown() override {
        SessionFeatureTest::TearDown();
        pvtest::drain();
        calls.clear();
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> lock(calls.mutex);
        return calls.events;
    }
    void reportVisit() {
        QJSignificantVisit visit;
        visit.latitude = 46.2044;
        visit.longitude = 6.1432;
        visit.horizontalAccuracy = 35;
        visit.arrivalDate = 800000000;
        VisitManagerDouble::getSilo()->sync([&] {
            std::lock_guard<std::mutex> lock(calls.mutex);
            ASSERT_NE(calls.client, nullptr);
            calls.client->onSignificantLocationVisit(visit);
        });
        pvtest::drain();
    }
};

} // namespace

TEST_F(VisitSubscription, AVisitGoesAsAnArchiveOfItsFieldsOnlyWithTheVisitBit) {
    connect({});
    EXPECT_EQ(events(), std::vector<std::string>{"connect"}) << "connected from registration on";
    subscribe(kVisit, true);
    EXPECT_EQ(events(), (std::vector<std::string>{"connect", "start"}));
    {
        std::lock_guard<std::mutex> lock(calls.mutex);
        EXPECT_EQ(calls.types, std::vector<int32_t>{0});
        EXPECT_NE(calls.key.find("com."), std::string::npos);
    }
    reportVisit();
    EXPECT_TRUE(receivedNamed(kVisit).empty());
    EXPECT_TRUE(log.contains("#slv Not delivering visit due to insufficient authorization"));

    setContext(kVisitBit);
    reportVisit();
    auto sent = receivedNamed(kVisit);
    ASSERT_EQ(sent.size(), 1u);
    auto data =
        qjtest::payloadOf(sent[0])->valueForKeyAs<PVData>("kQJConnectionMessageSignificantLocationVisitKey");
    ASSERT_NE(data, nullptr);
    auto archive = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, nullptr, nullptr));
    ASSERT_NE(archive, nullptr);
    auto top = archive->valueForKeyAs<PVDictionary>("$top");
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->valueForKey("root"), nullptr) << "the visit's keys stand at the top level";
    auto latitude = top->valueForKeyAs<PVNumber>(kQJSignificantVisitCoordinateLatitudeKey);
    ASSERT_NE(latitude, nullptr);
    double value = 0;
    latitude->getDouble(value);
    EXPECT_EQ(value, 46.2044);
    EXPECT_NE(top->valueForKey(kQJSignificantVisitArrivalDateKey), nullptr);
    EXPECT_FALSE(log.contains("46.2044"));

    // The session's end disconnects the adapter; later visits reach nothing.
    client.reset();
    pvtest::drain();
    EXPECT_EQ(events().back(), "disconnect");
    reportVisit();
}

TEST_F(VisitSubscription, AMonitoringTypeNeedsTheConfigurer) {
    connect({});
    subscribe(kVisit, true,
              {{"kQJConnectionMessageSignificantLocationVisitTypeKey", PVNumber::createSInt32(0)}});
    EXPECT_EQ(events(), std::vector<std::string>{"connect"})
        << "a type given explicitly needs the entitlement";
    EXPECT_TRUE(log.contains("Client is not entitled to provide #SLV configuration"));
    EXPECT_FALSE(log.contains("is subscribing to notification kQJConnectionMessageSignificantLocationVisit"));
    subscribe(kVisit, false,
              {{"kQJConnectionMessageSignificantLocationVisitTypeKey", PVNumber::createSInt32(2)}});
    EXPECT_EQ(events(), (std::vector<std::string>{"connect", "stop"}))
        << "unsubscribing needs no entitlement";
    client.reset();
    pvtest::drain();

    connect({"com.veltrix.vantaged.slv_configurer"});
    // A type that is not a number starts nothing, even for the configurer.
    subscribe(kVisit, true, {{"kQJConnectionMessageSignificantLocationVisitTypeKey", PVString::create("2")}});
    EXPECT_TRUE(log.contains("Client provided invalid #SLV configuration"));
    subscribe(kVisit, true,
              {{"kQJConnectionMessageSignificantLocationVisitTypeKey", PVNumber::createSInt32(2)}});
    std::lock_guard<std::mutex> lock(calls.mutex);
    EXPECT_EQ(calls.types, std::vector<int32_t>{2});
}

}  // namespace qj_visit_monitoring_subscription_tests
