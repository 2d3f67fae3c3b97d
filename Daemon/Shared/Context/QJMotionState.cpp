#include "Daemon/Shared/Context/QJMotionState.h"

#include "Daemon/Analytics/QJWattlog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Daemon/Shared/Context/QJMotionState6.h"
#include "Daemon/Shared/Context/QJMotionState7.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/WifiService/QJWifiServiceClient.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

namespace {

constexpr const char* kVehicularStateName = QJMotionState_Type::kVehicularStateName;
constexpr const char* kVehicularHintsName = "com.veltrix.vantaged.vehicular.hints";
// The motion framework's vehicular-state-changed notification.
constexpr const char* kJXVehicularStateChangedNotification =
    QJMotionState_Type::kVehicularStateChangedNotification;
// The platform's invalid coordinate.
constexpr double kInvalidCoordinate = -180.0;
constexpr unsigned kVehicularCapabilityBit = 30;
constexpr unsigned kMotionActivityCapabilityBit = 18;

PVLogRef activityLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Activity");
    return log;
}

bool vehicularSupported() {
    return QJPlatformInfo::motionCaps().bit(kVehicularCapabilityBit);
}


bool readBool(const QJMotionSettings* settings, const char* key, bool fallback) {
    bool value = fallback;
    if (settings)
        settings->getBool(key, value);
    return value;
}

// Tokens of the named notifications: registration numbers of our own, one per name.
int32_t registerNameToken(const char* name) {
    static std::mutex lock;
    static std::map<std::string, int32_t> tokens;
    std::lock_guard<std::mutex> guard(lock);
    auto [it, inserted] = tokens.emplace(name, int32_t(tokens.size() + 1));
    (void)inserted;
    return it->second;
}

} // namespace

QJMotionState::QJMotionState(const std::shared_ptr<QJIntersiloUniverse>& universe,
                             const QJMotionSettings* settings)
    : QJMotionState_Type::Notifier(QJMotionState_Type::kServiceName, universe),
      fDndLoiLatitude(kInvalidCoordinate), fDndLoiLongitude(kInvalidCoordinate),
      fLastQueriedLatitude(kInvalidCoordinate), fLastQueriedLongitude(kInvalidCoordinate) {
    std::shared_ptr<const QJMotionSettings> owned;
    if (!settings) {
        owned = QJMotionCore::getSettings();
        settings = owned.get();
    }
    fNotifyDisabled = readBool(settings, "DisableMotionStateNotify", false);
    fLogReplay = readBool(settings, "LogMotionStateReplay", false);
    fSuppressionDisabled = readBool(settings, "DisableVehicularFalsePositiveSuppression", false);
    PVLOG_DEFAULT(activityLog(), "DisableMotionStateNotifyDefaultsWrite,%d", int(fNotifyDisabled));

    const auto& vendor = universe->vendor();
    if (vendor && vendor->isServiceEnabled("QJWifiService")) {
        std::weak_ptr<int> alive = fLifetime;
        fWifiClient = std::make_unique<QJWifiServiceClient>(
            universe, [this, alive](int, const QJWifiService_Type::Notification& n,
                                    const QJWifiService_Type::NotificationData&) {
                if (alive.lock() && fWifiClient)
                    onWifiNotification(int(n), fWifiClient->isAssociated());
            });
    }
    {
        MutexLock lock(mutex());
        notifyVehicularState();
    }
    fRoutineAdapter = QJMotionStateRoutineAdapter::initWithMotionState(this);
    // The routine monitor is another subsystem's: without it the visits and locations of interest stay
    // unknown and every location query answers "none".
    if (vendor && vendor->isServiceEnabled("QJRoutineMonitor"))
        fRoutineMonitor = vendor->proxyForService<QJRoutineMonitorProtocol>("QJRoutineMonitor");
    if (fRoutineMonitor) {
        fRoutineMonitor->registerDelegate(fRoutineAdapter, universe->silo());
        fRoutineMonitor->setDelegateEntityName(QJMotionState_Type::kServiceName);
        fRoutineMonitor->startLeechingVisitsForClient(fRoutineAdapter);
        fRoutineMonitor->startLeechingLowConfidenceVisitsForClient(fRoutineAdapter);
    }
}

QJMotionState::~QJMotionState() {
    fLifetime.reset();
    if (fRoutineAdapter)
        fRoutineAdapter->setValid(false);
    fRoutineMonitor.reset();
    fRoutineAdapter.reset();
    fDominantHistory.clear();
    fWifiClient.reset();
}

