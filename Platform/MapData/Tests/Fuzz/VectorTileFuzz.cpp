// The vector-tile decoder: a refusal says why and keeps nothing; a decoded tile's indices all name
// records of its own arrays, and it encodes back to the very bytes it came from.
#include "Platform/MapData/PVVectorTile.h"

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
    PVVectorTile tile;
    std::string error;
    if (!PVVectorTileDecode(data, size, tile, error)) {
        if (error.empty())
            broken("a refusal says why");
        if (!(tile == PVVectorTile()))
            broken("a refused tile keeps nothing");
        return 0;
    }
    for (const PVVectorPointOnRoad& p : tile.pointsOnRoad)
        if (p.junction >= tile.junctions.size() || p.line >= tile.lines.size() ||
            p.section >= tile.lines[p.line].sections.size() ||
            p.vertex >= tile.lines[p.line].sections[p.section].pointCount)
            broken("a point on road names records of the tile");
    for (const PVVectorLine& line : tile.lines)
        for (const PVVectorSection& s : line.sections)
            if (uint64_t(s.firstPoint) + s.pointCount > line.points.size())
                broken("a section lies within its line's points");
    std::vector<uint8_t> again = PVVectorTileEncode(tile);
    if (again.size() != size || !std::equal(again.begin(), again.end(), data))
        broken("a decoded tile encodes back to its bytes");
    return 0;
}
