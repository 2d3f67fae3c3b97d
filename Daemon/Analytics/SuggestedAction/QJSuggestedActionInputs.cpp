#include "Daemon/Analytics/SuggestedAction/QJSuggestedActionInputs.h"

#include <cmath>
#include <limits>

bool QJSuggestedActionIsUsableCell(const QJTilesManagerServerAppRecommendationResult& r) {
    return std::isfinite(r.latitude) && std::isfinite(r.longitude) && std::isfinite(r.spanLat) &&
           std::isfinite(r.spanLon) && r.spanLat >= 0 && r.spanLon >= 0;
}

bool QJSuggestedActionIsInCell(const QJTilesManagerServerAppRecommendationResult& r, double latitude,
                               double longitude) {
    return QJSuggestedActionIsUsableCell(r) && latitude >= r.latitude - r.spanLat / 2 &&
           latitude <= r.latitude + r.spanLat / 2 && longitude >= r.longitude - r.spanLon / 2 &&
           longitude <= r.longitude + r.spanLon / 2;
}

std::optional<uint64_t> QJSuggestedActionStoreItemFromText(std::string_view text) {
    if (text.empty() || text.size() > 20)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    if (value == 0)
        return std::nullopt;
    return value;
}
