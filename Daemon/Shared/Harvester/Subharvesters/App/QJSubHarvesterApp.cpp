#include "Daemon/Shared/Harvester/Subharvesters/App/QJSubHarvesterApp.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Core/Utilities/QJQuinceSigner.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitorProtocol.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/Signing/QJHarvestSignedUpload.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJCallbackDropNullDelegate.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include <cmath>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

QJRoutineLocation routineLocation(const QJDaemonLocation& l) {
    QJRoutineLocation r;
    const QJClientLocationCoordinate c = l.coordinate;
    r.latitude = c.latitude;
    r.longitude = c.longitude;
    return r;
}

} // namespace

// --- the External -----------------------------------------------------------------------------------------

QJSubHarvesterAppExternal::QJSubHarvesterAppExternal(std::shared_ptr<QJIntersiloUniverse> universe,
                                                     std::shared_ptr<QJIntersiloProxyDelegateProtocol> delegate)
    : fUniverse(std::move(universe)), fDelegate(delegate) {
    if (!delegate) {
        // The External's own reply delegate, where no service object is given.
        auto own = std::make_shared<QJCallbackDropNullDelegate>();
        own->setValid(true);
        fOwnDelegate = own;
        fDelegate = fOwnDelegate;
    }
}

// A proxy routes a reply only to a registered delegate: without one, the first query ended the process.
std::shared_ptr<QJRoutineMonitorProtocol> QJSubHarvesterAppExternal::routineMonitor() {
    if (!fRoutineMonitorAsked && fUniverse) {
        fRoutineMonitorAsked = true;
        fRoutineMonitor = fUniverse->vendor()->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
        auto delegate = fDelegate.lock();
        if (fRoutineMonitor && delegate) {
            fRoutineMonitor->registerDelegate(delegate, fUniverse->silo());
            fRoutineMonitor->setDelegateEntityName("QJSubHarvesterAppExternal");
        } else {
            fRoutineMonitor.reset(); // no one to route an answer to: the fallback answers
        }
    }
    return fRoutineMonitor;
}

QJSubHarvesterAppExternal::~QJSubHarvesterAppExternal() {
    *fAlive = false;
    fClient.reset();
}

bool QJSubHarvesterAppExternal::getMaxHarvestApps(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestApps", out);
}

void QJSubHarvesterAppExternal::setupClients(QJSubHarvesterApp* receiver) {
    fReceiver = receiver;
    if (!fUniverse)
        return;
    fClient = QJAppMonitor_Type::Client::create(
        [](int, const QJAppMonitor_Type::Notification& n, const QJAppMonitor_Type::NotificationData& data,
           void* context) {
            auto* self = static_cast<QJSubHarvesterAppExternal*>(context);
            PVLOG_DEBUG(harvesterLog(),
                        "{\"msg%{public}.0s\":\"QJSubHarvesterAppExternal::onAppNotification\", \"event\":%{public}d, "
                        "\"this\":\"%{public}p\"}",
                        "", int(n), self);
            if (self->fReceiver)
                self->fReceiver->onAppNotification(n, data);
        },
        this, fUniverse);
}

void QJSubHarvesterAppExternal::teardownClients() {
    fClient.reset();
    fReceiver = nullptr;
}

void QJSubHarvesterAppExternal::registerForAppNotification(QJAppMonitor_Type::Notification n) {
    if (fClient)
        fClient->registerForNotification(n);
}

void QJSubHarvesterAppExternal::unregisterForAppNotification(QJAppMonitor_Type::Notification n) {
    if (fClient)
        fClient->unregisterForNotification(n);
}

QJAppMonitor_Type::AppType QJSubHarvesterAppExternal::getAppType(const std::string& bundleId) {
    if (!fAppMonitor && fUniverse)
        fAppMonitor = fUniverse->vendor()->proxyForService<QJAppMonitorProtocol>("QJAppMonitor");
    // Without the monitor no type is known.
    return fAppMonitor ? fAppMonitor->syncgetAppType(bundleId) : QJAppMonitor_Type::kAppTypeUnknown;
}

bool QJSubHarvesterAppExternal::isPlugin(const std::string& bundleId) {
    return QJAppMonitor::isPlugin(bundleId);
}

