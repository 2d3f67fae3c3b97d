// The usage-context monitor on the main silo over the platform's store: shared and separate registrations,
// stops that find nothing, changes after the last client, the record builders' warnings and refusals, and
// the history query.
#include "Daemon/Positioning/Consort/QJConsortMonitor.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Env/PVContextStore.h"
#include "Platform/Env/PVUsageContext.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace PVUsageContext;

class Client : public QJConsortMonitorClientProtocol {
public:
    std::vector<std::string> calls;
    std::vector<QJConsortAppLaunchEvent> launches;
    std::vector<QJConsortDomiraSceneEvent> scenes;
    std::vector<QJConsortNowPlayingEvent> playing;
    void consortMonitorAudioOutputRouteConnected() override { calls.push_back("audio"); }
    void consortMonitorBluetoothConnected() override { calls.push_back("bluetooth"); }
    void consortMonitorDeviceFirstWakeOfDay() override { calls.push_back("wake"); }
    void consortMonitorForegroundAppDidLaunch(QJConsortAppLaunchEvent e) override {
        calls.push_back("launch");
        launches.push_back(std::move(e));
    }
    void consortMonitorDomiraSceneDidChange(QJConsortDomiraSceneEvent e) override {
        calls.push_back("scene");
        scenes.push_back(std::move(e));
    }
    void consortMonitorDomiraAccessoryDidChange(QJConsortDomiraAccessoryEvent) override {
        calls.push_back("accessory");
    }
    void consortMonitorDomiraAppViewDidChange(QJConsortDomiraAppViewEvent) override {
        calls.push_back("view");
    }
    void consortMonitorNowPlayingDidChange(QJConsortNowPlayingEvent e) override {
        calls.push_back("playing");
        playing.push_back(std::move(e));
    }
};

PVDictionaryRef dict(std::map<std::string, std::string> entries) {
    PVDictionary::Map map;
    for (auto& [k, v] : entries)
        map.emplace(k, PVString::create(v));
    return PVDictionary::create(std::move(map));
}

PVDictionaryRef app(const std::string& bundleId) {
    return dict({{kAppBundleIdKey, bundleId}, {kAppLaunchReasonKey, "user"}});
}

class ConsortMonitor : public ::testing::Test {
protected:
    ConsortMonitor() {
        PVUsageContext::resetForTesting();
        PVContextStore::resetForTesting();
        fVendor = QJServiceVendor::create();
        fMonitor = std::make_shared<QJConsortMonitor>();
        fMonitor->setSilo(QJSilo::main());
        fMonitor->setVendor(fVendor);
        fMonitor->setValid(true);
        fMonitor->beginService();
    }
    ~ConsortMonitor() override {
        fMonitor->endService();
        fMonitor.reset();
        fVendor->retireAllServices();
        pvtest::drain();
        PVUsageContext::resetForTesting();
        PVContextStore::resetForTesting();
    }
    void change(const std::string& keyPath, const PVTypeRef& value) {
        setValue(keyPath, value);
        pvtest::drain();
    }
    std::shared_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJConsortMonitor> fMonitor;
    std::shared_ptr<Client> fA = std::make_shared<Client>();
    std::shared_ptr<Client> fB = std::make_shared<Client>();
};

TEST_F(ConsortMonitor, EqualPredicatesShareOneStoreRegistrationUntilTheSecondClientStops) {
    fMonitor->startMonitoringDomiraSceneForClient(fA);
    fMonitor->startMonitoringDomiraSceneForClient(fB);
    EXPECT_EQ(registrationCount(), 1u);
    EXPECT_EQ(registerCallCount(), 1u);
    fMonitor->stopMonitoringDomiraSceneForClient(fA);
    EXPECT_EQ(registrationCount(), 1u);
    EXPECT_EQ(fMonitor->registrationCount(), 1u);
    fMonitor->stopMonitoringDomiraSceneForClient(fB);
    EXPECT_EQ(registrationCount(), 0u);
    EXPECT_EQ(fMonitor->registrationCount(), 0u);
}

