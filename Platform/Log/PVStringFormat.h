#pragma once
// printf into a std::string of whatever length the text takes, so that no fixed buffer cuts a line, a
// name or a path: the one way the daemon formats text of unbounded length (a peer's or a file's string, a
// path, a dictionary's contents). Plain printf rules (no log annotations). No state: any thread.
#include <cstdarg>
#include <string>

std::string PVStringWithFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string PVStringWithFormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
// The formatted text appended to out.
void PVAppendFormat(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void PVAppendFormatV(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
