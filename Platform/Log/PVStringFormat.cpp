/*
 * Every formatter here ends in PVAppendFormatV, the variadic ones wrapping their arguments in a
 * va_list that they close themselves.
 */
#include "Platform/Log/PVStringFormat.h"

#include <cstdio>

void PVAppendFormatV(std::string& out, const char* format, va_list args) {
    // Measured by a first pass over a copy of the arguments, then written in place.
    va_list measure;
    va_copy(measure, args);
    const int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // An encoding error (negative) or empty result leaves out untouched.
    if (length <= 0)
        return;
    const size_t old = out.size();
    out.resize(old + size_t(length));
    // The extra byte lets the null land on the string's own terminator: "ab" plus "42" writes from
    // index 2, null at 4.
    vsnprintf(out.data() + old, size_t(length) + 1, format, args);
}

void PVAppendFormat(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PVAppendFormatV(out, format, args);
    va_end(args);
}

std::string PVStringWithFormatV(const char* format, va_list args) {
    std::string out;
    PVAppendFormatV(out, format, args);
    return out;
}

std::string PVStringWithFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = PVStringWithFormatV(format, args);
    va_end(args);
    return out;
}
