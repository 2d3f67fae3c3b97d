/*
 * Keeps one record of wearable and phone activity per day, filled from two sides. Location,
 * connection and foreground-app events write into the entry of the day they belong to, while a
 * timed chain of health and motion-state queries fills in the step, workout, stand-hour, flight
 * and still-time figures of the two days before the run. The chain runs one query at a time: each
 * answer is posted back to the silo, writes its day and starts the next query, and a run number
 * makes answers of an abandoned run fall away. The days hang under a random identifier with a
 * limited life, stored without the health-derived values. syncgetActivityStats hands out one
 * finished day and drops it. Consent gates the start, the storing and the reporting.
 */
#include "Daemon/Analytics/QJCompanionActivityMTXAggregator.h"

#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Shared/AppMonitor/QJAppMonitor_Type.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/Context/QJMotionStateProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Platform/Prefs/PVPreferences.h"
#include "Platform/Root/PVResources.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloProxy.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

namespace {

using Self = QJCompanionActivityMTXAggregator;

PVLogRef mtxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "MTX");
    return log;
}

// __VA_OPT__ puts the comma in only when there are arguments, so both macros also take a bare
// text.
#define QJ_CA_DEBUG(format, ...)                                                                             \
    QJ_COMMON_LOG(mtxLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_CA_ERROR(format, ...)                                                                             \
    QJ_COMMON_LOG(mtxLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)

constexpr double kDaySeconds = 86400;
// Added to a day's start it gives the last second of a 24-hour day, so the queries of two
// neighbouring days do not both take in the midnight between them.
constexpr double kDayLastSecond = 86399;
// These two activity types are left out of the workout count and minutes in onWatchWorkouts.
constexpr int32_t kWorkoutTypeRunning = 37;
constexpr int32_t kWorkoutTypeWalking = 52;
constexpr const char* kPhoneProductPrefix = "Handora";
constexpr const char* kWatchProductPrefix = "Watch";
// The watch's accessory model in the record.
constexpr const char* kPairedWatchModel = "Watch";

// The keys the daemon cache does not keep: they come back from the health store at the next run.
constexpr std::array<const char*, 11> kHealthDerivedKeys = {
    Self::kWatchStepsPerDayKey,    Self::kAccessoryModelKey,    Self::kWatchNonPedWorkoutMinutesKey,
    Self::kHoursActiveKey,         Self::kMinutesActiveKey,     Self::kCompanionStepsPerDayKey,
    Self::kHandoraStaticnessKey,   Self::kFlightsClimbedKey,    Self::kCoarseLocationLongKey,
    Self::kWatchNonPedWorkoutsKey, Self::kCoarseLocationLatKey,
};

constexpr const char* kAppListsResource = "Motion/CompanionActivityApps.plist";
// The application lists (resource "Motion/CompanionActivityApps.plist": "WearableCompanionApps",
// "WorkoutTrackingApps", arrays of texts), each entry matched as a part of a bundle identifier.
struct AppLists {
    std::vector<std::string> wearable, workout;
};

// The lists are read once, at first use, and shared from then on. If the resource is missing or
// unreadable, both lists stay empty and onAppMonitorNotification matches nothing.
const AppLists& appLists() {
    static const AppLists lists = [] {
        AppLists l;
        auto read = [](const PVDictionaryRef& d, const char* key, std::vector<std::string>& out) {
            auto array = d ? d->valueForKeyAs<PVArray>(key) : nullptr;
            if (!array)
                return;
            // Entries that are not texts are passed over. Empty texts have to go too: an empty
            // text is found in every bundle identifier, so one such entry would match every
            // application.
            for (size_t i = 0; i < array->count(); ++i)
                if (auto text = PVCast<PVString>(array->valueAt(i)); text && !text->str().empty())
                    out.push_back(text->str());
        };
        PVDictionaryRef d;
        std::ifstream in(PVResources::path(kAppListsResource), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!bytes.empty())
            d = PVCast<PVDictionary>(PVPropertyListCreateWithData(bytes.data(), bytes.size()));
        if (!d)
            QJ_CA_ERROR("#Warning companion activity application lists missing");
        read(d, "WearableCompanionApps", l.wearable);
        read(d, "WorkoutTrackingApps", l.workout);
        return l;
    }();
    return lists;
}

// rfind with start position 0 can match only at the beginning, so the rest of the text is not
// searched.
bool hasPrefix(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A value that fits an unsigned 32-bit field (negative and non-finite give 0, large ones the maximum).
uint32_t toU32(double v) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // here. The bound below is likewise tested before the cast, since converting a double outside
    // the target's range is undefined.
    if (!(v > 0))
        return 0;
    if (v >= 4294967295.0)
        return std::numeric_limits<uint32_t>::max();
    return uint32_t(v);
}

// Reads a timer interval. A setting that is zero, negative or not finite gives way to the
// fallback, so a bad setting cannot produce such an interval.
double settingOr(const char* key, double fallback) {
    double value = fallback;
    if (auto settings = QJDaemonSettings::instance())
        settings->getExact(key, value);
    return std::isfinite(value) && value > 0 ? value : fallback;
}

// Readers of an entry's values: a value of another kind counts as missing.
template <typename T> void readInt(const PVDictionaryRef& d, const char* key, T& out) {
    // When the value is missing, a floating-point number or out of T's range, out is left
    // untouched, so the record keeps its default for that field.
    auto n = d->valueForKeyAs<PVNumber>(key);
    int64_t v = 0;
    if (!n || n->isFloatType() || !n->getSInt64(v))
        return;
    if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max()))
        return;
    out = T(v);
}
// The counterpart of u32 below. The record's fields are signed but carry unsigned bits: a stored
// 4294967295 becomes -1 in the field, and u32 writes that -1 back as 4294967295. Code that does
// arithmetic on such a field must cast it to uint32_t first.
void readUnsigned(const PVDictionaryRef& d, const char* key, int32_t& out) {
    // Unsigned 32-bit counts kept in the record's 32-bit fields.
    auto n = d->valueForKeyAs<PVNumber>(key);
    int64_t v = 0;
    if (!n || n->isFloatType() || !n->getSInt64(v))
        return;
    if (v < 0 || v > int64_t(std::numeric_limits<uint32_t>::max()))
        return;
    out = int32_t(uint32_t(v));
}
void readBool(const PVDictionaryRef& d, const char* key, bool& out) {
    if (auto b = d->valueForKeyAs<PVBoolean>(key))
        out = b->value();
}
void readText(const PVDictionaryRef& d, const char* key, std::string& out) {
    if (auto s = d->valueForKeyAs<PVString>(key))
        out = s->str();
}

