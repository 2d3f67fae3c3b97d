#pragma once
// A tracing activity: a named scope that the work done inside it belongs to ("QJ: kQJConnectionMessage
// Purpose"). Scopes nest per thread; current() names the innermost one, which tests and log readers use
// to see which activity a line came from.
#include <string>

class PVTraceActivity {
public:
    explicit PVTraceActivity(std::string name);
    ~PVTraceActivity();
    PVTraceActivity(const PVTraceActivity&) = delete;
    PVTraceActivity& operator=(const PVTraceActivity&) = delete;

    // The innermost activity of the calling thread; "" outside every activity.
    static std::string current();
    // How many activities the process has entered (diagnostics and tests).
    static unsigned long long enteredCount();
};
