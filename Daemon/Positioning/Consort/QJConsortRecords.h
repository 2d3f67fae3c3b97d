#pragma once
// What the usage-context monitor knows of the store: its event types with their names, key paths, default
// predicates and history streams, the contextual predicates its clients' filters become, and the record
// builders that turn a store value into a client's record. The values come from outside (the store), so a
// builder checks every key: a value it cannot use gives no record and a line, never a failure.
#include "Daemon/Shared/Context/QJConsortMonitorTypes.h"
#include "Platform/Core/PVType.h"
#include "Platform/Env/PVUsageContext.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum QJConsortEventType : int32_t {
    QJConsortEventTypeUnknown = 0,
    QJConsortEventTypeAudioOutputRouteConnected = 1,
    QJConsortEventTypeBluetoothConnected = 2,
    QJConsortEventTypeDeviceFirstWakeOfDay = 3,
    QJConsortEventTypeMicroLocations = 4,
    QJConsortEventTypeForegroundApp = 5,
    QJConsortEventTypeDomiraScene = 6,
    QJConsortEventTypeDomiraAccessory = 7,
    QJConsortEventTypeDomiraAppView = 8,
    QJConsortEventTypeNowPlaying = 9,
    QJConsortEventTypeCount = 10,
};

// The enumerator's text; 0 and 10 have none (a broken invariant).
const char* qjconsortEventTypeToString(QJConsortEventType event);

namespace QJConsortPredicates {
// The contextual predicate of a client's foreground-application filter (allow or deny list).
PVUsageContext::Predicate contextPredicate(const QJConsortPredicate& predicate);
// Fills the format with the application-data key path (twice), the bundle-identifier key and the list,
// on the application-data key path.
PVUsageContext::Predicate predicateForForegroundAppWithPredicateString(const std::string& format,
                                                                       const std::vector<std::string>& list);
PVUsageContext::Predicate predicateForFirstWakeOfDay();
} // namespace QJConsortPredicates

namespace QJConsortRecords {
// Events 0, 4 and 10 have neither (a broken invariant).
std::string keypathForEvent(QJConsortEventType event);
PVUsageContext::Predicate predicateForEvent(QJConsortEventType event, const std::string& keyPath);
// None for 0, 10 and anything outside 1 to 9.
std::optional<std::string> streamForEvent(int64_t event);

// Each builder reads its keys as strings (status as a number, the device identifiers as a dictionary) and
// builds the record only when all are there. A dictionary with other keys than these is warned about and
// still used.
std::optional<QJConsortAppLaunchEvent> foregroundApp(const PVTypeRef& value);
std::optional<QJConsortDomiraSceneEvent> domiraScene(const PVTypeRef& value);
std::optional<QJConsortDomiraAccessoryEvent> domiraAccessory(const PVTypeRef& value);
std::optional<QJConsortDomiraAppViewEvent> domiraAppView(const PVTypeRef& value);
std::optional<QJConsortNowPlayingEvent> nowPlaying(const PVTypeRef& value);

// The value's text for a private log field.
std::string describe(const PVTypeRef& value);
} // namespace QJConsortRecords
