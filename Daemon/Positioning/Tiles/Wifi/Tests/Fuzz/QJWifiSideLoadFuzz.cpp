// The side load of a raw Wi-Fi tile and its property list over arbitrary file contents.
#include "Daemon/Positioning/Tiles/Wifi/Tests/Fuzz/QJWifiSideLoadHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static wifisideload::Harness* harness = new wifisideload::Harness();
    const wifisideload::Outcome outcome = harness->run(data, size);
    // An imported tile leaves no raw file behind.
    if (outcome.stored && outcome.fileRemains)
        __builtin_trap();
    return 0;
}
