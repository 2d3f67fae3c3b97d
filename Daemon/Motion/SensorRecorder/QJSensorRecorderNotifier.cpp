/*
 * Turns coprocessor packets into stored accelerometer and gyroscope records, and decides at which
 * rate each sensor is recorded. Packets go from the coprocessor's callback through the silo into
 * one database per sensor. Requests only store an end time and a rate in the daemon cache;
 * updateSubscriptionType combines these with the fitness tracking and logging flags into a target
 * rate, and sends it on when it changes. Timers repeat that decision, so expired requests end
 * without a call, and also purge old records and reclaim pages. Readers query meta rows first and
 * then fetch the containers they name.
 */
#include "Daemon/Motion/SensorRecorder/QJSensorRecorderNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVFileIO.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingNotifier.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Motion/Utilities/QJSPU.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cfloat>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The log handle is created on first use and kept for the life of the process.
PVLogRef recorderLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "SensorRecorder");
    return log;
}

// Capability bit that must be set in the platform's motion caps word before the recorder talks to
// the coprocessor.
constexpr uint64_t kRecorderBit = 0x800000;
// Stands for "no such time": an end time of kLowest is before every real now, so a missing request
// is never active, and a last purge of kLowest makes the first purge due at once.
constexpr double kLowest = -DBL_MAX;
// Seconds from 1970 to the platform's reference date, 2001-01-01.
constexpr double kReferenceToUnix = 978307200;

// Every type but 0 gets the gyroscope's key here and in the two functions below, so a type from a
// caller has to pass isValid first.
const char* rateKey(uint32_t type) {
    return type == 0 ? "kAccelSampleRate" : "kGyroSampleRate";
}
const char* subscriptionKey(uint32_t type) {
    return type == 0 ? "kAccelBufferSubscription" : "kGyroBufferSubscription";
}
// Override requests have an end time of their own. While one runs, the client's sampling rate
// holds; a plain subscription records at kDefaultRate.
const char* overrideKey(uint32_t type) {
    return type == 0 ? "kAccelBufferSubscriptionOverride" : "kGyroBufferSubscriptionOverride";
}

// The result of getExact is not looked at: value starts as the fallback, and that is what comes
// back unless the call writes another.
template <class T> T setting(const char* key, T fallback) {
    T value = fallback;
    QJDaemonSettings::instance()->getExact(key, value);
    return value;
}

// Null when the coprocessor interface is not a QJSPU, so each use tests the pointer before calling
// through it.
QJSPU* spu() {
    return dynamic_cast<QJSPU*>(QJMotionCoprocessorInterface::instance());
}


// Path behind an open descriptor, for the log only; empty when the link cannot be read. readlink
// writes no terminating zero, so the string is built from the returned length.
std::string pathOf(int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : std::string();
}

} // namespace

// Both clients are given the notifier as a bare context pointer, without the fLifetime check that
// timers and packets have, so they must be gone before the notifier's other members are taken
// down.
struct QJSensorRecorderNotifier::Clients {
    std::unique_ptr<QJFitnessTrackingNotifier_Type::Client> fitnessTracking;
    std::unique_ptr<QJBasaltNotifier_Type::Client> named;
};

