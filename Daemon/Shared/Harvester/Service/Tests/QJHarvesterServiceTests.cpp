// The harvester service: who may connect and call, what introspection shows, samples of another class,
// leaving China, and the multi-user device.
#include "Daemon/Shared/Harvester/Service/QJHarvesterService.h"

#include "Daemon/Positioning/GPS/Baseband/QJMonitorGps.h"
#include "Daemon/Shared/Harvester/Policies/Proactive/QJPolicyProactive.h"
#include "Daemon/Shared/Harvester/Policies/Trip/QJPolicyTrip.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Shared/Harvester/QJHarvestController.h"
#include "Daemon/Shared/Harvester/Service/QJHarvesterSample.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Net/PVCountryConfiguration.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVTestFiles.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/IPC/QJConnectionMessage.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A point-of-interest collector that keeps what it is given.
class SampleCollector : public QJSubHarvester, public QJHarvesterSampleReceiver {
public:
    explicit SampleCollector(const std::shared_ptr<QJHarvestController>& c)
        : QJSubHarvester(nullptr, kQJSubHarvesterIdentifierPoi, c, c, c, nullptr, nullptr,
                         QJHarvestRule{true, 2, 2, 0, 600, 600}) {}
    std::vector<qjp::QJPPoiHarvest> samples;
    void submitSample(const qjp::QJPPoiHarvest& sample) override { samples.push_back(sample); }
    void applyHarvestRules(const QJNameValuePair&) override {}
    bool isSupported() override { return true; }
    uint32_t getPointCount() override { return 0; }
    void prunePoints() override {}
    void clearPoints() override {}
    void uploadHarvestData() override {}
};

const std::string kIntrospection = std::string("<key>") + kQJHarvesterIntrospectionEntitlement + "</key><true/>";
const std::string kContribute = std::string("<key>") + kQJHarvesterContributeEntitlement + "</key><true/>";

class HarvesterServiceTest : public ::testing::Test {
protected:
    HarvesterServiceTest() { start(); }
    ~HarvesterServiceTest() override {
        disconnect();
        stop();
        PVDevice::reload();
    }
    void start() {
        fService = std::make_shared<QJHarvesterService>();
        fService->setSilo(QJHarvesterService::getSilo());
        fService->setVendor(QJServiceVendor::create());
        QJHarvesterService::getSilo()->sync([this] { fService->beginService(); });
        pvtest::drain();
    }
    void stop() {
        QJHarvesterService::getSilo()->sync([this] {
            fService->endService();
            fService.reset();
        });
        pvtest::drain();
    }
    void connect(const std::string& policy) {
        pvtest::writeEntitlementPolicy(fRoot, policy);
        fClientQueue->sync([this] {
            fClient = new QJConnection(kQJHarvesterServiceName, fClientQueue);
            fClient->start();
        });
        pvtest::drain();
    }
    void disconnect() {
        if (fClient)
            fClientQueue->sync([this] { fClient->deferredDelete(); });
        fClient = nullptr;
        pvtest::drain();
    }
    // The state an introspection fetch answers, null when no answer came.
    PVDictionaryRef fetchState() {
        PVDictionaryRef state;
        fClientQueue->sync([&] {
            fClient->sendMessage(std::make_shared<QJConnectionMessage>(kQJHarvesterMessageFetchState, PVDictionary::create({})),
                                 [&state](const QJConnectionMessageRef& reply) {
                                     if (reply)
                                         state = PVCast<PVDictionary>(
                                             reply->getObjectOfClasses(QJConnectionMessage::defaultClasses()));
                                 });
        });
        pvtest::drain();
        return state;
    }
    void submit(const char* className, const std::string& bytes) {
        auto body = PVDictionary::create({{kQJHarvesterSampleClassKey, PVString::create(className)},
                                          {kQJHarvesterSampleDataKey, PVData::create(bytes.data(), bytes.size())}});
        fClientQueue->sync([&] {
            fClient->sendMessage(std::make_shared<QJConnectionMessage>(kQJHarvesterMessageSubmitSample, body));
        });
        pvtest::drain();
    }
    void setCountry(const char* code) {
        fRoot.writeFile("etc/vantaged/device.plist",
                        std::string("<plist version=\"1.0\"><dict><key>Answers</key><dict><key>CountryCode</key><string>") +
                            code + "</string></dict></dict></plist>");
        PVDevice::reload();
        PVCountryConfiguration::postCountryCodeChanged();
        pvtest::drain();
    }
    static std::string poiSample() {
        qjp::QJPPoiHarvest h;
        h.mutable_triggerevent()->set_triggertimestamp(700000000);
        h.add_locations()->set_latitude(46.5);
        return h.SerializeAsString();
    }

    pvtest::TemporaryRoot fRoot;
    std::shared_ptr<QJHarvesterService> fService;
    PVDispatchQueueRef fClientQueue = PVDispatchQueue::createSerial("test.harvester.client");
    QJConnection* fClient = nullptr;
};

} // namespace

