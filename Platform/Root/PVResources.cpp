/*
 * Finds the folder that holds the shipped data files and turns a resource's relative name into a
 * full path below it. A non-empty VANTAGED_RESOURCES wins and is read again on each call;
 * otherwise the running program's own path leads to the installed candidates, tried in order, with
 * the source tree's folder as the last resort. That default is worked out once per process and
 * then kept.
 */
#include "Platform/Root/PVResources.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef VD_RESOURCES_DIR
#error "VD_RESOURCES_DIR must name the source tree's Resources folder"
#endif
#ifndef VD_INSTALLED_RESOURCES
#error "VD_INSTALLED_RESOURCES must name the installed resources relative to the programs' folders"
#endif

namespace PVResources {

namespace {

// The installed resources relative to the folders programs are installed in (":" between candidates).
std::vector<std::string> installedCandidates(std::string_view programPath) {
    // Joined as text, without a look at the disk: for /opt/x/bin/tool the list
    // "../share/d:../../share/d" gives /opt/x/share/d, then /opt/share/d.
    const std::filesystem::path folder = std::filesystem::path(programPath).parent_path();
    std::vector<std::string> found;
    std::string_view relative = VD_INSTALLED_RESOURCES;
    while (!relative.empty()) {
        const size_t colon = relative.find(':');
        const std::string_view one = relative.substr(0, colon);
        if (!one.empty())
            found.push_back((folder / one).lexically_normal().string());
        relative = colon == std::string_view::npos ? std::string_view() : relative.substr(colon + 1);
    }
    return found;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string runningProgram() {
    char buffer[4096];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating zero and cuts a long path silently, so a result that fills the
    // buffer may be incomplete and counts as a failure. The empty result makes defaultDirectory
    // skip the installed candidates.
    if (length <= 0 || size_t(length) >= sizeof buffer)
        return {};
    return std::string(buffer, size_t(length));
}

void trimTrailingSlashes(std::string& dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
}

} // namespace

std::string installedDirectory(std::string_view programPath) {
    std::vector<std::string> candidates = installedCandidates(programPath);
    return candidates.empty() ? std::string() : candidates.front();
}

std::string defaultDirectory(std::string_view programPath) {
    if (!programPath.empty())
        for (std::string& candidate : installedCandidates(programPath))
            if (isDirectory(candidate)) {
                trimTrailingSlashes(candidate);
                return candidate;
            }
    std::string dir = VD_RESOURCES_DIR;
    trimTrailingSlashes(dir);
    return dir;
}

std::string directory() {
    const char* chosen = getenv("VANTAGED_RESOURCES");
    if (chosen && *chosen) {
        std::string dir = chosen;
        trimTrailingSlashes(dir);
        return dir;
    }
    // The program does not move while it runs, nor does its install.
    static const std::string sDefault = defaultDirectory(runningProgram());
    return sDefault;
}

std::string path(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return {};
    size_t start = 0;
    // The bound is <= so that a trailing slash is caught: for "a/" the second round starts at 2,
    // the name's size, and finds an empty part.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return {};
        start = end + 1;
    }
    std::string full = directory();
    full += '/';
    full.append(name);
    return full;
}

} // namespace PVResources
