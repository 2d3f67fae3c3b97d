#pragma once
// The suggested-action manager's judgement of what reaches it from outside: a tile's application cell
// (downloaded data) and the store item identifier text of the store's continuation notice (another
// process's). No state; any thread.
#include "Daemon/Shared/Tiles/QJTilesManagerServerTypes.h"

#include <cstdint>
#include <optional>
#include <string_view>

// A cell whose centre and extent are finite and whose extent is not negative.
bool QJSuggestedActionIsUsableCell(const QJTilesManagerServerAppRecommendationResult& record);
// Whether the point lies in the usable cell, its edges included.
bool QJSuggestedActionIsInCell(const QJTilesManagerServerAppRecommendationResult& record, double latitude,
                               double longitude);
// A whole decimal number other than 0 (digits only, no sign, no more than 64 bits); none otherwise.
std::optional<uint64_t> QJSuggestedActionStoreItemFromText(std::string_view text);
