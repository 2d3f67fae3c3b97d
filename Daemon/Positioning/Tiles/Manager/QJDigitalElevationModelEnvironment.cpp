/*
 * Links an elevation model to daemon services and carries their events back to it. The updater and
 * the two notification clients get the address of one shared model pointer, not the model, so
 * clearing that pointer silences all three callbacks at once. The updater exists from
 * construction, while the clients come with attach(), which must therefore run before
 * notifications can arrive. In the other direction each tile or Wi-Fi query looks up its service
 * proxy anew, and a missing proxy is answered as a plain failure.
 */
#include "Daemon/Positioning/Tiles/Manager/QJDigitalElevationModelEnvironment.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManager.h"
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerProtocol.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {
constexpr double kAvailabilityRate = 3628800;     // 42 days
constexpr double kAvailabilityWifiRate = 3628799; // and a second less on Wi-Fi
constexpr double kAvailabilityTimeout = 20;

// The context is the address of the model pointer in Links. It is null before attach() and once
// destruction has begun, and an outcome that arrives then is dropped.
void onUpdated(QJFileUpdate*, QJFileUpdate::UpdateStatus status, void* context) {
    if (auto* model = *static_cast<QJDigitalElevationModel**>(context))
        model->onAvlFileUpdated(int32_t(status));
}
// There is no filter on the notification here, because attach() registers this client for a single
// one; a further registration would reach the model as well.
void onClientManager(int, const QJClientManager_Type::Notification& n,
                     const QJClientManager_Type::NotificationData& d, void* context) {
    if (auto* model = *static_cast<QJDigitalElevationModel**>(context))
        model->onManagerNotification(int32_t(n), d.second);
}
void onBasalt(int, const QJBasaltNotifier_Type::Notification& n,
              const QJBasaltNotifier_Type::NotificationData&, void* context) {
    auto* model = *static_cast<QJDigitalElevationModel**>(context);
    if (model && n == QJBasaltNotifier_Type::kDaemonSettingsChanged)
        model->onDaemonSettingsChanged();
}
} // namespace

// Kept on the heap behind a unique_ptr, so the address of model that the callbacks hold stays the
// same for as long as the environment lives.
struct QJDigitalElevationModelEnvironment::Links {
    QJDigitalElevationModel* model = nullptr;
    std::unique_ptr<QJFileUpdate> update;
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<QJBasaltNotifier_Type::Client> settings;
};

QJDigitalElevationModelEnvironment::QJDigitalElevationModelEnvironment(
    std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)), fLinks(std::make_unique<Links>()) {
    fLinks->update = std::make_unique<QJFileUpdate>(fUniverse, &onUpdated, &fLinks->model);
    fLinks->update->setDownloadViaCompanion(true);
}

QJDigitalElevationModelEnvironment::~QJDigitalElevationModelEnvironment() {
    // The pointer is cleared before the clients go, so a callback during the teardown finds no
    // model. The updater is destroyed after this body, together with fLinks, and also sees null;
    // the universe, declared earlier, outlives it.
    fLinks->model = nullptr;
    fLinks->clientManager.reset();
    fLinks->settings.reset();
}

std::unique_ptr<QJDigitalElevationModel>
QJDigitalElevationModelEnvironment::createModel(std::shared_ptr<QJIntersiloUniverse> universe) {
    auto environment = std::make_unique<QJDigitalElevationModelEnvironment>(std::move(universe));
    // The model needs its environment to be built, and the environment needs the finished model to
    // attach to. The raw pointer bridges the two steps and stays valid after the move because the
    // model now owns the environment.
    auto* raw = environment.get();
    auto model = std::make_unique<QJDigitalElevationModel>(std::move(environment),
                                                           QJTilesManager::getDefaultDEMTilesServerUrl());
    raw->attach(model.get());
    return model;
}

QJDigitalElevationModel::Fix QJDigitalElevationModelEnvironment::fixFor(const QJDaemonLocation& location) {
    QJDigitalElevationModel::Fix fix;
    fix.latitude = location.coordinate.latitude;
    fix.longitude = location.coordinate.longitude;
    fix.horizontalAccuracy = location.horizontalAccuracy;
    fix.speed = location.speed;
    fix.course = location.course;
    fix.timestamp = location.timestamp;
    return fix;
}

void QJDigitalElevationModelEnvironment::attach(QJDigitalElevationModel* model) {
    // Set before the clients are created, so that a notification delivered during registration
    // already finds the model.
    fLinks->model = model;
    fLinks->clientManager = QJClientManager_Type::Client::create(&onClientManager, &fLinks->model, fUniverse);
    fLinks->clientManager->registerForNotification(
        QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    fLinks->settings = QJBasaltNotifier_Type::Client::create(&onBasalt, &fLinks->model, fUniverse);
    fLinks->settings->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
}

// Without the tiles manager's proxy this returns false and leaves both outputs untouched. With it
// they are written even when no tile was found, so a caller must look at the result first.
bool QJDigitalElevationModelEnvironment::tileFilePath(double latitude, double longitude, std::string& path,
                                                      bool& isFileAccessible) {
    auto manager = fUniverse->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager");
    if (!manager)
        return false;
    const QJTilesManagerTileFilePath answer =
        manager->syncgetTileFilePath(QJTilesManager_Type::DEM, latitude, longitude);
    path = answer.path;
    isFileAccessible = answer.isFileAccessible;
    return answer.found;
}

bool QJDigitalElevationModelEnvironment::deleteTileFile(const std::string& path) {
    auto manager = fUniverse->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager");
    // False means either that the manager could not be reached or that it did not delete the file.
    return manager && manager->syncgetDeleteTileFile(QJTilesManager_Type::DEM, path);
}

void QJDigitalElevationModelEnvironment::requestTileDownload(double latitude, double longitude,
                                                             const QJTileFileDownloadDetails& details) {
    // Without a proxy the request is dropped without a trace, and the caller gets no sign of it.
    if (auto manager = fUniverse->vendor()->proxyForService<QJTilesManagerProtocol>("QJTilesManager"))
        manager->requestTileDownloadByType(QJTilesManager_Type::DEM, latitude, longitude, ~uint64_t(0),
                                           details);
}

bool QJDigitalElevationModelEnvironment::isWifiAssociated() {
    auto wifi = fUniverse->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    // An unreachable Wi-Fi service counts as not associated.
    return wifi && wifi->syncgetIsAssociated();
}

double QJDigitalElevationModelEnvironment::now() {
    return PVAbsoluteTimeGetCurrent();
}

double QJDigitalElevationModelEnvironment::continuousTime() {
    return QJCommonGetMachContinuousTimeSeconds();
}

// Source, rate and deadline are set in this order, and the first refusal ends the sequence: the
// deadline is set only when the other two were accepted. Only a refused source is logged.
bool QJDigitalElevationModelEnvironment::scheduleAvailabilityDownload(const std::string& url,
                                                                      const std::string& destination,
                                                                      double deadline) {
    QJFileUpdate& update = *fLinks->update;
    if (!update.setUpdateSource(url, destination, kAvailabilityTimeout)) {
        TILE_DEFAULT("#Warning,DEM,could not setUpdateSource AVL file updater");
        return false;
    }
    if (!update.setUpdateRate(kAvailabilityRate, kAvailabilityWifiRate))
        return false;
    update.setDownloadDeadline(deadline);
    return true;
}

void QJDigitalElevationModelEnvironment::cancelAvailabilityDownload() {
    fLinks->update->cancelUpdate();
}
