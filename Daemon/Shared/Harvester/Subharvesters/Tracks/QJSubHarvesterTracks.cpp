#include "Daemon/Shared/Harvester/Subharvesters/Tracks/QJSubHarvesterTracks.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/Accessory/QJAccessoryLocationProviderClientProtocol.h"
#include "Daemon/Shared/Harvester/Bindings/QJHarvestControllerExternal.h"
#include "Daemon/Shared/Harvester/Collection/QJHNetworkController.h"
#include "Daemon/Shared/Harvester/Collection/QJHRequestArchive.h"
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJHarvestRecords.h"
#include "Daemon/Shared/Harvester/Subharvesters/Records/QJPMessageInitializers.h"
#include "Daemon/Shared/LocationProvider/QJLocationProviderTypes.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationMessages.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Device/PVExternalAccessory.h"
#include "Platform/LocationMessages/QJPLocationMessages.h"
#include "Platform/Log/PVLog.h"

#include <cmath>
#include <cstring>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

constexpr int32_t kNoModeIndicator = 78; // 'N': the accessory gave none

PVTypeRef number(double v) {
    return PVNumber::createDouble(v);
}
PVTypeRef number(int32_t v) {
    return PVNumber::createSInt32(v);
}

int32_t intOf(const PVDictionary& d, std::string_view key, int32_t fallback = 0) {
    int32_t v = fallback;
    if (auto n = d.valueForKeyAs<PVNumber>(key); !n || !n->getSInt32(v))
        return fallback;
    return v;
}
double doubleOf(const PVDictionary& d, std::string_view key) {
    double v = 0;
    if (auto n = d.valueForKeyAs<PVNumber>(key); !n || !n->getDouble(v))
        return 0;
    return v;
}
bool boolOf(const PVDictionary& d, std::string_view key) {
    auto b = d.valueForKeyAs<PVBoolean>(key);
    return b && b->value();
}
std::string stringOf(const PVDictionary& d, std::string_view key) {
    auto s = d.valueForKeyAs<PVString>(key);
    return s ? s->str() : std::string();
}

// The fix's fields by name (the client location's own form).
PVMutableDictionaryRef locationFields(const QJDaemonLocation& l) {
    auto d = PVMutableDictionary::create();
    const QJClientLocationCoordinate c = l.coordinate, raw = l.rawCoordinate;
    d->setValue("suitability", number(l.suitability));
    d->setValue("latitude", number(c.latitude));
    d->setValue("longitude", number(c.longitude));
    d->setValue("horizontalAccuracy", number(double(l.horizontalAccuracy)));
    d->setValue("altitude", number(double(l.altitude)));
    d->setValue("verticalAccuracy", number(double(l.verticalAccuracy)));
    d->setValue("speed", number(double(l.speed)));
    d->setValue("speedAccuracy", number(double(l.speedAccuracy)));
    d->setValue("course", number(double(l.course)));
    d->setValue("courseAccuracy", number(double(l.courseAccuracy)));
    d->setValue("timestamp", number(double(l.timestamp)));
    d->setValue("confidence", number(l.confidence));
    d->setValue("lifespan", number(double(l.lifespan)));
    d->setValue("type", number(l.type));
    d->setValue("rawLatitude", number(raw.latitude));
    d->setValue("rawLongitude", number(raw.longitude));
    d->setValue("rawCourse", number(double(l.rawCourse)));
    d->setValue("floor", number(l.floor));
    d->setValue("integrity", number(int32_t(l.integrity)));
    d->setValue("referenceFrame", number(l.referenceFrame));
    d->setValue("rawReferenceFrame", number(l.rawReferenceFrame));
    return d;
}

// Absent: every field 0, as a location decoded from nothing.
QJDaemonLocation locationFromFields(const PVDictionaryRef& d) {
    QJDaemonLocation l;
    std::memset(static_cast<void*>(&l), 0, sizeof(l));
    if (!d)
        return l;
    l.suitability = intOf(*d, "suitability");
    l.coordinate = {doubleOf(*d, "latitude"), doubleOf(*d, "longitude")};
    l.horizontalAccuracy = doubleOf(*d, "horizontalAccuracy");
    l.altitude = doubleOf(*d, "altitude");
    l.verticalAccuracy = doubleOf(*d, "verticalAccuracy");
    l.speed = doubleOf(*d, "speed");
    l.speedAccuracy = doubleOf(*d, "speedAccuracy");
    l.course = doubleOf(*d, "course");
    l.courseAccuracy = doubleOf(*d, "courseAccuracy");
    l.timestamp = doubleOf(*d, "timestamp");
    l.confidence = intOf(*d, "confidence");
    l.lifespan = doubleOf(*d, "lifespan");
    l.type = intOf(*d, "type");
    l.rawCoordinate = {doubleOf(*d, "rawLatitude"), doubleOf(*d, "rawLongitude")};
    l.rawCourse = doubleOf(*d, "rawCourse");
    l.floor = intOf(*d, "floor");
    l.integrity = static_cast<uint32_t>(intOf(*d, "integrity"));
    l.referenceFrame = intOf(*d, "referenceFrame");
    l.rawReferenceFrame = intOf(*d, "rawReferenceFrame");
    return l;
}