void QJMotionState::shutdown() {
    MutexLock lock(mutex());
    QJMotionState_Type::Notifier::shutdown();
    if (fDominantTimer) {
        fDominantTimer->invalidate();
        fDominantTimer.reset();
    }
    fVehicularStateToken = -1;
    fVehicularHintsToken = -1;
}

bool QJMotionState::registerForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    if (n == QJMotionState_Type::kNotificationDominantActivity && copyRegistrationsFor(n).size() <= 1 &&
        !fDominantMonitoring) {
        PVLOG_DEFAULT(activityLog(), "DOMINANT ACTIVITY: start monitoring dominant activity");
        fDominantMonitoring = true;
    }
    notifyCurrentStateToNewClient(n);
    return true;
}

bool QJMotionState::unregisterForNotificationInternal(Notification n) {
    MutexLock lock(mutex());
    if (n == QJMotionState_Type::kNotificationDominantActivity && copyRegistrationsFor(n).empty()) {
        PVLOG_DEFAULT(activityLog(), "DOMINANT ACTIVITY: stop monitoring dominant activity");
        fDominant = QJMotionActivity{};
        fDominantMonitoring = false;
        if (fDominantTimer) {
            fDominantTimer->invalidate();
            fDominantTimer.reset();
        }
    }
    return true;
}

void QJMotionState::getMotionState(QJMotionActivity& out) {
    MutexLock lock(mutex());
    out = fCurrent;
}

size_t QJMotionState::queryMotionStates(bool, std::vector<QJMotionActivity>&, double, double) {
    return 0;
}

void QJMotionState::notifyCurrentStateToNewClient(Notification n) {
    MutexLock lock(mutex());
    if (fNotifyDisabled || fCurrent.type == QJMotionActivity::kTypeUnknown)
        return;
    if (n < QJMotionState_Type::kNotificationMovementCoarse || n > QJMotionState_Type::kNotificationActivity)
        return;
    if (copyRegistrationsFor(n).size() > 1)
        return;
    const QJMotionActivity& data =
        n == QJMotionState_Type::kNotificationDominantActivity ? fDominant : fCurrent;
    // Not kept: a later client of the number waits for the next change.
    notifyClientsWithData(n, data, false);
}

void QJMotionState::setMotionState(const QJMotionActivity& activity) {
    MutexLock lock(mutex());
    fCurrent = activity;
    updateVehicularState();
    notifyMotionState();
}

void QJMotionState::notifyMotionState() {
    MutexLock lock(mutex());
    if (fNotifyDisabled)
        return;
    for (Notification n :
         {QJMotionState_Type::kNotificationMovementCoarse, QJMotionState_Type::kNotificationContext,
          QJMotionState_Type::kNotificationContextSpectator})
        notifyClientsWithData(n, fCurrent, false);
}

void QJMotionState::notifyDominantActivity() {
    MutexLock lock(mutex());
    if (fNotifyDisabled)
        return;
    notifyClientsWithData(QJMotionState_Type::kNotificationDominantActivity, fDominant, false);
}

void QJMotionState::notifyMotionStateReport(const QJMotionActivity& activity) {
    MutexLock lock(mutex());
    updateVehicularState();
    notifyClientsWithData(QJMotionState_Type::kNotificationActivity, activity, false);
    if (fDominantMonitoring)
        fDominantHistory.push_back(activity);
}

void QJMotionState::resetMotionState() {
    MutexLock lock(mutex());
    const QJMotionActivity old = fCurrent;
    fCurrent = QJMotionActivity{};
    updateVehicularState();
    notifyMotionState();
    fDominant = QJMotionActivity{};
    notifyDominantActivity();
    QJMotionStateUtils::logChange(old, fCurrent, "");
}

void QJMotionState::logMotionStateChange(const QJMotionActivity& from, const QJMotionActivity& to) {
    QJMotionStateUtils::logChange(from, to, "");
}

