// What the watch asks of the phone's streamer, from arbitrary bytes: a property list taken as a request
// payload, read as a location request and as a motion-alarm state.
#include "Daemon/Shared/Streaming/QJLocationStreamer.h"
#include "Platform/Core/PVPropertyList.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto payload = PVCast<PVDictionary>(PVPropertyListCreateWithData(data, size));
    (void)QJLocationStreamerLocationRequest::decode(payload);
    (void)QJLocationStreamerMotionAlarmState(payload);
    return 0;
}
