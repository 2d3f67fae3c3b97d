#include "Daemon/Positioning/Tiles/QJTileId.h"

#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Platform/Log/PVAssert.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <limits>

namespace {

// Reads one decimal field at pos: optional blanks, an optional '-' (when allowed), digits. False (pos
// unchanged past the blanks) when there are no digits or the value does not fit.
bool readField(const std::string& text, size_t& pos, bool allowNegative, uint64_t limit, bool& negative,
               uint64_t& value) {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
        ++pos;
    negative = false;
    size_t p = pos;
    if (allowNegative && p < text.size() && text[p] == '-') {
        negative = true;
        ++p;
    }
    if (p >= text.size() || !std::isdigit(static_cast<unsigned char>(text[p])))
        return false;
    value = 0;
    for (; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p) {
        const uint64_t digit = uint64_t(text[p] - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    // A field ends at white space or the end.
    if (p < text.size() && !std::isspace(static_cast<unsigned char>(text[p])))
        return false;
    pos = p;
    return true;
}

bool readInt32(const std::string& text, size_t& pos, int32_t& out) {
    bool negative = false;
    uint64_t value = 0;
    const uint64_t limit = uint64_t(std::numeric_limits<int32_t>::max()) + 1;
    if (!readField(text, pos, true, limit, negative, value) || (!negative && value == limit))
        return false;
    out = negative ? int32_t(-int64_t(value)) : int32_t(value);
    return true;
}

} // namespace

TileId::TileId(const std::string& text) {
    size_t pos = 0;
    if (!readInt32(text, pos, tileType)) {
        tileType = 0;
        return;
    }
    if (!readInt32(text, pos, tileY)) {
        tileY = 0;
        return;
    }
    if (!readInt32(text, pos, tileX)) {
        tileX = 0;
        return;
    }
    bool negative = false;
    uint64_t key = 0;
    skey = readField(text, pos, false, std::numeric_limits<uint64_t>::max(), negative, key) ? key : 0;
}

void TileId::serialize(std::string& out) const {
    char text[80];
    std::snprintf(text, sizeof text, "%" PRId32 " %" PRId32 " %" PRId32 " %" PRIu64, tileType, tileY, tileX,
                  skey);
    out = text;
}

std::string TileId::toString() const {
    char text[160];
    if (!path.empty())
        return std::string("TileId(type=") + std::to_string(tileType) +
               ", typeStr=" + QJTileTypeName(tileType) + ", path=" + path + ")";
    std::snprintf(text, sizeof text,
                  "TileId(type=%d, typeStr=%s, corner=(%.4f, %.4f), tileY=%d, tileX=%d, skey=%016" PRIX64 ")",
                  tileType, QJTileTypeName(tileType), latitude(), longitude(), tileY, tileX, skey);
    return text;
}

std::string TileId::getServerFileName() const {
    if (!path.empty()) {
        std::string name = "/" + path;
        TILE_DEBUG("TmmFile, name, path, %s, servername, %s", path.c_str(), name.c_str());
        return name;
    }
    char text[96];
    int n = std::snprintf(text, sizeof text, "/%d/%d/%07d_%07d", int(tileY / 10000.0), int(tileX / 10000.0),
                          tileY, tileX);
    if (skey != kNoKey && n > 0)
        std::snprintf(text + n, sizeof text - size_t(n), "_%016" PRIX64, skey);
    return text;
}

void TileId::offset(int rows, int columns, float tileHeight, float tileWidth) {
    tileY = int32_t(float(rows * 10000) * tileHeight + float(tileY));
    tileX = int32_t(float(columns * 10000) * tileWidth + float(tileX));
}

bool TileId::operator<(const TileId& o) const {
    PV_ASSERT(isValid());
    PV_ASSERT(o.isValid());
    if (tileType != o.tileType)
        return tileType < o.tileType;
    if (tileY != o.tileY)
        return tileY < o.tileY;
    if (tileX != o.tileX)
        return tileX < o.tileX;
    if (skey != o.skey)
        return skey < o.skey;
    return path < o.path;
}

std::string TileId::getRootDirectory() const {
    return QJTilesSetGlobalProperties::getRootDirectoryForTileType(tileType);
}
