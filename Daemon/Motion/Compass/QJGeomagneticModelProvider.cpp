/*
 * Keeps one current field record up to date from events. Location fixes pass through setLocation
 * and getGeomagneticField, which fill fCurrent and publish it, while the expiry timer, lost
 * authorization and disabled location services lead to invalidateGeomagneticField. Events reach
 * the provider through free functions that get it as their context; the handlers then take the
 * mutex that guards fCurrent, the file update and the choice of model file. A finished download
 * has to pass acceptDownload before a copy of it becomes the model file. The adapter at the end
 * offers one provider per process as a service.
 */
#include "Daemon/Motion/Compass/QJGeomagneticModelProvider.h"

#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/FileDownload/QJFileUpdate.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJPersistentStore.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Daemon/Motion/Compass/QJWorldMagneticModel.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/Utilities/QJServiceLocationProvider.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <cmath>
#include <ctime>

namespace {

namespace LP = QJLocationProvider_Type;
using Type = QJGeomagneticModelProvider_Type;

// __VA_OPT__ adds the comma only when arguments follow, so a message without arguments also
// compiles.
#define GMM_LOG(type, format, ...)                                                                           \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr const char* kFileName = "WMM.dat";
// The download lands beside the accepted copy and replaces it only once it loads.
constexpr const char* kDownloadName = "WMM.dat.download";
constexpr const char* kServerSetting = "CompassGeomagneticModelServer";
constexpr const char* kDefaultServer = "https://gs-loc.veltrix.com";
constexpr const char* kUrlPath = "/wmm/WMM.dat";
// With any other authorization status, a location-unavailable notification withdraws the field.
constexpr int kAuthorizedAlways = 3;
// The one update status onGeomagneticFileUpdated acts on; it ignores the others.
constexpr int kFileUpdated = 2;
constexpr int kMaximumRejectionExponent = 4;

// Makes a directory ready for a file name to be appended: "/a" becomes "/a/" and "/a/" stays as it
// is. An empty string stays empty, since a slash would turn it into the root directory.
std::string withSlash(std::string directory) {
    if (!directory.empty() && directory.back() != '/')
        directory += '/';
    return directory;
}

// Starts from the default server, which therefore stands when there is no settings object. The
// constructor calls this once, so a changed setting has no effect on a provider that already
// exists.
std::string configuredDownloadUrl() {
    std::string server = kDefaultServer;
    if (auto settings = QJDaemonSettings::instance())
        settings->getExact(kServerSetting, server);
    // The path brings its own leading slash, so a configured "host//" is cut to "host" and the
    // result has a single slash at the joint.
    while (!server.empty() && server.back() == '/')
        server.pop_back();
    return server + kUrlPath;
}

// Returns a reference to the static pointer, so beginService can replace the provider by assigning
// through it.
QJGeomagneticModelProviderDaemon*& sharedProvider() {
    static QJGeomagneticModelProviderDaemon* provider = nullptr;
    return provider;
}

} // namespace

// ---- base ----

QJGeomagneticModelProvider::QJGeomagneticModelProvider(const char* name,
                                                       std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier(name, std::move(universe)) {}

// The name is the plain number, so the model notification is called "0".
std::string QJGeomagneticModelProvider::notificationName(Notification n) {
    return std::to_string(int(n));
}

void QJGeomagneticModelProvider::fetchGeomagneticModelData(NotificationData& out) {
    out = NotificationData();
}

// ---- daemon ----

struct QJGeomagneticModelProviderDaemon::Links {
    // Any of these can be null: status and manager when their service is not enabled, location
    // until the first registration, and all three after teardown.
    std::unique_ptr<QJDaemonStatus_Type::Client> status;
    std::unique_ptr<QJClientManager_Type::Client> manager;
    std::unique_ptr<LP::Client> location;
};

namespace {

// The context is the raw this pointer handed over in the constructor or at registration. Nothing
// here keeps the provider alive, so teardown must release the clients before the object goes away.
QJGeomagneticModelProviderDaemon* providerFrom(void* context) {
    return static_cast<QJGeomagneticModelProviderDaemon*>(context);
}
void onFileUpdated(QJFileUpdate*, QJFileUpdate::UpdateStatus status, void* context) {
    // The entry is a local declared ahead of the handler call, so it exists for as long as the
    // handler runs. The three functions below follow the same pattern.
    QJNotificationEntry entry("QJGeomagneticModelProviderDaemon::onGeomagneticFileUpdated",
                              *providerFrom(context)->universe()->silo(), context);
    providerFrom(context)->onGeomagneticFileUpdated(status);
}
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData&,
              void* context) {
    QJNotificationEntry entry("QJGeomagneticModelProviderDaemon::onStatusNotification",
                              *providerFrom(context)->universe()->silo(), context);
    providerFrom(context)->onStatusNotification(n);
}
void onManager(int, const QJClientManager_Type::Notification& n,
               const QJClientManager_Type::NotificationData& d, void* context) {
    QJNotificationEntry entry("QJGeomagneticModelProviderDaemon::onClientNotification",
                              *providerFrom(context)->universe()->silo(), context);
    providerFrom(context)->onClientNotification(n, d.second);
}
void onLocation(int, const LP::Notification& n, const LP::NotificationData& d, void* context) {
    QJNotificationEntry entry("QJGeomagneticModelProviderDaemon::onLocationNotification",
                              *providerFrom(context)->universe()->silo(), context);
    providerFrom(context)->onLocationNotification(n, d.location);
}

} // namespace

