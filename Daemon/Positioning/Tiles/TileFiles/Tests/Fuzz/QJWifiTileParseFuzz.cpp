// The mapped Wi-Fi tile parse over arbitrary file contents (QJTileFuzzReaders.h).
#include "Daemon/Positioning/Tiles/TileFiles/Tests/Fuzz/QJTileFuzzReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tilefuzz::wifiParse(data, size);
    return 0;
}
