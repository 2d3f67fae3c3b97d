#pragma once
// One daemon a root: an exclusive lock (flock) on "<root>/run/vantaged.lock", held while the object
// lives and given up by the kernel when the process ends, however it ends. The daemon takes it before
// it touches anything else below the root, so a second daemon started on a live root changes nothing
// there (not its sockets, its stores or its log). The holder writes its process id into the file, for
// the refusal's line. make run checks the same lock (flock(1)) before it lays out its world.
// Anyone who can open the file can hold a lock on it, so it is checked as the state files are, more
// strictly (PVCheckStateFile with 077): one that is not this user's alone is kept aside and a fresh one
// made. The lock covers the state below its own root only: a root whose var/ is a symbolic link (it may
// lead to a live root's stores) is refused.
#include <string>
#include <sys/types.h>

class PVInstanceLock {
public:
    static constexpr const char* kFileName = "vantaged.lock";
    // "<root>/run/vantaged.lock".
    static std::string path();

    PVInstanceLock() = default;
    ~PVInstanceLock();
    PVInstanceLock(const PVInstanceLock&) = delete;
    PVInstanceLock& operator=(const PVInstanceLock&) = delete;

    // Takes the lock without waiting. False with a line in error when another process holds it (its
    // process id in holder, when it wrote one), when var/ is a link, or when the file cannot be made,
    // opened or kept aside.
    bool acquire(std::string& error, pid_t* holder = nullptr);
    bool held() const { return fFd >= 0; }

private:
    int fFd = -1;
};
