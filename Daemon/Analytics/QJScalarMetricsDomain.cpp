/*
 * Builds a full counter name from the domain and the key, writes a debug line with it and hands
 * the value to PVAggregateStatistics. The object's one piece of state is the prefix, so the
 * counters themselves are shared by every domain object with the same prefix.
 */
#include "Daemon/Analytics/QJScalarMetricsDomain.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Metrics/PVPlatformStatistics.h"

namespace {

// The function-local static creates the log on first use, and C++ makes that initialization happen
// once even when threads race to it.
PVLogRef metricsLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Metrics");
    return log;
}

} // namespace

QJScalarMetricsDomain::QJScalarMetricsDomain(std::string domain) : fDomain(std::move(domain)) {}

void QJScalarMetricsDomain::addValueForScalarKey(const std::string& key, int64_t value) {
    // Domain "a.b" with key "c" gives "a.b.c". The dot is added unconditionally, so an empty
    // domain would give ".c".
    const std::string name = fDomain + "." + key;
    PVLOG_DEBUG(metricsLog(), "scalar,%{public}s,%lld", name.c_str(), static_cast<long long>(value));
    PVAggregateStatistics::addValueForScalarKey(name, value);
}

void QJScalarMetricsDomain::setValueForScalarKey(const std::string& key, int64_t value) {
    const std::string name = fDomain + "." + key;
    PVLOG_DEBUG(metricsLog(), "scalar set,%{public}s,%lld", name.c_str(), static_cast<long long>(value));
    PVAggregateStatistics::setValueForScalarKey(name, value);
}

void QJScalarMetricsDomain::pushValueForDistributionKey(const std::string& key, double value) {
    const std::string name = fDomain + "." + key;
    PVLOG_DEBUG(metricsLog(), "distribution,%{public}s,%f", name.c_str(), value);
    PVAggregateStatistics::pushValueForDistributionKey(name, value);
}

// Static, so no prefix is added: pass the full "<domain>.<key>" name here.
int64_t QJScalarMetricsDomain::scalarValueForTesting(const std::string& name) {
    return PVAggregateStatistics::scalarValueForTesting(name);
}

std::vector<double> QJScalarMetricsDomain::distributionForTesting(const std::string& name) {
    return PVAggregateStatistics::distributionForTesting(name);
}

void QJScalarMetricsDomain::resetForTesting() {
    PVAggregateStatistics::resetForTesting();
}