QJMotionActivity activityOf(const PVDictionary& d, std::string_view key) {
    if (auto decoded = QJHarvestDataMotionActivity::initWithCoder(d.valueForKey(key)))
        return decoded->activity();
    return QJMotionActivity{};
}

} // namespace

// --- the record -------------------------------------------------------------------------------------------

QJHarvestDataTracks QJHarvestDataTracks::initWithTracksData(const QJTracksHarvestDataType::HarvestData& data,
                                                            const QJDaemonLocation& location) {
    QJHarvestDataTracks r;
    r.location = location;
    r.tripTimestamp = data.tripTimestamp;
    r.tripId = data.tripId;
    r.rat = data.rat;
    r.mcc = data.mcc;
    r.mnc = data.mnc;
    r.context = data.context;
    r.bundleId = data.bundleId;
    r.bundleIds = data.bundleIds;
    r.motionVehicleConnectedStateChanged = data.vehicleConnectionStateChanged;
    r.motionVehicleConnected = data.vehicleConnected;
    r.rawMotionActivity = data.rawMotionActivity;
    r.motionActivity = data.motionActivity;
    r.dominantMotionActivity = data.dominantMotionActivity;
    return r;
}

PVDictionaryRef QJHarvestDataTracks::jsonObject() const {
    auto d = PVMutableDictionary::create();
    d->setValue("location", locationFields(location));
    d->setValue("tripTimestamp", number(tripTimestamp));
    d->setValue("tripId", PVString::create(tripId));
    d->setValue("rat", number(rat));
    d->setValue("mcc", number(mcc));
    d->setValue("mnc", number(mnc));
    d->setValue("context", number(context));
    d->setValue("bundleId", PVString::create(bundleId));
    d->setValue("bundleIds", PVString::create(bundleIds));
    d->setValue("modeIndicator", PVNumber::createUInt64(static_cast<uint32_t>(modeIndicator)));
    return d;
}

std::string QJHarvestDataTracks::description() const {
    std::string text;
    if (!PVJSONWrite(jsonObject(), text))
        return {};
    return text;
}

PVDictionaryRef QJHarvestDataTracks::encodeWithCoder() const {
    auto d = PVMutableDictionary::create();
    d->setValue("$class", PVString::create(kQJHarvestDataTracksClass));
    auto loc = locationFields(location);
    loc->setValue("$class", PVString::create(kQJLocationArchiveClass));
    d->setValue("LocationKey", loc);
    // A double: a 32-bit float of an absolute time is off by up to a minute.
    d->setValue("TripTimestampKey", number(tripTimestamp));
    d->setValue("TripIdKey", PVString::create(tripId));
    d->setValue("RatKey", number(rat));
    d->setValue("MccKey", number(mcc));
    d->setValue("MncKey", number(mnc));
    d->setValue("ContextKey", number(context));
    d->setValue("BundleIdKey", PVString::create(bundleId));
    d->setValue("BundleIdsKey", PVString::create(bundleIds));
    d->setValue("ModeIndicatorKey", number(modeIndicator));
    if (activeAccessory) {
        auto a = PVMutableDictionary::create();
        a->setValue("$class", PVString::create(kQJPAccessoryMetaArchiveClass));
        a->setValue("make", PVString::create(activeAccessory->make));
        a->setValue("model", PVString::create(activeAccessory->model));
        a->setValue("version", PVString::create(activeAccessory->version));
        d->setValue("ActiveAccessoryKey", a);
    }
    d->setValue("MotionVehicleStateChangedKey", PVBoolean::create(motionVehicleConnectedStateChanged));
    d->setValue("MotionVehicleKey", PVBoolean::create(motionVehicleConnected));
    d->setValue("RawMotionActivityKey", QJHarvestDataMotionActivity(rawMotionActivity).encodeWithCoder());
    d->setValue("MotionActivityKey", QJHarvestDataMotionActivity(motionActivity).encodeWithCoder());
    d->setValue("DominantMotionActivityKey",
                QJHarvestDataMotionActivity(dominantMotionActivity).encodeWithCoder());
    return d;
}

