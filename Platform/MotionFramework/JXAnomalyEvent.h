#pragma once
// JXAnomalyEvent: the motion framework's fall (anomaly) event as it travels to and from the fall-alert
// client, an archived object (a dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h)
// with the keys "identifier" (a whole number of 0..2^64-1), "timestamp" (a number, seconds since
// 2001-01-01), "state", "response" and "resolution" (whole numbers of 0..255) and "acknowledgement" (a
// boolean).
//
// Decoding (fromArchiveObject) is of client input: it accepts only an object of its own class whose
// fields are all present and of their kind and in range (a timestamp that is not finite is refused too),
// and answers nothing otherwise. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <optional>

constexpr const char* kJXAnomalyEventClass = "JXAnomalyEvent";
// The payload keys of the fall messages.
constexpr const char* kJXAnomalyDetectorEvent = "JXAnomalyDetectorEvent";
constexpr const char* kJXAnomalyEventType = "JXAnomalyEventType";
constexpr const char* kJXFallDataCollectionConfigurationKey = "JXFallDataCollectionConfigurationKey";
constexpr const char* kJXFallSetStatsEnabled = "JXFallSetStatsEnabled";
constexpr const char* kJXFallStatsMode = "JXFallStatsMode";
constexpr const char* kJXFallStatsSensorRecordingActive = "JXFallStatsSensorRecordingActive";
constexpr const char* kJXFallStatsSimulateFall = "JXFallStatsSimulateFall";
constexpr const char* kJXFallStatsUserStudyPressureDataCollection = "JXFallStatsUserStudyPressureDataCollection";
constexpr const char* kJXAnomalyDetectorEnabled = "JXAnomalyDetectorEnabled";
constexpr const char* kJXFallLastReplyAopTimestamp = "JXFallLastReplyAopTimestamp";
constexpr const char* kJXAnomalySensorTestModeEnabled = "JXAnomalySensorTestModeEnabled";
constexpr const char* kJXFallConfigUserAge = "JXFallConfigUserAge";
constexpr const char* kJXFallConfigUserMets = "JXFallConfigUserMets";
constexpr const char* kJXFallImpactAlertThreshold = "JXFallImpactAlertThreshold";
constexpr const char* kJXFallImpactLoggingStatsThreshold = "JXFallImpactLoggingStatsThreshold";
constexpr const char* kJXFallImpactLoggingHeartRateThreshold = "JXFallImpactLoggingHeartRateThreshold";
constexpr const char* kJXFallImpactLoggingHighResolutionSensorDataThreshold =
    "JXFallImpactLoggingHighResolutionSensorDataThreshold";
constexpr const char* kJXFallSetStatsNumberOfAvailableFiles = "JXFallSetStatsNumberOfAvailableFiles";
constexpr const char* kJXFallSetStatsNameOfCurrentFile = "JXFallSetStatsNameOfCurrentFile";
constexpr const char* kJXFallSetStatsSizeOfCurrentFile = "JXFallSetStatsSizeOfCurrentFile";

struct JXAnomalyEvent {
    uint64_t identifier = 0; // the coprocessor's sensor time of the impact; 0: no event
    double timestamp = 0;
    uint8_t state = 0;
    uint8_t response = 0;
    uint8_t resolution = 0;
    bool acknowledgement = false;

    bool operator==(const JXAnomalyEvent&) const = default;
    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXAnomalyEvent> fromArchiveObject(const PVTypeRef& object);
};
