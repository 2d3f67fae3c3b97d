#pragma once
// One daemon a root: an exclusive lock (flock) on "<root>/run/vantaged.lock", held while the object
// lives and given up by the kernel when the process ends, however it ends. The daemon takes it before
// it touches anything else below the root, so a second daemon started on a live root changes nothing
// there (not its sockets, its stores or its log). The holder writes its process id into the file, for
// the refusal's line. make run checks the same lock (flock(1)) before it lays out its world.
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
    // process id in holder, when it wrote one) or when the file cannot be made or opened (a link, a
    // directory that cannot be made).
    bool acquire(std::string& error, pid_t* holder = nullptr);
    bool held() const { return fFd >= 0; }

private:
    int fFd = -1;
};