TEST_F(ConsortMonitor, TwoPredicatesTwoIdentifiersAndAChangeReachesOnlyItsClients) {
    fMonitor->startMonitoringForegroundAppLaunchWithPredicateForClient(
        QJConsortPredicates::predicateForForegroundAppWithWhiteList({"com.example.notes"}), fA);
    fMonitor->startMonitoringForegroundAppLaunchWithPredicateForClient(
        QJConsortPredicates::predicateForForegroundAppWithBlackList({"com.example.notes"}), fB);
    auto ids = registrationIdentifiers();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    for (const auto& id : ids)
        EXPECT_EQ(id.rfind("com.veltrix.vantaged.QJConsortMonitor/QJConsortEventTypeForegroundApp/", 0), 0u)
            << id;
    change(kAppDataKeyPath, app("com.example.notes"));
    EXPECT_EQ(fA->calls, std::vector<std::string>{"launch"});
    EXPECT_TRUE(fB->calls.empty());
    change(kAppDataKeyPath, app("com.example.other"));
    EXPECT_EQ(fA->calls.size(), 1u);
    ASSERT_EQ(fB->launches.size(), 1u);
    EXPECT_EQ(fB->launches[0].bundleId, "com.example.other");
    EXPECT_EQ(fB->launches[0].launchReason, "user");
}

TEST_F(ConsortMonitor, ASecondStartByTheSoleClientRegistersAgainWithOneClient) {
    fMonitor->startMonitoringNowPlayingForClient(fA);
    fMonitor->startMonitoringNowPlayingForClient(fA);
    EXPECT_EQ(registerCallCount(), 2u);
    EXPECT_EQ(registrationCount(), 1u);
    fMonitor->stopMonitoringNowPlayingForClient(fA);
    EXPECT_EQ(registrationCount(), 0u) << "one stop removes the one client";
}

TEST_F(ConsortMonitor, StopsThatFindNothing) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fMonitor->stopMonitoringFirstWakeOfDayForClient(fA);
    EXPECT_TRUE(log.contains("is not registered for event 3"));
    fMonitor->startMonitoringFirstWakeOfDayForClient(fA);
    log.clear();
    fMonitor->stopMonitoringFirstWakeOfDayForClient(fB);
    EXPECT_FALSE(log.contains("is not registered"));
    EXPECT_EQ(registrationCount(), 1u);
    change(kFirstWakeUpStatusKeyPath, PVBoolean::trueValue());
    EXPECT_EQ(fA->calls, std::vector<std::string>{"wake"});
    EXPECT_TRUE(fB->calls.empty());
}

TEST_F(ConsortMonitor, AChangeAfterTheLastClientLeftIsDroppedWithoutALine) {
    fMonitor->startMonitoringDomiraAppViewForClient(fA);
    setValue(kDomiraAppViewDataKeyPath, dict({{kAppViewHomeIdentifierKey, "H"}}));
    PVUsageContext::drainForTesting(); // the store called back; the delivery waits for the silo
    fMonitor->stopMonitoringForClient(fA);
    pvtest::LogCapture log({"com.veltrix.vantaged.Utility", "Utility"}, kPVLogTypeDebug);
    pvtest::drain();
    EXPECT_TRUE(fA->calls.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(registrationCount(), 0u);
}

TEST_F(ConsortMonitor, ForegroundAppValuesAndTheWarning) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fMonitor->startMonitoringForegroundAppLaunchForClient(fA);
    PVDictionary::Map three{{kAppBundleIdKey, PVString::create("com.example.app")},
                            {kAppLaunchReasonKey, PVString::create("user")},
                            {"extra", PVString::create("x")}};
    change(kAppDataKeyPath, PVDictionary::create(three));
    EXPECT_TRUE(log.contains("#Warning"));
    ASSERT_EQ(fA->launches.size(), 1u) << "the warning does not stop the record";
    EXPECT_EQ(fA->launches[0].bundleId, "com.example.app");
    log.clear();
    change(kAppDataKeyPath, dict({{kAppBundleIdKey, "com.example.app"}}));
    EXPECT_TRUE(log.contains("bundleId or launchReason were nil so not processing this notification"));
    EXPECT_EQ(fA->launches.size(), 1u);
}

TEST_F(ConsortMonitor, RecordsAreBuiltOnlyFromCompleteValues) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    fMonitor->startMonitoringDomiraSceneForClient(fA);
    fMonitor->startMonitoringDomiraSceneForClient(fB);
    std::map<std::string, std::string> scene{
        {kSceneHomeIdentifierKey, "H"},    {kSceneActionSetIdentifierKey, "A"},
        {kSceneActionSetNameKey, "Night"}, {kSceneActionSetTypeKey, "t"},
        {kSceneClientNameKey, "c"},        {kSceneNameKey, "Good night"}};
    change(kDomiraSceneDataKeyPath, dict(scene));
    ASSERT_EQ(fA->scenes.size(), 1u);
    EXPECT_EQ(fA->scenes[0].homeUUID, "H");
    EXPECT_EQ(fA->scenes[0].sceneName, "Good night");
    EXPECT_EQ(fB->scenes.size(), 1u);
    EXPECT_FALSE(log.contains("#Warning"));
    EXPECT_TRUE(log.contains("Received callback for"));
    EXPECT_FALSE(log.contains("Good night")) << "the store's value names scenes: private";
    scene.erase(kSceneNameKey);
    change(kDomiraSceneDataKeyPath, dict(scene));
    EXPECT_EQ(fA->scenes.size(), 1u);
    EXPECT_EQ(log.count("some of the expected keys were not found so not processing this notification"), 2u)
        << "once a client";
    EXPECT_TRUE(log.contains("#Warning"));
}