std::optional<QJHarvestDataTracks> QJHarvestDataTracks::initWithCoder(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d || stringOf(*d, "$class") != kQJHarvestDataTracksClass)
        return std::nullopt;
    QJHarvestDataTracks r;
    auto loc = d->valueForKeyAs<PVDictionary>("LocationKey");
    r.location =
        locationFromFields(loc && stringOf(*loc, "$class") == kQJLocationArchiveClass ? loc : nullptr);
    r.tripTimestamp = doubleOf(*d, "TripTimestampKey");
    r.tripId = stringOf(*d, "TripIdKey");
    r.rat = intOf(*d, "RatKey");
    r.mcc = intOf(*d, "MccKey");
    r.mnc = intOf(*d, "MncKey");
    r.context = intOf(*d, "ContextKey");
    r.bundleId = stringOf(*d, "BundleIdKey");
    r.bundleIds = stringOf(*d, "BundleIdsKey");
    r.modeIndicator = d->containsKey("ModeIndicatorKey") ? intOf(*d, "ModeIndicatorKey") : kNoModeIndicator;
    if (auto a = d->valueForKeyAs<PVDictionary>("ActiveAccessoryKey");
        a && stringOf(*a, "$class") == kQJPAccessoryMetaArchiveClass)
        r.activeAccessory =
            AccessoryMeta{stringOf(*a, "make"), stringOf(*a, "model"), stringOf(*a, "version")};
    r.motionVehicleConnectedStateChanged = boolOf(*d, "MotionVehicleStateChangedKey");
    r.motionVehicleConnected = boolOf(*d, "MotionVehicleKey");
    r.rawMotionActivity = activityOf(*d, "RawMotionActivityKey");
    r.motionActivity = activityOf(*d, "MotionActivityKey");
    r.dominantMotionActivity = activityOf(*d, "DominantMotionActivityKey");
    return r;
}

const std::vector<std::string>& QJHarvestDataTracks::archiveClasses() {
    static const std::vector<std::string> classes = {kQJHarvestDataTracksClass, kQJLocationArchiveClass,
                                                     kQJPAccessoryMetaArchiveClass,
                                                     kQJHarvestDataMotionActivityClass};
    return classes;
}

std::optional<std::vector<std::string>> clientIdsFromBundleIdsString(const std::string& bundleIds) {
    if (bundleIds.empty())
        return std::nullopt;
    PVError error;
    PVTypeRef value = PVJSONCreateWithText(bundleIds, &error);
    auto array = PVCast<PVArray>(value);
    std::vector<std::string> ids;
    bool ok = array != nullptr;
    if (array) {
        for (size_t i = 0; ok && i < array->count(); ++i) {
            auto s = PVCast<PVString>(array->valueAt(i));
            ok = s != nullptr;
            if (s)
                ids.emplace_back(s->str());
        }
    }
    if (!ok) {
        // The text names applications: only the reason is logged.
        QJ_COMMON_LOG(harvesterLog(), kPVLogTypeDefault, 2,
                      "#warning: error deserializing app bundle ids, %{public}s",
                      value ? "not an array of strings" : error.description.c_str());
        return std::nullopt;
    }
    return ids;
}

std::optional<int32_t> QJHarvestModeIndicatorForAccessory(int32_t nmeaMode) {
    switch (nmeaMode) {
    case 'E':
        return 4;
    case 'D':
        return 3;
    case 'A':
        return 2;
    default:
        return std::nullopt;
    }
}

std::optional<qjp::QJPAccessoryMeta>
QJHarvestAccessoryMeta(const std::shared_ptr<const PVExternalAccessory>& accessory) {
    if (!accessory)
        return std::nullopt;
    return QJPAccessoryMetaInitializers::initWithAccessory(accessory.get());
}

