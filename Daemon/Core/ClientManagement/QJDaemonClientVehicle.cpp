// Vehicle, calibration and camera requests, answered by the session itself: the vehicle speed and
// heading streams of the location controller, the vehicle-state queries, the gyro bias, geomagnetic
// model and pressure bias streams, and the camera and compass calibration queries.
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/QJDaemonClientFeatureClients.h"
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationPayloads.h"
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"
#include "Daemon/Motion/SensorCalibration/QJGyroCalibrationDatabaseProtocol.h"
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceLocal.h"
#include "Daemon/Shared/Context/QJVehicleConnectionNotifierProtocol.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/JXMotionKeys.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cstring>

namespace {

constexpr const char* kVehicleSpeed = "kQJConnectionMessageVehicleSpeed";
constexpr const char* kVehicleHeading = "kQJConnectionMessageVehicleHeading";
constexpr const char* kRebuildGyttEntitlement = "com.veltrix.vantaged.rebuild_gytt";

// The subscribe flag of a stream request; false (logged) when it is missing.
bool readSubscribe(const QJConnectionMessage& message, bool& subscribe) {
    QJNameValuePair payload(PVCast<PVDictionary>(message.getObject()));
    if (payload.get(kQJConnectionMessageSubscribeKey, subscribe))
        return true;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Couldn't get value for key %{public}s",
                  kQJConnectionMessageSubscribeKey);
    return false;
}

using QJMotionPayload::errorPayload;

// As the session's other notification callbacks: named to the profiler, held to the session's silo and
// traced as an activity when debug logging is on.
void onLocationTrampoline(int, const QJLocationProvider_Type::Notification& notification,
                          const QJLocationProvider_Type::NotificationData& data, void* context) {
    auto* session = static_cast<QJDaemonClient*>(context);
    std::optional<PVTraceActivity> activity;
    QJEnterConnectionCallback("QJDaemonClient::onLocationNotification", *session->universe()->silo(), session,
                              activity);
    session->onLocationNotification(notification, data);
}

void onGmmTrampoline(int, const QJGeomagneticModelProvider_Type::Notification& notification,
                     const QJGeomagneticModelProvider_Type::NotificationData& data, void* context) {
    auto* session = static_cast<QJDaemonClient*>(context);
    // These two enter as the notifier's callbacks do: their activity follows the "Notifier" debug lines.
    QJNotificationEntry entry("QJDaemonClient::onGmmNotification", *session->universe()->silo(), session);
    session->onGmmNotification(notification, &data);
}

void onPressureBiasTrampoline(int, const QJPressureBias_Type::Notification& notification,
                              const QJPressureBias_Type::NotificationData& data, void* context) {
    auto* session = static_cast<QJDaemonClient*>(context);
    QJNotificationEntry entry("QJDaemonClient::onPressureBias", *session->universe()->silo(), session);
    session->onPressureBias(notification, &data);
}

} // namespace

bool QJDaemonClient::isEntitledForVehicleData() {
    const bool entitled = isEntitled("com.veltrix.vantaged.vehicle_data");
    if (!entitled)
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "#Warning Client %s does not have appropriate entitlement to access vehicle data SPI",
                      fName.displayName().c_str());
    return entitled;
}

void QJDaemonClient::replyWithError(const MessageRef& message, unsigned code) {
    QJMotionPayload::replyError(*message, code);
}

void QJDaemonClient::sendVehicleStateError(const char* name, unsigned code) {
    sendMessageOnce(std::make_shared<QJConnectionMessage>(name, errorPayload(code)), name, false);
}

// ---- vehicle speed and heading ----

void QJDaemonClient::handleMessageVehicleSpeed(const MessageRef& message) {
    bool subscribe = false;
    if (readSubscribe(*message, subscribe))
        handleRequestVehicleSpeed(subscribe);
}

void QJDaemonClient::handleMessageVehicleHeading(const MessageRef& message) {
    bool subscribe = false;
    if (readSubscribe(*message, subscribe))
        handleRequestVehicleHeading(subscribe);
}

