#pragma once
// Helpers shared by the formatter and the sinks of the unified log; not for use outside Platform/Log.
#include <string>
#include <string_view>

struct PVLogRecord;

// Appends text as a quoted JSON string: quotes, backslashes and control characters escaped, bytes that
// are not valid UTF-8 replaced by U+FFFD, so that the result always parses.
void PVLogAppendJSONString(std::string& out, std::string_view text);

// Writes all of text to fd, retrying after interruptions and short writes; gives up on an error.
bool PVLogWriteAll(int fd, std::string_view text);

// The stderr form of a record, ending with a line feed.
std::string PVLogStderrLine(const PVLogRecord& record);