// Goes through uint32_t before widening, otherwise a count above 2147483647 would be stored as a
// negative number and refused by readUnsigned at the next load.
PVTypeRef u32(int32_t v) {
    return PVNumber::createSInt64(int64_t(uint32_t(v)));
}

} // namespace

// The registrations held while the service runs. A client stays null when its service is not
// enabled, so each one is optional.
struct QJCompanionActivityMTXAggregator::Clients {
    std::unique_ptr<QJLocationProvider_Type::Client> location;
    std::unique_ptr<QJCompanionNotifier_Type::Client> companion;
    std::unique_ptr<QJDataProtectionManager_Type::Client> dataProtection;
    std::unique_ptr<QJAppMonitor_Type::Client> appMonitor;
    PVNotifyToken settingsToken = kPVNotifyTokenNone;
};

QJCompanionActivityMTXAggregator::QJCompanionActivityMTXAggregator()
    : QJIntersiloService(&QJCompanionActivityMTXAggregatorServiceProtocol::protocolDescriptor(),
                         &QJCompanionActivityMTXAggregatorClientProtocol::protocolDescriptor()),
      fClients(std::make_unique<Clients>()) {}

// Covers an object destroyed without endService, which otherwise cancels the observer itself. The
// observer's closure holds a bare this.
QJCompanionActivityMTXAggregator::~QJCompanionActivityMTXAggregator() {
    if (fClients)
        PVNotify::cancel(fClients->settingsToken);
}

bool QJCompanionActivityMTXAggregator::isSupported() {
    return QJPlatformInfo::isPhone() && QJMotionCoprocessorInterface::instance() != nullptr;
}

// A function-local static: the first call creates the silo and later calls return the same one.
QJSiloRef QJCompanionActivityMTXAggregator::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJCompanionActivityMTXAggregatorSilo");
    return silo;
}

void QJCompanionActivityMTXAggregator::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJCompanionActivityMTXAggregator::registerServiceClass() {
    QJRegisterServiceClass<QJCompanionActivityMTXAggregator>(kServiceName);
}

bool QJCompanionActivityMTXAggregator::hasClients() const {
    return fClients->location || fClients->companion || fClients->dataProtection || fClients->appMonitor;
}

// Puts the data back to the state before a start. It leaves the timers, the clients and fAlive
// alone; those belong to beginService and endService.
void QJCompanionActivityMTXAggregator::clear() {
    fServiceEnabled = false;
    fEncryptedDataAvailable = false;
    fHealthStore = false;
    fBeginWatchConnectedTime = 0;
    fUUID.clear();
    fUUIDTimestamp = 0;
    fDays.clear();
    fMotionStateProxy.reset();
    fVQQueryStartDate.reset();
    resetQueryState();
}