QJGeomagneticModelProviderDaemon::QJGeomagneticModelProviderDaemon(
    std::shared_ptr<QJIntersiloUniverse> universe)
    : QJGeomagneticModelProviderDaemon(std::move(universe), Paths()) {}

// The file update, location provider and timer are created before any client is registered, so a
// notification finds them ready. The location client is left for registerForNotificationInternal.
QJGeomagneticModelProviderDaemon::QJGeomagneticModelProviderDaemon(
    std::shared_ptr<QJIntersiloUniverse> universe, Paths paths)
    : QJGeomagneticModelProvider("QJGeomagneticModelProvider", std::move(universe)),
      fLinks(std::make_unique<Links>()), fDownloadUrl(configuredDownloadUrl()) {
    const auto& u = this->universe();
    fFileUpdate = std::make_unique<QJFileUpdate>(u, &onFileUpdated, this);
    fLocationProvider = std::make_shared<QJServiceLocationProvider>("CompassCalibration", u);
    fExpiryTimer = u->silo()->newTimer();

    const std::string store = withSlash(
        paths.storeDirectory.empty() ? QJPersistentStore::getMutableStorePath(kQJPersistentStoreTypeDefault)
                                     : paths.storeDirectory);
    fAcceptedPath = store + kFileName;
    const std::string installed =
        paths.installed.empty() ? PVResources::path(std::string("Motion/") + kFileName) : paths.installed;
    // An accepted download wins over the installed copy. Only its existence is tested here;
    // acceptDownload checked its content before putting it in place.
    fModelPath = QJCommonFileExists(fAcceptedPath.c_str()) ? fAcceptedPath : installed;
    // A failure is logged and construction goes on: the provider still works with the model file
    // it has. The same period is passed for both arguments of the update rate.
    if (!fFileUpdate->setUpdateSource(fDownloadUrl, store + kDownloadName, kDownloadTimeout) ||
        !fFileUpdate->setUpdateRate(kUpdatePeriod, kUpdatePeriod))
        GMM_LOG(kPVLogTypeError, "could not setup geomagnetic file download from %s", fDownloadUrl.c_str());
    // The path is set through a free function without an object, so it is shared by all users of
    // the model in the process.
    QJGeomagneticModelSetDataFilePath(fModelPath.c_str());

    const auto& vendor = u->vendor();
    // A universe can lack a vendor or have these services switched off; the provider then runs
    // without sleep and wake handling, or without the location services switch.
    if (vendor && vendor->isServiceEnabled("QJDaemonStatus")) {
        fLinks->status = QJDaemonStatus_Type::Client::create(&onStatus, this, u);
        fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationSleep);
        fLinks->status->registerForNotification(QJDaemonStatus_Type::kNotificationWake);
    }
    if (vendor && vendor->isServiceEnabled("QJClientManager")) {
        fLinks->manager =
            QJClientManager_Type::Client::create("QJGeomagneticModelProvider", &onManager, this, u);
        fLinks->manager->registerForNotification(
            QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    }
    fExpiryTimer->setHandler([this] {
        // invalidateGeomagneticField expects the mutex to be held, and the timer handler does not
        // come through one of the notification handlers that take it.
        MutexLock lock(mutex());
        invalidateGeomagneticField();
    });
}

QJGeomagneticModelProviderDaemon::~QJGeomagneticModelProviderDaemon() {
    teardown();
}

