#pragma once
// QJLocalNotificationCenter: the process's in-process notifications that carry a sender and a
// dictionary (the tremor results the dyskinesia detection hears). Observers are called synchronously on
// the posting thread, in the order they were added. Any thread: removing an observer waits for a post
// in progress, so no callback reaches an observer after removeObserver returns; an observer may remove
// itself (or post) from its own callback.
#include "Platform/Core/PVDictionary.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class QJLocalNotificationCenter {
public:
    using Callback =
        std::function<void(const std::string& name, const void* sender, const PVDictionaryRef& userInfo)>;

    static QJLocalNotificationCenter& defaultCenter();

    // Observes name from any sender.
    void addObserver(const void* observer, std::string name, Callback callback);
    void removeObserver(const void* observer);
    void post(const std::string& name, const void* sender, const PVDictionaryRef& userInfo);
    size_t observerCount(const std::string& name);

private:
    struct Entry {
        const void* observer;
        std::string name;
        std::shared_ptr<Callback> callback;
    };
    std::recursive_mutex fMutex;
    std::vector<Entry> fEntries;
};
