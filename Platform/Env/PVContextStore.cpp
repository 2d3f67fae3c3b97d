/*
 * Keeps timed events by stream in one process-wide store, along with a user-context flag and a
 * list of foreground services, all guarded by a single mutex. A save or delete changes memory,
 * rewrites the affected journals while still holding the lock, then releases it and posts the
 * outcome to a queue. When the failure flag is set, both leave events and journals as they were
 * and report an error instead. The readers return copies, so callers hold nothing that needs the
 * lock.
 */
#include "Platform/Env/PVContextStore.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/Log/PVTextEncoding.h"
#include "Platform/Root/PVRoot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>

namespace {

struct Store {
    std::mutex mutex;
    std::map<std::string, std::vector<PVContextStore::Event>> streams;
    bool fails = false;
    bool userContext = false;
    std::vector<std::string> foreground;
};

Store& store() {
    static Store* s = new Store; // reached from any thread until the process ends
    return *s;
}

// Callers write the result straight after a colon, so it has to bring its own quotes.
std::string escaped(const std::string& text) {
    std::string out;
    PVAppendJSONString(out, text, PVJSONInvalidUTF8::kReplace);
    return out;
}

std::string number(double v) {
    // JSON has no NaN or infinity, so these become null and the line stays parseable.
    if (!std::isfinite(v))
        return "null";
    char buffer[32];
    // Seventeen significant digits let a double be read back exactly: 0.1 is written as
    // 0.10000000000000001. The longest output, such as -1.7976931348623157e+308, has 24 characters
    // and fits the buffer with its terminator.
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Numbers, strings and dictionaries of them: what micro-location's metadata holds.
std::string json(const PVTypeRef& value) {
    if (auto n = PVCast<PVNumber>(value)) {
        double d = 0;
        return n->getDouble(d) ? number(d) : "null";
    }
    if (auto s = PVCast<PVString>(value))
        return escaped(s->str());
    if (auto d = PVCast<PVDictionary>(value)) {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, entry] : *d) {
            out += (first ? "" : ",") + escaped(key) + ":" + json(entry);
            first = false;
        }
        return out + "}";
    }
    return "null";
}

// Holding the store's lock.
void writeJournal(const std::string& stream, const std::vector<PVContextStore::Event>& events) {
    const std::string path = PVContextStore::journalPath(stream);
    // Without a directory the journal is skipped, while the events in memory stay.
    if (!PVRoot::makeDirectories(path.substr(0, path.rfind('/')), 0755))
        return;
    // Truncating means the file is rewritten whole from the given events; an empty vector leaves
    // an empty file.
    std::ofstream out(path, std::ios::trunc);
    for (const PVContextStore::Event& e : events)
        out << "{\"stream\":" << escaped(e.stream) << ",\"start\":" << number(e.startDate)
            << ",\"end\":" << number(e.endDate) << ",\"value\":" << escaped(e.value)
            << ",\"confidence\":" << number(e.confidence) << ",\"metadata\":" << json(e.metadata) << "}\n";
}

PVDispatchQueueRef queueOr(const PVDispatchQueueRef& queue) {
    return queue ? queue : PVDispatchQueue::global();
}

} // namespace

// Slashes become underscores so that the stream name makes a single file name, and leading
// underscores are then dropped: "/microLocation/visit" turns into "_microLocation_visit" and then
// "microLocation_visit.jsonl".
std::string PVContextStore::journalPath(const std::string& stream) {
    std::string name;
    for (char c : stream)
        name += (c == '/' ? '_' : c);
    while (!name.empty() && name.front() == '_')
        name.erase(name.begin());
    return PVRoot::path("/var/mobile/Library/Context/" + name + ".jsonl");
}

void PVContextStore::saveEvents(const std::vector<Event>& events, const PVDispatchQueueRef& queue,
                                SaveCompletion completion) {
    std::optional<std::string> error;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.fails) {
            error = "the context store is not available";
        } else {
            // Collects the distinct streams first, so each journal is rewritten once per save:
            // three events over two streams cause two rewrites.
            std::map<std::string, bool> touched;
            for (const Event& e : events) {
                s.streams[e.stream].push_back(e);
                touched[e.stream] = true;
            }
            for (const auto& [stream, _] : touched)
                writeJournal(stream, s.streams[stream]);
        }
    }
    // Posted after the lock is released, so a completion may call back into the store. The
    // captures are copies because the block can outlive this call.
    if (completion)
        queueOr(queue)->async([completion, error] { completion(!error, error); });
}

void PVContextStore::deleteAllEvents(const std::string& stream, const PVDispatchQueueRef& queue,
                                     DeleteCompletion completion) {
    std::optional<std::string> error;
    size_t count = 0;
    {
        Store& s = store();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.fails) {
            error = "the context store is not available";
        } else {
            // Indexing creates the entry for an unknown stream, which then reports a count of 0
            // and still gets an empty journal. The count must be taken before the clear.
            count = s.streams[stream].size();
            s.streams[stream].clear();
            writeJournal(stream, {});
        }
    }
    if (completion)
        queueOr(queue)->async([completion, count, error] { completion(count, error); });
}

std::vector<PVContextStore::Event> PVContextStore::events(const std::string& stream) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Uses find rather than indexing, so that reading an unknown stream does not add it.
    auto it = s.streams.find(stream);
    return it == s.streams.end() ? std::vector<Event>{} : it->second;
}

void PVContextStore::setFailsForTesting(bool fails) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fails = fails;
}

// Resets memory only; journal files already written stay on disk.
void PVContextStore::resetForTesting() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.streams.clear();
    s.fails = false;
    s.userContext = false;
    s.foreground.clear();
}

bool PVContextStore::hasUserContext() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().userContext;
}

bool PVContextStore::addForegroundService(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(store().mutex);
    auto& list = store().foreground;
    // The list is kept free of duplicates here, which lets a removal stop at the first match.
    if (std::find(list.begin(), list.end(), identifier) != list.end())
        return false;
    list.push_back(identifier);
    return true;
}

bool PVContextStore::removeForegroundService(const std::string& identifier) {
    std::lock_guard<std::mutex> lock(store().mutex);
    auto& list = store().foreground;
    auto it = std::find(list.begin(), list.end(), identifier);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

std::vector<std::string> PVContextStore::foregroundServices() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().foreground;
}

void PVContextStore::setUserContextForTesting(bool exists) {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().userContext = exists;
}