// The base class shuts down first, then the provider's own links go. The destructor calls teardown
// too, which does nothing the second time.
void QJGeomagneticModelProviderDaemon::shutdown() {
    QJGeomagneticModelProvider::shutdown();
    teardown();
}

void QJGeomagneticModelProviderDaemon::teardown() {
    MutexLock lock(mutex());
    if (fTornDown)
        return;
    fTornDown = true;
    // The clients go first, so that no new event arrives through them while the timer and the
    // download are being stopped.
    fLinks->location.reset();
    fLinks->manager.reset();
    fLinks->status.reset();
    if (fExpiryTimer)
        fExpiryTimer->invalidate();
    // From here on the timer is null, which is why the other methods test it before use. The file
    // update is only cancelled and the object stays.
    fExpiryTimer.reset();
    if (fFileUpdate)
        fFileUpdate->cancelUpdate();
}

// Reports kQJTimerNever after teardown, the same value invalidateGeomagneticField gives an idle
// timer.
double QJGeomagneticModelProviderDaemon::expiryFireTime() const {
    return fExpiryTimer ? fExpiryTimer->nextFireTime() : kQJTimerNever;
}

bool QJGeomagneticModelProviderDaemon::registerForNotificationInternal(Notification n) {
    GMM_LOG(kPVLogTypeDefault, "Client requested notification %d", int(n));
    // Without this check a late registration would create a new location client after teardown had
    // released the old one. It still reports success.
    if (fTornDown)
        return true;
    // Created at the first registration of any kind and then kept, so that later calls only add
    // notifications to it.
    if (!fLinks->location) {
        fLinks->location = std::make_unique<LP::Client>(*fLocationProvider, universe(), &onLocation, this);
        fLinks->location->registerForNotification(LP::kNotificationLocationUnavailable);
    }
    // Only a client of the model notification makes the provider follow fixes; the unavailable
    // notification above is registered in every case.
    if (n == Type::kNotificationModel) {
        fLinks->location->registerForNotification(LP::kNotificationLocationBystander);
        fSpectating = true;
        GMM_LOG(kPVLogTypeDefault, "registered as location spectator to compute geomagnetic data");
    }
    return true;
}

// Undoes the spectating but keeps the location client, so a later registration only has to add the
// bystander notification again. It is also called directly when the device goes to sleep.
bool QJGeomagneticModelProviderDaemon::unregisterForNotificationInternal(Notification n) {
    if (n != Type::kNotificationModel)
        return true;
    if (fLinks->location && fSpectating)
        fLinks->location->unregisterForNotification(LP::kNotificationLocationBystander);
    fSpectating = false;
    if (fFileUpdate)
        fFileUpdate->cancelUpdate();
    return true;
}

// Copies the record under the mutex, so the caller never sees a half-updated field.
void QJGeomagneticModelProviderDaemon::fetchGeomagneticModelData(NotificationData& out) {
    MutexLock lock(mutex());
    out = fCurrent;
}

void QJGeomagneticModelProviderDaemon::onLocationNotification(int notification,
                                                              const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    switch (notification) {
    case LP::kNotificationLocation:
    case LP::kNotificationLocationBystander:
        setLocation(location);
        GMM_LOG(kPVLogTypeDebug, "Set location");
        break;
    case LP::kNotificationLocationUnavailable:
        // While the service is always authorised, a gap in location keeps the last field, which
        // then ends with the expiry timer at the latest.
        if (fLocationProvider->authorizationStatus() != kAuthorizedAlways)
            invalidateGeomagneticField();
        break;
    default:
        break;
    }
}

