#pragma once
// Helpers shared by the formatter and the sinks of the unified log; not for use outside Platform/Log.
#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

struct PVLogRecord;

// Writes all of text to fd, retrying after interruptions and short writes; gives up on an error.
bool PVLogWriteAll(int fd, std::string_view text);

// The stderr form of a record, ending with a line feed.
std::string PVLogStderrLine(const PVLogRecord& record);

// printf's "%<width>.<precision>f" of value appended to out (a width below 0: none), by integer arithmetic
// where it can, else as PVFormatFixed writes it; false, with nothing appended, where neither takes it.
bool PVLogAppendFixed(std::string& out, double value, int precision, int width);

// PVLogFormatV's text appended to out (what it returns, after out's own text).
void PVLogAppendFormatV(std::string& out, const char* format, va_list args, bool showPrivate);