// Settings are read before the cache so that a rate a client chose earlier, and which was
// persisted, wins over the configured one. Without the capability bit or the coprocessor link no
// packet handler is set and no timer is armed, but the databases can still be queried.
QJSensorRecorderNotifier::QJSensorRecorderNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe, bool inMemory)
    : QJSensorRecorderNotifier_Type::Notifier(QJSensorRecorderNotifier_Type::kServiceName, universe), fLastAccelPurge(kLowest),
      fLastGyroPurge(kLowest) {
    fAccelDb = std::make_unique<QJSensorRecorderDb>(inMemory, "", QJSensorRecorder_Types::kAccelerometer);
    fGyroDb = std::make_unique<QJSensorRecorderDb>(inMemory, "", QJSensorRecorder_Types::kGyroscope);
    auto silo = universe->silo();
    fAccelTimer = silo->newTimer();
    fGyroTimer = silo->newTimer();
    fVacuumTimer = silo->newTimer();

    // Defaults in seconds: a purge every 43200 (12 hours) and a retention of 259200 (3 days).
    fPurgeInterval = setting<double>("SensorRecorderAggregationInterval", 43200);
    fRetention = setting<double>("SensorRecorderAggregationExpiration", 259200);
    fAccelRate = uint32_t(setting<int>("SensorRecorderAccelSamplingRate", int(kDefaultRate)));
    fGyroRate = uint32_t(setting<int>("SensorRecorderGyroSamplingRate", int(kDefaultRate)));
    fAccelAlwaysSubscribed = setting<bool>("SensorRecorderAccelAlwaysSubscribed", false);
    fGyroAlwaysSubscribed = setting<bool>("SensorRecorderGyroAlwaysSubscribed", false);
    QJDaemonCache* cache = QJDaemonCache::instance();
    uint32_t persisted = 0;
    if (cache->get(rateKey(0), persisted))
        fAccelRate = persisted;
    if (cache->get(rateKey(1), persisted))
        fGyroRate = persisted;
    // The accelerometer has its own copies because always-on logging replaces them in
    // updateSubscriptionType; the gyroscope uses the common values directly.
    fAccelPurgeInterval = fPurgeInterval;
    fAccelRetention = fRetention;

    // Queued work and timer handlers hold this weak pointer next to the bare this, and do nothing
    // once the destructor has reset fLifetime.
    std::weak_ptr<int> alive = fLifetime;
    QJSPU* link = spu();
    fRecordingPossible = (QJPlatformInfo::motionCaps().word & kRecorderBit) && link;
    if (fRecordingPossible) {
        link->setSensorRecorderDataHandler(
            [this, alive, silo](uint8_t kind, uint64_t timestamp, double time, const uint8_t* bytes, size_t length) {
                // The coprocessor's thread: a copy of the payload goes to the silo, nothing else happens here.
                auto copy = std::make_shared<const std::vector<uint8_t>>(bytes, bytes + length);
                silo->async([this, alive, kind, timestamp, time, copy] {
                    if (alive.lock())
                        onPacket(kind, timestamp, time, copy);
                });
            });
        // The handler is set before the fire time, since a start of 0 makes the first tick due
        // immediately. That tick applies requests persisted by an earlier run, provided the
        // database is accessible.
        auto arm = [&](const std::shared_ptr<QJTimer>& timer, void (QJSensorRecorderNotifier::*work)()) {
            timer->setHandler([this, alive, work] {
                if (alive.lock())
                    (this->*work)();
            });
            timer->setNextFireTime(0, kTick); // the first tick at once
        };
        arm(fAccelTimer, &QJSensorRecorderNotifier::onAccelTimer);
        arm(fGyroTimer, &QJSensorRecorderNotifier::onGyroTimer);
        arm(fVacuumTimer, &QJSensorRecorderNotifier::onVacuumTimer);
    }

    fClients = std::make_unique<Clients>();
    auto vendor = universe->vendor();
    // Clients only of the services this vendor has (tests run the recorder alone).
    if (vendor && vendor->isServiceEnabled(QJFitnessTrackingNotifier_Type::kServiceName)) {
    fClients->fitnessTracking = QJFitnessTrackingNotifier_Type::Client::create(
        [](int, const int32_t& n, const QJFitnessTrackingNotifier_Type::NotificationData& data, void* context) {
            static_cast<QJSensorRecorderNotifier*>(context)->onFitnessTrackingNotification(n,
                                                                                           data.fitnessTrackingEnabled);
        },
        this, universe);
    // These notifications only set flags; the sampling rate follows at the next
    // updateSubscriptionType.
    for (int32_t n : {QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled,
                      QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingDisabled,
                      QJFitnessTrackingNotifier_Type::kNotificationAlwaysOnMotionSensorLogging})
        fClients->fitnessTracking->registerForNotification(n);
    }
    if (vendor && vendor->isServiceEnabled(QJBasaltNotifier_Type::kServiceName)) {
    fClients->named = QJBasaltNotifier_Type::Client::create(
        [](int, const QJBasaltNotifier_Type::Notification& n, const QJBasaltNotifier_Type::NotificationData&,
           void* context) { static_cast<QJSensorRecorderNotifier*>(context)->onDiagsnapStarted(int32_t(n)); },
        this, universe);
    fClients->named->registerForNotification(QJBasaltNotifier_Type::kDiagsnapStarted);
    }
}

