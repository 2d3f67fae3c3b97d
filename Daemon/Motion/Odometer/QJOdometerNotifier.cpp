/*
 * Holds the state and bookkeeping that the device variants of the odometer notifier build on. A
 * registration change goes through the base notifier, is logged, and then reaches the variant
 * through updateOdometerState(), which starts or stops the sources. Fixes pass through
 * averageRecentSpeed() before a variant publishes them, and elevation entries are remembered by
 * noteElevation() so that currentElevation() can answer at once. Stored elevation records come
 * back through the history's insert handler and are published from there, while a daily timer runs
 * the expiry. Public entry points take the notifier's mutex where they touch registrations or the
 * remembered elevation.
 */
#include "Daemon/Motion/Odometer/QJOdometerNotifier.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Power/QJPowerAssertion.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Odometer/QJOdometerLog.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <cmath>
#include <mutex>
#include <vector>

namespace {
using Type = QJOdometerNotifier_Type;

constexpr double kSpeedWindowSeconds = 10.0;
// Applied to the mean of the window, not to single readings, so that the small speeds GNSS reports
// at rest come out as 0.
constexpr double kMinimumSpeed = 0.45; // m/s
constexpr double kExpirySeconds = 604800.0;
constexpr double kAggregationInterval = 86400.0;
} // namespace

QJOdometerNotifier::QJOdometerNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                       bool inMemoryHistory)
    : Type::Notifier(Type::kServiceName, universe) {
    fHistory = std::make_shared<QJElevationRecorderDb>(inMemoryHistory);
    fAggregator = std::make_shared<Aggregator>(fHistory, true);
    fAggregator->setExpirationRule(kExpirySeconds);
    fPowerAssertion = std::make_unique<QJPowerAssertion>("QJOdometerNotifier", this, 0);
    // The timer and history handlers capture this weak reference beside the raw pointer. The
    // destructor drops fLifetime, after which a handler that still runs finds it expired and
    // leaves the object alone.
    std::weak_ptr<int> alive = fLifetime;
    fAggregationTimer = universe->silo()->newTimer();
    fAggregationTimer->setHandler([this, alive] {
        if (alive.lock())
            aggregateRecords();
    });
    // Fires at once (a time in the past), then daily.
    fAggregationTimer->setNextFireTime(0, kAggregationInterval);
    fHistory->setFinishedInsertHandler(universe->silo(), [this, alive](const QJSignificantElevation& record) {
        if (alive.lock())
            onRecordStored(record);
    });
}

// The lifetime is dropped before the timer and the insert handler are taken away, so a callback
// already queued by either does nothing.
QJOdometerNotifier::~QJOdometerNotifier() {
    shutdown();
    fLifetime.reset();
    if (fAggregationTimer)
        fAggregationTimer->invalidate();
    fHistory->setFinishedInsertHandler(nullptr, nullptr);
}

bool QJOdometerNotifier::isServiceEnabled(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The vendor's answer does not change for a vendor; another vendor (a test's) is asked again.
    static std::mutex mutex;
    static std::weak_ptr<QJServiceVendor> askedVendor;
    static bool enabled = false;
    auto vendor = universe ? universe->vendor() : nullptr;
    if (!vendor)
        return false;
    std::lock_guard<std::mutex> hold(mutex);
    // The vendor is remembered weakly, which neither keeps it alive nor mistakes a new vendor for
    // one that is gone: an expired reference locks to null and the question is asked again.
    if (askedVendor.lock() != vendor) {
        enabled = vendor->isServiceEnabled(Type::kServiceName);
        askedVendor = vendor;
    }
    return enabled;
}