TEST_F(ConsortMonitor, NowPlayingReadsItsDeviceTable) {
    fMonitor->startMonitoringNowPlayingForClient(fA);
    PVDictionary::Map inner{{"2", PVArray::create({PVString::create("speaker"), PVNumber::createSInt32(5)})},
                            {"x", PVArray::create({PVString::create("dropped")})}};
    PVDictionary::Map outer{{"1", PVDictionary::create(inner)}};
    PVDictionary::Map value{{kNowPlayingBundleIdKey, PVString::create("com.example.music")},
                            {kNowPlayingStatusKey, PVNumber::createSInt32(1)},
                            {kNowPlayingTrackKey, PVString::create("T")},
                            {kNowPlayingOutputDeviceIDsKey, PVDictionary::create(outer)}};
    change(kNowPlayingDataKeyPath, PVDictionary::create(value));
    ASSERT_EQ(fA->playing.size(), 1u);
    EXPECT_EQ(fA->playing[0].status, 1);
    EXPECT_EQ(fA->playing[0].outputDeviceIDs.at(1).at(2), std::vector<std::string>{"speaker"});
    EXPECT_EQ(fA->playing[0].outputDeviceIDs.at(1).size(), 1u);
    value.erase(kNowPlayingStatusKey);
    change(kNowPlayingDataKeyPath, PVDictionary::create(value));
    EXPECT_EQ(fA->playing.size(), 1u);
}

TEST_F(ConsortMonitor, StatusEventsFollowTheirPredicates) {
    fMonitor->startMonitoringAudioOutputRouteConnectedForClient(fA);
    fMonitor->startMonitoringBluetoothConnectedForClient(fA);
    PVDictionary::Map off{{kConnectedKey, PVBoolean::falseValue()}};
    PVDictionary::Map on{{kConnectedKey, PVBoolean::trueValue()}};
    change(kAudioOutputDataKeyPath, PVDictionary::create(off));
    EXPECT_TRUE(fA->calls.empty());
    change(kAudioOutputDataKeyPath, PVDictionary::create(on));
    change(kBluetoothDataKeyPath, PVDictionary::create(on));
    EXPECT_EQ(fA->calls, (std::vector<std::string>{"audio", "bluetooth"}));
    fMonitor->stopMonitoringEvents(
        {int64_t(QJConsortEventTypeAudioOutputRouteConnected), int64_t(QJConsortEventTypeBluetoothConnected)},
        fA);
    EXPECT_EQ(registrationCount(), 0u);
}

TEST_F(ConsortMonitor, EndingTheServiceDeregistersWhatHasClients) {
    fMonitor->startMonitoringDomiraAccessoryForClient(fA);
    fMonitor->startMonitoringNowPlayingForClient(fB);
    EXPECT_EQ(registrationCount(), 2u);
    fMonitor->endService();
    EXPECT_EQ(registrationCount(), 0u);
    fMonitor->beginService();
}

// The daemon's path: a caller on another silo reaches the service through the vendor's proxy, passing its
// delegate as the return address; its stop must find the registration its start made.
class ProxyClient : public QJIntersiloProxyDelegateProtocol, public Client {
public:
    bool valid() const override { return true; }
    void setValid(bool) override {}
};

TEST_F(ConsortMonitor, AClientThroughTheProxyStartsHearsAndStops) {
    QJConsortMonitor::registerServiceClass();
    auto service = fVendor->proxyForService<QJConsortMonitorProtocol>(QJConsortMonitor::kServiceName);
    ASSERT_TRUE(service);
    auto client = std::make_shared<ProxyClient>();
    service->registerDelegate(client, QJSilo::main());
    service->startMonitoringDomiraSceneForClient(client);
    service->startMonitoringNowPlayingForClient(client);
    pvtest::drain();
    EXPECT_EQ(registrationCount(), 2u);
    PVDictionary::Map scene;
    for (const char* key : {kSceneHomeIdentifierKey, kSceneActionSetIdentifierKey, kSceneActionSetNameKey,
                            kSceneActionSetTypeKey, kSceneClientNameKey, kSceneNameKey})
        scene.emplace(key, PVString::create(key));
    change(kDomiraSceneDataKeyPath, PVDictionary::create(std::move(scene)));
    pvtest::drain();
    EXPECT_EQ(client->calls, (std::vector<std::string>{"scene"}));
    service->stopMonitoringDomiraSceneForClient(client);
    pvtest::drain();
    EXPECT_EQ(registrationCount(), 1u);
    service->stopMonitoringForClient(client);
    pvtest::drain();
    EXPECT_EQ(registrationCount(), 0u);
}

