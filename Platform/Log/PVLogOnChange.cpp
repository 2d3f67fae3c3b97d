#include "Platform/Log/PVLogOnChange.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>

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

namespace {
bool judgeFormat(const char* format);
}

bool PVLogOnChange::comparesByArguments(const char* format) {
    // A thread's gates ask about the same few formats at every line (the streaming-aware provider's six
    // lines at every fix): the last answers are kept per thread, each with its format's text, so a
    // format at the same address is read to its end once more, not parsed again (an address alone could
    // be a buffer written again). Plain storage: nothing to destroy when the thread ends.
    struct Judged {
        const char* address;
        uint16_t length;
        bool answer;
        char text[256];
    };
    constexpr size_t kKept = 8;
    thread_local Judged tJudged[kKept];
    thread_local size_t tNext;
    for (const Judged& j : tJudged)
        if (j.address == format && std::strncmp(j.text, format, size_t(j.length) + 1) == 0)
            return j.answer;
    const bool answer = judgeFormat(format);
    const size_t length = std::strlen(format);
    if (length < sizeof(Judged::text)) {
        Judged& j = tJudged[tNext];
        tNext = (tNext + 1) % kKept;
        j.address = format;
        j.length = uint16_t(length);
        j.answer = answer;
        std::memcpy(j.text, format, length + 1);
    }
    return answer;
}

namespace {
bool judgeFormat(const char* format) {
    // Each conversion as the formatter reads it: annotation, flags, width, precision, length, conversion.
    const auto isDigitOrStar = [](char c) { return (c >= '0' && c <= '9') || c == '*'; };
    for (const char* p = std::strchr(format, '%'); p; p = std::strchr(p, '%')) {
        ++p;
        if (*p == '%') {
            ++p;
            continue;
        }
        if (*p == '{') {
            // Nearly always "{public}", told at once (each character read only after the one before matched).
            if (p[1] == 'p' && p[2] == 'u' && p[3] == 'b' && p[4] == 'l' && p[5] == 'i' && p[6] == 'c')
                p += 7;
            while (*p && *p != '}')
                ++p;
            if (!*p)
                return false; // the rest is text: compared as such
            ++p;
        }
        while (*p == '-' || *p == '+' || *p == ' ' || *p == '#' || *p == '0' || *p == '\'')
            ++p;
        while (isDigitOrStar(*p))
            ++p;
        bool precision = false, tag = false;
        if (*p == '.') {
            const char* digits = ++p;
            while (isDigitOrStar(*p))
                ++p;
            precision = true;
            tag = p - digits == 1 && *digits == '0';
        }
        bool wide = false;
        for (;; ++p) {
            if (*p == 'l')
                wide = true;
            else if (*p != 'h' && *p != 'q' && *p != 'L' && *p != 'z' && *p != 'j' && *p != 't')
                break;
        }
        const char c = *p;
        if (c == '\0')
            return false;
        ++p;
        if (c == 'P')
            return false; // bytes are compared by their pointer
        if ((c == 's' || c == '@') && (wide || (precision && !tag)))
            return false;
    }
    return true;
}
} // namespace

void PVLogOnChange::reset() {
    std::lock_guard<std::mutex> lock(fMutex);
    fHasLast = false;
    fLast.clear();
    fLastFormat.clear();
    fLastArguments = Arguments{{}, 0, false};
}
