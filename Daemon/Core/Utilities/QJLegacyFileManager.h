#pragma once
// The file-system policy of the rotating logs: QJLegacyFileManager (make a directory, list the files of
// one extension, delete a file) is what the motion-sensor log's writer manager is built on, and
// QJDirectoryForEachEntry walks a directory's names newest-first for pruning and collecting rotated
// files. Stateless; any thread. Log lines go to "com.veltrix.vantaged.Core"/"Core" and the legacy log.
#include <functional>
#include <string>
#include <vector>

class QJLegacyFileManager {
public:
    // True for an existing directory, or after creating it with its missing parents; false for an
    // existing non-directory (silently) or a failed creation (logged).
    static bool mkdirIfPossible(const std::string& directory);
    // Full paths of the non-hidden entries whose extension matches (without the dot, any letter case),
    // in ascending byte order, so time-stamped names come oldest first. Empty (logged) when the
    // directory cannot be listed.
    static std::vector<std::string> listFilesWithExt(const std::string& directory,
                                                     const std::string& extension);
    // Removes the file or directory tree at path; failures are logged.
    static void deleteFile(const std::string& path);
};

// Calls callback with each entry name of directory (hidden ones included, not "." and ".."), in
// descending name order, until it returns false. An unreadable directory gives no calls.
void QJDirectoryForEachEntry(const char* directory, const std::function<bool(const char* name)>& callback);
// The same listing front to back (ascending name order), for client management's walks.
void QJDirectoryForEachEntryForward(const char* directory,
                                    const std::function<bool(const char* name)>& callback);
