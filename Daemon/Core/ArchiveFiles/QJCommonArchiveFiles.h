#pragma once
// File helpers of the harvest archives: the names of an archive's time-stamped "secondary" data files,
// opening files for appending (data-protection class B, mode 0600) and for reading, appending one file
// to another, and a SHA-1 digest. Stateless; any thread.
//
// Every path must lie below the daemon's root and no part of it below the root may be a symbolic link:
// anything else is refused with an error line, so an archive's file can never be redirected elsewhere.
#include "Platform/Core/PVData.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// "secondary-%f-%zu" (time 12.5, count 7: "secondary-12.500000-7").
std::string QJCommonSecondaryFileName(double time, size_t count);
// (time, count) from the last path component split at "-"; (0, 0) without a path or with fewer than
// three parts.
std::pair<double, size_t> QJCommonParseSecondaryFileName(const std::optional<std::string>& path);
// The same from a "file://" URL's path.
std::pair<double, size_t> QJCommonParseSecondaryFileURL(const std::string& url);
// Descriptors, -1 on failure (or a refused path).
int QJCommonOpenForAppending(const char* path);
int QJCommonOpenForReading(const char* path);
// Appends the whole trailing file to the leading one and removes the trailing file; false when either
// cannot be opened or the trailing file's contents could not be appended whole (the leading file is then
// cut back to its former length and the trailing file stays).
bool QJCommonConcatenateFiles(const char* leading, const char* trailing);
// A 20-byte SHA-1 digest of the data's bytes.
PVDataRef QJCommonSha1Digest(const PVDataRef& data);
// Whether path is absolute, below the root, and reached through no symbolic link below the root (the
// last part may be missing).
bool QJCommonIsConfinedPath(const char* path);