// The order matters: consent first, then the cache, then the clients, then the timers. Without
// consent at the start it clears the stored cache and returns before any client is made or timer
// armed. Consent granted later only sets the flag; the rest waits for the next beginService.
void QJCompanionActivityMTXAggregator::beginService() {
    clear();
    // A token of life. The closures below hold a bare this and a weak reference to this token;
    // endService drops the token, and a closure that runs late then finds it gone and leaves this
    // alone.
    fAlive = std::make_shared<bool>(true);
    std::weak_ptr<bool> alive = fAlive;
    fStoreCacheTimer = silo()->newTimer();
    fQueryTimer = silo()->newTimer();

    // The consent's change notice comes on the notification queue; the re-read runs on the silo.
    static PVDispatchQueueRef sQueue =
        PVDispatchQueue::createSerial("QJCompanionActivityMTXAggregatorConsent");
    // The silo is copied into the closure so that the notification queue can post to it without
    // going through this.
    auto owner = silo();
    fClients->settingsToken = PVNotify::observe(
        PVManagedConfiguration::kEffectiveSettingsChangedNotification, sQueue,
        [this, alive, owner](PVNotifyToken) {
            // The token is tested inside the block on the silo, right before the use. Tested on
            // the notification queue, the service could still end before the block runs.
            owner->async([this, alive] {
                if (alive.lock())
                    onDataCollectionChangedNotification();
            });
        },
        this);
    // The first read comes after the observer is set, so a change that happens in between is not
    // missed.
    onDataCollectionChangedNotification();
    if (!fServiceEnabled) {
        QJDaemonCache::instance()->clear(kCacheKey, -1);
        return;
    }
    if (PVHealthStore::isHealthDataAvailable()) {
        QJ_CA_DEBUG("data is available");
        fHealthStore = true;
    } else {
        QJ_CA_DEBUG("data is NOT available");
    }
    // Has to come before any client is registered: loadCache replaces fDays as a whole and would
    // throw away what an early event had written.
    loadCache();
    ageOutCache(timeToDayKey(startOfDay(PVAbsoluteTimeGetCurrent() - kAgeOutAtStart)));

    auto u = universe();
    auto enabled = [this](const char* name) { return vendor() && vendor()->isServiceEnabled(name); };
    if (enabled("QJDataProtectionManager")) {
        fClients->dataProtection = QJDataProtectionManager_Type::Client::create(
            [](int, const QJDataProtectionManager_Type::Notification& n,
               const QJDataProtectionManager_Type::NotificationData& d, void* context) {
                // The callback captures nothing, so the object comes back through the context
                // pointer, which is the this passed after it. The other clients work the same way.
                static_cast<Self*>(context)->onDataProtectionNotification(n, d.availability);
            },
            this, u);
        fClients->dataProtection->registerForNotification(
            QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
    }
    if (enabled("QJMotionState")) {
        auto half = vendor()->proxyForService("QJMotionState", kServiceName);
        // With no proxy this stays null, and queryPhoneStaticTime then records a day without
        // activities instead of asking.
        fMotionStateProxy =
            half ? std::static_pointer_cast<QJIntersiloProxy>(half)->template as<QJMotionStateProtocol>()
                 : nullptr;
    }
    if (enabled("QJLocationController")) {
        fClients->location = std::make_unique<QJLocationProvider_Type::Client>(
            "QJLocationController", u,
            [](int, const QJLocationProvider_Type::Notification& n,
               const QJLocationProvider_Type::NotificationData& d, void* context) {
                if (n == QJLocationProvider_Type::kNotificationLocationBystander)
                    static_cast<Self*>(context)->onLocationNotification(d.location.timestamp,
                                                                        d.location.coordinate.latitude,
                                                                        d.location.coordinate.longitude);
            },
            this);
        fClients->location->registerForNotification(QJLocationProvider_Type::kNotificationLocationBystander);
    }
    if (enabled("QJCompanionNotifier")) {
        fClients->companion = QJCompanionNotifier_Type::Client::create(
            [](int, const QJCompanionNotifier_Type::Notification& n,
               const QJCompanionNotifier_Type::NotificationData& d, void* context) {
                if (n == QJCompanionNotifier_Type::kNotificationConnectionStatus)
                    static_cast<Self*>(context)->onCompanionNotification(d.connected);
            },
            this, u);
        fClients->companion->registerForNotification(QJCompanionNotifier_Type::kNotificationConnectionStatus);
    }
    if (enabled("QJAppMonitor")) {
        fClients->appMonitor = QJAppMonitor_Type::Client::create(
            [](int, const QJAppMonitor_Type::Notification& n, const QJAppMonitor_Type::NotificationData& d,
               void* context) {
                if (n == QJAppMonitor_Type::kNotificationForegroundRunning)
                    static_cast<Self*>(context)->onAppMonitorNotification(d.bundleId);
            },
            this, u);
        fClients->appMonitor->registerForNotification(QJAppMonitor_Type::kNotificationForegroundRunning);
    }

    fStoreCacheTimer->setHandler([this, alive] {
        if (alive.lock())
            storeCache();
    });
    fStoreCacheTimer->setNextFireAfterDelay(kFirstTimerDelay,
                                            settingOr(kStoreIntervalSetting, kDefaultStoreInterval));
    setupQueryTimer();
}

// Stops the sources of work before it empties the state they write to. Nothing is stored here, so
// the cache keeps what the last storeCache put there.
void QJCompanionActivityMTXAggregator::endService() {
    if (fClients) {
        PVNotify::cancel(fClients->settingsToken);
        fClients->settingsToken = kPVNotifyTokenNone;
        fClients->location.reset();
        fClients->companion.reset();
        fClients->dataProtection.reset();
        fClients->appMonitor.reset();
    }
    // The other references are weak, so from here on blocks already posted to the silo fail their
    // token test.
    fAlive.reset();
    for (auto* timer : {&fStoreCacheTimer, &fQueryTimer})
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
    fHealthStore = false;
    fVQQueryStartDate.reset();
    fDays.clear();
    fUUID.clear();
    fMotionStateProxy.reset();
    resetQueryState();
}

// Only the flag changes here. The stored data is cleared later, when storeCache or
// syncgetActivityStats finds the flag false.
void QJCompanionActivityMTXAggregator::onDataCollectionChangedNotification() {
    fServiceEnabled = PVManagedConfiguration::isHealthDataSubmissionAllowed();
}

// ---- days ----

std::string QJCompanionActivityMTXAggregator::timeToDayKey(double time) {
    // Counts whole spans of 86400 seconds from absolute time zero, without regard to the time
    // zone: 259205 s is 3.00006 days and gives "3".
    double days = std::trunc(time / 60 / 60 / 24);
    if (!std::isfinite(days))
        days = 0;
    // Clamped before the cast, because a double outside the range of int32_t has no defined
    // conversion.
    days = std::clamp(days, double(std::numeric_limits<int32_t>::min()),
                      double(std::numeric_limits<int32_t>::max()));
    return std::to_string(int32_t(days));
}

// Gives local midnight of the day that holds the time, as absolute time. A time that is not finite
// comes back unchanged, since it could not be converted to time_t.
double QJCompanionActivityMTXAggregator::startOfDay(double time) {
    if (!std::isfinite(time))
        return time;
    const time_t unix = time_t(std::floor(time + kPVAbsoluteTimeIntervalSince1970));
    struct tm local {};
    localtime_r(&unix, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // Lets mktime work out whether daylight saving holds at midnight. On a day the clocks change,
    // the flag localtime_r set for the original time could be wrong for midnight and shift the
    // result by an hour.
    local.tm_isdst = -1;
    return double(mktime(&local)) - kPVAbsoluteTimeIntervalSince1970;
}

// Gives tenths of a degree, rounded to the nearest and not cut off: 37.3349 becomes 373 and
// -122.009 becomes -1220. Values that are not finite or are absurdly large give 0, the same as a
// true 0 degrees.
int64_t QJCompanionActivityMTXAggregator::truncateLatLong(double degrees) {
    const double tenths = std::round(degrees * 10);
    return std::isfinite(tenths) && std::fabs(tenths) <= 1e15 ? int64_t(tenths) : 0;
}

// ---- the cache ----

PVDictionaryRef QJCompanionActivityMTXAggregator::dailyRecordToDictionary(const Record& r) {
    // The timestamp, userID and valid fields have no key here, so they do not survive the trip
    // through a dictionary. syncgetActivityStats sets userID and valid again after its copy.
    return PVDictionary::create({
        {kWearableTypeKey, PVNumber::createSInt32(r.wearableType)},
        {kAccessoryModelKey, PVString::create(r.accessoryModel)},
        {kWearableActiveKey, PVBoolean::create(r.wearableActive)},
        {kCompanionStepsPerDayKey, u32(r.companionStepsPerDay)},
        {kHoursActiveKey, u32(r.hoursActive)},
        {kMinutesActiveKey, u32(r.minutesActive)},
        {kWatchStepsPerDayKey, u32(r.watchStepsPerDay)},
        {kWatchNonPedWorkoutsKey, u32(r.watchNonPedWorkouts)},
        {kWatchNonPedWorkoutMinutesKey, u32(r.watchNonPedWorkoutMinutes)},
        {kWatchConnectivityKey, u32(r.watchConnectivity)},
        {kHandoraStaticnessKey, u32(r.handoraStaticness)},
        {kCoarseLocationLatKey, PVNumber::createSInt64(r.coarseLocationLat)},
        {kCoarseLocationLongKey, PVNumber::createSInt64(r.coarseLocationLong)},
        {kFlightsClimbedKey, u32(r.flightsClimbed)},
        {kWatchConnectedTimeKey, u32(r.watchConnectedTime)},
        {kFitnessAppUserKey, PVBoolean::create(r.fitnessAppUser)},
    });
}

QJCompanionActivityMTXAggregator::Record
QJCompanionActivityMTXAggregator::dictionaryToDailyRecord(const PVDictionaryRef& d) {
    // Starts from the defaults with a timestamp of -1, so a null dictionary, a missing key or a
    // value of the wrong kind leaves a usable record. A day loaded from the cache relies on this,
    // as many of its keys were removed before storing.
    Record r;
    r.timestamp = -1.0;
    if (!d)
        return r;
    readInt(d, kWearableTypeKey, r.wearableType);
    readText(d, kAccessoryModelKey, r.accessoryModel);
    readBool(d, kWearableActiveKey, r.wearableActive);
    readUnsigned(d, kCompanionStepsPerDayKey, r.companionStepsPerDay);
    readUnsigned(d, kHoursActiveKey, r.hoursActive);
    readUnsigned(d, kMinutesActiveKey, r.minutesActive);
    readUnsigned(d, kWatchStepsPerDayKey, r.watchStepsPerDay);
    readUnsigned(d, kWatchNonPedWorkoutsKey, r.watchNonPedWorkouts);
    readUnsigned(d, kWatchNonPedWorkoutMinutesKey, r.watchNonPedWorkoutMinutes);
    readUnsigned(d, kWatchConnectivityKey, r.watchConnectivity);
    readUnsigned(d, kHandoraStaticnessKey, r.handoraStaticness);
    readInt(d, kCoarseLocationLatKey, r.coarseLocationLat);
    readInt(d, kCoarseLocationLongKey, r.coarseLocationLong);
    readUnsigned(d, kFlightsClimbedKey, r.flightsClimbed);
    readUnsigned(d, kWatchConnectedTimeKey, r.watchConnectedTime);
    readBool(d, kFitnessAppUserKey, r.fitnessAppUser);
    return r;
}

// Draws 16 random bytes, then overwrites six bits so that the text is a well-formed random UUID.
std::string QJCompanionActivityMTXAggregator::createUUID() {
    static std::random_device device;
    std::array<uint8_t, 16> b{};
    for (auto& byte : b)
        byte = uint8_t(device());
    // Keeps the low four bits and sets the high four: 0xAB becomes 0x4B, so the third group of the
    // text starts with 4.
    b[6] = uint8_t((b[6] & 0x0F) | 0x40); // version 4
    b[8] = uint8_t((b[8] & 0x3F) | 0x80); // RFC 4122 variant
    // 32 digits, 4 hyphens and the closing zero.
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

bool QJCompanionActivityMTXAggregator::isIDValid(double idTimestamp, double now) {
    return now - idTimestamp <= kIDLifetime;
}

// Finds the day's record or makes an empty one, so events and query answers can reach a day in
// either order. Even an event that changes nothing leaves an entry behind.
QJCompanionActivityMTXAggregator::Record& QJCompanionActivityMTXAggregator::entryForTime(double time) {
    const std::string key = timeToDayKey(time);
    auto it = fDays.find(key);
    if (it == fDays.end()) {
        Record fresh;
        fresh.timestamp = -1.0;
        it = fDays.emplace(key, fresh).first;
    }
    return it->second;
}

// Starts a new identifier with no past: the days are emptied, so no record collected under the old
// identifier is reported under the new one. A failed write of the preference is only logged, and
// the cache goes on with the new identifier.
void QJCompanionActivityMTXAggregator::createCache() {
    fDays.clear();
    fUUID = createUUID();
    fUUIDTimestamp = PVAbsoluteTimeGetCurrent();
    PVNotify::post(kTokenChangedNotification);
    if (!PVPreferences::setValue(kTokenPreference, PVString::create(fUUID), kTokenDomain, kTokenUser))
        QJ_CA_ERROR("#Warning could not write the daily fitness token preference");
    // Makes today's entry at once, so the new cache holds a day as well as the identifier.
    entryForTime(fUUIDTimestamp);
}

// Gives nothing when the stored value is not a dictionary, the identifier is missing or empty, or
// its time is missing or too old. The caller then makes a new cache. The days live and die with
// the identifier.
std::optional<QJCompanionActivityMTXAggregator::StoredCache>
QJCompanionActivityMTXAggregator::parseStoredCache(const PVTypeRef& stored, double now) {
    auto d = PVCast<PVDictionary>(stored);
    auto uuid = d ? d->valueForKeyAs<PVString>(kUUIDKey) : nullptr;
    auto stamp = d ? d->valueForKeyAs<PVNumber>(kUUIDTimestampKey) : nullptr;
    double raw = NAN;
    if (stamp)
        stamp->getDouble(raw);
    // The identifier's time is kept to single precision, as it always was.
    const double made = double(float(raw));
    // A missing timestamp leaves NaN and is refused here. Single precision moves the time a
    // little: between 2^29 and 2^30 seconds the steps are 64 s, so the rounded time can lie up to
    // 32 s ahead of the real one. The difference in isIDValid may then be negative, which passes.
    if (!uuid || uuid->str().empty() || !std::isfinite(made) || !isIDValid(made, now))
        return std::nullopt;
    StoredCache cache;
    cache.uuid = uuid->str();
    cache.uuidTimestamp = made;
    // Every key but the identifier's two is taken as a day. A value that is not a dictionary casts
    // to null and becomes an empty record.
    for (const auto& [key, value] : *d)
        if (key != kUUIDKey && key != kUUIDTimestampKey)
            cache.days[key] = dictionaryToDailyRecord(PVCast<PVDictionary>(value));
    return cache;
}

// Ends with a usable identifier in every case: the stored one if it still holds, else a new one.
// It expects consent to have been checked, since the storeCache at the end clears the cache
// without it.
void QJCompanionActivityMTXAggregator::loadCache() {
    PVTypeRef stored;
    auto* cache = QJDaemonCache::instance();
    if (cache->get(kCacheKey, stored)) {
        if (auto loaded = parseStoredCache(stored, PVAbsoluteTimeGetCurrent())) {
            fUUID = std::move(loaded->uuid);
            fUUIDTimestamp = loaded->uuidTimestamp;
            fDays = std::move(loaded->days);
            return;
        }
        QJ_CA_DEBUG("stored companion activity cache refused or expired; making a new one");
        cache->clear(kCacheKey, -1);
    }
    // Stored at once and not left to the timer, so that a restart before the first tick finds the
    // same identifier.
    createCache();
    storeCache();
}

// Builds the form that goes to the cache, or null if the archive round trip fails. Of each day it
// keeps the wearable type and active flag, the watch connectivity, the connected time and the
// fitness-app flag; the keys in kHealthDerivedKeys are taken out.
PVDictionaryRef QJCompanionActivityMTXAggregator::storedForm() const {
    auto whole = PVMutableDictionary::create();
    whole->setValue(kUUIDKey, PVString::create(fUUID));
    whole->setValue(kUUIDTimestampKey, PVNumber::createDouble(fUUIDTimestamp));
    for (const auto& [key, record] : fDays)
        whole->setValue(key, dailyRecordToDictionary(record));
    PVError error;
    PVDataRef archive = PVKeyedArchiveCreateData(whole, &error);
    static const PVKeyedArchiveClassSet allowed = {kPVArchiveClassDictionary, kPVArchiveClassNumber,
                                                   kPVArchiveClassString};
    auto copy =
        archive ? PVCast<PVDictionary>(PVKeyedArchiveCopyRootObject(archive, allowed, &error)) : nullptr;
    if (!copy)
        return nullptr;
    // The changes go into a second dictionary because the loop walks the first one; setting values
    // in the dictionary being walked could upset the iteration.
    auto out = PVMutableDictionary::createCopy(*copy);
    for (const auto& [key, value] : *copy) {
        if (key == kUUIDKey || key == kUUIDTimestampKey)
            continue;
        auto entry = PVCast<PVDictionary>(value);
        if (!entry)
            continue;
        auto trimmed = PVMutableDictionary::createCopy(*entry);
        for (const char* k : kHealthDerivedKeys)
            trimmed->removeValue(k);
        out->setValue(key, trimmed);
    }
    return out;
}

void QJCompanionActivityMTXAggregator::storeCache() {
    // A consent taken back while running: nothing more reaches the disk.
    if (!fServiceEnabled) {
        QJDaemonCache::instance()->clear(kCacheKey, -1);
        return;
    }
    // When the copy fails, the value stored earlier stays as it is.
    auto stored = storedForm();
    if (!stored) {
        QJ_CA_ERROR("#Warning companion activity cache could not be copied; not stored");
        return;
    }
    auto* cache = QJDaemonCache::instance();
    cache->set(kCacheKey, PVTypeRef(stored));
    cache->store();
}

// Removes the given day as well as those before it, because upper_bound points past an equal key.
// With "9000", "9001" and "9002" held, ageing out "9001" leaves "9002".
void QJCompanionActivityMTXAggregator::ageOutCache(const std::string& dayKey) {
    // Text order, as the keys have always been compared: "10000" sorts before "9999".
    fDays.erase(fDays.begin(), fDays.upper_bound(dayKey));
}

// ---- events ----

void QJCompanionActivityMTXAggregator::onLocationNotification(double timestamp, double latitude,
                                                              double longitude) {
    if (!std::isfinite(timestamp) || !std::isfinite(latitude) || !std::isfinite(longitude))
        return;
    // Filed under the time of the fix and not of its arrival, so a late one still reaches its own
    // day. A later notification for the same day replaces the earlier place.
    Record& e = entryForTime(timestamp);
    e.coarseLocationLat = truncateLatLong(latitude);
    e.coarseLocationLong = truncateLatLong(longitude);
}

void QJCompanionActivityMTXAggregator::onCompanionNotification(bool connected) {
    const double now = PVAbsoluteTimeGetCurrent();
    if (connected) {
        // Zero means no connection is being timed. A repeated connected notice must not move the
        // start, or the time already passed would be lost.
        if (fBeginWatchConnectedTime == 0)
            fBeginWatchConnectedTime = now;
        return;
    }
    // A disconnect whose start was never seen has no length to add.
    if (fBeginWatchConnectedTime == 0)
        return;
    // The whole connection counts for the day it ends on, even if it began the day before. The
    // length in seconds is added to the day's sum: 600 s held and a connection of 300 s give 900.
    // toU32 stops a sum that is too large at the maximum.
    Record& e = entryForTime(now);
    e.watchConnectedTime =
        int32_t(toU32(now - fBeginWatchConnectedTime + double(uint32_t(e.watchConnectedTime))));
    e.wearableActive = true;
    // As this line and onAppMonitorNotification use the types, 1 stands for a watch alone, 2 for a
    // listed application alone and 4 for both. A day at 2 or 4 therefore becomes 4 here, and
    // others become 1.
    e.wearableType = (e.wearableType == 2 || e.wearableType == 4) ? 4 : 1;
    e.accessoryModel = kPairedWatchModel;
    fBeginWatchConnectedTime = 0;
}

void QJCompanionActivityMTXAggregator::onAppMonitorNotification(const std::string& bundleId) {
    Record& e = entryForTime(PVAbsoluteTimeGetCurrent());
    // Types 2 and 4 already include a listed application, so the search is skipped and the model
    // stays as it was.
    if (e.wearableType == 0 || e.wearableType == 1) {
        // Every listed application found counts; the type follows the day's type before this event, and
        // the last one found names the model.
        const int32_t type = e.wearableType == 1 ? 4 : 2;
        for (const auto& app : appLists().wearable)
            if (bundleId.find(app) != std::string::npos) {
                e.wearableType = type;
                e.wearableActive = true;
                e.accessoryModel = app;
            }
    }
    // The flag only ever goes from false to true within a day, so one match is enough and the
    // search stops there, unlike the one above.
    if (!e.fitnessAppUser)
        for (const auto& app : appLists().workout)
            if (bundleId.find(app) != std::string::npos) {
                e.fitnessAppUser = true;
                break;
            }
}

void QJCompanionActivityMTXAggregator::onDataProtectionNotification(int32_t notification, int32_t state) {
    if (notification != QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability)
        return;
    // runQueries is called for both states, and its own guard stops it when the data is not
    // available. When the data becomes available, this starts a run the timer asked for while it
    // was not.
    fEncryptedDataAvailable = state == 1;
    runQueries();
}

// ---- the daily record ----

QJCompanionActivityMTXAggregator::Record QJCompanionActivityMTXAggregator::syncgetActivityStats() {
    // Reports the day that lies kReportedDayBack behind now. Without consent or without an entry
    // for that day the caller gets the empty record; valid is set to true only for a real day.
    Record record;
    record.timestamp = -1.0;
    if (!fServiceEnabled) {
        QJDaemonCache::instance()->clear(kCacheKey, -1);
        return record;
    }
    const std::string key = timeToDayKey(startOfDay(PVAbsoluteTimeGetCurrent() - kReportedDayBack));
    auto it = fDays.find(key);
    if (it == fDays.end())
        return record;
    // Copied by way of the dictionary, so the result holds just the keyed fields and a timestamp
    // of -1, and the conversions below do not touch the stored entry.
    record = dictionaryToDailyRecord(dailyRecordToDictionary(it->second));
    record.userID = fUUID;
    // Turns the count of stand-hour samples into a percentage of 24 hours: 12 gives 50, and 7
    // gives 29.17, rounded to 29.
    record.watchConnectivity =
        int32_t(toU32(std::round(float(uint32_t(record.watchConnectivity)) * 100.0f / 24.0f)));
    // Seconds to whole minutes, cut off: 13599 becomes 226 and 59 becomes 0. The cast to unsigned
    // comes first because a large count held in the signed field would otherwise divide as a
    // negative number. The connected time below is treated alike.
    record.handoraStaticness = int32_t(uint32_t(record.handoraStaticness) / 60);
    record.watchConnectedTime = int32_t(uint32_t(record.watchConnectedTime) / 60);
    record.valid = true;
    // Drops the reported day and all that sort before it, which also makes the iterator invalid. A
    // second call finds nothing until an event or a query writes to that day again.
    ageOutCache(key);
    return record;
}

// ---- the queries ----

void QJCompanionActivityMTXAggregator::setupQueryTimer() {
    if (!fQueryTimer)
        return;
    std::weak_ptr<bool> alive = fAlive;
    fQueryTimer->setHandler([this, alive] {
        if (alive.lock())
            onQueryTimer();
    });
    fQueryTimer->setNextFireAfterDelay(kFirstTimerDelay,
                                       settingOr(kQueryIntervalSetting, kDefaultQueryInterval));
}

// A run still going at the next tick is given up and a new one requested. If the data is not
// available now, the request stays in place and onDataProtectionNotification takes it up.
void QJCompanionActivityMTXAggregator::onQueryTimer() {
    if (fQueryState != kQueryIdle)
        resetQueryState();
    fQueryState = kQueryRequested;
    runQueries();
}

// The common end of a run, whether it finished, failed or was given up. The source lists must be
// emptied here, as onSources only appends to them. The start date stays, for the stale test in
// runQueries.
void QJCompanionActivityMTXAggregator::resetQueryState() {
    fPendingWatchWorkoutQueries = fPendingWatchDailyStepCountQueries = fPendingPhoneDailyStepCountQueries = 0;
    fPendingWatchStandHoursQueries = fPendingPhoneFlightsClimbedQueries = fPendingPhoneStaticTimeQueries = 0;
    fPhoneSources.clear();
    fWatchSources.clear();
    fQueryState = kQueryIdle;
    // Answers of the run left behind are no longer taken: a late one would advance the next run's chain.
    ++fRun;
}

void QJCompanionActivityMTXAggregator::runQueries() {
    const bool available = PVHealthStore::isHealthDataAvailable();
    QJ_CA_DEBUG("Encrypted:%d State:%d Health:%d", int(fEncryptedDataAvailable), int(fQueryState),
                int(available));
    // A request is kept, not lost, when the data is unavailable: the state stays as it is and the
    // next call tries again. An idle state means the timer has asked for nothing.
    if (!fEncryptedDataAvailable || fQueryState == kQueryIdle || !available || !fHealthStore)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    // A run in flight for kStaleRun or longer is taken for dead and started over; a younger one is
    // left to finish. The state has to be set again because resetQueryState makes it idle.
    if (fVQQueryStartDate && now - *fVQQueryStartDate >= kStaleRun) {
        resetQueryState();
        fQueryState = kQueryRequested;
    } else if (fQueryState != kQueryRequested) {
        return;
    }
    querySources();
}

template <typename Result>
std::function<void(const Result&)>
QJCompanionActivityMTXAggregator::onSilo(void (Self::*handler)(double, const Result&), double dayStart) {
    // Wraps a handler for a health query whose answer may come on another queue. The run number is
    // taken now, when the query is made, and compared on the silo when the answer arrives, so an
    // answer to an abandoned run cannot decrement a counter of the next one. The result is copied
    // into the posted block because the reference ends with the callback.
    std::weak_ptr<bool> alive = fAlive;
    auto owner = silo();
    const uint64_t run = fRun;
    return [this, alive, owner, handler, dayStart, run](const Result& result) {
        owner->async([this, alive, handler, dayStart, result, run] {
            if (alive.lock() && run == fRun)
                (this->*handler)(dayStart, result);
        });
    };
}

// A counter of 2 gives the day before yesterday and 1 gives yesterday. Counting from the run's
// start keeps the stages on the same two days even when the run crosses midnight: for a run begun
// on Wednesday at 23:59, they ask about Monday and Tuesday to the end. With fromNow the current
// time is used instead.
double QJCompanionActivityMTXAggregator::stageDayStart(int count, bool fromNow) const {
    const double base = fromNow || !fVQQueryStartDate ? PVAbsoluteTimeGetCurrent() : *fVQQueryStartDate;
    return startOfDay(base - count * kDaySeconds);
}

// Starts a run. The date set here is the one stageDayStart counts from and the one runQueries
// measures the run's age by.
void QJCompanionActivityMTXAggregator::querySources() {
    const double now = PVAbsoluteTimeGetCurrent();
    fVQQueryStartDate = now;
    fQueryState = kQueryInFlight;
    std::weak_ptr<bool> alive = fAlive;
    auto owner = silo();
    const uint64_t run = fRun;
    PVHealthStore::queryStepCountSourcesInside(
        startOfDay(now - kReportedDayBack), now,
        [this, alive, owner, run](const PVHealthStore::SourceQuery& result) {
            owner->async([this, alive, result, run] {
                if (alive.lock() && run == fRun)
                    onSources(result);
            });
        });
}

// False means that the run has already been reset, so a handler must return at once without
// touching its counter. An inaccessible database is not logged, and quiet only lowers the log
// level for other errors.
bool QJCompanionActivityMTXAggregator::acceptResult(long error, bool quiet) {
    if (error == 0)
        return true;
    if (error != PVHealthStore::kErrorDatabaseInaccessible) {
        if (quiet)
            QJ_CA_DEBUG("query encountered error,%{public}ld", error);
        else
            QJ_CA_ERROR("query encountered error,%{public}ld", error);
    }
    resetQueryState();
    return false;
}

// Sorts the sources by product and chooses where the chain begins. With a watch it begins at the
// workouts and goes through all six stages. With a phone alone it skips the two watch stages and
// begins at the phone's steps, then goes on as usual. With neither the run ends.
void QJCompanionActivityMTXAggregator::onSources(const PVHealthStore::SourceQuery& result) {
    if (!acceptResult(result.error, false))
        return;
    for (const auto& source : result.sources) {
        if (hasPrefix(source.productType, kPhoneProductPrefix))
            fPhoneSources.push_back(source);
        else if (hasPrefix(source.productType, kWatchProductPrefix))
            fWatchSources.push_back(source);
    }
    if (!fWatchSources.empty()) {
        fPendingWatchWorkoutQueries = 2;
        queryWatchWorkouts();
    } else if (!fPhoneSources.empty()) {
        fPendingPhoneDailyStepCountQueries = 2;
        queryPhoneDailyStepCount();
    } else {
        QJ_CA_DEBUG("#Warning No step count / workouts");
        resetQueryState();
    }
}

// The pattern of all six stages: the counter starts at 2 and also picks the day, the handler
// lowers it and calls this method again, and at zero the next stage gets its 2 and takes over. Two
// days are asked for in turn, the older first, with one query outstanding at a time.
void QJCompanionActivityMTXAggregator::queryWatchWorkouts() {
    if (fPendingWatchWorkoutQueries < 1) {
        fPendingWatchDailyStepCountQueries = 2;
        return queryWatchDailyStepCount();
    }
    fQueryState = kQueryInFlight;
    const double day = stageDayStart(fPendingWatchWorkoutQueries, false);
    PVHealthStore::queryWatchWorkoutsInside(day, day + kDayLastSecond,
                                            onSilo<PVHealthStore::WorkoutQuery>(&Self::onWatchWorkouts, day));
}

void QJCompanionActivityMTXAggregator::onWatchWorkouts(double day,
                                                       const PVHealthStore::WorkoutQuery& result) {
    if (!acceptResult(result.error, false))
        return;
    unsigned long count = 0;
    double seconds = 0;
    for (const auto& w : result.samples)
        if (w.activityType != kWorkoutTypeRunning && w.activityType != kWorkoutTypeWalking) {
            ++count;
            seconds += w.end - w.start;
        }
    QJ_CA_DEBUG("workouts: %lu, Minutes:%f", count, seconds);
    // The values are set, not added, so repeating the query for the same day in a later run does
    // not count it twice.
    Record& e = entryForTime(day);
    e.watchNonPedWorkouts = int32_t(toU32(double(count)));
    // Whole minutes, cut off after the sum: two workouts of 50 s make 100 s and give 1, where
    // cutting each one would give 0.
    e.watchNonPedWorkoutMinutes = int32_t(toU32(seconds / 60));
    --fPendingWatchWorkoutQueries;
    queryWatchWorkouts();
}

void QJCompanionActivityMTXAggregator::queryWatchDailyStepCount() {
    if (fPendingWatchDailyStepCountQueries < 1) {
        fPendingPhoneDailyStepCountQueries = 2;
        return queryPhoneDailyStepCount();
    }
    fQueryState = kQueryInFlight;
    const double day = stageDayStart(fPendingWatchDailyStepCountQueries, false);
    PVHealthStore::queryHourlyStepCounts(
        fWatchSources, day, day + kDayLastSecond,
        onSilo<PVHealthStore::HourlyStepCountQuery>(&Self::onWatchSteps, day));
}

// The hours are summed as doubles and cut to a whole number once, at the end, so fractions of
// single hours are not lost one by one.
void QJCompanionActivityMTXAggregator::onWatchSteps(double day,
                                                    const PVHealthStore::HourlyStepCountQuery& result) {
    if (!acceptResult(result.error, false))
        return;
    double total = 0;
    for (double hour : result.hourlySteps)
        total += hour;
    const std::string key = timeToDayKey(day);
    QJ_CA_DEBUG("%s steps:%f", key.c_str(), total);
    entryForTime(day).watchStepsPerDay = int32_t(toU32(total));
    --fPendingWatchDailyStepCountQueries;
    queryWatchDailyStepCount();
}

// Reached in two ways: from the watch's steps when they are done, or straight from onSources when
// there is no watch.
void QJCompanionActivityMTXAggregator::queryPhoneDailyStepCount() {
    if (fPendingPhoneDailyStepCountQueries < 1) {
        fPendingWatchStandHoursQueries = 2;
        return queryWatchStandHours();
    }
    fQueryState = kQueryInFlight;
    const double day = stageDayStart(fPendingPhoneDailyStepCountQueries, false);
    PVHealthStore::queryHourlyStepCounts(
        fPhoneSources, day, day + kDayLastSecond,
        onSilo<PVHealthStore::HourlyStepCountQuery>(&Self::onPhoneSteps, day));
}

void QJCompanionActivityMTXAggregator::onPhoneSteps(double day,
                                                    const PVHealthStore::HourlyStepCountQuery& result) {
    if (!acceptResult(result.error, false))
        return;
    double total = 0;
    int hours = 0;
    for (double hour : result.hourlySteps) {
        total += hour;
        // An hour with exactly kActiveHourSteps steps counts as active.
        if (hour >= kActiveHourSteps)
            ++hours;
    }
    const std::string key = timeToDayKey(day);
    QJ_CA_DEBUG("%s Steps:%f, Hours:%d", key.c_str(), total, hours);
    Record& e = entryForTime(day);
    e.companionStepsPerDay = int32_t(toU32(total));
    e.hoursActive = hours;
    --fPendingPhoneDailyStepCountQueries;
    queryPhoneDailyStepCount();
}

void QJCompanionActivityMTXAggregator::queryWatchStandHours() {
    if (fPendingWatchStandHoursQueries < 1) {
        fPendingPhoneFlightsClimbedQueries = 2;
        return queryPhoneFlightsClimbed();
    }
    fQueryState = kQueryInFlight;
    const double day = stageDayStart(fPendingWatchStandHoursQueries, false);
    PVHealthStore::queryWatchStandHours(day, day + kDayLastSecond,
                                        onSilo<PVHealthStore::SampleCountQuery>(&Self::onStandHours, day));
}

void QJCompanionActivityMTXAggregator::onStandHours(double day,
                                                    const PVHealthStore::SampleCountQuery& result) {
    if (!acceptResult(result.error, false))
        return;
    const std::string key = timeToDayKey(day);
    QJ_CA_DEBUG("%s count:%zu", key.c_str(), result.count);
    // Kept as the plain number of samples; syncgetActivityStats makes the percentage from it.
    entryForTime(day).watchConnectivity = int32_t(toU32(double(result.count)));
    --fPendingWatchStandHoursQueries;
    queryWatchStandHours();
}

void QJCompanionActivityMTXAggregator::queryPhoneFlightsClimbed() {
    if (fPendingPhoneFlightsClimbedQueries < 1) {
        fPendingPhoneStaticTimeQueries = 2;
        return queryPhoneStaticTime();
    }
    fQueryState = kQueryInFlight;
    const double day = stageDayStart(fPendingPhoneFlightsClimbedQueries, false);
    PVHealthStore::queryDeviceFlightsClimbed(day, day + kDayLastSecond,
                                             onSilo<PVHealthStore::SampleSumQuery>(&Self::onFlights, day));
}

void QJCompanionActivityMTXAggregator::onFlights(double day, const PVHealthStore::SampleSumQuery& result) {
    // An error here is logged at debug level only, but it ends the run like any other, so the
    // still-time stage does not follow.
    if (!acceptResult(result.error, true))
        return;
    const uint32_t flights = toU32(result.sum);
    const std::string key = timeToDayKey(day);
    QJ_CA_DEBUG("%s Count:%zu", key.c_str(), size_t(flights));
    entryForTime(day).flightsClimbed = int32_t(flights);
    --fPendingPhoneFlightsClimbedQueries;
    queryPhoneFlightsClimbed();
}

// The last stage, which ends the run when both days are done. It counts its days from the current
// time and not from the run's start.
void QJCompanionActivityMTXAggregator::queryPhoneStaticTime() {
    if (fPendingPhoneStaticTimeQueries < 1) {
        QJ_CA_DEBUG("All queries finished succssfully");
        resetQueryState();
        return;
    }
    fQueryState = kQueryInFlight;
    const double day = stageDayStart(fPendingPhoneStaticTimeQueries, true);
    // Calling the handler directly writes 0 and goes on. The handler calls back into this method,
    // but the counter falls each time, so the nesting ends after two days.
    if (!fMotionStateProxy) {
        // No motion-state service: a day without activities.
        onStaticTime(day, nullptr);
        return;
    }
    std::weak_ptr<bool> alive = fAlive;
    auto owner = silo();
    const uint64_t run = fRun;
    fMotionStateProxy->queryMotionStatesWithStartTimeEndTimeIsFromInternalClientWithReply(
        day, day + kDayLastSecond, true,
        QJReply<void(PVArrayRef)>([this, alive, owner, day, run](PVArrayRef activities) {
            // The same tests as in onSilo, written out here because this answer comes through a
            // QJReply and carries an array.
            owner->async([this, alive, day, activities, run] {
                if (alive.lock() && run == fRun)
                    onStaticTime(day, activities);
            });
        }));
}

// Adds up the seconds of the day spent still. The records must come in order of time. With the day
// starting at 0 and records still at 3600, moving at 7200 and still at 80000, the sum is 3600
// before the first record, 3600 for the first run and 6399 up to 86399: 13599 s.
double QJCompanionActivityMTXAggregator::staticTimeOfDay(const PVArrayRef& activities, double dayStart) {
    struct Activity {
        double start;
        bool stationary;
    };
    std::vector<Activity> list;
    for (size_t i = 0; activities && i < activities->count(); ++i) {
        auto d = PVCast<PVDictionary>(activities->valueAt(i));
        auto typeNumber = d ? d->valueForKeyAs<PVNumber>("type") : nullptr;
        auto startNumber = d ? d->valueForKeyAs<PVNumber>("startTime") : nullptr;
        int32_t type = 0;
        double start = NAN;
        // A record without a usable type or start is left out, and the state of the record before
        // it then lasts until the next good one.
        if (!typeNumber || !startNumber || !typeNumber->getSInt32(type) || !startNumber->getDouble(start) ||
            !std::isfinite(start))
            continue;
        list.push_back({start, type == QJMotionActivity::kTypeStatic});
    }
    // No records give 0 and not a whole still day. The return also protects front() below, which
    // needs a list that is not empty.
    if (list.empty())
        return 0;
    // The time from the day's start to the first record counts as still, whatever kind that record
    // is.
    double total = list.front().start - dayStart;
    // The stationary run under way: a flag and its start (GCC at -Os takes an optional<double>'s value
    // here for uninitialized).
    bool inRun = false;
    double runStart = 0;
    for (const auto& a : list) {
        if (a.stationary) {
            // A second stationary record inside a run must not move the start, or the time since
            // the first would be lost.
            if (!inRun) {
                runStart = a.start;
                inRun = true;
            }
        } else if (inRun) {
            total += a.start - runStart;
            inRun = false;
        }
    }
    // A run still stationary at the day's end counts from its first record, as an ended run does: the
    // history keeps a stationary state whose confidence rose as a record of its own.
    if (inRun)
        total += dayStart + kDayLastSecond - runStart;
    return total;
}

void QJCompanionActivityMTXAggregator::onStaticTime(double day, const PVArrayRef& activities) {
    const double seconds = staticTimeOfDay(activities, day);
    const std::string key = timeToDayKey(day);
    QJ_CA_DEBUG("day:%s duration:%f", key.c_str(), seconds);
    // Kept in seconds; the division into minutes happens when the day is reported.
    entryForTime(day).handoraStaticness = int32_t(toU32(seconds));
    --fPendingPhoneStaticTimeQueries;
    queryPhoneStaticTime();
}

// Tells how far the run has come, as the stage from 1 to 6 and the days it still has to do: {3, 1}
// means one day of phone steps is left. It gives {0, 0} when nothing is pending, which includes
// the time the sources query is under way.
std::pair<int, int> QJCompanionActivityMTXAggregator::pendingStage() const {
    // The order must follow the chain, because the position in this array is the stage number
    // returned.
    const int counts[] = {fPendingWatchWorkoutQueries,        fPendingWatchDailyStepCountQueries,
                          fPendingPhoneDailyStepCountQueries, fPendingWatchStandHoursQueries,
                          fPendingPhoneFlightsClimbedQueries, fPendingPhoneStaticTimeQueries};
    for (int i = 5; i >= 0; --i)
        if (counts[i] > 0)
            return {i + 1, counts[i]};
    return {0, 0};
}
