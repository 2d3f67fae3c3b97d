#include "Platform/Log/PVLogOnChange.h"

#include <cstdarg>

void PVLogOnChange::write(PVLogRef log, PVLogType type, bool atLevel, bool atDebug, bool showPrivate,
                          const Arguments& said, const char* format, ...) {
    if (atLevel && !atDebug) {
        // The arguments of the last line said: its text again, which nobody takes at debug level.
        std::lock_guard<std::mutex> lock(fMutex);
        if (fHasLast && format && said == fLastArguments && fLastFormat == format)
            return;
    }
    va_list args;
    va_start(args, format);
    std::string text = PVLogFormatV(format, args, showPrivate);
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
        // This format and these arguments make the text said last (new or the same again).
        if (atLevel && format) {
            fLastArguments = said;
            if (fLastFormat != format)
                fLastFormat = format;
        } else if (atLevel) {
            fLastArguments.usable = false;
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
    fLastFormat.clear();
    fLastArguments = Arguments{{}, 0, false};
}