TEST_F(HarvesterServiceTest, AnIntrospectionPeerGetsTheState) {
    connect(kIntrospection);
    PVDictionaryRef state = fetchState();
    ASSERT_NE(state, nullptr);
    for (const char* key : {"endpointSelector", "classifier", "requestStore"})
        EXPECT_NE(state->valueForKey(key), nullptr) << key;
}

TEST_F(HarvesterServiceTest, TheSocketIsOpenOnlyToTheDaemonsUserAndGroup) {
    struct stat st {};
    ASSERT_EQ(lstat(PVIPCConnection::socketPathForService(kQJHarvesterServiceName).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    // The same user still connects.
    connect(kIntrospection);
    EXPECT_NE(fetchState(), nullptr);
}

TEST_F(HarvesterServiceTest, AContributeOnlyPeerMaySubmitButItsFetchIsIgnored) {
    pvtest::LogCapture log;
    connect(kContribute);
    EXPECT_EQ(fetchState(), nullptr);
    EXPECT_TRUE(log.contains("connecting process isn't entitled, they shall not pass"));
    submit(kQJHarvesterSampleClassPoi, poiSample());
    EXPECT_TRUE(log.contains("-submitSample: called"));
    EXPECT_TRUE(log.contains("sample accepted"));
    submit("QJPPressure", poiSample());
    EXPECT_TRUE(log.contains("received sample of unrecognized type, QJPPressure"));
    submit(kQJHarvesterSampleClassPoi, std::string(kQJHarvesterSampleMaxBytes + 1, 'x'));
    EXPECT_TRUE(log.contains("sample refused, too large"));
}

TEST_F(HarvesterServiceTest, AnIntrospectionOnlyPeersSampleIsDroppedBeforeDecoding) {
    pvtest::LogCapture log;
    connect(kIntrospection);
    submit(kQJHarvesterSampleClassPoi, poiSample());
    EXPECT_TRUE(log.contains("-submitSample: called"));
    EXPECT_FALSE(log.contains("sample accepted"));
    EXPECT_FALSE(log.contains("received sample of unrecognized type"));
}

TEST_F(HarvesterServiceTest, PeersWithoutATrueEntitlementAreRefused) {
    for (const std::string& policy :
         {std::string(), std::string("<key>") + kQJHarvesterIntrospectionEntitlement + "</key><false/>",
          std::string("<key>") + kQJHarvesterContributeEntitlement + "</key><string>true</string>"}) {
        SCOPED_TRACE(policy);
        pvtest::LogCapture log;
        connect(policy);
        EXPECT_EQ(fetchState(), nullptr);
        submit(kQJHarvesterSampleClassPoi, poiSample());
        EXPECT_FALSE(log.contains("-submitSample: called"));
        EXPECT_TRUE(log.contains("received connection request"));
        disconnect();
    }
}

TEST_F(HarvesterServiceTest, OnlyLeavingChinaClearsTheCollectedPoints) {
    pvtest::LogCapture log;
    const char* cleared = "left the country of the collected points, clearing them";
    setCountry("CN");
    EXPECT_EQ(log.count(cleared), 0u) << "the first change has no earlier country";
    QJHarvesterService::getSilo()->sync([&] { EXPECT_EQ(fService->lastCountryCode(), std::optional<std::string>("CN")); });
    setCountry("CH");
    EXPECT_EQ(log.count(cleared), 1u);
    setCountry("FR");
    EXPECT_EQ(log.count(cleared), 1u) << "between two other countries";
}

TEST_F(HarvesterServiceTest, HarvestingStaysOffAndTheSwitchesReachTheController) {
    QJHarvesterService::getSilo()->sync([&] {
        ASSERT_NE(fService->controller(), nullptr);
        EXPECT_FALSE(fService->controller()->isHarvestingEnabled());
        fService->setHarvestingEnabled(true);
        EXPECT_TRUE(fService->controller()->isHarvestingEnabled());
        fService->setHarvesterPrivateMode(true);
        EXPECT_TRUE(fService->controller()->isPrivateMode());
    });
}

// The GPS monitor and both policies are built and handed to the controller, which drives them.
TEST_F(HarvesterServiceTest, TheMonitorAndThePoliciesAreBuiltAtStart) {
    QJHarvesterService::getSilo()->sync([&] {
        ASSERT_NE(fService->monitorGps(), nullptr);
        ASSERT_NE(fService->policyProactive(), nullptr);
        ASSERT_NE(fService->policyTrip(), nullptr);
        EXPECT_FALSE(fService->policyProactive()->isProactiveActive());
        EXPECT_FALSE(fService->policyTrip()->hasTripId());
        fService->setHarvestingEnabled(true);
        EXPECT_FALSE(fService->policyProactive()->isProactiveActive()) << "no battery record yet";
    });
}

// The authorities the uploads trust instead of the system's count only as a file below the root.
TEST_F(HarvesterServiceTest, TrustedCertificatesOutsideTheRootAreRefused) {
    pvtest::LogCapture log;
    QJDaemonSettings::instance()->set(kQJHarvesterTrustedCertificatesSetting,
                                      std::string("/etc/ssl/certs/ca-certificates.crt"));
    stop();
    start();
    EXPECT_TRUE(log.contains("#network HarvestTrustedCertificates refused: not a file below the root"));
    log.clear();
    QJDaemonSettings::instance()->set(kQJHarvesterTrustedCertificatesSetting, fRoot.path("etc/ca.pem"));
    stop();
    start();
    EXPECT_FALSE(log.contains("HarvestTrustedCertificates refused"));
    QJDaemonSettings::instance()->remove(kQJHarvesterTrustedCertificatesSetting);
}

TEST(HarvesterServiceSupport, AMultiUserDeviceHasNoHarvester) {
    QJHarvesterService::setMultiUserForTesting(true);
    EXPECT_FALSE(QJHarvesterService::isSupported());
    QJHarvesterService::setMultiUserForTesting(false);
    EXPECT_TRUE(QJHarvesterService::isSupported());
    QJHarvesterService::setMultiUserForTesting(std::nullopt);
}

TEST_F(HarvesterServiceTest, ASampleGoesToThePointOfInterestCollector) {
    std::shared_ptr<SampleCollector> poi;
    QJHarvesterService::getSilo()->sync([&] {
        auto unowned = std::shared_ptr<QJHarvestController>(fService->controller(), [](QJHarvestController*) {});
        poi = std::make_shared<SampleCollector>(unowned);
        fService->addSubHarvesterForTesting(poi);
    });
    connect(kContribute);
    submit(kQJHarvesterSampleClassPoi, poiSample());
    QJHarvesterService::getSilo()->sync([&] {
        ASSERT_EQ(poi->samples.size(), 1u);
        EXPECT_EQ(poi->samples[0].locations_size(), 1);
    });
}

// The ten collectors are built at start, in the order the controller hands them their notifications.
TEST_F(HarvesterServiceTest, TheTenCollectorsAreBuiltInTheirOrder) {
    const std::vector<int32_t> expected = {
        kQJSubHarvesterIdentifierApp,    kQJSubHarvesterIdentifierCell,     kQJSubHarvesterIdentifierIndoor,
        kQJSubHarvesterIdentifierTrace,  kQJSubHarvesterIdentifierTracks,   kQJSubHarvesterIdentifierPass,
        kQJSubHarvesterIdentifierPoi,    kQJSubHarvesterIdentifierPressure, kQJSubHarvesterIdentifierRealtime,
        kQJSubHarvesterIdentifierWifi};
    QJHarvesterService::getSilo()->sync([&] {
        std::vector<int32_t> built;
        for (const auto& harvester : fService->subHarvesters())
            built.push_back(harvester->getIdentifier());
        EXPECT_EQ(built, expected);
    });
}

// Without a test collector in front, a sample reaches the service's own point-of-interest collector,
// which keeps nothing while harvesting is off.
TEST_F(HarvesterServiceTest, ASampleReachesTheBuiltPointOfInterestCollector) {
    pvtest::LogCapture log;
    connect(kContribute);
    submit(kQJHarvesterSampleClassPoi, poiSample());
    EXPECT_TRUE(log.contains("\"poiCollector\":1"));
    EXPECT_TRUE(log.contains("sample not stored: the collector is not harvesting"));
}

TEST_F(HarvesterServiceTest, TheCountrysEndpointsReplaceTheDefaultsWhenTheCountryChanges) {
    fRoot.writeFile("etc/vantaged/CountryConfiguration.plist",
                    "<plist version=\"1.0\"><dict><key>Countries</key><dict><key>CN</key><dict>"
                    "<key>QJVeltrixCollectionServer_Poi</key><string>https://cn.collect.test/hvr/aploc</string>"
                    "</dict></dict></dict></plist>");
    connect(kIntrospection);
    auto poiEndpoint = [&] {
        PVDictionaryRef state = fetchState();
        auto endpoints = state ? state->valueForKeyAs<PVDictionary>("endpointSelector") : nullptr;
        auto poi = endpoints ? endpoints->valueForKeyAs<PVString>("QJVeltrixCollectionServer_Poi") : nullptr;
        return poi ? poi->str() : std::string("<none>");
    };
    EXPECT_EQ(poiEndpoint(), "https://gs-collect.veltrix.com/hvr/aploc");
    setCountry("CN");
    EXPECT_EQ(poiEndpoint(), "https://cn.collect.test/hvr/aploc");
    // A country without a value of its own leaves what the last one gave.
    setCountry("FR");
    EXPECT_EQ(poiEndpoint(), "https://cn.collect.test/hvr/aploc");
}
