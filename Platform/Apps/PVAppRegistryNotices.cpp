// The registry's notices and its list of removed system applications (simulated: set by tests and the
// simulation).
#include "Platform/Apps/PVAppRegistry.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVString.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

// The handler is held through a shared pointer so postNotice can take its own reference under the
// lock and still call the handler if cancelNotice erases this entry meanwhile.
struct Observer {
    std::string name;
    std::shared_ptr<PVAppRegistry::NoticeHandler> handler;
};

struct Notices {
    std::mutex lock;
    // Keyed by token, and tokens grow, so walking the map visits observers in the order they
    // registered.
    std::map<PVAppRegistry::NoticeToken, Observer> observers;
    PVAppRegistry::NoticeToken lastToken = 0;
    std::vector<std::string> removedSystemApplications;
};

Notices& notices() {
    static Notices* n = new Notices; // reached from any thread until the process ends
    return *n;
}

} // namespace

PVAppRegistry::NoticeToken PVAppRegistry::observeNotice(const std::string& name, NoticeHandler handler) {
    Notices& n = notices();
    std::lock_guard<std::mutex> hold(n.lock);
    // Incremented before use: the first token is 1, and the initial 0 is not handed out.
    const NoticeToken token = ++n.lastToken;
    n.observers[token] = Observer{name, std::make_shared<NoticeHandler>(std::move(handler))};
    return token;
}

bool PVAppRegistry::cancelNotice(NoticeToken token) {
    Notices& n = notices();
    std::lock_guard<std::mutex> hold(n.lock);
    return n.observers.erase(token) != 0;
}

std::vector<std::string> PVAppRegistry::removedSystemApplicationIdentifiers() {
    Notices& n = notices();
    std::lock_guard<std::mutex> hold(n.lock);
    return n.removedSystemApplications;
}

size_t pvsim::AppRegistry::postNotice(const std::string& name, const PVDictionaryRef& userInfo) {
    Notices& n = notices();
    std::vector<std::pair<PVAppRegistry::NoticeToken, std::shared_ptr<PVAppRegistry::NoticeHandler>>> told;
    {
        // Only the matching observers are gathered under the lock; the handlers run after it is
        // released. A handler may therefore call observeNotice or cancelNotice, which take this
        // same non-recursive mutex. An observer added by a handler is not in the gathered list and
        // first hears the next notice.
        std::lock_guard<std::mutex> hold(n.lock);
        for (const auto& [token, observer] : n.observers)
            if (observer.name == name)
                told.emplace_back(token, observer.handler);
    }
    size_t reached = 0;
    for (auto& [token, handler] : told) {
        {
            // One cancelled while an earlier observer ran is not called.
            std::lock_guard<std::mutex> hold(n.lock);
            if (!n.observers.count(token))
                continue;
        }
        (*handler)(userInfo);
        // Counts handlers that ran, not observers that matched: with two matches where the first
        // cancels the second, the result is 1.
        ++reached;
    }
    return reached;
}

size_t pvsim::AppRegistry::postNotice(const std::string& name, const std::vector<std::string>& identifiers) {
    std::vector<PVTypeRef> values;
    for (const std::string& identifier : identifiers)
        values.push_back(PVString::create(identifier));
    PVDictionary::Map info;
    // An empty identifier list still sends the key, with an empty array.
    info[PVAppRegistry::kBundleIdentifiersKey] = PVArray::create(std::move(values));
    return postNotice(name, PVDictionary::create(std::move(info)));
}

size_t pvsim::AppRegistry::noticeObserverCount(const std::string& name) {
    Notices& n = notices();
    std::lock_guard<std::mutex> hold(n.lock);
    size_t count = 0;
    for (const auto& [token, observer] : n.observers)
        count += observer.name == name ? 1 : 0;
    return count;
}

void pvsim::AppRegistry::setRemovedSystemApplications(std::vector<std::string> identifiers) {
    Notices& n = notices();
    std::lock_guard<std::mutex> hold(n.lock);
    n.removedSystemApplications = std::move(identifiers);
}
