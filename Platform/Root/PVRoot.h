#pragma once
// The root under which every path of the daemon lies, and the platform's user accounts. The platform's
// absolute paths keep their shape below the root: "/var/mobile/Library/Preferences" is
// "<root>/var/mobile/Library/Preferences". Any thread; nothing is cached, so a test that moves the root
// (pvtest::TemporaryRoot) is seen by the next call.
//
// The root is, in this order: VANTAGED_ROOT (made absolute against the working directory when relative);
// /var/lib/vantaged for a process running with root's rights; $XDG_STATE_HOME/vantaged (only when that
// is an absolute path); ~/.local/state/vantaged.
#include <string>
#include <string_view>
#include <sys/types.h>

namespace PVRoot {
// The root directory, without a trailing slash ("" when the root is "/" itself).
std::string directory();
// The full path of a platform path below the root. A platform path is absolute ("/etc/vantaged");
// a relative one is taken from the root as well. The empty path is the root.
std::string path(std::string_view platformPath);
// Whether fullPath is the root or lies below it (compared as text, after removing "." and ".." parts).
bool contains(std::string_view fullPath);
// Creates fullPath and its missing parents with mode (the root itself included). Refused, with the
// reason in error, for a path outside the root and when a part below the root is a symbolic link or not a
// directory, so that nothing is ever created through a link that points elsewhere.
bool makeDirectories(const std::string& fullPath, mode_t mode, std::string* error = nullptr);
// For a tool, before it connects: why the daemon's service (its socket "<root>/run/<service>") cannot be
// reached below the root, "no root ..." or "vantaged is not running below ...", or "" when the socket is there.
std::string unreachableService(std::string_view service);
} // namespace PVRoot

// The platform's accounts: "mobile" (the user whose data the daemon keeps) and "root". On this platform
// both are the daemon's own user, so every file the daemon keeps belongs to the user it runs as; their
// home directories are "<root>/var/mobile" and "<root>/var/root".
struct PVAccount {
    std::string name;
    uid_t uid = uid_t(-1);
    gid_t gid = gid_t(-1);
    std::string homeDirectory;
};

namespace PVAccounts {
constexpr const char* kMobile = "mobile";
constexpr const char* kRoot = "root";
// False, with the account left alone, for a name the platform does not know.
bool lookup(std::string_view name, PVAccount& account);
// The account the process runs as: "root" with root's rights, "mobile" otherwise.
std::string currentName();
} // namespace PVAccounts