// The sources are shut off first: clients, then timers, then the coprocessor's handler. Resetting
// fLifetime last turns packet work still queued on the silo into a no-op. Timers may already be
// null here after shutdown.
QJSensorRecorderNotifier::~QJSensorRecorderNotifier() {
    fClients.reset();
    for (auto* timer : {&fAccelTimer, &fGyroTimer, &fVacuumTimer})
        if (*timer)
            (*timer)->invalidate();
    if (fRecordingPossible)
        if (QJSPU* link = spu())
            link->setSensorRecorderDataHandler(nullptr);
    fLifetime.reset();
}

std::string QJSensorRecorderNotifier::notificationName(Notification n) {
    return std::to_string(n);
}

// The timers are dropped as well as invalidated, which is why the destructor tests each one for
// null.
void QJSensorRecorderNotifier::shutdown() {
    MutexLock lock(mutex());
    QJSensorRecorderNotifier_Type::Notifier::shutdown();
    for (auto* timer : {&fAccelTimer, &fGyroTimer, &fVacuumTimer})
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
}

// Null for a type that is not valid; the read methods below turn that into a false return.
QJSensorRecorderDb* QJSensorRecorderNotifier::db(uint32_t type) {
    if (type == QJSensorRecorder_Types::kAccelerometer)
        return fAccelDb.get();
    if (type == QJSensorRecorder_Types::kGyroscope)
        return fGyroDb.get();
    return nullptr;
}

// A missing, infinite or NaN entry reads as kLowest, so a damaged end time counts as no request
// instead of upsetting the comparisons.
double QJSensorRecorderNotifier::cached(const char* key) const {
    double value = kLowest;
    if (!QJDaemonCache::instance()->get(key, value) || !std::isfinite(value))
        return kLowest;
    return value;
}

// Stores the cache at once, so that a request's end time outlives a restart of the daemon.
void QJSensorRecorderNotifier::storeCached(const char* key, double value) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set(key, value);
    cache->store();
}

// Runs on the silo. The coprocessor's kinds are one above the DataType values: 1 is the
// accelerometer (type 0) and 2 the gyroscope (type 1); a packet of another kind is dropped.
void QJSensorRecorderNotifier::onPacket(uint8_t kind, uint64_t timestamp, double startTime,
                                        std::shared_ptr<const std::vector<uint8_t>> data) {
    QJSensorRecorderDataPacket packet;
    packet.startTime = startTime;
    packet.timestamp = timestamp;
    // Clamped before narrowing, so an oversized length cannot wrap to a small one that would pass
    // the database's size limit.
    packet.size = data ? uint32_t(std::min<size_t>(data->size(), UINT32_MAX)) : 0;
    packet.data = std::move(data);
    if (kind == 1)
        fAccelDb->insertRecord(packet);
    else if (kind == 2)
        fGyroDb->insertRecord(packet);
}

// A request can extend a running one but never shorten it. With now at 1000 and a stored end of
// 1500, a duration of 300 gives 1300 and changes nothing, while 600 stores 1600 and updates the
// rate. Both return true; false means an invalid type or a NaN duration.
bool QJSensorRecorderNotifier::recordSensorData(uint32_t type, double duration, bool isOverride) {
    if (!QJSensorRecorder_Types::isValid(type))
        return false;
    QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2,
                  "Record %{location:QJSensorRecorder_Types::DataType,public}d data for %{public}f", int(type),
                  duration);
    // No number is no request; an endless one is the longest, cut below like any other.
    if (std::isnan(duration))
        return false;
    const char* key = isOverride ? overrideKey(type) : subscriptionKey(type);
    const double end = cached(key);
    const double now = PVAbsoluteTimeGetCurrent();
    // The cut comes before the comparison, so that an infinite duration is stored as a finite end
    // time, which cached will accept when it is read back.
    duration = std::min(duration, kMaxDuration);
    if (end < now + duration) {
        storeCached(key, now + duration);
        updateSubscriptionType(type);
    }
    return true;
}

