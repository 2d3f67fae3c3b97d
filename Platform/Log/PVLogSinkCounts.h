#pragma once
// How often the file sink's writers met one another, for the benchmarks' breakdowns: compiled in only
// where the build asks for the dispatch's counts (VANTAGED_DISPATCH_COUNTS); otherwise empty.
#include <string>

std::string PVLogFileSinkCounts(bool reset);
