/*
 * Turns a failed check into one fault line on the motion library's log and then returns to the
 * caller. Both entry points end in one helper that builds the text.
 */
#include "Juniper/Math/JXAssert.h"

#include "Platform/Log/PVLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

const PVLog* JXMathLog() {
    // Created on the first call and shared afterwards; the language runs this initialisation once
    // even when threads race.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Math");
    return log;
}

namespace {

void report(const char* file, int line, const char* condition, const char* detail) {
    std::string text = "Assertion failed: ";
    text += condition;
    text += ", file ";
    text += file;
    text += ", line ";
    text += std::to_string(line);
    text += ",";
    text += detail;
    // Rendered here so that pointer and number details are shown as they are.
    PVLOG_FAULT(JXMathLog(), "%{public}s", text.c_str());
}

} // namespace

void JXAssertFailed(const char* file, int line, const char* condition) {
    report(file, line, condition, "");
}

void JXAssertFailed(const char* file, int line, const char* condition, const char* detail, ...) {
    // A longer detail is cut to 255 characters plus the terminator.
    char buffer[256];
    va_list args;
    va_start(args, detail);
    vsnprintf(buffer, sizeof buffer, detail, args);
    va_end(args);
    report(file, line, condition, buffer);
}