void QJOdometerNotifier::shutdown() {
    MutexLock lock(mutex());
    // The held check lets shutdown() run more than once, as it does when a variant's destructor
    // and then this class's destructor call it, without a second release of the assertion.
    if (fPowerAssertion && fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    Type::Notifier::shutdown();
}

bool QJOdometerNotifier::registerForNotification(int client, Notification n) {
    MutexLock lock(mutex());
    // The base call comes first because the logged client count and the variant's decision in
    // updateOdometerState() both read the registrations as they stand after the change.
    const bool result = Type::Notifier::registerForNotification(client, n, char{});
    logClient(client, n, true);
    updateOdometerState();
    return result;
}

bool QJOdometerNotifier::unregisterForNotification(int client, Notification n) {
    MutexLock lock(mutex());
    const bool result = Type::Notifier::unregisterForNotification(client, n);
    logClient(client, n, false);
    updateOdometerState();
    return result;
}

int QJOdometerNotifier::clientCount(Notification n) {
    MutexLock lock(mutex());
    return int(copyRegistrationsFor(n).size());
}

void QJOdometerNotifier::logClient(int client, Notification n, bool registered) {
    const char* action = registered ? "Registration" : "Unregistration";
    const std::string description = std::to_string(client);
    const int count = clientCount(n);
    const char* name = Type::name(n);
    QJ_COMMON_LOG(
        QJMotionLogHandle(), kPVLogTypeDefault, 2,
        "%{public}s, %{public}s, %{public}s, %{public}s, %s, %{public}s, %d, %{public}s, %d, %{public}s, "
        "%{public}s",
        "MotionOdometer", "action", action, "client", description.c_str(), "notification", int(n),
        "notificationClientCount", count, "notificationString", name);
    QJWattlogLogEventDictionary(
        PVDictionary::create({{"action", PVString::create(action)},
                              {"client", PVString::create(description)},
                              {"notification", PVNumber::createUInt64(uint32_t(n))},
                              {"notificationClientCount", PVNumber::createSInt32(count)},
                              {"notificationString", PVString::create(name)}}),
        "MotionOdometer");
}

bool QJOdometerNotifier::checkAuthorization() {
    // Values other than 1 count as services being off. Below, a disabled or absent authorization
    // cache also ends in false, so a missing answer is treated as a refusal.
    if (QJCommonGetLocationServicesEnabled() != 1) {
        PVLOG_DEFAULT(QJMotionLogHandle(), "Location services are disabled for motion classification");
        return false;
    }
    const auto& vendor = universe()->vendor();
    std::shared_ptr<QJClientAuthorizationCacheProtocol> cache;
    if (vendor && vendor->isServiceEnabled("QJClientAuthorizationCache"))
        cache = vendor->proxyForService<QJClientAuthorizationCacheProtocol>("QJClientAuthorizationCache");
    if (cache && cache->syncgetAuthorizationOfClientForServiceMask(
                     QJClientKeyForPlatformBundle(kQJMotionCalibrationBundlePath), 0) == 0)
        return true;
    PVLOG_DEFAULT(QJMotionLogHandle(), "Motion calibration system service is disabled.");
    return false;
}

// The entry is stored before its caller replaces gpsSpeed with the result, so the window averages
// the speeds of the fixes and not earlier averages. With entries at 100, 103, 106 and 111 s and
// speeds 3, 4, -1 and 6, the call for 111 drops the first (11 s away), skips the -1 and returns (4
// + 6) / 2 = 5.
double QJOdometerNotifier::averageRecentSpeed(const QJOdometerEntry& entry) {
    fSpeedWindow.push_back(entry);
    // The absolute difference also clears entries that lie far ahead after the clock has stepped
    // back. The loop ends at the new entry at the latest, whose difference is 0.
    while (!fSpeedWindow.empty() &&
           std::fabs(fSpeedWindow.front().startTime - entry.startTime) > kSpeedWindowSeconds)
        fSpeedWindow.pop_front();
    double sum = 0;
    int n = 0;
    for (const QJOdometerEntry& e : fSpeedWindow)
        if (e.gpsSpeed >= 0) {
            sum += e.gpsSpeed;
            ++n;
        }
    const double average = n ? sum / n : 0;
    return average < kMinimumSpeed ? 0 : average;
}

void QJOdometerNotifier::startElevationCounts() {
    fCountsElevation = true;
    fElevationCountsSince = PVAbsoluteTimeGetCurrent();
}

void QJOdometerNotifier::noteElevation(const QJElevationChangeEntry& entry) {
    fLastElevation = entry;
}

bool QJOdometerNotifier::currentElevation(QJElevationChangeEntry& out) {
    MutexLock lock(mutex());
    if (!fCountsElevation)
        return false;
    if (fLastElevation) {
        out = *fLastElevation;
        return true;
    }
    // Counting has started but nothing has changed yet: the answer is a zero count whose start and
    // end are both the moment counting began.
    out = QJElevationChangeEntry{};
    out.startTime = out.timestamp = fElevationCountsSince;
    out.elevationAscended = out.elevationDescended = 0;
    return true;
}

QJSignificantElevation QJOdometerNotifier::querySignificantElevationDelta(double from, double to) {
    QJSignificantElevation delta;
    delta.startTime = -1;
    delta.endTime = -1;
    std::vector<QJSignificantElevation> records;
    fHistory->getRecordsBetween(records, from, to);
    // The stored counts are running totals, so the first record serves as the baseline and the
    // span starts with the second. Ascended totals of 3, 5 and 9 give 9 - 3 = 6. With a single
    // record there is nothing to subtract from, and the times stay at -1.
    if (records.size() >= 2) {
        delta.startTime = records[1].startTime;
        delta.endTime = records.back().endTime;
        delta.elevationAscended = records.back().elevationAscended - records.front().elevationAscended;
        delta.elevationDescended = records.back().elevationDescended - records.front().elevationDescended;
    }
    return delta;
}

void QJOdometerNotifier::aggregateRecords() {
    fAggregator->aggregateRecords();
}

void QJOdometerNotifier::onRecordStored(const QJSignificantElevation& record) {
    // Runs as the history's insert handler, outside a registration call, so it takes the mutex
    // itself before it notifies clients.
    MutexLock lock(mutex());
    QJ_COMMON_LOG(QJOdometerPressureLog(), kPVLogTypeDefault, 2,
                  "SignificantElevation,startTime,%.3f,endTime,%.3f,ascended,%d,descended,%d",
                  record.startTime, record.endTime, int(record.elevationAscended),
                  int(record.elevationDescended));
    Type::NotificationData data;
    data.significantElevation = record;
    notifyClientsWithData(Type::kNotificationSignificantElevation, data, false);
}