// Choosing a rate is also a request to record: it starts or extends the override subscription for
// kMaxDuration, even when the rate is unchanged. A rate of 0 is accepted and gives a target of 0,
// the same as no recording.
bool QJSensorRecorderNotifier::setSensorSampleRate(uint32_t type, uint32_t rate) {
    if (rate > kMaxRate) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0,
                      "requested sampling rate of %{public}d is greater than the max allowed of %{public}d", int(rate),
                      int(kMaxRate));
        return false;
    }
    if (!QJSensorRecorder_Types::isValid(type)) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Invalid data type.");
        return false;
    }
    // The new rate must be in the field before recordSensorData is called, because
    // updateSubscriptionType reads it there to work out the target.
    uint32_t& field = type == 0 ? fAccelRate : fGyroRate;
    if (rate != field) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "Setting %{public}d sampling rate to %{public}u", int(type),
                      rate);
        field = rate;
        QJDaemonCache* cache = QJDaemonCache::instance();
        cache->set(rateKey(type), rate);
        cache->store();
    }
    return recordSensorData(type, kMaxDuration, true);
}

// Derives the target rate from scratch on each call, so it can be repeated at any time; the
// coprocessor hears of it only when the result differs from the current rate. The order of
// precedence is override or always-subscribed setting, then plain subscription, then always-on
// logging for the accelerometer.
void QJSensorRecorderNotifier::updateSubscriptionType(uint32_t type) {
    if (!QJSensorRecorder_Types::isValid(type))
        return;
    const bool accel = type == QJSensorRecorder_Types::kAccelerometer;
    const double now = PVAbsoluteTimeGetCurrent();
    uint32_t& rateField = accel ? fAccelRate : fGyroRate;
    int& currentRate = accel ? fAccelCurrentRate : fGyroCurrentRate;
    const bool alwaysSubscribed = accel ? fAccelAlwaysSubscribed : fGyroAlwaysSubscribed;

    uint32_t rate = rateField;
    const double overrideEnd = cached(overrideKey(type));
    // Stays kLowest when the override or the setting already decides, which also keeps the limit
    // check at the end from touching a subscription that was not read.
    double subscriptionEnd = kLowest;
    // An end time counts only if it lies ahead by less than the retention. With the default of
    // 259200, an end 3600 seconds ahead is active, while one 300000 seconds ahead is taken as a
    // wrong time and is not.
    bool active = (now < overrideEnd && overrideEnd - now < fRetention) || alwaysSubscribed;
    if (!active) {
        // A client's rate lives only as long as its override request.
        if (rateField != kDefaultRate) {
            // The persisted rate is cleared along with the field; otherwise the next start would
            // read the expired client's rate back from the cache.
            QJDaemonCache* cache = QJDaemonCache::instance();
            cache->clear(rateKey(type), -1);
            rateField = kDefaultRate;
            cache->store();
        }
        rate = kDefaultRate;
        subscriptionEnd = cached(subscriptionKey(type));
        active = now < subscriptionEnd && subscriptionEnd - now < fRetention;
    }
    if (accel) {
        if (active) {
            fAccelPurgeInterval = fPurgeInterval;
            fAccelRetention = fRetention;
        } else if (fSensorLoggingAlwaysOn) {
            fAccelPurgeInterval = kAlwaysOnPurgeInterval;
            fAccelRetention = kAlwaysOnRetention;
            rate = kAlwaysOnRate;
            active = true;
        }
    }
    // A target of 0 stops the sensor. Fitness tracking being off overrides every kind of
    // subscription, but leaves their end times stored, so recording resumes if they still run when
    // it is enabled again.
    const int target = fFitnessTrackingEnabled && active ? int(rate) : 0;
    if (target != currentRate) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2,
                      "Updating %{location:QJSensorRecorder_Types::DataType,public}d sampling rate %{public}d, "
                      "fitness tracking enabled, %{public}d",
                      int(type), target, int(fFitnessTrackingEnabled));
        // The lambda captures the two values and not this, because it may run after the notifier
        // is gone; it looks the link up again for the same reason.
        if (fRecordingPossible)
            QJMotionCore::runAsync([accel, target] {
                if (QJSPU* link = spu()) {
                    if (accel)
                        link->sendSensorRecorderAccelRate(target);
                    else
                        link->sendSensorRecorderGyroRate(target);
                }
            });
        // Something was being recorded until now, so the packets still in memory are written out
        // instead of waiting for a full container that may not come once the sensor stops.
        if (currentRate >= 1)
            db(type)->flushToDb();
        // Recorded even without a coprocessor, so that the change is logged once and not at every
        // tick.
        currentRate = target;
    }
    // recordSensorData never stores an end beyond now + kMaxDuration, so a later one means the
    // clock has moved back. After a longest request and a clock set back by a day, the end is
    // 86400 seconds too far ahead and is pulled in to the limit. Only the stored end changes; this
    // pass has already chosen its rate, and the next one uses the new end.
    const double limit = now + kMaxDuration;
    if (subscriptionEnd > limit) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2,
                      "Updated %{location:QJSensorRecorder_Types::DataType,public}d subscription due to invalid time.",
                      int(type));
        storeCached(subscriptionKey(type), limit);
    }
    if (overrideEnd > limit) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2,
                      "Updated %{location:QJSensorRecorder_Types::DataType,public}d subscription override due to "
                      "invalid time.",
                      int(type));
        storeCached(overrideKey(type), limit);
    }
}

