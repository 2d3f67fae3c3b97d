#pragma once
// The statistics services' shared sink writer (Platform/Metrics), and its bound, which the daemon sets.
#include <cstdint>
#include <string>

// Appends line and a newline to the file at path, creating it 0600 (its directory 0700 below the root);
// refused through a symbolic link. Callers serialize their own writes. A file that has grown past the
// sinks' bound is renamed to path + ".1" (replacing an older one) and a new one begun, as the log store
// is rotated: each sink keeps between one and two times the bound of its latest lines.
bool PVMetricsAppendSinkLine(const std::string& path, const std::string& line);

constexpr uint64_t kPVMetricsSinkRotateBytes = 8ull << 20;
void PVMetricsSetSinkRotateBytes(uint64_t bytes);
uint64_t PVMetricsSinkRotateBytes();
