/*
 * Logs state changes as JSON-like lines and gathers copies of state from handlers that trackers
 * register. A handler is offered under a token and withdrawn by it; collectDump asks the
 * registered handlers in turn, each on its own queue. Two levels of locking keep this apart: the
 * registry's mutex guards the map of entries, and each entry's mutex covers its running handler
 * and its withdrawal. The code never holds both at once.
 */
#include "Platform/LocationFramework/PVStateTracker.h"
#include "Platform/Log/PVLog.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

struct DumpEntry {
    PVDispatchQueueRef queue;
    std::string typeName;
    size_t size;
    PVStateTracker::DumpHandler handler;
    // Held while the handler copies and while the offer is withdrawn: a withdrawal, from whatever
    // thread, waits for a copy under way, and no copy starts after it.
    std::mutex mutex;
    bool removed = false;
};

struct DumpRegistry {
    std::mutex mutex;
    uint64_t nextToken = 1;
    std::map<uint64_t, std::shared_ptr<DumpEntry>> entries; // tokens grow: the order of offering
};

DumpRegistry& registry() {
    // Allocated once and never deleted, so static destructors can still withdraw their handlers at
    // exit.
    static DumpRegistry* sRegistry = new DumpRegistry; // outlives every tracker, static ones too
    return *sRegistry;
}

} // namespace

namespace PVStateTracker {

// Two lowercase digits per byte, high half first, in memory order: bytes 0x1f 0xa0 give "1fa0",
// and a 4-byte integer 1 on a little-endian machine gives "01000000". Size 0 gives an empty
// string.
std::string hex(const void* data, size_t size) {
    static const char* digits = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

void logLifecycle(const char* state, const void* identifier, const void* from, const void* to) {
    // The "msg" key contains a %.0s that consumes the empty first argument and prints nothing, so
    // the arguments after it must keep this order.
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                  "\"state\":\"%{public}s\", \"id\":\"%{public}p\", \"property\":\"lifecycle\", "
                  "\"old\":\"%{public}p\", \"new\":\"%{public}p\"}",
                  "", state, identifier, from, to);
}

// The values are logged as raw bytes in hex, so newValue, and oldValue when given, must point to
// at least size readable bytes.
void logTransition(const char* state, const void* identifier, const char* property, const char* type,
                   const void* oldValue, const void* newValue, size_t size) {
    // A null oldValue means there is no earlier value to show, and the line then has no "old"
    // entry.
    if (oldValue)
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"%{public}s\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                      "\"old\":{\"%{public}s\":\"%{public}s\"}, \"new\":{\"%{public}s\":\"%{public}s\"}}",
                      "", state, identifier, property, type, hex(oldValue, size).c_str(), type,
                      hex(newValue, size).c_str());
    else
        PVLOG_DEFAULT(coreLog(),
                      "{\"msg%{public}.0s\":\"state transition\", \"event\":\"state_transition\", "
                      "\"state\":\"%{public}s\", \"id\":\"%{public}p\", \"property\":\"%{public}s\", "
                      "\"new\":{\"%{public}s\":\"%{public}s\"}}",
                      "", state, identifier, property, type, hex(newValue, size).c_str());
}

bool dump(const void* state, size_t size, void* buffer, size_t bufferSize) {
    // A larger buffer is accepted, and only its first size bytes are written. With size 16, a
    // buffer of 8 logs a fault and copies nothing.
    if (!buffer || bufferSize < size) {
        PVLOG_FAULT(coreLog(),
                    "{\"msg%{public}.0s\":\"state dump failure\", \"expected_size\":%{public}zu, "
                    "\"provided_size\":%{public}zu}",
                    "", size, bufferSize);
        return false;
    }
    std::memcpy(buffer, state, size);
    return true;
}

uint64_t addDumpHandler(const PVDispatchQueueRef& queue, const std::string& typeName, size_t size,
                        DumpHandler handler) {
    auto entry = std::make_shared<DumpEntry>();
    entry->queue = queue;
    entry->typeName = typeName;
    entry->size = size;
    entry->handler = std::move(handler);
    DumpRegistry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Tokens start at 1 and aren't reused, so 0 is never handed out and an old token can't
    // withdraw a newer handler.
    const uint64_t token = r.nextToken++;
    r.entries.emplace(token, std::move(entry));
    return token;
}

void removeDumpHandler(uint64_t token) {
    std::shared_ptr<DumpEntry> entry;
    {
        DumpRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        auto found = r.entries.find(token);
        // An unknown or already withdrawn token is ignored.
        if (found == r.entries.end())
            return;
        entry = std::move(found->second);
        r.entries.erase(found);
    }
    // Taken after the registry's lock is released, so waiting here for a slow handler doesn't
    // block other trackers from coming or going. A handler must not withdraw its own token, since
    // it runs with this mutex held.
    std::lock_guard<std::mutex> lock(entry->mutex);
    entry->removed = true;
}

std::vector<DumpRecord> collectDump() {
    // Copied references keep the entries alive once the registry is unlocked, even if one is
    // withdrawn meanwhile.
    std::vector<std::shared_ptr<DumpEntry>> entries;
    {
        DumpRegistry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& [token, entry] : r.entries)
            entries.push_back(entry);
    }
    std::vector<DumpRecord> records;
    for (const auto& entry : entries) {
        // The buffer has exactly the size given at registration and starts zeroed.
        DumpRecord record{entry->typeName, std::vector<unsigned char>(entry->size)};
        bool answered = false;
        // The registry's lock is not held here: a tracker may go while another is asked.
        entry->queue->sync([&] {
            std::lock_guard<std::mutex> lock(entry->mutex);
            // Erasing an entry from the map doesn't reach the copy made above, so this flag is
            // what stops a handler withdrawn since then.
            if (!entry->removed)
                answered = entry->handler(record.bytes.data(), record.bytes.size());
        });
        // Withdrawn handlers and those that returned false leave no record, so the result may be
        // shorter than the list of entries; the rest stay in order of registration.
        if (answered)
            records.push_back(std::move(record));
    }
    return records;
}

} // namespace PVStateTracker
