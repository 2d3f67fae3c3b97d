/*
 * Steps through length-prefixed records, one per call, with the caller's offset as the only state.
 */
#include "Daemon/Motion/Utilities/QJActivityLogFile.h"

bool QJActivityLogNextFrame(const uint8_t* data, size_t size, size_t& offset, QJActivityLogFrame& frame) {
    if (!data || offset >= size || size - offset < 2)
        return false;
    const size_t length = size_t(data[offset]) | size_t(data[offset + 1]) << 8;
    // Comparing what is left, not offset + 2 + length, avoids overflow.
    if (size - offset - 2 < length)
        return false;
    frame.bytes = data + offset + 2;
    frame.length = length;
    offset += 2 + length;
    return true;
}