// Filters a fix in three steps: drop it if stale, drop it if the current field is recent enough,
// then compute. Only a successful computation publishes the field and restarts the expiry timer.
void QJGeomagneticModelProviderDaemon::setLocation(const QJDaemonLocation& location) {
    const double now = PVAbsoluteTimeGetCurrent();
    const double latitude = location.coordinate.latitude, longitude = location.coordinate.longitude;
    const double altitude = location.altitude, timestamp = location.timestamp;
    // A fix is stale with a negative accuracy, with location services not on, or too long after
    // its lifespan. Taken at 1000 s with a lifespan of 60 s, it is refused once now passes 10060
    // s. A negative lifespan skips the age test.
    const bool stale = location.horizontalAccuracy < 0 ||
                       (location.lifespan >= 0 && now > timestamp + location.lifespan + kStaleAllowance) ||
                       QJCommonGetLocationServicesEnabled() != 1;
    if (stale) {
        GMM_LOG(kPVLogTypeDefault,
                "#Warning geomagnetic provider received a stale location <%{private}+.8f,%{private}+.8f,"
                "%{private}+.3f> @ %.3f",
                latitude, longitude, altitude, timestamp);
        return;
    }
    // The age is that of the fix behind the field, taken as an absolute difference so that a
    // timestamp ahead of the clock counts as well. A field from a fix at 1000 s is kept at 5000 s
    // and recomputed at 5500 s. A withdrawn field, timestamp -1, never blocks a new one.
    if (fCurrent.timestamp >= 0 && std::fabs(fCurrent.timestamp - now) < kRecomputeAge)
        return;
    if (!getGeomagneticField(location)) {
        GMM_LOG(kPVLogTypeDefault,
                "#Warning no geomagnetic information available for <%{private}+.8f,%{private}+.8f,"
                "%{private}+.3f>",
                latitude, longitude, altitude);
        return;
    }
    GMM_LOG(kPVLogTypeDefault,
            "geomagnetic information calculated for <%{private}+.8f,%{private}+.8f,%{private}+.3f> @ %.3f, "
            "declination %f inclination %f will expire @ %.3f",
            latitude, longitude, altitude, timestamp, fCurrent.declination, fCurrent.inclination,
            timestamp + kFieldLifetime);
    GMM_LOG(kPVLogTypeDefault,
            "Type,%s,lat,%{private}+.8f,long,%{private}+.8f,alt,%{private}+.3f,x,%.3f,y,%.3f,z,%.3f,m,%.3f,h,"
            "%.3f,dec,%+.3f,inc,%+.3f,",
            "Compass-Geomagnetic", latitude, longitude, altitude, fCurrent.x, fCurrent.y, fCurrent.z,
            fCurrent.magnitude, fCurrent.horizontal, fCurrent.declination, fCurrent.inclination);
    notifyClientsWithData(Type::kNotificationModel, fCurrent, true);
    // Each new field moves the expiry out again, so the timer fires only after 9000 s without a
    // successful computation.
    if (fExpiryTimer)
        fExpiryTimer->setNextFireAfterDelay(kFieldLifetime);
}

// Adds the day's share of the year to the year: 1 July 2025 is day 182 of 365, which gives about
// 2025.4986. The result is 0 if the local time can't be determined.
float QJGeomagneticModelProviderDaemon::decimalYear(double absoluteTime) {
    // Absolute time counts from the start of 2001 and time_t from 1970; the constant is the number
    // of seconds between them. Rounding down with floor also treats times before 1970 evenly.
    const time_t unix = time_t(std::floor(absoluteTime + 978307200.0));
    struct tm local = {};
    if (!localtime_r(&unix, &local))
        return 0;
    const int year = local.tm_year + 1900;
    const float days = year % 4 == 0 ? 366.0f : 365.0f;
    // tm_yday starts at 0 for 1 January, hence the 1 added to it.
    return float(year) + float(local.tm_yday + 1) / days;
}

// Computes into a local record and copies it to fCurrent only on success, so a failure leaves the
// previous field and its timestamp untouched.
bool QJGeomagneticModelProviderDaemon::getGeomagneticField(const QJDaemonLocation& location) {
    const float year = decimalYear(location.timestamp);
    GeomagneticData data;
    if (declinationCalc(float(location.coordinate.latitude), float(location.coordinate.longitude),
                        float(location.altitude), year, &data) != 0) {
        // A calculation can fail for a place or date while the file is fine; only a file error
        // moves the download deadline to now.
        if (QJGeomagneticModelGetFileError()) {
            GMM_LOG(kPVLogTypeDefault, "geomagnetic file corrupt or expired, downloading new file now");
            if (fFileUpdate)
                fFileUpdate->setDownloadDeadline(PVAbsoluteTimeGetCurrent());
        }
        GMM_LOG(kPVLogTypeDefault, "declination calculation failed @ %{public}lf (%{public}f)",
                location.timestamp, double(year));
        return false;
    }
    // The axes are x north, y east and z down.
    fCurrent.x = data.north;
    fCurrent.y = data.east;
    fCurrent.z = data.down;
    fCurrent.magnitude = data.total;
    fCurrent.horizontal = data.horizontal;
    fCurrent.declination = data.declination;
    fCurrent.inclination = data.inclination;
    // Stores the time of the fix, not of the calculation, because setLocation measures the
    // recompute age from it.
    fCurrent.timestamp = location.timestamp;
    return true;
}

