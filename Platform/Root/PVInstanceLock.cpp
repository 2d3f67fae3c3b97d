#include "Platform/Root/PVInstanceLock.h"

#include "Platform/Root/PVRoot.h"
#include "Platform/Root/PVStateFolders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

std::string PVInstanceLock::path() {
    return PVRoot::path("/run/") + kFileName;
}

PVInstanceLock::~PVInstanceLock() {
    if (fFd >= 0)
        close(fFd); // the lock goes with the last descriptor of the open file
}

namespace {

// Only a file of ours alone: anyone who can open it can hold a lock on it and keep the daemon from
// starting.
bool oursAlone(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

} // namespace

bool PVInstanceLock::acquire(std::string& error, pid_t* holder) {
    if (fFd >= 0)
        return true;
    // The lock is the root's, so it covers the state below the root only where that state is: a var/
    // that is a link may lead to another root's state, which that root's lock covers and this one not.
    const std::string var = PVRoot::path("/var");
    struct stat varInfo {};
    if (lstat(var.c_str(), &varInfo) == 0 && S_ISLNK(varInfo.st_mode)) {
        error = var + " is a symbolic link: the state it leads to is not this root's to lock";
        return false;
    }
    const std::string file = path();
    // The run directory as the connection layer makes it: its sockets are for every user's apps.
    if (!PVRoot::makeDirectories(PVRoot::path("/run"), 0755, &error))
        return false;
    // A file left by anyone else, or one others may open, is set aside and a fresh one made. A few
    // rounds: another daemon of ours may be doing the same at the same moment.
    for (int round = 0; round < 3; ++round) {
        if (PVCheckStateFileAndFolders(file, nullptr, 077) == PVStateFileCheck::Refused) {
            error = file + " is not this user's alone and cannot be set aside";
            return false;
        }
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = "cannot open " + file + ": " + strerror(errno);
            return false;
        }
        struct stat opened {};
        if (fstat(fd, &opened) != 0 || !oursAlone(opened)) {
            close(fd); // swapped after the check: checked again
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int why = errno;
            if (why == EWOULDBLOCK) {
                char text[32] = {};
                const ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
                const long pid = got > 0 ? strtol(text, nullptr, 10) : 0;
                if (holder)
                    *holder = pid > 0 ? pid_t(pid) : 0;
                error = file + " is held by another process";
                if (pid > 0)
                    error += " (pid " + std::to_string(pid) + ")";
            } else {
                error = "cannot lock " + file + ": " + strerror(why);
            }
            close(fd);
            return false;
        }
        // The lock counts only on the file the name still stands for.
        struct stat named {};
        if (lstat(file.c_str(), &named) != 0 || named.st_ino != opened.st_ino ||
            named.st_dev != opened.st_dev) {
            close(fd);
            continue;
        }
        // Only a second daemon's refusal line reads it: the lock holds without it.
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) == 0)
            (void)!pwrite(fd, pid.data(), pid.size(), 0);
        fFd = fd;
        return true;
    }
    error = file + " kept changing while it was checked";
    return false;
}
