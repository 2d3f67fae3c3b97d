#pragma once
// Path and format rules of the legacy log, kept apart so that they are tested on their own.
//
// Confinement: the log's file, directory and prefix come from settings, that is from outside. Every
// path the log writes lies in its base directory (the daemon cache's store directory under the root,
// where the default file and directory are): a relative setting is taken from there, an absolute one
// must already lie inside it, ".." is refused anywhere, and an existing part below the base that is a
// symbolic link (or, for a directory part, not a directory) refuses the path. Directories are then
// made with PVRoot::makeDirectories and files opened with O_NOFOLLOW, so nothing is reached through a
// link planted later either.
//
// Stateless; any thread.
#include "Platform/Time/PVTime.h"

#include <cstddef>
#include <string>

// Longest path the log builds (file names included).
constexpr size_t kQJLogMaxPathLength = 1023;

// The base directory of every legacy-log file: the daemon cache's store directory, without its trailing
// slash; empty when the store directory is unknown.
std::string QJLogBaseDirectory();

// Resolves a "LogFile" or "LogFileDirectory" value against base. On success out is the absolute path
// (no "." or empty parts, no trailing slash). On refusal out is untouched and reason says why.
bool QJLogConfinePath(const std::string& base, const std::string& value, std::string& out,
                      std::string& reason);
// A "LogFilePrefix" value: one non-empty file-name part, no "/", no NUL, not "." or "..", at most 128
// bytes.
bool QJLogIsValidPrefix(const std::string& prefix, std::string& reason);

// The local date and time of an absolute time as "yyyy-MM-dd_HH-mm-ss".
std::string QJLogFormatDate(PVAbsoluteTime date);
// What a log remembers of the names it made, so that the names made within one second keep rising
// even after older ones were deleted (a freed name would otherwise sort as the oldest).
struct QJLogNameSequence {
    std::string stamp;
    int last = -1;
};
// directory + "/" + prefix + "_" + date + extension, or, when that name (or the name + ".bz2") is taken
// or was made before within the same second, the same with "_001", "_002"... before the extension, so
// that two files made within one second never replace each other. The suffixes keep the newest-first
// order of the name sort.
std::string QJLogMakeUniquePath(const std::string& directory, const std::string& prefix,
                                const std::string& extension, PVAbsoluteTime date,
                                QJLogNameSequence* sequence = nullptr);

// A format copied into a capacity-byte buffer and cut there is made whole again: a conversion cut in
// the middle (or its annotation) is dropped, a cut UTF-8 sequence is dropped, and the text ends with
// "\n" again. A format that was not cut (it ends with "\n" or is shorter than capacity - 1) is left
// alone. Returns whether the buffer was changed.
bool QJLogRepairTruncatedFormat(char* buffer, size_t capacity);
