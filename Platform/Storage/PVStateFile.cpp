/*
 * Decides from a name's lstat data whether the file may be used as it is, must have its mode
 * tightened, or has to be moved aside. refusal() names the first rule a file breaks;
 * PVCheckStateFile acts on that answer and logs each change or refusal it makes.
 */
#include "Platform/Storage/PVStateFile.h"
#include "Platform/Core/PVData.h"
#include "Platform/Log/PVLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef stateFileLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Storage");
    return log;
}

// Why the name described by st (lstat) is not a file of ours, or null when it is.
const char* refusal(const struct stat& st, mode_t untrusted) {
    if (S_ISLNK(st.st_mode))
        return "a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_uid != geteuid())
        return "owned by another user";
    if (st.st_nlink != 1)
        return "a file with other links";
    // With untrusted 022, mode 0664 leaves 020 and is refused here, while 0644 leaves 0 and
    // passes. With 077, 0644 leaves 044 and is caught by the next test.
    if (st.st_mode & untrusted & 022)
        return "writable by others";
    if (st.st_mode & untrusted & 077)
        return "open to others";
    return nullptr;
}

} // namespace

PVStateFileCheck PVCheckStateFile(const std::string& path, std::string* aside, mode_t untrusted) {
    struct stat st {};
    // Only ENOENT means the name is free. After another error, such as a directory that may not be
    // searched, something may exist there, so the answer is Refused.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? PVStateFileCheck::Absent : PVStateFileCheck::Refused;
    if (const char* why = refusal(st, untrusted)) {
        PVError error;
        const std::string moved = PVFileSetAside(path, ".untrusted", &error);
        if (moved.empty()) {
            PVLOG_ERROR(stateFileLog(), "refusing state file %{public}s (%{public}s, owner %d): %{public}s",
                        path.c_str(), why, int(st.st_uid), error.description.c_str());
            return PVStateFileCheck::Refused;
        }
        PVLOG_ERROR(stateFileLog(),
                    "state file %{public}s is %{public}s (owner %d, mode 0%o): kept aside as %{public}s, "
                    "starting afresh",
                    path.c_str(), why, int(st.st_uid), unsigned(st.st_mode & 07777), moved.c_str());
        if (aside)
            *aside = moved;
        return PVStateFileCheck::SetAside;
    }
    // Reached only by a file that passed refusal(), for example 0644 under the default mask.
    if ((st.st_mode & 077) == 0)
        return PVStateFileCheck::Kept;
    // Changed through a descriptor of the very file checked, never through a name that may be swapped.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat opened {};
    // The name may point elsewhere since lstat, so device and inode must match; owner and link
    // count are read again because they can change on the same inode.
    const bool same = fd >= 0 && fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino &&
                      opened.st_dev == st.st_dev && opened.st_uid == geteuid() && opened.st_nlink == 1;
    const bool tightened = same && fchmod(fd, 0600) == 0;
    // Saved before close, which may overwrite errno. It is logged only when same holds, since
    // otherwise fchmod was not called.
    const int code = errno;
    if (fd >= 0)
        ::close(fd);
    if (!tightened) {
        PVLOG_ERROR(stateFileLog(),
                    "refusing state file %{public}s (mode 0%o): could not make it 0600: %{public}s",
                    path.c_str(), unsigned(st.st_mode & 07777), same ? strerror(code) : "it changed");
        return PVStateFileCheck::Refused;
    }
    PVLOG_DEFAULT(stateFileLog(), "#Warning state file %{public}s was open to others (mode 0%o), now 0600",
                  path.c_str(), unsigned(st.st_mode & 07777));
    return PVStateFileCheck::Tightened;
}
