// Vehicle, calibration and camera requests of the session: the entitlement and capability answers, the
// vehicle streams from a location-controller double, the calibration streams and the gyro bias
// estimator, the factory-table rebuild gate, and the camera and calibration queries.
#include "Daemon/Core/ClientManagement/Tests/QJServiceDoubles.h"
#include "Daemon/Core/ClientManagement/Tests/QJSessionFeatureTestSupport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifierProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"
#include "Platform/Testing/PVWaitUntil.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJPressureBiasProxy.h"

#include <atomic>
#include <mutex>
#include <cstring>
#include <optional>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_daemon_client_vehicle_tests {

namespace {

size_t estimatorClients() {
    size_t n = 0;
    QJMotionCore::runSync([&] { n = QJGyroBiasEstimator::instance().clientCount(); });
    return n;
}

constexpr const char* kService = "com.veltrix.test.vehicle";

std::atomic<int> gFactoryBuilds{0};
QJVehicleConnection gConnection;

using qjtest::NotifierDouble;
using qjtest::OwnSilo;
using qjtest::PublishingNotifier;

class GyroDatabaseDouble : public QJIntersiloService,
                           public virtual QJGyroCalibrationDatabaseProtocol,
                           public OwnSilo<GyroDatabaseDouble> {
public:
    using OwnSilo::getSilo;
    using OwnSilo::performSyncOnSilo;
    GyroDatabaseDouble()
        : QJIntersiloService(&QJGyroCalibrationDatabaseProtocol::protocolDescriptor(),
                             &QJIntersiloClientProtocol::protocolDescriptor()) {}
    void startFactoryGYTT() override { ++gFactoryBuilds; }
    void dumpDatabaseWithReply(std::string, QJReply<void(std::string)> reply) override { reply(""); }
    PVDictionaryRef syncgetBiasFit() override { return nullptr; }
    int32_t syncgetNonFactoryRoundCount() override { return 0; }
};

class LocationControllerProvider : public QJLocationProvider {
public:
    using QJLocationProvider::QJLocationProvider;
    bool unregisterForNotificationInternal(Notification) override { return true; }
    void publish(Notification n, const NotificationData& data) {
        MutexLock lock(mutex());
        notifyClientsWithData(n, data, false);
    }
};

class LocationControllerDouble : public QJLocationProviderAdapter, public OwnSilo<LocationControllerDouble> {
public:
    using OwnSilo::getSilo;
    using OwnSilo::performSyncOnSilo;
    void beginService() override {
        fProvider = std::make_shared<LocationControllerProvider>("QJLocationController", universe());
        setAdaptedNotifier(fProvider.get());
        latest = fProvider;
    }
    void endService() override { fProvider->shutdown(); }
    ~LocationControllerDouble() override {
        if (fProvider)
            getSilo()->async([provider = std::move(fProvider)] {});
    }
    static inline std::weak_ptr<LocationControllerProvider> latest;

private:
    std::shared_ptr<LocationControllerProvider> fProvider;
};

using GmmNotifier = PublishingNotifier<QJGeomagneticModelProvider_Type::Notification,
                                       QJGeomagneticModelProvider_Type::NotificationData>;
class GmmDouble : public NotifierDouble<GmmNotifier, QJNotifierServiceProtocol, GmmDouble> {};
using PressureBiasNotifier =
    PublishingNotifier<QJPressureBias_Type::Notification, QJPressureBias_Type::NotificationData>;
class PressureBiasDouble
    : public NotifierDouble<PressureBiasNotifier, QJNotifierServiceProtocol, PressureBiasDouble> {};

class VehicleConnectionDouble
    : public NotifierDouble<PublishingNotifier<int32_t, char>, QJVehicleConnectionNotifierProtocol,
                            VehicleConnectionDouble> {
public:
    QJVehicleConnection syncgetMostRecentVehicleConnection() override { return gConnection; }
    QJVehicleConnection syncgetMostRecentInVehicle() override { return gConnection; }
    void fetchMostRecentConnectionWithReply(QJReply<void(QJVehicleConnection)> reply) override {
        reply(gConnection);
    }
    void deliverAndReleaseNotification(uint64_t, uint32_t) override {}
};

std::optional<QJPlatformInfo::Hardware>
hardwareWhere(bool (*wanted)(const QJPlatformInfo::MotionCapabilities&)) {
    for (QJPlatformInfo::Hardware h = 1; h < 256; ++h)
        if (wanted(QJPlatformInfo::motionCapsForHardware(h)))
            return h;
    return std::nullopt;
}

int64_t numberOf(const PVDictionaryRef& payload, const char* key) {
    auto number = payload ? payload->valueForKeyAs<PVNumber>(key) : nullptr;
    int64_t value = -1;
    if (number)
        number->getSInt64(value);
    return value;
}

class SessionVehicle : public qjtest::SessionFeatureTest {
protected:
    const char* serviceName() const override { return kService; }
    static void SetUpTestSuite() {
        QJRegisterServiceClass<GyroDatabaseDouble>("QJGyroCalibrationDatabase");
        QJRegisterServiceClass<LocationControllerDouble>("QJLocationController");
        QJRegisterServiceClass<GmmDouble>("QJGeomagneticModelProvider");
        QJRegisterServiceClass<PressureBiasDouble>("QJPressureBias");
        QJRegisterServiceClass<VehicleConnectionDouble>("QJVehicleConnectionNotifier");
    }
    void SetUp() override {
        gFactoryBuilds = 0;
        gConnection = {};
        SessionFeatureTest::SetUp();
    }
    void TearDown() override {
        SessionFeatureTest::TearDown();
        QJPlatformInfo::resetCachesForTesting();
        PVDevice::reload();
    }
    // A request with a reply; the reply, or null when none came.
    QJConnectionMessageRef request(const std::string& name, PVDictionary::Map payload = {}) {
        auto reply = std::make_shared<QJConnectionMessageRef>();
        client->queue->sync([&] {
            client->connection->sendMessage(
                std::make_shared<QJConnectionMessage>(
                    name,
                    payload.empty() ? PVTypeRef() : PVTypeRef(PVDictionary::create(std::move(payload)))),
                [reply](const QJConnectionMessageRef& r) { *reply = r; });
        });
        pvtest::drain();
        return *reply;
    }
};

} // namespace

