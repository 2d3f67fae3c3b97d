// The phone-number statistics of the emergency controller: at most about once a day, and shortly after a
// change of the plan or of the numbers, whether the device has an active cellular plan and which phone
// numbers it can present in an emergency, with how long the plan has been provisioned and how long the
// native number took to appear. A per-instance entry in the daemon cache ("kEmergencyPhoneNumberStatsKey",
// the cache's own 0600 file) remembers what was reported and when, so that a metric goes only after a
// change, a rebuilt entry or a week. The entry holds the IMSI: it is logged private only.
#include "Daemon/Positioning/Emergency/QJEmergencyController.h"

#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

using Availability = QJDaemonStats_Type::LocationPhoneNumberAvailability;

namespace {

constexpr const char* kStatsKey = "kEmergencyPhoneNumberStatsKey";
constexpr const char* kTimeOfLastMetricKey = "kTimeOfLastMetricKey";
constexpr const char* kAvailabilityKey = "kPhoneNumberAvailabilityKey";
constexpr const char* kImsiKey = "kEmergencyImsiKey";
constexpr const char* kTimeOfProvisioningKey = "kTimeOfProvisioningKey";
constexpr const char* kTimeOfNativeNumberKey = "kTimeOfNativeNumberAvailabilityKey";
constexpr double kWeek = 604800;
constexpr double kDay = 86400;

const char* name(int32_t status) {
    return QJDaemonStats_Type::phoneNumberStatusToString(status);
}

// Whole days between two absolute times, halves away from zero.
int32_t days(double from, double to) {
    const double d = std::round((to - from) / kDay);
    if (!(d > -2147483648.0 && d < 2147483647.0))
        return -1;
    return int32_t(d);
}

bool nativeAvailable(int32_t status) {
    return status == Availability::kNativeNumberOnly || status == Availability::kNativeAndCompanion;
}

// The "no plan" marker of the two time keys is stored as an integer number.
void setNoTime(QJNameValuePair& entry, const char* key) {
    entry.set(key, -1);
}

} // namespace

PVStringRef QJEmergencyController::mapToPhoneNumberStatsKey(SimInstance instance) {
    if (instance == kEmgSim2)
        return PVString::create("kInstance2Key");
    if (instance == kEmgSimUnknown) {
        EMERG_LOG_ERROR("#EmergCon,mapToPhoneNumberStatsKey,unexpected instance");
        return PVString::create("kInstanceUnknownKey");
    }
    return PVString::create("kInstance1Key");
}

void QJEmergencyController::onPhoneNumberStatsTimer() {
    EMERG_LOG("#EmergCon,fPhoneNumberStatsTimer fired");
    submitPhoneNumberStats();
}

void QJEmergencyController::submitPhoneNumberStats() {
    Availability record;
    record.valid = 1;
    record.timestamp = PVAbsoluteTimeGetCurrent();
    record.bundleId = "com.veltrix.vantaged";
    if (!fActiveCellularPlan)
        record.phoneNumberAvailability = Availability::kNoSubscription;
    else if (fHasPhoneNumber)
        record.phoneNumberAvailability =
            fHasCompanionNumber ? Availability::kNativeAndCompanion : Availability::kNativeNumberOnly;
    else
        record.phoneNumberAvailability =
            fHasCompanionNumber ? Availability::kCompanionNumberOnly : Availability::kNumberUnavailable;
    record.timeSinceProvisioning = -1;
    record.timeWithoutNativeNumber = -1;
    record.isEEDEnabledCarrier = isEEDEnabledCarrier();
    record.nInstance = 0;
    if (checkCachedPhoneNumberStats(record)) {
        EMERG_LOG("#EmergCon,submitPhoneNumberStats,submitting metric");
        QJDaemonStats::instance().submitMetric(record);
    } else {
        EMERG_LOG("#EmergCon,submitPhoneNumberStats,metric not submitted");
    }
    resetPhoneNumberStatsTimer(kPhoneNumberStatsFirstDelay);
}

