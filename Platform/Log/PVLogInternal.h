#pragma once
// Helpers shared by the formatter and the sinks of the unified log; not for use outside Platform/Log.
#include <cstddef>
#include <string>
#include <string_view>

struct PVLogRecord;

// Writes all of text to fd, retrying after interruptions and short writes; gives up on an error.
bool PVLogWriteAll(int fd, std::string_view text);

// The stderr form of a record, ending with a line feed.
std::string PVLogStderrLine(const PVLogRecord& record);

// printf's "%.<precision>f" of value written at digits (room for kPVLogFixedDigitsRoom characters, no
// terminator) by integer arithmetic, and the end of the text; null, with nothing written, for what only
// PVFormatFixed takes (a precision above 9, 2^53 and above, infinities and NaNs).
constexpr size_t kPVLogFixedDigitsRoom = 40;
char* PVLogFixedDigits(char* digits, double value, int precision);
