// libFuzzer entry: the transit and region preload records (manifests from the tile server).
#include "Daemon/Positioning/Tiles/Transit/Tests/Fuzz/TRANSITPbMessagesFuzzDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    transitfuzz::decodeAll(data, size);
    return 0;
}
