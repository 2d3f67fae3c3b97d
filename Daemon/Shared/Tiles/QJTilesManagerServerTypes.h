#pragma once
// The records of the tiles query service's app recommendations (QJTilesManagerServer.h), for its users
// that need the records and not the service: one recommended app, and the error of a failed query.
#include <cstdint>
#include <string>

// One recommended app.
struct QJTilesManagerServerAppRecommendationResult {
    uint32_t ageRating = 0; // 100, 200, 300 or 600
    bool touristApp = false;
    uint32_t adamId = 0;
    uint32_t effectiveRadiusMetersIfInstalled = 0;
    uint32_t heroAppRankInstalled = 0;
    uint32_t heroAppRankUnInstalled = 0;
    double latitude = 0, longitude = 0;
    double spanLat = 0, spanLon = 0;
};

struct QJTilesManagerServerError {
    std::string domain; // "QJTilesManagerServerErrorDomain"
    int32_t code = 0;
};
