#include "Daemon/Positioning/GPS/Baseband/QJCampOnlyHelper.h"

#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"

#include <algorithm>

QJCampOnlyHelper::QJCampOnlyHelper(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

void QJCampOnlyHelper::voteForCamping(QJCampOnlyHelper* helper, int client, int vote) {
    if (!helper)
        return;
    std::lock_guard<std::mutex> lock(helper->fMutex);
    helper->fVotes[client] = vote != 0;
    GPS_LOG_DEBUG("CAMP: client,%d,vote,%d", client, vote != 0);
}

bool QJCampOnlyHelper::isCampingWanted() const {
    std::lock_guard<std::mutex> lock(fMutex);
    return std::any_of(fVotes.begin(), fVotes.end(), [](const auto& v) { return v.second; });
}

int QJCampOnlyHelper::voteOf(int client) const {
    std::lock_guard<std::mutex> lock(fMutex);
    const auto it = fVotes.find(client);
    return it == fVotes.end() ? -1 : int(it->second);
}