// While the database is not accessible the whole tick is skipped. fLastAccelPurge stays as it was,
// so a purge that is due runs at the first tick after access returns.
void QJSensorRecorderNotifier::onAccelTimer() {
    if (!fAccelDb->accessible())
        return;
    updateSubscriptionType(QJSensorRecorder_Types::kAccelerometer);
    const double now = PVAbsoluteTimeGetCurrent();
    // The absolute difference also makes a purge due when the clock was set back by more than the
    // interval; a signed one would wait until the clock had caught up with the old time.
    if (fAccelPurgeInterval < std::fabs(now - fLastAccelPurge)) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "Aggregating accel sensor recorder samples.");
        fAccelDb->aggregateRecords({{fAccelRetention, DBL_MAX}});
        fLastAccelPurge = now;
    }
}

// As for the accelerometer, but always with the common interval and retention, since always-on
// logging does not cover the gyroscope.
void QJSensorRecorderNotifier::onGyroTimer() {
    if (!fGyroDb->accessible())
        return;
    updateSubscriptionType(QJSensorRecorder_Types::kGyroscope);
    const double now = PVAbsoluteTimeGetCurrent();
    if (fPurgeInterval < std::fabs(now - fLastGyroPurge)) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "Aggregating gyro sensor recorder samples.");
        fGyroDb->aggregateRecords({{fRetention, DBL_MAX}});
        fLastGyroPurge = now;
    }
}

void QJSensorRecorderNotifier::onVacuumTimer() {
    // The two databases share one file: this reclaims the gyroscope's pages too.
    if (fAccelDb->accessible())
        fAccelDb->reduceFreePages(1000);
}

bool QJSensorRecorderNotifier::getSensorRecordMeta(uint32_t type, uint64_t identifier, QJSensorRecorderSensorMeta* meta) {
    QJSensorRecorderDb* d = db(type);
    return d && d->getSensorRecordMeta(identifier, meta);
}

bool QJSensorRecorderNotifier::getSensorRecordMetaSinceId(uint32_t type, uint64_t identifier,
                                                          QJSensorRecorderSensorMeta* meta) {
    QJSensorRecorderDb* d = db(type);
    return d && d->getSensorRecordMetaSinceId(identifier, meta);
}

bool QJSensorRecorderNotifier::getSensorRecordMetaIds(uint32_t type, double start, double end,
                                                      std::vector<QJSensorRecorderSensorMeta>& metas) {
    QJSensorRecorderDb* d = db(type);
    return d && d->getSensorRecordMetaIds(start, end, metas);
}

bool QJSensorRecorderNotifier::getSensorRecordData(uint32_t type, QJSensorRecorderSensorData& data,
                                                   uint64_t metaIdentifier) {
    QJSensorRecorderDb* d = db(type);
    return d && d->getSensorRecordData(data, metaIdentifier);
}