namespace {
QJLocationProvider_Type::Client&
locationControllerClient(QJDaemonClient::FeatureClients& clients,
                         const std::shared_ptr<QJIntersiloUniverse>& universe, QJDaemonClient* session) {
    if (!clients.locationController)
        clients.locationController = QJLocationProvider_Type::Client::create("QJLocationController", universe,
                                                                             onLocationTrampoline, session);
    return *clients.locationController;
}
} // namespace

void QJDaemonClient::handleRequestVehicleSpeed(bool subscribe) {
    MutexLock lock(fMutex);
    const std::string display = fName.displayName();
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Received VehicleSpeed request,client,%s,subscribe,%d", display.c_str(), subscribe);
    if (!isEntitledForVehicleData())
        return;
    modifySubscription(kVehicleSpeed, subscribe);
    auto& client = locationControllerClient(featureClients(), fUniverse, this);
    if (subscribe) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "client '%s' subscribing to vehicle speed", display.c_str());
        client.registerForNotification(QJLocationProvider_Type::kNotificationVehicleSpeed);
    } else {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "client '%s' unsubscribing from vehicle speed", display.c_str());
        client.unregisterForNotification(QJLocationProvider_Type::kNotificationVehicleSpeed);
    }
}

void QJDaemonClient::handleRequestVehicleHeading(bool subscribe) {
    MutexLock lock(fMutex);
    const std::string display = fName.displayName();
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Received VehicleHeading request,client,%s,subscribe,%d", display.c_str(), subscribe);
    if (!isEntitledForVehicleData())
        return;
    modifySubscription(kVehicleHeading, subscribe);
    auto& client = locationControllerClient(featureClients(), fUniverse, this);
    if (subscribe) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "client '%s' subscribing to vehicle heading", display.c_str());
        client.registerForNotification(QJLocationProvider_Type::kNotificationVehicleHeading);
    } else {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "client '%s' unsubscribing from vehicle heading", display.c_str());
        client.unregisterForNotification(QJLocationProvider_Type::kNotificationVehicleHeading);
    }
}

void QJDaemonClient::onLocationNotification(int32_t notification,
                                            const QJLocationProvider_Type::NotificationData& data) {
    MutexLock lock(fMutex);
    const std::string display = fName.displayName();
    QJNameValuePair payload;
    if (notification == QJLocationProvider_Type::kNotificationActive) {
        PVLOG_DEFAULT(QJConnectionLogHandle(), "Got active change notification; updating requests");
    } else if (notification == QJLocationProvider_Type::kNotificationVehicleSpeed) {
        PVDataRef record = PVData::create(&data.vehicleSpeed, sizeof data.vehicleSpeed);
        if (!record || !payload.set("kQJConnectionMessageVehicleSpeedKey", PVTypeRef(record)))
            return;
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "Sending,vehicle speed,to client,%{public}s,time,%{public}.3lf,speed,%{private}.3lf",
                      display.c_str(), data.vehicleSpeed.timestamp, data.vehicleSpeed.speed);
        sendMessage(std::make_shared<QJConnectionMessage>(kVehicleSpeed, payload.getDictionary()), false);
    } else if (notification == QJLocationProvider_Type::kNotificationVehicleHeading) {
        PVDataRef record = PVData::create(&data.vehicleHeading, sizeof data.vehicleHeading);
        if (!record || !payload.set("kQJConnectionMessageVehicleHeadingKey", PVTypeRef(record)))
            return;
        PVLOG_DEFAULT(
            QJConnectionLogHandle(),
            "Sending,vehicle heading,to client,%{public}s,time,%{public}.3lf,heading,%{private}.3lf",
            display.c_str(), data.vehicleHeading.timestamp, data.vehicleHeading.trueHeading);
        sendMessage(std::make_shared<QJConnectionMessage>(kVehicleHeading, payload.getDictionary()), false);
    }
}

// ---- vehicle state queries ----

namespace {
bool warnWithoutActivityEntitlement(QJDaemonClient& session) {
    if (session.hasActivityEntitlement())
        return false;
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "#Warning Client %s does not have appropriate entitlement to access motion activity spi",
                  session.getClientName().displayName().c_str());
    return true;
}
} // namespace