void QJSubHarvesterAppExternal::fetchRoutineMode(const QJDaemonLocation& location, std::function<void(int)> reply) {
    auto routine = routineMonitor();
    if (!routine) {
        reply(-1);
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    routine->fetchRoutineModeFromLocationWithReply(
        routineLocation(location), QJReply<void(int32_t, std::string)>([alive, reply](int32_t mode, std::string) {
            if (alive.expired())
                return;
            reply(mode);
        }));
}

void QJSubHarvesterAppExternal::fetchLocationOfInterestType(const QJDaemonLocation& location,
                                                            std::function<void(int)> reply) {
    auto routine = routineMonitor();
    if (!routine) {
        reply(-1);
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    routine->fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        200, routineLocation(location),
        QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
            [alive, reply](QJRoutineLocationsOfInterest places, std::string) {
                if (alive.expired())
                    return;
                reply(!places.empty() && places.front().type == 1 ? 1 : -1);
            }));
}

// --- the collector ----------------------------------------------------------------------------------------

const QJHarvestRule& QJSubHarvesterApp::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kApp);
}

QJSubHarvesterApp::QJSubHarvesterApp(std::shared_ptr<QJIntersiloUniverse> universe,
                                     std::shared_ptr<QJAppHarvestInterface::External> external,
                                     std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
                                     std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
                                     std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
                                     QJHNetworkController* networkController, QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierApp, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController,
                     defaultRule()),
      fExternal(std::move(external)) {
    int max = 0;
    if (fExternal && fExternal->getMaxHarvestApps(max))
        fMaxApps = max;
    if (fExternal)
        fExternal->setupClients(this);
    if (fRequestStore)
        fStore = fRequestStore->classifyingStoreForHarvester(kQJSubHarvesterIdentifierApp);
}

QJSubHarvesterApp::~QJSubHarvesterApp() {
    *fAlive = false;
    if (fExternal)
        fExternal->teardownClients();
}

void QJSubHarvesterApp::applyHarvestRules(const QJNameValuePair& rules) {
    applyHarvestRulesWithKey(rules, QJHarvestRuleKey::kApp, defaultRule());
}

bool QJSubHarvesterApp::isSupported() {
    const int providers = fController->getProviders();
    return (providers & (1 << 1)) || (providers & (1 << 3));
}

bool QJSubHarvesterApp::registerForNotifications() {
    if (fExternal) {
        fExternal->registerForAppNotification(QJAppMonitor_Type::kNotificationRegistered);
        fExternal->registerForAppNotification(QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime);
    }
    fController->registerForNotification(fIdentifier, kQJHarvestLocation);
    fController->registerForNotification(fIdentifier, kQJHarvestAppSageAuthorization);
    return true;
}

void QJSubHarvesterApp::unregisterForNotifications() {
    if (fExternal) {
        fExternal->unregisterForAppNotification(QJAppMonitor_Type::kNotificationRegistered);
        fExternal->unregisterForAppNotification(QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime);
    }
    fController->unregisterForNotification(fIdentifier, kQJHarvestLocation);
    fController->unregisterForNotification(fIdentifier, kQJHarvestAppSageAuthorization);
    fLeechedLocation = QJDaemonLocation{};
    fAppLocations.clear();
}

void QJSubHarvesterApp::shutdown() {
    fQuerying = false;
    if (fExternal)
        fExternal->teardownClients();
    fAppLocations.clear();
}

uint32_t QJSubHarvesterApp::getPointCount() {
    return fStore ? fStore->count() : 0;
}

void QJSubHarvesterApp::prunePoints() {
    if (fStore)
        fStore->pruneSecondaryDataSince(fController->getCurrentTime() - getMaxHarvestAge());
}

void QJSubHarvesterApp::clearPoints() {
    // Through the collector's own archives, so that their counts follow (the store's short-lived
    // archive objects would leave them stale: a cleared collector would still report its points).
    if (fStore)
        for (const auto& archive : fStore->archives())
            archive->eraseAllData();
    // The remembered events and the held fix were collected before the clear too: kept, the next harvest
    // would store them, or pair a later event with the fix, after it.
    fAppLocations.clear();
    fLeechedLocation = QJDaemonLocation{};
}

bool QJSubHarvesterApp::isAppSageAuthorized() {
    return !fController->isStoreDemoMode() && fAuthorizationStatus == 3;
}

void QJSubHarvesterApp::onAppSageAuthorizationNotification(int, int status, const void*) {
    fAuthorizationStatus = status;
}

void QJSubHarvesterApp::onLocationNotification(int, int notification, const void* data) {
    if ((notification != 0 && notification != 5) || !data)
        return;
    const QJDaemonLocation location = static_cast<const QJLocationProvider_Type::NotificationData*>(data)->location;
    if (shouldIgnoreLocation(location))
        return;
    fLeechedLocation = location;
    harvestApps();
}

