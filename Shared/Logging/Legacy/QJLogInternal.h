#pragma once
// Helpers shared by the legacy log's sources; not for use outside Shared/Logging/Legacy.
#include "Platform/Log/PVLog.h"

#include <cstdio>
#include <string>

namespace QJLogInternal {

// The log's system-log output: subsystem "com.veltrix.vantaged.Legacy", category "QJLog".
PVLogRef systemLog();
// One notice to the system log: severity, ",QJLog," and the text (error priority when error is set).
void notice(bool error, const char* severity, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The directory and its missing parents (0700), refusing links and paths outside the root; a refusal is
// sent as an error notice.
bool makeDirectory(const std::string& directory);
// Opens path for appending (created 0640, never through a link, only a regular file), positioned at its
// end. Null with errno set on failure.
FILE* openForAppend(const std::string& path);
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);
bool exists(const std::string& path);
// Whether files handed to the "mobile" account stay with the user the daemon runs as.
bool mobileIsCurrentUser();
// Renames from to to unless to exists already.
bool moveWithoutReplacing(const std::string& from, const std::string& to);

} // namespace QJLogInternal