void QJMotionState::processDominantActivity() {
    MutexLock lock(mutex());
    if (fDominantTimer) {
        fDominantTimer->invalidate();
        fDominantTimer.reset();
    }
    if (!fDominantMonitoring)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    const double windowStart = now - kDominantWindow;

    // Records that started before the window leave it; a copy of the newest of them stands for the
    // window's start, so the window's first record starts at its start or later.
    std::vector<QJMotionActivity> fresh;
    const QJMotionActivity* newestStale = nullptr;
    for (const QJMotionActivity& a : fDominantHistory) {
        if (a.startTime < windowStart)
            newestStale = &a;
    }
    if (newestStale) {
        QJMotionActivity carried = *newestStale;
        carried.startTime = windowStart;
        fresh.push_back(carried);
        for (const QJMotionActivity& a : fDominantHistory)
            if (a.startTime >= windowStart)
                fresh.push_back(a);
        fDominantHistory = std::move(fresh);
    }

    struct Entry {
        double time = 0;
        int32_t confidence = 0;
    };
    std::map<int32_t, Entry> byType;
    double total = 0;
    double next = now;
    for (auto it = fDominantHistory.rbegin(); it != fDominantHistory.rend(); ++it) {
        const double duration = next - it->startTime;
        next = it->startTime;
        auto [entry, inserted] = byType.try_emplace(int32_t(it->type), Entry{0, int32_t(it->confidence)});
        (void)inserted;
        entry->second.time += duration;
        if (it->confidence == QJMotionActivity::kConfidenceHigh)
            entry->second.confidence = QJMotionActivity::kConfidenceHigh;
        total += duration;
    }
    std::vector<std::pair<int32_t, Entry>> list(byType.begin(), byType.end());
    int32_t type = 0;
    int32_t confidence = 0;
    double interval = -1;
    if (total >= kDominantWindow) {
        std::stable_sort(list.begin(), list.end(),
                         [](const auto& a, const auto& b) { return a.second.time < b.second.time; });
        type = list.back().first;
        confidence = list.back().second.confidence;
        interval = list.back().second.time;
    }
    QJMotionActivity result;
    result.type = QJMotionActivity::Type(type);
    result.confidence = QJMotionActivity::Confidence(confidence);
    result.startTime = now;

    if (list.size() >= 2 &&
        (fCurrent.type != fDominant.type || fCurrent.confidence != fDominant.confidence)) {
        const double gap = list[list.size() - 1].second.time - list[list.size() - 2].second.time;
        if (auto s = universe()->silo()) {
            fDominantTimer = s->newTimer();
            std::weak_ptr<int> alive = fLifetime;
            fDominantTimer->setHandler([this, alive] {
                if (alive.lock())
                    processDominantActivity();
            });
            fDominantTimer->setNextFireAfterDelay(std::max(1.0, 0.5 * gap));
            fDominantTimer->updateScheduler();
        }
    }
    fDominantInterval = interval;
    if (result.type != fDominant.type || result.confidence != fDominant.confidence) {
        PVLOG_DEFAULT(
            activityLog(),
            "DOMINANT ACTIVITY: dominant activity during the last %f seconds, type, %s, confidence, "
            "%s, interval, %f",
            total, QJMotionActivity::activityTypeToString(type), QJMotionActivity::activityConfidenceToString(confidence), interval);
        fDominant = result;
        notifyDominantActivity();
    }
}

int QJMotionState::numberOfClientsForNotifications(const Notification* list, int count) {
    MutexLock lock(mutex());
    if (isShutdown())
        return 0;
    int sum = 0;
    for (int i = 0; i < count; ++i)
        sum += int(copyRegistrationsFor(list[i]).size());
    return sum;
}

bool QJMotionState::wifiAssociated() const {
    if (fWifiOverride)
        return fWifiAssociated;
    return fWifiClient && fWifiClient->isAssociated();
}

bool QJMotionState::wifiPowerOn() const {
    if (fWifiOverride)
        return fWifiPower;
    return fWifiClient && fWifiClient->isPowerOn();
}

void QJMotionState::setWifiStateForTesting(bool power, bool associated) {
    fWifiOverride = true;
    fWifiPower = power;
    fWifiAssociated = associated;
}

bool QJMotionState::suppressionStartCondition() const {
    return (fDndLoi || fFastRange) && fMitigationMode == 3 && wifiPowerOn();
}