void QJGeomagneticModelProviderDaemon::invalidateGeomagneticField() {
    // A negative timestamp means the field is already withdrawn, so repeated calls don't notify
    // the clients again.
    if (fCurrent.timestamp < 0)
        return;
    // The timer may still be armed for the field being withdrawn; stopped here, it can't fire for
    // a field that is gone.
    if (fExpiryTimer)
        fExpiryTimer->setNextFireTime(kQJTimerNever);
    fCurrent = NotificationData();
    GMM_LOG(kPVLogTypeDefault, "Geomagnetic model data invalidated. Sending notification with timestamp %f",
            fCurrent.timestamp);
    // Clients get the withdrawal as an ordinary model notification and have to recognise it by the
    // negative timestamp.
    notifyClientsWithData(Type::kNotificationModel, fCurrent, true);
}

void QJGeomagneticModelProviderDaemon::onStatusNotification(int notification) {
    MutexLock lock(mutex());
    if (notification == QJDaemonStatus_Type::kNotificationSleep) {
        // Only the internal step is called, which leaves the clients' registrations in place; the
        // wake branch looks them up to decide whether to follow fixes again.
        unregisterForNotificationInternal(Type::kNotificationModel);
    } else if (notification == QJDaemonStatus_Type::kNotificationWake) {
        auto* registrations = registrationsFor(Type::kNotificationModel);
        if (registrations && !registrations->empty())
            registerForNotificationInternal(Type::kNotificationModel);
    }
}

void QJGeomagneticModelProviderDaemon::onClientNotification(int notification, int locationServicesState) {
    MutexLock lock(mutex());
    if (notification != QJClientManager_Type::kNotificationLocationServicesEnabledStatus || !fFileUpdate)
        return;
    // Only state 1 counts as enabled; every other value withdraws the field and stops the
    // downloads.
    if (locationServicesState == 1) {
        // Sets the period again because the disabled branch below cancels the update.
        if (!fFileUpdate->setUpdateRate(kUpdatePeriod, kUpdatePeriod))
            GMM_LOG(kPVLogTypeError, "could not setup geomagnetic file download from %{public}s",
                    fDownloadUrl.c_str());
        if (QJGeomagneticModelGetFileError()) {
            GMM_LOG(kPVLogTypeDefault, "geomagnetic file corrupt or expired, downloading new file now");
            fFileUpdate->setDownloadDeadline(PVAbsoluteTimeGetCurrent());
        }
        return;
    }
    GMM_LOG(kPVLogTypeDefault, "location services is now disabled; invalidating geomagnetic field data");
    invalidateGeomagneticField();
    fFileUpdate->cancelUpdate();
}

void QJGeomagneticModelProviderDaemon::onGeomagneticFileUpdated(int event) {
    MutexLock lock(mutex());
    if (event != kFileUpdated || !fFileUpdate)
        return;
    const std::string downloaded = fFileUpdate->getDownloadDestination();
    if (acceptDownload(downloaded)) {
        // A success clears the count, so the next rejection starts again with the shortest wait.
        fRejectedDownloads = 0;
        return;
    }
    // The old model stays; the next try waits as a failed download would, longer each time.
    ++fRejectedDownloads;
    // The first rejection asks for step 2, the second for step 3, with 10 s as the base and the
    // exponent capped at 4.
    const double delay =
        QJCommonGetExponentialBackoff(fRejectedDownloads + 1, 10.0, kMaximumRejectionExponent);
    fFileUpdate->setRetryNotBefore(PVAbsoluteTimeGetCurrent() + delay);
    GMM_LOG(kPVLogTypeError,
            "downloaded geomagnetic file %{public}s rejected; keeping %{public}s, next try after %.0f s",
            downloaded.c_str(), fModelPath.c_str(), delay);
}

