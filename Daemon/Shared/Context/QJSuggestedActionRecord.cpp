#include "Daemon/Shared/Context/QJSuggestedActionRecord.h"

void QJSuggestedActionRecord::reset() {
    *this = QJSuggestedActionRecord{};
}

std::string QJSuggestedActionRecord::description() const {
    // "%s, %s, %s, %d, %s, %f, %s, %f": std::to_string writes an int as %d and a double as %f.
    return "identifier, " + identifier + ", suggestedCount, " + std::to_string(suggestedCount) +
           ", lastSuggestedTimestamp, " + std::to_string(lastSuggestedTimestamp) +
           ", lastConsideredTimestamp, " + std::to_string(lastConsideredTimestamp);
}
