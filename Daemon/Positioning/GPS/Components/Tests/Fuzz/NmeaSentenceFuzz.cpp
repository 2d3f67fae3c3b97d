// An NMEA sentence from the GNSS engine: the type key at fixed offsets of engine-supplied text.
#include "Daemon/Positioning/GPS/Components/Tests/NmeaInputRules.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const char* broken = nmearules::checkSentence(data, size))
        pvfuzz::broken(broken);
    return 0;
}
