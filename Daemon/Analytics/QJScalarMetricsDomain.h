#pragma once
// QJScalarMetricsDomain: a family of counters of the platform's aggregate-statistics client named by a
// domain prefix. A value for key k goes to the scalar counter "<domain>.<k>" (added or set) or is pushed
// as a sample of the distribution of that name; the full key is made for each call (nothing is cached).
// Logged at debug level (subsystem "com.veltrix.vantaged.Core", category "Metrics"). Any thread.
#include <cstdint>
#include <string>
#include <vector>

class QJScalarMetricsDomain {
public:
    explicit QJScalarMetricsDomain(std::string domain);

    void addValueForScalarKey(const std::string& key, int64_t value);
    void setValueForScalarKey(const std::string& key, int64_t value);
    void pushValueForDistributionKey(const std::string& key, double value);

    const std::string& domain() const { return fDomain; }

    // ---- tests (the aggregate-statistics client's journal) ----
    // The scalar counter's value (0 when never touched) and the samples of a distribution, by full key.
    static int64_t scalarValueForTesting(const std::string& name);
    static std::vector<double> distributionForTesting(const std::string& name);
    static void resetForTesting();

private:
    std::string fDomain;
};
