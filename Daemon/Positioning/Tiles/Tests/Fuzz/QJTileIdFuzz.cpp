// The compact tile text of tile sync, read from the peer.
#include "Daemon/Positioning/Tiles/QJTileId.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TileId id(std::string(reinterpret_cast<const char*>(data), size));
    if (!(TileId(id.serialize()) == id))
        abort();
    return 0;
}