// Writes each packet as its meta record followed by its payload, in the order of the query. False
// means an invalid type, a failed query or a failed write. A container that cannot be read, or a
// row outside its container, ends the dump early but still returns true with what was written so
// far. The descriptor stays open and belongs to the caller.
bool QJSensorRecorderNotifier::writeSensorRecordDataToFile(uint32_t type, int fd, double start, double end) {
    QJSensorRecorderDb* d = db(type);
    if (!d)
        return false;
    std::vector<QJSensorRecorderSensorMeta> metas;
    if (!d->getSensorRecordMetaIds(start, end, metas)) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Error accessing sensor recorder data from %{private}f, %{private}f",
                      start, end);
        return false;
    }
    // One buffer serves the whole dump, and holds the container of the current row.
    std::vector<uint8_t> buffer(kBufferSize);
    QJSensorRecorderSensorData data{0, buffer.data(), kBufferSize};
    QJSensorRecorderSensorMetaSerializer serializer;
    int containers = 0;
    bool written = true; // a caller's file that took the dump short is no dump
    for (const QJSensorRecorderSensorMeta& meta : metas) {
        // Consecutive rows of one container share a single read: container ids 7, 7, 8 cause two.
        // Id 0 marks packets still in memory and names no particular container, so each such row
        // is fetched anew through its own meta identifier.
        if (data.identifier == 0 || data.identifier != meta.dataIdentifier) {
            data.identifier = meta.dataIdentifier;
            // The previous read left the number of copied bytes here, so the full capacity has to
            // be restored before the next one.
            data.length = kBufferSize;
            ++containers;
            if (!d->getSensorRecordData(data, meta.identifier)) {
                QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Error occurred while retrieving data record %{private}llu",
                              static_cast<unsigned long long>(meta.dataIdentifier));
                break;
            }
        }
        // Never past the container's bytes: a row that does not lie inside them ends the dump.
        if (uint64_t(meta.offset) + meta.dataSize > data.length) {
            QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0,
                          "Meta record %{private}llu lies outside its data record of %u bytes",
                          static_cast<unsigned long long>(meta.identifier), data.length);
            break;
        }
        if (!serializer.writeMeta(meta, fd) || !PVWriteAll(fd, buffer.data() + meta.offset, meta.dataSize)) {
            QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0, "Unable to write sensor recorder data, errno %d", errno);
            written = false;
            break;
        }
    }
    QJ_COMMON_LOG(recorderLog(), kPVLogTypeDefault, 2, "Wrote %lu meta records across %d data containers to %s",
                  static_cast<unsigned long>(metas.size()), containers, pathOf(fd).c_str());
    return written;
}

// Only the always-on logging notification uses value; the other two say everything by their kind.
// The mutex is taken because the call comes from a client's callback.
void QJSensorRecorderNotifier::onFitnessTrackingNotification(int32_t notification, bool value) {
    MutexLock lock(mutex());
    switch (notification) {
    case QJFitnessTrackingNotifier_Type::kNotificationAlwaysOnMotionSensorLogging:
        fSensorLoggingAlwaysOn = value;
        break;
    case QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingDisabled:
        fFitnessTrackingEnabled = false;
        break;
    case QJFitnessTrackingNotifier_Type::kNotificationFitnessTrackingEnabled:
        fFitnessTrackingEnabled = true;
        break;
    default:
        break;
    }
}

// A dump is made only while always-on logging is set. The mutex stays held until the file is
// written.
void QJSensorRecorderNotifier::onDiagsnapStarted(int32_t notification) {
    MutexLock lock(mutex());
    if (fSensorLoggingAlwaysOn && notification == QJBasaltNotifier_Type::kDiagsnapStarted)
        writeAccelToDiskTriggeredByDiagsnap();
}

// The time is in seconds since 2001, so the offset is added before the C library sees it: a now of
// 0 becomes 978307200, stamped 20010101_00-00-00 where local time is UTC. floor rounds times
// before 2001 down too, where a plain cast would round towards zero. Two dumps within one second
// get the same name.
std::string QJSensorRecorderNotifier::diagsnapPath(double now) {
    const time_t seconds = time_t(std::floor(now + kReferenceToUnix));
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H-%M-%S", &local);
    return QJCommonGetCrashLogDirectory() + "/KinetraDebug_SensorRecorder_" + stamp + "_accel.dat";
}

void QJSensorRecorderNotifier::writeAccelToDiskTriggeredByDiagsnap() {
    const double now = PVAbsoluteTimeGetCurrent();
    const std::string path = diagsnapPath(now);
    // Private data: the owner's only, never through a link, nothing left of an older file of that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        QJ_COMMON_LOG(recorderLog(), kPVLogTypeError, 0,
                      "Failed to dump sensor recorder (accel) to disk because fileHandle is nil.");
        return;
    }
    // Covers the last hour. The result is not used: a dump that fell short has been logged, and
    // the file is kept with what it holds.
    writeSensorRecordDataToFile(QJSensorRecorder_Types::kAccelerometer, fd, now - 3600, now);
    ::close(fd);
}