// Points the model at the new file for a trial and must leave it on a good path however it ends:
// the accepted copy on success, the former fModelPath otherwise. The caller holds the mutex, so no
// fix is computed from the file on trial.
bool QJGeomagneticModelProviderDaemon::acceptDownload(const std::string& downloaded) {
    // A download is outside input: it must load and cover today before the model reads it.
    QJGeomagneticModelSetDataFilePath(downloaded.c_str());
    GeomagneticData probe;
    // Any place serves for the probe, since what matters is that the file loads and covers today's
    // date; a result of 0 means success.
    const bool usable = declinationCalc(0, 0, 0, decimalYear(PVAbsoluteTimeGetCurrent()), &probe) == 0;
    if (usable) {
        // Copying to a temporary name first means an interrupted copy never leaves a partial file
        // at the accepted path, which the constructor would pick at the next start.
        const std::string temporary = fAcceptedPath + ".temp";
        if (QJCommonCopyFile(downloaded.c_str(), temporary.c_str()) &&
            QJCommonRenameFile(temporary.c_str(), fAcceptedPath.c_str())) {
            fModelPath = fAcceptedPath;
            QJGeomagneticModelSetDataFilePath(fModelPath.c_str());
            GMM_LOG(kPVLogTypeDefault, "geomagnetic file updated, now reading %{public}s",
                    fModelPath.c_str());
            return true;
        }
        GMM_LOG(kPVLogTypeError, "could not put the downloaded geomagnetic file in place at %{public}s",
                fAcceptedPath.c_str());
    }
    // Reached both when the probe fails and when the copy or rename fails; without it the model
    // would go on reading the rejected download.
    QJGeomagneticModelSetDataFilePath(fModelPath.c_str());
    return false;
}

// ---- service ----

QJGeomagneticModelProviderVantagedAdapter::QJGeomagneticModelProviderVantagedAdapter()
    : QJNotifierServiceAdapter(&QJGeomagneticModelProviderProtocol::protocolDescriptor(),
                               &QJGeomagneticModelProviderClientProtocol::protocolDescriptor()) {}

QJSiloRef QJGeomagneticModelProviderVantagedAdapter::getSilo() {
    // Created at the first call and then shared by all adapters of the process.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJGeomagneticModelProviderSilo");
    return sSilo;
}

void QJGeomagneticModelProviderVantagedAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJGeomagneticModelProviderVantagedAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJGeomagneticModelProviderVantagedAdapter>(
        "QJGeomagneticModelProviderVantagedAdapter");
}

// One provider for the process; one ended with its vendor (a test's) is replaced.
void QJGeomagneticModelProviderVantagedAdapter::beginService() {
    QJGeomagneticModelProviderDaemon*& provider = sharedProvider();
    // Teardown can't be undone, so a provider that was shut down is of no further use and a new
    // one takes its place.
    if (!provider || provider->isShutdown())
        provider = new QJGeomagneticModelProviderDaemon(universe());
    setAdaptedNotifier(provider);
    PV_ASSERT(nullptr != notifier());
}

// Shuts down the provider that the whole process shares, not just this adapter's link to it; the
// next beginService then creates another.
void QJGeomagneticModelProviderVantagedAdapter::endService() {
    if (QJGeomagneticModelProvider* provider = adaptee())
        provider->shutdown();
}

QJGeomagneticModelProvider* QJGeomagneticModelProviderVantagedAdapter::adaptee() const {
    // The cast relies on beginService, which sets nothing but a geomagnetic provider as the
    // notifier.
    return static_cast<QJGeomagneticModelProvider*>(notifier());
}

// Runs the block directly, before returning. An empty block or a missing provider makes it a
// no-op.
void QJGeomagneticModelProviderVantagedAdapter::doAsyncOnGeomagneticModelProvider(
    QJGeomagneticModelProviderBlock block) {
    if (block && adaptee())
        block(*adaptee());
}

void QJGeomagneticModelProviderVantagedAdapter::doAsyncOnGeomagneticModelProviderWithReply(
    QJGeomagneticModelProviderBlock block, QJReply<void()> reply) {
    // The block has finished by the time the reply is sent, and the reply goes out even if there
    // was no provider to run it on.
    doAsyncOnGeomagneticModelProvider(std::move(block));
    if (reply)
        reply();
}

// The result is true whether or not the block ran, so it says nothing about the provider.
bool QJGeomagneticModelProviderVantagedAdapter::syncgetDoSyncOnGeomagneticModelProvider(
    QJGeomagneticModelProviderBlock block) {
    doAsyncOnGeomagneticModelProvider(std::move(block));
    return true;
}

void QJGeomagneticModelProviderVantagedAdapter::fetchGeomagneticModelData(QJGeomagneticModelDataBlock block) {
    if (!block)
        return;
    // Starts as the default record, so without a provider the block is still called and sees a
    // withdrawn field.
    QJGeomagneticModelProvider_Type::NotificationData data;
    if (QJGeomagneticModelProvider* provider = adaptee())
        provider->fetchGeomagneticModelData(data);
    block(data);
}
