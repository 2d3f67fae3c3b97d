// libFuzzer entry: the tiles query service's request messages.
#include "Daemon/Positioning/Tiles/Server/Tests/Fuzz/QJTilesQueryRequestFuzzDriver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tilesqueryfuzz::decodeBytes(data, size);
    return 0;
}
