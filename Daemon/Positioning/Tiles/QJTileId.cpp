#include "Daemon/Positioning/Tiles/QJTileId.h"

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

void TileId::toCompactString(std::string& out) const {
    char text[80];
    std::snprintf(text, sizeof text, "%" PRId32 " %" PRId32 " %" PRId32 " %" PRIu64, tileType, tileY, tileX,
                  skey);
    out = text;
}

bool TileId::isValid() const {
    return tileType >= 0 && tileType <= 9 && tileX >= 0 && tileX <= kMaxIndex && tileY >= 0 &&
           tileY <= kMaxIndex;
}
