#pragma once
// One row of the suggested-action store ("SuggestedAction"): how often an action was suggested and when it
// was last suggested and considered (-1: never). A plain record.
#include <cstdint>
#include <string>

struct QJSuggestedActionRecord {
    std::string identifier;
    int32_t suggestedCount = 0;
    double lastSuggestedTimestamp = -1;
    double lastConsideredTimestamp = -1;

    // Back to the values above (an empty identifier).
    void reset();
    // "identifier, <id>, suggestedCount, <n>, lastSuggestedTimestamp, <t>, lastConsideredTimestamp, <t>".
    std::string description() const;
};