TEST_F(SessionVehicle, VehicleQueriesWithoutTheActivityEntitlementGiveError106) {
    connect({});
    struct Case {
        const char* request;
        const char* errorName;
    };
    for (const Case& c : {Case{"kQJConnectionMessageVehicleConnectionMostRecent",
                               "kQJConnectionMessageVehicleStateMostRecentVehicleConnection"},
                          Case{"kQJConnectionMessageVehicleStateMostRecentInVehicle",
                               "kQJConnectionMessageVehicleStateMostRecentInVehicle"},
                          Case{"kQJConnectionMessageVehicularState", "kQJConnectionMessageVehicularState"}}) {
        SCOPED_TRACE(c.request);
        const size_t before = receivedNamed(c.errorName).size();
        auto reply = request(c.request);
        EXPECT_TRUE(!reply || !reply->info()) << "no answer to the request itself";
        auto errors = receivedNamed(c.errorName);
        ASSERT_EQ(errors.size(), before + 1);
        EXPECT_EQ(numberOf(qjtest::payloadOf(errors.back()), kJXErrorMessage), 106);
    }
    EXPECT_TRUE(log.contains("does not have appropriate entitlement to access motion activity spi"));
    auto available = request("kQJConnectionMessageVehicleStateIsAvailable");
    ASSERT_NE(available, nullptr);
    auto payload = qjtest::payloadOf(available);
    ASSERT_NE(payload, nullptr);
    auto flag = payload->valueForKeyAs<PVBoolean>(kJXAvailable);
    ASSERT_NE(flag, nullptr);
    EXPECT_FALSE(flag->value());
}

