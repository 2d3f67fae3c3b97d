#include "Daemon/Analytics/QJScalarMetricsDomain.h"

#include "Platform/Log/PVLog.h"

#include <map>
#include <mutex>

namespace {

struct Table {
    std::mutex lock;
    std::map<std::string, int64_t> scalars;
    std::map<std::string, std::vector<double>> distributions;
};

Table& table() {
    static Table* t = new Table; // process-wide, never destroyed
    return *t;
}

PVLogRef metricsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}

// Distributions keep their newest values only, so a long-running daemon stays small.
constexpr size_t kDistributionLimit = 256;

} // namespace

QJScalarMetricsDomain::QJScalarMetricsDomain(std::string domain) : fDomain(std::move(domain)) {}

void QJScalarMetricsDomain::addValueForScalarKey(const std::string& key, int64_t value) {
    const std::string name = fDomain + "." + key;
    PVLOG_DEBUG(metricsLog(), "scalar,%{public}s,%lld", name.c_str(), static_cast<long long>(value));
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    t.scalars[name] += value;
}

void QJScalarMetricsDomain::pushValueForDistributionKey(const std::string& key, double value) {
    const std::string name = fDomain + "." + key;
    PVLOG_DEBUG(metricsLog(), "distribution,%{public}s,%f", name.c_str(), value);
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto& values = t.distributions[name];
    values.push_back(value);
    if (values.size() > kDistributionLimit)
        values.erase(values.begin());
}

int64_t QJScalarMetricsDomain::scalarValueForTesting(const std::string& name) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.scalars.find(name);
    return it == t.scalars.end() ? 0 : it->second;
}

std::vector<double> QJScalarMetricsDomain::distributionForTesting(const std::string& name) {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    auto it = t.distributions.find(name);
    return it == t.distributions.end() ? std::vector<double>{} : it->second;
}

void QJScalarMetricsDomain::resetForTesting() {
    Table& t = table();
    std::lock_guard<std::mutex> hold(t.lock);
    t.scalars.clear();
    t.distributions.clear();
}
