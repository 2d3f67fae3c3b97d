// libFuzzer target: bytes of a client's property-list payload, read as the motion, health and
// sensor-recorder requests and the motion-side subscriptions read theirs.
#include "Daemon/Core/ClientManagement/QJMotionPayload.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

// Parses the input as a property list, wraps it in a connection message and runs the number,
// integer and boolean readers over a fixed set of keys. Results are discarded, so a finding is a
// crash or a sanitizer report, not a wrong value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVTypeRef object = PVPropertyListCreateWithData(data, size, nullptr, nullptr);
    QJConnectionMessage message("kQJConnectionMessageSensorRecorderGetDataByID", object);
    auto payload = QJMotionPayload::dictionary(message.getObject());
    for (const char* key : {kJXSensorRecorderDataType, kJXSensorRecorderIdentifier,
                            kJXSensorRecorderStartTime, kJXWorkoutTimeout, kJXMotionStateSimState,
                            kJXStateSidebandState, kJXCaptureModeData, kJXExerciseMinuteRecordId}) {
        (void)QJMotionPayload::number(payload, key);
        (void)QJMotionPayload::integer(payload, key);
        (void)QJMotionPayload::boolean(payload, key);
    }
    // A payload that came back null leaves the range null too, so the read below also covers a
    // reader handed no dictionary.
    auto range = payload ? QJMotionPayload::dictionary(payload->valueForKey(kJXTimeRangeKey)) : nullptr;
    (void)QJMotionPayload::number(range, kJXTimeRangeStart);
    return 0;
}
