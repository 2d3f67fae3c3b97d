// Fuzz target: the payloads of the companion messages (the JSON arrays of messages 2, 6, 7 and 13, the
// 20 bytes of message 18, the text of message 19, the calibration archive of message 14) and the typed
// message around them; the first byte picks the reader.
#include "Daemon/Shared/Companion/QJCompanionPayloads.h"
#include "Platform/Companion/PVCompanionTypedMessage.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cmath>

#include <cstddef>
#include <cstdint>

// Feeds one decoder per input and checks what it promises on success. A rejected payload is a
// normal outcome; the cases without a check look for crashes alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    // The selector byte is not part of the payload, so a one-byte input tests a reader with empty
    // data.
    const PVDataRef payload = PVData::create(data + 1, size - 1);
    std::string why;
    // Remainders 0 to 6 have their own reader and 7 falls to the default: a first byte of 18 picks
    // case 2, and 15 picks the typed message.
    switch (data[0] % 8) {
    case 0: {
        QJOdometerEntry entry;
        QJCompanionPayloads::decodeOdometer(payload, entry, &why);
        break;
    }
    case 1: {
        double start = 0;
        uint32_t up = 0, down = 0;
        // The time counts only when decoding succeeded; accepting an infinity or NaN would hand it
        // on to the code that uses the entry.
        if (QJCompanionPayloads::decodeElevation(payload, start, up, down, &why) && !std::isfinite(start))
            pvfuzz::broken("an elevation change with a time that is not finite");
        break;
    }
    case 2: {
        double start = 0;
        uint32_t up = 0;
        if (QJCompanionPayloads::decodeCoarseElevation(payload, start, up, &why) && !std::isfinite(start))
            pvfuzz::broken("a coarse elevation change with a time that is not finite");
        break;
    }
    case 3: {
        int64_t session = 0;
        QJCompanionPayloads::decodeSession(payload, session, &why);
        break;
    }
    case 4: {
        QJCompanionPayloads::MotionStateMessage message;
        if (QJCompanionPayloads::decodeMotionState(payload, message, &why) && payload->length() != 20)
            pvfuzz::broken("a motion state update that is not 20 bytes");
        break;
    }
    case 5: {
        std::string text;
        if (QJCompanionPayloads::decodeAppLaunch(payload, text, &why) &&
            (text.empty() || text.size() > QJCompanionPayloads::kMaxAppLaunchBytes))
            pvfuzz::broken("an application name outside its bounds");
        break;
    }
    case 6:
        QJCompanionPayloads::decodeMotionCals(payload, &why);
        break;
    default: {
        PVCompanionTypedMessage message;
        // Bytes that do not parse to a dictionary reach the decoder as null, so it has to cope
        // with a missing message as well.
        PVCompanionDecodeTypedMessage(PVCast<PVDictionary>(PVPropertyListCreateWithData(payload)), message,
                                      &why);
        break;
    }
    }
    return 0;
}