void QJDaemonClient::handleMessageVehicleConnectionMostRecent(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (warnWithoutActivityEntitlement(*this))
        return sendVehicleStateError("kQJConnectionMessageVehicleStateMostRecentVehicleConnection",
                                     JXErrorNotEntitled);
    auto notifier = fUniverse->vendor()->proxyForService<QJVehicleConnectionNotifierProtocol>(
        kQJVehicleConnectionNotifierServiceName);
    QJVehicleConnection record;
    if (notifier)
        record = notifier->syncgetMostRecentVehicleConnection();
    if (record.startTime > 0)
        message->sendReply(
            message->name(),
            PVDictionary::create({{kJXVehicleConnectionStartTime, PVNumber::createDouble(record.startTime)},
                                  {kJXVehicleConnectionEndTime, PVNumber::createDouble(record.endTime)},
                                  {kJXVehicleStateDeviceId, PVString::create(record.deviceIdText())}}));
    else
        message->sendReply(message->name(), PVDataRef());
}

void QJDaemonClient::handleMessageVehicleStateMostRecentInVehicle(const MessageRef& message) {
    MutexLock lock(fMutex);
    const char* name = "kQJConnectionMessageVehicleStateMostRecentInVehicle";
    if (warnWithoutActivityEntitlement(*this))
        return sendVehicleStateError(name, JXErrorNotEntitled);
    if (!QJPlatformInfo::motionCaps().vehicleConnection()) {
        QJ_COMMON_LOG(
            QJConnectionLogHandle(), kPVLogTypeDefault, 2,
            "#Warning Client %s does not have access to motion activity spi because the platform is not "
            "supported",
            fName.displayName().c_str());
        return sendVehicleStateError(name, JXErrorNotAvailable);
    }
    auto notifier = fUniverse->vendor()->proxyForService<QJVehicleConnectionNotifierProtocol>(
        kQJVehicleConnectionNotifierServiceName);
    QJVehicleConnection interval;
    if (notifier)
        interval = notifier->syncgetMostRecentInVehicle();
    if (interval.startTime > 0)
        message->sendReply(
            message->name(),
            PVDictionary::create({{kJXVehicleConnectionStartTime, PVNumber::createDouble(interval.startTime)},
                                  {kJXVehicleConnectionEndTime, PVNumber::createDouble(interval.endTime)}}));
    else
        message->sendReply(message->name(), PVDataRef());
}

void QJDaemonClient::handleMessageVehicularState(const MessageRef& message) {
    MutexLock lock(fMutex);
    const char* name = "kQJConnectionMessageVehicularState";
    if (warnWithoutActivityEntitlement(*this))
        return sendVehicleStateError(name, JXErrorNotEntitled);
    if (!QJPlatformInfo::motionCaps().vehicularState()) {
        QJ_COMMON_LOG(
            QJConnectionLogHandle(), kPVLogTypeDefault, 2,
            "#Warning Client %s does not have access to vehicular state spi because the platform is not "
            "supported",
            fName.displayName().c_str());
        return sendVehicleStateError(name, JXErrorNotAvailable);
    }
    // The platform's notification states are read directly; there is no check token to fail.
    const uint64_t state = PVNotify::getState("com.veltrix.vantaged.vehicular.state");
    const uint64_t hints = PVNotify::getState("com.veltrix.vantaged.vehicular.hints");
    message->sendReply(message->name(),
                       PVDictionary::create({{kJXVehicularStateKey, PVNumber::createUInt64(state)},
                                             {kJXVehicularHintsKey, PVNumber::createUInt64(hints)}}));
}

void QJDaemonClient::handleMessageVehicleStateIsAvailable(const MessageRef& message) {
    MutexLock lock(fMutex);
    const bool available = hasActivityEntitlement() && QJPlatformInfo::motionCaps().vehicleConnection();
    message->sendReply(message->name(), PVDictionary::create({{kJXAvailable, PVBoolean::create(available)}}));
}

