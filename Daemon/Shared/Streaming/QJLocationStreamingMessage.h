#pragma once
// One message of the location-streaming protocol with the paired phone, and the names of its five types
// and their payload keys. A plain value: it crosses silos by copy.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <string>

// Five types.
constexpr const char* kQJLocationStreamingMessageTypeRequestLocation =
    "kQJLocationStreamingMessageTypeRequestLocation";
constexpr const char* kQJLocationStreamingMessageTypeSetMotionAlarm =
    "kQJLocationStreamingMessageTypeSetMotionAlarm";
constexpr const char* kQJLocationStreamingMessageTypeLocation = "kQJLocationStreamingMessageTypeLocation";
constexpr const char* kQJLocationStreamingMessageTypeAliveAgain = "kQJLocationStreamingMessageTypeAliveAgain";
constexpr const char* kQJLocationStreamingMessageTypeMotionAlarmUpdate =
    "kQJLocationStreamingMessageTypeMotionAlarmUpdate";

// Envelope keys.
constexpr const char* kQJLocationStreamingMessageKeyType = "kQJLocationStreamingMessageKeyType";
constexpr const char* kQJLocationStreamingMessageKeyVersion = "kQJLocationStreamingMessageKeyVersion";
constexpr const char* kQJLocationStreamingMessageKeyPayload = "kQJLocationStreamingMessageKeyPayload";

// Payload keys.
constexpr const char* kQJLocationStreamingMessageGranularityKey = "kQJLocationStreamingMessageGranularityKey";
constexpr const char* kQJLocationStreamingMessageIncludeMotionKey =
    "kQJLocationStreamingMessageIncludeMotionKey";
constexpr const char* kQJLocationStreamingMessageInFitnessSessionKey =
    "kQJLocationStreamingMessageInFitnessSessionKey";
constexpr const char* kQJLocationStreamingMessageActivityTypeAirborneKey =
    "kQJLocationStreamingMessageActivityTypeAirborneKey";
constexpr const char* kQJLocationStreamingMessageEmergencyEnablementKey =
    "kQJLocationStreamingMessageEmergencyEnablementKey";
constexpr const char* kQJLocationStreamingMessageMotionAlarmStateKey =
    "kQJLocationStreamingMessageMotionAlarmStateKey";
constexpr const char* kQJLocationStreamingMessageLocationKey = "kQJLocationStreamingMessageLocationKey";
constexpr const char* kQJLocationStreamingMessageLocationPrivateKey =
    "kQJLocationStreamingMessageLocationPrivateKey";
constexpr const char* kQJLocationStreamingMessageLocationInternalKey =
    "kQJLocationStreamingMessageLocationInternalKey";
constexpr const char* kQJLocationStreamingMessageInMotionKey = "kQJLocationStreamingMessageInMotionKey";

// What the watch asks of the phone's streamer.
enum QJLocationStreamingGranularity : uint32_t {
    kQJLocationStreamingGranularityStop = 0,
    kQJLocationStreamingGranularityCoarse = 1,
    kQJLocationStreamingGranularityFine = 2,
    kQJLocationStreamingGranularityFull = 3,
};

// The priority every sender of the daemon uses.
constexpr int32_t kQJLocationStreamingMessagePriority = 300;

struct QJLocationStreamingMessage {
    std::string messageType; // empty: no message (a delivery result the manager could not match)
    PVDictionaryRef payload; // null: the message has no payload
    int32_t priority = 0;
    PVDictionaryRef paircastOptions;
    int32_t protocolVersion = 0;

    // The send options of the catalogue: force local delivery, encrypted payload, Bluetooth required,
    // the time-out, and with queueOne the queue-one identifier set to the message type.
    static PVDictionaryRef sendOptions(double timeout, bool queueOne, const std::string& messageType);
};

// The message as it travels: type, version and (when there is one) the payload.
PVDictionaryRef QJLocationStreamingEnvelope(const QJLocationStreamingMessage& message);