TEST_F(ConsortMonitor, HistoryQueries) {
    PVContextStore::Event visit;
    visit.stream = PVContextStore::kMicroLocationVisitStream;
    visit.startDate = 700000000;
    visit.endDate = 700000060;
    visit.value = "place";
    PVContextStore::saveEvents({visit}, nullptr, nullptr);
    pvtest::drain();

    std::vector<PVContextStore::Event> got;
    bool answered = false;
    fMonitor->fetchAllMicroLocationEvents(700000000.0, 700000000.0,
                                          [&](const auto& events, const auto& error) {
                                              answered = true;
                                              EXPECT_FALSE(error.has_value());
                                              got = events;
                                          });
    pvtest::drain();
    EXPECT_TRUE(answered) << "equal dates run";
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].value, "place");

    std::optional<PVError> failure;
    fMonitor->fetchAllEventsForEventType(0, std::nullopt, std::nullopt,
                                         [&](const auto& events, const auto& error) {
                                             EXPECT_TRUE(events.empty());
                                             failure = error;
                                         });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->code, 1);
    EXPECT_EQ(failure->domain, "kQJErrorDomain");
    EXPECT_EQ(failure->description, "Invalid consort stream type. 0");
}

TEST(ConsortPredicates, FilterTextsAndEquality) {
    auto notes = QJConsortPredicates::contextPredicate(
        QJConsortPredicates::predicateForForegroundAppWithWhiteList({"b", "a"}));
    EXPECT_EQ(notes.description(),
              "/app/inFocus where (self./app/inFocus.value != NULL) AND (self./app/inFocus.value.bundleID IN "
              "{\"a\", \"b\"})");
    EXPECT_EQ(notes, QJConsortPredicates::contextPredicate(
                         QJConsortPredicates::predicateForForegroundAppWithWhiteList({"a", "b"})));
    EXPECT_NE(notes, QJConsortPredicates::contextPredicate(
                         QJConsortPredicates::predicateForForegroundAppWithBlackList({"a", "b"})));
    EXPECT_EQ(QJConsortPredicates::predicateForFirstWakeOfDay().filter->text(),
              "self./device/firstWakeOfDay.value = 1");
    EXPECT_STREQ(qjconsortEventTypeToString(QJConsortEventTypeNowPlaying), "QJConsortEventTypeNowPlaying");
    EXPECT_FALSE(QJConsortRecords::streamForEvent(10).has_value());
    EXPECT_EQ(*QJConsortRecords::streamForEvent(4), PVContextStore::kMicroLocationVisitStream);
}

// Outside values of every shape: a builder refuses, never fails.
TEST(ConsortRecords, BoundedRandomValues) {
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const char* keys[] = {kAppBundleIdKey,
                          kAppLaunchReasonKey,
                          kSceneNameKey,
                          kNowPlayingStatusKey,
                          kNowPlayingOutputDeviceIDsKey,
                          kNowPlayingTrackKey,
                          kAccessoryClientNameKey,
                          "x"};
    for (int i = 0; i < 2000; ++i) {
        PVDictionary::Map map;
        for (uint32_t n = next() % 8; n > 0; --n) {
            PVTypeRef v;
            switch (next() % 4) {
            case 0:
                v = PVString::create("s");
                break;
            case 1:
                v = PVNumber::createSInt64(int64_t(next()));
                break;
            case 2:
                v = PVDictionary::create({{"1", PVArray::create({PVString::create("d")})}});
                break;
            default:
                v = PVBoolean::trueValue();
                break;
            }
            map[keys[next() % 8]] = v;
        }
        PVTypeRef value =
            (next() % 10) ? PVTypeRef(PVDictionary::create(map)) : PVTypeRef(PVString::create("no"));
        QJConsortRecords::foregroundApp(value);
        QJConsortRecords::domiraScene(value);
        QJConsortRecords::domiraAccessory(value);
        QJConsortRecords::domiraAppView(value);
        QJConsortRecords::nowPlaying(value);
    }
    EXPECT_FALSE(QJConsortRecords::nowPlaying(nullptr).has_value());
}

} // namespace
