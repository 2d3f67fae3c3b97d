// libFuzzer target: the suggested-action manager's outside inputs. The first byte picks the input: a tile's
// application record (the bytes after it fill the record's fields and a point) judged as the manager
// judges a downloaded cell, or the store item text of the store's continuation notice.
#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionInputs.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {
template <class T> T take(const uint8_t*& data, size_t& size) {
    T value{};
    const size_t n = size < sizeof(T) ? size : sizeof(T);
    std::memcpy(&value, data, n);
    data += n;
    size -= n;
    return value;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t kind = *data++;
    --size;
    if (kind & 1) {
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        if (auto item = QJSuggestedActionStoreItemFromText(text))
            if (*item == 0)
                std::abort();
        return 0;
    }
    QJTilesManagerServerAppRecommendationResult r;
    r.latitude = take<double>(data, size);
    r.longitude = take<double>(data, size);
    r.spanLat = take<double>(data, size);
    r.spanLon = take<double>(data, size);
    const double latitude = take<double>(data, size);
    const double longitude = take<double>(data, size);
    const bool usable = QJSuggestedActionIsUsableCell(r);
    if (usable && !(std::isfinite(r.spanLat) && r.spanLat >= 0 && r.spanLon >= 0))
        std::abort();
    // A point inside is never a point of a cell that describes no place.
    if (QJSuggestedActionIsInCell(r, latitude, longitude) && (!usable || std::isnan(latitude)))
        std::abort();
    return 0;
}
