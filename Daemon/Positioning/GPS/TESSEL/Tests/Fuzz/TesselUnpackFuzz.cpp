// Arbitrary delivered bytes, as TLVs and as a whole frame, as every indication and response the daemon
// decodes: the message is split into TLVs only when its tags and lengths fit the buffer, no read goes past
// it, and a failed unpack leaves its record exactly as it was (tesseltest::unpackAll aborts otherwise).
#include "Daemon/Positioning/GPS/TESSEL/Tests/TesselUnpackAll.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tesseltest::unpackAll(data, size);
    return 0;
}