void QJMotionState::updateVehicularState() {
    MutexLock lock(mutex());
    if (!vehicularSupported())
        return;
    const uint32_t h = fCurrent.hints;
    auto hint = [&](uint32_t bit) { return int((h & bit) != 0); };
    PVLOG_DEFAULT(
        activityLog(),
        "VEHICULAR: updateVehicularState, wifiAssociated, %d, dndloi, %d, fastRange, %d, motionHint, "
        "%d, gpsHint, %d, basebandHint, %d, wifiHint, %d, btHint, %d, fpSuppress, %u",
        int(wifiAssociated()), int(fDndLoi), int(fFastRange), hint(QJMotionActivity::kHintMotion),
        hint(QJMotionActivity::kHintGps), hint(QJMotionActivity::kHintBaseband),
        hint(QJMotionActivity::kHintWifi), hint(QJMotionActivity::kHintBluetooth), unsigned(fSuppression));
    const bool start = suppressionStartCondition();
    if (start != fSuppression) {
        const char* format =
            start ? "VEHICULAR: start false positive mitigation: wifiAssociated, %d, dndloi, "
                    "%d, fastRange, %d, type, %d, motionHint, %d, gpsHint, %d, basebandHint, "
                    "%d, wifiHint, %d, btHint, %d"
                  : "VEHICULAR: end false positive mitigation: wifiAssociated, %d, dndloi, %d, "
                    "fastRange, %d, type, %d, motionHint, %d, gpsHint, %d, basebandHint, %d, "
                    "wifiHint, %d, btHint, %d";
        PVLOG_DEFAULT(activityLog(), format, int(wifiAssociated()), int(fDndLoi), int(fFastRange),
                      int(fCurrent.type), hint(QJMotionActivity::kHintMotion),
                      hint(QJMotionActivity::kHintGps), hint(QJMotionActivity::kHintBaseband),
                      hint(QJMotionActivity::kHintWifi), hint(QJMotionActivity::kHintBluetooth));
        fSuppression = start;
    }
    uint32_t state;
    double timeInVehicle = 0;
    if (QJMotionActivity::isTypeInVehicle(fCurrent.type)) {
        state = 2;
        if (fVehicleStartTime == 0)
            fVehicleStartTime = fCurrent.startTime;
        else
            timeInVehicle = fCurrent.startTime - fVehicleStartTime;
    } else {
        fVehicleStartTime = 0;
        state = fCurrent.type != QJMotionActivity::kTypeUnknown ? 1 : 0;
    }
    const uint32_t hints = state == 2 ? (h & 0x1F) : 0;
    if (fSuppression && !fSuppressionDisabled) {
        if (timeInVehicle < 300 && (hints & QJMotionActivity::kHintBluetooth)) {
            PVLOG_DEFAULT(
                activityLog(),
                "VEHICULAR: skip false positive mitigation: state, %{public}lu, hints, %{public}lu, "
                "timeInVehicular, %{public}f, fpSuppress, %{public}u",
                (unsigned long)state, (unsigned long)hints, timeInVehicle, unsigned(fSuppression));
        } else {
            state = 1;
        }
    }
    if (state == fVehicularState && hints == fVehicularHints)
        return;
    PVLOG_DEFAULT(activityLog(), "VEHICULAR: state, %{public}lu, hints, %{public}lu, fpSuppress, %{public}u",
                  (unsigned long)state, (unsigned long)hints, unsigned(fSuppression));
    fVehicularState = state;
    fVehicularHints = hints;
    notifyVehicularHints();
    notifyVehicularState();
}

void QJMotionState::notifyVehicularState() {
    if (!vehicularSupported())
        return;
    if (fVehicularStateToken < 0)
        fVehicularStateToken = registerNameToken(kVehicularStateName);
    PVNotify::setState(kVehicularStateName, fVehicularState);
    PVLOG_DEFAULT(activityLog(), "VEHICULAR: successfully updated notification, %s, state, %lu",
                  kVehicularStateName, (unsigned long)fVehicularState);
    PVNotify::post(kJXVehicularStateChangedNotification);
    PVLOG_DEFAULT(activityLog(), "VEHICULAR: successfully posted notification, %s",
                  kJXVehicularStateChangedNotification);
    if (QJWattlogIsEnabled())
        QJWattlogLogEventDictionary(PVDictionary::create({{"Mode", PVNumber::createUInt64(fVehicularState)}}),
                                    "VehicularDetection");
}

