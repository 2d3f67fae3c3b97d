/*
 * Works out the root from the environment and the process's user, and maps platform paths below
 * it. directory() decides afresh on each call and the other PVRoot functions build on it: path()
 * joins, contains() compares text, and makeDirectories() examines the disk part by part once
 * contains() has let the path through. The account functions give both platform accounts the ids
 * of the running process.
 */
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pwd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

// "/" becomes "" here, so that appending "/run" to the result gives "/run" and not "//run".
std::string withoutTrailingSlashes(std::string path) {
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

std::string nonEmptyEnvironment(const char* name) {
    const char* value = getenv(name);
    return value && *value ? std::string(value) : std::string();
}

std::string homeOfProcessUser() {
    std::string home = nonEmptyEnvironment("HOME");
    if (!home.empty())
        return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, hence the fixed size. The entry's strings
    // lie in this buffer, so pw_dir has to be copied into the returned string before the buffer
    // goes.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only a null found tells that case
    // apart.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return "/tmp"; // no home at all: still a usable, if temporary, place
}

} // namespace

namespace PVRoot {

std::string directory() {
    std::string root = nonEmptyEnvironment("VANTAGED_ROOT");
    if (!root.empty()) {
        if (root.front() != '/') {
            std::error_code error;
            auto absolute = std::filesystem::absolute(root, error);
            if (!error)
                root = absolute.lexically_normal().string();
        }
        return withoutTrailingSlashes(root);
    }
    if (geteuid() == 0)
        return "/var/lib/vantaged";
    std::string state = nonEmptyEnvironment("XDG_STATE_HOME");
    if (!state.empty() && state.front() == '/')
        return withoutTrailingSlashes(state) + "/vantaged";
    return withoutTrailingSlashes(homeOfProcessUser()) + "/.local/state/vantaged";
}

std::string path(std::string_view platformPath) {
    std::string root = directory();
    // A root of "/" is held as "", which names no directory by itself, so it is spelled out here.
    if (platformPath.empty())
        return root.empty() ? std::string("/") : root;
    if (platformPath.front() != '/')
        root += '/';
    root.append(platformPath);
    return root;
}

bool contains(std::string_view fullPath) {
    std::string root = std::filesystem::path(directory()).lexically_normal().string();
    std::string candidate = std::filesystem::path(std::string(fullPath)).lexically_normal().string();
    root = withoutTrailingSlashes(root);
    candidate = withoutTrailingSlashes(candidate);
    if (candidate.empty() || candidate.front() != '/')
        return false;
    // The slash is part of the comparison so that a sibling with the same beginning stays out:
    // with the root /srv/v, /srv/v/run is below it and /srv/v2 is not. Links are not resolved,
    // which is why makeDirectories looks at each part on disk as well.
    return candidate == root || candidate.compare(0, root.size() + 1, root + "/") == 0;
}

bool makeDirectories(const std::string& fullPath, mode_t mode, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    if (!contains(fullPath))
        return fail(fullPath + " is not below the root " + directory());
    const std::string root = withoutTrailingSlashes(directory());
    const std::string target =
        withoutTrailingSlashes(std::filesystem::path(fullPath).lexically_normal().string());
    // Walk from the top: up to the root only existence matters; below it, every part must be a
    // real directory.
    size_t position = 0;
    // For the target /r/a/b the parts are /r, /r/a and /r/a/b; the last comes when find returns
    // npos and substr takes the whole string. Parents made before a later part fails are left in
    // place.
    while (position != std::string::npos) {
        position = target.find('/', position + 1);
        const std::string part = target.substr(0, position);
        if (part.empty())
            continue;
        const bool belowRoot = part.size() > root.size(); // the root itself is the operator's choice
        struct stat st {};
        if (lstat(part.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return fail("cannot examine " + part + ": " + strerror(errno));
            // EEXIST means someone else made the part since the lstat above. What they made may be
            // a link or a file, so it is examined again and goes through the same checks as a part
            // that was there from the start.
            if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
                return fail("cannot create " + part + ": " + strerror(errno));
            if (lstat(part.c_str(), &st) != 0)
                return fail("cannot examine " + part + ": " + strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) {
            if (belowRoot)
                return fail(part + " is a symbolic link");
            // At or above the root a link is allowed. stat replaces the link's own data with its
            // target's, so that the directory check below judges the target.
            if (stat(part.c_str(), &st) != 0)
                return fail("cannot examine " + part + ": " + strerror(errno));
        }
        if (!S_ISDIR(st.st_mode))
            return fail(part + " is not a directory");
    }
    return true;
}

std::string unreachableService(std::string_view service) {
    const std::string root = directory();
    struct stat info {};
    if (stat(root.empty() ? "/" : root.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return "no root " + root + " (set VANTAGED_ROOT to the daemon's root)";
    // Only the presence of the name is tested; no connection is tried.
    if (stat(path("/run/" + std::string(service)).c_str(), &info) != 0)
        return "vantaged is not running below " + root + " (no run/" + std::string(service) +
               "; set VANTAGED_ROOT to its root)";
    return "";
}

} // namespace PVRoot

namespace PVAccounts {

bool lookup(std::string_view name, PVAccount& account) {
    if (name != kMobile && name != kRoot)
        return false;
    account.name = std::string(name);
    // Both names get the same ids; only the name and the home directory tell the accounts apart.
    account.uid = geteuid();
    account.gid = getegid();
    account.homeDirectory = PVRoot::path(name == kMobile ? "/var/mobile" : "/var/root");
    return true;
}

std::string currentName() {
    return geteuid() == 0 ? kRoot : kMobile;
}

} // namespace PVAccounts
