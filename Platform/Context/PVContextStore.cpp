/*
 * Keeps one process-wide flag and one ordered list behind a single mutex; each function holds that
 * mutex for its whole body, so calls from several threads take effect one at a time.
 */
#include "Platform/Context/PVContextStore.h"

#include <algorithm>
#include <mutex>

namespace {
struct Store {
    std::mutex mutex;
    bool userContext = false;
    std::vector<std::string> foreground;
};
Store& store() {
    static Store s;
    return s;
}
} // namespace

namespace PVContextStore {
bool hasUserContext() {
    std::lock_guard lock(store().mutex);
    return store().userContext;
}

bool addForegroundService(const std::string& identifier) {
    std::lock_guard lock(store().mutex);
    auto& list = store().foreground;
    // Searching and appending under one lock keeps entries unique, which is why removal can stop
    // at the first match.
    if (std::find(list.begin(), list.end(), identifier) != list.end())
        return false;
    list.push_back(identifier);
    return true;
}

bool removeForegroundService(const std::string& identifier) {
    std::lock_guard lock(store().mutex);
    auto& list = store().foreground;
    auto it = std::find(list.begin(), list.end(), identifier);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

std::vector<std::string> foregroundServices() {
    std::lock_guard lock(store().mutex);
    // The copy is made before the guard unlocks, so callers hold a snapshot that later changes
    // don't touch.
    return store().foreground;
}

void setUserContextForTesting(bool exists) {
    std::lock_guard lock(store().mutex);
    store().userContext = exists;
}

void resetForTesting() {
    std::lock_guard lock(store().mutex);
    store().userContext = false;
    store().foreground.clear();
}
} // namespace PVContextStore