void QJHarvestFillCollectionRequest(qjp::QJPLocationCollectionRequest& request,
                                    const QJTracksHarvestDataType::HarvestData& data,
                                    const std::string& tripId, bool bundleIdWhenEmpty) {
    *request.mutable_meta() = QJPMetaInitializers::meta();
    request.set_tripid(tripId);
    request.set_mcc(data.mcc);
    request.set_mnc(data.mnc);
    request.set_rat(data.rat);
    if (bundleIdWhenEmpty || !data.bundleId.empty())
        request.set_appbundleid(data.bundleId);
    if (!data.bundleIds.empty()) {
        if (auto ids = clientIdsFromBundleIdsString(data.bundleIds))
            for (const auto& id : *ids)
                request.add_appbundleids(id);
    }
}

// --- the External -----------------------------------------------------------------------------------------

bool QJSubHarvesterTracksExternal::getMaxHarvestLocations(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestLocations", out);
}

// --- the collector ----------------------------------------------------------------------------------------

const QJHarvestRule& QJSubHarvesterTracks::defaultRule() {
    return *QJHarvestRule::defaultForKey(QJHarvestRuleKey::kTracks);
}

QJSubHarvesterTracks::QJSubHarvesterTracks(
    std::shared_ptr<QJIntersiloUniverse> universe,
    std::shared_ptr<QJTracksHarvestInterface::External> external,
    std::shared_ptr<QJHarvestSystemInterface::Configuration> configuration,
    std::shared_ptr<QJHarvestSystemInterface::StatusMonitor> statusMonitor,
    std::shared_ptr<QJHarvestSystemInterface::Controller> controller,
    std::shared_ptr<QJHarvestMonitorInterface::Gps> gpsMonitor,
    std::shared_ptr<QJHarvestPolicyInterface::Trip> tripPolicy, QJHNetworkController* networkController,
    QJHRequestStore* requestStore)
    : QJSubHarvester(std::move(universe), kQJSubHarvesterIdentifierTracks, std::move(configuration),
                     std::move(statusMonitor), std::move(controller), requestStore, networkController,
                     defaultRule()),
      fExternal(std::move(external)), fGpsMonitor(std::move(gpsMonitor)), fTripPolicy(std::move(tripPolicy)) {
    int max = 0;
    if (fExternal && fExternal->getMaxHarvestLocations(max))
        fMaxLocations = max;
    if (fRequestStore)
        fStore = fRequestStore->classifyingStoreForHarvester(kQJSubHarvesterIdentifierTracks);
    QJ_COMMON_LOG(
        harvesterLog(), kPVLogTypeInfo, 2,
        "%{public}s: max %{public}d locations, loaded %{public}u locations (last uploaded %{public}.3fs ago)",
        getIdentifierString().c_str(), fMaxLocations, getPointCount(),
        fController->getCurrentTime() - fLastUploadTime);
}

QJSubHarvesterTracks::~QJSubHarvesterTracks() = default;

void QJSubHarvesterTracks::applyHarvestRules(const QJNameValuePair& rules) {
    fHarvestRule = defaultRule();
    QJNameValuePair mine;
    if (rules.get(QJHarvestRuleKey::kTracks, mine))
        fHarvestRule.applyRules(mine);
    QJ_COMMON_LOG(harvesterLog(), kPVLogTypeInfo, 2, "%{public}s %{public}s", getIdentifierString().c_str(),
                  fHarvestRule.toString().c_str());
}

bool QJSubHarvesterTracks::isSupported() {
    return fGpsMonitor && fGpsMonitor->isSupported();
}

bool QJSubHarvesterTracks::registerForNotifications() {
    fController->registerForNotification(fIdentifier, kQJHarvestGpsLocation);
    return true;
}

void QJSubHarvesterTracks::unregisterForNotifications() {
    // Forgotten, so the first fix after enabling always reads the rules again.
    fPolicyLocation = QJDaemonLocation{};
    fController->unregisterForNotification(fIdentifier, kQJHarvestGpsLocation);
}

uint32_t QJSubHarvesterTracks::getPointCount() {
    return fStore ? fStore->count() : 0;
}

void QJSubHarvesterTracks::prunePoints() {
    if (fStore)
        fStore->pruneSecondaryDataSince(fController->getCurrentTime() - getMaxHarvestAge());
}

void QJSubHarvesterTracks::clearPoints() {
    // Through the collector's own archives, so that their counts follow (the store's short-lived
    // archive objects would leave them stale: a cleared collector would still report its points).
    if (fStore)
        for (const auto& archive : fStore->archives())
            archive->eraseAllData();
    fTripPolicy->resetTripId();
}

