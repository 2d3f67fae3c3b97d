#include "Daemon/Positioning/Consort/QJConsortRecords.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/Consort/QJConsortLog.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <charconv>
#include <map>

namespace {

using namespace PVUsageContext;

std::optional<std::string> stringAt(const PVDictionary& d, const char* key) {
    auto s = d.valueForKeyAs<PVString>(key);
    if (!s)
        return std::nullopt;
    return s->str();
}

void warnCount(const char* recordClass) {
    PVLOG_DEFAULT(QJConsortLog(),
                  "#Warning The dictionary from the usage-context store has different information than "
                  "expected; %{public}s should be extended",
                  recordClass);
}

// Reads every key; none when one is missing (or not a string).
std::optional<std::vector<std::string>> strings(const PVDictionaryRef& d,
                                                std::initializer_list<const char*> keys) {
    if (!d)
        return std::nullopt;
    std::vector<std::string> out;
    for (const char* key : keys) {
        auto v = stringAt(*d, key);
        if (!v)
            return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

void logMissing(const PVTypeRef& value) {
    QJ_COMMON_LOG(QJConsortLog(), kPVLogTypeDebug, 2,
                  "some of the expected keys were not found so not processing this notification. %{private}s",
                  QJConsortRecords::describe(value).c_str());
}

// The dictionary of a builder that warns when a present value has another count than its keys.
PVDictionaryRef checkedDictionary(const PVTypeRef& value, size_t expected, const char* recordClass) {
    auto d = PVCast<PVDictionary>(value);
    if (value && (!d || d->count() != expected))
        warnCount(recordClass);
    return d;
}

std::optional<int64_t> integerKey(const std::string& text) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// {"<outer>": {"<inner>": ["<id>", ...]}} with integer keys; entries of another shape are left out.
std::map<int64_t, std::map<int64_t, std::vector<std::string>>> outputDevices(const PVDictionary& d) {
    std::map<int64_t, std::map<int64_t, std::vector<std::string>>> out;
    for (const auto& [outerText, innerValue] : d) {
        auto outer = integerKey(outerText);
        auto inner = PVCast<PVDictionary>(innerValue);
        if (!outer || !inner)
            continue;
        for (const auto& [keyText, devicesValue] : *inner) {
            auto key = integerKey(keyText);
            auto devices = PVCast<PVArray>(devicesValue);
            if (!key || !devices)
                continue;
            std::vector<std::string>& ids = out[*outer][*key];
            for (const PVTypeRef& device : *devices)
                if (auto s = PVCast<PVString>(device))
                    ids.push_back(s->str());
        }
    }
    return out;
}

} // namespace

const char* qjconsortEventTypeToString(QJConsortEventType event) {
    switch (event) {
    case QJConsortEventTypeAudioOutputRouteConnected:
        return "QJConsortEventTypeAudioOutputRouteConnected";
    case QJConsortEventTypeBluetoothConnected:
        return "QJConsortEventTypeBluetoothConnected";
    case QJConsortEventTypeDeviceFirstWakeOfDay:
        return "QJConsortEventTypeDeviceFirstWakeOfDay";
    case QJConsortEventTypeMicroLocations:
        return "QJConsortEventTypeMicroLocations";
    case QJConsortEventTypeForegroundApp:
        return "QJConsortEventTypeForegroundApp";
    case QJConsortEventTypeDomiraScene:
        return "QJConsortEventTypeDomiraScene";
    case QJConsortEventTypeDomiraAccessory:
        return "QJConsortEventTypeDomiraAccessory";
    case QJConsortEventTypeDomiraAppView:
        return "QJConsortEventTypeDomiraAppView";
    case QJConsortEventTypeNowPlaying:
        return "QJConsortEventTypeNowPlaying";
    default:
        break;
    }
    PVLOG_FAULT(QJConsortLog(), "Couldn't find a string for event type, %{public}d", int(event));
    PV_ASSERT_MSG(false, "Couldn't find a string for event type");
}

namespace QJConsortPredicates {

PVUsageContext::Predicate contextPredicate(const QJConsortPredicate& predicate) {
    std::vector<std::string> list(predicate.bundleIds.begin(), predicate.bundleIds.end());
    return predicateForForegroundAppWithPredicateString(
        predicate.allowList ? "(self.%@.value != NULL) AND (self.%@.value.%@ IN %@)"
                            : "(self.%@.value != NULL) AND NOT (self.%@.value.%@ IN %@)",
        list);
}

PVUsageContext::Predicate predicateForForegroundAppWithPredicateString(const std::string& format,
                                                                       const std::vector<std::string>& list) {
    auto filter = filterWithFormat(format, {kAppDataKeyPath, kAppDataKeyPath, kAppBundleIdKey}, list);
    PV_ASSERT_MSG(filter.has_value(), "Unknown foreground application filter format");
    return Predicate::keyPathWithFilter(kAppDataKeyPath, *filter);
}

PVUsageContext::Predicate predicateForFirstWakeOfDay() {
    auto filter = filterWithFormat("self.%@.value = %@", {kFirstWakeUpStatusKeyPath, "1"});
    PV_ASSERT(filter.has_value());
    return Predicate::keyPathWithFilter(kFirstWakeUpStatusKeyPath, *filter);
}

} // namespace QJConsortPredicates

namespace QJConsortRecords {

std::string keypathForEvent(QJConsortEventType event) {
    switch (event) {
    case QJConsortEventTypeAudioOutputRouteConnected:
        return kAudioOutputDataKeyPath;
    case QJConsortEventTypeBluetoothConnected:
        return kBluetoothDataKeyPath;
    case QJConsortEventTypeDeviceFirstWakeOfDay:
        return kFirstWakeUpStatusKeyPath;
    case QJConsortEventTypeForegroundApp:
        return kAppDataKeyPath;
    case QJConsortEventTypeDomiraScene:
        return kDomiraSceneDataKeyPath;
    case QJConsortEventTypeDomiraAccessory:
        return kDomiraAccessoryDataKeyPath;
    case QJConsortEventTypeDomiraAppView:
        return kDomiraAppViewDataKeyPath;
    case QJConsortEventTypeNowPlaying:
        return kNowPlayingDataKeyPath;
    default:
        break;
    }
    PVLOG_FAULT(QJConsortLog(), "Couldn't find a keypath for event type, %{public}d", int(event));
    PV_ASSERT_MSG(false, "Couldn't find a keypath for event type");
}

PVUsageContext::Predicate predicateForEvent(QJConsortEventType event, const std::string& keyPath) {
    switch (event) {
    case QJConsortEventTypeAudioOutputRouteConnected:
        return Predicate::audioOutputStatus(true);
    case QJConsortEventTypeBluetoothConnected:
        return Predicate::bluetoothConnectionStatus(true);
    case QJConsortEventTypeDeviceFirstWakeOfDay:
        return QJConsortPredicates::predicateForFirstWakeOfDay();
    case QJConsortEventTypeForegroundApp:
    case QJConsortEventTypeDomiraScene:
    case QJConsortEventTypeDomiraAccessory:
    case QJConsortEventTypeDomiraAppView:
    case QJConsortEventTypeNowPlaying:
        return Predicate::changeAtKeyPath(keyPath);
    default:
        break;
    }
    PVLOG_FAULT(QJConsortLog(), "Couldn't find a predicate for event type, %{public}d", int(event));
    PV_ASSERT_MSG(false, "Couldn't find a predicate for event type");
}

std::optional<std::string> streamForEvent(int64_t event) {
    switch (event) {
    case QJConsortEventTypeAudioOutputRouteConnected:
        return kAudioOutputRouteStream;
    case QJConsortEventTypeBluetoothConnected:
        return kBluetoothIsConnectedStream;
    case QJConsortEventTypeDeviceFirstWakeOfDay:
        return kFirstBacklightOnAfterWakeUpStream;
    case QJConsortEventTypeMicroLocations:
        return kMicroLocationVisitStream;
    case QJConsortEventTypeForegroundApp:
        return kAppInFocusStream;
    case QJConsortEventTypeDomiraScene:
        return kDomiraSceneStream;
    case QJConsortEventTypeDomiraAccessory:
        return kDomiraAccessoryControlStream;
    case QJConsortEventTypeDomiraAppView:
        return kDomiraAppViewStream;
    case QJConsortEventTypeNowPlaying:
        return kNowPlayingStream;
    default:
        return std::nullopt;
    }
}

std::optional<QJConsortAppLaunchEvent> foregroundApp(const PVTypeRef& value) {
    auto d = PVCast<PVDictionary>(value);
    // An absent value draws the warning too: the store should always send the two keys.
    if (!d || d->count() != 2)
        warnCount("QJConsortForegroundApp");
    auto v = strings(d, {kAppBundleIdKey, kAppLaunchReasonKey});
    if (!v) {
        QJ_COMMON_LOG(QJConsortLog(), kPVLogTypeDebug, 2,
                      "bundleId or launchReason were nil so not processing this notification");
        return std::nullopt;
    }
    return QJConsortAppLaunchEvent{(*v)[0], (*v)[1]};
}

std::optional<QJConsortDomiraSceneEvent> domiraScene(const PVTypeRef& value) {
    auto d = checkedDictionary(value, 6, "QJConsortDomiraScene");
    auto v = strings(d, {kSceneHomeIdentifierKey, kSceneActionSetIdentifierKey, kSceneActionSetNameKey,
                         kSceneActionSetTypeKey, kSceneClientNameKey, kSceneNameKey});
    if (!v) {
        logMissing(value);
        return std::nullopt;
    }
    QJConsortDomiraSceneEvent e;
    e.homeUUID = (*v)[0];
    e.actionSetUUID = (*v)[1];
    e.actionSetName = (*v)[2];
    e.actionSetType = (*v)[3];
    e.clientName = (*v)[4];
    e.sceneName = (*v)[5];
    return e;
}

std::optional<QJConsortDomiraAccessoryEvent> domiraAccessory(const PVTypeRef& value) {
    auto d = checkedDictionary(value, 7, "QJConsortDomiraAccessory");
    auto v = strings(d, {kAccessoryHomeIdentifierKey, kAccessoryIdentifierKey, kAccessoryNameKey,
                         kAccessoryServiceNameKey, kAccessoryServiceTypeKey, kAccessoryCharacteristicTypeKey,
                         kAccessoryClientNameKey});
    if (!v) {
        logMissing(value);
        return std::nullopt;
    }
    QJConsortDomiraAccessoryEvent e;
    e.homeUUID = (*v)[0];
    e.accessoryUUID = (*v)[1];
    e.accessoryName = (*v)[2];
    e.serviceName = (*v)[3];
    e.serviceType = (*v)[4];
    e.characteristicType = (*v)[5];
    e.clientName = (*v)[6];
    return e;
}

std::optional<QJConsortDomiraAppViewEvent> domiraAppView(const PVTypeRef& value) {
    auto d = checkedDictionary(value, 4, "QJConsortDomiraAppView");
    auto v = strings(
        d, {kAppViewHomeIdentifierKey, kAppViewIdentifierKey, kAppViewNameKey, kAppViewInformationKey});
    if (!v) {
        logMissing(value);
        return std::nullopt;
    }
    return QJConsortDomiraAppViewEvent{(*v)[0], (*v)[1], (*v)[2], (*v)[3]};
}

std::optional<QJConsortNowPlayingEvent> nowPlaying(const PVTypeRef& value) {
    // As the other builders: a present value with other than its four keys is warned about.
    auto d = checkedDictionary(value, 4, "QJConsortNowPlaying");
    auto v = strings(d, {kNowPlayingBundleIdKey, kNowPlayingTrackKey});
    auto status = d ? d->valueForKeyAs<PVNumber>(kNowPlayingStatusKey) : nullptr;
    auto devices = d ? d->valueForKeyAs<PVDictionary>(kNowPlayingOutputDeviceIDsKey) : nullptr;
    int64_t statusValue = 0;
    if (!v || !status || !status->getSInt64(statusValue) || !devices) {
        logMissing(value);
        return std::nullopt;
    }
    QJConsortNowPlayingEvent e;
    e.bundleId = (*v)[0];
    e.status = statusValue;
    e.track = (*v)[1];
    e.outputDeviceIDs = outputDevices(*devices);
    return e;
}

std::string describe(const PVTypeRef& value) {
    if (!value)
        return "(null)";
    std::string out;
    if (!PVJSONWrite(value, out))
        return "(unprintable)";
    return out;
}

} // namespace QJConsortRecords
