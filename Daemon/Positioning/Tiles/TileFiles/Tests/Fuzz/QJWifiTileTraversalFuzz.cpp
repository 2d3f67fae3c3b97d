// The Wi-Fi tile file's stream traversal (every record, and a bisecting search) over arbitrary file
// contents (QJTileFuzzReaders.h).
#include "Daemon/Positioning/Tiles/TileFiles/Tests/Fuzz/QJTileFuzzReaders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tilefuzz::wifiTraversal(data, size);
    return 0;
}
