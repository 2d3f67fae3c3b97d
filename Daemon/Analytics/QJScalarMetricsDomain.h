#pragma once
// QJScalarMetricsDomain: scalar and distribution metrics under one domain name. A value for key k goes to
// the scalar metric "<domain>.<k>" (added) or is pushed to the distribution of that name. This platform has
// no metrics transport of its own: the values are kept in a process-wide table, logged at debug level
// (subsystem "com.veltrix.vantaged.Core", category "Metrics") and read back by tests. Any thread.
#include <cstdint>
#include <string>
#include <vector>

class QJScalarMetricsDomain {
public:
    explicit QJScalarMetricsDomain(std::string domain);

    void addValueForScalarKey(const std::string& key, int64_t value);
    void pushValueForDistributionKey(const std::string& key, double value);

    const std::string& domain() const { return fDomain; }

    // ---- tests ----
    // The sum of the scalar metric (0 when never added) and the values pushed to a distribution.
    static int64_t scalarValueForTesting(const std::string& name);
    static std::vector<double> distributionForTesting(const std::string& name);
    static void resetForTesting();

private:
    std::string fDomain;
};
