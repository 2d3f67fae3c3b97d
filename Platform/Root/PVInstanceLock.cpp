#include "Platform/Root/PVInstanceLock.h"

#include "Platform/Root/PVRoot.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

std::string PVInstanceLock::path() {
    return PVRoot::path("/run/") + kFileName;
}

PVInstanceLock::~PVInstanceLock() {
    if (fFd >= 0)
        close(fFd); // the lock goes with the last descriptor of the open file
}

bool PVInstanceLock::acquire(std::string& error, pid_t* holder) {
    if (fFd >= 0)
        return true;
    const std::string file = path();
    // The run directory as the connection layer makes it: its sockets are for every user's apps.
    if (!PVRoot::makeDirectories(PVRoot::path("/run"), 0755, &error))
        return false;
    // Only this user may open it: anyone who can open it can hold the lock and keep the daemon from
    // starting.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open " + file + ": " + strerror(errno);
        return false;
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
    // Only a second daemon's refusal line reads it: the lock holds without it.
    const std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) == 0)
        (void)!pwrite(fd, pid.data(), pid.size(), 0);
    fFd = fd;
    return true;
}
