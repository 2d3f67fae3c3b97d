/*
 * Keeps scalar sums and recent distribution values in one process-wide store, with a single mutex
 * over both maps. The add and push functions create a key on first use; the readers hand out
 * copies, so callers hold no reference into the store after the lock is released.
 */
#include "Platform/Log/PVAggregateLog.h"

#include <map>
#include <mutex>

namespace {
struct Store {
    std::mutex mutex;
    std::map<std::string, int64_t> scalars;
    std::map<std::string, std::vector<double>> distributions;
};
Store& store() {
    static Store* s = new Store; // reached from any thread until the process ends
    return *s;
}
constexpr size_t kDistributionLimit = 1024; // the latest values of one key
} // namespace

void PVAggregateAddValueForScalarKey(const std::string& key, int64_t value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A new key starts at 0, so the first add stores the value itself.
    s.scalars[key] += value;
}

void PVAggregatePushValueForDistributionKey(const std::string& key, double value) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto& values = s.distributions[key];
    // Dropping the oldest first keeps the size at the limit: the 1025th push removes the first
    // value.
    if (values.size() >= kDistributionLimit)
        values.erase(values.begin());
    values.push_back(value);
}

namespace pvsim::AggregateLog {
int64_t scalar(const std::string& key) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Looked up with find, because operator[] would create an entry for a key that was only asked
    // about.
    auto it = s.scalars.find(key);
    return it == s.scalars.end() ? 0 : it->second;
}
std::vector<double> distribution(const std::string& key) {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.distributions.find(key);
    return it == s.distributions.end() ? std::vector<double>() : it->second;
}
void clear() {
    Store& s = store();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.scalars.clear();
    s.distributions.clear();
}
} // namespace pvsim::AggregateLog