bool QJEmergencyController::isEEDEnabledCarrier() {
    LocationSettings settings;
    auto it = fBundleLists.find(kEmgSim1);
    if (it == fBundleLists.end())
        it = fBundleLists.emplace(kEmgSim1, QJLocationSettingsNvPairs{}).first;
    const QJLocationSettingsNvPairs& pairs = it->second;
    readLocationKeys(pairs.carrierLocation, pairs.carrierLocation, pairs.carrierLocationSecondaryOverlay, settings);
    return !settings.emergency.action.s911.httpsAddress.empty();
}

void QJEmergencyController::createCachedPhoneNumberStatsForInstance(Availability& record,
                                                                      QJNameValuePair& entry) {
    entry.clear();
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,createCachedPhoneNumberStatsForInstance\", \"inst\":%{public}d}",
              "", record.nInstance);
    entry.set(kTimeOfLastMetricKey, record.timestamp);
    entry.set(kAvailabilityKey, int(record.phoneNumberAvailability));
    const std::string& imsi = fImsi[uint32_t(record.nInstance)];
    switch (record.phoneNumberAvailability) {
    case Availability::kStatusUnknown:
        EMERG_LOG_ERROR("#EmergCon,createCachedPhoneNumberStatsForInstance,unexpected state");
        [[fallthrough]];
    case Availability::kNoSubscription:
        entry.set(kImsiKey, std::string());
        setNoTime(entry, kTimeOfProvisioningKey);
        setNoTime(entry, kTimeOfNativeNumberKey);
        record.timeSinceProvisioning = -1;
        record.timeWithoutNativeNumber = -1;
        break;
    case Availability::kNativeNumberOnly:
    case Availability::kNativeAndCompanion:
        entry.set(kImsiKey, imsi);
        entry.set(kTimeOfProvisioningKey, record.timestamp);
        entry.set(kTimeOfNativeNumberKey, record.timestamp);
        record.timeSinceProvisioning = 0;
        record.timeWithoutNativeNumber = 0;
        break;
    case Availability::kNumberUnavailable:
    case Availability::kCompanionNumberOnly:
        entry.set(kImsiKey, imsi);
        entry.set(kTimeOfProvisioningKey, record.timestamp);
        setNoTime(entry, kTimeOfNativeNumberKey);
        record.timeSinceProvisioning = 0;
        record.timeWithoutNativeNumber = -1;
        break;
    default:
        break;
    }
}

