#pragma once
// The motion library's checks. Unlike PV_ASSERT they never end the process: a failed check logs a fault
// "Assertion failed: <condition>, file <path>, line <n>,<detail>" to the Motion subsystem and the caller
// goes on. Every type that uses them keeps its memory accesses inside itself after a failure, so a wrong
// index from a sensor pipeline costs a log line, not the daemon. Safe on any thread.
#include <cstddef>

[[gnu::cold, gnu::noinline]] void JXAssertFailed(const char* file, int line, const char* condition);
[[gnu::cold, gnu::noinline, gnu::format(printf, 4, 5)]] void
JXAssertFailed(const char* file, int line, const char* condition, const char* detail, ...);

// JX_CHECK(cond) or JX_CHECK(cond, "detail,%zu.", value): evaluates to cond.
#define JX_CHECK(cond, ...)                                                                                  \
    (__builtin_expect(!!(cond), 1)                                                                           \
         ? true                                                                                              \
         : (JXAssertFailed(__FILE__, __LINE__, #cond __VA_OPT__(, ) __VA_ARGS__), false))

// Log handle of the motion library's own diagnostics (subsystem "com.veltrix.vantaged.Motion").
struct PVLog;
const PVLog* JXMathLog();
