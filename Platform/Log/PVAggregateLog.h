#pragma once
// Aggregate metrics: scalar counters and distributions by key, as the platform's aggregate log takes
// them. Nothing leaves the process here: the values are kept so that tests and diagnostics can read
// them. Any thread.
#include <cstdint>
#include <string>
#include <vector>

void PVAggregateAddValueForScalarKey(const std::string& key, int64_t value);
void PVAggregatePushValueForDistributionKey(const std::string& key, double value);

namespace pvsim::AggregateLog {
int64_t scalar(const std::string& key); // 0 when never added to
std::vector<double> distribution(const std::string& key);
void clear();
} // namespace pvsim::AggregateLog