bool QJSubHarvesterApp::shouldIgnoreLocation(const QJDaemonLocation& l) {
    const QJClientLocationCoordinate c = l.coordinate;
    const double accuracy = l.horizontalAccuracy;
    if (accuracy > kMaxAccuracy) {
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"ignoring since accuracy is too large\", \"lat\":%{private}.08f, "
                    "\"lon\":%{private}.08f, \"horizontalAccuracy\":%{private}f}",
                    "", c.latitude, c.longitude, accuracy);
        return true;
    }
    const double previous = fLeechedLocation.horizontalAccuracy;
    const double age = fController->getCurrentTime() - fLeechedLocation.timestamp;
    if (previous >= 0 && previous <= 0.5 * accuracy && age < kPreviousFixFreshness) {
        const QJClientLocationCoordinate o = fLeechedLocation.coordinate;
        PVLOG_DEBUG(harvesterLog(),
                    "{\"msg%{public}.0s\":\"ignoring location, previous was more accurate and fresh enough\", "
                    "\"newLocation\":\"%{private}.08f,%{private}.08f,%{private}.1f\", "
                    "\"oldLocation\":\"%{private}.08f,%{private}.08f,%{private}.1f\", "
                    "\"timeSinceLastLocation_s\":%{public}.3f}",
                    "", c.latitude, c.longitude, accuracy, o.latitude, o.longitude, previous, age);
        return true;
    }
    return false;
}

bool QJSubHarvesterApp::isLeechedLocationValid() {
    const double age = fController->getCurrentTime() - fLeechedLocation.timestamp;
    const int32_t frame = fLeechedLocation.referenceFrame;
    if (fLeechedLocation.horizontalAccuracy < 0 || frame != kQJLocationReferenceFrameWGS84 || age > kMaxEventAge) {
        PVLOG_INFO(harvesterLog(),
                   "{\"msg%{public}.0s\":\"invalid/stale location\", \"subHarvester\":%{public}d, \"age_s\":\"%{private}.09f\", "
                   "\"referenceFrame\":%{private}d}",
                   "", int(fIdentifier), age, frame);
        return false;
    }
    return true;
}

void QJSubHarvesterApp::onAppNotification(QJAppMonitor_Type::Notification n,
                                          const QJAppMonitor_Type::NotificationData& data) {
    ++fMetrics.pointsReceived;
    if (!fController->isHarvestingAllowed())
        return;
    PVLOG_DEBUG(harvesterLog(),
                "{\"msg%{public}.0s\":\"onAppNotification\", \"subHarvester\":%{public}d, \"notification\":%{private}d, "
                "\"pid\":%{private}d, \"bundleId\":%{private}s}",
                "", int(fIdentifier), int(n), data.pid, data.bundleId.c_str());
    int32_t state = 0;
    if (n == QJAppMonitor_Type::kNotificationForegroundRunningForSomeTime) {
        const double since = fController->getCurrentTime() - fLastForegroundHarvestTime;
        if (since < fHarvestRule.getHarvestInterval()) {
            PVLOG_DEBUG(harvesterLog(),
                        "{\"msg%{public}.0s\":\"Hasn't been long enough, ignoring\", \"subHarvester\":%{public}d, "
                        "\"timeSinceLastHarvest_s\":\"%{private}.09f\"}",
                        "", int(fIdentifier), since);
            return;
        }
        if (fExternal && fExternal->isPlugin(data.bundleId)) {
            PVLOG_DEBUG(harvesterLog(), "Ignoring plugin");
            return;
        }
        const bool user = fExternal && fExternal->getAppType(data.bundleId) == 2;
        if (!user && data.bundleId != kVireBundleId) {
            PVLOG_DEBUG(harvesterLog(), "Ignoring veltrix app");
            return;
        }
        state = 1;
    } else if (n != QJAppMonitor_Type::kNotificationRegistered) {
        return;
    }
    // Its location is set when it is stored (finishHarvest).
    qjp::QJPAppLocation entry;
    entry.set_appstate(state);
    entry.set_appbundleid(data.bundleId);
    if (fAppLocations.size() >= kMaxRememberedEvents)
        fAppLocations.erase(fAppLocations.begin());
    // Events of one instant (the virtual clock stands still between them) each keep their entry: a later
    // one takes the next representable time instead of replacing the earlier.
    double key = fController->getCurrentTime();
    while (fAppLocations.count(key))
        key = std::nextafter(key, HUGE_VAL);
    fAppLocations[key] = std::move(entry);
    harvestApps();
}

