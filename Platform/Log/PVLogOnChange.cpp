#include "Platform/Log/PVLogOnChange.h"

#include <cstdarg>

void PVLogOnChange::log(PVLogRef log, PVLogType type, const char* format, ...) {
    const bool atLevel = PVLogTypeTaken(log, type);
    const bool atDebug = PVLogTypeTaken(log, kPVLogTypeDebug);
    if (!atLevel && !atDebug)
        return;
    va_list args;
    va_start(args, format);
    std::string text = PVLogFormatV(format, args, PVLogShowPrivate());
    va_end(args);
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(fMutex);
        // Only a line that was written at its level counts as said: a repetition nobody took is not.
        changed = !fHasLast || text != fLast;
        if (changed && atLevel) {
            fLast = text;
            fHasLast = true;
        }
    }
    // The text is formatted already (private values are shown or redacted as the log does).
    if (changed && atLevel)
        PVLogWithFormat(log, type, "%{public}s", text.c_str());
    else if (atDebug)
        PVLogWithFormat(log, kPVLogTypeDebug, "%{public}s", text.c_str());
}

void PVLogOnChange::reset() {
    std::lock_guard<std::mutex> lock(fMutex);
    fHasLast = false;
    fLast.clear();
}