// ---- calibration streams ----

void QJDaemonClient::handleMessageGyroBiasEstimation(const MessageRef& message) {
    QJNameValuePair payload(PVCast<PVDictionary>(message->getObject()));
    bool subscribe = false;
    if (!payload.get(kQJConnectionMessageSubscribeKey, subscribe)) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeFault, 0, "Couldn't get value for key %{public}s",
                      kQJConnectionMessageSubscribeKey);
        return;
    }
    handleRequestGyroBiasEstimation(subscribe, payload);
}

void QJDaemonClient::handleRequestGyroBiasEstimation(bool subscribe, const QJNameValuePair& payload) {
    MutexLock lock(fMutex);
    const std::string display = fName.displayName();
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "QJDaemonClient received GyroBiasEstimation request,client,%{public}s,subscribe,%{public}d",
                  display.c_str(), subscribe);
    modifySubscription("kQJConnectionMessageGyroBiasEstimation", subscribe);
    FeatureClients& clients = featureClients();
    if (!subscribe) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "QJDaemonClient got gyro bias estimation unsubscription request");
        QJGyroBiasEstimator::instance().addClient(this, false, nullptr);
        clients.gyroBiasClient = false;
        return;
    }
    bool building = false;
    if (!payload.get("kQJConnectionMessageBuildGYTTKey", building)) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "isBuildingGYTT not set");
        building = false;
    }
    // Rebuilding the factory table rewrites the device's gyro calibration: only a registered client with
    // the entitlement the mini calibration needs may start it.
    if (building && !(fRegistrationReceived && isEntitled(kRebuildGyttEntitlement))) {
        QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                      "#Warning Client %s may not rebuild the gyro temperature table (%s)", display.c_str(),
                      fRegistrationReceived ? "not entitled" : "not registered");
        building = false;
    }
    if (building)
        if (auto database = fUniverse->vendor()->proxyForService<QJGyroCalibrationDatabaseProtocol>(
                "QJGyroCalibrationDatabase"))
            database->startFactoryGYTT();
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "QJDaemonClient got gyro bias estimation subscription request,isBuildingGYTT,%{public}d",
                  building);
    std::shared_ptr<QJSilo> silo = fSilo;
    DestructionAwareMutex::WeakReference mutex = fMutex.weakReference();
    QJDaemonClient* session = this;
    QJGyroBiasEstimator::instance().addClient(
        this, building, [silo, session, mutex](const QJMotionTypeGyroBiasAndVariance& estimate) {
            silo->async([session, mutex, estimate] {
                if (!DestructionAwareMutex::runIfValid(
                        mutex, [&] { session->onGyroBiasEstimatorNotification(estimate); }))
                    QJ_COMMON_LOG(
                        QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                        "Warning: QJDaemonClient got gyro bias callback after destruction... ignoring");
            });
        });
    clients.gyroBiasClient = true;
}

void QJDaemonClient::onGyroBiasEstimatorNotification(const QJMotionTypeGyroBiasAndVariance& estimate) {
    PV_ASSERT(fMutex.__assertOwned());
    QJNameValuePair payload;
    QJGyroBiasEstimateToMessage(estimate.bias, estimate.variance, estimate.doingBiasEstimation, payload);
    sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessageGyroBiasEstimation",
                                                      payload.getDictionary()),
                false);
    PVLOG_DEBUG(QJConnectionLogHandle(), "Sent gyro bias estimation message");
}

void QJDaemonClient::handleMessageGmm(const MessageRef& message) {
    bool subscribe = false;
    if (readSubscribe(*message, subscribe))
        handleRequestGmm(subscribe);
}

void QJDaemonClient::handleMessagePressureBias(const MessageRef& message) {
    bool subscribe = false;
    if (readSubscribe(*message, subscribe))
        handleRequestPressureBias(subscribe);
}