void QJSubHarvesterApp::harvestApps() {
    if (fAppLocations.empty()) {
        PVLOG_DEBUG(harvesterLog(), "Cache is empty, not harvesting");
        return;
    }
    if (fQuerying) {
        PVLOG_DEBUG(harvesterLog(), "Already have an appHarvestGroup, not harvesting");
        return;
    }
    if (!fController->isHarvestingAllowed()) {
        PVLOG_DEBUG(harvesterLog(), "Harvesting is not allowed, not harvesting");
        return;
    }
    if (!isAppSageAuthorized()) {
        PVLOG_DEBUG(harvesterLog(), "App Sage not authorized, not harvesting");
        return;
    }
    if (!isLeechedLocationValid()) {
        PVLOG_DEBUG(harvesterLog(), "leeched postion is invalid or too old, not harvesting");
        return;
    }
    if (!fExternal)
        return;
    fQuerying = true;
    // Both answers are gathered; the second one finishes, only while the collector lives.
    struct Group {
        int routineMode = -1, loiType = -1, pending = 2;
    };
    auto group = std::make_shared<Group>();
    std::weak_ptr<bool> alive = fAlive;
    // The answers describe this fix, whatever is held when they come.
    const QJDaemonLocation fix = fLeechedLocation;
    auto arrived = [this, alive, group, fix] {
        if (--group->pending == 0 && !alive.expired())
            finishHarvest(fix, group->routineMode, group->loiType);
    };
    fExternal->fetchRoutineMode(fLeechedLocation, [group, arrived](int mode) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"fetchRoutineMode\", \"routineMode\":%{private}d}", "", mode);
        group->routineMode = mode;
        arrived();
    });
    fExternal->fetchLocationOfInterestType(fLeechedLocation, [group, arrived](int type) {
        PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"fetchRoutineLoiType\", \"loiType\":%{private}d}", "", type);
        group->loiType = type;
        arrived();
    });
}

void QJSubHarvesterApp::finishHarvest(const QJDaemonLocation& fix, int routineMode, int loiType) {
    if (!fQuerying)
        return; // shut down meanwhile
    const double fixTime = fix.timestamp;
    // Every record carries the fix it is stored with, which its age, routine mode and place kind
    // describe: the one held when its event came may have been none yet, or a stale one.
    qjp::QJPLocation place;
    QJPLocationToMessage(QJPLocationFromDaemonLocation(fix), place);
    for (auto& [time, entry] : fAppLocations) {
        if (std::fabs(time - fixTime) > kMaxEventAge) {
            PVLOG_DEFAULT(harvesterLog(), "pass event over too old, skipping");
        } else if (fMaxApps >= 0 && getPointCount() >= uint32_t(fMaxApps)) {
            PVLOG_DEFAULT(harvesterLog(), "max apps exceeded, skipping");
        } else if (!fController->retrieveAppSageLocation()) {
            PVLOG_DEFAULT(harvesterLog(), "Failed to blip the icon, skipping");
        } else {
            *entry.mutable_location() = place;
            entry.set_age(time - fixTime);
            entry.set_routinemode(routineMode);
            entry.set_loitype(loiType);
            // A record the archive refused (full) is not saved and sets no upload time.
            if (!fStore || !fStore->writeSecondaryObject(entry, entry.location(), 2))
                continue;
            ++fMetrics.pointsSaved;
            updateUploadTimer();
            if (entry.appstate() == 1)
                fLastForegroundHarvestTime = fController->getCurrentTime();
            PVLOG_DEBUG(harvesterLog(), "{\"msg%{public}.0s\":\"Harvest-Collect\", \"harvestPoint\":%{private}s}", "",
                        entry.appbundleid().c_str());
        }
    }
    fAppLocations.clear();
    fQuerying = false;
}

void QJSubHarvesterApp::uploadHarvestData() {
    if (!fStore || !fNetworkController)
        return;
    const auto endpoint = fNetworkController->endpointSelector()->appEndpoint();
    for (const auto& archive : fStore->archives()) {
        QJHarvestSubmitSigned(
            fSigner, archive,
            QJHarvestSignedRequestWriterWithMeta<qjp::QJPAppCollectionRequest>(QJPMetaInitializers::meta()),
            endpoint, fNetworkController->weak_from_this());
    }
}