void QJMotionState::notifyVehicularHints() {
    if (!vehicularSupported())
        return;
    if (fVehicularHintsToken < 0)
        fVehicularHintsToken = registerNameToken(kVehicularHintsName);
    PVNotify::setState(kVehicularHintsName, fVehicularHints);
    PVLOG_DEFAULT(activityLog(), "VEHICULAR HINTS: successfully updated notification, %s, state, %lu",
                  kVehicularHintsName, (unsigned long)fVehicularHints);
}

void QJMotionState::onWifiNotification(int n, bool associated) {
    MutexLock lock(mutex());
    // LinkStatus and Roam only.
    if (n != 6 && n != 7)
        return;
    if (associated)
        return;
    PVLOG_DEFAULT(activityLog(), "VEHICULAR: WiFi dis-associated, update vehicular state");
    updateVehicularState();
}

void QJMotionState::enterDNDLOI(double latitude, double longitude, double accuracy) {
    fDndLoi = true;
    fDndLoiLatitude = latitude;
    fDndLoiLongitude = longitude;
    fDndLoiRange = accuracy > 0 && accuracy < 1000 ? accuracy : 0;
    PVLOG_DEFAULT(activityLog(), "VEHICULAR: entering DNDLOI, range, %{public}f", fDndLoiRange);
}

void QJMotionState::leaveDNDLOI() {
    fDndLoi = false;
    fDndLoiRange = 0;
    fDndLoiLatitude = kInvalidCoordinate;
    fDndLoiLongitude = kInvalidCoordinate;
    PVLOG_DEFAULT(activityLog(), "VEHICULAR: leaving DNDLOI");
}

void QJMotionState::resetVehicularFalsePositiveSuppressionStates() {
    MutexLock lock(mutex());
    leaveDNDLOI();
    fFastRange = false;
    fSuppression = false;
    PVLOG_DEFAULT(activityLog(), "VEHICULAR: reset vehicular false positive mitigation states");
}

void QJMotionState::onVisit(const QJSignificantVisit& visit) {
    MutexLock lock(mutex());
    if (visit.hasDepartureDate()) {
        leaveDNDLOI();
        fFastRange = false;
        PVLOG_DEFAULT(activityLog(), "VEHICULAR: visit, confidence, high, exit");
    } else if (visit.hasArrivalDate()) {
        enterDNDLOI(visit.latitude, visit.longitude, visit.horizontalAccuracy);
        fFastRange = false;
        PVLOG_DEFAULT(activityLog(), "VEHICULAR: visit, confidence, high, entry");
    } else {
        return;
    }
    updateVehicularState();
}

void QJMotionState::onLowConfidenceVisit(const QJSignificantVisit& visit) {
    MutexLock lock(mutex());
    if (visit.hasDepartureDate()) {
        leaveDNDLOI();
        fFastRange = false;
        updateVehicularState();
        PVLOG_DEFAULT(activityLog(), "VEHICULAR: visit, confidence, low, exit");
    } else if (visit.hasArrivalDate()) {
        PVLOG_DEFAULT(activityLog(), "VEHICULAR: visit, confidence, low, entry");
    }
}

void QJMotionState::updateVisitByLocation(const QJDaemonLocation& location) {
    MutexLock lock(mutex());
    const double accuracy = location.horizontalAccuracy;
    const double timestamp = location.timestamp;
    const double latitude = location.coordinate.latitude;
    const double longitude = location.coordinate.longitude;
    // NaN accuracies and times are as unusable as out-of-range ones.
    if (!(accuracy <= 150) || !(std::fabs(timestamp - PVAbsoluteTimeGetCurrent()) <= 30))
        return;
    if (fDndLoi) {
        if (QJDistanceCalc::distanceBetween(fDndLoiLatitude, fDndLoiLongitude, latitude, longitude) >
            fDndLoiRange + 60) {
            PVLOG_DEFAULT(activityLog(), "VEHICULAR: too far from center of DNDLOI");
            leaveDNDLOI();
        }
        return;
    }
    if (fLoiStateKnown && fLastQueriedLatitude != kInvalidCoordinate &&
        fLastQueriedLongitude != kInvalidCoordinate &&
        QJDistanceCalc::distanceBetween(fLastQueriedLatitude, fLastQueriedLongitude, latitude, longitude) <=
            10) {
        // At every fix while the device stays put: a debug line.
        PVLOG_DEBUG(activityLog(), "VEHICULAR: skipping repeated nearby location");
        return;
    }
    fLastQueriedLatitude = latitude;
    fLastQueriedLongitude = longitude;
    const QJRoutineLocation query{latitude, longitude, accuracy, timestamp};
    if (!(fVehicularState == 2 || !fLoiStateKnown || fFastRange))
        return;
    ++fLoiQueries;
    auto s = universe()->silo();
    if (!fRoutineMonitor || !s) {
        // No routine service: the answer is "none", handed back like a real one.
        std::weak_ptr<int> alive = fLifetime;
        if (s)
            s->async([this, alive, query] {
                if (alive.lock())
                    onLocationsOfInterest(query, {}, "");
            });
        return;
    }
    std::weak_ptr<int> alive = fLifetime;
    fRoutineMonitor->fetchLocationsOfInterestWithinDistanceOfLocationWithReply(
        150, query,
        QJReply<void(QJRoutineLocationsOfInterest, std::string)>(
            [this, alive, query](QJRoutineLocationsOfInterest lois, std::string error) {
                if (alive.lock())
                    onLocationsOfInterest(query, lois, error);
            }));
}

