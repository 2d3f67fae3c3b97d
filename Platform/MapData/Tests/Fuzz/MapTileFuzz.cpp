// The map tile decoder: a refusal says why and keeps nothing; a decoded tile encodes back to the very
// bytes it came from (the format has one spelling of each tile).
#include "Platform/MapData/PVMapTile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void broken(const char* rule) {
    fprintf(stderr, "fuzz: broken rule: %s\n", rule);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PVMapTile tile;
    std::string error;
    if (!PVMapTileDecode(data, size, tile, error)) {
        if (error.empty())
            broken("a refusal says why");
        if (!(tile == PVMapTile()))
            broken("a refused tile keeps nothing");
        return 0;
    }
    std::vector<uint8_t> again = PVMapTileEncode(tile);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data))
        broken("a decoded tile encodes back to its bytes");
    return 0;
}