TEST_F(SessionVehicle, VehicleAnswersFollowTheNotifierAndThePlatform) {
    auto withConnection = hardwareWhere([](const auto& c) { return c.vehicleConnection(); });
    auto withoutState = hardwareWhere([](const auto& c) { return c.word != 0 && !c.vehicularState(); });
    auto withState = hardwareWhere([](const auto& c) { return c.vehicularState(); });
    if (!withConnection || !withoutState || !withState)
        GTEST_SKIP() << "no device rows for these capabilities";
    QJPlatformInfo::resetCachesForTesting(*withConnection);
    connect({"com.veltrix.vantaged.activity"});

    auto none = request("kQJConnectionMessageVehicleConnectionMostRecent");
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->info(), nullptr) << "never connected: a reply without payload";
    gConnection = {700000000, 700003600, "car-1"};
    auto seen = qjtest::payloadOf(request("kQJConnectionMessageVehicleStateMostRecentVehicleConnection"));
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(numberOf(seen, kJXVehicleConnectionStartTime), 700000000);
    auto device = seen->valueForKeyAs<PVString>(kJXVehicleStateDeviceId);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->str(), "car-1");
    EXPECT_NE(request("kQJConnectionMessageVehicleStateMostRecentInVehicle"), nullptr);

    // Without capability bit 30 the vehicular state is refused with 109 and no reply.
    QJPlatformInfo::resetCachesForTesting(*withoutState);
    auto refused = request("kQJConnectionMessageVehicularState");
    EXPECT_TRUE(!refused || !refused->info());
    auto errors = receivedNamed("kQJConnectionMessageVehicularState");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(numberOf(qjtest::payloadOf(errors[0]), kJXErrorMessage), 109);

    QJPlatformInfo::resetCachesForTesting(*withState);
    PVNotify::setState("com.veltrix.vantaged.vehicular.state", 3);
    PVNotify::setState("com.veltrix.vantaged.vehicular.hints", 0x10);
    auto state = qjtest::payloadOf(request("kQJConnectionMessageVehicularState"));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(numberOf(state, kJXVehicularStateKey), 3);
    EXPECT_EQ(numberOf(state, kJXVehicularHintsKey), 0x10);
    PVNotify::setState("com.veltrix.vantaged.vehicular.state", 0);
    PVNotify::setState("com.veltrix.vantaged.vehicular.hints", 0);
}

TEST_F(SessionVehicle, VehicleSpeedNeedsTheVehicleDataEntitlement) {
    connect({});
    subscribe("kQJConnectionMessageVehicleSpeed", true);
    onSession([](QJDaemonClient& s) { EXPECT_FALSE(s.isSubscribed("kQJConnectionMessageVehicleSpeed")); });
    client.reset();
    pvtest::drain();

    connect({"com.veltrix.vantaged.vehicle_data"});
    subscribe("kQJConnectionMessageVehicleSpeed", true);
    subscribe("kQJConnectionMessageVehicleHeading", true);
    pvtest::LogCapture debugLog({}, kPVLogTypeDebug);
    QJLocationProvider_Type::NotificationData data;
    data.vehicleSpeed = {12.5, 800000000, 1, 2};
    data.vehicleHeading = {270, 800000001};
    LocationControllerDouble::getSilo()->sync([&] {
        auto provider = LocationControllerDouble::latest.lock();
        ASSERT_NE(provider, nullptr);
        provider->publish(QJLocationProvider_Type::kNotificationVehicleSpeed, data);
        provider->publish(QJLocationProvider_Type::kNotificationVehicleHeading, data);
    });
    pvtest::drain();
    auto speeds = receivedNamed("kQJConnectionMessageVehicleSpeed");
    ASSERT_EQ(speeds.size(), 1u);
    auto record = qjtest::payloadOf(speeds[0])->valueForKeyAs<PVData>("kQJConnectionMessageVehicleSpeedKey");
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(record->length(), 32u);
    double speed = 0;
    std::memcpy(&speed, record->bytes(), sizeof speed);
    EXPECT_EQ(speed, 12.5);
    auto headings = receivedNamed("kQJConnectionMessageVehicleHeading");
    ASSERT_EQ(headings.size(), 1u);
    EXPECT_EQ(qjtest::payloadOf(headings[0])
                  ->valueForKeyAs<PVData>("kQJConnectionMessageVehicleHeadingKey")
                  ->length(),
              16u);
    EXPECT_FALSE(log.contains("12.500")) << "the speed is private";
    // Both reach the session through its own traced callback.
    EXPECT_EQ(debugLog.count("\"QJDaemonClient::onLocationNotification\", \"event\":\"activity\", \"this\""),
              2u);
}

