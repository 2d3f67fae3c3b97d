#include "Platform/Root/PVRoot.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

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
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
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
    if (platformPath.empty())
        return root.empty() ? std::string("/") : root;
    if (platformPath.front() != '/')
        root += '/';
    root.append(platformPath);
    return root;
}

} // namespace PVRoot

namespace PVAccounts {

bool lookup(std::string_view name, PVAccount& account) {
    if (name != kMobile && name != kRoot)
        return false;
    account.name = std::string(name);
    account.uid = geteuid();
    account.gid = getegid();
    account.homeDirectory = PVRoot::path(name == kMobile ? "/var/mobile" : "/var/root");
    return true;
}

std::string currentName() {
    return geteuid() == 0 ? kRoot : kMobile;
}

} // namespace PVAccounts
