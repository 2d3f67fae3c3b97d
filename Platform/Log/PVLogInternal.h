#pragma once
// Helpers shared by the formatter and the sinks of the unified log; not for use outside Platform/Log.
#include <string>
#include <string_view>

struct PVLogRecord;

// Writes all of text to fd, retrying after interruptions and short writes; gives up on an error.
bool PVLogWriteAll(int fd, std::string_view text);

// The stderr form of a record, ending with a line feed.
std::string PVLogStderrLine(const PVLogRecord& record);
