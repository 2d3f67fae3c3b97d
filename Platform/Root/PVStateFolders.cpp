/*
 * Decides whether a state file may be used by judging the folders above it before the file itself.
 * PVCheckStateFolders walks from just below the root down to the file's folder, closes those that
 * group or others may write, and stops at the first refusal. PVCheckStateFileAndFolders turns the
 * outcome into an answer for the file: refuse it, leave it to PVCheckStateFile, or move it aside.
 */
#include "Platform/Root/PVStateFolders.h"

#include "Platform/Core/PVData.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

PVLogRef stateFolderLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.platform", "Storage");
    return log;
}

} // namespace

PVStateFolders PVCheckStateFolders(const std::string& file) {
    const std::string root = PVRoot::directory();
    const std::string target = std::filesystem::path(file).lexically_normal().parent_path().string();
    if (!PVRoot::contains(file))
        return PVStateFolders::Trusted;
    PVStateFolders result = PVStateFolders::Trusted;
    // From the top down, so that a link is found before anything below it is looked at or changed.
    for (size_t slash = target.find('/', root.size() + 1);; slash = target.find('/', slash + 1)) {
        // With the root /r and the file /r/var/db/x, the rounds look at /r/var and then /r/var/db,
        // where slash is npos. A file directly in the root gives /r itself, which the length test
        // below leaves unchecked.
        const std::string folder = slash == std::string::npos ? target : target.substr(0, slash);
        if (folder.size() <= root.size())
            break;
        struct stat st {};
        if (lstat(folder.c_str(), &st) != 0) {
            // Returns result rather than Trusted, since a folder further up may already have been
            // tightened.
            if (errno == ENOENT)
                return result; // not made yet: nothing in it to read
            PVLOG_ERROR(stateFolderLog(), "refusing state folder %{public}s: %{public}s", folder.c_str(),
                        strerror(errno));
            return PVStateFolders::Refused;
        }
        // lstat describes a link itself, so the link test comes first; otherwise a link would be
        // reported as "not a directory". Folders owned by uid 0 pass here, but if group or others
        // may write one, the step below closes it only when the process runs as that user too, and
        // refuses it otherwise.
        const char* why = S_ISLNK(st.st_mode)                        ? "a symbolic link"
                          : !S_ISDIR(st.st_mode)                     ? "not a directory"
                          : st.st_uid != geteuid() && st.st_uid != 0 ? "owned by another user"
                                                                     : nullptr;
        if (why) {
            PVLOG_ERROR(stateFolderLog(),
                        "refusing the state below %{public}s: it is %{public}s (owner %d); its files are "
                        "neither read nor written",
                        folder.c_str(), why, int(st.st_uid));
            return PVStateFolders::Refused;
        }
        if ((st.st_mode & 022) != 0) {
            // Closed through a descriptor of the very folder checked, never through a name that may be
            // swapped meanwhile.
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat opened {};
            // Device and inode together identify a folder, so a match shows that the descriptor is
            // the folder lstat examined and not one put under its name since.
            const bool same = fd >= 0 && fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino &&
                              opened.st_dev == st.st_dev && opened.st_uid == geteuid();
            // Drops just the write bits of group and others: 0775 becomes 0755, and 02770 becomes
            // 02750 with its setgid bit kept.
            const mode_t mode = st.st_mode & 07755;
            const bool closed = same && fchmod(fd, mode) == 0;
            // Saved before close, which may overwrite the errno that fchmod left for the log line.
            const int code = errno;
            if (fd >= 0)
                ::close(fd);
            if (!closed) {
                PVLOG_ERROR(stateFolderLog(),
                            "refusing the state below %{public}s (mode 0%o): could not close it to others: "
                            "%{public}s",
                            folder.c_str(), unsigned(st.st_mode & 07777), same ? strerror(code) : "not ours");
                return PVStateFolders::Refused;
            }
            PVLOG_ERROR(stateFolderLog(),
                        "state folder %{public}s was writable by others (mode 0%o), now 0%o: the state in it "
                        "may have been replaced",
                        folder.c_str(), unsigned(st.st_mode & 07777), unsigned(mode));
            // The walk goes on: a folder further down may still turn the outcome into Refused, but
            // nothing sets it back to Trusted.
            result = PVStateFolders::Tightened;
        }
        if (slash == std::string::npos)
            break;
    }
    return result;
}

PVStateFileCheck PVCheckStateFileAndFolders(const std::string& path, std::string* aside, mode_t untrusted) {
    switch (PVCheckStateFolders(path)) {
    case PVStateFolders::Refused:
        return PVStateFileCheck::Refused;
    case PVStateFolders::Trusted:
        return PVCheckStateFile(path, aside, untrusted);
    case PVStateFolders::Tightened:
        break;
    }
    struct stat st {};
    // lstat, so that a link lying under the file's name, even a dangling one, counts as present
    // and is not followed. A failure other than ENOENT leaves unknown what is there, hence Refused
    // and not Absent.
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? PVStateFileCheck::Absent : PVStateFileCheck::Refused;
    PVError error;
    const std::string moved = PVFileSetAside(path, ".untrusted", &error);
    // An empty name means that the move failed. The file must not be used then, as it may have
    // been planted while the folder was open.
    if (moved.empty()) {
        PVLOG_ERROR(stateFolderLog(),
                    "refusing state file %{public}s (its folder was open to others): %{public}s",
                    path.c_str(), error.description.c_str());
        return PVStateFileCheck::Refused;
    }
    PVLOG_ERROR(
        stateFolderLog(),
        "state file %{public}s lay in a folder open to others: kept aside as %{public}s, starting afresh",
        path.c_str(), moved.c_str());
    if (aside)
        *aside = moved;
    return PVStateFileCheck::SetAside;
}
