// The latitude scale anchors are read from a data file: any text either gives anchors whose table is
// finite, positive and never falls with latitude, or is refused with a reason.
#include "Daemon/Shared/MapTiles/QJMapTiles.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<QJLatitudeScaleAnchor> anchors;
    std::string error;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!QJMapTileParseLatitudeScaleAnchors(text, anchors, error)) {
        if (error.empty() || !anchors.empty())
            pvfuzz::broken("a refused text gives no reason or keeps anchors");
        return 0;
    }
    const std::array<float, 181> table = QJMapTileBuildLatitudeScaleTable(anchors);
    for (size_t i = 0; i < table.size(); ++i)
        if (!std::isfinite(table[i]) || table[i] <= 0 || (i > 0 && table[i] < table[i - 1]))
            pvfuzz::broken("an accepted table that is not finite, not positive or falls");
    return 0;
}
