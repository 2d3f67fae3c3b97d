#pragma once
// Counts of the pool's kept turns (a hop a thread queued and runs itself once its item is over): who
// took each, after how long, and what the owner was running meanwhile. Compiled in only where the build
// asks for it (VANTAGED_DISPATCH_COUNTS, for the benchmarks' breakdowns); otherwise the text is empty
// and nothing is counted.
#include <string>

// The counts since the last reset, as lines of text (empty where not compiled in); reset: start again.
std::string PVDispatchHandOffCounts(bool reset);