void QJMotionState::onLocationsOfInterest(const QJRoutineLocation& location,
                                          const QJRoutineLocationsOfInterest& lois,
                                          const std::string& error) {
    MutexLock lock(mutex());
    if (!error.empty()) {
        resetVehicularFalsePositiveSuppressionStates();
        PVLOG_DEFAULT(activityLog(), "Error retrieving LOIs. %s", error.c_str());
        fFastRange = false;
        return;
    }
    if (!lois.empty() && !fLoiStateKnown) {
        fLoiStateKnown = true;
        enterDNDLOI(location.latitude, location.longitude, location.horizontalAccuracy);
        PVLOG_DEFAULT(activityLog(), "VEHICULAR: recover visit, confidence, high, entry");
        updateVehicularState();
        return;
    }
    if (!lois.empty()) {
        for (const QJRoutineLocationOfInterest& loi : lois) {
            if (loi.type != 0 && loi.type != 1)
                continue;
            if (fFastRange)
                return;
            if (QJDistanceCalc::distanceBetween(loi.latitude, loi.longitude, location.latitude,
                                                location.longitude) <= 60) {
                fFastRange = true;
                PVLOG_DEFAULT(activityLog(), "VEHICULAR: fast suppression range detected");
                updateVehicularState();
            }
            return;
        }
        fFastRange = false;
        return;
    }
    fLoiStateKnown = true;
    if (fFastRange) {
        fFastRange = false;
        updateVehicularState();
        PVLOG_DEFAULT(activityLog(), "VEHICULAR: No LOIs near fast suppression range");
    }
}

bool QJMotionState::isAvailable() {
    return QJPlatformInfo::motionCaps().bit(kMotionActivityCapabilityBit);
}

void QJMotionState::runSync(const QJMotionStateBlock& block) {
    auto universe = QJMotionCore::sharedUniverse();
    if (!universe || !universe->vendor() ||
        !universe->vendor()->isServiceEnabled(QJMotionState_Type::kServiceName))
        return;
    if (auto proxy =
            universe->vendor()->proxyForService<QJMotionStateProtocol>(QJMotionState_Type::kServiceName))
        proxy->syncgetDoSyncOnMotionState(block);
}

// ---- routine adapter ----

std::shared_ptr<QJMotionStateRoutineAdapter>
QJMotionStateRoutineAdapter::initWithMotionState(QJMotionState* state) {
    return std::shared_ptr<QJMotionStateRoutineAdapter>(new QJMotionStateRoutineAdapter(state));
}

void QJMotionStateRoutineAdapter::onVisit(QJSignificantVisit visit) {
    if (fValid && fState)
        fState->onVisit(visit);
}

void QJMotionStateRoutineAdapter::onLowConfidenceVisit(QJSignificantVisit visit) {
    if (fValid && fState)
        fState->onLowConfidenceVisit(visit);
}

// ---- service object ----

PVDictionaryRef QJMotionActivityDictionary(const QJMotionActivity& a) {
    return PVDictionary::create({{"type", PVNumber::createSInt32(a.type)},
                                 {"confidence", PVNumber::createSInt32(a.confidence)},
                                 {"mountedState", PVNumber::createSInt32(a.mountedState)},
                                 {"mountedConfidence", PVNumber::createSInt32(a.mountedConfidence)},
                                 {"hints", PVNumber::createUInt64(a.hints)},
                                 {"startTime", PVNumber::createDouble(a.startTime)},
                                 {"timestamp", PVNumber::createDouble(a.timestamp)}});
}

