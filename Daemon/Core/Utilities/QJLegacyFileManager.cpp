/*
 * Makes directories, lists and deletes files, and walks directory names in sorted order. The
 * listing by extension and both walkers read the whole directory through one helper, which closes
 * it and sorts the names before any of them is used, so a callback may delete entries without
 * disturbing the walk. The walkers drop a failed read without a log line.
 */
#include "Daemon/Core/Utilities/QJLegacyFileManager.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

PVLogRef coreLog() {
    static const PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return handle;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The text after the last dot of a name ("" without one): "c.msl.gz" has the extension "gz".
std::string extensionOf(const std::string& name) {
    // A name such as ".log" has the extension "log", and a trailing dot gives an empty extension,
    // just like no dot at all.
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The entry names of a directory, ascending; false when it cannot be read.
bool sortedNames(const char* directory, std::vector<std::string>& names, int& error) {
    DIR* dir = directory ? opendir(directory) : nullptr;
    if (!dir) {
        // A null directory never reaches opendir, so errno would mean nothing for it and EINVAL
        // stands in.
        error = directory ? errno : EINVAL;
        return false;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    // readdir gives names in no defined order; the sort is what the walkers and the listing rely
    // on.
    std::sort(names.begin(), names.end());
    return true;
}

} // namespace

bool QJLegacyFileManager::mkdirIfPossible(const std::string& directory) {
    std::error_code error;
    // A link to a directory counts as a directory here. A status that cannot be determined counts
    // as not existing, so creation is attempted and its error is the one logged.
    const fs::file_status status = fs::status(directory, error);
    if (fs::exists(status))
        return fs::is_directory(status);
    fs::create_directories(directory, error);
    if (error) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeInfo, 2,
                      "Unable to create directory at path: %{public}@, error, %{public}@", directory.c_str(),
                      error.message().c_str());
        return false;
    }
    return true;
}

std::vector<std::string> QJLegacyFileManager::listFilesWithExt(const std::string& directory,
                                                               const std::string& extension) {
    std::vector<std::string> names;
    int error = 0;
    if (!sortedNames(directory.c_str(), names, error)) {
        QJ_COMMON_LOG(coreLog(), kPVLogTypeInfo, 2,
                      "Unable to list files at path: %{public}s, error, %{public}@", directory.c_str(),
                      std::generic_category().message(error).c_str());
        return {};
    }
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        if (name[0] == '.' || !equalsIgnoringCase(extensionOf(name), extension))
            continue;
        paths.push_back((fs::path(directory) / name).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

void QJLegacyFileManager::deleteFile(const std::string& path) {
    std::error_code error;
    // symlink_status looks at the link itself, so a dangling link is still found and removed.
    // remove_all reports no error for an absent path, which is why absence is turned into one
    // here.
    if (!fs::exists(fs::symlink_status(path, error)))
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    else
        fs::remove_all(path, error); // a link is removed, never followed
    if (error)
        QJ_COMMON_LOG(coreLog(), kPVLogTypeInfo, 2, "Unable to delete file %{public}s, error, %{public}@",
                      path.c_str(), error.message().c_str());
}

void QJDirectoryForEachEntry(const char* directory, const std::function<bool(const char* name)>& callback) {
    std::vector<std::string> names;
    int error = 0;
    if (!sortedNames(directory, names, error))
        return;
    // Names a, b and c arrive as c, b, a; a false answer at b means a is not visited. Each pointer
    // leads into the local list, so a callback must copy a name it wants to keep.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        if (!callback(it->c_str()))
            return;
}

void QJDirectoryForEachEntryForward(const char* directory,
                                    const std::function<bool(const char* name)>& callback) {
    std::vector<std::string> names;
    int error = 0;
    if (!sortedNames(directory, names, error))
        return;
    for (const std::string& name : names)
        if (!callback(name.c_str()))
            return;
}
