/*
 * Holds the current activity and two tables of handlers for the whole process, and runs the
 * handlers on the thread that nudges or posts. A delivery copies the matching handlers under
 * gMutex, releases it and then calls them with only gDeliveryMutex held, so a handler may itself
 * register, unregister or change the current activity. Where both locks are needed gDeliveryMutex
 * is taken first; the opposite order could deadlock with a running delivery.
 */
#include "Platform/UserActivity/PVUserActivity.h"

#include <map>
#include <mutex>
#include <vector>

namespace {
// The handler is shared so that the list copied by a delivery keeps it alive even if its entry is
// erased meanwhile.
struct Nudge {
    int32_t type = 0;
    std::shared_ptr<PVUserActivity::NudgeHandler> handler;
};

// Guards the state below and each activity's invalidated flag. It is not recursive, so it must not
// be held while a handler runs.
std::mutex gMutex;
// Held while a delivery runs, so that an unregistration returns only after it.
std::recursive_mutex gDeliveryMutex;
PVUserActivity::ActivityRef gCurrent;
std::map<PVUserActivity::Token, Nudge> gNudges;
std::map<PVUserActivity::Token, std::shared_ptr<PVUserActivity::NoticeHandler>> gObservers;
// Both tables draw from this counter. It starts at 1 because 0 is the answer to a registration
// without a handler.
PVUserActivity::Token gNextToken = 1;
} // namespace

PVUserActivity::ActivityRef PVUserActivity::createActivity(const std::string& typeIdentifier,
                                                           int32_t suggestedActionType, int32_t options) {
    auto activity = std::make_shared<Activity>();
    activity->typeIdentifier = typeIdentifier;
    activity->suggestedActionType = suggestedActionType;
    activity->options = options;
    return activity;
}

bool PVUserActivity::becomeCurrent(const ActivityRef& activity) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!activity || activity->invalidated)
        return false;
    gCurrent = activity;
    return true;
}

void PVUserActivity::invalidate(const ActivityRef& activity) {
    if (!activity)
        return;
    std::lock_guard<std::mutex> lock(gMutex);
    activity->invalidated = true;
    // Ending an activity that is not current leaves the current one in place.
    if (gCurrent == activity)
        gCurrent.reset();
}

PVUserActivity::ActivityRef PVUserActivity::currentActivity() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gCurrent;
}

// The options are not kept: nudge matches on the type alone.
PVUserActivity::Token PVUserActivity::registerForNudges(int32_t type, int32_t, NudgeHandler handler) {
    if (!handler)
        return 0;
    std::lock_guard<std::mutex> lock(gMutex);
    const Token token = gNextToken++;
    gNudges[token] = Nudge{type, std::make_shared<NudgeHandler>(std::move(handler))};
    return token;
}

bool PVUserActivity::unregisterNudges(Token token) {
    // Waits for a delivery on another thread to finish. Being recursive, the lock still lets a
    // handler unregister from within its own call.
    std::lock_guard<std::recursive_mutex> delivery(gDeliveryMutex);
    std::lock_guard<std::mutex> lock(gMutex);
    return gNudges.erase(token) > 0;
}

PVUserActivity::Token PVUserActivity::observeContinuedToShopfront(NoticeHandler handler) {
    if (!handler)
        return 0;
    std::lock_guard<std::mutex> lock(gMutex);
    const Token token = gNextToken++;
    gObservers[token] = std::make_shared<NoticeHandler>(std::move(handler));
    return token;
}

bool PVUserActivity::cancelContinuedToShopfront(Token token) {
    std::lock_guard<std::recursive_mutex> delivery(gDeliveryMutex);
    std::lock_guard<std::mutex> lock(gMutex);
    return gObservers.erase(token) > 0;
}

size_t pvsim::UserActivity::nudge(int32_t type) {
    std::lock_guard<std::recursive_mutex> delivery(gDeliveryMutex);
    std::vector<std::shared_ptr<PVUserActivity::NudgeHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const auto& [token, nudge] : gNudges)
            if (nudge.type == type)
                handlers.push_back(nudge.handler);
    }
    // Handlers run in order of token, which is order of registration.
    for (const auto& handler : handlers)
        (*handler)();
    return handlers.size();
}

size_t pvsim::UserActivity::postContinuedToShopfront(const PVDictionaryRef& userInfo) {
    std::lock_guard<std::recursive_mutex> delivery(gDeliveryMutex);
    std::vector<std::shared_ptr<PVUserActivity::NoticeHandler>> handlers;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        for (const auto& [token, handler] : gObservers)
            handlers.push_back(handler);
    }
    for (const auto& handler : handlers)
        (*handler)(userInfo);
    return handlers.size();
}

size_t pvsim::UserActivity::nudgeRegistrationCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gNudges.size();
}

size_t pvsim::UserActivity::continuedObserverCount() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gObservers.size();
}