void QJSubHarvesterTracks::updatePolicyLocationFromGps(const QJDaemonLocation& location) {
    const double policyAccuracy = fPolicyLocation.horizontalAccuracy;
    if (policyAccuracy >= 0) {
        const QJClientLocationCoordinate c = location.coordinate;
        QJDistanceCalc calc;
        if (calc.distanceFromLocation(fPolicyLocation, c.latitude, c.longitude) <= kPolicyMoveThreshold)
            return;
    }
    const QJClientLocationCoordinate to = location.coordinate, from = fPolicyLocation.coordinate;
    const double t = location.timestamp, t0 = fPolicyLocation.timestamp;
    QJ_COMMON_LOG(
        harvesterLog(), kPVLogTypeDebug, 2,
        "moved over %{public}.2fm to <%{private}+.8f,%{private}+.8f> from <%{private}+.8f,%{private}+.8f> "
        "%{public}.3fs ago - checking harvest rules",
        kPolicyMoveThreshold, to.latitude, to.longitude, from.latitude, from.longitude, t - t0);
    fController->applyOverrides();
    fPolicyLocation = location;
}

void QJSubHarvesterTracks::onGpsLocationNotification(int, int, const void* data) {
    if (!data)
        return;
    const auto& delivered = *static_cast<const QJLocationProvider_Type::NotificationData*>(data);
    const QJDaemonLocation fix = delivered.location;
    // The accessory's NMEA mode indicator ('N' from every provider that sets none).
    const int32_t mode = delivered.auxiliaryTag;
    ++fMetrics.pointsReceived;
    updatePolicyLocationFromGps(fix);
    if (!fTripPolicy->shouldHarvestLocation(fix))
        return;
    const double timestamp = fix.timestamp;
    const bool due = timestamp - fLastHarvestTime >= fHarvestRule.fHarvestInterval - 0.1;
    const bool room = fMaxLocations < 0 || getPointCount() < static_cast<uint32_t>(fMaxLocations);
    if (!due || !room)
        return;

    const auto& tracks = fTripPolicy->getTracksData();
    QJHarvestDataTracks record = QJHarvestDataTracks::initWithTracksData(tracks, fix);
    record.modeIndicator = mode;
    if (auto meta = QJHarvestAccessoryMeta(fGpsMonitor->getActiveAccessory()))
        record.activeAccessory =
            QJHarvestDataTracks::AccessoryMeta{meta->make(), meta->model(), meta->version()};
    PVLOG_DEBUG(
        harvesterLog(),
        "{\"msg%{public}.0s\":\"Harvest-Collect\", \"identifier\":%{private}s, \"harvestData\":%{private}s}",
        "", getIdentifierString().c_str(), record.description().c_str());

    QJPLocation plain = QJPLocationFromDaemonLocation(
        fix, record.rawMotionActivity, record.motionActivity, record.dominantMotionActivity,
        record.motionVehicleConnected, record.motionVehicleConnectedStateChanged);
    qjp::QJPLocation message;
    QJPLocationToMessage(plain, message);
    const int32_t type = fix.type;
    if (type == kQJLocationTypeGPS || type == kQJLocationTypeGPSCoarse) {
        fStore->writeSecondaryObject(message, message, 2);
    } else if (type == kQJLocationTypeAccessory) {
        if (auto indicator = QJHarvestModeIndicatorForAccessory(mode))
            message.set_modeindicator(*indicator);
        fStore->writeSecondaryObject(message, message, 10);
    } else {
        PVLOG_ERROR(harvesterLog(),
                    "{\"msg%{public}.0s\":\"throwing out non-gps, non-accessory location\", "
                    "\"subHarvester\":%{public}d, "
                    "\"locationType\":%{public}d}",
                    "", int(fIdentifier), type);
    }
    fLastHarvestTime = timestamp;
    fTripPolicy->setLastHarvestTime(timestamp);
    ++fMetrics.pointsSaved;
    updateUploadTimer();
}

void QJSubHarvesterTracks::uploadHarvestData() {
    if (!fStore)
        return;
    const auto& tracks = fTripPolicy->getTracksData();
    qjp::QJPLocationCollectionRequest request;
    QJHarvestFillCollectionRequest(request, tracks, fTripPolicy->getTripId(), false);
    for (const auto& archive : fStore->archives()) {
        if (archive->count() == 0)
            continue;
        archive->writePrimaryObject(request);
        QJHUploadRequest upload(archive);
        upload.setEndpoint(fNetworkController->endpointSelector()->batchEndpoint());
        fNetworkController->submitRequest(upload);
    }
}
