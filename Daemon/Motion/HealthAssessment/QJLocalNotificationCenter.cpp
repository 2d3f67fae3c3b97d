/*
 * Keeps one flat list of observer entries behind a recursive mutex and delivers a post by walking
 * a snapshot of that list, matching names on the way. The mutex stays held while callbacks run, so
 * a removal on another thread has to wait, while a callback can call back in on its own thread.
 */
#include "Daemon/Motion/HealthAssessment/QJLocalNotificationCenter.h"

#include <algorithm>

QJLocalNotificationCenter& QJLocalNotificationCenter::defaultCenter() {
    static QJLocalNotificationCenter center;
    return center;
}

void QJLocalNotificationCenter::addObserver(const void* observer, std::string name, Callback callback) {
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    // The callback is held by shared_ptr so that the copy made in post keeps it alive even when it
    // removes its own entry while running.
    fEntries.push_back({observer, std::move(name), std::make_shared<Callback>(std::move(callback))});
}

void QJLocalNotificationCenter::removeObserver(const void* observer) {
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    std::erase_if(fEntries, [&](const Entry& e) { return e.observer == observer; });
}

void QJLocalNotificationCenter::post(const std::string& name, const void* sender,
                                     const PVDictionaryRef& userInfo) {
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    // A copy: a callback may add or remove observers. One removed meanwhile is skipped.
    const std::vector<Entry> entries = fEntries;
    for (const Entry& e : entries) {
        if (e.name != name)
            continue;
        // Entries are matched by callback pointer: an observer removed and added again during the
        // post has a new pointer, so it is not called until the next post.
        const bool present = std::any_of(fEntries.begin(), fEntries.end(),
                                         [&](const Entry& live) { return live.callback == e.callback; });
        if (present)
            (*e.callback)(name, sender, userInfo);
    }
}

size_t QJLocalNotificationCenter::observerCount(const std::string& name) {
    std::lock_guard<std::recursive_mutex> hold(fMutex);
    return size_t(
        std::count_if(fEntries.begin(), fEntries.end(), [&](const Entry& e) { return e.name == name; }));
}