void QJDaemonClient::handleRequestGmm(bool subscribe) {
    MutexLock lock(fMutex);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Received GMM request,client,%{public}s,subscribe,%{public}d", fName.displayName().c_str(),
                  subscribe);
    modifySubscription("kQJConnectionMessageGmm", subscribe);
    FeatureClients& clients = featureClients();
    if (subscribe) {
        if (!clients.gmm) {
            clients.gmm = QJGeomagneticModelProvider_Type::Client::create(onGmmTrampoline, this, fUniverse);
            clients.gmm->registerForNotification(QJGeomagneticModelProvider_Type::kNotificationModel);
        }
    } else {
        clients.gmm.reset();
    }
}

void QJDaemonClient::handleRequestPressureBias(bool subscribe) {
    MutexLock lock(fMutex);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2,
                  "Recieved pressure bias estimation request.,client,%s,subscribe,%d",
                  fName.displayName().c_str(), subscribe);
    modifySubscription("kQJConnectionMessagePressureBias", subscribe);
    FeatureClients& clients = featureClients();
    if (subscribe) {
        if (!clients.pressureBias) {
            clients.pressureBias =
                QJPressureBias_Type::Client::create(onPressureBiasTrampoline, this, fUniverse);
            clients.pressureBias->registerForNotification(QJPressureBias_Type::kNotificationBias);
        }
    } else {
        clients.pressureBias.reset();
    }
}

void QJDaemonClient::onGmmNotification(int32_t notification, const void* data) {
    MutexLock lock(fMutex);
    QJ_COMMON_LOG(QJConnectionLogHandle(), kPVLogTypeDefault, 2, "Received GMM notification %d",
                  int(notification));
    if (notification != QJGeomagneticModelProvider_Type::kNotificationModel)
        return;
    const auto& model = *static_cast<const QJGeomagneticModelProvider_Type::NotificationData*>(data);
    QJNameValuePair payload;
    QJGeomagneticModelDataToMessage(model, payload);
    sendMessage(std::make_shared<QJConnectionMessage>("kQJConnectionMessageGmm", payload.getDictionary()),
                false);
}

void QJDaemonClient::onPressureBias(int32_t notification, const void* data) {
    if (notification != QJPressureBias_Type::kNotificationBias) {
        PVLOG_ERROR(QJConnectionLogHandle(), "Unexpected notification in onPressureBias,notification,%d",
                    int(notification));
        return;
    }
    QJNameValuePair payload;
    QJPressureBiasIdToMessage(data, payload);
    MutexLock lock(fMutex);
    sendMessage(
        std::make_shared<QJConnectionMessage>("kQJConnectionMessagePressureBias", payload.getDictionary()),
        false);
}

// ---- camera and compass calibration ----

void QJDaemonClient::handleMessageDeviceHasOriginalCamera(const MessageRef& message) {
    MutexLock lock(fMutex);
    message->sendReply(
        message->name(),
        PVDictionary::create(
            {{kJXDeviceHasOriginalBackCamera,
              PVBoolean::create(QJMagnetometerCoexistenceLocal::deviceStillHasOriginalCamera())}}));
}

void QJDaemonClient::handleMessageCameraVcmActuatorId(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (auto id = QJMagnetometerCoexistenceLocal::cameraVcmId())
        message->sendReply(message->name(),
                           PVDictionary::create({{kJXCameraVcmActuatorId, PVNumber::createSInt64(*id)}}));
    else
        QJMotionPayload::replyConnectionError(*message, JXErrorCalibrationValueMissing);
}

void QJDaemonClient::handleMessageCompassCalibrationData(const MessageRef& message) {
    MutexLock lock(fMutex);
    if (auto data = QJMagnetometerCoexistenceLocal::sanitizedCompassCalibrationData())
        message->sendReply(message->name(), PVDictionary::create({{kJXCompassCalibrationData,
                                                                   PVData::create(std::move(*data))}}));
    else
        QJMotionPayload::replyConnectionError(*message, JXErrorCalibrationValueMissing);
}

// ---- shutdown ----

void QJDaemonClient::releaseFeatureClients() {
    if (fFeatureClients && fFeatureClients->gyroBiasClient)
        QJGyroBiasEstimator::instance().addClient(this, false, nullptr);
    fFeatureClients.reset();
}