namespace {
// Kept for the life of the process and never destroyed at exit: its mutex belongs to the service silo,
// and static destruction runs on the main thread.
std::shared_ptr<QJMotionState>& sharedMotionState() {
    static auto* state = new std::shared_ptr<QJMotionState>();
    return *state;
}
} // namespace

QJMotionStateAdapter::QJMotionStateAdapter()
    : QJNotifierServiceAdapter(&QJMotionStateProtocol::protocolDescriptor(),
                               &QJMotionStateClientProtocol::protocolDescriptor()) {}

QJSiloRef QJMotionStateAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJMotionStateSilo");
    return silo;
}

void QJMotionStateAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

namespace {
bool juniperActivity() {
    bool value = true;
    if (auto settings = QJMotionCore::getSettings())
        settings->getBool("JuniperActivity", value);
    return value;
}
bool hasAccelerometer() {
    return (QJPlatformInfo::motionProviders() & QJPlatformInfo::kMotionProviderAccelerometer) != 0;
}
} // namespace

bool QJMotionStateAdapter::hasVariantForDevice() {
    // By capability only: the sensor notifiers are the motion thread's to create.
    return (juniperActivity() && QJMotionCoprocessorInterface::isAvailable()) || hasAccelerometer();
}

std::shared_ptr<QJMotionState>
QJMotionStateAdapter::makeMotionState(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    if (juniperActivity() && QJMotionCoprocessorInterface::instance())
        return std::make_shared<QJMotionState7>(universe);
    if (hasAccelerometer())
        return std::make_shared<QJMotionState6>(universe);
    return nullptr;
}

namespace {
// A reference to the motion state let go on the state's own silo, where its last one destroys it.
void releaseOnItsSilo(std::shared_ptr<QJMotionState>&& state) {
    if (!state)
        return;
    if (auto silo = state->universe()->silo())
        silo->async([old = std::move(state)] {});
}
} // namespace

QJMotionStateAdapter::~QJMotionStateAdapter() {
    releaseOnItsSilo(std::move(fState));
}

void QJMotionStateAdapter::beginService() {
    // One object for the process; one shut down with an earlier vendor (a test's) is replaced. The
    // services of other vendors that still adapt the replaced one hold it until their own end.
    std::shared_ptr<QJMotionState>& state = sharedMotionState();
    if (!state || state->isShutdown()) {
        releaseOnItsSilo(std::move(state));
        state = makeMotionState(universe());
    }
    fState = state;
    setAdaptedNotifier(fState.get());
    PV_ASSERT(nullptr != notifier());
}

void QJMotionStateAdapter::endService() {
    if (fState)
        fState->shutdown();
    releaseOnItsSilo(std::move(fState));
}

QJMotionState* QJMotionStateAdapter::adaptee() const {
    return dynamic_cast<QJMotionState*>(notifier());
}

void QJMotionStateAdapter::doAsyncOnMotionState(QJMotionStateBlock block) {
    if (block)
        block(adaptee());
}

void QJMotionStateAdapter::doAsyncOnMotionStateWithReply(QJMotionStateBlock block, QJReply<void()> reply) {
    if (block)
        block(adaptee());
    reply();
}

bool QJMotionStateAdapter::syncgetDoSyncOnMotionState(QJMotionStateBlock block) {
    if (block)
        block(adaptee());
    return false;
}

void QJMotionStateAdapter::queryMotionStatesWithStartTimeEndTimeIsFromInternalClientWithReply(
    double startTime, double endTime, bool isFromInternalClient, QJReply<void(PVArrayRef)> reply) {
    std::vector<QJMotionActivity> records;
    if (QJMotionState* state = adaptee())
        state->queryMotionStates(isFromInternalClient, records, startTime, endTime);
    auto array = PVMutableArray::create();
    for (const QJMotionActivity& record : records)
        array->append(QJMotionActivityDictionary(record));
    reply(array);
}

void QJMotionStateAdapter::fetchVehicularFalsePositiveSuppressionStatusWithReply(QJReply<void(bool)> reply) {
    QJMotionState* state = adaptee();
    reply(state ? state->suppression() : false);
}

void QJMotionStateRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] { QJRegisterServiceClass<QJMotionStateAdapter>("QJMotionStateAdapter"); });
}