bool QJEmergencyController::checkCachedPhoneNumberStats(Availability& record) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->refresh();
    const SimInstance instance = SimInstance(uint32_t(record.nInstance));
    const PVStringRef instanceKey = mapToPhoneNumberStatsKey(instance);
    const int inst = record.nInstance;

    QJNameValuePair stats;
    QJNameValuePair entry;
    bool report = false;
    // Writes the entry back (with this metric's time) and says to submit.
    auto storeAndSubmit = [&]() {
        entry.set(kTimeOfLastMetricKey, record.timestamp);
        stats.set(instanceKey, entry);
        cache->set(kStatsKey, stats);
        cache->store();
        std::string text;
        stats.describe(text);
        EMERG_LOG("#EmergCon,checkCachedPhoneNumberStats,storing the following to cache: %{private}s", text.c_str());
        return true;
    };
    auto rebuild = [&]() {
        createCachedPhoneNumberStatsForInstance(record, entry);
        return storeAndSubmit();
    };

    if (!cache->get(kStatsKey, stats) || !stats.get(instanceKey, entry)) {
        EMERG_LOG("#EmergCon,checkCachedPhoneNumberStats,unable to retrieve cache,need to create a new cache");
        return rebuild();
    }
    double timeOfLastMetric = 0, timeOfProvisioning = 0, timeOfNative = 0;
    int cachedStatus = 0;
    std::string cachedImsi;
    auto missing = [&](const char* what) {
        EMERG_LOG_ERROR("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,cache did not contain "
                        "%{public}s\", \"inst\":%{public}d}",
                        "", what, inst);
        return rebuild();
    };
    if (!entry.get(kTimeOfLastMetricKey, timeOfLastMetric))
        return missing("time of last metric key");
    if (!entry.get(kAvailabilityKey, cachedStatus))
        return missing("availability key");
    if (!entry.get(kImsiKey, cachedImsi))
        return missing("imsi key");
    if (!entry.get(kTimeOfProvisioningKey, timeOfProvisioning))
        return missing("time of provisioning key");
    if (!entry.get(kTimeOfNativeNumberKey, timeOfNative))
        return missing("time of native number availability key");
    const std::string& currentImsi = fImsi[uint32_t(inst)];
    const int32_t status = record.phoneNumberAvailability;
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,cached stats\", \"inst\":%{public}d, "
              "\"time of last metric\":\"%{public}f\", \"availability\":%{public, location:escape_only}s, "
              "\"IMSI\":%{private, location:escape_only}s, \"time of provisioning\":\"%{private}f\", \"time of "
              "native number availability\":\"%{private}f\"}",
              "", inst, timeOfLastMetric, name(cachedStatus), cachedImsi.c_str(), timeOfProvisioning, timeOfNative);
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,current stats\", \"inst\":%{public}d, "
              "\"time\":\"%{public}f\", \"availability\":%{public, location:escape_only}s, \"IMSI\":%{private, "
              "location:escape_only}s}",
              "", inst, record.timestamp, name(status), currentImsi.c_str());

    // A new SIM, or a plan whose IMSI the entry never had.
    if (!currentImsi.empty() && status != Availability::kStatusUnknown && status != Availability::kNoSubscription) {
        const bool cachedWithoutPlan = cachedStatus == Availability::kStatusUnknown ||
                                       cachedStatus == Availability::kNoSubscription;
        if ((!cachedImsi.empty() && cachedImsi != currentImsi) || (cachedImsi.empty() && cachedWithoutPlan)) {
            EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,reporting metric due to IMSI "
                      "change\", \"inst\":%{public}d, \"cached IMSI\":%{private, location:escape_only}s, \"current "
                      "IMSI\":%{private, location:escape_only}s}",
                      "", inst, cachedImsi.c_str(), currentImsi.c_str());
            return rebuild();
        }
        if (cachedImsi.empty()) {
            EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,reporting metric due to IMSI not "
                      "set in cache\", \"inst\":%{public}d, \"cached IMSI\":%{private, location:escape_only}s, "
                      "\"current IMSI\":%{private, location:escape_only}s}",
                      "", inst, cachedImsi.c_str(), currentImsi.c_str());
            entry.set(kImsiKey, currentImsi);
            report = true;
        }
    }

    enum class Next { Durations, Weekly, Store };
    Next next = Next::Weekly;
    bool native = false;
    if (cachedStatus != status) {
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,reporting metric due to phone number "
                  "availability change\", \"inst\":%{public}d, \"cached availability\":%{public, "
                  "location:escape_only}s, \"current availability\":%{public, location:escape_only}s}",
                  "", inst, name(cachedStatus), name(status));
        entry.set(kAvailabilityKey, int(status));
        report = true;
        const bool cachedWithoutPlan = cachedStatus == Availability::kStatusUnknown ||
                                       cachedStatus == Availability::kNoSubscription;
        switch (status) {
        case Availability::kStatusUnknown:
            EMERG_LOG_ERROR("#EmergCon,checkCachedPhoneNumberStats,unexpected state");
            [[fallthrough]];
        case Availability::kNoSubscription:
            entry.set(kImsiKey, std::string());
            setNoTime(entry, kTimeOfProvisioningKey);
            setNoTime(entry, kTimeOfNativeNumberKey);
            record.timeSinceProvisioning = -1;
            record.timeWithoutNativeNumber = -1;
            next = Next::Store;
            break;
        case Availability::kNativeNumberOnly:
        case Availability::kNativeAndCompanion:
            if (cachedStatus == Availability::kStatusUnknown)
                EMERG_LOG_ERROR("#EmergCon,createCachedPhoneNumberStatsForInstance,unexpected cached state");
            if (cachedWithoutPlan) {
                entry.set(kTimeOfProvisioningKey, record.timestamp);
                entry.set(kTimeOfNativeNumberKey, record.timestamp);
                record.timeSinceProvisioning = 0;
                record.timeWithoutNativeNumber = 0;
                next = Next::Store;
            } else if (cachedStatus == Availability::kNumberUnavailable ||
                       cachedStatus == Availability::kCompanionNumberOnly) {
                entry.set(kTimeOfNativeNumberKey, record.timestamp);
                timeOfNative = record.timestamp;
                native = true;
                next = Next::Durations;
            } else if (nativeAvailable(cachedStatus)) {
                native = true;
                next = Next::Durations;
            } else {
                next = Next::Store;
            }
            break;
        case Availability::kNumberUnavailable:
        case Availability::kCompanionNumberOnly:
            setNoTime(entry, kTimeOfNativeNumberKey);
            record.timeWithoutNativeNumber = -1;
            if (cachedStatus >= Availability::kNumberUnavailable && cachedStatus <= Availability::kNativeAndCompanion) {
                native = false;
                next = Next::Durations;
            } else if (cachedWithoutPlan) {
                if (cachedStatus == Availability::kStatusUnknown)
                    EMERG_LOG_ERROR("#EmergCon,createCachedPhoneNumberStatsForInstance,unexpected cached state");
                entry.set(kTimeOfProvisioningKey, record.timestamp);
                record.timeSinceProvisioning = 0;
                next = Next::Store;
            } else {
                next = Next::Store;
            }
            break;
        default:
            next = Next::Store;
            break;
        }
    } else {
        switch (status) {
        case Availability::kStatusUnknown:
            EMERG_LOG_ERROR("#EmergCon,createCachedPhoneNumberStatsForInstance,unexpected state");
            next = Next::Weekly;
            break;
        case Availability::kNumberUnavailable:
        case Availability::kCompanionNumberOnly:
            native = false;
            next = Next::Durations;
            break;
        case Availability::kNativeNumberOnly:
        case Availability::kNativeAndCompanion:
            native = true;
            next = Next::Durations;
            break;
        default:
            next = Next::Weekly;
            break;
        }
    }

    if (next == Next::Durations) {
        if (timeOfProvisioning == -1) {
            EMERG_LOG_ERROR("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,cached time of provisioning "
                            "has unexpected value\", \"inst\":%{public}d, \"timeOfProvisioning\":\"%{public}f\"}",
                            "", inst, timeOfProvisioning);
            return rebuild();
        }
        record.timeSinceProvisioning = days(timeOfProvisioning, record.timestamp);
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,time since provisioning\", "
                  "\"inst\":%{public}d, \"time since provisioning\":%{private}d}",
                  "", inst, record.timeSinceProvisioning);
        if (native) {
            if (timeOfNative == -1) {
                EMERG_LOG_ERROR("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,cached time of native "
                                "number availability has unexpected value\", \"inst\":%{public}d, "
                                "\"timeOfNativeNumberAvailability\":\"%{public}f\"}",
                                "", inst, timeOfNative);
                return rebuild();
            }
            record.timeWithoutNativeNumber = days(timeOfProvisioning, timeOfNative);
            EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,time without native number\", "
                      "\"inst\":%{public}d, \"time without native number\":%{private}d}",
                      "", inst, record.timeWithoutNativeNumber);
        }
        next = Next::Weekly;
    }
    if (next == Next::Weekly && !report) {
        report = record.timestamp - timeOfLastMetric >= kWeek;
        EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon,checkCachedPhoneNumberStats,time since last metric\", "
                  "\"inst\":%{public}d, \"time since last metric\":\"%{public}f\", \"report metric\":%{public}hhd}",
                  "", inst, record.timestamp - timeOfLastMetric, static_cast<signed char>(report));
    }
    if (!report)
        return false;
    return storeAndSubmit();
}
