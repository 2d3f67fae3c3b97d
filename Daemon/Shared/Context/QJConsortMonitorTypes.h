#pragma once
// The usage-context monitor's records ("QJConsortMonitor", Daemon/Positioning/Consort): the
// foreground-launch predicate a client passes and the events it sends back.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// Which foreground launches match: with a deny list every application but those, with an allow list only
// those.
struct QJConsortPredicate {
    bool allowList = false;
    std::set<std::string> bundleIds;

    friend bool operator==(const QJConsortPredicate&, const QJConsortPredicate&) = default;
};

namespace QJConsortPredicates {
inline QJConsortPredicate predicateForForegroundAppWithBlackList(std::set<std::string> bundleIds) {
    return {false, std::move(bundleIds)};
}
inline QJConsortPredicate predicateForForegroundAppWithWhiteList(std::set<std::string> bundleIds) {
    return {true, std::move(bundleIds)};
}
} // namespace QJConsortPredicates

struct QJConsortAppLaunchEvent {
    std::string bundleId;
    std::string launchReason;
};

struct QJConsortDomiraSceneEvent {
    std::string homeUUID;
    std::string actionSetUUID;
    std::string actionSetName;
    std::string actionSetType;
    std::string sceneName;
    std::string clientName;
};

struct QJConsortDomiraAccessoryEvent {
    std::string homeUUID;
    std::string accessoryUUID;
    std::string accessoryName;
    std::string serviceName;
    std::string serviceType;
    std::string characteristicType;
    std::string clientName;
};

struct QJConsortDomiraAppViewEvent {
    std::string homeUUID;
    std::string viewUUID;
    std::string viewName;
    std::string viewInformation;
};

struct QJConsortNowPlayingEvent {
    std::string bundleId;
    int64_t status = 0;
    std::string track;
    // outer key -> inner key -> output device identifiers.
    std::map<int64_t, std::map<int64_t, std::vector<std::string>>> outputDeviceIDs;
};
