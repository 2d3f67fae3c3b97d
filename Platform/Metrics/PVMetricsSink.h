#pragma once
// The statistics services' shared sink writer (Platform/Metrics only).
#include <string>

// Appends line and a newline to the file at path, creating it 0600 (its directory 0700 below the root);
// refused through a symbolic link. Callers serialize their own writes.
bool PVMetricsAppendSinkLine(const std::string& path, const std::string& line);
