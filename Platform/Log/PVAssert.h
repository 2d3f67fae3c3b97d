#pragma once
// The runtime's assertion: for broken invariants of our own code only, never for outside input.
// A failure logs the condition as a structured fault and error, runs the flush hook (the legacy log
// installs one), prints "<file>:<line>: assertion failure in <function>" and ends the process.
// The log line is {"msg":<message>, "event":"assert", "condition":<condition, private>} on subsystem
// "com.veltrix.vantaged.Core", category "Core". Safe from any thread: only the first failure logs and
// flushes; one raised meanwhile (also from inside the flush hook) prints its location and aborts.

[[noreturn]] void PVAssertFail(const char* file, int line, const char* function, const char* condition,
                               const char* message = "Assertion failed");

using PVAssertFlushHook = void (*)();
void PVAssertSetFlushHook(PVAssertFlushHook hook);

#define PV_ASSERT(cond)                                                                                      \
    do {                                                                                                     \
        if (__builtin_expect(!(cond), 0))                                                                    \
            PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, #cond);                                    \
    } while (0)

#define PV_ASSERT_MSG(cond, message)                                                                         \
    do {                                                                                                     \
        if (__builtin_expect(!(cond), 0))                                                                    \
            PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, #cond, (message));                         \
    } while (0)
