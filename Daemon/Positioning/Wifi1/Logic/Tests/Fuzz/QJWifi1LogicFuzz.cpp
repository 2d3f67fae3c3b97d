// libFuzzer target: events built from arbitrary bytes (scans and server answers with any address, time,
// age or coordinate) run through the Wi-Fi positioning logic, each output state feeding the next event.
#include "Daemon/Positioning/Wifi1/Logic/Tests/QJWifi1EventBytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wifi1test::runEventsFrom(data, size);
    return 0;
}
