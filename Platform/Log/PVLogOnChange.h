#pragma once
// PVLogOnChange: for a line that states the same thing again and again (a state logged at every fix). The
// line is written at its level when its text differs from the last one written through this gate, and at
// debug level while it repeats, so the log keeps every change and a debug log every repetition. Nothing
// is formatted when no sink takes either level. A copy starts afresh; any thread.
#include "Platform/Log/PVLog.h"

#include <mutex>
#include <string>

class PVLogOnChange {
public:
    PVLogOnChange() = default;
    PVLogOnChange(const PVLogOnChange&) {}
    PVLogOnChange& operator=(const PVLogOnChange&) { return *this; }

    void log(PVLogRef log, PVLogType type, const char* format, ...);
    // Forgets the last text: the next line is written at its level whatever it says.
    void reset();

private:
    std::mutex fMutex;
    std::string fLast;
    bool fHasLast = false;
};
