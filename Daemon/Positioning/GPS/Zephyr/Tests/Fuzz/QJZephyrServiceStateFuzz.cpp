// The baseband-integrated controller's reading of a get-service-state answer over random frames as the
// modem would send them: a state is read only from a TLV 0x01 of exactly two bytes, and the tracking state
// read is that TLV's second byte.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrController.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qmi::ResponseBase answer(data, size);
    bool isEnabled = false;
    int trackingState = -1;
    const bool read = QJZephyrController::readTrackingState(answer, isEnabled, trackingState);
    const auto state = answer.findTlvValue(0x01);
    if (read != (state && state->length == 2))
        pvfuzz::broken("a state was read from a TLV of another size, or not from one of two bytes");
    if (read && (trackingState != state->data[1] || isEnabled != (state->data[0] != 0)))
        pvfuzz::broken("the state read is not the TLV's");
    if (!read && trackingState != -1)
        pvfuzz::broken("a refused answer changed the state");
    return 0;
}
