#pragma once
// A collector's harvest rule: whether it may harvest, how often, and how often and over how good a
// network it may upload, with separate upload values on external power and on battery. Each collector
// starts from its built-in default and overlays the sub-dictionary of the harvest-rules setting under its
// key. Values from settings are checked where they are applied; the getters' assertions guard only the
// built-in defaults.
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"

#include <string>

class QJNameValuePair;

// The rules keys of the collectors (the harvest-rules dictionary's sub-dictionaries).
namespace QJHarvestRuleKey {
inline constexpr const char* kWifi = "Wifi";
inline constexpr const char* kCell = "Cell";
inline constexpr const char* kRealtime = "Realtime";
inline constexpr const char* kPoi = "Poi";
inline constexpr const char* kPressure = "Pressure";
inline constexpr const char* kPass = "Pass";
inline constexpr const char* kIndoor = "Indoor";
inline constexpr const char* kTrace = "Trace";
inline constexpr const char* kTracks = "Location";
inline constexpr const char* kApp = "App";
} // namespace QJHarvestRuleKey

class QJHarvestRule {
public:
    using Reachability = QJDaemonStatus_Type::Reachability;
    static constexpr double UNITIALIZED_INTERVAL = -1;

    QJHarvestRule(bool enabled, Reachability poweredReachability, Reachability unpoweredReachability,
                  double harvestInterval, double poweredUploadInterval, double unpoweredUploadInterval);

    // Overlays the keys present with the right type (see docs/Harvesting.md): an interval that is
    // negative or not finite, or a reachability that is not a whole level from 0 to 2^31 - 1 or is the
    // unachievable marker (1000), is refused with a log line and counts as absent.
    void applyRules(const QJNameValuePair& rules);

    bool isEnabled() const { return fHarvesterEnabled; }
    double getHarvestInterval() const;
    double getUploadInterval(const QJDaemonStatus_Type::Battery& battery) const;
    Reachability getUploadReachability(const QJDaemonStatus_Type::Battery& battery) const;
    std::string toString() const;

    // The built-in defaults by rules key; null for an unknown key.
    static const QJHarvestRule* defaultForKey(const std::string& key);

    bool fHarvesterEnabled;
    double fHarvestInterval;
    double fPoweredUploadInterval;
    double fUnpoweredUploadInterval;
    Reachability fPoweredUploadReachability;
    Reachability fUnpoweredUploadReachability;
};