TEST_F(SessionVehicle, TheFactoryTableRebuildNeedsRegistrationAndItsEntitlement) {
    struct Case {
        const char* name;
        std::vector<std::string> entitlements;
        bool registered;
        bool estimatorClient;
        bool builds;
    };
    const std::vector<Case> cases = {
        {"stream entitlement only", {"com.veltrix.vantaged.calibration_data"}, true, true, false},
        {"not registered",
         {"com.veltrix.vantaged.calibration_data", "com.veltrix.vantaged.rebuild_gytt"},
         false,
         false,
         false},
        {"both entitlements",
         {"com.veltrix.vantaged.calibration_data", "com.veltrix.vantaged.rebuild_gytt"},
         true,
         true,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gFactoryBuilds = 0;
        connect(c.entitlements, c.registered);
        subscribe("kQJConnectionMessageGyroBiasEstimation", true,
                  {{"kQJConnectionMessageBuildGYTTKey", PVBoolean::create(true)}});
        pvtest::drain();
        EXPECT_EQ(gFactoryBuilds.load(), c.builds ? 1 : 0);
        EXPECT_EQ(estimatorClients(), c.estimatorClient ? 1u : 0u);
        if (c.estimatorClient) {
            onSession([&](QJDaemonClient& s) {
                bool building = false;
                QJMotionCore::runSync([&] { building = QJGyroBiasEstimator::instance().isBuilding(&s); });
                EXPECT_EQ(building, c.builds);
            });
            // A table builder hears the estimator's own estimate (at a temperature, before any sample
            // counts), any other client the coprocessor's.
            QJMotionTypeGyroBiasAndVariance estimate;
            estimate.bias[0] = 0.25f;
            estimate.doingBiasEstimation = true;
            QJMotionCore::runSync([&] {
                if (c.builds)
                    QJGyroBiasEstimator::instance().feedGyroTemperature(25, 0);
                else
                    QJGyroBiasEstimator::instance().notifySPUClients(estimate, 25, 0);
            });
            pvtest::drain();
            // An estimate cached by an earlier case arrives on subscription, before this one.
            auto sent = receivedNamed("kQJConnectionMessageGyroBiasEstimation");
            ASSERT_FALSE(sent.empty());
            auto payload = qjtest::payloadOf(sent.back());
            double x = 0;
            ASSERT_NE(payload->valueForKeyAs<PVNumber>("kQJBiasXKey"), nullptr);
            payload->valueForKeyAs<PVNumber>("kQJBiasXKey")->getDouble(x);
            if (!c.builds) {
                EXPECT_EQ(x, 0.25);
            }
            EXPECT_NE(payload->valueForKey("KQJDoingBiasEstimationKey"), nullptr);
        }
        client.reset();
        pvtest::drain();
        EXPECT_EQ(estimatorClients(), 0u) << "the session leaves the estimator";
    }
}

TEST_F(SessionVehicle, OneGeomagneticModelClientWhileSubscribed) {
    connect({});
    subscribe("kQJConnectionMessageGmm", true);
    subscribe("kQJConnectionMessageGmm", true);
    pvtest::LogCapture debugLog({}, kPVLogTypeDebug);
    GmmDouble::onNotifier([](GmmNotifier& n) {
        EXPECT_EQ(n.registrationsOf(QJGeomagneticModelProvider_Type::kNotificationModel).size(), 1u);
        QJGeomagneticModelProvider_Type::NotificationData model;
        model.declination = 2.5;
        n.publish(QJGeomagneticModelProvider_Type::kNotificationModel, model);
    });
    auto sent = receivedNamed("kQJConnectionMessageGmm");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(qjtest::payloadOf(sent[0])->valueForKey("kQJMotionTypeGeomagneticModelDataDeclinationKey"),
              nullptr);
    // The model reaches the session through its own traced callback.
    EXPECT_TRUE(debugLog.contains("\"QJDaemonClient::onGmmNotification\", \"event\":\"activity\", \"this\"",
                                  {.category = "Notifier"}));
    subscribe("kQJConnectionMessageGmm", false);
    GmmDouble::onNotifier([](GmmNotifier& n) {
        EXPECT_EQ(n.registrationsOf(QJGeomagneticModelProvider_Type::kNotificationModel).size(), 0u);
    });
}

TEST_F(SessionVehicle, APressureBiasFitReachesTheSubscribedClientThroughItsTracedCallback) {
    connect({"com.veltrix.vantaged.calibration_data"});
    subscribe("kQJConnectionMessagePressureBias", true);
    pvtest::LogCapture debugLog({}, kPVLogTypeDebug);
    PressureBiasDouble::onNotifier([](PressureBiasNotifier& n) {
        ASSERT_EQ(n.registrationsOf(QJPressureBias_Type::kNotificationBias).size(), 1u);
        QJPressureBias_Type::PressureBiasFit fit;
        fit.fMaxTemp = 40;
        n.publish(QJPressureBias_Type::kNotificationBias, QJPressureBias_Type::NotificationData(fit));
    });
    EXPECT_EQ(receivedNamed("kQJConnectionMessagePressureBias").size(), 1u);
    EXPECT_TRUE(debugLog.contains("\"QJDaemonClient::onPressureBias\", \"event\":\"activity\", \"this\"",
                                  {.category = "Notifier"}));
}

// The barometer of a process outside the daemon asks for the fit through its proxy, which subscribes
// on the daemon's own registration service without registering as a location client: the session
// serves it (to a peer holding the calibration entitlement) and the fit comes back to the proxy.
class SessionOnTheRegistrationService : public SessionVehicle {
protected:
    const char* serviceName() const override { return QJPressureBiasProxy::kServiceName; }
};

TEST_F(SessionOnTheRegistrationService, TheBarometerProxyGetsTheFitWithoutRegistering) {
    auto subscribed = [] {
        bool registered = false;
        PressureBiasDouble::getSilo()->sync([&] {
            if (auto n = PressureBiasDouble::latest.lock())
                registered = !n->registrationsOf(QJPressureBias_Type::kNotificationBias).empty();
        });
        return registered;
    };
    struct Case {
        std::vector<std::string> entitlements;
        bool served;
    } cases[] = {{{}, false}, {{"com.veltrix.vantaged.calibration_data"}, true}};
    for (const Case& c : cases) {
        qjtest::grantEntitlements(root, c.entitlements);
        pvtest::LogCapture sessionLog;
        std::mutex lock;
        std::vector<QJPressureBiasFit> fits;
        auto proxy = std::make_unique<QJPressureBiasProxy>();
        proxy->setHandler(
            [&](const QJPressureBiasFit& fit) {
                std::lock_guard<std::mutex> guard(lock);
                fits.push_back(fit);
            },
            PVDispatchQueue::createSerial("PressureBiasProxyHandler"));
        proxy->start();
        // The session and its subscription live behind a real socket: wait for the outcome.
        if (!c.served) {
            EXPECT_TRUE(pvtest::waitUntil([&] {
                return sessionLog.contains("is not entitled to kQJConnectionMessagePressureBias");
            }));
            EXPECT_FALSE(subscribed());
        } else {
            ASSERT_TRUE(pvtest::waitUntil(subscribed));
            PressureBiasDouble::onNotifier([](PressureBiasNotifier& n) {
                QJPressureBias_Type::PressureBiasFit fit;
                fit.fMedianTemperatureOffsetCoefficient = 2;
                fit.fMedToc_FactoryTemp = 10;
                fit.fMaxTemp = 40;
                n.publish(QJPressureBias_Type::kNotificationBias, QJPressureBias_Type::NotificationData(fit));
            });
            ASSERT_TRUE(pvtest::waitUntil([&] {
                std::lock_guard<std::mutex> guard(lock);
                return !fits.empty();
            }));
            std::lock_guard<std::mutex> guard(lock);
            EXPECT_EQ(fits[0].fMedianTemperatureOffsetCoefficient, 2.0f);
            EXPECT_EQ(fits[0].fMedToc_FactoryTemp, 10.0f);
            EXPECT_EQ(fits[0].fMaxTemp, 40.0f);
        }
        proxy.reset();
        pvtest::drain();
    }
}

TEST_F(SessionVehicle, MissingCalibrationValuesGiveError103) {
    connect({"com.veltrix.vantaged.camera_info", "com.veltrix.vantaged.calibration_data"});
    for (const char* name :
         {"kQJConnectionMessageCameraVcmActuatorId", "kQJConnectionMessageCompassCalibrationData"}) {
        SCOPED_TRACE(name);
        auto reply = request(name);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->name(), "kQJConnectionMessageError");
        EXPECT_EQ(numberOf(qjtest::payloadOf(reply), kJXErrorMessage), 103);
    }
    auto camera = qjtest::payloadOf(request("kQJConnectionMessageDeviceHasOriginalCamera"));
    ASSERT_NE(camera, nullptr);
    EXPECT_FALSE(camera->valueForKeyAs<PVBoolean>(kJXDeviceHasOriginalBackCamera)->value())
        << "no calibration record: not known to be the original";

    // The registry's compass-calibration record (3 bytes here, passed on as it is) and the camera's
    // actuator.
    root.writeFile(
        "etc/vantaged/device.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>Registry</key><array>"
        "<dict><key>Name</key><string>compass</string><key>Class</key><string>compass</string>"
        "<key>Properties</key><dict><key>compass-calibration</key><data>AAEC</data></dict></dict>"
        "<dict><key>Name</key><string>VeltrixH4CamIn</string><key>Class</key><string>VeltrixH4CamIn</string>"
        "<key>Properties</key><dict><key>BackCameraModuleFocusActuatorID</key><integer>77</integer></dict></"
        "dict>"
        "</array></dict></plist>\n");
    PVDevice::reload();
    auto vcm = request("kQJConnectionMessageCameraVcmActuatorId");
    ASSERT_NE(vcm, nullptr);
    EXPECT_EQ(vcm->name(), "kQJConnectionMessageCameraVcmActuatorId");
    EXPECT_EQ(numberOf(qjtest::payloadOf(vcm), kJXCameraVcmActuatorId), 77);
    auto calibration = qjtest::payloadOf(request("kQJConnectionMessageCompassCalibrationData"));
    ASSERT_NE(calibration, nullptr);
    EXPECT_EQ(calibration->valueForKeyAs<PVData>(kJXCompassCalibrationData)->length(), 3u);
}

}  // namespace qj_daemon_client_vehicle_tests
