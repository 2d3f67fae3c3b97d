#include "Platform/Root/PVInstanceLock.h"

#include "Platform/Root/PVRoot.h"
#include "Platform/Root/PVStateFolders.h"

#include "Platform/Core/PVData.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

std::string PVInstanceLock::path() {
    return PVRoot::path("/run/") + kFileName;
}

std::string PVInstanceLock::directory() {
    return PVRoot::path("/run");
}

namespace {
std::atomic<bool> gLost{false};
std::shared_mutex gStateWrites;
}

void PVInstanceLock::markLost() {
    std::unique_lock<std::shared_mutex> writesDone(gStateWrites);
    gLost.store(true);
}

PVInstanceLock::StateWrite::StateWrite() {
    gStateWrites.lock_shared();
    fAllowed = !gLost.load();
}

PVInstanceLock::StateWrite::~StateWrite() {
    gStateWrites.unlock_shared();
}

bool PVInstanceLock::lost() {
    return gLost.load();
}

bool PVInstanceLock::stillHeld() const {
    struct stat held {}, named {};
    return fFd >= 0 && fstat(fFd, &held) == 0 && lstat(path().c_str(), &named) == 0 &&
           held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

PVInstanceLock::~PVInstanceLock() {
    if (fFd >= 0)
        close(fFd); // the lock goes with the last descriptor of the open file
}

namespace {

// Who holds a lock on the file st describes, as the kernel lists it (/proc/locks: "N: FLOCK ADVISORY
// WRITE <pid> <major>:<minor>:<inode> 0 EOF", the device in hexadecimal); waiters ("->") are left out.
struct Holder {
    pid_t pid = 0;
    uid_t uid = uid_t(-1);
    std::string executable; // empty where it cannot be read (another user's process)
};

std::string executableOf(pid_t pid) {
    char buffer[PATH_MAX];
    const std::string link = pid == 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, size_t(length)) : std::string();
}

// A process as a holder: its owner and program, as far as this user may read them.
Holder holderOf(pid_t pid) {
    Holder holder;
    holder.pid = pid;
    struct stat process {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &process) == 0)
        holder.uid = process.st_uid;
    holder.executable = executableOf(pid);
    return holder;
}

std::vector<Holder> holdersOf(const struct stat& st) {
    std::vector<Holder> holders;
    FILE* locks = fopen("/proc/locks", "re");
    if (!locks)
        return holders;
    char line[256];
    while (fgets(line, sizeof line, locks)) {
        char kind[16] = {}, arrow[4] = {};
        long pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (sscanf(line, "%*d: %3s", arrow) == 1 && std::string(arrow) == "->")
            continue;
        if (sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &pid, &major, &minor, &inode) != 5 ||
            std::string(kind) != "FLOCK" || pid <= 0 || major != ::major(st.st_dev) ||
            minor != ::minor(st.st_dev) || inode != st.st_ino)
            continue;
        holders.push_back(holderOf(pid_t(pid)));
    }
    fclose(locks);
    return holders;
}

// The kernel hands /proc/locks out a page at a time and the list shifts when other locks come and go
// in between, so a busy machine can hide the holder from that reading. The process id the holder wrote
// is then taken as a lead, and counts only where that process's own descriptor of this file shows the
// lock (its fdinfo "lock:" line).
std::vector<Holder> holderNamedInFile(int fd, const struct stat& st) {
    char text[32] = {};
    const ssize_t length = pread(fd, text, sizeof text - 1, 0);
    char* end = nullptr;
    const long pid = length > 0 ? strtol(text, &end, 10) : 0;
    if (pid <= 0 || end == text)
        return {};
    const std::string process = "/proc/" + std::to_string(pid);
    DIR* descriptors = opendir((process + "/fd").c_str());
    if (!descriptors)
        return {};
    bool locked = false;
    while (dirent* entry = readdir(descriptors)) {
        struct stat described {};
        if (entry->d_name[0] == '.' || stat((process + "/fd/" + entry->d_name).c_str(), &described) != 0 ||
            described.st_ino != st.st_ino || described.st_dev != st.st_dev)
            continue;
        FILE* info = fopen((process + "/fdinfo/" + entry->d_name).c_str(), "re");
        if (!info)
            continue;
        char line[256];
        while (!locked && fgets(line, sizeof line, info)) {
            char kind[16] = {};
            locked = sscanf(line, "lock: %*d: %15s", kind) == 1 && std::string(kind) == "FLOCK";
        }
        fclose(info);
        if (locked)
            break;
    }
    closedir(descriptors);
    if (!locked)
        return {};
    return {holderOf(pid_t(pid))};
}

// A holder proven to be a daemon of this root: a process of this user running this very program or
// another vantaged. The file's own text (a process id any opener could write) proves nothing.
bool isDaemonOfThisRoot(const Holder& holder) {
    if (holder.uid != geteuid() || holder.executable.empty())
        return false;
    const std::string& exe = holder.executable;
    const std::string name = exe.substr(exe.rfind('/') + 1);
    return exe == executableOf(0) || name == "vantaged";
}

// Only a file of ours alone: anyone who can open it can hold a lock on it and keep the daemon from
// starting.
bool oursAlone(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1 && (st.st_mode & 077) == 0;
}

} // namespace

bool PVInstanceLock::acquire(std::string& error, pid_t* holder) {
    if (fFd >= 0)
        return true;
    fNotice.clear();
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
                // A few readings of the kernel's list before the file's own lead (see holderNamedInFile).
                std::vector<Holder> holders;
                for (int reading = 0; reading < 10 && holders.empty(); ++reading)
                    holders = holdersOf(opened);
                if (holders.empty())
                    holders = holderNamedInFile(fd, opened);
                const Holder* daemon = nullptr;
                const Holder* ourUsers = nullptr;
                for (const Holder& h : holders) {
                    if (isDaemonOfThisRoot(h))
                        daemon = &h;
                    else if (h.uid == geteuid())
                        ourUsers = &h;
                }
                if (!daemon && !ourUsers && !holders.empty()) {
                    // Held only by other users, who opened it while it was open to them: no daemon of
                    // this root. The file is kept aside and a fresh one, which they cannot open, locked.
                    close(fd);
                    PVError moved;
                    const std::string aside = PVFileSetAside(file, ".untrusted", &moved);
                    if (aside.empty()) {
                        error = file + " is held by another user's process (pid " +
                                std::to_string(holders.front().pid) + ") and cannot be set aside: " +
                                moved.description;
                        return false;
                    }
                    fNotice = file + " was held by another user's process (pid " +
                              std::to_string(holders.front().pid) + ", user " +
                              std::to_string(holders.front().uid) + "), not a vantaged of this root: kept aside as " +
                              aside + ", a fresh lock taken";
                    continue;
                }
                error = file + " is held by another process";
                if (daemon) {
                    if (holder)
                        *holder = daemon->pid;
                    error += " (pid " + std::to_string(daemon->pid) + ")";
                } else if (ourUsers) {
                    error += " (pid " + std::to_string(ourUsers->pid) + ", " +
                             (ourUsers->executable.empty() ? std::string("not a vantaged") : ourUsers->executable) +
                             ")";
                }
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
        // For a person who looks: the lock holds without it, and a refusal names only a holder it proves.
        const std::string pid = std::to_string(getpid()) + "\n";
        if (ftruncate(fd, 0) == 0)
            (void)!pwrite(fd, pid.data(), pid.size(), 0);
        fFd = fd;
        return true;
    }
    error = file + " kept changing while it was checked";
    return false;
}
