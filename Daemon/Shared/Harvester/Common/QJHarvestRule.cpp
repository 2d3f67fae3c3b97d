#include "Daemon/Shared/Harvester/Common/QJHarvestRule.h"

#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <cmath>
#include <limits>
#include <map>
#include <sstream>

namespace {

PVLogRef harvesterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Harvester");
    return log;
}

using Reachability = QJHarvestRule::Reachability;

// The value under key when it is a boolean.
bool readBool(const QJNameValuePair& rules, const char* key, bool& out) {
    PVTypeRef value;
    if (!rules.get(key, value))
        return false;
    auto flag = PVCast<PVBoolean>(value);
    if (!flag) {
        PVLOG_ERROR(harvesterLog(), "{\"msg\":\"harvest-rule-refused\", \"key\":\"%{public}s\", \"reason\":\"not a boolean\"}",
                    key);
        return false;
    }
    out = flag->value();
    return true;
}

// An interval: a finite number of seconds, zero or more.
bool readInterval(const QJNameValuePair& rules, const char* key, double& out) {
    PVTypeRef value;
    if (!rules.get(key, value))
        return false;
    auto number = PVCast<PVNumber>(value);
    double seconds = 0;
    if (!number || !number->getDouble(seconds) || !std::isfinite(seconds) || seconds < 0) {
        PVLOG_ERROR(harvesterLog(),
                    "{\"msg\":\"harvest-rule-refused\", \"key\":\"%{public}s\", \"reason\":\"not an interval\"}", key);
        return false;
    }
    out = seconds;
    return true;
}

// A reachability: a whole, non-negative level within 32 bits. A level above the ones the status service
// produces (2) is a requirement no network meets, so uploads wait; only the service's own "unachievable"
// marker is refused, since the getters treat it as a broken invariant and would end the process.
bool readReachability(const QJNameValuePair& rules, const char* key, Reachability& out) {
    PVTypeRef value;
    if (!rules.get(key, value))
        return false;
    auto number = PVCast<PVNumber>(value);
    int64_t level = -1;
    if (!number || number->isFloatType() || !number->getSInt64(level) ||
        level < QJDaemonStatus_Type::kReachabilityUnavailable || level > std::numeric_limits<int32_t>::max() ||
        level == QJDaemonStatus_Type::kReachabilityUnachievable) {
        PVLOG_ERROR(harvesterLog(),
                    "{\"msg\":\"harvest-rule-refused\", \"key\":\"%{public}s\", \"reason\":\"not a reachability\"}",
                    key);
        return false;
    }
    out = Reachability(level);
    return true;
}

} // namespace

QJHarvestRule::QJHarvestRule(bool enabled, Reachability poweredReachability, Reachability unpoweredReachability,
                             double harvestInterval, double poweredUploadInterval, double unpoweredUploadInterval)
    : fHarvesterEnabled(enabled), fHarvestInterval(harvestInterval), fPoweredUploadInterval(poweredUploadInterval),
      fUnpoweredUploadInterval(unpoweredUploadInterval), fPoweredUploadReachability(poweredReachability),
      fUnpoweredUploadReachability(unpoweredReachability) {}

void QJHarvestRule::applyRules(const QJNameValuePair& rules) {
    readBool(rules, "HarvesterEnabled", fHarvesterEnabled);
    readInterval(rules, "HarvestInterval", fHarvestInterval);
    readInterval(rules, "UploadInterval", fPoweredUploadInterval);
    if (!readInterval(rules, "UnpoweredUploadInterval", fUnpoweredUploadInterval))
        fUnpoweredUploadInterval = fPoweredUploadInterval;
    readReachability(rules, "UploadReachability", fPoweredUploadReachability);
    if (!readReachability(rules, "UnpoweredUploadReachability", fUnpoweredUploadReachability))
        fUnpoweredUploadReachability = fPoweredUploadReachability;
}

double QJHarvestRule::getHarvestInterval() const {
    PV_ASSERT(fHarvestInterval != UNITIALIZED_INTERVAL);
    return fHarvestInterval;
}

double QJHarvestRule::getUploadInterval(const QJDaemonStatus_Type::Battery& battery) const {
    const double uploadInterval = battery.connected ? fPoweredUploadInterval : fUnpoweredUploadInterval;
    PV_ASSERT(uploadInterval != UNITIALIZED_INTERVAL);
    return uploadInterval;
}

QJHarvestRule::Reachability QJHarvestRule::getUploadReachability(const QJDaemonStatus_Type::Battery& battery) const {
    // The conditions are logged as the status type names its marker.
    if (fPoweredUploadReachability == QJDaemonStatus_Type::kReachabilityUnachievable)
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                     "fPoweredUploadReachability != Reachability::kReachabilityUnachievable");
    if (fUnpoweredUploadReachability == QJDaemonStatus_Type::kReachabilityUnachievable)
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                     "fUnpoweredUploadReachability != Reachability::kReachabilityUnachievable");
    return battery.connected ? fPoweredUploadReachability : fUnpoweredUploadReachability;
}

std::string QJHarvestRule::toString() const {
    std::ostringstream out;
    out << "HarvestRule(" << "harvesterEnabled," << (fHarvesterEnabled ? 1 : 0) << ", " << "harvestInterval,"
        << fHarvestInterval << ", " << "uploadInterval," << fPoweredUploadInterval << "/" << fUnpoweredUploadInterval
        << ", " << "uploadReachability," << fPoweredUploadReachability << "/" << fUnpoweredUploadReachability << ")";
    return out.str();
}

const QJHarvestRule* QJHarvestRule::defaultForKey(const std::string& key) {
    constexpr double kTwelveHours = 43200;
    static const auto* defaults = new std::map<std::string, QJHarvestRule>{
        {QJHarvestRuleKey::kWifi, QJHarvestRule(true, 2, 2, 30, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kCell, QJHarvestRule(true, 2, 2, 60, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kRealtime, QJHarvestRule(true, 1, 1, 1, 120, 120)},
        {QJHarvestRuleKey::kPoi, QJHarvestRule(true, 2, 2, UNITIALIZED_INTERVAL, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kPressure, QJHarvestRule(true, 2, 2, 0, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kPass, QJHarvestRule(true, 2, 2, 0, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kIndoor, QJHarvestRule(true, 2, 2, 0, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kTrace, QJHarvestRule(true, 2, 2, 0, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kTracks, QJHarvestRule(true, 2, 2, 0, kTwelveHours, kTwelveHours)},
        {QJHarvestRuleKey::kApp, QJHarvestRule(true, 2, 2, 0, kTwelveHours, kTwelveHours)},
    };
    auto it = defaults->find(key);
    return it == defaults->end() ? nullptr : &it->second;
}
